/*
 * Decides whether a fault is repaired and resumed, turned into a jump to a recovery point, left to
 * other handlers, or ended with a fatal report. vectored_fault tries the breakpoint emulation,
 * then the GPU side, then the thread's recovery point, and treats what remains in the guest image
 * or main program as fatal. The report names addresses and walks stacks through checked reads, so
 * damaged memory shortens the output instead of faulting again. The recovery point belongs to one
 * thread, while g_reporter lets a single thread in the process print the report.
 */
#include "runtime/kernel/fault.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "gpu/shim/tarvexgpu.h"
#include "gpu/shim/write_log.h"
#include "host/fault.h"
#include "host/stop.h"
#include "host/thread_name.h"
#include "host/thread_snapshot.h"
#include "runtime/loader/isa.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/runtime.h"

// Null while no recovery point is armed. runtime_fault_run_recoverable points it at a buffer in
// its own stack frame, so it must not stay set after that call returns.
thread_local port_jmp_buf* runtime_fault_recover = nullptr;

namespace {

constexpr uint64_t kFatalRange = 0x3000000; // faults here are ours
// Wider than the fatal range (512 MiB against 48 MiB) and used only for naming and unwinding
// addresses.
constexpr uint64_t kGuestCodeRange = 512ull << 20;
constexpr uint32_t kAccessViolation = 0xC0000005;

// The bridge answers for the GPU side unless a test puts a stand-in here. Its
// handlers read the fault's signal context (Common::GetRip, IsWriteError).
int BridgeFault(Host::FaultRecord* fault, uint64_t address) {
    return tarvexgpu_handle_fault(fault->context, reinterpret_cast<void*>(address));
}

// Atomic because a fault on one thread can read these while runtime_fault_set_gpu replaces them on
// another.
std::atomic<runtime_gpu_fault_fn> g_gpu_handle{BridgeFault};
std::atomic<runtime_gpu_dump_fn> g_gpu_dump{tarvexgpu_dump_guest_writes};
std::atomic<uint32_t> g_reporter{0}; // the thread printing the fatal report

// False until the image is loaded. Subtracting the base before comparing avoids an overflow that
// base + range could have.
bool InImage(uint64_t address, uint64_t range) {
    const auto base = reinterpret_cast<uint64_t>(loader::image);
    return base && address >= base && address - base < range;
}

// An unreadable address gives 0, so following a bad pointer inside the report does not fault
// again.
uint64_t Read64(uint64_t address) {
    uint64_t value = 0;
    if (!Host::ReadChecked(&value, address, sizeof(value))) {
        value = 0;
    }
    return value;
}

// The host's exception code for a fault that is not an access violation.
uint32_t ExceptionCode(const Host::FaultRecord& f) {
    switch (f.kind) {
    case Host::FaultKind::Access:
        return kAccessViolation;
    case Host::FaultKind::Bus:
        return 0xC0000006; // in-page error
    case Host::FaultKind::Breakpoint:
        return 0x80000003;
    case Host::FaultKind::Illegal:
        return 0xC000001D;
    case Host::FaultKind::Arithmetic:
        // The FPE_ code separates the arithmetic causes; one not listed here is reported as an
        // invalid operation.
        switch (f.code) {
        case FPE_INTDIV:
            return 0xC0000094;
        case FPE_INTOVF:
            return 0xC0000095;
        case FPE_FLTDIV:
            return 0xC000008E;
        case FPE_FLTOVF:
            return 0xC0000091;
        case FPE_FLTUND:
            return 0xC0000093;
        case FPE_FLTRES:
            return 0xC000008F;
        default:
            return 0xC0000090; // invalid operation
        }
    }
    return 0;
}

void PrintFaultLine(const Host::FaultRecord& f, const Host::ModuleMap& modules) {
    char where[kDescribeSize];
    describe_address(where, f.pc, modules);
    const unsigned long tid = Host::CurrentThreadId();
    if (f.kind == Host::FaultKind::Access) {
        const char* kind = f.access == Host::FaultAccess::Write     ? "write"
                           : f.access == Host::FaultAccess::Execute ? "execute"
                                                                    : "read";
        Host::ReportPrintf("Fault: %s access to %p at %s (thread %lu)\n", kind,
                           reinterpret_cast<void*>(f.address), where, tid);
    } else {
        Host::ReportPrintf("Fault: exception 0x%08lx at %s (thread %lu)\n",
                           static_cast<unsigned long>(ExceptionCode(f)), where, tid);
    }
}

// The build's task queue, when the fault is at its known consumer site.
void PrintTaskQueue(const Host::FaultRecord& f) {
    // At this site rbx holds the queue's address, with the header pointer at offset 0 and the node
    // pointer at 0x148.
    const uint64_t rbx = f.Get(Host::Reg::Rbx);
    const uint64_t header = Read64(rbx);
    const uint64_t nodes = Read64(rbx + 0x148);
    Host::ReportPrintf(
        "  task queue %p: header %p head=%016llx tail=%016llx free=%016llx count=%lld nodes %p\n",
        reinterpret_cast<void*>(rbx), reinterpret_cast<void*>(header),
        static_cast<unsigned long long>(Read64(header)),
        static_cast<unsigned long long>(Read64(header + 0x40)),
        static_cast<unsigned long long>(Read64(header + 0x80)),
        static_cast<long long>(Read64(header + 0xC0)), reinterpret_cast<void*>(nodes));
}

// Returning true resumes the thread with the registers as they now stand in the record; false
// passes the fault on.
bool vectored_fault(Host::FaultRecord& f) {
    if (f.nested) {
        // A fault inside the handler (or on its stack) is never retried.
        fatal_exception(f);
    }
    if (f.kind == Host::FaultKind::Breakpoint && isa_active_table && isa_breakpoint(f)) {
        return true;
    }
    if (f.kind == Host::FaultKind::Access) {
        const runtime_gpu_fault_fn gpu = g_gpu_handle.load(std::memory_order_acquire);
        // The GPU side is asked before the recovery point, so an access it can resolve continues
        // instead of abandoning the recoverable body.
        if (runtime_state::gpu_enabled && gpu && gpu(&f, f.address) != 0) {
            return true;
        }
        if (port_jmp_buf* point = runtime_fault_recover) {
            // Disarmed before the jump, so a second fault cannot return to a point that is already
            // used up.
            runtime_fault_recover = nullptr;
            // Resume in port_longjmp(point, 1) below the red zone of the
            // faulting stack; the handler itself returns normally.
            f.Set(Host::Reg::Rip, reinterpret_cast<uint64_t>(&port_longjmp));
            // The first two arguments of port_longjmp go in rdi and rsi, following the System V
            // calling convention.
            f.Set(Host::Reg::Rdi, reinterpret_cast<uint64_t>(point));
            f.Set(Host::Reg::Rsi, 1);
            // The red zone is the 128 bytes below rsp; 168 clears it with 40 to spare, then the
            // result is rounded down to a multiple of 16. For example, 0x7000 becomes 0x6F58 and
            // then 0x6F50.
            f.Set(Host::Reg::Rsp, (f.Get(Host::Reg::Rsp) - 168) & ~uint64_t{15});
            return true;
        }
    }
    // Faults in the guest image or the main program have no other owner to pass them to, so they
    // end the process here.
    if (InImage(f.pc, kFatalRange) || Host::InMainProgram(f.pc)) {
        fatal_exception(f);
    }
    return false; // another module's fault: its own handlers decide
}

void unhandled_fault(Host::FaultRecord& f) {
    fatal_exception(f);
}

} // namespace

void runtime_fault_install() {
    static std::once_flag once;
    std::call_once(once, [] {
        Host::InstallFaultHandler();
        Host::AddFaultHandler(vectored_fault);
        Host::SetUnhandledFaultHandler(unhandled_fault);
    });
    // An alternate signal stack belongs to one thread, so this step runs on every call while the
    // handlers are registered once.
    Host::EnsureAltStack();
}

// A null function switches its step off. The two are stored separately, so a fault in between can
// see the new handler with the old dump.
void runtime_fault_set_gpu(runtime_gpu_fault_fn handle, runtime_gpu_dump_fn dump) {
    g_gpu_handle.store(handle, std::memory_order_release);
    g_gpu_dump.store(dump, std::memory_order_release);
}

int runtime_fault_recover_armed() {
    return runtime_fault_recover != nullptr;
}

// Returns 1 when the body finished and 0 when a fault cut it short. A cut-short body runs no
// destructors and releases no locks. If a point is already armed, the body runs under it, and a
// fault returns to the outer call instead.
int runtime_fault_run_recoverable(void (*body)(void*), void* context) {
    if (runtime_fault_recover != nullptr) {
        body(context);
        return 1;
    }
    port_jmp_buf point;
    // The first return is 0; the handler's port_longjmp makes it return a second time with 1.
    if (port_setjmp(&point) != 0) {
        // The handler has already disarmed the point.
        return 0;
    }
    // Armed only once port_setjmp has filled the buffer, since a fault before that would jump to
    // undefined contents.
    runtime_fault_recover = &point;
    body(context);
    runtime_fault_recover = nullptr;
    return 1;
}

void runtime_fault_rewrite_report(std::FILE* stream) {
    if (isa_active_table) {
        isa_rewrite_report(isa_active_table, stream);
    }
}

// The buffer must hold kDescribeSize characters. Rewritten sites are tried first, then the guest
// image, then the loaded modules, and a plain pointer is the last resort. With the base at
// 0x800000000, address 0x800001234 gives "guest offset 0x1234".
void describe_address(char* out, uint64_t address, const Host::ModuleMap& modules) {
    const auto base = reinterpret_cast<uint64_t>(loader::image);
    const isa_table* table = isa_active_table;
    const long slot = isa_rewrite_site_of_stub(table, address);
    if (base && slot >= 0 && static_cast<uint64_t>(slot) < table->count) {
        const isa_site& site = table->records[slot];
        std::snprintf(out, kDescribeSize, "guest offset 0x%llx While emulating site 0x%llx (%s)",
                      static_cast<unsigned long long>(address - base),
                      static_cast<unsigned long long>(site.offset), isa_kind_name(site.kind));
    } else if (InImage(address, kGuestCodeRange)) {
        std::snprintf(out, kDescribeSize, "guest offset 0x%llx",
                      static_cast<unsigned long long>(address - base));
    } else if (const Host::ModuleMap::Entry* m = modules.Find(address)) {
        std::snprintf(out, kDescribeSize, "%s+0x%llx", m->name,
                      static_cast<unsigned long long>(address - m->base));
    } else {
        std::snprintf(out, kDescribeSize, "%p", reinterpret_cast<void*>(address));
    }
}

// Stores rip first, then follows the saved frame pointers, and returns the number of frames. If fp
// is 0x1000 and holds 0x1040 and a return address, the walk continues at that address with sp
// 0x1010 and fp 0x1040.
int runtime_unwind(uint64_t rip, uint64_t rsp, uint64_t rbp, const Host::ModuleMap& modules,
                   uint64_t* frames, int max) {
    int n = 0;
    uint64_t pc = rip, sp = rsp, fp = rbp;
    while (n < max && pc) {
        frames[n++] = pc;
        if (modules.Find(pc) || InImage(pc, kGuestCodeRange)) {
            uint64_t pair[2]; // saved frame pointer, return address
            // Each frame must be aligned, readable and not below the stack pointer, and the next
            // must lie higher, which rules out an endless loop. A saved pointer of 0 ends the walk
            // before that frame's return address is stored.
            if (!fp || (fp & 7) || fp < sp || !Host::ReadChecked(pair, fp, sizeof(pair)) ||
                pair[0] <= fp) {
                break;
            }
            pc = pair[1];
            sp = fp + 16;
            fp = pair[0];
        } else if (n == 1) {
            // Unknown code (a stub or a stray jump): return through [rsp].
            if (!Host::ReadChecked(&pc, sp, sizeof(pc))) {
                break;
            }
            // Acts like a ret: the return address is popped and fp stays as it is. This is tried
            // only for the innermost frame.
            sp += 8;
        } else {
            break;
        }
    }
    return n;
}

void print_unwound_stack(uint64_t rip, uint64_t rsp, uint64_t rbp, const Host::ModuleMap& modules) {
    uint64_t frames[32];
    const int n = runtime_unwind(rip, rsp, rbp, modules, frames, 32);
    Host::ReportPrintf("  unwound stack:\n");
    char text[kDescribeSize];
    for (int i = 0; i < n; ++i) {
        describe_address(text, frames[i], modules);
        Host::ReportPrintf("    %2d %s\n", i, text);
    }
}

// Never returns: it exits the process or, on any thread but the first, waits for that exit.
void fatal_exception(Host::FaultRecord& f) {
    // One report per process: its module map is static.
    static Host::ModuleMap modules;
    const uint32_t self = Host::CurrentThreadId();
    uint32_t first = 0;
    // On failure the exchange leaves the reporting thread's id in first, which tells a fault
    // inside the report from a fault on another thread.
    if (!g_reporter.compare_exchange_strong(first, self)) {
        if (first == self) {
            // The report itself faulted: say where, and end it here.
            Host::ReportPrintf("Fault: the fault report faulted\n");
            PrintFaultLine(f, modules);
            Host::Exit(Host::ExitCode::FatalFault, Host::StopMode::ImmediatelyWithoutWaiting);
        }
        // pause returns after a handled signal, so it has to be repeated.
        for (;;) {
            pause(); // the reporting thread ends the process
        }
    }
    modules.Load();
    PrintFaultLine(f, modules);
    char name[64];
    if (Host::DescribeThread(self, name, sizeof(name)) && name[0]) {
        Host::ReportPrintf("  thread name: %s\n", name);
    }
    using Host::Reg;
    auto r = [&](Reg reg) { return static_cast<unsigned long long>(f.Get(reg)); };
    Host::ReportPrintf("  rax=%016llx rbx=%016llx rcx=%016llx rdx=%016llx\n"
                       "  rsi=%016llx rdi=%016llx rbp=%016llx rsp=%016llx\n",
                       r(Reg::Rax), r(Reg::Rbx), r(Reg::Rcx), r(Reg::Rdx), r(Reg::Rsi), r(Reg::Rdi),
                       r(Reg::Rbp), r(Reg::Rsp));
    Host::ReportPrintf("  r8=%016llx r9=%016llx r10=%016llx r11=%016llx\n"
                       "  r12=%016llx r13=%016llx r14=%016llx r15=%016llx\n",
                       r(Reg::R8), r(Reg::R9), r(Reg::R10), r(Reg::R11), r(Reg::R12), r(Reg::R13),
                       r(Reg::R14), r(Reg::R15));
    const auto base = reinterpret_cast<uint64_t>(loader::image);
    // Only at this exact offset is rbx known to hold the task queue.
    if (base && f.pc == base + 0x20AA22) {
        PrintTaskQueue(f);
    }
    print_unwound_stack(r(Reg::Rip), r(Reg::Rsp), r(Reg::Rbp), modules);
    if (base) {
        Host::ReportPrintf("  globals: [0x16b1df0]=%p [0x16b3420]=%p [0x16b3418]=%p\n",
                           reinterpret_cast<void*>(Read64(base + 0x16b1df0)),
                           reinterpret_cast<void*>(Read64(base + 0x16b3420)),
                           reinterpret_cast<void*>(Read64(base + 0x16b3418)));
    }
    const runtime_gpu_dump_fn dump = g_gpu_dump.load(std::memory_order_acquire);
    if (runtime_state::gpu_enabled && dump) {
        dump(&f);
    }
    char text[kDescribeSize];
    // A second walk with looser checks than runtime_unwind: it needs neither alignment nor known
    // code, so it can go on where the first one stopped. It prints return addresses only.
    uint64_t fp = f.Get(Reg::Rbp);
    for (int i = 0; i < 24; ++i) {
        uint64_t pair[2]; // next frame pointer, return address
        if (!Host::ReadChecked(pair, fp, sizeof(pair)) || pair[0] <= fp) {
            break;
        }
        describe_address(text, pair[1], modules);
        Host::ReportPrintf("  #%d %s\n", i, text);
        fp = pair[0];
    }
    const uint64_t rsp = f.Get(Reg::Rsp);
    Host::ReportPrintf("  stack trace (rsp=%p):\n", reinterpret_cast<void*>(rsp));
    int lines = 0;
    // Scans up to 2048 bytes of raw stack for values that fall inside a module. Stale return
    // addresses can show up too, so these lines are hints and not a call chain.
    for (unsigned k = 0; k < 256 && lines < 20; ++k) {
        uint64_t value = 0;
        if (!Host::ReadChecked(&value, rsp + 8 * k, sizeof(value))) {
            break;
        }
        if (modules.Find(value)) {
            describe_address(text, value, modules);
            Host::ReportPrintf("    [rsp+0x%x] %p -> %s\n", 8 * k, reinterpret_cast<void*>(value),
                               text);
            ++lines;
        }
    }
    runtime_fault_rewrite_report(stderr);
    // Other faulting threads may be parked in the pause loop above, so waiting for them would
    // never end.
    Host::Exit(Host::ExitCode::FatalFault, Host::StopMode::ImmediatelyWithoutWaiting);
}
