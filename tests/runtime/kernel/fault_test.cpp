// Fault handling: recovery points, the GPU side's hand-off, the fatal report
// and the host signal layer under it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <xmmintrin.h>

#include "gpu/shim/fault_recovery.h"
#include "gpu/shim/write_log.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/runtime.h"

namespace {

// Death tests run in fresh processes: each one starts from clean process-wide
// state (handlers, cached switches) and sets up only what it needs. Set once
// the flags are parsed.
class FreshChildren : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

constexpr std::size_t kPage = 4096;

// A small image: page 0 code, page 1 read-only data, page 2 writable data
// that is not executable.
struct FakeImage {
    uint8_t* base = nullptr;
    std::size_t size = 0;

    explicit FakeImage(std::size_t bytes = 3 * kPage) : size(bytes) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<uint8_t*>(p);
        loader::image = base;
        loader::image_size = size;
    }
    ~FakeImage() {
        loader::image = nullptr;
        loader::image_size = 0;
        munmap(base, size);
    }
    void Code(std::size_t offset, std::initializer_list<uint8_t> bytes) {
        std::memcpy(base + offset, bytes.begin(), bytes.size());
    }
    // Code page executable, page 1 read-only; call after planting.
    void Seal() {
        mprotect(base, kPage, PROT_READ | PROT_EXEC);
        mprotect(base + kPage, kPage, PROT_READ);
    }
    void Call(std::size_t offset, void* arg) {
        reinterpret_cast<void (*)(void*)>(base + offset)(arg);
    }
};

void* ProtNonePage() {
    void* p = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return p;
}

// Keeps the compiler from folding the faulting access away.
__attribute__((noinline)) int ReadThrough(volatile int* p, int depth) {
    return depth == 0 ? *p : ReadThrough(p, depth - 1) + 1;
}

TEST(Recovery, ArmedReadOfProtNonePageReturnsOneAndClearsThePointer) {
    runtime_fault_install();
    auto* page = static_cast<volatile int*>(ProtNonePage());
    for (int depth : {0, 5}) { // the fault may sit a few C++ frames deeper
        port_jmp_buf point;
        volatile int reached = 0;
        const int result = port_setjmp(&point);
        if (result == 0) {
            runtime_fault_recover = &point;
            reached = ReadThrough(page, depth);
            runtime_fault_recover = nullptr;
        }
        EXPECT_EQ(result, 1) << "depth " << depth;
        EXPECT_EQ(reached, 0);
        EXPECT_EQ(runtime_fault_recover, nullptr);
    }
    munmap(const_cast<int*>(page), kPage);
}

// The GPU side's door: the same recovery through one call, through the
// bridge as the renderer and the recompiler reach it.
TEST(Recovery, RecoverableCallEndsAtAFaultAndNestsUnderAnOuterPoint) {
    runtime_fault_install();
    auto* page = static_cast<volatile int*>(ProtNonePage());
    int value = 7;
    int reached = 0;
    auto read_good = [&] { reached = ReadThrough(&value, 3); };
    auto read_bad = [&] { reached = ReadThrough(page, 3); };
    EXPECT_TRUE(Bridge::RunRecoverable(read_good));
    EXPECT_EQ(reached, 10);
    EXPECT_FALSE(Bridge::FaultRecoveryArmed());
    reached = -1;
    EXPECT_FALSE(Bridge::RunRecoverable(read_bad));
    EXPECT_EQ(reached, -1);
    EXPECT_FALSE(Bridge::FaultRecoveryArmed());
    // Inside an outer call the inner body runs under the outer point: the
    // fault ends the outer call.
    bool inner_armed = false;
    bool inner_returned = false;
    auto outer = [&] {
        auto inner = [&] {
            inner_armed = Bridge::FaultRecoveryArmed();
            ReadThrough(page, 1);
        };
        Bridge::RunRecoverable(inner);
        inner_returned = true;
    };
    EXPECT_FALSE(Bridge::RunRecoverable(outer));
    EXPECT_TRUE(inner_armed);
    EXPECT_FALSE(inner_returned);
    EXPECT_FALSE(Bridge::FaultRecoveryArmed());
    munmap(const_cast<int*>(page), kPage);
}

TEST(Recovery, RepeatedRecoveriesKeepTheStack) {
    runtime_fault_install();
    auto* page = static_cast<volatile int*>(ProtNonePage());
    void* first_frame = nullptr;
    for (int i = 0; i < 200; ++i) {
        port_jmp_buf point;
        if (port_setjmp(&point) == 0) {
            runtime_fault_recover = &point;
            ReadThrough(page, 2);
        }
        volatile char marker;
        if (i == 0) {
            first_frame = const_cast<char*>(&marker);
        }
        ASSERT_EQ(first_frame, const_cast<char*>(&marker)) << "round " << i;
    }
    munmap(const_cast<int*>(page), kPage);
}

// Saves a point, changes the floating-point controls and jumps back with value.
__attribute__((noinline)) int JumpBack(int value, unsigned* csr_after, uint16_t* cw_after,
                                       uint16_t* cw_saved) {
    port_jmp_buf point;
    const unsigned saved_csr = _mm_getcsr();
    volatile int result = port_setjmp(&point);
    if (result == 0) {
        _mm_setcsr(saved_csr ^ 0x8040); // flush-to-zero and denormals-are-zero
        uint16_t cw = 0x007F;           // single precision, all masked
        asm volatile("fldcw %0" ::"m"(cw));
        port_longjmp(&point, value);
    }
    *csr_after = _mm_getcsr() ^ saved_csr;
    asm volatile("fnstcw %0" : "=m"(*cw_after));
    *cw_saved = point.fpu_control;
    return result;
}

TEST(Recovery, LongjmpResultAndFloatingPointState) {
    struct Case {
        int value, expected;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{7, 7}, Case{-1, -1}}) {
        unsigned csr_change = 1;
        uint16_t cw = 0, saved = 1;
        EXPECT_EQ(JumpBack(c.value, &csr_change, &cw, &saved), c.expected);
        EXPECT_EQ(csr_change, 0u);
        EXPECT_EQ(cw, saved);
    }
}

// The GPU side's stand-in: lifts the protection of the faulting page.
std::atomic<int> g_gpu_calls{0};
std::atomic<uint64_t> g_gpu_address{0};
std::atomic<bool> g_gpu_write{false};
std::atomic<bool> g_gpu_resolves{true};

int FakeGpuFault(Host::FaultRecord* fault, uint64_t address) {
    ++g_gpu_calls;
    g_gpu_address = address;
    g_gpu_write = fault->access == Host::FaultAccess::Write;
    if (!g_gpu_resolves) {
        return 0;
    }
    mprotect(reinterpret_cast<void*>(address & ~(kPage - 1)), kPage, PROT_READ | PROT_WRITE);
    return 1;
}

TEST(GpuHandOff, ResolvedWriteIsRetriedAndLands) {
    runtime_fault_install();
    runtime_fault_set_gpu(FakeGpuFault, nullptr);
    auto* page = static_cast<volatile int*>(
        mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    g_gpu_calls = 0;
    g_gpu_resolves = true;
    runtime_set_gpu_enabled(1);
    asm volatile("" ::: "memory"); // the handler reads the flag
    page[3] = 0x1234;
    asm volatile("" ::: "memory");
    runtime_set_gpu_enabled(0);
    EXPECT_EQ(page[3], 0x1234);
    EXPECT_EQ(g_gpu_calls, 1);
    EXPECT_EQ(g_gpu_address, reinterpret_cast<uint64_t>(&page[3]));
    EXPECT_TRUE(g_gpu_write);
    munmap(const_cast<int*>(page), kPage);
}

TEST(GpuHandOff, AskedOnlyWhileEnabledAndBeforeTheRecoveryPoint) {
    runtime_fault_install();
    runtime_fault_set_gpu(FakeGpuFault, nullptr);
    auto* page = static_cast<volatile int*>(ProtNonePage());
    struct Case {
        uint8_t enabled;
        bool resolves;
        int calls;
    };
    for (const Case& c : {Case{0, true, 0}, Case{1, false, 1}}) {
        g_gpu_calls = 0;
        g_gpu_write = false;
        g_gpu_resolves = c.resolves;
        runtime_set_gpu_enabled(c.enabled);
        asm volatile("" ::: "memory");
        port_jmp_buf point;
        const int result = port_setjmp(&point);
        if (result == 0) {
            runtime_fault_recover = &point;
            ReadThrough(page, 0);
            runtime_fault_recover = nullptr;
        }
        runtime_set_gpu_enabled(0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(g_gpu_calls, c.calls);
        EXPECT_FALSE(g_gpu_write);
    }
    g_gpu_resolves = true;
    munmap(const_cast<int*>(page), kPage);
}

// Machine code planted in the fake image.
constexpr uint8_t kWriteRdi[] = {0xC6, 0x07, 0x01, 0xC3}; // mov byte [rdi], 1; ret
constexpr uint8_t kReadRdi[] = {0x8A, 0x07, 0xC3};        // mov al, [rdi]; ret

TEST(FatalReport, AccessFaultsInTheImage) {
    FakeImage image;
    std::memcpy(image.base + 0x40, kWriteRdi, sizeof(kWriteRdi));
    std::memcpy(image.base + 0x80, kReadRdi, sizeof(kReadRdi));
    image.Seal();
    struct Case {
        std::size_t code;
        uint8_t* target;
        const char* line;
    };
    // Death tests run in fresh processes where the image lands elsewhere:
    // the addresses are matched by their offsets in the page.
    uint8_t* ro = image.base + kPage;
    const std::string write_line =
        "Fault: write access to 0x[0-9a-f]+008 at guest offset 0x40 \\(thread [0-9]+\\)";
    const std::string read_line =
        "Fault: read access to 0x10 at guest offset 0x80 \\(thread [0-9]+\\)";
    const std::string exec_line =
        "Fault: execute access to 0x[0-9a-f]+000 at guest offset 0x2000 \\(thread [0-9]+\\)";
    const std::string regs =
        "\n  rax=[0-9a-f]{16} rbx=[0-9a-f]{16} rcx=[0-9a-f]{16} rdx=[0-9a-f]{16}\n"
        "  rsi=[0-9a-f]{16} rdi=[0-9a-f]{16} rbp=[0-9a-f]{16} rsp=[0-9a-f]{16}\n"
        "  r8=[0-9a-f]{16} r9=[0-9a-f]{16} r10=[0-9a-f]{16} r11=[0-9a-f]{16}\n"
        "  r12=[0-9a-f]{16} r13=[0-9a-f]{16} r14=[0-9a-f]{16} r15=[0-9a-f]{16}\n"
        "  unwound stack:\n     0 guest offset 0x";
    EXPECT_EXIT(
        {
            runtime_fault_install();
            image.Call(0x40, ro + 8);
        },
        testing::ExitedWithCode(3),
        write_line + regs + "(.|\n)*  globals: (.|\n)*  stack trace \\(rsp=");
    EXPECT_EXIT(
        {
            runtime_fault_install();
            image.Call(0x80, reinterpret_cast<void*>(0x10));
        },
        testing::ExitedWithCode(3), read_line + regs);
    EXPECT_EXIT(
        {
            runtime_fault_install();
            image.Call(2 * kPage, nullptr);
        },
        testing::ExitedWithCode(3), exec_line + regs);
}

TEST(FatalReport, BreakpointThatIsNoRewriteSite) {
    FakeImage image;
    image.Code(0x10, {0xCC, 0xC3});
    image.Seal();
    EXPECT_EXIT(
        {
            runtime_fault_install();
            image.Call(0x10, nullptr);
        },
        testing::ExitedWithCode(3),
        "Fault: exception 0x80000003 at guest offset 0x10 \\(thread [0-9]+\\)\n  rax=");
}

// Two frames of our own between the test and the image code, so that the
// frame-pointer chain has links to follow.
__attribute__((noinline)) void CallInner(FakeImage* image, std::size_t offset, void* arg) {
    image->Call(offset, arg);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void CallOuter(FakeImage* image, std::size_t offset, void* arg) {
    CallInner(image, offset, arg);
    asm volatile("" ::: "memory");
}

TEST(FatalReport, ThreadNameAndFrameChain) {
    FakeImage image;
    std::memcpy(image.base + 0x40, kWriteRdi, sizeof(kWriteRdi));
    image.Seal();
    EXPECT_EXIT(
        {
            runtime_fault_install();
            std::thread worker([&] {
                pthread_setname_np(pthread_self(), "fault-worker");
                CallOuter(&image, 0x40, image.base + kPage);
            });
            worker.join();
        },
        testing::ExitedWithCode(3),
        "\\(thread [0-9]+\\)\n  thread name: fault-worker\n(.|\n)*"
        "  unwound stack:\n     0 guest offset 0x40\n     1 fault_tests\\+0x[0-9a-f]+\n"
        "(.|\n)*\n  #0 fault_tests\\+0x[0-9a-f]+\n");
}

void FakeWriteLogDump(const Host::FaultRecord* fault) {
    Host::ReportPrintf("  fake write log rbx=%llx\n",
                       static_cast<unsigned long long>(fault->Get(Host::Reg::Rbx)));
}

// The build-specific lines: the task-queue consumer site and three globals;
// while the GPU side runs, its write log follows them.
TEST(FatalReport, TaskQueueGlobalsAndWriteLog) {
    FakeImage image(0x16B4000);
    mprotect(image.base, 0x16B4000, PROT_READ | PROT_WRITE | PROT_EXEC);
    image.Code(0x20AA1F, {0x48, 0x89, 0xFB, 0xCC}); // mov rbx, rdi; int3
    static uint64_t header[0x100 / 8 + 1];
    header[0] = 0x11;
    header[0x40 / 8] = 0x22;
    header[0x80 / 8] = 0x33;
    header[0xC0 / 8] = static_cast<uint64_t>(-4);
    static uint64_t queue[0x150 / 8];
    queue[0] = reinterpret_cast<uint64_t>(header);
    queue[0x148 / 8] = 0xABC0;
    const uint64_t globals[] = {0x1111, 0x2222, 0x3333};
    std::memcpy(image.base + 0x16b1df0, &globals[0], 8);
    std::memcpy(image.base + 0x16b3420, &globals[1], 8);
    std::memcpy(image.base + 0x16b3418, &globals[2], 8);
    const std::string expected =
        "  task queue 0x[0-9a-f]+: header 0x[0-9a-f]+ head=0000000000000011 tail=0000000000000022 "
        "free=0000000000000033 count=-4 nodes 0xabc0\n";
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_gpu(nullptr, FakeWriteLogDump);
            runtime_set_gpu_enabled(1);
            image.Call(0x20AA1F, queue);
        },
        testing::ExitedWithCode(3),
        std::string("Fault: exception 0x80000003 at guest offset 0x20aa22 (.|\n)*") + expected +
            "(.|\n)*  globals: \\[0x16b1df0\\]=0x1111 \\[0x16b3420\\]=0x2222 "
            "\\[0x16b3418\\]=0x3333\n"
            "  fake write log rbx=[0-9a-f]+\n(.|\n)*  stack trace \\(rsp=");
}

// Without stand-ins the bridge is asked: its fault hand-off leaves a guest
// fault alone, and its write log follows the globals in the report.
TEST(FatalReport, BridgeWriteLogByDefault) {
    FakeImage image;
    std::memcpy(image.base + 0x40, kWriteRdi, sizeof(kWriteRdi));
    image.Seal();
    EXPECT_EXIT(
        {
            setenv("TARVEX_WRITE_LOG", "1", 1);
            runtime_fault_install();
            const uint64_t fence = 0x53;
            PortWriteLog::Note(0x7000, &fence, sizeof(fence), PortWriteLog::Source::Fence);
            runtime_set_gpu_enabled(1);
            image.Call(0x40, image.base + kPage);
        },
        testing::ExitedWithCode(3),
        "Fault: write access to 0x[0-9a-f]+000 at guest offset 0x40 (.|\n)*  globals: [^\n]*\n"
        "Write log: rax=0x[0-9a-f]+\n(.|\n)*Write log: value 0x53 fence 0x7000 \\+8 first 0x53 "
        "(.|\n)*Write log: 1 writes logged\n(.|\n)*  stack trace \\(rsp=");
}

volatile int* g_bad_page = nullptr;

int FaultingGpuHandler(Host::FaultRecord*, uint64_t) {
    return *g_bad_page; // a bug in a handler must not hang the process
}

volatile bool g_deeper = true;

void Recurse(volatile char* previous) {
    volatile char frame[512];
    frame[0] = previous ? previous[0] + 1 : 0;
    if (g_deeper) {
        Recurse(frame);
    }
}

TEST(FatalReport, FaultsInsideTheHandlerAndStackOverflowEndWithTheReport) {
    EXPECT_EXIT(
        {
            runtime_fault_install();
            g_bad_page = static_cast<volatile int*>(ProtNonePage());
            runtime_fault_set_gpu(FaultingGpuHandler, nullptr);
            runtime_set_gpu_enabled(1);
            ReadThrough(static_cast<volatile int*>(ProtNonePage()), 0);
        },
        testing::ExitedWithCode(3), "Fault: read access to 0x[0-9a-f]+ at [^\n]*\\(thread");
    // A thread that overflows its stack is reported from its alternate stack.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            std::thread worker([] {
                Host::EnsureAltStack();
                Recurse(nullptr);
            });
            worker.join();
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+ at fault_tests\\+0x");
}

void SentinelHandler(int, siginfo_t*, void*) {
    _exit(42);
}

// Faults of other modules are passed on: to a handler that was there before,
// or, when nobody else handles them, to the report.
TEST(FatalReport, ForeignModuleFaultsArePassedOn) {
    using MemsetFn = void* (*)(void*, int, std::size_t);
    EXPECT_EXIT(
        {
            struct sigaction sa {};
            sa.sa_sigaction = SentinelHandler;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &sa, nullptr);
            runtime_fault_install();
            auto fn = reinterpret_cast<MemsetFn>(dlsym(RTLD_DEFAULT, "memset"));
            fn(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 1, 64);
        },
        testing::ExitedWithCode(42), "");
    EXPECT_EXIT(
        {
            runtime_fault_install();
            auto fn = reinterpret_cast<MemsetFn>(dlsym(RTLD_DEFAULT, "memset"));
            fn(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 1, 64);
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+ at libc\\.so\\.6\\+0x");
    // A signal that is sent, not raised by a fault, is no fault at all.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

// Unwinding over a stack built here: frame pointers must be aligned, at or
// above the stack pointer, readable and increasing.
TEST(Unwind, FramePointerRules) {
    FakeImage image;
    Host::ModuleMap modules;
    modules.Load();
    const uint64_t code = reinterpret_cast<uint64_t>(image.base);
    alignas(16) static uint64_t stack[64];
    const auto at = [](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };
    struct Case {
        const char* what;
        uint64_t rip;
        uint64_t rbp;
        uint64_t second_link; // saved frame pointer of the second frame
        int frames;
    };
    const Case cases[] = {
        {"full chain", code + 1, at(8), at(16), 4},
        {"next not above", code + 1, at(8), at(4), 2},
        {"misaligned", code + 1, at(8) + 4, at(16), 1},
        {"below rsp", code + 1, at(0) - 16, at(16), 1},
        {"unreadable", code + 1, 0xFFFF800000000000ull, at(16), 1},
        {"unknown code returns through rsp", 0x1000, at(8), at(16), 5},
    };
    for (const Case& c : cases) {
        std::memset(stack, 0, sizeof(stack));
        stack[0] = code + 0x500; // [rsp], used for unknown code only
        stack[8] = at(12);       // frame 1: link, return
        stack[9] = code + 0x100;
        stack[12] = c.second_link;
        stack[13] = code + 0x200;
        stack[16] = at(24);
        stack[17] = code + 0x300;
        stack[24] = 0; // the outermost frame ends the chain
        stack[25] = code + 0x400;
        uint64_t frames[8] = {};
        const int n = runtime_unwind(c.rip, at(0), c.rbp, modules, frames, 8);
        EXPECT_EQ(n, c.frames) << c.what;
        EXPECT_EQ(frames[0], c.rip) << c.what;
        if (n == 4) {
            EXPECT_EQ(frames[3], code + 0x300);
        }
        if (n == 5) {
            EXPECT_EQ(frames[1], code + 0x500) << c.what;
        }
    }
    EXPECT_EQ(runtime_unwind(0x1000, 8, 0, modules, nullptr, 0), 0);
}

TEST(Describe, Addresses) {
    FakeImage image;
    Host::ModuleMap modules;
    modules.Load();
    const uint64_t base = reinterpret_cast<uint64_t>(image.base);
    char text[kDescribeSize];
    const auto describe = [&](uint64_t a) {
        describe_address(text, a, modules);
        return std::string(text);
    };
    EXPECT_EQ(describe(base + 0x123), "guest offset 0x123");
    EXPECT_EQ(describe(base + (512ull << 20) - 1), "guest offset 0x1fffffff");
    EXPECT_EQ(describe(0x1234), "0x1234");
    EXPECT_EQ(describe(reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "memset")))
                  .rfind("libc.so.6+0x", 0),
              0u);
    EXPECT_EQ(describe(reinterpret_cast<uint64_t>(&ReadThrough)).rfind("fault_tests+0x", 0), 0u);
    uint64_t value = 0;
    EXPECT_FALSE(Host::ReadChecked(&value, 0x10, sizeof(value)));
    EXPECT_TRUE(Host::ReadChecked(&value, reinterpret_cast<uint64_t>(&base), sizeof(value)));
    EXPECT_EQ(value, base);
}

} // namespace
