#pragma once
// The ring of the GPU side's latest writes into guest memory, printed with
// the fatal fault report. Switched on by TARVEX_WRITE_LOG: 1 logs performed
// writes (Note), 2 logs writes the command processor has decoded and will
// make (NoteIntent). Off, a note costs one test of a cached integer.
#include <atomic>
#include <cstdint>

namespace Host {
struct FaultRecord;
}

namespace PortWriteLog {

enum class Source : int32_t {
    Backing = 0,          // "backing": caches writing back into guest memory
    WriteData = 1,        // "WriteData": a write-data packet executed
    Fence = 2,            // "fence": an end-of-pipe or end-of-shader fence value
    EopDecoded = 3,       // "EOP (decoded)"
    WriteDataDecoded = 4, // "WriteData (decoded)"
    EosDecoded = 5,       // "EOS (decoded)"
};

namespace Detail {
extern std::atomic<int> mode; // -1 until read
int LoadMode();
} // namespace Detail

// The integer value of TARVEX_WRITE_LOG, read once (0 when unset).
inline int Mode() {
    const int m = Detail::mode.load(std::memory_order_relaxed);
    return m >= 0 ? m : Detail::LoadMode();
}
inline bool Enabled() {
    return Mode() == 1;
}

// Appends one record unconditionally: address and size of the guest write,
// data the bytes being written.
void Record(uint64_t address, const void* data, uint64_t size, Source source);

// Forgets every record (a test starts from an empty log).
void Clear();

inline void Note(uint64_t address, const void* data, uint64_t size, Source source) {
    if (Mode() == 1) {
        Record(address, data, size, source);
    }
}
inline void NoteIntent(uint64_t address, const void* data, uint64_t size, Source source) {
    if (Mode() == 2) {
        Record(address, data, size, source);
    }
}

} // namespace PortWriteLog

// Called by the fatal fault report: the faulting thread's registers, the
// memory around rax and the logged writes that touch it (standard error).
extern "C" void tarvexgpu_dump_guest_writes(const Host::FaultRecord* fault);
