/*
 * Turns the Vulkan device's limits and features into the shader profile and the graphics key
 * settings, and owns the driver pipeline caches that pipelines are created with. The constructor
 * builds the profile, fills the main cache from disk when that is enabled, makes one extra cache
 * per compile worker, and only then starts the worker pools and the periodic save thread. Pipeline
 * creation goes through the stored-binary path with a cache picked by the calling thread. The
 * destructor undoes this in a fixed order: finish the queued work, stop the save thread, save once
 * more, then free the pools before the caches.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "host/cpu_count.h"
#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "shader_recompiler/ir/pools.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

namespace Vulkan {

namespace {

constexpr u64 kCaptureQueue = 32;
constexpr u64 kCompileQueue = 256;
constexpr u32 kSetsPerPool = 1024;
constexpr vk::DriverId kNvidia = vk::DriverId::eNvidiaProprietary; // 4
// Kept as a bare number cast to the enum. BuildProfile compares the device's driver ID with it to
// set driver_28 and nvidia_or_driver_28.
constexpr auto kDriver28 = static_cast<vk::DriverId>(28);

// Owned handles, so that a constructor that fails half-way frees them.
vk::UniquePipelineCache CreateCache(vk::Device device, std::span<const u8> initial_data) {
    vk::PipelineCacheCreateInfo info{};
    info.initialDataSize = initial_data.size();
    // An empty span gives size 0 and a null pointer, which Vulkan takes as a cache that starts
    // empty.
    info.pInitialData = initial_data.empty() ? nullptr : initial_data.data();
    vk::PipelineCache cache;
    const vk::Result result = device.createPipelineCache(&info, nullptr, &cache);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(result));
    // The deleter carries the device and the dispatcher, so the handle can free itself wherever it
    // is later moved. It is wrapped only after the result was checked.
    return vk::UniquePipelineCache{
        cache, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                   device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

// The returned function names and reprioritises the thread that calls it, so it has to run on the
// worker itself. The index is appended to the prefix: "port:ShaderCompile" and 3 give
// "port:ShaderCompile3". The prefix is moved into the closure and so lives as long as the function
// does.
std::function<void(u32)> NameWorkers(std::string prefix, Common::ThreadPriority priority) {
    return [prefix = std::move(prefix), priority](u32 index) {
        Common::SetCurrentThreadName((prefix + std::to_string(index)).c_str());
        Common::SetCurrentThreadPriority(priority);
    };
}

} // namespace

// Zero processors count as one, so both pools get at least one worker. 6 processors give 1 capture
// and 3 compile workers, 12 give 3 and 6, and from 16 on the counts stay at 4 and 8.
WorkerCounts WorkerCountsFor(u32 processors) {
    const u32 p = std::max<u32>(processors, 1);
    return WorkerCounts{
        .capture = std::min<u32>(4, p < 8 ? 1 : p / 4),
        .compile = std::clamp<u32>(p / 2, 1, 8),
    };
}

// The last argument is the text of an override and may be null. Null leaves
// interpolated_integer_fix to the device check below, while text beginning with '1' turns it on
// and any other text turns it off.
Shader::Profile BuildProfile(const Instance& instance, u32 buffer_page_bits,
                             const char* interp_int_fix) {
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    const vk::PhysicalDeviceVulkan12Features& vk12 = instance.GetVk12Features();
    const vk::PhysicalDeviceVulkan12Properties& props12 = instance.GetVk12Properties();
    const Capabilities& caps = instance.Caps();
    const vk::DriverId driver = instance.GetDriverID();
    const bool nvidia = driver == kNvidia;
    const bool driver_28 = driver == kDriver28;
    constexpr auto kNone = vk::ShaderFloatControlsIndependence::eNone;

    Shader::Profile p{};
    p.max_viewport_width = limits.maxViewportDimensions[0];
    p.max_viewport_height = limits.maxViewportDimensions[1];
    p.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    p.supported_spirv = 0x10600;
    p.subgroup_size = instance.GetSubgroupSize();
    p.buffer_page_bits = buffer_page_bits;
    p.support_int8 = vk12.shaderInt8;
    p.support_int16 = features.shaderInt16;
    p.support_int64 = features.shaderInt64;
    p.support_float16 = vk12.shaderFloat16;
    p.support_float64 = features.shaderFloat64;
    // Only "none" means that every float width has to share one setting. A device that frees just
    // the 32-bit setting therefore counts as supported here, and the same holds for rounding
    // modes.
    p.support_separate_denorm_behavior = props12.denormBehaviorIndependence != kNone;
    p.support_separate_rounding_mode = props12.roundingModeIndependence != kNone;
    p.support_fp16_denorm_preserve = props12.shaderDenormPreserveFloat16;
    p.support_fp16_denorm_flush = props12.shaderDenormFlushToZeroFloat16;
    p.support_fp16_round_to_zero = props12.shaderRoundingModeRTZFloat16;
    p.support_fp32_denorm_preserve = props12.shaderDenormPreserveFloat32;
    p.support_fp32_denorm_flush = props12.shaderDenormFlushToZeroFloat32;
    p.support_fp32_round_to_zero = props12.shaderRoundingModeRTZFloat32;
    p.support_fp64_denorm_preserve = props12.shaderDenormPreserveFloat64;
    p.support_fp64_denorm_flush = props12.shaderDenormFlushToZeroFloat64;
    p.support_fp64_round_to_zero = props12.shaderRoundingModeRTZFloat64;
    p.support_fp16_signed_zero_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat16;
    p.support_fp32_signed_zero_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat32;
    p.support_fp64_signed_zero_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat64;
    p.support_image_load_store_lod = caps.amd_shader_image_load_store_lod;
    p.support_gcn_shader = caps.amd_gcn_shader;
    p.support_trinary_minmax = caps.amd_shader_trinary_minmax;
    const auto& float2 = instance.GetShaderAtomicFloat2Features();
    // The feature bit counts only together with the capability flag. The same pairing guards the
    // workgroup layout and shader clock features below.
    p.support_buffer_fp32_atomic_min_max =
        caps.shader_atomic_float2 && float2.shaderBufferFloat32AtomicMinMax;
    p.support_image_fp32_atomic_min_max =
        caps.shader_atomic_float2 && float2.shaderImageFloat32AtomicMinMax;
    p.support_buffer_int64_atomics = vk12.shaderBufferInt64Atomics;
    p.support_shared_int64_atomics = vk12.shaderSharedInt64Atomics;
    // Only the 16-bit access feature is looked at; the 8-bit one plays no part in this flag.
    p.support_explicit_workgroup_layout =
        caps.workgroup_memory_explicit_layout && instance.GetWorkgroupMemoryExplicitLayoutFeatures()
                                                     .workgroupMemoryExplicitLayout16BitAccess;
    p.support_explicit_vertex_parameter = caps.amd_shader_explicit_vertex_parameter;
    p.support_fragment_shader_barycentric = caps.fragment_shader_barycentric;
    p.support_subgroup_clock =
        caps.shader_clock && instance.GetShaderClockFeatures().shaderSubgroupClock;
    p.emulate_integer_clamp = false;
    p.origin_lower_left = false;
    // Without an override, an NVIDIA device gets exactly one of this flag and
    // interpolated_integer_fix: this one when fragment shader barycentrics are there, the fix when
    // they are not. Other drivers get neither.
    p.nvidia_barycentric = caps.fragment_shader_barycentric && nvidia;
    p.interpolated_integer_fix = interp_int_fix != nullptr
                                     ? interp_int_fix[0] == '1'
                                     : !caps.fragment_shader_barycentric && nvidia;
    p.nvidia_or_driver_28 = nvidia || driver_28;
    // Emulation needs both conditions: the format cannot be sampled on this device, and the
    // process is not set to treat it as unorm instead.
    p.emulate_snorm_2101010 =
        !instance.IsFormatSupported(vk::Format::eA2B10G10R10SnormPack32,
                                    vk::FormatFeatureFlagBits2::eSampledImage) &&
        !Instance::Snorm2101010AsUnorm();
    // Offset alignments of 1, 2 and 4 bytes count as small; 16, for example, sets the flag.
    p.large_storage_buffer_alignment = limits.minStorageBufferOffsetAlignment > 4;
    p.driver_28 = driver_28;
    p.nvidia_driver = nvidia;
    p.nvidia_driver_extra = nvidia;
    p.support_stencil_export = caps.shader_stencil_export;
    p.lighting_test_dref = (LightingTest::Current() & LightingTest::Dref) != 0;
    p.profile_word = 4;
    return p;
}

// Some fields come from the profile rather than from the capabilities, so that the graphics key
// and the shader compiler agree on them. The profile must therefore be complete before this is
// called.
GraphicsKeyDevice GraphicsKeyDeviceFor(const Instance& instance, const Shader::Profile& profile) {
    const Capabilities& caps = instance.Caps();
    GraphicsKeyDevice device;
    device.tessellation_shader = instance.GetFeatures().tessellationShader;
    device.geometry_shader = instance.GetFeatures().geometryShader;
    device.vertex_input_dynamic_state = caps.vertex_input_dynamic_state;
    device.depth_clip_control = caps.depth_clip_control;
    device.nv_framebuffer_mixed_samples = caps.nv_framebuffer_mixed_samples;
    device.amd_mixed_attachment_samples = caps.amd_mixed_attachment_samples;
    device.nvidia_driver = profile.nvidia_driver;
    device.explicit_vertex_parameter = profile.support_explicit_vertex_parameter;
    device.fragment_shader_barycentric = profile.support_fragment_shader_barycentric;
    // The limit counts scalar components and a location holds four, so 64 components give 16
    // locations.
    device.geometry_input_locations = instance.GetLimits().maxGeometryInputComponents / 4;
    return device;
}

// Replaces the key builder, or drops it when the source is null. Until a source is set, the two
// refresh methods below answer false and BuildRuntimeInfo asserts. The source is not owned here
// and has to stay alive while it is set.
void PipelineCache::SetProgramSource(ProgramSource* source) {
    program_source = source;
    key_builder =
        source != nullptr
            // Draws are chosen for object-motion capture while its positions
            // are being written.
            ? std::make_unique<GraphicsKeyBuilder>(GraphicsKeyDeviceFor(instance, profile), *source,
                                                   &Shader::MotionVectors::positions_address)
            : nullptr;
}

bool PipelineCache::RefreshGraphicsKey(PipelineSelection& selection) {
    return key_builder != nullptr && key_builder->RefreshGraphicsKey(selection);
}

bool PipelineCache::RefreshGraphicsStages(PipelineSelection& selection) {
    return key_builder != nullptr && key_builder->RefreshGraphicsStages(selection);
}

// Returns a reference, so there is no "not ready" answer as in the refresh methods; a missing key
// builder is a hard error.
const Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(PipelineSelection& selection,
                                                           Shader::HwStage hw, Shader::SwStage sw) {
    ASSERT_MSG(key_builder != nullptr, "No shader programs for the graphics key");
    return key_builder->BuildRuntimeInfo(selection, hw, sw);
}

// Liverpool may be null, which leaves regs null as well. The cache path is derived from
// device_identity and members are initialised in declaration order, so the class has to declare
// the identity before the path.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 buffer_page_bits)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance, &scheduler.GetMasterSemaphore(), DescriptorHeapSizes, kSetsPerPool},
      compiler_pool{8}, regs{liverpool != nullptr ? &liverpool->regs : nullptr},
      driver{PipelineDriver::ForDevice(instance.GetDevice())},
      device_identity{DriverCache::IdentityOf(instance.GetProperties())},
      driver_cache_path{DriverCache::FilePath(device_identity)},
      binary_folder{Storage::GameCacheFolder(Storage::CacheFolder::PipelineBinaries)} {
    const vk::Device device = instance.GetDevice();
    // The profile has to be filled in before ShaderPrograms receives it on the next line.
    profile = BuildProfile(instance, buffer_page_bits, std::getenv("TARVEX_INTERP_INT_FIX"));
    shader_programs = std::make_unique<ShaderPrograms>(device, profile);
    // Hands out this object while the two worker pools are still to be created further down.
    shader_programs->SetBackground(this);

    std::vector<u8> initial_data;
    if (DriverCache::Enabled()) {
        // With the driver cache disabled the data stays empty and the main cache starts out empty.
        initial_data =
            DriverCache::Read(driver_cache_path, device_identity, DriverCache::LimitBytes())
                .payload;
    }
    pipeline_cache = CreateCache(device, initial_data);

    const WorkerCounts counts = WorkerCountsFor(Host::AffinityCpuCount());
    // One cache per compile worker, found by worker index in CacheForThisThread. The vector must
    // reach its full size before the pools start, because workers read it without a lock and
    // growing it would move its elements.
    for (u32 i = 0; i < counts.compile; ++i) {
        vk::PipelineCache cache;
        const vk::PipelineCacheCreateInfo info{};
        ASSERT_MSG(device.createPipelineCache(&info, nullptr, &cache) == vk::Result::eSuccess,
                   "Failed to create compiler pipeline cache");
        worker_caches.emplace_back(
            cache, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                       device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER});
    }
    // Seeded before any pool exists: a merge needs its destination to
    // itself, and a worker's build may use its cache from the first job on.
    selection.regs = regs;
    sync_budget = &SyncBuildBudget::Process();
    SeedWorkerCaches();
    capture_compiler = std::make_unique<AsyncCompiler>(
        counts.capture, kCaptureQueue,
        NameWorkers("port:ShaderCapture", Common::ThreadPriority::High));
    compile_compiler = std::make_unique<AsyncCompiler>(
        counts.compile, kCompileQueue,
        NameWorkers("port:ShaderCompile", Common::ThreadPriority::Low));
    LOG_INFO(LogClass, "port: async graphics compilation ready ({} capture, {} compile workers)",
             counts.capture, counts.compile);
    // The object's address is the registration's tag, and the callback captures it too. The
    // destructor clears the registration under the same tag before it frees anything.
    SetCompilerStatsReporter(this, [this] { PrintCompilerStats(); });

    if (DriverCache::Enabled()) {
        // Started last, because the thread reads the main cache and the worker caches through
        // SaveDriverCache and needs both complete.
        StartDriverCacheSaver();
    }
}

PipelineCache::~PipelineCache() {
    StopWarmUp();
    shader_programs->SetMetaSource({});
    meta_prefetch.reset();
    ClearCompilerStatsReporter(this);
    // Queued work runs and is published before the records are freed, and
    // the workers' caches are merged before the last save.
    FinishCompilations();
    ReportShaderSources();
    pending_graphics.clear();
    pending_compute.clear();
    graphics_pipelines.clear();
    compute_pipelines.clear();
    retired_pipelines.clear();
    // Joining the thread first keeps a periodic save from overlapping the final one. It also
    // leaves driver_cache_saver null, which is what the save below passes on.
    StopDriverCacheSaver();
    // Without the cache folder (said when it could not be made) there is
    // nowhere to save.
    if (Common::FS::UserFolderMade(Common::FS::PathType::CacheDir)) {
        SaveDriverCache();
    }

    // No worker may outlive the caches it compiles into.
    capture_compiler.reset();
    compile_compiler.reset();
    worker_caches.clear();
    pipeline_layout.reset();
    pipeline_cache.reset();
}

// A pool worker whose index is in range gets its own cache, so workers do not compete for one.
// With 8 worker caches, worker 3 gets the fourth, while a thread outside the pools or an index of
// 8 gets the main cache. The handle is borrowed.
vk::PipelineCache PipelineCache::CacheForThisThread() const {
    if (AsyncCompiler::on_worker && AsyncCompiler::worker_index < worker_caches.size()) {
        return *worker_caches[AsyncCompiler::worker_index];
    }
    return *pipeline_cache;
}

// Uses the driver table built once in the constructor instead of looking it up per call. Callers
// have to check the result: on a thread with g_pipeline_restore_only set, a missing binary gives
// PipelineCompileRequired and a null pipeline.
CachedPipeline PipelineCache::CreateGraphicsPipeline(const vk::GraphicsPipelineCreateInfo& info,
                                                     std::span<const u8, GraphicsKeyBytes> key) {
    return CreateCachedGraphicsPipeline(driver, instance.GetDevice(), CacheForThisThread(), info,
                                        key, instance.GetPipelineBinaryKey(), binary_folder);
}

CachedPipeline PipelineCache::CreateComputePipeline(const vk::ComputePipelineCreateInfo& info,
                                                    u64 key) {
    return CreateCachedComputePipeline(driver, instance.GetDevice(), CacheForThisThread(), info,
                                       key, instance.GetPipelineBinaryKey(), binary_folder);
}

// The main cache comes first, then the workers' caches by index, so 8 workers give 9 handles. They
// are borrowed and valid only while this object keeps the caches.
std::vector<vk::PipelineCache> PipelineCache::AllDriverCaches() const {
    std::vector<vk::PipelineCache> caches{*pipeline_cache};
    for (const vk::UniquePipelineCache& cache : worker_caches) {
        caches.push_back(*cache);
    }
    return caches;
}

// Takes the same arguments as SaveDriverCache and differs only in the DriverCache function called.
// The saver pointer is null when no save thread is running.
bool PipelineCache::SaveDriverCacheUnchecked() {
    return DriverCache::SaveUnchecked(instance.GetDevice(), AllDriverCaches(), driver_cache_path,
                                      driver_cache_saver.get(), DriverCache::LimitBytes());
}

bool PipelineCache::SaveDriverCache() {
    return DriverCache::Save(instance.GetDevice(), AllDriverCaches(), driver_cache_path,
                             driver_cache_saver.get(), DriverCache::LimitBytes());
}

void PipelineCache::StartDriverCacheSaver() {
    driver_cache_saver = std::make_unique<DriverCache::Saver>();
    // The Saver must be stored before the thread starts, since SaverLoop dereferences
    // driver_cache_saver right away.
    driver_cache_saver->thread = std::thread{[this] { SaverLoop(); }};
}

void PipelineCache::StopDriverCacheSaver() {
    // Makes the call harmless when the thread was never started or has already been stopped.
    if (!driver_cache_saver) {
        return;
    }
    {
        // The flag is set under the mutex so that the loop either sees it before it sleeps or is
        // already waiting when the notify comes. Without the lock the notify could fall between
        // the two and be lost until the deadline.
        std::scoped_lock lock{driver_cache_saver->mutex};
        driver_cache_saver->stop = true;
    }
    driver_cache_saver->cv.notify_all();
    if (driver_cache_saver->thread.joinable()) {
        // May wait for a save in progress. The Saver can be freed only afterwards, because the
        // loop holds a reference to it and to its mutex.
        driver_cache_saver->thread.join();
    }
    driver_cache_saver.reset();
}

void PipelineCache::SaverLoop() {
    // Static, so the environment variable is read once per process.
    static const u32 interval_s =
        DriverCache::ParseSaveSeconds(std::getenv("TARVEX_DRIVER_CACHE_SAVE_S"));
    Common::SetCurrentThreadName("port:DriverCacheSaver");
    DriverCache::Saver& saver = *driver_cache_saver;
    std::unique_lock lock{saver.mutex};
    while (!saver.stop) {
        // Counted from the end of the previous save: with an interval of 60 s and a save of 5 s,
        // saves start 65 s apart. Being a fixed point in time, it is not pushed back by spurious
        // wake-ups.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{interval_s};
        // True means a stop was asked for, and the loop leaves without saving because the
        // destructor does the last save. False means the deadline passed.
        if (saver.cv.wait_until(lock, deadline, [&saver] { return saver.stop; })) {
            break;
        }
        // Released during the save so that StopDriverCacheSaver can set the flag meanwhile; the
        // loop condition sees it once the lock is taken again.
        lock.unlock();
        SaveDriverCache();
        lock.lock();
    }
}

} // namespace Vulkan
