#pragma once
// The vocabulary of page watchers and per-page modification bits, shared by
// the page manager and the memory tracker.
#include <atomic>
#include <bit>

#include "common/types.h"
#include "gpu/shim/memory_manager.h"

namespace VideoCore {

inline constexpr u64 TrackerPageBits = 12;
inline constexpr u64 TrackerPageSize = u64{1} << TrackerPageBits;
inline constexpr u64 TrackerRegionBits = 24;
inline constexpr u64 TrackerRegionSize = u64{1} << TrackerRegionBits;
inline constexpr u64 PagesPerRegion = TrackerRegionSize / TrackerPageSize; // 4096
inline constexpr u64 WordsPerRegion = PagesPerRegion / 64;                 // 64
inline constexpr u64 TrackedAddressBits = 40;                              // 1 TiB
inline constexpr u64 TrackedAddressEnd = u64{1} << TrackedAddressBits;
inline constexpr u64 TrackedPageCount = TrackedAddressEnd >> TrackerPageBits;

// The change applied to one watcher counter.
enum class PageOp : s8 { Remove = -1, None = 0, Add = 1 };

// Watchers of one guest page. 16-bit counters: a page can be covered by
// many images at once, and a wrapped counter would leave it writable unseen.
// `sequence` changes whenever the counters do, so that the fault handler can
// tell a stale fault (protection lifted since) from one it caused itself.
// Written whole under the page's lock, read whole without it by the fault
// handler (Snapshot).
struct alignas(8) PageState {
    static constexpr u16 MaxWatchers = 0xFFFF;

    u16 write_watchers;
    u16 read_watchers;
    u16 sequence;
    u16 reserved;

    // No access when reads are watched; read-only when only writes are.
    static constexpr Core::MemoryPermission ProtectionOf(u16 writes, u16 reads) {
        return reads != 0    ? Core::MemoryPermission::None
               : writes != 0 ? Core::MemoryPermission::Read
                             : Core::MemoryPermission::ReadWrite;
    }
    Core::MemoryPermission Protection() const {
        return ProtectionOf(write_watchers, read_watchers);
    }
    u16 Writes() const { return write_watchers; }
    u16 Reads() const { return read_watchers; }
    u16 Sequence() const { return sequence; }

    PageState Snapshot() const {
        return std::atomic_ref<PageState>{const_cast<PageState&>(*this)}.load(
            std::memory_order_acquire);
    }
    void Publish(PageState value) {
        std::atomic_ref<PageState>{*this}.store(value, std::memory_order_release);
    }
};
static_assert(sizeof(PageState) == 8 && std::atomic_ref<PageState>::is_always_lock_free);

// What an operation does to one modification bit of every page it covers.
enum class StateOp : u8 { None = 0, Set = 1, Clear = 2 };

// The bit set an iteration reads.
enum class Type : u8 { CPU = 1, GPU = 2 };

// One bit per page of a 16 MiB region, with exact summaries: bit w of
// nonzero_words is set when words[w] != 0, bit w of nonfull_words when
// words[w] != ~0. Words may be read without the region's lock, so every
// access goes through atomic_ref (relaxed: the locked passes do the real
// work).
struct alignas(64) RegionBits {
    u64 nonzero_words;
    u64 nonfull_words;
    u64 words[WordsPerRegion];

    static u64 Read(const u64& word) {
        return std::atomic_ref<u64>{const_cast<u64&>(word)}.load(std::memory_order_relaxed);
    }
    static void Write(u64& word, u64 value) {
        std::atomic_ref<u64>{word}.store(value, std::memory_order_relaxed);
    }

    u64 Word(u64 index) const { return Read(words[index]); }
    u64 NonzeroWords() const { return Read(nonzero_words); }
    u64 NonfullWords() const { return Read(nonfull_words); }
    bool Test(u64 page) const { return (Word(page / 64) >> (page % 64)) & 1; }

    // Stores a word and keeps both summaries exact.
    void SetWord(u64 index, u64 value) {
        Write(words[index], value);
        const u64 bit = u64{1} << index;
        const u64 nonzero = NonzeroWords();
        const u64 nonfull = NonfullWords();
        Write(nonzero_words, value != 0 ? nonzero | bit : nonzero & ~bit);
        Write(nonfull_words, value != ~u64{0} ? nonfull | bit : nonfull & ~bit);
    }

    void Fill(bool set) {
        for (u64& word : words) {
            Write(word, set ? ~u64{0} : 0);
        }
        Write(nonzero_words, set ? ~u64{0} : 0);
        Write(nonfull_words, set ? 0 : ~u64{0});
    }
};
static_assert(sizeof(RegionBits) == 576);

// First and last page of a change inside one region, as word * 64 + bit.
// Only the low 6 bits of the bit fields count. Starts empty, as
// (63, 63, 0, 0), and grows as pages are found.
struct Bounds {
    u64 start_word = WordsPerRegion - 1;
    u64 start_bit = 63;
    u64 end_word = 0;
    u64 end_bit = 0;

    u64 FirstPage() const { return start_word * 64 + (start_bit & 63); }
    u64 LastPage() const { return end_word * 64 + (end_bit & 63); }

    // Grows the bounds to cover the set bits of mask in word `word`.
    void Include(u64 word, u64 mask) {
        if (mask == 0) {
            return;
        }
        const u64 low = word * 64 + static_cast<u64>(std::countr_zero(mask));
        const u64 high = word * 64 + 63 - static_cast<u64>(std::countl_zero(mask));
        if (low < FirstPage()) {
            start_word = low / 64;
            start_bit = low % 64;
        }
        if (high > LastPage()) {
            end_word = high / 64;
            end_bit = high % 64;
        }
    }
};

} // namespace VideoCore
