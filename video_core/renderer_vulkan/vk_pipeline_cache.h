#pragma once
// The one object through which the rasterizer obtains pipelines: the
// descriptor heap, the device profile every shader is compiled for, the
// driver pipeline caches (the main one seeded from the ".vkc" file, one per
// compile worker), the capture and compile pools, and the saver thread that
// keeps the driver's cache on disk. Pipelines are created through
// CreateCachedGraphicsPipeline and CreateCachedComputePipeline
// (vk_pipeline_binary.h) with the driver table and folders kept here.

#include <filesystem>
#include <memory>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_driver_cache.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_shader_programs.h"

namespace AmdGpu {
class Liverpool;
struct Regs;
} // namespace AmdGpu

namespace Vulkan {

class Instance;
class Scheduler;

struct WorkerCounts {
    u32 capture = 1;
    u32 compile = 1;
};
// The pools' sizes for a processor count.
WorkerCounts WorkerCountsFor(u32 processors);

// The device profile; interp_int_fix is TARVEX_INTERP_INT_FIX (or null).
Shader::Profile BuildProfile(const Instance& instance, u32 buffer_page_bits,
                             const char* interp_int_fix);

// The device features and profile flags the graphics key depends on.
GraphicsKeyDevice GraphicsKeyDeviceFor(const Instance& instance, const Shader::Profile& profile);

class PipelineCache {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_bits);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    const Shader::Profile& GetProfile() const { return profile; }
    DescriptorHeap& GetDescriptorHeap() { return desc_heap; }
    const PipelineDriver& Driver() const { return driver; }
    // The main driver cache (the command-processor thread's) and a worker's.
    vk::PipelineCache MainCache() const { return *pipeline_cache; }
    vk::PipelineCache WorkerCache(u32 worker) const { return *worker_caches.at(worker); }
    std::size_t WorkerCacheCount() const { return worker_caches.size(); }
    AsyncCompiler& CompilePool() { return *compile_compiler; }
    AsyncCompiler& CapturePool() { return *capture_compiler; }
    const std::filesystem::path& BinaryFolder() const { return binary_folder; }
    const std::filesystem::path& DriverCacheFile() const { return driver_cache_path; }

    // The creation entry points with this cache's driver table, driver
    // cache (the worker's on a compile worker) and binary folder.
    CachedPipeline CreateGraphicsPipeline(const vk::GraphicsPipelineCreateInfo& info,
                                          std::span<const u8, GraphicsKeyBytes> key);
    CachedPipeline CreateComputePipeline(const vk::ComputePipelineCreateInfo& info, u64 key);

    // The shader programs that answer GetProgram for the key refresh; until
    // one is set no draw can be described. Programs() is this cache's own.
    void SetProgramSource(ProgramSource* source);
    ShaderPrograms& Programs() { return *shader_programs; }
    // The draw's key and stage runtime information from its registers;
    // false when the draw cannot be described, is refused, or a stage is
    // pending.
    bool RefreshGraphicsKey(PipelineSelection& selection);
    bool RefreshGraphicsStages(PipelineSelection& selection);
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage hw,
                                                Shader::SwStage sw);

    // The driver cache file: true when it is current or was written. The
    // unchecked form lets a standard exception through.
    bool SaveDriverCache();
    bool SaveDriverCacheUnchecked();
    void StartDriverCacheSaver();
    void StopDriverCacheSaver();

private:
    void SaverLoop();
    // The main cache followed by every worker's.
    std::vector<vk::PipelineCache> AllDriverCaches() const;
    vk::PipelineCache CacheForThisThread() const;

    std::unique_ptr<DriverCache::Saver> driver_cache_saver;
    bool force_sync_draw = false;
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    vk::UniquePipelineLayout pipeline_layout;
    Shader::Profile profile{};
    Shader::Pools pools;
    CompilerPool<Shader::Pools> compiler_pool{8};
    std::unique_ptr<AsyncCompiler> compile_compiler;
    std::unique_ptr<AsyncCompiler> capture_compiler;
    std::vector<vk::UniquePipelineCache> worker_caches;
    bool worker_caches_seeded = false;
    // The register file the key code reads (the selection's registers).
    const AmdGpu::Regs* regs = nullptr;
    std::unique_ptr<GraphicsKeyBuilder> key_builder;
    std::unique_ptr<ShaderPrograms> shader_programs;

    PipelineDriver driver;
    DriverCache::DeviceIdentity device_identity;
    std::filesystem::path driver_cache_path;
    std::filesystem::path binary_folder;
};

} // namespace Vulkan
