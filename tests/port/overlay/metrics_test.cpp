// The overlay's performance metrics over the lavapipe instance: the sampler
// the overlay starts for the log with the default items, and the adapter
// figures when the device reports no memory budget.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "port/port_perf_stats.h"
#include "port/port_settings.h"
#include "tests/port/overlay/overlay_fixture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace OverlayTest {
namespace {

using OverlayMetrics = OverlayFixture;

template <typename Condition>
bool WaitForMetrics(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

// Standard output goes to a file while it lives; the file is read at will.
class StdoutToFile {
public:
    StdoutToFile()
        : path{std::filesystem::temp_directory_path() /
               ("overlay_metrics_" + std::to_string(::getpid()) + ".txt")} {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::filesystem::remove(path);
    }
    std::string Text() const {
        std::fflush(stdout);
        std::ifstream file{path};
        return {std::istreambuf_iterator<char>{file}, {}};
    }

private:
    std::filesystem::path path;
    int saved = -1;
};

// TARVEX_PERF_LOG=1 logs with the default items (FPS, frame time, upscaler),
// none of which needs the sampler; the overlay started anew reads the switch.
TEST_F(OverlayMetrics, ThePerfLogPrintsProcessMetricsWithTheDefaultItems) {
    PortSettings::Values& s = *PortSettings::Get();
    const int items = s.overlay_items;
    s.overlay_items = PortSettings::Values{}.overlay_items.load();
    ASSERT_EQ(s.overlay_items & (PortPerfStats::Gpu | PortPerfStats::Cpu | PortPerfStats::Ram |
                                 PortPerfStats::GpuMemory),
              0)
        << "the default items need no sampler";
    PortOverlay::Shutdown();
    ::setenv("TARVEX_PERF_LOG", "1", 1);
    std::string out;
    {
        const StdoutToFile capture;
        PortOverlay::Init(Shared(), vk::Format::eR8G8B8A8Unorm, 3);
        WaitForMetrics([&] {
            out = capture.Text();
            return out.find("Process metrics: CPU ") != std::string::npos;
        });
        PortOverlay::Shutdown();
    }
    ::unsetenv("TARVEX_PERF_LOG");
    PortOverlay::Init(Shared(), vk::Format::eR8G8B8A8Unorm, 3);
    s.overlay_items = items;
    const std::size_t line = out.find("Process metrics: CPU ");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_NE(out.find("; Vulkan allocations ", line), std::string::npos) << out;
}

// Without the memory-budget extension the driver reports no usage or
// budget: the adapter figures are unavailable, not the instance's estimates.
TEST_F(OverlayMetrics, AdapterFiguresNeedTheDriversBudget) {
    const Vulkan::Instance& instance = Shared();
    PortSettings::Values& s = *PortSettings::Get();
    const int items = s.overlay_items;
    s.show_fps = true;
    s.overlay_items = PortPerfStats::GpuMemory;
    s.overlay_advanced = true;
    Frame(); // the performance line starts the sampler
    const std::string device{instance.GetProperties().deviceName.data()};
    EXPECT_TRUE(WaitForMetrics([&] { return PortPerfStats::Latest().gpu_name == device; }));
    const PortPerfStats::Sample sample = PortPerfStats::Latest();
    PortPerfStats::Stop();
    s.overlay_items = items;
    s.overlay_advanced = false;
    s.show_fps = false;
    const std::string text = PortPerfStats::Format(sample, PortPerfStats::GpuMemory, true, true);
    if (instance.Caps().memory_budget) {
        EXPECT_GE(sample.adapter_usage, 0.0);
        EXPECT_GT(sample.adapter_budget, 0.0);
    } else {
        EXPECT_LT(sample.adapter_usage, 0.0);
        EXPECT_LT(sample.adapter_budget, 0.0);
        EXPECT_TRUE(text.ends_with("   GPU adapter n/a")) << text;
    }
}

// Shutdown stops the sampler the performance line started, before the
// instance its queries read goes: a sampler left running would keep those
// queries and ignore the start below.
TEST_F(OverlayMetrics, ShutdownStopsTheSampler) {
    const Vulkan::Instance& instance = Shared();
    PortSettings::Values& s = *PortSettings::Get();
    const int items = s.overlay_items;
    s.show_fps = true;
    s.overlay_items = PortPerfStats::Ram;
    Frame(); // the performance line starts the sampler
    const std::string device{instance.GetProperties().deviceName.data()};
    EXPECT_TRUE(WaitForMetrics([&] { return PortPerfStats::Latest().gpu_name == device; }));
    PortOverlay::Shutdown();
    PortPerfStats::Start({.device_name = "after the overlay"});
    EXPECT_TRUE(WaitForMetrics([] {
        return PortPerfStats::Latest().gpu_name == "after the overlay";
    })) << "the overlay's sampler still runs";
    PortPerfStats::Stop();
    PortOverlay::Init(instance, vk::Format::eR8G8B8A8Unorm, 3);
    s.overlay_items = items;
    s.show_fps = false;
}

} // namespace
} // namespace OverlayTest
