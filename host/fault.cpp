/*
 * Catches processor faults with one signal handler, describes each in a FaultRecord and offers it
 * to the registered handlers in the order they were added. The first to return true ends the
 * search, and the thread resumes from its saved context, which the handler may have edited. An
 * unclaimed fault goes to the disposition saved at installation. Alternate stacks belong to a
 * thread, so each thread that needs one must call EnsureAltStack or UseAltStack itself. The
 * remaining functions serve fault reporting: checked memory access, direct printing, module lookup
 * and access to saved registers.
 */
#include "host/fault.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Host {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
constexpr int kMaxHandlers = 8;
constexpr std::size_t kAltStackSize = 128 * 1024;

// Indexed by signal number and filled during installation; Chain reads it to find whom to pass a
// signal to.
struct sigaction g_previous[NSIG];
std::atomic<FaultHandler> g_handlers[kMaxHandlers];
std::atomic<int> g_handler_count{0};
std::atomic<void (*)(FaultRecord&)> g_unhandled{nullptr};
// Half-open range of the main program. It stays empty until InstallFaultHandler runs, so
// InMainProgram answers false before that.
uint64_t g_main_lo = 0, g_main_hi = 0;

// Plain thread-locals: the handler may read these without running any
// thread-local initialisation.
thread_local int t_depth = 0;
// Bounds of the thread's alternate stack, the upper one exclusive; an upper bound of 0 means none
// is known yet.
thread_local uint64_t t_alt_lo = 0, t_alt_hi = 0;

// Releases the stack mapped by EnsureAltStack at thread exit. The stack is disabled before it is
// unmapped, or a late signal would be delivered onto memory that is gone. Stacks that came from
// elsewhere are not recorded here and stay with their owners.
struct AltStackOwner {
    void* map = nullptr;
    std::size_t size = 0;
    ~AltStackOwner() {
        if (map) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(map, size);
        }
    }
};
thread_local AltStackOwner t_alt_owner;

// Hands an unclaimed fault to the disposition that was there before ours.
void Chain(int sig, siginfo_t* info, void* ctx, FaultRecord* rec) {
    const struct sigaction& prev = g_previous[sig];
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, ctx);
        }
        return;
    }
    const bool sent = info->si_code <= 0; // kill, tgkill, sigqueue
    if (prev.sa_handler == SIG_IGN && sent) {
        return;
    }
    if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
        // The record is null for sent signals, so the hook hears only of real faults.
        if (rec) {
            if (auto unhandled = g_unhandled.load(std::memory_order_acquire)) {
                unhandled(*rec);
            }
        }
        // A real fault cannot be ignored: like the kernel, take the default.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        // A faulting instruction faults again on return; int3 and sent
        // signals do not repeat, so raise them once more.
        if (sig == SIGTRAP || sent) {
            // After int3 the saved instruction pointer is already past the instruction, so merely
            // returning would carry on as if nothing had happened.
            raise(sig);
        }
        return;
    }
    prev.sa_handler(sig);
}

void FillRecord(FaultRecord& rec, int sig, siginfo_t* info, ucontext_t* uc) {
    rec.signal = sig;
    rec.code = info->si_code;
    rec.context = uc;
    rec.pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    rec.address = reinterpret_cast<uint64_t>(info->si_addr);
    switch (sig) {
    case SIGSEGV: {
        rec.kind = FaultKind::Access;
        // Page-fault error code: bit 1 write, bit 4 instruction fetch.
        const uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
        // The fetch bit is tested first: 0x14 gives Execute, 0x6 gives Write and 0x4 gives Read.
        rec.access = (err & 0x10)  ? FaultAccess::Execute
                     : (err & 0x2) ? FaultAccess::Write
                                   : FaultAccess::Read;
        break;
    }
    case SIGBUS:
        rec.kind = FaultKind::Bus;
        break;
    case SIGTRAP:
        rec.kind = FaultKind::Breakpoint;
        // The processor reports the address after the one-byte instruction: an int3 at 0x1000
        // arrives as 0x1001. Only the record is moved back; the saved context is not, so a handler
        // that claims the fault without setting Rip resumes after the int3.
        rec.pc -= 1; // the int3 byte
        rec.address = rec.pc;
        break;
    case SIGILL:
        rec.kind = FaultKind::Illegal;
        break;
    default:
        rec.kind = FaultKind::Arithmetic;
        break;
    }
}

void OnFault(int sig, siginfo_t* info, void* ctx) {
    // The interrupted code may be about to read errno from its own last call, so the handler must
    // leave it unchanged.
    const int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(ctx);
    // Only faults of the processor are ours; int3 arrives as SI_KERNEL.
    const bool fault = info->si_code > 0 && (sig != SIGTRAP || info->si_code == SI_KERNEL);
    bool handled = false;
    FaultRecord rec;
    if (fault) {
        FillRecord(rec, sig, info, uc);
        const uint64_t sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        // The depth shows a fault inside one of our handlers. The stack test also covers code on
        // the alternate stack that did not raise the depth, such as a handler chained for a sent
        // signal.
        rec.nested = t_depth > 0 || (sp >= t_alt_lo && sp < t_alt_hi);
        ++t_depth;
        // Acquire pairs with the release in AddFaultHandler, so the slots below the count are seen
        // filled.
        const int count = g_handler_count.load(std::memory_order_acquire);
        for (int i = 0; i < count && !handled; ++i) {
            FaultHandler h = g_handlers[i].load(std::memory_order_acquire);
            handled = h && h(rec);
        }
        if (!handled) {
            Chain(sig, info, ctx, &rec);
        }
        --t_depth;
    } else {
        Chain(sig, info, ctx, nullptr);
    }
    errno = saved_errno;
}

// Spans the lowest to the highest loaded segment, gaps included. With a load address of 0x10000,
// segments at 0x0 (0x500 bytes) and 0x1000 (0x200 bytes) give 0x10000 to 0x11200.
int FindMain(dl_phdr_info* info, std::size_t, void*) {
    uint64_t lo = ~0ull, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        lo = start < lo ? start : lo;
        hi = start + ph.p_memsz > hi ? start + ph.p_memsz : hi;
    }
    if (hi > lo) {
        g_main_lo = lo;
        g_main_hi = hi;
    }
    return 1; // the first object is the main program
}

} // namespace

void InstallFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Done before the signals are taken over, so the first fault already finds the program's
        // range filled in.
        dl_iterate_phdr(FindMain, nullptr);
        struct sigaction sa {};
        sa.sa_sigaction = OnFault;
        // NODEFER: a fault inside a handler reaches the handler again (as a
        // nested fault) instead of killing the process silently.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (int sig : kSignals) {
            sigaction(sig, &sa, &g_previous[sig]);
        }
    });
    // Outside the once block on purpose: a later call from another thread installs nothing again
    // but still gives that thread its stack.
    EnsureAltStack();
}

// Handlers cannot be removed, and the call returns false once all 8 slots are taken. The lock only
// orders the callers that add; the signal handler reads without it.
bool AddFaultHandler(FaultHandler handler) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    const int n = g_handler_count.load(std::memory_order_relaxed);
    if (n >= kMaxHandlers) {
        return false;
    }
    // The slot is filled before the count grows, because a fault on another thread may walk the
    // table between the two stores.
    g_handlers[n].store(handler, std::memory_order_release);
    g_handler_count.store(n + 1, std::memory_order_release);
    return true;
}

// There is a single hook, so a new one replaces the last, and null switches it off.
void SetUnhandledFaultHandler(void (*handler)(FaultRecord& fault)) {
    g_unhandled.store(handler, std::memory_order_release);
}

// Cheap to repeat: once the thread's bounds are known it returns at once. False means the thread
// still has no alternate stack, and a fault from stack overflow could not be handled on it.
bool EnsureAltStack() {
    if (t_alt_hi) {
        return true;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size) {
        // The thread already has one (set up by someone else): use it.
        t_alt_lo = reinterpret_cast<uint64_t>(current.ss_sp);
        t_alt_hi = t_alt_lo + current.ss_size;
        return true;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One extra page for the guard: with 4 KiB pages the mapping is 132 KiB and the stack begins 4
    // KiB into it.
    const std::size_t total = kAltStackSize + page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    mprotect(map, page, PROT_NONE); // guard below the stack
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(map) + page;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(map, total);
        return false;
    }
    // Recorded only after the kernel has accepted the stack, so the failure path above leaves
    // nothing for the destructor to unmap a second time.
    t_alt_owner.map = map;
    t_alt_owner.size = total;
    t_alt_lo = reinterpret_cast<uint64_t>(ss.ss_sp);
    t_alt_hi = t_alt_lo + kAltStackSize;
    return true;
}

// The memory stays the caller's and must remain mapped until DropAltStack or another stack takes
// its place. On failure the old bounds are kept.
bool UseAltStack(void* base, std::size_t size) {
    stack_t ss{};
    ss.ss_sp = base;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        return false;
    }
    t_alt_lo = reinterpret_cast<uint64_t>(base);
    t_alt_hi = t_alt_lo + size;
    return true;
}

void DropAltStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    // With the bounds cleared, the next EnsureAltStack asks the kernel again instead of trusting a
    // stack that is gone.
    t_alt_lo = t_alt_hi = 0;
}

// The kernel does the copying, so a bad address comes back as an error or a short count and not as
// a signal. A short count is reported as failure, though the start of dst may already be filled.
// Size 0 succeeds without looking at the address.
bool ReadChecked(void* dst, uint64_t address, std::size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{dst, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The same method in the other direction. Page protection still applies, so a read-only page makes
// it fail, and a failed write that spans pages may already have changed the first of them.
bool WriteChecked(uint64_t address, const void* src, std::size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{const_cast<void*>(src), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Formats on the stack and writes straight to descriptor 2, so it does not wait for a stdio lock
// that the interrupted code may hold.
void ReportPrintf(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the length it wanted: a 2000-byte message is cut to 1023 bytes and loses
    // its final newline.
    std::size_t len = static_cast<std::size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1;
    const char* p = buf;
    while (len) {
        const ssize_t w = write(2, p, len);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        p += w;
        len -= static_cast<std::size_t>(w);
    }
}

void FlushStdioIfFree() {
    for (FILE* f : {stdout, stderr}) {
        // Another thread may hold the lock and never give it back, so a busy stream is skipped and
        // its buffer stays unflushed.
        if (ftrylockfile(f) == 0) {
            fflush_unlocked(f);
            funlockfile(f);
        }
    }
}

bool InMainProgram(uint64_t address) {
    return address >= g_main_lo && address < g_main_hi;
}

// Reads the process's mappings with fixed buffers and no heap, in three passes: collect the named
// mappings, work out for each file whether it has code and where it starts, then drop the files
// without code. If the list cannot be opened the map is empty.
void ModuleMap::Load() {
    count_ = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char chunk[4096];
    char line[512];
    std::size_t len = 0;
    auto take_line = [&] {
        line[len] = 0;
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        int path_at = 0;
        // %n gives the offset of the path and does not count as a conversion, hence the test
        // against 3. Mappings without a name are dropped here or by the path test below.
        if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3 ||
            path_at <= 0 || count_ >= kMax) {
            return;
        }
        const char* path = line + path_at;
        const bool file = path[0] == '/' && std::strncmp(path, "/memfd:", 7) != 0 &&
                          std::strncmp(path, "/dev/", 5) != 0;
        if (!file && std::strcmp(path, "[vdso]") != 0) {
            return;
        }
        // The hash of the full path stands in for the path when mappings are grouped, so files
        // with the same base name in different folders are kept apart.
        uint64_t h = 0xCBF29CE484222325ull;
        for (const char* c = path; *c; ++c) {
            h = (h ^ static_cast<uint8_t>(*c)) * 0x100000001B3ull;
        }
        const char* base = std::strrchr(path, '/');
        base = base ? base + 1 : path;
        Entry& e = entries_[count_];
        e.start = start;
        e.end = end;
        e.base = start;
        e.exec = perms[2] == 'x';
        // A name that does not fit becomes "?" as a whole; it is not cut short.
        if (std::strlen(base) < sizeof(e.name)) {
            std::strcpy(e.name, base);
        } else {
            std::strcpy(e.name, "?");
        }
        hashes_[count_++] = h;
    };
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                take_line();
                len = 0;
            } else if (len + 1 < sizeof(line)) {
                // Characters past 511 are dropped, but the newline still ends the line, so the
                // next one is parsed from its start.
                line[len++] = chunk[i];
            }
        }
    }
    close(fd);
    // A module is a file with an executable mapping; its base is the start
    // of the file's lowest mapping.
    for (std::size_t i = 0; i < count_; ++i) {
        bool exec = false;
        uint64_t base = entries_[i].start;
        for (std::size_t j = 0; j < count_; ++j) {
            if (hashes_[j] == hashes_[i]) {
                exec |= entries_[j].exec;
                base = entries_[j].start < base ? entries_[j].start : base;
            }
        }
        // Kept in side arrays because the last pass moves entries down. For one file mapped at
        // 0x1000 (data), 0x2000 (code) and 0x3000 (data), all three entries get base 0x1000 and
        // are kept, so Find also resolves addresses in its data.
        group_exec_[i] = exec;
        group_base_[i] = base;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (group_exec_[i]) {
            // kept never exceeds i, so the copy overwrites no entry that is still to be read.
            entries_[kept] = entries_[i];
            entries_[kept].base = group_base_[i];
            ++kept;
        }
    }
    count_ = kept;
}

// Null when the address lies in no kept mapping. The result points into the map and is overwritten
// by the next Load.
const ModuleMap::Entry* ModuleMap::Find(uint64_t address) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (address >= entries_[i].start && address < entries_[i].end) {
            return &entries_[i];
        }
    }
    return nullptr;
}

int SavedRegIndex(Reg reg) {
    // Indexed by the value of Reg, whose order must match: the processor's own numbering (rax,
    // rcx, rdx, rbx and so on), then the instruction pointer at 16 and the flags at 17. The index
    // is not range-checked.
    static constexpr int kIndex[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                     REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                     REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
    return kIndex[static_cast<int>(reg)];
}

namespace {

ucontext_t* Context(const FaultRecord& f) {
    return static_cast<ucontext_t*>(f.context);
}

} // namespace

static_assert(sizeof(ucontext_t) <= sizeof(BlankContext));

uint64_t FaultRecord::Get(Reg reg) const {
    return static_cast<uint64_t>(Context(*this)->uc_mcontext.gregs[SavedRegIndex(reg)]);
}

// Changes the saved context, not the live register; the value takes effect when the signal handler
// returns. The record itself stays const because it only points to the context.
void FaultRecord::Set(Reg reg, uint64_t value) const {
    Context(*this)->uc_mcontext.gregs[SavedRegIndex(reg)] = static_cast<greg_t>(value);
}

uint64_t ContextRip(void* context) {
    return static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

// Tests the write bit of the page-fault error code, so the answer has meaning only for a context
// from a page fault.
bool ContextIsWrite(void* context) {
    return (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

// Points into the saved state, so a store through it reaches the register when the handler
// returns. The number is masked: 17 means register 1.
uint8_t* FaultRecord::Xmm(int n) const {
    auto* fp = Context(*this)->uc_mcontext.fpregs;
    return fp ? reinterpret_cast<uint8_t*>(&fp->_xmm[n & 15]) : nullptr;
}

uint8_t* FaultRecord::YmmUpper(int n) const {
    // The kernel appends the extended state behind the 512-byte legacy
    // area and describes it in the area's last 48 bytes.
    ucontext_t* uc = Context(*this);
    auto* fp = reinterpret_cast<uint8_t*>(uc->uc_mcontext.fpregs);
    // Bit 0 of the flags says that extended state was saved; without it the bytes read below carry
    // no description.
    if (!fp || !(uc->uc_flags & 1)) {
        return nullptr;
    }
    constexpr uint32_t kXStateMagic1 = 0x46505853;
    uint32_t magic, xstate_size;
    uint64_t features;
    std::memcpy(&magic, fp + 464, 4);
    std::memcpy(&features, fp + 472, 8);
    std::memcpy(&xstate_size, fp + 480, 4);
    constexpr uint32_t kYmmEnd = 576 + 256;
    // Feature bit 2 stands for the upper vector halves, and the saved size must reach the end of
    // all 16 of them.
    if (magic != kXStateMagic1 || !(features & 4) || xstate_size < kYmmEnd) {
        return nullptr;
    }
    // The halves follow the 512-byte legacy area and a 64-byte header, 16 bytes each: register 3
    // is at 576 + 48 = 624.
    return fp + 576 + 16 * (n & 15);
}

} // namespace Host
