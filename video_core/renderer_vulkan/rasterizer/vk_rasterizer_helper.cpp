// The parallel bind: the helper thread binds the textures of a graphics
// draw's stages while this thread binds the same draw's buffers. The helper
// takes only stages whose images are settled in the texture cache; the
// first stage that is not, and every later one, stays with this thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "port/port_copy.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

// Splits one graphics draw's binding between two threads. BindResourcesParallel first walks the
// stages and fixes where each one's descriptors go, so neither thread depends on the other's
// progress. It then posts RunTextureTask, binds buffers and resolves vertex and index inputs,
// joins the helper and binds the texture stages left over. The threads share TextureBindingState:
// the task list is fixed before the post, and the helper's results are read after the join.
// HelperEligible rules out whole draws, TexturesBindableOnHelper single stages.
constexpr u64 HelperOffBits = (u64{1} << 34) | (u64{1} << 10) | (u64{1} << 30);

std::atomic_flag warned_parallel_capacity;

// Only the presence of the variable counts, even if it is empty, and it is looked up once.
bool FrameStats() {
    static const bool set = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    return set;
}

} // namespace

void Rasterizer::ReportHelperStats() {
    if (!FrameStats()) {
        return;
    }
    TextureBindingState& t = *textures;
    const u64 forks = t.binds_parallel + t.binds_partly;
    // Looks at the clock once per 1024 binds, which keeps the cost off the usual path. The
    // counters are reset only after a printout.
    if ((forks + t.binds_serial) % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first pass only starts the clock, so the elapsed time is zero and nothing is printed.
    if (!t.stats_clock_started) {
        t.stats_clock_started = true;
        t.last_stats = now;
    }
    if (now - t.last_stats < std::chrono::seconds(5)) {
        return;
    }
    t.last_stats = now;
    // Keeps the division valid when every bind since the last report was serial.
    const double divisor = double(std::max<u64>(1, forks));
    // Reads and clears in one atomic step, so cycles the helper adds at that moment are not lost.
    const u64 task_cycles = bind_helper.task_cycles.exchange(0);
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork %.0f "
                "cycles helper task, %.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(t.binds_parallel),
                static_cast<unsigned long long>(t.binds_partly),
                static_cast<unsigned long long>(t.binds_serial), double(task_cycles) / divisor,
                double(bind_helper.wait_cycles) / divisor);
    t.binds_parallel = 0;
    t.binds_partly = 0;
    t.binds_serial = 0;
    bind_helper.wait_cycles = 0;
}

// Decides for the whole draw: a single stage with a mip mode or a written guest buffer keeps all
// its stages off the helper. Pipelines that are not graphics pipelines, an active capture and any
// one of the HelperOffBits do the same.
bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    // The capture's image lists are filled on the recording thread only.
    if (!bind_helper.active || dynamic_cast<const GraphicsPipeline*>(pipeline) == nullptr ||
        FrameCapture::state.load(std::memory_order_relaxed) != 0 ||
        (PortCopy::DisabledOptimizations() & HelperOffBits) != 0) {
        return false;
    }
    for (std::size_t sw = 0; sw < 6; ++sw) {
        const Shader::Info* info = pipeline->Stage(sw);
        if (info == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.mip_mode != Shader::MipMode::None) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.buffer_kind == Shader::BufferKind::Guest && buffer.is_written != 0) {
                return false;
            }
        }
    }
    return true;
}

// Runs on the helper before a stage is bound. It accepts the stage if each image will be bound
// null or is already in the cache, live and up to date, so binding it need not create or upload
// anything. A refusal leaves the stage to the recording thread.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage) {
    // The upscaler's sampled redirection records on the recording thread.
    if (temporal_upscaler->SampledRedirected()) {
        return false;
    }
    for (u32 k = 0; k < info.images.size(); ++k) {
        const Shader::ImageResource& resource = info.images[k];
        if (resource.is_written != 0) {
            return false;
        }
        // Prefers the descriptor decoded in advance. The index check guards against a prepared
        // stage with fewer images than the shader lists.
        const AmdGpu::Image sharp =
            stage != nullptr && stage->images != nullptr && k < stage->image_count
                ? stage->images[k]
                : resource.GetSharp(info);
        if (FirstTextureChecks(sharp) ||
            SecondTextureChecks(sharp, memory->IsValidGpuMapping(sharp.Address(), 1))) {
            continue; // bound null there
        }
        const u64 key = stage != nullptr && stage->image_keys != nullptr && k < stage->image_count
                            ? stage->image_keys[k]
                            : TextureKey(sharp, TextureFlagKey(resource));
        const ImageDescEntry& entry = CachedImageDescEntry(sharp, resource, key);
        const VideoCore::ImageInfo& image_info = entry.desc.info;
        // Such images need no cache entry, so they do not hold the stage back.
        if (VideoCore::IsRefusedRequest(image_info) || ImplausibleTexture(image_info)) {
            continue;
        }
        // The order matters: a cached image id means something only for the current registry
        // generation, so generation, null id and liveness are checked before GetImage uses the id.
        if (!memory->IsValidGpuMapping(image_info.guest_address, image_info.guest_size) ||
            entry.generation != texture_cache.RegistryGeneration() ||
            entry.image_id == VideoCore::NullImageId ||
            !texture_cache.IsImageLive(entry.image_id)) {
            return false;
        }
        VideoCore::Image& image = texture_cache.GetImage(entry.image_id);
        texture_cache.TouchImage(image);
        // Scene targets stay on the recording thread: their proxies are
        // filled and resolved there.
        if ((image.binding_state & 0x4) != 0 || !texture_cache.IsUpToDate(entry.image_id) ||
            image.has_scene_proxy != 0) {
            return false;
        }
    }
    return true;
}

// Works through the stages in order and stops at the first one it cannot take, so helper_done
// describes a finished run from the start: a value of 2 means stages 0 and 1 are bound.
void Rasterizer::RunTextureTask(void* rasterizer) {
    Rasterizer& r = *static_cast<Rasterizer*>(rasterizer);
    TextureBindingState& t = *r.textures;
    for (u32 i = 0; i < t.num_texture_tasks; ++i) {
        const TextureTask& task = t.texture_tasks[i];
        if (!r.TexturesBindableOnHelper(*task.info, task.stage)) {
            return;
        }
        // Binding works on copies, so the stored task keeps its starting offsets.
        Shader::Backend::Bindings bindings = task.bindings;
        u32 write_index = task.write_index;
        if (!r.BindTextures(*task.info, task.stage, bindings, write_index, t.helper_barrier_pending,
                            true)) {
            // A refused stage still counts as done. The flag carries the failure to the recording
            // thread, which must not bind the stage again.
            t.helper_refused = true;
        }
        // Relaxed order is enough because the count is read after the join.
        t.helper_done.store(i + 1, std::memory_order_relaxed);
    }
}

// Uses the time while the helper is still running to resolve the draw's vertex and index buffers
// ahead of the draw. Does nothing if no pipeline was announced or the bind is already refused.
void Rasterizer::ResolveOverlappedInputs() {
    constexpr u64 NoOverlappedInputsBit = u64{1} << 35;
    OverlappedInputs& inputs = overlapped_inputs;
    if (inputs.pipeline == nullptr || binding.refused ||
        (PortCopy::DisabledOptimizations() & NoOverlappedInputsBit) != 0) {
        return;
    }
    // The index buffer is tried only if the vertex buffers resolved. done is set either way, so
    // resolved tells success from failure.
    inputs.resolved = ResolveVertexBuffers(inputs.pipeline) &&
                      (!inputs.indexed || ResolveIndexBuffer(inputs.first_index, false));
    inputs.done = true;
    ++overlapped_resolutions;
}

// The return value is true on every path; whether the bind failed is kept in binding.refused.
bool Rasterizer::BindResourcesParallel(const Pipeline* pipeline) {
    TextureBindingState& t = *textures;
    // The helper writes these fields, so they must be reset before the post.
    t.helper_barrier_pending = false;
    t.helper_refused = false;
    t.num_texture_tasks = 0;
    t.helper_done.store(0, std::memory_order_relaxed);
    std::array<TextureTask, 6> buffer_tasks{};
    u32 buffer_task_count = 0;
    Shader::Backend::Bindings running{};
    u32 write = binding.write_count;
    for (std::size_t sw = 0; sw < 6; ++sw) {
        const Shader::Info* info = pipeline->Stage(sw);
        if (info == nullptr) {
            continue;
        }
        if (!ReserveStageWrites(*info)) {
            break;
        }
        const u32 buffers = u32(info->buffers.size());
        const u32 total = buffers + u32(info->images.size() + info->samplers.size());
        const PreparedStage* stage = FindPreparedStage(*info);
        buffer_tasks[buffer_task_count++] = {info, stage, running, write};
        // A stage's buffers come first, then its images and samplers. With 2 buffers, 3 images and
        // 1 sampler starting at 0, textures begin at 2 and the next stage at 6, while the buffer
        // counter moves on by 2.
        t.texture_tasks[t.num_texture_tasks++] = {
            info, stage, {running.unified + buffers, running.buffer + buffers}, write + buffers};
        running.unified += total;
        running.buffer += buffers;
        write += total;
        binding.uses_dma |= info->uses_dma != 0;
    }
    // Ends a refused bind before the helper is started, so there is nothing to join.
    if (binding.refused) {
        FinishBind(warned_parallel_capacity);
        return true;
    }
    bind_helper.Post(&Rasterizer::RunTextureTask, this);
    for (u32 i = 0; i < buffer_task_count && !binding.refused; ++i) {
        TextureTask& task = buffer_tasks[i];
        BindBuffers(*task.info, task.stage, task.bindings, binding.push_data, task.write_index);
    }
    ResolveOverlappedInputs();
    // Reached even when a buffer bind was refused, because the helper may still be using the task
    // list and this object.
    bind_helper.Join();
    // The helper collects barriers in its own flag, so the two threads do not write the same one;
    // they are merged here.
    binding.barrier_pending |= t.helper_barrier_pending;
    const u32 done = t.helper_done.load(std::memory_order_relaxed);
    if (done == t.num_texture_tasks) {
        ++t.binds_parallel;
    } else if (done > 0) {
        ++t.binds_partly;
    } else {
        ++t.binds_serial;
    }
    bool refused = t.helper_refused;
    // Picks up at the first stage the helper left, with the offsets fixed earlier, so the
    // descriptor layout is the same however the work was divided.
    for (u32 i = done; i < t.num_texture_tasks && !refused; ++i) {
        TextureTask& task = t.texture_tasks[i];
        Shader::Backend::Bindings bindings = task.bindings;
        u32 write_index = task.write_index;
        refused = !BindTextures(*task.info, task.stage, bindings, write_index,
                                binding.barrier_pending, false);
    }
    // Both threads counted on local copies, so the total worked out in advance is stored here.
    binding.write_count = write;
    binding.refused |= refused;
    FinishBind(warned_parallel_capacity);
    return true;
}

} // namespace Vulkan
