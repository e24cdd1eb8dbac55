// Guest threads: the thread pointer through the rewritten GS load, TCB and
// static TLS layout, creation, join and exit, the attribute interface, slow
// waits, and module start with module and main TLS from a boot file.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>

#include "host/thread_name.h"
#include "host/thread_snapshot.h"
#include "tests/runtime/loader/loader_fixture.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/runtime.h"
#include "runtime/kernel/thread.h"
#include "tests/support/guest_calls.h"

namespace {

// The sce-prefixed calls report an error as 0x80020000 plus a small number, and the
// pthread-prefixed calls return that number alone: 0x16 is the plain 22 expected from pthread_join
// and pthread_attr_setstacksize below. The cast makes the values negative, as the int32_t results
// are.
constexpr int32_t kInval = int32_t(0x80020016);
constexpr int32_t kNoThread = int32_t(0x80020003);
constexpr int32_t kDeadlock = int32_t(0x8002000B);

using TestSupport::Fn;

using create_fn = GUEST_ABI int32_t (*)(void**, void* const*, uint64_t, uint64_t, const char*);
using posix_create_fn = GUEST_ABI int32_t (*)(void**, void* const*, uint64_t, uint64_t);
using join_fn = GUEST_ABI int32_t (*)(void*, uint64_t*);
using attr_fn = GUEST_ABI int32_t (*)(void**);
using attr_u64_fn = GUEST_ABI int32_t (*)(void**, uint64_t);
using attr_i32_fn = GUEST_ABI int32_t (*)(void**, int32_t);
using self_fn = GUEST_ABI void* (*)();
using prio_set_fn = GUEST_ABI int32_t (*)(void*, int32_t);
using prio_get_fn = GUEST_ABI int32_t (*)(void*, int32_t*);
using exit_fn = GUEST_ABI void (*)(uint64_t);
using detach_fn = GUEST_ABI int32_t (*)(void*);

// The rewritten thread-pointer load, "mov rax, gs:[offset]; ret", in an
// executable buffer.
uint64_t ReadThreadPointer() {
    // The buffer is built once, on the first call from whichever thread gets there, and every
    // thread then runs the same code. That works because the GS offset is the same for all threads
    // and only the GS base differs.
    static auto* code = [] {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto* b = static_cast<uint8_t*>(p);
        const uint32_t offset = static_cast<uint32_t>(runtime_thread_tcb_offset());
        // This encoding takes an absolute 32-bit displacement with no base register. The five
        // bytes here, four of offset and the one-byte return make up the ten bytes copied.
        const uint8_t load[] = {0x65, 0x48, 0x8B, 0x04, 0x25};
        std::memcpy(b, load, 5);
        std::memcpy(b + 5, &offset, 4);
        b[9] = 0xC3;
        // The page is made executable only after the last byte is written, and it loses its write
        // permission in the same step.
        mprotect(p, 4096, PROT_READ | PROT_EXEC);
        return reinterpret_cast<uint64_t (*)()>(p);
    }();
    return code();
}

// Doubling makes the joined value differ from the argument, so 21 must come back as 42 and a
// result that merely echoes the argument fails.
GUEST_ABI uint64_t ReturnArgument(uint64_t argument) {
    return argument * 2;
}

// Filled by the created thread and read by the test after joining it.
std::atomic<void*> seen_self{nullptr};
std::atomic<uint64_t> seen_pointer{0};
GUEST_ABI uint64_t RecordSelf(uint64_t) {
    seen_self = Fn<self_fn>("scePthreadSelf")();
    seen_pointer = ReadThreadPointer();
    return 0;
}

// Passes value + 1 to thread exit, so an argument of 10 must be joined as 11. A result of 0 would
// mean that the exit call returned and the function ran on.
GUEST_ABI uint64_t ExitsEarly(uint64_t value) {
    Fn<exit_fn>("scePthreadExit")(value + 1);
    return 0; // never reached
}

// The thread stores the refusal instead of waiting for itself, then returns normally, so the outer
// Join still succeeds and the test can read the code afterwards.
std::atomic<int32_t> self_join{0};
GUEST_ABI uint64_t JoinsItself(uint64_t) {
    self_join = Fn<join_fn>("scePthreadJoin")(Fn<self_fn>("scePthreadSelf")(), nullptr);
    return 0;
}

// With no attr and no name, the runtime's defaults apply. The check is an EXPECT, so after a
// failed creation the caller still receives whatever the handle holds, null if nothing was
// written.
void* Create(uint64_t entry, uint64_t argument, void* const* attr = nullptr,
             const char* name = nullptr) {
    void* handle = nullptr;
    EXPECT_EQ(Fn<create_fn>("scePthreadCreate")(&handle, attr, entry, argument, name), 0);
    return handle;
}

uint64_t Join(void* handle) {
    // Starts from a value no caller expects, so a join that succeeds without storing a result is
    // noticed as well.
    uint64_t value = ~0ull;
    EXPECT_EQ(Fn<join_fn>("scePthreadJoin")(handle, &value), 0);
    return value;
}

// What a created thread sees of its own description before and after it
// renames itself, and of its kernel name.
struct DescribeProbe {
    // The probe lives on the test's stack and its address is the thread's argument. The test must
    // therefore join the thread before it reads the fields or returns.
    std::string before, after, kernel;
    uint32_t tid = 0;
};
std::string DescriptionOf(uint32_t tid) {
    char text[96] = {};
    return Host::DescribeThread(tid, text, sizeof(text)) ? text : "(none)";
}
GUEST_ABI uint64_t DescribesItself(uint64_t argument) {
    auto* probe = reinterpret_cast<DescribeProbe*>(argument);
    probe->tid = Host::CurrentThreadId();
    probe->before = DescriptionOf(probe->tid);
    // Linux limits a thread name to 16 bytes including the terminator, which leaves 15 visible
    // characters.
    char kernel[16] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
    probe->kernel = kernel;
    using rename_fn = GUEST_ABI int32_t (*)(void*, const char*);
    EXPECT_EQ(Fn<rename_fn>("scePthreadRename")(Fn<self_fn>("scePthreadSelf")(), "renamed"), 0);
    // Looks up the same thread id again, so the rename has to reach the description already
    // registered for this thread.
    probe->after = DescriptionOf(probe->tid);
    return 0;
}

} // namespace

TEST(GuestThreads, AttachedLoadReadsTheThreadControlBlock) {
    // The descriptor is requested before the GS load, which needs an attached thread. The second
    // request must give the same descriptor, not a new one.
    guest_thread* first = runtime_thread_current();
    EXPECT_EQ(runtime_thread_current(), first);
    const uint64_t tcb = ReadThreadPointer();
    EXPECT_EQ(tcb, first->tcb);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(tcb), tcb); // the self word
    // Word 2 of the TCB, at byte 16, points back to the descriptor. Word 0 is the self pointer and
    // word 1 the dynamic thread vector compared at the end of this test.
    EXPECT_EQ(reinterpret_cast<uint64_t*>(tcb)[2], reinterpret_cast<uint64_t>(first));
    // 64ull << 30 is 0x1000000000, so the descriptor has to be allocated below 64 GiB.
    EXPECT_LT(reinterpret_cast<uint64_t>(first), 64ull << 30);

    // Another host thread, and a created guest thread, each see their own.
    uint64_t other = 0;
    std::thread([&] {
        // Attaching by name comes first, so the runtime_thread_current call below finds this
        // descriptor and its name.
        runtime_thread_attach_host("worker");
        other = ReadThreadPointer();
        EXPECT_STREQ(runtime_thread_current()->name, "worker");
    }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, tcb);
    void* handle = Create(reinterpret_cast<uint64_t>(&RecordSelf), 0);
    Join(handle);
    // The handle is the descriptor's own address. The descriptor and the TCB are both read here
    // after the join, so the runtime must keep them mapped once the thread has ended.
    EXPECT_EQ(seen_self.load(), handle);
    EXPECT_EQ(seen_pointer.load(), static_cast<guest_thread*>(handle)->tcb);
    // Both threads share one dynamic thread vector.
    EXPECT_EQ(reinterpret_cast<uint64_t*>(seen_pointer.load())[1],
              reinterpret_cast<uint64_t*>(tcb)[1]);
}

TEST(GuestThreads, TlsTemplatePutsTheTcbAboveTheImage) {
    uint8_t image[24];
    for (int i = 0; i < 24; ++i) {
        image[i] = uint8_t(0xA0 + i);
    }
    // 24 initialised bytes in a 40-byte block aligned to 16: 40 rounds up to 48, so the TCB sits
    // 48 bytes above the storage start and bytes 24 to 47 must be zero.
    runtime_set_main_tls(image, 24, 40, 16);
    // Each layout is examined from a new host thread, because a thread that attached earlier keeps
    // the storage it was given then.
    std::thread([&] {
        guest_thread* t = runtime_thread_current();
        EXPECT_EQ(t->tcb - reinterpret_cast<uint64_t>(t->storage), 48u);
        EXPECT_EQ(std::memcmp(t->storage, image, 24), 0);
        for (int i = 24; i < 48; ++i) {
            EXPECT_EQ(t->storage[i], 0) << i;
        }
    }).join();
    // A large alignment keeps the TCB aligned.
    runtime_set_main_tls(image, 24, 40, 4096);
    std::thread([&] {
        guest_thread* t = runtime_thread_current();
        EXPECT_EQ(t->tcb % 4096, 0u);
        // 40 bytes rounded up to the alignment of 4096 fill one whole step.
        EXPECT_EQ(t->tcb - reinterpret_cast<uint64_t>(t->storage), 4096u);
    }).join();
    // Clears the template, since it points at the local image array and threads attached by later
    // tests must not copy from it.
    runtime_set_main_tls(nullptr, 0, 0, 0);
}

TEST(GuestThreads, CreateJoinExitAndTheirErrors) {
    testing::internal::CaptureStdout();
    void* attr = nullptr;
    ASSERT_EQ(Fn<attr_fn>("scePthreadAttrInit")(&attr), 0);
    // 16384 is the smallest size the attribute accepts. The creation line checked below still
    // shows stack=65536, so the runtime raises small requests when it creates the thread.
    ASSERT_EQ(Fn<attr_u64_fn>("scePthreadAttrSetstacksize")(&attr, 16384), 0);
    void* small = Create(reinterpret_cast<uint64_t>(&ReturnArgument), 21, &attr);
    void* unnamed = Create(reinterpret_cast<uint64_t>(&ExitsEarly), 10);
    void* posix = nullptr;
    ASSERT_EQ(Fn<posix_create_fn>("pthread_create")(&posix, nullptr,
                                                    reinterpret_cast<uint64_t>(&ReturnArgument), 1),
              0);
    EXPECT_EQ(Join(small), 42u);
    EXPECT_EQ(Join(unnamed), 11u); // the value given to thread exit
    EXPECT_EQ(Join(posix), 2u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: guest thread 'guest' created (stack=65536, prio=700)"),
              std::string::npos)
        << out;
    // The four-argument pthread_create has no name parameter, and its threads are called 'posix'.
    // A null name given to scePthreadCreate yields 'guest' instead.
    EXPECT_NE(out.find("Runtime: guest thread 'posix' created"), std::string::npos);
    // The first and last match are equal when the text appears once or not at all, so this forbids
    // a repeat and still passes if an earlier test in the same process already caused the line.
    EXPECT_EQ(out.find("first guest thread FPU state"), out.rfind("first guest thread FPU state"));
    EXPECT_EQ(Fn<attr_fn>("scePthreadAttrDestroy")(&attr), 0);

    // Joins that the console refuses.
    auto join = Fn<join_fn>("scePthreadJoin");
    // A joined handle is still recognised as a thread, hence the invalid-argument code and not the
    // no-such-thread code of the next two cases.
    EXPECT_EQ(join(small, nullptr), kInval);                       // already joined
    EXPECT_EQ(join(runtime_thread_current(), nullptr), kNoThread); // a host (main) thread
    EXPECT_EQ(join(&attr, nullptr), kNoThread);                    // not a thread
    Join(Create(reinterpret_cast<uint64_t>(&JoinsItself), 0));
    EXPECT_EQ(self_join.load(), kDeadlock);
    // The detached thread may or may not have ended when the calls below run, so the second detach
    // and the join must be refused the same way in either case.
    void* detached = Create(reinterpret_cast<uint64_t>(&ReturnArgument), 0);
    EXPECT_EQ(Fn<detach_fn>("scePthreadDetach")(detached), 0);
    EXPECT_EQ(Fn<detach_fn>("scePthreadDetach")(detached), kInval);
    EXPECT_EQ(Fn<join_fn>("pthread_join")(detached, nullptr), 22);
}

// A thread that joins a handle as soon as the creator has written it (before
// the host thread exists) waits for the thread like any other joiner.
TEST(GuestThreads, JoinRightAfterTheHandleAppears) {
    testing::internal::CaptureStdout();
    // The window between writing the handle and starting the host thread is short, so the race is
    // repeated. Each round passes its own number and expects twice that back, which would expose a
    // result from another round.
    for (int round = 0; round < 200; ++round) {
        void* handle = nullptr;
        std::thread joiner([&] {
            void* h = nullptr;
            // The creator stores the handle from inside scePthreadCreate while this thread polls
            // it, so the load is atomic and acquires what was written before the handle.
            while ((h = __atomic_load_n(&handle, __ATOMIC_ACQUIRE)) == nullptr) {
                std::this_thread::yield();
            }
            EXPECT_EQ(Join(h), 2u * static_cast<unsigned>(round));
        });
        ASSERT_EQ(Fn<create_fn>("scePthreadCreate")(&handle, nullptr,
                                                    reinterpret_cast<uint64_t>(&ReturnArgument),
                                                    round, nullptr),
                  0);
        // The joiner holds references to handle and round, so it must finish before the round
        // ends.
        joiner.join();
    }
    testing::internal::GetCapturedStdout();
}

// A created thread is described as "guest:" and its full name, also after
// renaming itself, while the kernel keeps the first 15 bytes of the name;
// an ended thread's id no longer finds the description.
TEST(GuestThreads, DescriptionsCarryTheFullName) {
    testing::internal::CaptureStdout();
    const char* name = "a-thread-name-of-31-characters!";
    DescribeProbe probe;
    Join(Create(reinterpret_cast<uint64_t>(&DescribesItself), reinterpret_cast<uint64_t>(&probe),
                nullptr, name));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.before, std::string("guest:") + name);
    EXPECT_EQ(probe.kernel, std::string(name, 15));
    EXPECT_EQ(probe.after, "guest:renamed");
    char text[96];
    // The thread was joined above, so its description must already be gone by the time Join
    // returns.
    EXPECT_FALSE(runtime_thread_description(probe.tid, text, sizeof(text)));
}

TEST(GuestThreads, PthreadExitOnTheMainThreadStops) {
    // The call ends the whole process, so it runs in a child whose exit code and stderr text are
    // checked.
    EXPECT_EXIT(Fn<exit_fn>("pthread_exit")(0), testing::ExitedWithCode(21),
                "STOP: pthread_exit on host-owned/main thread");
}

TEST(GuestThreads, AttributeInterface) {
    void* attr = nullptr;
    ASSERT_EQ(Fn<attr_fn>("scePthreadAttrInit")(&attr), 0);
    // Values are paired around each limit: 16383 fails and 16384 passes, and policies 1 and 3 pass
    // while 0 and 4 fail. The pthread rows repeat a refused value to check that the plain 22 comes
    // back.
    const struct {
        const char* function;
        int64_t value;
        int32_t expected;
    } cases[] = {
        {"scePthreadAttrSetstacksize", 16383, kInval}, {"scePthreadAttrSetstacksize", 16384, 0},
        {"pthread_attr_setstacksize", 16383, 22},      {"scePthreadAttrSetinheritsched", 0, 0},
        {"scePthreadAttrSetinheritsched", 4, 0},       {"scePthreadAttrSetinheritsched", 1, kInval},
        {"scePthreadAttrSetschedpolicy", 0, kInval},   {"scePthreadAttrSetschedpolicy", 1, 0},
        {"scePthreadAttrSetschedpolicy", 3, 0},        {"scePthreadAttrSetschedpolicy", 4, kInval},
        {"scePthreadAttrSetdetachstate", 2, kInval},   {"pthread_attr_setdetachstate", 2, 22},
    };
    for (const auto& c : cases) {
        // The function name selects the signature for the call: inheritsched, schedpolicy and
        // detachstate take a 32-bit value and the rest a 64-bit size. A new row whose function
        // takes an int32_t must match one of these substrings or extend the test.
        const int32_t r = std::strstr(c.function, "inherit") || std::strstr(c.function, "policy") ||
                                  std::strstr(c.function, "detach")
                              ? Fn<attr_i32_fn>(c.function)(&attr, int32_t(c.value))
                              : Fn<attr_u64_fn>(c.function)(&attr, uint64_t(c.value));
        EXPECT_EQ(r, c.expected) << c.function << " " << c.value;
    }
    // Starts at -1 so that the 0 expected below must have been written by the call. It also shows
    // that the refused detach state 2 left the attribute unchanged.
    int32_t state = -1;
    EXPECT_EQ(
        Fn<GUEST_ABI int32_t (*)(void**, int32_t*)>("scePthreadAttrGetdetachstate")(&attr, &state),
        0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(
        Fn<GUEST_ABI int32_t (*)(void**, int32_t*)>("scePthreadAttrGetdetachstate")(&attr, nullptr),
        kInval);

    // Priority is stored and reported back.
    void* self = Fn<self_fn>("scePthreadSelf")();
    int32_t priority = 0;
    EXPECT_EQ(Fn<prio_set_fn>("scePthreadSetprio")(self, 123), 0);
    EXPECT_EQ(Fn<prio_get_fn>("scePthreadGetprio")(self, &priority), 0);
    EXPECT_EQ(priority, 123);
    EXPECT_EQ(Fn<prio_get_fn>("scePthreadGetprio")(&priority, &priority), kNoThread);

    // A destroyed object is no longer accepted, nor is a copy of its pointer.
    void* copy = attr;
    EXPECT_EQ(Fn<attr_fn>("scePthreadAttrDestroy")(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(Fn<attr_u64_fn>("scePthreadAttrSetstacksize")(&copy, 65536), kInval);
    EXPECT_EQ(Fn<attr_fn>("scePthreadAttrDestroy")(&copy), kInval);
    void* handle = nullptr;
    EXPECT_EQ(Fn<create_fn>("scePthreadCreate")(
                  &handle, &copy, reinterpret_cast<uint64_t>(&ReturnArgument), 0, nullptr),
              kInval);
    EXPECT_EQ(Fn<create_fn>("scePthreadCreate")(
                  nullptr, nullptr, reinterpret_cast<uint64_t>(&ReturnArgument), 0, nullptr),
              kInval);
}

TEST(GuestThreads, SlowWaitsArePrintedPastTheThreshold) {
    // The switch (TARVEX_SLOW_WAITS=5) is read once at start; set its value
    // here so that the binary also passes without ctest's environment.
    const int64_t saved_threshold = runtime_slow_wait_ms;
    runtime_slow_wait_ms = 5;
    using lock_fn = GUEST_ABI int32_t (*)(uint64_t*);
    auto lock = Fn<lock_fn>("scePthreadMutexLock");
    auto unlock = Fn<lock_fn>("scePthreadMutexUnlock");
    // A zero word is locked directly, with no initialising call.
    uint64_t mutex = 0;
    // Makes the calling thread wait for a mutex that another thread holds for hold_ms, and returns
    // how long its own lock call took.
    auto contended = [&](int hold_ms) {
        std::atomic<bool> held{false};
        std::thread holder([&] {
            lock(&mutex);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            unlock(&mutex);
        });
        // Without this wait the caller could take the mutex first and there would be no contention
        // to time.
        while (!held) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        lock(&mutex);
        const auto waited = std::chrono::steady_clock::now() - start;
        unlock(&mutex);
        holder.join();
        return waited;
    };
    testing::internal::CaptureStderr();
    const auto quick_wait = contended(1);
    const std::string quick = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    contended(30);
    const std::string slow = testing::internal::GetCapturedStderr();
    // A loaded machine can stretch the short wait past the threshold; then
    // the line is due and nothing is checked.
    if (quick_wait < std::chrono::milliseconds(4)) {
        EXPECT_EQ(quick.find("Slow wait:"), std::string::npos) << quick;
    }
    EXPECT_NE(slow.find("Slow wait: mutex lock "), std::string::npos) << slow;
    EXPECT_NE(slow.find(" ms, thread 'host' mutex "), std::string::npos) << slow;
    runtime_slow_wait_ms = saved_threshold;
}

namespace {
// Starts the boot file's modules in this process and checks the TLS results.
[[noreturn]] void StartAndCheckTls(const std::string& path) {
    // The death test matches only stderr, so stdout is sent there too and the runtime's messages
    // show up if the match fails.
    dup2(2, 1);
    boot_file file;
    boot_open(file, path.c_str());
    boot_read_header(file);
    // The capabilities come from the header, so the header has to be read before the runtime
    // starts.
    runtime_start(file.capabilities);
    boot_read_tables(file);
    boot_map_image(file, 0);
    runtime_link(file, true);
    boot_protect(file);
    // The main thread attaches here with the main TLS below its TCB.
    boot_start_modules(file);
    // The module's initialiser stores this 1, so it proves that the code ran. The later checks are
    // chained with &&, so one failure decides the result.
    bool ok = file.block[0x2100] == 1;
    const uint64_t tcb = ReadThreadPointer();
    // The main TLS block is 32 bytes with alignment 16, so it begins exactly 32 bytes below the
    // TCB. Its first 16 bytes must equal the template at 0x1100.
    ok = ok && std::memcmp(reinterpret_cast<uint8_t*>(tcb) - 32, file.block + 0x1100, 16) == 0;
    ok = ok && std::strcmp(runtime_thread_current()->name, "main") == 0;
    // Module id 2 and byte offset 4. The module template starts at 0x80, so the byte there is 0x84
    // in every thread's copy.
    const uint64_t index[2] = {2, 4};
    auto* mine = static_cast<uint8_t*>(guest_tls_get_addr(index));
    uint8_t* other = nullptr;
    // A second thread must get its own block at a different address, filled from the same
    // template.
    std::thread([&] { other = static_cast<uint8_t*>(guest_tls_get_addr(index)); }).join();
    ok = ok && mine != other && *mine == 0x84 && *other == 0x84;
    std::fprintf(stderr, ok ? "module tls ok\n" : "module tls wrong\n");
    std::exit(ok ? 0 : 2);
}
} // namespace

TEST(GuestThreads, BootFileStartsModuleWithModuleAndMainTls) {
    using namespace loader_test;
    BootWriter::BootImage b = StandardBoot(5);
    // Initialiser: mov dword [rip -> 0x2100], 1; xor eax, eax; ret.
    const int32_t disp = int32_t(0x2100 - (0x30 + 10));
    const uint8_t init[] = {0xC7,
                            0x05,
                            uint8_t(disp),
                            uint8_t(disp >> 8),
                            uint8_t(disp >> 16),
                            uint8_t(disp >> 24),
                            1,
                            0,
                            0,
                            0,
                            0x31,
                            0xC0,
                            0xC3};
    // The 13 bytes occupy 0x30 to 0x3C, and the module's initialiser has to be entered at 0x30 for
    // the flag to be set.
    std::copy(std::begin(init), std::end(init), b.image.begin() + 0x30);
    // The two templates use separate ranges, 0x10 to 0x1F and 0x80 to 0x8F, so mixing them up
    // cannot pass the checks.
    for (int i = 0; i < 16; ++i) {
        b.image[0x1100 + i] = uint8_t(0x10 + i); // main TLS template
        b.image[0x1200 + i] = uint8_t(0x80 + i); // module TLS template
    }
    // Offset, initialised size, memory size and alignment. The last two fix the distance of 32
    // that StartAndCheckTls subtracts from the TCB.
    b.tls = {0x1100, 16, 32, 16};
    b.modules[0].tls_offset = 0x1200;
    b.modules[0].tls_file_size = 16;
    b.modules[0].tls_memory_size = 64;
    // Must match the first word of the index passed to guest_tls_get_addr.
    b.modules[0].tls_module_id = 2;
    TempDir dir;
    const std::string path = WriteBootFile(dir, "tls.bin", b);
    // A fresh process: the main thread must attach for the first time there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartAndCheckTls(path), testing::ExitedWithCode(0), "module tls ok");
}
