// A second start over the same store, on the machine's Vulkan device.
// Each round runs two processes over one fresh store folder, each start on
// one thread (background builds off, blocking warm-up without a pool):
//   cold: every corpus pipeline looked up, so translated, built and stored;
//   warm: the blocking warm-up, then the same lookups again.
// Ours = wall time of the start minus the driver's pipeline creation time
// (g_port_pipeline_driver_ns). Aim: ours warm at most 0.1x ours cold. The
// driver's own caches are off (MESA_SHADER_CACHE_DISABLE) and its pipeline
// creation time per pipeline is compared between the two starts to check
// that no compiled code was kept. Medians over the rounds.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "corpus.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "port/port_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr std::array<u32, 2> kPrimitives{4, 0x11}; // triangle and rectangle lists
constexpr u32 kBlends = 6;

using ProgramPlacement::PlacedProgram;

struct Pixel {
    const char* name;
    u64 hash;
    u32 inputs;
};
constexpr std::array<Pixel, 2> kPixels{Pixel{"ps_interp_export", 0xF5, 2},
                                       {"ps_two_targets", 0xF7, 3}};

void Point(AmdGpu::Regs& regs, u32 stage, u64 address) {
    auto& a = regs.reg_array;
    const u32 base = 0x2C08 + 0x40 * stage;
    a[base] = u32(address >> 8);
    a[base + 1] = u32(address >> 40);
    a[base + 2] = 7;
    a[base + 3] = 16 << 1;
}

void SetDraw(AmdGpu::Regs& regs, u64 vs, u64 ps, u32 inputs, u32 primitive, u32 blend) {
    auto& a = regs.reg_array;
    Point(regs, 0, ps);
    Point(regs, 1, vs);
    a[0xA202] = 0xCCu << 16 | 1u << 4;
    a[0xA08E] = 0xF;
    a[0xA08F] = 0xF;
    a[0xA318] = 0x100;
    a[0xA318 + 1] = 512 / 8 - 1;
    a[0xA318 + 2] = 512 * 512 / 64 - 1;
    a[0xA318 + 4] = 10u << 2;
    a[0xA1C5] = 9;
    a[0xA1B3] = 1u << 1;
    a[0xA1B4] = 1u << 1;
    a[0xA1B6] = inputs;
    for (u32 i = 0; i < inputs; ++i) {
        a[0xA191 + i] = inputs == 2 ? i * 2 : i;
    }
    a[0xC242] = primitive;
    a[0xA1E0] = blend == 0 ? 0 : (1u << 30) | (blend % 10) | 1u << 8;
}

struct Figures {
    double ours_ms = 0;
    double driver_ms = 0;
    u32 pipelines = 0;
    bool translated = false;
};

// One start; prints its figures for the parent.
int Child(bool warm, const std::filesystem::path& folder) {
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder);
    auto* game = Common::Singleton<Common::ElfInfo>::Instance();
    game->Fill("", "warm start bench", 0, 0);
    PortSettings::Get()->async_shaders = false;
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    Storage::DataBase::Instance()->OpenAt(folder / "store");
    const PlacedProgram vs{"vs_passthrough", 0x75};
    std::vector<std::unique_ptr<PlacedProgram>> pixels;
    for (const Pixel& p : kPixels) {
        pixels.push_back(std::make_unique<PlacedProgram>(p.name, p.hash));
    }
    const u64 translate_before = Vulkan::g_port_translate_ns.load();
    const u64 driver_before = Vulkan::g_port_pipeline_driver_ns.load();
    // The cache object's own set-up (pools, driver caches) is the same in
    // both starts and left out.
    auto cache = std::make_unique<Vulkan::PipelineCache>(instance, scheduler, liverpool.get(), 16);
    cache->SetProgramSource(&cache->Programs());
    const auto start = Clock::now();
    if (warm) {
        cache->WarmUp({});
    } else {
        cache->CheckCacheProfile();
    }
    u32 pipelines = 0;
    for (std::size_t p = 0; p < kPixels.size(); ++p) {
        for (const u32 primitive : kPrimitives) {
            for (u32 blend = 0; blend < kBlends; ++blend) {
                SetDraw(liverpool->regs, vs.Address(), pixels[p]->Address(), kPixels[p].inputs,
                        primitive, blend);
                pipelines += cache->GetGraphicsPipeline({}) != nullptr ? 1 : 0;
            }
        }
    }
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double driver_ms = double(Vulkan::g_port_pipeline_driver_ns.load() - driver_before) / 1e6;
    const bool translated = Vulkan::g_port_translate_ns.load() != translate_before;
    cache.reset();
    Storage::DataBase::Instance()->Close();
    std::printf("RESULT %.6f %.6f %u %d\n", wall_ms - driver_ms, driver_ms, pipelines,
                translated ? 1 : 0);
    return 0;
}

bool RunChild(const char* self, bool warm, const std::filesystem::path& folder, Figures& out) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "child", warm ? "warm" : "cold", folder.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = read(fds[0], buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::size_t at = text.rfind("RESULT ");
    int translated = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos &&
           std::sscanf(text.c_str() + at, "RESULT %lf %lf %u %d", &out.ours_ms, &out.driver_ms,
                       &out.pipelines, &translated) == 4 &&
           (out.translated = translated != 0, true);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "child") == 0) {
        return Child(std::strcmp(argv[2], "warm") == 0, argv[3]);
    }
    // The driver's own shader cache would keep compiled code between starts.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    std::vector<double> cold_ours, warm_ours, driver_ratio;
    u32 pipelines = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("pipeline_warm_start_bench." + std::to_string(::getpid()) + "." +
                             std::to_string(round));
        std::filesystem::create_directories(folder);
        Figures cold, warm;
        const bool ok =
            RunChild(argv[0], false, folder, cold) && RunChild(argv[0], true, folder, warm);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!ok || cold.pipelines == 0 || warm.pipelines != cold.pipelines) {
            std::printf("a start failed or built other pipelines; nothing to compare\n");
            return 1;
        }
        if (warm.translated) {
            std::printf("the warm start translated a shader\n");
            return 1;
        }
        pipelines = cold.pipelines;
        cold_ours.push_back(cold.ours_ms);
        warm_ours.push_back(warm.ours_ms);
        driver_ratio.push_back(warm.driver_ms / cold.driver_ms);
    }
    const double cold_ms = Median(cold_ours);
    const double warm_ms = Median(warm_ours);
    const double driver = Median(driver_ratio);
    std::printf("pipelines per start:                         %u\n", pipelines);
    std::printf("ours, cold start (translate, build, store):  %9.3f ms\n", cold_ms);
    std::printf("ours, warm start (warm-up, lookups):         %9.3f ms\n", warm_ms);
    std::printf("driver pipeline creation warm / cold = %.2fx (%s)\n", driver,
                driver > 0.5 ? "no compiled code kept between starts"
                             : "the driver kept compiled code: the figures do not compare");
    std::printf("ours warm / ours cold = %.3fx (aim: at most 0.1x)\n", warm_ms / cold_ms);
    return 0;
}
