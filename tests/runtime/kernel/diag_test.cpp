// Diagnostic threads: RAM guard, watchdog, stack sampler, and the host's
// thread stopping under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <link.h>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/memstatus.h"
#include "host/thread_snapshot.h"
#include "runtime/kernel/diag.h"
#include "runtime/kernel/fault.h"
#include "runtime/switches.h"

// More thread-local data than the RAM guard's stack, as the program has:
// glibc takes every thread's static TLS out of the stack size it is given.
// Not file-local, so that the compiler keeps it.
thread_local char g_large_tls[256 * 1024];

namespace {

// Death tests run in fresh processes: each one starts from clean process-wide
// state (handlers, cached switches) and sets up only what it needs. Set once
// the flags are parsed.
class FreshChildren : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

// Waits for a condition with a deadline far beyond what an idle machine
// needs, so that a loaded machine still passes.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The scheduler state letter of a thread of this process ('R', 'S', ...).
char TaskState(uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// The target may not answer while the machine is busy; try again until it
// does.
bool Suspend(uint32_t tid, Host::ThreadContext& context, Host::SuspendedThread& token) {
    return WaitFor([&] { return Host::SuspendThread(tid, context, token); });
}

std::size_t ProgramTlsBytes() {
    std::size_t bytes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_TLS) {
                    *static_cast<std::size_t*>(out) = info->dlpi_phdr[i].p_memsz;
                }
            }
            return 1; // the program is listed first
        },
        &bytes);
    return bytes;
}

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_spins{0};

__attribute__((noinline)) void Spin() {
    while (!g_stop.load(std::memory_order_relaxed)) {
        g_spins.fetch_add(1, std::memory_order_relaxed);
    }
}

// A named thread spinning in Spin() until stopped.
struct Spinner {
    std::thread thread;
    std::atomic<uint32_t> tid{0};
    explicit Spinner(const char* name) {
        g_stop = false;
        thread = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            tid = Host::CurrentThreadId();
            Spin();
        });
        while (!tid) {
            std::this_thread::yield();
        }
    }
    ~Spinner() {
        g_stop = true;
        thread.join();
    }
};

TEST(ThreadStop, ReadsRegistersAndResumes) {
    Spinner spinner("stop-target");
    char name[64];
    ASSERT_TRUE(Host::ThreadDescription(spinner.tid, name, sizeof(name)));
    EXPECT_STREQ(name, "stop-target");
    ASSERT_TRUE(Host::ThreadDescription(Host::CurrentThreadId(), name, sizeof(name)));
    EXPECT_STREQ(name, "") << "an unnamed thread carries only the program's name";

    Host::ThreadContext context;
    Host::SuspendedThread token;
    ASSERT_TRUE(Suspend(spinner.tid, context, token));
    const uint64_t held = g_spins.load();
    // Stopped: asleep in the kernel, and the counter has not moved.
    EXPECT_TRUE(WaitFor([&] { return TaskState(spinner.tid) == 'S'; }));
    EXPECT_EQ(g_spins.load(), held) << "the thread must stay stopped";
    const auto spin = reinterpret_cast<uint64_t>(&Spin);
    EXPECT_GE(context.Get(Host::Reg::Rip), spin);
    EXPECT_LT(context.Get(Host::Reg::Rip), spin + 256);
    Host::ResumeThread(token);
    EXPECT_TRUE(WaitFor([&] { return g_spins.load() > held; })) << "the thread must run again";

    uint32_t tids[256];
    const std::size_t n = Host::ListThreads(tids, 256);
    EXPECT_NE(std::find(tids, tids + n, spinner.tid.load()), tids + n);
    EXPECT_FALSE(Host::SuspendThread(0x7FFFFFF0, context, token)) << "no such thread";
}

TEST(RamGuard, FourthConsecutiveLowReadingStops) {
    struct Case {
        std::vector<uint64_t> readings; // MiB available, guard 700
        int stops_at;                   // index, or -1
    };
    const Case cases[] = {
        {{100, 100, 100, 100}, 3},
        {{100, 100, 100, 700, 100, 100, 100, 100}, 7}, // a normal reading resets
        {{699, 699, 699, 701, 699}, -1},
        {{5000, 5000, 5000, 5000}, -1},
    };
    for (const Case& c : cases) {
        runtime_ramguard_state state;
        int stopped = -1;
        for (std::size_t i = 0; i < c.readings.size() && stopped < 0; ++i) {
            if (runtime_ramguard_reading(state, c.readings[i], 700)) {
                stopped = static_cast<int>(i);
            }
        }
        EXPECT_EQ(stopped, c.stops_at);
    }
}

bool ThreadNamed(const char* wanted) {
    uint32_t tids[256];
    const std::size_t n = Host::ListThreads(tids, 256);
    for (std::size_t i = 0; i < n; ++i) {
        char name[64];
        if (Host::ThreadDescription(tids[i], name, sizeof(name)) && std::string(name) == wanted) {
            return true;
        }
    }
    return false;
}

// The process may map no more than it has mapped now.
void LeaveNoRoomForMappings() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    statm.close();
    rlimit limit{};
    limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    limit.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &limit);
}

TEST(RamGuard, SwitchAndStopLine) {
    // 0 is off, and so is a number below it (the nearer bound); text that
    // is no number ("none") is the default, never off.
    for (const char* off : {"0", "-1"}) {
        setenv("TARVEX_RAM_GUARD_MB", off, 1);
        Switches::ResetForTests();
        uint32_t tids[256];
        const std::size_t before = Host::ListThreads(tids, 256);
        runtime_ramguard_start();
        // A started thread would be listed as soon as the call returns.
        EXPECT_EQ(Host::ListThreads(tids, 256), before) << off;
    }
    // A guard above any machine's memory stops after four readings, in a
    // program whose thread-local data does not fit the guard's own stack.
    ASSERT_GT(ProgramTlsBytes(), 128u * 1024);
    setenv("TARVEX_RAM_GUARD_MB", "2000000000", 1);
    Switches::ResetForTests();
    EXPECT_EXIT(
        {
            runtime_ramguard_start();
            if (!WaitFor([] { return ThreadNamed("tarvex:RamGuard"); })) {
                _exit(9);
            }
            for (;;) {
                pause(); // the guard ends the process
            }
        },
        testing::ExitedWithCode(3),
        "Runtime: the RAM guard \\(TARVEX_RAM_GUARD_MB\\) of 2000000000 MiB is above the "
        "machine's memory of [0-9]+ MiB: it will stop this run within about a second "
        "\\(TARVEX_RAM_GUARD_MB=0: off\\)\n"
        "STOP: system RAM almost exhausted \\([0-9]+ MiB free, guard 2000000000 MiB\\); quitting "
        "before the system stops responding \\(TARVEX_RAM_GUARD_MB=0: off\\)");
    // With no room left for another mapping its stack cannot be made: the
    // run goes on and says so.
    EXPECT_EXIT(
        {
            LeaveNoRoomForMappings();
            runtime_ramguard_start();
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "Runtime: the RAM guard cannot start: [^;\n]+; nothing ends the run before the system "
        "runs out of memory\n");
    unsetenv("TARVEX_RAM_GUARD_MB");
    Switches::ResetForTests();

    Host::MemoryStatus status;
    ASSERT_TRUE(
        Host::ParseMemoryStatus("MemTotal:  1024 kB\nMemFree: 1 kB\nMemAvailable:   512 kB\n"
                                "CommitLimit: 300 kB\nCommitted_AS: 400 kB\n",
                                status));
    EXPECT_EQ(status.total_physical, 1024u * 1024);
    EXPECT_EQ(status.available_physical, 512u * 1024);
    EXPECT_EQ(status.available_commit, 0u) << "overcommitted: nothing left";
    EXPECT_FALSE(Host::ParseMemoryStatus("MemTotal: 1 kB\n", status));
}

TEST(Watchdog, StopLineWithEveryOtherThreadsStack) {
    EXPECT_EXIT(
        {
            std::thread([] {
                pthread_setname_np(pthread_self(), "dog-victim");
                Spin();
            }).detach();
            runtime_watchdog_start(1);
            Spin();
        },
        testing::ExitedWithCode(0),
        "\nSTOP: watchdog timeout after 1 seconds; thread stacks:\n(.|\n)*thread [0-9]+ [^\n]*\n"
        "  unwound stack:\n     0 diag_tests\\+0x(.|\n)*thread [0-9]+ (.|\n)*dog-victim");
}

TEST(Sampler, FilterChoosesThreads) {
    struct Case {
        const char* filter;
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "port:Copy", true},
        {"Copy|Present", "port:Copy", true},
        {"Copy|Present", "port:Present", true},
        {"Copy|Present", "guest main", false},
        {"Copy", "", false}, // without a name only with "*"
        {"", "port:Copy", false},
        {"|", "port:Copy", false},
        {"||Pre", "port:Present", true},
        {"**", "port:Copy", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_sampler_matches(c.filter, c.name), c.taken)
            << '"' << c.filter << "\" on \"" << c.name << '"';
    }
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Sampler, EqualStacksShareALinePerThread) {
    runtime_sample_table* table = runtime_sample_table_create();
    ASSERT_NE(table, nullptr);
    const uint64_t stack[8] = {0x1000, 0x2000, 0x3000};
    const uint64_t other[8] = {0x1000, 0x2000, 0x3001};
    const uint64_t empty[8] = {};
    runtime_sample_add(*table, stack, 0);
    runtime_sample_add(*table, stack, 0);
    runtime_sample_add(*table, stack, 1);
    runtime_sample_add(*table, other, 0);
    runtime_sample_add(*table, empty, 0); // no frame 0: not a sample
    EXPECT_EQ(table->samples, 4u);
    EXPECT_EQ(table->dropped, 0u);
    const char names[2][64] = {"alpha", "beta"};
    const std::string path = testing::TempDir() + "sample_equal.txt";
    ASSERT_TRUE(runtime_sample_write(*table, path.c_str(), names));
    std::vector<std::string> lines = Lines(path);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "1;thread=alpha;0x1000;0x2000;0x3001",
        "1;thread=beta;0x1000;0x2000;0x3000",
        "2;thread=alpha;0x1000;0x2000;0x3000",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(runtime_sample_write(*table, "/nonexistent-folder/x.txt", names));
    runtime_sample_table_destroy(table);
}

TEST(Sampler, TableFullDropsSamples) {
    runtime_sample_table* table = runtime_sample_table_create();
    ASSERT_NE(table, nullptr);
    uint64_t frames[8] = {};
    for (uint64_t i = 1; i <= runtime_sample_table::kSlots + 3; ++i) {
        frames[0] = i;
        runtime_sample_add(*table, frames, 0);
    }
    EXPECT_EQ(table->samples, runtime_sample_table::kSlots + 3);
    EXPECT_EQ(table->dropped, 3u);
    runtime_sample_table_destroy(table);
}

TEST(Sampler, RunsOnChosenThreadsAndWritesItsFile) {
    Spinner spinner("smp-worker");
    const std::string path = testing::TempDir() + "sample_run.txt";
    std::remove(path.c_str());
    // A busy machine may let a whole second pass without the target taking
    // its stop signal; sample again until a run catches it.
    std::string err;
    ASSERT_TRUE(WaitFor([&] {
        testing::internal::CaptureStderr();
        runtime_sampler_run("smp-worker|nothing-else", 0, 1, path.c_str());
        err = testing::internal::GetCapturedStderr();
        return err.find(", 0 samples") == std::string::npos;
    })) << err;
    EXPECT_NE(err.find("Sampler: 1 threads matching \"smp-worker|nothing-else\", "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(0 dropped) in " + path), std::string::npos) << err;
    const std::vector<std::string> lines = Lines(path);
    ASSERT_FALSE(lines.empty());
    unsigned long total = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(";thread=smp-worker;diag_tests+0x"), std::string::npos) << line;
        total += std::stoul(line);
    }
    // How many samples fit in the second depends on the machine's load; the
    // file must hold exactly the ones the summary counts.
    EXPECT_NE(err.find(", " + std::to_string(total) + " samples (0 dropped)"), std::string::npos)
        << err;

    // No folder for the file: no file, the summary still names the path.
    testing::internal::CaptureStderr();
    runtime_sampler_run("nobody-has-this-name", 0, 0, "/nonexistent-folder/s.txt");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Sampler: 0 threads matching \"nobody-has-this-name\", 0 samples (0 dropped) in "
              "/nonexistent-folder/s.txt\n");
}

} // namespace
