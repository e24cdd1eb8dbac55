#pragma once
// Pending copies of GPU results into guest memory. Each copy waits in its
// staging memory until the GPU has passed the tick it was recorded in; its
// guest pages carry a watcher meanwhile, so the guest cannot read stale
// bytes, and a guest access waits for exactly the newest copy over it.
// What touches the GPU, the guest memory and the page watchers goes
// through a Backend, so the rules can be checked without a device.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"

namespace VideoCore {

inline constexpr u64 ReadbackMaxRecords = 64;
inline constexpr u64 ReadbackMaxBytes = 64ull << 20;
// Guard and byte rule cover records of at most this size.
inline constexpr u64 ReadbackGuardLimit = 64ull << 10;
inline constexpr u64 ReadbackGuardChunk = 64;
inline constexpr u64 ReadbackPageSize = 4096;

// On unless TARVEX_READBACK_GUARD starts with '0' (says so once when off).
inline bool ReadbackGuardEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("TARVEX_READBACK_GUARD");
        const bool on = value == nullptr || value[0] != '0';
        if (!on) {
            std::printf("Readback guard: off (TARVEX_READBACK_GUARD=0)\n");
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

// Page-granular overlap of [address, address + size) with a range; a range
// of size 0 overlaps nothing.
constexpr bool PagesOverlap(u64 address, u64 size, u64 range, u64 range_size) {
    if (range_size == 0) {
        return false;
    }
    const u64 first = address & ~(ReadbackPageSize - 1);
    const u64 end = (address + size + ReadbackPageSize - 1) & ~(ReadbackPageSize - 1);
    return first < range + range_size && range < end;
}

constexpr bool BytesOverlap(u64 address, u64 size, u64 range, u64 range_size) {
    return address < range + range_size && range < address + size;
}

template <typename Staging>
class ReadbackQueue {
public:
    struct Entry {
        u64 address = 0;
        u64 size = 0;
        u64 tick = 0;
        Staging staging{};
        bool write = true;
        bool watched = true;
        u64 generation = 0;
        std::vector<u8> snapshot;
    };

    class Backend {
    public:
        virtual ~Backend() = default;
        virtual u64 CurrentTick() = 0;
        // Whether the GPU has passed the tick, refreshing what is known.
        virtual bool TickDone(u64 tick) = 0;
        virtual void WaitTick(u64 tick) = 0;
        virtual void FinishGpu() = 0;
        // write and read: +1, 0 or -1 watcher on every page of the range.
        virtual void Watch(u64 address, u64 size, int write, int read) = 0;
        virtual void ReadGuest(u64 address, u8* destination, u64 size) = 0;
        // The GPU's bytes, visible to the host.
        virtual const u8* Data(const Staging& staging) = 0;
        // Past the page protection; false when the range is not mapped.
        virtual bool WriteGuest(u64 address, const u8* source, u64 size) = 0;
        virtual void Published(u64 address, u64 size, u64 generation) = 0;
        virtual void Release(const Staging& staging) = 0;
    };

    struct Counters {
        u64 queued = 0;
        u64 completed = 0;
        u64 waits = 0;
        u64 canceled = 0;
        u64 peak_bytes = 0;
        u64 byte_rule = 0;
        u64 failed_writes = 0;
    };

    // mutex guards the queue; the caller holds it for every call below
    // except Pending.
    ReadbackQueue(Backend& backend_, std::mutex& mutex_, bool stale_)
        : mutex{mutex_}, backend{backend_}, stale{stale_} {}

    std::mutex& mutex;

    // A hint read without the lock.
    bool Pending() const { return pending_flag.load(std::memory_order_acquire); }
    std::size_t Size() const { return queue.size(); }
    u64 PendingBytes() const { return pending_bytes; }
    Counters& Stats() { return counters; }
    const std::deque<Entry>& Entries() const { return queue; }

    // Whether one more record of size bytes would leave the budget.
    bool OverBudget(u64 size) const {
        return size > ReadbackMaxBytes || queue.size() >= ReadbackMaxRecords ||
               pending_bytes > ReadbackMaxBytes - size;
    }

    // Finishes the GPU and lands what it finished when size does not fit.
    void MakeRoom(u64 size) {
        if (!OverBudget(size)) {
            return;
        }
        ++counters.waits;
        backend.FinishGpu();
        Retire();
    }

    void WatchPages(u64 address, u64 size, int sign) {
        if (stale) {
            backend.Watch(address, size, sign, 0);
        } else {
            backend.Watch(address, size, 0, sign);
        }
    }

    // Appends a record whose copy has been recorded; watches its pages.
    void Push(u64 address, u64 size, Staging staging, u64 generation, bool snapshot) {
        WatchPages(address, size, +1);
        Entry entry{address, size, backend.CurrentTick(), staging, true, true, generation, {}};
        if (snapshot && size <= ReadbackGuardLimit && ReadbackGuardEnabled()) {
            entry.snapshot.resize(size);
            backend.ReadGuest(address, entry.snapshot.data(), size);
        }
        queue.push_back(std::move(entry));
        pending_bytes += size;
        pending_flag.store(true, std::memory_order_release);
        ++counters.queued;
        counters.peak_bytes = std::max(counters.peak_bytes, pending_bytes);
    }

    // Lands every record at the front whose tick the GPU has passed; true
    // while bytes are still pending.
    bool Retire() {
        while (!queue.empty()) {
            Entry& entry = queue.front();
            if (!backend.TickDone(entry.tick)) {
                break;
            }
            if (entry.write) {
                const u8* data = backend.Data(entry.staging);
                if (ReadbackGuardEnabled() && entry.size <= ReadbackGuardLimit &&
                    !entry.snapshot.empty()) {
                    LandGuarded(entry, data);
                } else {
                    Land(entry.address, data, entry.size);
                }
                if (entry.watched) {
                    WatchPages(entry.address, entry.size, -1);
                }
                if (entry.generation != 0) {
                    backend.Published(entry.address, entry.size, entry.generation);
                }
                ++counters.completed;
            }
            backend.Release(entry.staging);
            pending_bytes -= entry.size;
            queue.pop_front();
        }
        pending_flag.store(pending_bytes != 0, std::memory_order_release);
        return pending_bytes != 0;
    }

    // The tick of the newest landing record over the range's pages.
    std::optional<u64> WaitTick(u64 address, u64 size) const {
        std::optional<u64> tick;
        for (const Entry& entry : queue) {
            if (entry.write && entry.watched &&
                PagesOverlap(entry.address, entry.size, address, size)) {
                tick = entry.tick;
            }
        }
        return tick;
    }

    // A CPU write on a small record's pages but outside its bytes need not
    // wait for it (stale mode).
    void ApplyByteRule(u64 address, u64 size) {
        for (Entry& entry : queue) {
            if (entry.write && entry.watched && entry.size <= ReadbackGuardLimit && size != 0 &&
                PagesOverlap(entry.address, entry.size, address, size) &&
                !BytesOverlap(entry.address, entry.size, address, size)) {
                backend.Watch(entry.address, entry.size, -1, 0);
                entry.watched = false;
                ++counters.byte_rule;
            }
        }
    }

    struct WaitResult {
        bool found = false;
        bool gpu_busy = false;
        u64 wait_ns = 0;
    };
    // Waits for the newest record over the range and lands what is done.
    WaitResult WaitFor(u64 address, u64 size) {
        const std::optional<u64> tick = WaitTick(address, size);
        if (!tick) {
            return {};
        }
        ++counters.waits;
        const bool busy = !backend.TickDone(*tick);
        const auto begin = std::chrono::steady_clock::now();
        backend.WaitTick(*tick);
        const auto waited = std::chrono::steady_clock::now() - begin;
        Retire();
        return {
            true, busy,
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count())};
    }

    // The records over the range will not land.
    void Cancel(u64 address, u64 size) {
        for (Entry& entry : queue) {
            if (!entry.write || !PagesOverlap(entry.address, entry.size, address, size)) {
                continue;
            }
            if (entry.watched) {
                WatchPages(entry.address, entry.size, -1);
            }
            ++counters.canceled;
            entry.write = false;
        }
    }

    // Writes bytes into guest memory. Later records' snapshots over the
    // range take the bytes too: they were queued before these landed, and
    // the guard must not take the older copy for a game write.
    bool Land(u64 address, const u8* data, u64 size) {
        if (size == 0) {
            return true;
        }
        const bool written = backend.WriteGuest(address, data, size);
        if (!written) {
            ++counters.failed_writes;
            if (counters.failed_writes <= 16 || std::has_single_bit(counters.failed_writes)) {
                std::printf("Readback: could not write %llu bytes at %#llx into guest memory "
                            "(%llu such failures)\n",
                            static_cast<unsigned long long>(size),
                            static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(counters.failed_writes));
                std::fflush(stdout);
            }
        }
        PatchSnapshots(address, data, size);
        return written;
    }

private:
    void PatchSnapshots(u64 address, const u8* data, u64 size) {
        for (Entry& entry : queue) {
            if (entry.snapshot.empty() || !BytesOverlap(entry.address, entry.size, address, size)) {
                continue;
            }
            const u64 begin = std::max(entry.address, address);
            const u64 end = std::min(entry.address + entry.size, address + size);
            std::copy(data + (begin - address), data + (end - address),
                      entry.snapshot.begin() + static_cast<std::ptrdiff_t>(begin - entry.address));
        }
    }

    void LandGuarded(Entry& entry, const u8* data);

    Backend& backend;
    bool stale;
    std::deque<Entry> queue;
    u64 pending_bytes = 0;
    std::atomic<bool> pending_flag{false};
    Counters counters;
};

// Kept chunks and bytes of the guard, for the process.
struct ReadbackGuardCounters {
    static inline std::atomic<u32> lines{0};
    static inline std::atomic<u64> bytes{0};
    static inline std::atomic<u32> logged{0};
};

template <typename Staging>
void ReadbackQueue<Staging>::LandGuarded(Entry& entry, const u8* data) {
    // The front record's own snapshot is patched by its own landing too;
    // compare against a copy taken first.
    const std::vector<u8> snapshot = entry.snapshot;
    std::vector<u8> current(entry.size);
    backend.ReadGuest(entry.address, current.data(), entry.size);
    u64 landed = 0;
    for (u64 p = 0; p < entry.size; p += ReadbackGuardChunk) {
        const u64 end = std::min(p + ReadbackGuardChunk, entry.size);
        const auto span_of = [p, end](const auto& bytes) {
            return std::vector<u8>(bytes + p, bytes + end);
        };
        const std::vector<u8> now = span_of(current.data());
        if (now == span_of(snapshot.data()) || now == span_of(data)) {
            continue;
        }
        // The game wrote this chunk after the copy was queued: keep it.
        Land(entry.address + landed, data + landed, p - landed);
        ReadbackGuardCounters::lines.fetch_add(1, std::memory_order_relaxed);
        ReadbackGuardCounters::bytes.fetch_add(end - p, std::memory_order_relaxed);
        const u32 seen = ReadbackGuardCounters::logged.fetch_add(1, std::memory_order_relaxed);
        if (seen < 16 || std::has_single_bit(seen + 1)) {
            std::printf("Readback guard: kept %llu bytes at %#llx that the game wrote after the "
                        "GPU\n",
                        static_cast<unsigned long long>(end - p),
                        static_cast<unsigned long long>(entry.address + p));
            std::fflush(stdout);
        }
        // Later records keep their own view of this chunk: the game's
        // write is judged against what each saw when it was queued.
        landed = end;
    }
    Land(entry.address + landed, data + landed, entry.size - landed);
}

} // namespace VideoCore
