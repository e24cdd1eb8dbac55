/*
 * Keeps the GPU side's latest writes into guest memory in a fixed ring and prints the relevant
 * ones when a fatal fault is reported. Record takes a slot by advancing an atomic head, so writers
 * share no lock, and it copies marked 8-byte words from small writes into a second, smaller ring
 * that ordinary traffic does not push out. The dump prints registers, those hits and the memory
 * around rax, then makes filtered walks over the main ring. The mode gates Note, NoteIntent and
 * the dump, but not Record itself.
 */
#include "gpu/shim/write_log.h"

#include <cstdlib>
#include <cstring>
#include <x86intrin.h>

#include "host/switch_rules.h"
#include "host/fault.h"
#include "host/thread_snapshot.h"

namespace PortWriteLog {
namespace Detail {
std::atomic<int> mode{-1};

// Threads that arrive before the first store each parse the same switch. A negative result would
// count as unread in Mode() and be loaded again on the next call.
int LoadMode() {
    // 0 off, 1 performed writes, 2 decoded ones.
    const int m =
        static_cast<int>(Host::NumberSwitch("TARVEX_WRITE_LOG", std::getenv("TARVEX_WRITE_LOG")));
    mode.store(m, std::memory_order_relaxed);
    return m;
}
} // namespace Detail

namespace {

struct WriteRecord {
    uint64_t address;
    uint64_t size;
    uint64_t first; // the first min(size, 8) bytes, zero above them
    uint64_t time;  // time-stamp counter
    int32_t source;
    uint32_t thread;
};
// Four 8-byte fields and two 4-byte ones leave no padding, so the main ring takes 2^20 * 40 bytes,
// or 40 MiB.
static_assert(sizeof(WriteRecord) == 40);

// Both ring sizes must be powers of two: the heads only count up and are masked with size - 1, so
// record 1048577 lands in slot 1.
constexpr uint64_t kRingSize = 1ull << 20;
constexpr uint64_t kHitsSize = 256;
constexpr uint64_t kPattern = 0x0000005300000000ull;
constexpr double kTicksPerSecond = 3e9; // taken to run at 3 GHz

WriteRecord g_ring[kRingSize];
std::atomic<uint64_t> g_head{0};
WriteRecord g_hits[kHitsSize];
std::atomic<uint64_t> g_hits_head{0};
// 0 means the id has not been asked for yet, which keeps the lookup to the thread's first record.
thread_local uint32_t t_thread = 0;

// The order of the names must follow the values of Source.
const char* SourceName(int32_t source) {
    static const char* const names[] = {"backing",       "WriteData",           "fence",
                                        "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)"};
    return source >= 0 && source <= 5 ? names[source] : "?";
}

void PrintRecord(const char* kind, const WriteRecord& r, uint64_t now) {
    // Signed: a record stamped on another core may look slightly newer.
    const double seconds =
        static_cast<double>(static_cast<int64_t>(now - r.time)) / kTicksPerSecond;
    Host::ReportPrintf("Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n",
                       kind, SourceName(r.source), static_cast<unsigned long long>(r.address),
                       static_cast<unsigned long long>(r.size),
                       static_cast<unsigned long long>(r.first), r.thread, seconds);
}

} // namespace

void Record(uint64_t address, const void* data, uint64_t size, Source source) {
    if (t_thread == 0) {
        t_thread = Host::CurrentThreadId();
    }
    // Taken before the slot is claimed, so neighbouring slots can be slightly out of time order.
    const uint64_t time = __rdtsc();
    uint64_t first = 0;
    // The unused high bytes stay zero: a 4-byte write of 0x53 is stored as 0x53.
    std::memcpy(&first, data, size < 8 ? size : 8);
    const uint64_t slot = g_head.fetch_add(1, std::memory_order_relaxed);
    WriteRecord& r = g_ring[slot & (kRingSize - 1)];
    r.address = address;
    r.size = size;
    r.first = first;
    r.time = time;
    r.source = static_cast<int32_t>(source);
    r.thread = t_thread;
    // Larger writes are logged but not scanned, which holds the loop below to 8 words.
    if (size > 64) {
        return;
    }
    // Every whole aligned 8-byte word inside the write.
    for (uint64_t a = (address + 7) & ~7ull; a + 8 <= address + size; a += 8) {
        uint64_t word;
        // The guest address is aligned here, but data need not be. A 20-byte write at 0x1004
        // checks the words at 0x1008 and 0x1010, read from data + 4 and data + 12.
        std::memcpy(&word, static_cast<const uint8_t*>(data) + (a - address), 8);
        if (word == kPattern) {
            const uint64_t h = g_hits_head.fetch_add(1, std::memory_order_relaxed);
            // The address is that of the matching word, while the size stays that of the whole
            // write.
            g_hits[h & (kHitsSize - 1)] = {a, size, kPattern, time, r.source, t_thread};
        }
    }
}

// Only the heads go back; old records stay in place but readers, who count from the head, no
// longer reach them.
void Clear() {
    g_head.store(0, std::memory_order_relaxed);
    g_hits_head.store(0, std::memory_order_relaxed);
}

} // namespace PortWriteLog

extern "C" void tarvexgpu_dump_guest_writes(const Host::FaultRecord* fault) {
    using namespace PortWriteLog;
    if (Mode() == 0 || !fault || !fault->context) {
        return;
    }
    const uint64_t now = __rdtsc();
    using Host::Reg;
    static const struct {
        const char* name;
        Reg reg;
    } kRegs[8] = {{"rax", Reg::Rax}, {"rbx", Reg::Rbx}, {"rcx", Reg::Rcx}, {"rdx", Reg::Rdx},
                  {"rsi", Reg::Rsi}, {"rdi", Reg::Rdi}, {"r14", Reg::R14}, {"r15", Reg::R15}};
    uint64_t values[8];
    for (int i = 0; i < 8; ++i) {
        values[i] = fault->Get(kRegs[i].reg);
        Host::ReportPrintf("Write log: %s=%#llx\n", kRegs[i].name,
                           static_cast<unsigned long long>(values[i]));
    }
    // rax comes first in the table above and is taken as the centre of the block examined below.
    const uint64_t r = values[0];

    const uint64_t hits = g_hits_head.load(std::memory_order_acquire);
    // Hits are printed oldest first; after 300 of them, numbers 44 to 299 are left.
    const uint64_t hit_count = hits < kHitsSize ? hits : kHitsSize;
    for (uint64_t i = hits - hit_count; i < hits; ++i) {
        PrintRecord("pattern", g_hits[i & (kHitsSize - 1)], now);
    }

    // 18 words cover rax - 48 up to rax + 96, the same range as the block walk below.
    for (int i = 0; i < 18; ++i) {
        const uint64_t a = r - 48 + 8 * static_cast<uint64_t>(i);
        uint64_t value;
        // The address may be unmapped; such a word is left out instead of faulting inside the
        // fault report.
        if (Host::ReadChecked(&value, a, sizeof(value))) {
            Host::ReportPrintf("Write log: [%#llx] = %#llx\n", static_cast<unsigned long long>(a),
                               static_cast<unsigned long long>(value));
        }
    }

    // Walks the newest records first; stops after limit printed lines.
    auto walk = [&](uint64_t head, const char* kind, int limit, auto&& match) {
        const uint64_t n = head < kRingSize ? head : kRingSize;
        int printed = 0;
        for (uint64_t k = 0; k < n && printed < limit; ++k) {
            const WriteRecord& rec = g_ring[(head - 1 - k) & (kRingSize - 1)];
            if (match(rec)) {
                PrintRecord(kind, rec, now);
                ++printed;
            }
        }
    };
    // Held at 0 so that a null or tiny rax does not wrap the lower bound round to a huge address.
    const uint64_t block_lo = r >= 48 ? r - 48 : 0;
    const uint64_t block_hi = r + 96;
    walk(g_head.load(std::memory_order_acquire), "in block", 200, [&](const WriteRecord& rec) {
        return rec.address < block_hi && rec.address + rec.size > block_lo;
    });
    // Looks at both 32-bit halves of the first 8 bytes, so it also finds 4-byte, unaligned and
    // large writes that the pattern scan passes over.
    walk(g_head.load(std::memory_order_acquire), "value 0x53", 40, [](const WriteRecord& rec) {
        return (rec.first & 0xFFFFFFFFull) == 0x53 || (rec.first >> 32) == 0x53;
    });
    const uint64_t head = g_head.load(std::memory_order_acquire);
    walk(head, "near", 64, [&](const WriteRecord& rec) {
        for (uint64_t v : values) {
            // The 4096 is added on both sides, never subtracted, so a register value below 4096
            // does not underflow.
            if (rec.address < v + 4096 && v < rec.address + rec.size + 4096) {
                return true;
            }
        }
        return false;
    });
    Host::ReportPrintf("Write log: %llu writes logged\n", static_cast<unsigned long long>(head));
}
