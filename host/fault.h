#pragma once
// Processor faults through one signal handler. Each fault becomes a small
// record over the signal context; the registered handlers see it in
// registration order, and a fault nobody claims goes on to the disposition
// that was installed before ours.
#include <cstddef>
#include <cstdint>

#include "host/registers.h"

namespace Host {

enum class FaultKind { Access, Bus, Breakpoint, Illegal, Arithmetic };
enum class FaultAccess { Read, Write, Execute };

struct FaultRecord {
    int signal = 0;
    int code = 0; // si_code
    FaultKind kind = FaultKind::Access;
    FaultAccess access = FaultAccess::Read; // from the page-fault error code
    uint64_t address = 0;                   // data address of an access or bus fault
    // The faulting instruction. For int3 the kernel leaves the saved
    // instruction pointer after the 0xCC byte; pc is the byte itself.
    uint64_t pc = 0;
    // Raised while this thread was already inside the handler (or running
    // on its alternate stack).
    bool nested = false;
    // The system's signal context; only host/ looks inside it.
    void* context = nullptr;

    // Registers as saved at the fault; setting them changes how the thread
    // resumes.
    uint64_t Get(Reg reg) const;
    void Set(Reg reg, uint64_t value) const;
    // The 16 bytes of xmm register n, and the upper 16 bytes of ymm n (null
    // when the context does not carry them). Writes take effect on resume.
    uint8_t* Xmm(int n) const;
    uint8_t* YmmUpper(int n) const;
};

// The same for a bare signal context (as fault dispatchers pass it on).
uint64_t ContextRip(void* context);
bool ContextIsWrite(void* context); // page-fault error code bit 1

// Room for a signal context that tests fill through a FaultRecord.
struct alignas(16) BlankContext {
    unsigned char bytes[1024] = {};
};

// true: the fault is handled, the thread resumes with the (edited) context.
using FaultHandler = bool (*)(FaultRecord& fault);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGFPE once
// and gives the calling thread its alternate stack.
void InstallFaultHandler();
// Appends a handler (at most 8). Handlers run on the faulting thread.
bool AddFaultHandler(FaultHandler handler);
// Called for a fault that no handler claimed and whose previous disposition
// is the system default (nobody else would handle it); when it returns, the
// default action follows.
void SetUnhandledFaultHandler(void (*handler)(FaultRecord& fault));
// Gives the calling thread an alternate signal stack (freed at thread exit).
// Every thread that may fault on a bad stack needs one.
bool EnsureAltStack();
// Gives the calling thread memory of the caller's as its alternate signal
// stack (for reuse across threads: one system call per thread).
bool UseAltStack(void* base, std::size_t size);
// Turns the calling thread's alternate signal stack off, so that its memory
// can be handed to another thread.
void DropAltStack();

// Reads memory that may be unmapped or protected without faulting.
bool ReadChecked(void* dst, uint64_t address, std::size_t size);
// Writes memory that may be unmapped or read-only without faulting; false
// (nothing written) when the range cannot be written.
bool WriteChecked(uint64_t address, const void* src, std::size_t size);

// Formats into a stack buffer and writes it to standard error in one write;
// usable in the fault handler and while other threads are stopped.
void ReportPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes stdout and stderr unless another thread holds their locks.
void FlushStdioIfFree();

// The main program's own loaded segments (not its shared libraries).
bool InMainProgram(uint64_t address);

// A snapshot of the loaded modules (executable file mappings), read without
// allocation from /proc/self/maps. Keep instances static: they are large.
class ModuleMap {
public:
    struct Entry {
        uint64_t start, end, base;
        bool exec;
        char name[64]; // file name without folders, "?" when too long
    };
    void Load();
    // The module holding address, or null.
    const Entry* Find(uint64_t address) const;

private:
    static constexpr std::size_t kMax = 1024;
    Entry entries_[kMax];
    uint64_t hashes_[kMax]; // full path identity, for grouping
    uint64_t group_base_[kMax];
    bool group_exec_[kMax];
    std::size_t count_ = 0;
};

} // namespace Host
