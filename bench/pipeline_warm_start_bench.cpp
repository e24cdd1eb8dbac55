// A second start over the same store, on the machine's Vulkan device.
// Each round runs two processes over one fresh store folder, each start on
// one thread (background builds off, blocking warm-up without a pool):
//   cold: every corpus pipeline looked up, so translated, built and stored;
//   warm: the blocking warm-up, then the same lookups again.
// Ours = wall time of the start minus the driver's pipeline creation time
// (g_port_pipeline_driver_ns). Aim: ours warm at most 0.1x ours cold. The
// driver's own caches are off (MESA_SHADER_CACHE_DISABLE) and its pipeline
// creation time per pipeline is compared between the two starts to check
// that no compiled code was kept. The driver's module and layout creation
// (inside "ours") is timed too and shown apart.
// A third process per round repeats the warm start with every module,
// set layout, pipeline layout and pipeline created a second time, bare:
// the same create info handed straight to the driver (no pipeline cache),
// just before our own call, timed and destroyed. Aim: the warm start (its
// wall time without those twins) within 1.1x of the bare creations. Medians
// over the rounds.
// Beside the aims, the floor a warm start cannot go under on this machine:
// a bare read (open, read, close) of every file of the store, timed in the
// warm child after its start, plus that start's driver module and layout
// creation; shown as a ratio to ours cold.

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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_timing.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "corpus.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "port/port_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr double kFirstAim = 0.1;
constexpr double kSecondAim = 1.1;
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
    double module_layout_ms = 0;
    double twins_ms = 0;
    double wall_ms = 0;
    double bare_read_ms = 0;
    u32 pipelines = 0;
    bool translated = false;
};

u64 NowNs() {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count());
}

// The driver's entry points behind the renderer's dispatcher: module and
// layout creation timed, and with twins on every creation made once more,
// bare, before our own.
struct DriverHooks {
    PFN_vkCreateShaderModule create_module = nullptr;
    PFN_vkDestroyShaderModule destroy_module = nullptr;
    PFN_vkCreateDescriptorSetLayout create_set_layout = nullptr;
    PFN_vkDestroyDescriptorSetLayout destroy_set_layout = nullptr;
    PFN_vkCreatePipelineLayout create_layout = nullptr;
    PFN_vkDestroyPipelineLayout destroy_layout = nullptr;
    PFN_vkCreateGraphicsPipelines create_graphics = nullptr;
    PFN_vkDestroyPipeline destroy_pipeline = nullptr;
    bool twins = false;
    u64 module_layout_ns = 0;
    u64 twins_ns = 0;
};
DriverHooks hooks;

// Runs create (the bare twin) and then destroy on its result, adding the
// creation's time to the twins' total.
template <typename Create, typename Destroy>
void Twin(Create&& create, Destroy&& destroy) {
    const u64 start = NowNs();
    const VkResult result = create();
    hooks.twins_ns += NowNs() - start;
    if (result == VK_SUCCESS) {
        destroy();
    }
}

VKAPI_ATTR VkResult VKAPI_CALL HookModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                          const VkAllocationCallbacks* allocator,
                                          VkShaderModule* out) {
    if (hooks.twins) {
        VkShaderModule twin = VK_NULL_HANDLE;
        Twin([&] { return hooks.create_module(device, info, nullptr, &twin); },
             [&] { hooks.destroy_module(device, twin, nullptr); });
    }
    const u64 start = NowNs();
    const VkResult result = hooks.create_module(device, info, allocator, out);
    hooks.module_layout_ns += NowNs() - start;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL HookSetLayout(VkDevice device,
                                             const VkDescriptorSetLayoutCreateInfo* info,
                                             const VkAllocationCallbacks* allocator,
                                             VkDescriptorSetLayout* out) {
    if (hooks.twins) {
        VkDescriptorSetLayout twin = VK_NULL_HANDLE;
        Twin([&] { return hooks.create_set_layout(device, info, nullptr, &twin); },
             [&] { hooks.destroy_set_layout(device, twin, nullptr); });
    }
    const u64 start = NowNs();
    const VkResult result = hooks.create_set_layout(device, info, allocator, out);
    hooks.module_layout_ns += NowNs() - start;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL HookLayout(VkDevice device, const VkPipelineLayoutCreateInfo* info,
                                          const VkAllocationCallbacks* allocator,
                                          VkPipelineLayout* out) {
    if (hooks.twins) {
        VkPipelineLayout twin = VK_NULL_HANDLE;
        Twin([&] { return hooks.create_layout(device, info, nullptr, &twin); },
             [&] { hooks.destroy_layout(device, twin, nullptr); });
    }
    const u64 start = NowNs();
    const VkResult result = hooks.create_layout(device, info, allocator, out);
    hooks.module_layout_ns += NowNs() - start;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL HookGraphics(VkDevice device, VkPipelineCache cache, uint32_t count,
                                            const VkGraphicsPipelineCreateInfo* infos,
                                            const VkAllocationCallbacks* allocator,
                                            VkPipeline* out) {
    if (hooks.twins) {
        std::vector<VkPipeline> twins(count, VK_NULL_HANDLE);
        Twin(
            [&] {
                return hooks.create_graphics(device, VK_NULL_HANDLE, count, infos, nullptr,
                                             twins.data());
            },
            [&] {
                for (VkPipeline twin : twins) {
                    hooks.destroy_pipeline(device, twin, nullptr);
                }
            });
    }
    return hooks.create_graphics(device, cache, count, infos, allocator, out);
}

void InstallHooks(bool twins) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    hooks.create_module = d.vkCreateShaderModule;
    hooks.destroy_module = d.vkDestroyShaderModule;
    hooks.create_set_layout = d.vkCreateDescriptorSetLayout;
    hooks.destroy_set_layout = d.vkDestroyDescriptorSetLayout;
    hooks.create_layout = d.vkCreatePipelineLayout;
    hooks.destroy_layout = d.vkDestroyPipelineLayout;
    hooks.create_graphics = d.vkCreateGraphicsPipelines;
    hooks.destroy_pipeline = d.vkDestroyPipeline;
    hooks.twins = twins;
    d.vkCreateShaderModule = HookModule;
    d.vkCreateDescriptorSetLayout = HookSetLayout;
    d.vkCreatePipelineLayout = HookLayout;
    d.vkCreateGraphicsPipelines = HookGraphics;
}

// Lists the folder and reads each regular file whole into a buffer of its
// own, as a start reads the store; the time taken, in ms (0 without files).
double BareReadMs(const std::filesystem::path& folder) {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                std::vector<u8> data(std::size_t(st.st_size));
                std::size_t at = 0;
                for (ssize_t n; at < data.size() &&
                                (n = ::read(fd, data.data() + at, data.size() - at)) > 0;) {
                    at += std::size_t(n);
                }
                bytes += at;
            }
            ::close(fd);
        }
        ::closedir(dir);
    }
    return bytes == 0 ? 0.0
                      : std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class Start { Cold, Warm, Paired };

// One start; prints its figures for the parent.
int Child(Start kind, const std::filesystem::path& folder) {
    const bool warm = kind != Start::Cold;
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder);
    auto* game = Common::Singleton<Common::ElfInfo>::Instance();
    game->Fill("", "warm start bench", 0, 0);
    PortSettings::Get()->async_shaders = false;
    const Vulkan::Instance instance(-1, false);
    // Before the pipeline cache reads the driver's entry points.
    InstallHooks(kind == Start::Paired);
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
    hooks.module_layout_ns = 0;
    hooks.twins_ns = 0;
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
    const double twins_ms = double(hooks.twins_ns) / 1e6;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() - twins_ms;
    const double driver_ms = double(Vulkan::g_port_pipeline_driver_ns.load() - driver_before) / 1e6;
    const double module_layout_ms = double(hooks.module_layout_ns) / 1e6;
    const bool translated = Vulkan::g_port_translate_ns.load() != translate_before;
    cache.reset();
    Storage::DataBase::Instance()->Close();
    // After the start, so that it does not warm anything the start reads.
    const double bare_read_ms = warm ? BareReadMs(folder / "store") : 0.0;
    std::printf("RESULT %.6f %.6f %.6f %.6f %.6f %u %d %.6f\n", wall_ms - driver_ms, driver_ms,
                module_layout_ms, twins_ms, wall_ms, pipelines, translated ? 1 : 0, bare_read_ms);
    return 0;
}

bool RunChild(const char* self, const char* kind, const std::filesystem::path& folder,
              Figures& out) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "child", kind, folder.c_str(), nullptr);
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
           std::sscanf(text.c_str() + at, "RESULT %lf %lf %lf %lf %lf %u %d %lf", &out.ours_ms,
                       &out.driver_ms, &out.module_layout_ms, &out.twins_ms, &out.wall_ms,
                       &out.pipelines, &translated, &out.bare_read_ms) == 8 &&
           (out.translated = translated != 0, true);
}

using Bench::Median;

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "child") == 0) {
        const std::string kind = argv[2];
        return Child(kind == "warm"     ? Start::Warm
                     : kind == "paired" ? Start::Paired
                                        : Start::Cold,
                     argv[3]);
    }
    // The driver's own shader cache would keep compiled code between starts.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    std::vector<double> cold_ours, warm_ours, driver_ratio, cold_module_layout, warm_module_layout,
        cold_driver, warm_driver, paired_wall, bare, paired_ratio, bare_read, floor_ms;
    u32 pipelines = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("pipeline_warm_start_bench." + std::to_string(::getpid()) + "." +
                             std::to_string(round));
        std::filesystem::create_directories(folder);
        Figures cold, warm, paired;
        const bool ok = RunChild(argv[0], "cold", folder, cold) &&
                        RunChild(argv[0], "warm", folder, warm) &&
                        RunChild(argv[0], "paired", folder, paired);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!ok || cold.pipelines == 0 || warm.pipelines != cold.pipelines ||
            paired.pipelines != cold.pipelines || paired.twins_ms <= 0) {
            std::printf("a start failed or built other pipelines; nothing to compare\n");
            return 1;
        }
        if (warm.translated || paired.translated) {
            std::printf("the warm start translated a shader\n");
            return 1;
        }
        pipelines = cold.pipelines;
        cold_ours.push_back(cold.ours_ms);
        warm_ours.push_back(warm.ours_ms);
        driver_ratio.push_back(warm.driver_ms / cold.driver_ms);
        cold_module_layout.push_back(cold.module_layout_ms);
        warm_module_layout.push_back(warm.module_layout_ms);
        cold_driver.push_back(cold.driver_ms);
        warm_driver.push_back(warm.driver_ms);
        paired_wall.push_back(paired.wall_ms);
        bare.push_back(paired.twins_ms);
        paired_ratio.push_back(paired.wall_ms / paired.twins_ms);
        bare_read.push_back(warm.bare_read_ms);
        floor_ms.push_back(warm.bare_read_ms + warm.module_layout_ms);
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
    std::printf("driver pipeline creation, cold / warm start:  %9.3f / %.3f ms\n",
                Median(cold_driver), Median(warm_driver));
    const double cold_ml = Median(cold_module_layout);
    const double warm_ml = Median(warm_module_layout);
    std::printf("  of ours, the driver's module and layout creation, cold / warm: %.3f / %.3f "
                "ms\n",
                cold_ml, warm_ml);
    std::printf("  ours without it, cold / warm: %.3f / %.3f ms = %.3fx\n", cold_ms - cold_ml,
                warm_ms - warm_ml, (warm_ms - warm_ml) / (cold_ms - cold_ml));
    std::printf("warm start wall %.3f ms beside bare module, layout and pipeline creation %.3f "
                "ms\n",
                Median(paired_wall), Median(bare));
    std::printf("floor: bare read of the store files %.3f ms + the driver's module and layout "
                "creation %.3f ms = %.3f ms\n",
                Median(bare_read), warm_ml, Median(floor_ms));
    std::printf("floor / ours cold = %.3fx (what ours warm / ours cold cannot go under here)\n",
                Median(floor_ms) / cold_ms);
    std::printf("ours warm / ours cold = %.3fx (aim: at most %.1fx)\n", warm_ms / cold_ms,
                kFirstAim);
    std::printf("warm start / bare creation = %.3fx (aim: at most %.1fx)\n", Median(paired_ratio),
                kSecondAim);
    return 0;
}
