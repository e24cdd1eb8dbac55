// Construction, destruction, the hooks and thread identity.

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdlib>

#include "common/emulator_settings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_switches.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

namespace {

// Matches the plain function pointer the shader side calls, which carries no object, so it goes
// through the memory manager's singleton. One mapped byte at the address is enough.
bool ValidImageAddress(u64 address) {
    return Core::MemoryManager::Instance()->IsValidGpuMapping(address, 1);
}

// Returns 0 when there is no command processor, so callers treat 0 as no thread.
u32 LoadThreadId(const AmdGpu::Liverpool* liverpool, std::size_t which) {
    if (liverpool == nullptr) {
        return 0;
    }
    // Written once by the command processor's thread as it starts.
    u32& id = const_cast<u32&>(liverpool->gpu_thread_ids[which]);
    // Relaxed order is enough because only the id itself is used, with no other data published
    // through it.
    return std::atomic_ref<u32>(id).load(std::memory_order_relaxed);
}

} // namespace

// Members are built in their declared order. The buffer cache is handed a reference to the texture
// cache before that one exists, so its constructor must not use it yet. The pipeline cache comes
// after the buffer cache because it asks it for BlockBits.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{this},
      buffer_cache{instance, scheduler, runtime, liverpool_, texture_cache, page_manager},
      texture_cache{instance, scheduler, runtime, liverpool_, buffer_cache, page_manager},
      liverpool{liverpool_}, memory{Core::MemoryManager::Instance()},
      pipeline_cache{instance, scheduler, liverpool_, buffer_cache.BlockBits()} {
    GpuProfiler::Init(instance, scheduler);
    host_markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    textures = std::make_unique<TextureBindingState>();
    if (BindHelperWanted()) {
        bind_helper.Start();
    }
    pipeline_cache.SetProgramSource(&pipeline_cache.Programs());
    draw_preparation = std::make_unique<Vulkan::DrawPreparation>(pipeline_cache);
    scene_targets = std::make_unique<SceneTargets>(instance, scheduler, runtime, texture_cache);
    object_motion = std::make_unique<ObjectMotion>(instance, scheduler);
    camera_motion = std::make_unique<CameraMotion>(instance, scheduler, texture_cache, runtime);
    // A plain pointer that owns nothing; the object stays owned by this class.
    camera_motion->object_motion = object_motion.get();
    temporal_upscaler = std::make_unique<TemporalUpscaler>(instance, scheduler, texture_cache,
                                                           runtime, *camera_motion, *scene_targets);
    // With the null GPU the command processor is not pointed at this object, and the flag tells
    // the destructor whether there is anything to withdraw.
    if (liverpool != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->rasterizer = this;
        attached_to_liverpool = true;
    }
    memory->SetRasterizer(this);
    Shader::g_valid_image_address = &ValidImageAddress;
    if (DrawPipeWanted()) {
        StartDrawPipe();
    }
    runtime.SetPreBarrierHook(&Rasterizer::JoinBindHelper, this);
    // Runs as a submission is made: pending barriers are recorded while the command buffer can
    // still take them, then the arena binds are added to the submit information.
    scheduler.SetPreSubmitHook([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache.SubmitPendingArenaBinds(info);
    });
}

// The hooks point at this object: they are withdrawn first, once the work
// recorded through them is submitted and done.
Rasterizer::~Rasterizer() {
    // The draw pipe stops before anything its recording thread could use is taken away.
    StopDrawPipe();
    // Each registration is cleared only if it still names this object, so one made later by
    // another rasterizer survives. The flag is tested first because ForgetLiverpool leaves the
    // pointer null.
    if (attached_to_liverpool && liverpool->rasterizer == this) {
        liverpool->rasterizer = nullptr;
    }
    if (memory->Rasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
    if (Shader::g_valid_image_address == &ValidImageAddress) {
        Shader::g_valid_image_address = nullptr;
    }
    runtime.FlushBarriers();
    // The last submission still goes through the pre-submit hook, so the hook may be removed only
    // after this returns.
    scheduler.Finish();
    scheduler.SetPreSubmitHook({});
    runtime.SetPreBarrierHook(nullptr, nullptr);
    pending_writes.Clear();
}

// Asked several times per draw: the thread's id is taken once (a system
// call otherwise).
bool Rasterizer::OnStageA() const {
    static thread_local const u32 self = u32(gettid());
    const u32 id = LoadThreadId(liverpool, 1);
    // An id of 0 means the command processor's thread has not announced itself, and then no thread
    // matches.
    return id != 0 && id == self;
}

// The texture-binding helper counts as GPU side: when it faults on a
// watched page it must not post to the command processor and wait, since
// the recording thread may be waiting for it.
bool Rasterizer::IsGpuSideThread() {
    return OnStageA() || DrawPipe::on_stage_b || BindHelper::on_helper;
}

// With a draw pipe only the recording thread's id matches, and without one only the command
// processor's. This is narrower than IsGpuSideThread, which accepts both and the helper too.
bool Rasterizer::IsGpuSideThreadId(u32 thread_id) const {
    if (draw_pipe != nullptr) {
        return thread_id != 0 && thread_id == draw_pipe->StageBThreadId();
    }
    return thread_id != 0 && thread_id == GetGpuCommandProcessorThreadId();
}

u32 Rasterizer::GetGpuCommandProcessorThread() const {
    return LoadThreadId(liverpool, 0);
}

// Slot 1 holds the kernel thread id, the one OnStageA compares with gettid; slot 0 is returned by
// the getter above.
u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return LoadThreadId(liverpool, 1);
}

// A pipe can exist and still go unused: host markers or its bit in the disabled-optimisations mask
// send the work the direct way.
bool Rasterizer::UseDrawPipe() const {
    return draw_pipe != nullptr && !host_markers && (DisabledOptimizations() & NoDrawPipeBit) == 0;
}

bool Rasterizer::DrawPipeWanted() const {
    return RasterizerSwitches::DrawPipeWanted(std::getenv("TARVEX_DRAW_PIPE"),
                                              RasterizerSwitches::ProcessorCount());
}

bool Rasterizer::BindHelperWanted() const {
    return RasterizerSwitches::BindHelperWanted(std::getenv("TARVEX_TEXTURE_HELPER"));
}

// The hook takes a plain function and a context pointer; the context is the object the constructor
// registered.
void Rasterizer::JoinBindHelper(void* rasterizer) {
    static_cast<Rasterizer*>(rasterizer)->bind_helper.Join();
}

// Looks in the draw that PreparedScope has set for the time of its recording. Outside such a scope
// the pointer is null and so is the result.
const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& info) const {
    return FindPreparedStage(recording_prepared, info);
}

// Null is an ordinary answer that callers must handle: no prepared draw, preparation switched off
// by mask bit 12, or no stage that fits.
const PreparedStage* Rasterizer::FindPreparedStage(const PreparedDraw* prepared,
                                                   const Shader::Info& info) {
    constexpr u64 NoPreparedStagesBit = u64{1} << 12;
    if (prepared == nullptr || (DisabledOptimizations() & NoPreparedStagesBit) != 0) {
        return nullptr;
    }
    for (u32 i = 0; i < std::min<u32>(prepared->stage_count, 6); ++i) {
        const PreparedStage& stage = prepared->stages[i];
        // A stage is matched by the address of its program's info, not by content. The resource
        // counts must agree as well: a stage prepared with 3 images is passed over once the info
        // lists 4.
        if (stage.program != nullptr && &stage.program->info == &info &&
            stage.image_count == info.images.size() &&
            stage.sampler_count == info.samplers.size() &&
            stage.buffer_count == info.buffers.size()) {
            return &stage;
        }
    }
    return nullptr;
}

} // namespace Vulkan
