/*
 * Checks how performance figures become text, how processor use is worked out, and how process
 * memory is read. The formatting tests start from one fixed sample and change single fields, so
 * each expected string follows from known numbers. The memory tests first parse made-up status
 * text, then compare live readings with memory the test itself touches and with getrusage.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "port/port_perf_stats.h"

namespace {

using PortPerfStats::Sample;

Sample Figures() {
    Sample s;
    s.fps = 59.6f;
    s.frame_ms = 16.78f;
    s.gpu_name = "llvmpipe";
    s.gpu_use = -1.0f;
    s.cpu_use = 12.4f;
    s.ram_private = 1.26;
    s.working_set = 2.04;
    s.peak_working_set = -1.0;
    s.vulkan_allocations = 0.5;
    s.adapter_usage = 3.0;
    s.adapter_budget = 7.5;
    s.gpu_dedicated = -1.0;
    s.gpu_shared = -1.0;
    return s;
}

// The items field is a bit mask of the parts to print. With one_line the parts are joined by three
// spaces, otherwise by line breaks; advanced adds further memory figures.
struct FormatCase {
    u32 items;
    bool one_line;
    bool advanced;
    std::string expected;
};

// An empty mask gives an empty string whatever the other flags are. The sample names no upscaler,
// so 0x4 prints Native.
TEST(PerfFormat, Table) {
    const std::vector<FormatCase> cases = {
        {0, true, true, ""},
        {0x3, false, false, "60 FPS\n16.8 ms"},
        {0x3, true, false, "60 FPS   16.8 ms"},
        {0x4, true, false, "Native"},
        {0x18, true, false, "llvmpipe n/a   CPU 12%"},
        {0x20, true, false, "RAM private 1.3 GiB"},
        {0x20, true, true, "RAM private 1.3 GiB   Working set 2.0 GiB   Peak working set n/a"},
        {0x40, true, false, "GPU dedicated process n/a"},
        {0x40, false, true,
         "GPU dedicated process n/a\nGPU shared process n/a\nVulkan allocations 0.5 GiB\nGPU "
         "adapter 3.0 / 7.5 GiB"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(PortPerfStats::Format(Figures(), c.items, c.one_line, c.advanced), c.expected)
            << "items " << c.items;
    }
}

// Mask 0x5c is 0x40 + 0x10 + 0x8 + 0x4: GPU memory, CPU, GPU and upscaler. Without a budget the
// adapter shows its usage alone, and an empty GPU name falls back to the word GPU.
TEST(PerfFormat, AdapterWithoutBudgetAndUnknowns) {
    Sample s = Figures();
    s.adapter_budget = -1.0;
    s.cpu_use = -1.0f;
    s.gpu_name.clear();
    s.gpu_use = 40.0f;
    s.upscaler = "FSR 3.1";
    EXPECT_EQ(PortPerfStats::Format(s, 0x5c, true, true),
              "FSR 3.1   GPU 40%   CPU n/a   GPU dedicated process n/a   GPU shared process n/a  "
              " Vulkan allocations 0.5 GiB   GPU adapter 3.0 GiB");
    s.adapter_usage = -1.0;
    EXPECT_TRUE(PortPerfStats::Format(s, 0x40, true, true).ends_with("   GPU adapter n/a"));
}

// The 160 bytes include the terminating zero, so 159 letters remain and the 5% after the name is
// cut off too.
TEST(PerfFormat, LongGpuNameIsCutAt160Bytes) {
    Sample s = Figures();
    s.gpu_name = std::string(300, 'g');
    s.gpu_use = 5.0f;
    EXPECT_EQ(PortPerfStats::Format(s, PortPerfStats::Gpu, true, false), std::string(159, 'g'));
}

// Time used is divided by elapsed time times processors: 50 / (100 * 2) is 25%. The second case
// would be 225% and is capped at 100; no elapsed time gives -1, unavailable.
TEST(PerfCpu, UseOfAllProcessors) {
    EXPECT_FLOAT_EQ(PortPerfStats::CpuUse(50, 100, 2), 25.0f);
    EXPECT_FLOAT_EQ(PortPerfStats::CpuUse(900, 100, 4), 100.0f);
    EXPECT_FLOAT_EQ(PortPerfStats::CpuUse(10, 0, 4), -1.0f);
}

TEST(ProcessMemory, ParsesTheStatusFields) {
    // Private memory is RssAnon plus VmSwap, 512 + 8 = 520 kB, with a kB taken as 1024 bytes.
    const auto m = PortProcessMemory::Parse("Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n"
                                            "RssAnon:\t 512 kB\nVmSwap:\t 8 kB\n");
    EXPECT_TRUE(m.private_valid);
    EXPECT_TRUE(m.working_set_valid);
    EXPECT_EQ(m.private_bytes, 520u * 1024);
    EXPECT_EQ(m.working_set_bytes, 1024u * 1024);
    EXPECT_EQ(m.peak_working_set_bytes, 2048u * 1024);
    // Without VmHWM the working set is not valid, and its value stays 0 even though VmRSS is
    // present.
    const auto none = PortProcessMemory::Parse("VmRSS:\t 1024 kB\n");
    EXPECT_FALSE(none.private_valid);
    EXPECT_FALSE(none.working_set_valid);
    EXPECT_EQ(none.working_set_bytes, 0u);
}

// Touching 64 MiB of fresh anonymous memory grows the working set and the
// private figure by about that much; the peak agrees with the maximum
// resident size getrusage reports.
TEST(ProcessMemory, FollowsTouchedMemory) {
    constexpr size_t Size = 64u << 20;
    const PortProcessMemory before = PortProcessMemory::Get();
    ASSERT_TRUE(before.working_set_valid);
    ASSERT_TRUE(before.private_valid);
    void* block = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    // Mapping alone only reserves addresses; writing to every page is what makes it resident.
    std::memset(block, 0x5a, Size);
    const PortProcessMemory after = PortProcessMemory::Get();
    // The getrusage call sits between two readings, so its peak can be compared with one taken
    // just before and one just after.
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    const PortProcessMemory later = PortProcessMemory::Get();
    munmap(block, Size);
    // Asks for 60 of the 64 MiB, which allows for other pages being released meanwhile.
    EXPECT_GE(after.working_set_bytes, before.working_set_bytes + (60u << 20));
    EXPECT_GE(after.private_bytes, before.private_bytes + (60u << 20));
    // Linux reports ru_maxrss in units of 1024 bytes.
    const u64 rusage_peak = static_cast<u64>(usage.ru_maxrss) * 1024;
    // The two are kept by separate counters of the kernel that lag each
    // other by a few pages.
    constexpr double Slack = 4u << 20;
    EXPECT_NEAR(static_cast<double>(after.peak_working_set_bytes), static_cast<double>(rusage_peak),
                Slack);
    EXPECT_NEAR(static_cast<double>(later.peak_working_set_bytes), static_cast<double>(rusage_peak),
                Slack);
    EXPECT_GE(after.peak_working_set_bytes, after.working_set_bytes);
}

} // namespace
