#pragma once
// State and routines shared by the files of the memory module only.
#include <atomic>
#include <cstdint>
#include <vector>

namespace memory_internal {

// The runtime is always linked into the executable, so its thread-locals can
// use the cheap initial-exec model even in position-independent objects.
#define MEMORY_TLS thread_local __attribute__((tls_model("initial-exec")))
// For plain values shared between the module's files: no initialisation
// wrapper on each access.
#define MEMORY_TLS_PLAIN __thread __attribute__((tls_model("initial-exec")))

inline constexpr uint64_t kGuestStart = 0x10'0000'0000ull;
inline constexpr uint64_t kGuestEnd = 0xFC'0000'0000ull;
inline constexpr uint64_t kPage = 0x4000;
inline constexpr uint64_t kGranule = 0x10000; // host reservation granularity
inline constexpr uint64_t kFlexBytes = 0x4000'0000ull;
inline constexpr uint64_t kDefaultPool = 5056ull << 20;
inline constexpr uint32_t kBlockCount = 4096;
inline constexpr uint32_t kFlexPages = static_cast<uint32_t>(kFlexBytes / kPage);

inline constexpr uint32_t kMapFixed = 0x10;
inline constexpr uint32_t kMapNoOverwrite = 0x80;
inline constexpr uint32_t kProtValid = 0x37;

enum vma_type : uint32_t { kReserved = 1, kDirect = 2, kFlexible = 3 };

struct vma {
    uint64_t start;
    uint64_t end;
    uint32_t type;
    uint32_t protection;
    int32_t memory_type;
    uint32_t zero;
    uint64_t offset;
};

struct block {
    uint64_t offset;
    uint64_t size;
    uint32_t memory_type;
    uint32_t in_use;
};

struct span {
    uint64_t start;
    uint64_t end;
};

enum hook_kind : uint32_t { kHookMap = 0, kHookUnmap = 1, kHookInvalidate = 2 };

// Tables (guarded by the memory lock).
extern std::vector<vma> vmas;
extern block blocks[kBlockCount];
extern span foreign[64];
extern uint32_t foreign_count;
extern uint64_t flex_bitmap[kFlexPages / 64];

// Pool.
extern int pool_fd;
extern uint8_t* backing_base;

// Statistics (relaxed atomics: read by the report without the lock).
struct counters {
    std::atomic<uint64_t> allocations{0}, maps{0}, live_bytes{0}, flexible_maps{0},
        flexible_bytes{0}, protects{0}, queries{0}, fixed_replaced{0}, gpu_protect_failures{0};
};
extern counters stats;

extern std::atomic<uint64_t> table_generation;

// Lock discipline: counted per thread, so routines may nest.
void lock_exclusive();
void unlock_exclusive();
void lock_shared();
void unlock_shared();

struct exclusive_lock {
    exclusive_lock() { lock_exclusive(); }
    ~exclusive_lock() { unlock_exclusive(); }
    exclusive_lock(const exclusive_lock&) = delete;
    exclusive_lock& operator=(const exclusive_lock&) = delete;
};
struct shared_lock {
    shared_lock() { lock_shared(); }
    ~shared_lock() { unlock_shared(); }
    shared_lock(const shared_lock&) = delete;
    shared_lock& operator=(const shared_lock&) = delete;
};

// Backing copies keep writers out without a locked instruction: the copying
// thread sets its own marker, and every exclusive holder waits until no
// marker is set (the reasoning is in memory.cpp).
struct alignas(64) reader_slot {
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> owned{0};
};
extern MEMORY_TLS_PLAIN uint32_t exclusive_depth;
extern MEMORY_TLS_PLAIN uint32_t shared_depth;
extern MEMORY_TLS_PLAIN reader_slot* my_slot;
extern MEMORY_TLS_PLAIN bool my_fence; // the host has no process-wide barrier
extern std::atomic<bool> writer_intent;

// True while this thread copies under its marker; writers are kept out
// then, so the lock's shared mode is already as good as held.
inline bool in_copy() {
    return my_slot && my_slot->active.load(std::memory_order_relaxed) != 0;
}

class copy_guard {
public:
    copy_guard() {
        if ((exclusive_depth | shared_depth) != 0) {
            return; // this thread already keeps writers out
        }
        if (reader_slot* slot = my_slot; slot && !my_fence) {
            if (slot->active.load(std::memory_order_relaxed) != 0) {
                return; // a copy inside this thread's own copy (a fault handler)
            }
            slot->active.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!writer_intent.load(std::memory_order_acquire)) {
                marked_ = slot;
                return;
            }
            slot->active.store(0, std::memory_order_release);
        }
        enter_slow();
    }
    ~copy_guard() {
        if (marked_) {
            marked_->active.store(0, std::memory_order_release);
        } else if (shared_) {
            unlock_shared();
        }
    }
    copy_guard(const copy_guard&) = delete;
    copy_guard& operator=(const copy_guard&) = delete;

private:
    void enter_slow();
    reader_slot* marked_ = nullptr;
    bool shared_ = false;
};

// The mapping containing address, for a thread that keeps writers out;
// tries the one this thread found last before searching.
extern MEMORY_TLS_PLAIN std::size_t last_vma;
std::size_t find_vma(uint64_t address);
inline const vma* mapping_at(uint64_t address) {
    if (last_vma < vmas.size() && vmas[last_vma].start <= address && address < vmas[last_vma].end) {
        return &vmas[last_vma];
    }
    const std::size_t i = find_vma(address);
    if (i == vmas.size() || vmas[i].start > address) {
        return nullptr;
    }
    last_vma = i;
    return &vmas[i];
}

inline uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
inline bool align_up_checked(uint64_t value, uint64_t alignment, uint64_t* out) {
    if (value > UINT64_MAX - (alignment - 1)) {
        return false;
    }
    *out = align_up(value, alignment);
    return true;
}
inline bool power_of_two(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Error numbers of the sce form.
int32_t err_invalid();   // 0x80020016
int32_t err_no_memory(); // 0x8002000C
int32_t err_again();     // 0x80020023
int32_t err_access();    // 0x8002000D

uint64_t pool_size_bytes();
void pool();

// Index of the first mapping whose end is above address (vmas.size() if none).
std::size_t find_vma(uint64_t address);

// Host access bits (1 read, 2 write, 4 execute) of a guest protection.
unsigned host_access(uint32_t protection);

int32_t place(uint64_t* address, uint64_t length, uint32_t protection, uint32_t flags,
              uint64_t alignment, uint32_t type, int32_t memory_type, uint64_t offset);
int32_t unmap_locked(uint64_t address, uint64_t length);
bool retire_fixed(uint64_t address, uint64_t length, uint32_t flags);
void requeue_maps(uint64_t address, uint64_t length);
// Makes room in the mapping table for extra entries; false when the host refuses.
bool reserve_entries(std::size_t extra);
bool split_at(uint64_t address);
void flex_free(uint64_t pool_offset, uint64_t length);
void zero_pool(uint64_t offset, uint64_t length);

[[noreturn]] void win_fail(const char* what, uint64_t address, uint64_t size, int error);

// The shared allocation-failure message, at most 16 times per process.
void report_failure(const char* what, uint64_t length, int32_t error);

// Hooks.
void queue_hook(uint32_t kind, uint64_t address, uint64_t size);
void flush_hooks();
std::size_t pending_mark();
void pending_cut(std::size_t mark);
bool unmap_hook_call(uint64_t address, uint64_t size); // false when no hook
bool unmap_hook_installed();

int host_protect(uint64_t address, uint64_t length, unsigned flags);

// Diagnostics.
bool parse_watch(const char* value, uint64_t* address, uint32_t* bytes);
void start_watchers();
uint64_t dmem_megabytes(const char* karven, const char* tarvex);

} // namespace memory_internal
