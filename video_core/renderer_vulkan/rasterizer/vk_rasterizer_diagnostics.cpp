// The rasterizer's diagnostics: debug-utils labels, image dumps at pass
// boundaries, frame-start bookkeeping, the census of each captured pass
// and the GPU profiler's pass labels.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/port_stats.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_debug_markers.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pass_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pass_marking.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// Reports what the rasterizer is doing to debug labels, the frame capture, the image dumps and the
// GPU profiler. FrameCapture::state gates the capture: at 0 DescribePass, CaptureDraw and
// CaptureDispatch return without recording, and the value 2 is what DiagPassBoundary passes on as
// capturing. DescribePass hands the pass's live targets to pass_boundary, NoteEachPassTexture adds
// the textures, and DiagPassBoundary later lets it dump them. MarkPass works apart from this,
// naming passes for the profiler from the same render state and targets.
constexpr u32 CbColor0Attrib = 0xA318 + 5;
constexpr u64 LagReportFrames = 600;

bool LabelsAvailable() {
    // The entry point is null when the debug-utils extension is not loaded, and calling through it
    // would crash. The end and insert calls belong to the same extension, so this one test covers
    // them.
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT != nullptr;
}

} // namespace

bool Rasterizer::PassDumpsOn() {
    // The environment is read once, on the first call; later changes to the variables have no
    // effect.
    static const bool on =
        PassDumpsWanted(std::getenv("TARVEX_DIAG_IMAGES"), std::getenv("TARVEX_DIAG_CS"));
    return on;
}

bool Rasterizer::LabelsWanted(bool from_guest) const {
    // Guest and host labels are switched separately, so a begin and its end must pass the same
    // from_guest; otherwise one of them could be skipped and leave the label stack unbalanced.
    return (from_guest ? guest_markers : host_markers) && LabelsAvailable();
}

void Rasterizer::ScopeMarkerBegin(std::string_view name, bool from_guest) {
    // The drain comes before the label test, so it happens even when no label is recorded.
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopeMarkerBegin");
    if (!LabelsWanted(from_guest)) {
        return;
    }
    // A string_view need not end in a null character, but the Vulkan struct needs a C string; the
    // copy lives until the label is recorded.
    const std::string text{name};
    // Vulkan ignores a label colour whose components are all zero, so the tool picks its own.
    scheduler.CommandBuffer().beginDebugUtilsLabelEXT(
        vk::DebugUtilsLabelEXT{text.c_str(), {0.0f, 0.0f, 0.0f, 0.0f}});
    ++labels_recorded;
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopeMarkerEnd");
    if (!LabelsWanted(from_guest)) {
        return;
    }
    scheduler.CommandBuffer().endDebugUtilsLabelEXT();
    // Counts an end as well as a begin, so a scope that is recorded adds two.
    ++labels_recorded;
}

void Rasterizer::ScopedMarkerInsert(std::string_view name, bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopedMarkerInsert");
    if (!LabelsWanted(from_guest)) {
        return;
    }
    const std::string text{name};
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(
        vk::DebugUtilsLabelEXT{text.c_str(), {0.0f, 0.0f, 0.0f, 0.0f}});
    ++labels_recorded;
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopedMarkerInsertColor");
    if (!LabelsWanted(from_guest)) {
        return;
    }
    const std::string text{name};
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(
        vk::DebugUtilsLabelEXT{text.c_str(), LabelColor(color)});
    ++labels_recorded;
}

void Rasterizer::DiagPassBoundary(bool force) {
    if (!pass_dumps_on) {
        return;
    }
    static const u64 per_draw_target = PerDrawTarget(std::getenv("TARVEX_DIAG_DRAW_TARGET"));
    const bool capturing = FrameCapture::state.load(std::memory_order_relaxed) == 2;
    // The boundary is given the current registers' target signature, so it can compare targets
    // between calls; force is passed through for it to weigh.
    pass_boundary.Boundary(MakeTargetSignature(CurrentRegs()), force, capturing, per_draw_target,
                           [this](VideoCore::ImageId id, const std::string& tag) {
                               // An image noted during the pass may have been dropped from the
                               // cache by the time it is dumped, so its id is tested first.
                               if (texture_cache.IsImageLive(id)) {
                                   texture_cache.DiagDumpImage(id, tag.c_str());
                               }
                           });
}

void Rasterizer::NoteEachPassTexture(std::span<const VideoCore::ImageId> ids) {
    for (const VideoCore::ImageId id : ids) {
        pass_boundary.NoteTexture(id);
    }
}

void Rasterizer::NoteFrameStart() {
    if (GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        profiler->BeginFrame();
    }
    // fetch_add returns the old value, so adding one numbers the first frame 1. The count goes on
    // even when the statistics are off.
    const u64 frame = PortStats::gpu_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    static const bool stats = [] {
        const char* value = std::getenv("TARVEX_BUFFER_STATS");
        // Any value that starts with 1 turns the statistics on; unset, empty or 0 leaves them off.
        return value != nullptr && value[0] == '1';
    }();
    if (!stats) {
        return;
    }
    frame_lag.Note(frame, scheduler.CurrentTick(), [this](u64 tick) {
        // The semaphore is refreshed only if the tick does not already count as free, which saves
        // a query for work known to be finished.
        if (scheduler.IsFree(tick)) {
            return true;
        }
        scheduler.GetMasterSemaphore().Refresh();
        return scheduler.IsFree(tick);
    });
    // Reports at frames 600, 1200 and so on; the flush makes the line appear at once even when
    // stdout is a buffered pipe or file.
    if (frame % LagReportFrames == 0) {
        std::printf("%s\n", frame_lag.TakeReport().c_str());
        std::fflush(stdout);
    }
}

void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& state) {
    GpuProfiler* const profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr) {
        return;
    }
    // The open pass goes on: no new pass, and no timestamp inside it.
    if (scheduler.IsRendering() && scheduler.CurrentRenderState() == state) {
        return;
    }
    PassLabelFields fields;
    fields.width = state.area_width;
    fields.height = state.area_height;
    // A missing stage leaves its hash at the field's default, so depth-only passes still get a
    // label.
    if (const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex))) {
        fields.vs_hash = vs->pgm_hash;
    }
    if (const Shader::Info* ps = pipeline->Stage(std::size_t(Shader::SwStage::Fragment))) {
        fields.ps_hash = ps->pgm_hash;
    }
    // A null or dead id gives no format rather than a lookup of an image that is gone.
    const auto format_of = [this](VideoCore::ImageId id) -> std::optional<vk::Format> {
        if (id == VideoCore::NullImageId || !texture_cache.IsImageLive(id)) {
            return std::nullopt;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        return image.info.pixel_format;
    };
    fields.depth = format_of(render_targets.depth.id);
    fields.color_count = state.num_color;
    // At most eight formats are filled in, while color_count keeps the number as the state gives
    // it.
    for (u32 i = 0; i < std::min<u32>(state.num_color, 8); ++i) {
        fields.colors[i] = format_of(render_targets.color[i].id);
    }
    const u64 id = PassLabelId(fields);
    // The id is derived from the fields, so passes with equal fields share one name and the text
    // is built just the first time.
    if (!profiler->label_names.contains(id)) {
        profiler->label_names.emplace(id, PassLabelText(fields));
    }
    profiler->WriteTimestamp(id);
}

void Rasterizer::DescribePass(const GraphicsPipeline* pipeline, const RenderState& state) {
    if (FrameCapture::state.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    PassCensus::State census;
    std::array<const VideoCore::ImageInfo*, 8> colors{};
    std::array<u64, 8> color_ids{};
    boost::container::static_vector<VideoCore::ImageId, PassBoundary::MaxTargets> targets;
    const u32 count = std::min<u32>(state.num_color, 8);
    for (u32 i = 0; i < count; ++i) {
        const VideoCore::ImageId id = render_targets.color[i].id;
        if (id == VideoCore::NullImageId || !texture_cache.IsImageLive(id)) {
            // A skipped slot stays null in colors and 0 in color_ids, so those keep their slot
            // numbers; target_samples and targets are packed without gaps.
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        colors[i] = &image.info;
        color_ids[i] = image.stable_id;
        // Bits 15 and 16 hold the base-2 logarithm of the count: 0x10000 gives 2, so 1 << 2 = 4
        // samples. With no_msaa set the count is 1 whatever the register says.
        const u32 fragments = (regs.reg_array[CbColor0Attrib + i * CbColorStride] >> 15) & 3;
        census.target_samples.push_back(AmdGpu::no_msaa ? 1 : u8(1u << fragments));
        targets.push_back(id);
    }
    const VideoCore::ImageInfo* depth_info = nullptr;
    u64 depth_stable = 0;
    const VideoCore::ImageId depth_id = render_targets.depth.id;
    const bool has_depth =
        depth_id != VideoCore::NullImageId && texture_cache.IsImageLive(depth_id);
    if (has_depth) {
        VideoCore::Image& image = texture_cache.GetImage(depth_id);
        texture_cache.TouchImage(image);
        depth_info = &image.info;
        depth_stable = image.stable_id;
        const u32 control = regs.reg_array[DbDepthControl];
        const u32 render_control = regs.reg_array[DbRenderControl];
        // The same logarithmic coding, here in bits 2 and 3: 0xC gives 3, so 8 samples.
        census.depth_samples = AmdGpu::no_msaa ? 1 : u8(1u << ((regs.reg_array[DbZInfo] >> 2) & 3));
        census.stencil_test = Bit(control, 0);
        census.stencil_write =
            state.depth_layout == vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
        census.stencil_clear = Bit(render_control, 1);
        // 0 is no clear, 1 a clear, and 2 a clear with depth_clear_from_htile set.
        census.depth_clear = state.clear_depth ? (depth_clear_from_htile ? 2 : 1) : 0;
        census.depth_layout = vk::to_string(state.depth_layout);
        census.depth_width = image.info.width;
        census.depth_height = image.info.height;
        targets.push_back(depth_id);
    }
    census.raster_samples = pipeline->GetKey().max_samples;
    // Comes after the colour and depth blocks because it needs the sample counts they fill in.
    census.sample_mode = static_cast<u8>(
        PassCensus::ChooseSampleMode(census.target_samples, has_depth, census.depth_samples,
                                     instance.Caps().amd_mixed_attachment_samples,
                                     instance.Caps().nv_framebuffer_mixed_samples));
    const u32 input_addr = regs.reg_array[SpiPsInputAddr];
    // Either bit 0 or bit 4 of the register is enough to count as sample shading.
    census.sample_shading = Bit(input_addr, 0) || Bit(input_addr, 4);
    census.feedback = feedback_loop;
    census.area_width = state.area_width;
    census.area_height = state.area_height;
    FrameCapture::BeginPass(colors, color_ids, state.num_color, depth_info, depth_stable,
                            PassCensus::Format(census));
    // Reached only while the capture state is non-zero, so outside a capture the boundary's
    // targets are not updated here.
    pass_boundary.SetTargets({targets.data(), targets.size()});
}

void Rasterizer::CaptureDraw(const GraphicsPipeline* pipeline, u32 count, u32 instances) {
    if (FrameCapture::state.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    const Shader::Info* ps = pipeline->Stage(std::size_t(Shader::SwStage::Fragment));
    const u64 ps_hash = ps != nullptr ? ps->pgm_hash : 0;
    // The sequence number is taken past the state test, so draws outside a capture use none up
    // here. A missing stage is recorded with hash 0.
    FrameCapture::Draw(FrameCapture::flips.load(std::memory_order_relaxed),
                       FrameCapture::draw_seq.fetch_add(1), vs != nullptr ? vs->pgm_hash : 0,
                       ps_hash, count, instances);
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 blend = regs.reg_array[CbBlend0Control];
    // The extra note is for draws with bit 30 of the first blend register set and a first colour
    // target bound.
    if (!Bit(blend, 30) || render_targets.color[0].id == VideoCore::NullImageId) {
        return;
    }
    const u32 depth = regs.reg_array[DbDepthControl];
    char note[128];
    // For blend 0x40000504 this prints src 4, dst 5, func 0. The two digits after z are bits 1 and
    // 2 of the depth control, and the hash is cut to its low 32 bits.
    std::snprintf(note, sizeof(note), "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u",
                  u32(ps_hash), count, blend & 0x1F, (blend >> 8) & 0x1F, (blend >> 5) & 7,
                  u32(Bit(depth, 1)), u32(Bit(depth, 2)));
    FrameCapture::Note(note);
}

void Rasterizer::CaptureDispatch(u64 hash, u32 x, u32 y, u32 z) {
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        // Dispatches are numbered by their own counter, apart from draws, so the two sequences do
        // not give an order between them.
        FrameCapture::Dispatch(FrameCapture::flips.load(std::memory_order_relaxed),
                               FrameCapture::dispatch_seq.fetch_add(1), hash, x, y, z);
    }
}

} // namespace Vulkan
