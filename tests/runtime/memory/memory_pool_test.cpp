// The pool's size switches and the toggle-file watcher. Each case runs in a
// child process: the pool and the watcher exist once per process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"

namespace {

// Output of the child on standard error only, where the death test reads it.
void StdoutToStderr() {
    std::fflush(stdout);
    dup2(2, 1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

TEST(GuestMemoryPoolDeathTest, FailureSwitchStopsWithItsError) {
    struct Case {
        const char* value;
        const char* error;
    };
    const Case cases[] = {{"", "1450"}, {"1", "1450"}, {"1455", "1455"}, {"8", "8"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv("TARVEX_DMEM_MB", "2048", 1);
                setenv("TARVEX_FAIL_GUEST_MEMORY", c.value, 1);
                runtime_memory_reserve();
                std::_Exit(0);
            },
            testing::ExitedWithCode(21),
            std::string("^Runtime: cannot create 3072 MiB of guest memory \\(error ") + c.error +
                "\\); is the page file large enough\\?\n$")
            << '"' << c.value << '"';
    }
}

TEST(GuestMemoryPoolDeathTest, RefusedDirectMemoryFallsBackToTheConsoleSize) {
    struct Case {
        const char* megabytes;
        const char* refuse; // the switch counts when it begins with "1"
        const char* expected;
    };
    const Case cases[] = {
        {"8192", "1",
         "Runtime: the host refused 8192 MiB of direct memory \\(TARVEX_DMEM_MB\\); falling back "
         "to the "
         "PS4's 5056 MiB. High output resolutions may run out of memory: lower the output "
         "resolution if "
         "the game stops\nRuntime: guest memory pool created: 6080 MiB \\(dmem 5056 MiB \\+ flex "
         "1024 MiB, "
         "committed as mapped\\)\ndirect memory 5301600256\n$"},
        {"8192", "10", "^Runtime: the host refused 8192 MiB of direct memory"},
        {"4096", "1", // not above the console's size: nothing to refuse
         "^Runtime: guest memory pool created: 5120 MiB \\(dmem 4096 MiB \\+ flex 1024 MiB, "
         "committed as "
         "mapped\\)\ndirect memory 4294967296\n$"},
        {"8192", "0",
         "^Runtime: guest memory pool created: 9216 MiB \\(dmem 8192 MiB \\+ flex 1024 MiB, "
         "committed as "
         "mapped\\)\ndirect memory 8589934592\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                StdoutToStderr();
                setenv("TARVEX_DMEM_MB", c.megabytes, 1);
                setenv("TARVEX_TEST_REFUSE_DMEM", c.refuse, 1);
                runtime_memory_reserve();
                std::printf("direct memory %llu\n",
                            static_cast<unsigned long long>(guest_memory::direct_size()));
                std::fflush(stdout);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.expected)
            << c.megabytes << " MiB, switch \"" << c.refuse << '"';
    }
}

// Replaces the file in one step, so that the watcher never reads half of it.
void WriteToggle(const std::string& path, const char* text) {
    const std::string next = path + ".next";
    FILE* f = std::fopen(next.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    std::rename(next.c_str(), path.c_str());
}

bool MaskBecomes(uint64_t value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runtime_disabled_optimizations.load() != value) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ToggleFileDeathTest, MaskFollowsTheFileAndIsPrintedOnEachChange) {
    const std::string path = testing::TempDir() + "toggle_" + std::to_string(getpid());
    EXPECT_EXIT(
        {
            StdoutToStderr();
            WriteToggle(path, "3\n");
            setenv("TARVEX_DMEM_MB", "2048", 1);
            setenv("TARVEX_TOGGLE_FILE", path.c_str(), 1);
            runtime_memory_reserve();
            runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
            runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr); // one watcher only
            bool ok = MaskBecomes(3);
            WriteToggle(path, "not a number");
            ok = ok && MaskBecomes(0);
            WriteToggle(path, "5");
            ok = ok && MaskBecomes(5);
            std::remove(path.c_str()); // a missing file reads as 0
            ok = ok && MaskBecomes(0);
            // The watcher prints after it stores: one more change makes sure
            // the line before it is out.
            WriteToggle(path, "7");
            ok = ok && MaskBecomes(7);
            std::fflush(stdout);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "committed as mapped\\)\nRuntime: disabled optimizations mask=3\nRuntime: disabled "
        "optimizations mask=0\n"
        "Runtime: disabled optimizations mask=5\nRuntime: disabled optimizations mask=0\n");
    std::remove(path.c_str());
}

} // namespace
