// Low memory: a bump cursor of mappings for the loader, and small zeroed
// blocks from slabs for handle records, each with a header that lets it be
// freed and checked.
#include "runtime/memory/lowmem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "host/memory.h"
#include "host/stop.h"
#include "runtime/kernel/errno.h"
#include "runtime/memory/memory_internal.h"
#include "runtime/switches.h"

namespace {

using namespace memory_internal;

// Loader mappings take 32 to 60 GiB and handle records 60 to 64 GiB, each range with its own
// cursor.
constexpr uint64_t kLowStart = 0x8'0000'0000ull;
constexpr uint64_t kLowLimit = 0xF'0000'0000ull;
constexpr uint64_t kHandlesLimit = 0x10'0000'0000ull;
// Address space skipped after each mapping, so an overrun does not run straight into the next one
// from the same cursor.
constexpr uint64_t kGap = 0x10000;
constexpr uint64_t kSlabBytes = 1ull << 20;
constexpr uint32_t kMagic = 0x4C4F5748;
// Classes 0 to 6 are slab chunks of 128 to 8192 bytes, matching the seven free lists. This and the
// next value mark blocks that do not come from slabs.
constexpr uint32_t kOwnMapping = 7;
constexpr uint32_t kHostHeap = 8;

// Sits just before the pointer handed out. Its 64 bytes keep that pointer 64-byte aligned. While a
// slab chunk is free, its first 8 bytes hold the link to the next free chunk instead.
struct low_block_header {
    uint32_t magic;
    uint32_t size_class;
    uint8_t zero[56];
};
static_assert(sizeof(low_block_header) == 64);
// The inline page check in the header has its own copies of the range and page size; these must
// agree with the values used here.
static_assert(lowmem_pages::kBase == kLowLimit && lowmem_pages::kEnd == kHandlesLimit &&
              (uint64_t{1} << lowmem_pages::kPageShift) == kPage);

// Both cursors move only under the memory lock held exclusively.
uint64_t low_next = kLowStart;
uint64_t handles_next = kLowLimit;

std::mutex low_lock;
// -1 until the first allocation reads the switch, then 0 or 1.
int low_handles = -1;
// Stays set once the handle range has run out: later allocations go to the host heap, even if free
// chunks remain.
bool low_full = false;
void* low_free_list[7] = {};
// The unused rest of the current slab. Both pointers start null, so the first small allocation
// finds no room and maps a slab.
uint8_t* low_slab = nullptr;
uint8_t* low_slab_end = nullptr;
bool low_high_logged = false;
bool low_first_slab = true;

// The host heap blocks the handle allocator handed out (start -> end),
// under low_lock, so that a handle outside the handle range can be checked
// before it is read.
std::map<uint64_t, uint64_t> heap_blocks;

// Expects a page-aligned start in the handle range and a size in whole pages. The release order
// pairs with the acquire load in runtime_low_handle_page. A 1 MiB slab at the range's start covers
// pages 0 to 63, exactly the first word.
void mark_handle_pages(const void* start, uint64_t size) {
    using namespace lowmem_pages;
    const uint64_t first = (reinterpret_cast<uint64_t>(start) - kBase) >> kPageShift;
    for (uint64_t page = first; page < first + (size >> kPageShift); ++page) {
        mapped[page >> 6].fetch_or(1ull << (page & 63), std::memory_order_release);
    }
}

unsigned access_of(int32_t flags) {
    unsigned access = 0;
    if (flags & 1) {
        access |= Host::kRead;
    }
    if (flags & 2) {
        access |= Host::kWrite;
    }
    if (flags & 4) {
        access |= Host::kExecute;
    }
    return access;
}

// Tries successive places and moves the cursor past each one, whether or not the host granted it,
// so an occupied place is not tried again. Returns null for size 0 or when the limit is reached.
void* low_map_from(uint64_t* cursor, uint64_t limit, uint64_t size, int32_t flags) {
    exclusive_lock guard;
    uint64_t aligned;
    if (size == 0 || !align_up_checked(size, kPage, &aligned)) {
        return nullptr;
    }
    // The gap can carry the cursor past the limit, so that is tested first; otherwise the
    // subtraction would wrap.
    while (*cursor <= limit && aligned <= limit - *cursor) {
        void* p = Host::MapFixedNoReplace(*cursor, aligned, access_of(flags));
        *cursor += aligned + kGap;
        if (p) {
            return p;
        }
    }
    return nullptr;
}

// Picks the smallest chunk that fits: 128 gives class 0, 192 gives class 1 (256 bytes), and
// anything above 8192 gets its own mapping.
uint32_t class_of(uint64_t block_size) {
    uint32_t c = 0;
    for (uint64_t chunk = 128; chunk <= 8192; chunk <<= 1, ++c) {
        if (block_size <= chunk) {
            return c;
        }
    }
    return kOwnMapping;
}

// low_lock held.
void* heap_block(uint64_t block_size) {
    // aligned_alloc wants a multiple of the alignment, which the caller's rounding to 64 provides.
    void* p = std::aligned_alloc(64, block_size);
    if (p != nullptr) {
        try {
            // A block that cannot be recorded is released again, because runtime_low_owns would
            // deny it and runtime_low_free would then stop the program.
            heap_blocks[reinterpret_cast<uint64_t>(p)] = reinterpret_cast<uint64_t>(p) + block_size;
        } catch (const std::bad_alloc&) {
            std::free(p);
            return nullptr;
        }
    }
    return p;
}

} // namespace

// Its callers say what a failure costs them: a block placed elsewhere, or a
// stop.
void* runtime_low_map(uint64_t size, int32_t flags) {
    return low_map_from(&low_next, kLowLimit, size, flags);
}

void* runtime_low_alloc(uint64_t length) {
    // The header's 64 bytes and up to 63 of rounding must not overflow.
    if (length >= UINT64_MAX - 127) {
        return nullptr;
    }
    // A length of 100 becomes 164 with the header, then 192.
    const uint64_t block_size = align_up(length + 64, 64);
    uint8_t* block = nullptr;
    uint32_t size_class;
    {
        // low_lock comes first and the memory lock is taken inside low_map_from. Taking them in
        // the opposite order elsewhere could deadlock.
        std::lock_guard<std::mutex> guard(low_lock);
        if (low_handles < 0) {
            static constinit Switches::Flag switch_on{"TARVEX_LOW_HANDLES",
                                                      Switches::Rule::OffOnZero};
            low_handles = switch_on.On() ? 1 : 0;
            if (!low_handles) {
                std::printf("Runtime: guest thread and lock handles from the host heap "
                            "(TARVEX_LOW_HANDLES=0)\n");
            }
        }
        size_class = (!low_handles || low_full) ? kHostHeap : class_of(block_size);
        if (size_class == kOwnMapping) {
            uint64_t mapped;
            if (!align_up_checked(length + 64, kPage, &mapped)) {
                return nullptr;
            }
            block = static_cast<uint8_t*>(low_map_from(&handles_next, kHandlesLimit, mapped, 3));
            if (block) {
                mark_handle_pages(block, mapped);
            } else {
                low_full = true;
                block = static_cast<uint8_t*>(heap_block(block_size));
            }
        } else if (size_class < kOwnMapping) {
            const uint64_t chunk = 128ull << size_class;
            if (low_free_list[size_class]) {
                block = static_cast<uint8_t*>(low_free_list[size_class]);
                // Pops the chunk: its first bytes hold the next free one.
                std::memcpy(&low_free_list[size_class], block, sizeof(void*));
            } else {
                // A remainder too small for this chunk is abandoned when a new slab replaces it.
                if (static_cast<uint64_t>(low_slab_end - low_slab) < chunk) {
                    uint8_t* slab = static_cast<uint8_t*>(
                        low_map_from(&handles_next, kHandlesLimit, kSlabBytes, 3));
                    if (slab) {
                        mark_handle_pages(slab, kSlabBytes);
                        if (low_first_slab) {
                            low_first_slab = false;
                            std::printf("Runtime: guest thread and lock handles below 1 TiB at %p "
                                        "(TARVEX_LOW_HANDLES=0 turns this off)\n",
                                        static_cast<void*>(slab));
                        }
                        low_slab = slab;
                        low_slab_end = slab + kSlabBytes;
                    } else {
                        low_full = true;
                        std::fprintf(stderr, "Runtime: no room left below 1 TiB for guest handles; "
                                             "using the host heap\n");
                        // Sends this request to the heap branch below and is stored in the header,
                        // so the free uses the matching release.
                        size_class = kHostHeap;
                    }
                }
                if (size_class != kHostHeap) {
                    block = low_slab;
                    low_slab += chunk;
                }
            }
        }
        if (size_class == kHostHeap) {
            block = static_cast<uint8_t*>(heap_block(block_size));
        }
        if (!block) {
            return nullptr;
        }
        // Reused chunks still hold old contents and a free-list link, so the whole chunk is
        // cleared, not just the requested length.
        const uint64_t zeroed = size_class < kOwnMapping ? (128ull << size_class) : block_size;
        std::memset(block, 0, zeroed);
        low_block_header header{};
        header.magic = kMagic;
        header.size_class = size_class;
        std::memcpy(block, &header, sizeof(header));
        // The end of the caller's bytes is compared with 1 TiB, the limit of a 40-bit address. The
        // warning is printed once.
        const uint64_t handed_end = reinterpret_cast<uint64_t>(block) + 64 + length;
        if (handed_end > (1ull << 40) && !low_high_logged) {
            low_high_logged = true;
            std::fprintf(stderr,
                         "Runtime: guest handle %p is above 1 TiB; the game's 40-bit lock owners "
                         "cannot hold it\n",
                         static_cast<void*>(block + 64));
        }
    }
    return block + 64;
}

void runtime_low_free(void* pointer) {
    if (!pointer) {
        return;
    }
    uint8_t* block = static_cast<uint8_t*>(pointer) - 64;
    low_block_header header{};
    // Ownership is checked before the header is read. For a foreign pointer the local header stays
    // zero, so the magic test below fails and the program stops without touching that memory.
    if (runtime_low_owns(block, sizeof(header))) {
        std::memcpy(&header, block, sizeof(header));
    }
    if (header.magic != kMagic || header.size_class >= 9) {
        Host::Stop({Host::ExitCode::Limit, Host::StopMode::Immediately},
                   "STOP: runtime_low_free(%p): not a low block\n", pointer);
    }
    // Makes a second free detectable. In a slab chunk the link then overwrites this field, but
    // chunk addresses are multiples of 128 and the magic is not, so they cannot be confused.
    header.magic = 0;
    std::memcpy(block, &header, sizeof(header));
    if (header.size_class == kHostHeap) {
        {
            std::lock_guard<std::mutex> guard(low_lock);
            // Erased before the release: afterwards the heap could hand the same address to
            // another thread, whose new entry would be lost.
            heap_blocks.erase(reinterpret_cast<uint64_t>(block));
        }
        std::free(block);
    } else if (header.size_class < kOwnMapping) {
        // Pushes the chunk on its class's list. The slab itself is not unmapped, and a block with
        // its own mapping keeps it too.
        std::lock_guard<std::mutex> guard(low_lock);
        std::memcpy(block, &low_free_list[header.size_class], sizeof(void*));
        low_free_list[header.size_class] = block;
    }
}

// One bit per 16 KiB page: 4 GiB gives 262144 pages in 4096 words.
std::atomic<uint64_t> lowmem_pages::mapped[(kEnd - kBase) >> kPageShift >> 6];

// Takes low_lock for addresses outside the handle range, so a caller must not already hold it.
bool runtime_low_owns(const void* pointer, uint64_t length) {
    const uint64_t first = reinterpret_cast<uint64_t>(pointer);
    // The inclusive last byte. The next test rejects a zero length and a range that wraps around.
    const uint64_t last = first + length - 1;
    if (length == 0 || last < first) {
        return false;
    }
    if (first >= kLowLimit && last < kHandlesLimit) {
        // Every page the range touches must be marked, so one reaching into a gap is refused. This
        // path needs no lock.
        for (uint64_t page = first & ~(kPage - 1); page <= last; page += kPage) {
            if (!runtime_low_handle_page(page)) {
                return false;
            }
        }
        return true;
    }
    std::lock_guard<std::mutex> guard(low_lock);
    // Finds the first block that starts after the address; the one before it is the only block
    // that can contain the range.
    auto it = heap_blocks.upper_bound(first);
    if (it == heap_blocks.begin()) {
        return false;
    }
    --it;
    return last < it->second;
}
