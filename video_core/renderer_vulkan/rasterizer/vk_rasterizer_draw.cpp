// Draw and dispatch entries: the filter of special draws, the pipeline
// lookups and the one small command each draw or dispatch records.

#include <atomic>
#include <cstdlib>
#include <utility>

#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// Whether the override copy of one aspect applies (dirty and valid forced,
// a read surface with a format, a different write surface).
bool OverrideCopy(const AmdGpu::Regs& regs, u32 dirty_bit, u32 valid_bit, u32 read, u32 format,
                  u32 write) {
    // The forced dirty and valid bits must both be set for the aspect. Equal read and write bases
    // give false, as there is nothing to copy, and FilterDraw then lets the draw go on as an
    // ordinary one.
    const u32 override_word = regs.reg_array[DbRenderOverride];
    const u32 read_base = regs.reg_array[read];
    const u32 write_base = regs.reg_array[write];
    return Bit(override_word, dirty_bit) && Bit(override_word, valid_bit) && read_base != 0 &&
           format != 0 && write_base != 0 && write_base != read_base;
}

// One warning per reason for work that is dropped because a later piece
// of the renderer is missing.
void WarnOnce(std::atomic_flag& flag, const char* text) {
    // test_and_set returns the earlier state, so exactly one caller per flag sees false and logs.
    // Relaxed order is enough because the flag guards no other data.
    if (!flag.test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "{}", text);
    }
}

// One flag per reason, so that a warning about one does not silence the other.
std::atomic_flag warned_stride;
std::atomic_flag warned_square;

// The index count a face pixel shader's draws must have, or 0.
u32 FaceIndexCount(u64 vs, u64 ps) {
    // The vertex program is matched first, then the pixel program. A result of 0 means the pair is
    // not listed, and UseFaceDepth rejects it before comparing counts.
    if (vs == 0xE4FEE1C) {
        switch (ps) {
        case 0xF5C17EEC:
        case 0x2108015:
            return 38166;
        case 0xA54A188:
            return 33354;
        default:
            return 0;
        }
    }
    // This vertex program counts only while the secondary switch is on. With it on, pixel program
    // 0x39E98E7C gives 33522; with it off, the same pair falls through to 0.
    if (vs == 0x418001F4 && WyFaceDepth::SecondaryEnabled()) {
        return ps == 0x39E98E7C ? 33522 : ps == 0xDC16510F ? 38166 : 0;
    }
    return 0;
}

// Faces drawn with a less-or-equal test and no depth writes over a bound
// depth buffer, with the listed index counts, take the variant pipeline.
bool UseFaceDepth(const GraphicsPipeline& pipeline, const AmdGpu::Regs& regs, bool indexed) {
    const Shader::Info* vs = pipeline.Stage(std::size_t(Shader::SwStage::Vertex));
    const Shader::Info* ps = pipeline.Stage(std::size_t(Shader::SwStage::Fragment));
    // The variant pipeline must exist and both stages must be present, as their hashes are read
    // below. Draws without indices are turned away too.
    if (!pipeline.FaceDepthPipeline() || vs == nullptr || ps == nullptr || !indexed) {
        return false;
    }
    const u32 control = regs.reg_array[DbDepthControl];
    const u32 count = FaceIndexCount(vs->pgm_hash, ps->pgm_hash);
    // Instance counts 0 and 1 both pass, as DrawRecord draws at least one instance. A depth
    // control of 0x32 passes: bit 1 is set, bit 2 is clear and bits 4 to 6 hold 3. With 0x36, bit
    // 2 enables depth writes and the draw keeps its normal pipeline.
    return count != 0 && regs.reg_array[VgtNumInstances] < 2 &&
           regs.reg_array[VgtNumIndices] == count && Bit(control, 1) && !Bit(control, 2) &&
           ((control >> 4) & 7) == 3 && regs.reg_array[DbZReadBase] != 0 &&
           (regs.reg_array[DbZInfo] & 3) != 0;
}

bool SquarePassSwitch() {
    // The environment is read once, at the first call, and later changes to the variable have no
    // effect. The pass is on when the variable is unset and off when its value starts with 0.
    static const bool on = [] {
        const char* value = std::getenv("TARVEX_SQUARE_PASS");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

} // namespace

void PatchShadowUserData(u64 program_hash, std::span<u32> flat_buffer) {
    constexpr u32 Value = 0x7F80000F;
    // Flat buffers of other programs are left as they are. DispatchRecord calls this before it
    // binds resources, so that the patched words are the ones the pipeline reads.
    if (program_hash != 0x9846AAFF && program_hash != 0x8EA0EF5B) {
        return;
    }
    for (const std::size_t dword : {std::size_t{4}, std::size_t{1}}) {
        // Each index is checked by itself, so a short buffer is patched in part: with 3 words,
        // word 1 is written and word 4 is passed over.
        if (flat_buffer.size() > dword) {
            flat_buffer[dword] = Value;
        }
    }
}

const AmdGpu::Regs& Rasterizer::CurrentRegs() const {
    // A register set installed in stage_regs takes precedence over the live one. Code that can run
    // while recording a posted draw should read registers through here, since the live set may
    // have moved on.
    return stage_regs != nullptr ? *stage_regs : liverpool->regs;
}

const AmdGpu::ComputeProgram& Rasterizer::CurrentComputeProgram() const {
    if (stage_cs != nullptr) {
        return *stage_cs;
    }
    // A negative current queue is raised to 0, which keeps the array index valid.
    const s32 queue = std::max(liverpool->current_queue.load(), 0);
    return liverpool->gpu_queues[queue].compute_program;
}

// Returns true when the draw should go on as a normal draw. Special passes are carried out or
// dropped here and return false, so callers ask before they look up a pipeline. The tests run in
// order, and the first that matches decides.
bool Rasterizer::FilterDraw() {
    const AmdGpu::Regs& regs = CurrentRegs();
    // The mode sits in bits 4 to 6: a register value of 0x30 gives mode 3, a resolve.
    const u32 mode = (regs.reg_array[CbColorControl] >> 4) & 7;
    if (mode == 5) {
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        ScopedMarkerInsertColor("FmaskDecompress", 0, false);
        EliminateFastClear();
        return false;
    }
    if (mode == 3) {
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        Resolve();
        return false;
    }
    if (mode == 2) {
        EliminateFastClear();
        return false;
    }
    if (regs.reg_array[VgtPrimitiveType] == 0) {
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        ScopedMarkerInsertColor("PrimitiveTypeNone", 0, false);
        return false;
    }
    const bool depth =
        OverrideCopy(regs, 27, 29, DbZReadBase, regs.reg_array[DbZInfo] & 3, DbZWriteBase);
    const bool stencil = OverrideCopy(regs, 28, 30, DbStencilReadBase,
                                      regs.reg_array[DbStencilInfo] & 1, DbStencilWriteBase);
    // The copy replaces the draw only in mode 0. In other modes that get this far, the draw goes
    // on even if the override bits are set.
    if (mode == 0 && (depth || stencil)) {
        LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
        DepthStencilCopy(depth, stencil);
        return false;
    }
    return true;
}

// Ends the binding state of one draw or dispatch, after its commands are recorded or when it is
// given up partway. Without it, the next one would inherit this one's images, buffers and flags.
void Rasterizer::ResetBindings(bool compute) {
    const vk::PipelineStageFlags2 stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                  : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const VideoCore::ImageId id : binding.bound_images) {
        // A lookup during the draw may have replaced the image.
        if (!texture_cache.IsImageLive(id)) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        // The state is stored in the image itself, so clearing the list alone would leave the
        // image marked as bound for the next draw.
        image.binding_state = 0;
    }
    binding.bound_images.clear();
    for (const BoundBuffer& bound : binding.bound_buffers) {
        // Accesses are reported here, after the work, while the bind steps ask IsBufferAccessed
        // beforehand. A draw's own buffers therefore do not count as earlier accesses while it is
        // still being bound.
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stage, bound.access);
    }
    if (binding.uses_dma) {
        buffer_cache.MarkDmaBuffersAccessed(stage);
        binding.uses_dma = false;
    }
    binding.bound_buffers.clear();
    binding.barrier_pending = false;
    ReleaseBoundImages();
}

// Gives the pipeline for a second pass over the same geometry, or null when one pass must do.
// DrawRecord and RecordIndirectDraws run it right after the main pass.
vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline& pipeline) const {
    const vk::Pipeline square = pipeline.SquaringPipeline();
    if (!square || !SquarePassSwitch()) {
        return {};
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 control = regs.reg_array[DbDepthControl];
    const bool depth_buffer =
        regs.reg_array[DbZReadBase] != 0 && (regs.reg_array[DbZInfo] & 3) != 0;
    // Writing needs the test enabled, the write bit set and a depth buffer bound. With a buffer
    // bound, control 0x6 counts as writing and 0x2 does not; with no buffer, neither does.
    const bool writes_depth = Bit(control, 1) && Bit(control, 2) && depth_buffer;
    // The second pass must meet the same depth and stencil contents as the first. If the first
    // could change them, the repeated geometry might pass or fail differently, so the square pass
    // is refused.
    if (Bit(control, 0) == 0 && !writes_depth) {
        return square;
    }
    WarnOnce(warned_square, "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
    return {};
}

// The index range of an indexed draw: the buffer cache's copy of the guest
// indices, or its null index buffer when they are not mapped.
bool Rasterizer::ResolveIndexBuffer(u32 first_index, bool indirect) {
    const AmdGpu::Regs& regs = CurrentRegs();
    const bool wide = (regs.reg_array[VgtDmaIndexType] & 3) != 0;
    const u32 index_size = wide ? 4 : 2;
    // The address is joined from 8 high bits and the low word, with bit 0 cleared so that it is
    // aligned for 16-bit indices.
    const u64 base =
        (u64(regs.reg_array[VgtDmaBaseHi] & 0xFF) << 32) | (regs.reg_array[VgtDmaBase] & ~1u);
    // An indirect draw's index count lies in its argument record, not in the registers, so the
    // maximum size register bounds the range instead.
    const u32 count = indirect ? regs.reg_array[VgtDmaMaxSize] : regs.reg_array[VgtNumIndices];
    index_binding.type = wide ? vk::IndexType::eUint32 : vk::IndexType::eUint16;
    // The first index is folded into the address, which is why DrawRecord passes 0 as first index
    // to drawIndexed. Index 100 with 16-bit indices moves the start by 200 bytes.
    const u64 address = base + u64(first_index) * index_size;
    u64 bytes = base != 0 ? memory->ClampRangeSize(address, u64(count) * index_size) : 0;
    // Partial indices at the end of the mapped range are dropped: 7 mapped bytes hold three 16-bit
    // indices, so 6 bytes remain. The upper limit keeps the size within u32 and a multiple of both
    // index sizes.
    bytes = std::min<u64>(bytes - bytes % index_size, 0xFFFFFFFFu & ~3u);
    if (bytes == 0) {
        // The null index buffer (all zero indices) stands in; with
        // maintenance6 a null handle does.
        index_binding.buffer = buffer_cache.GetNullIndexBuffer();
        index_binding.offset = 0;
        if (index_binding.buffer == nullptr) {
            index_binding.count = count != 0 ? 0 : ~0u;
            return true;
        }
        const u64 size = index_binding.buffer->SizeBytes();
        // The null index buffer is tracked like any other buffer, so an earlier write to it still
        // leads to a barrier before the draw reads indices.
        binding.barrier_pending |= runtime.IsBufferAccessed(index_binding.buffer, 0, size, false);
        binding.bound_buffers.push_back(
            {index_binding.buffer, 0, u32(size), vk::AccessFlagBits2::eIndexRead});
        index_binding.count = count != 0 ? u32(size / index_size) : ~0u;
        return true;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, u32(bytes), VideoCore::ObtainBufferFlags::None);
    // The one failure of this method. Unmapped indices are not a failure, since the null index
    // buffer serves them above.
    if (buffer == nullptr) {
        return false;
    }
    binding.barrier_pending |= runtime.IsBufferAccessed(buffer, offset, bytes, false);
    binding.bound_buffers.push_back({buffer, offset, u32(bytes), vk::AccessFlagBits2::eIndexRead});
    index_binding.buffer = buffer;
    index_binding.offset = offset;
    index_binding.count = count != 0 ? u32(bytes / index_size) : ~0u;
    return true;
}

void Rasterizer::EmitIndexBuffer() {
    const vk::Buffer buffer =
        index_binding.buffer != nullptr ? index_binding.buffer->Handle() : vk::Buffer{};
    // Handle, offset and type are captured by value, so the command does not depend on
    // index_binding, which the next draw overwrites.
    scheduler.Record([handle = buffer, offset = index_binding.offset, type = index_binding.type](
                         vk::CommandBuffer cmd) { cmd.bindIndexBuffer(handle, offset, type); });
}

void Rasterizer::Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) {
    PortStats::draws.fetch_add(1, std::memory_order_relaxed);
    // A true result means the draw was taken over by the pipe, and nothing more may be done with
    // it here. Otherwise the pipe is drained and this thread records the draw itself.
    if (liverpool != nullptr && PostedDraw(is_indexed, index_offset, prepared)) {
        return;
    }
    DrainDrawPipe(DrainDraw, __LINE__, "draw");
    FrameCapture::Poll();
    scheduler.PopPendingOperations();
    // The filter comes before the test for zero indices, so a resolve or clear elimination is
    // still carried out when the draw has no vertices.
    if (liverpool == nullptr || !FilterDraw()) {
        return;
    }
    if (liverpool->regs.reg_array[VgtNumIndices] == 0) {
        return;
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline({}, ReadySlot(prepared));
    if (prepared != nullptr) {
        draw_preparation->Count(pipeline_cache.used_prepared_draw == prepared);
    }
    // A null pipeline may still be pending, so it gets a second chance here. If that fails too,
    // the draw is dropped before anything has been bound, and there is nothing to reset.
    if (pipeline == nullptr && (pipeline = ResolvePendingGraphics(nullptr)) == nullptr) {
        return;
    }
    DrawRecord(pipeline, pipeline_cache.used_prepared_draw, is_indexed, index_offset);
}

void Rasterizer::DrawIndirect(bool is_indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, u16 vertex_offset_location,
                              u16 instance_offset_location) {
    if (liverpool != nullptr &&
        PostedDrawIndirect(is_indexed, {base + offset, count_address, stride, max_count},
                           {vertex_offset_location, instance_offset_location, 0})) {
        return;
    }
    DrainDrawPipe(DrainDraw, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (liverpool == nullptr || !FilterDraw()) {
        return;
    }
    // The locations of the vertex and instance offsets take part in the pipeline lookup, as an
    // indirect draw has its offsets in GPU memory rather than in the registers.
    const DrawIndirectParams params{vertex_offset_location, instance_offset_location, 0};
    const GraphicsPipeline* pipeline =
        ResolvePendingGraphics(pipeline_cache.GetGraphicsPipeline(params));
    if (pipeline == nullptr) {
        return;
    }
    DrawIndirectRecord(pipeline, is_indexed, {base + offset, count_address, stride, max_count});
}

void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool indexed, u32 first_index) {
    // Holds the prepared draw for the length of this method, so every early return below releases
    // it too.
    const PreparedScope scope{*this, prepared};
    // The GPU thread's entry points poll before posting; the recording
    // thread does it here, before the draw takes its capture number.
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
    }
    DiagPassBoundary(false);
    DetectFrameStart();
    motion_capture = pipeline->GetKey().object_motion != 0;
    motion_layout_key = 0;
    PrepareRenderState(pipeline);
    // Offers BindResources what it needs to resolve the vertex and index buffers along the way. If
    // it did, done is set and the result is used below; if not, they are resolved after
    // BeginRendering.
    overlapped_inputs = {pipeline, indexed, first_index};
    const bool bound = BindResources(pipeline);
    // Taken out and cleared in one step, before any return, so that no pointer to this pipeline is
    // left for a later bind.
    const OverlappedInputs inputs = std::exchange(overlapped_inputs, {});
    if (!bound || binding.refused) {
        ResetBindings(false);
        return;
    }
    // Vertex and index data are obtained ahead of the rendering scope so
    // that their uploads and barriers come before the draw.
    const RenderState state = BeginRendering(pipeline);
    const bool resolved = inputs.done ? inputs.resolved
                                      : ResolveVertexBuffers(pipeline) &&
                                            (!indexed || ResolveIndexBuffer(first_index, false));
    if (!resolved) {
        ResetBindings(false);
        return;
    }
    EmitVertexBuffers();
    if (indexed) {
        EmitIndexBuffer();
    }
    // Attachment layout changes are among the barriers and must precede
    // the rendering scope.
    runtime.FlushBarriers();
    ScaleViewportPushData();
    // Comes before the pipeline's BindResources, as do the viewport changes, so that the push data
    // is final when it is handed over.
    GateObjectMotion(pipeline, indexed, first_index);
    pipeline->BindResources(binding.set_writes, binding.push_data);
    const AmdGpu::Regs& regs = CurrentRegs();
    const bool face = UseFaceDepth(*pipeline, regs, indexed);
    const vk::Pipeline handle = face ? pipeline->FaceDepthPipeline() : pipeline->Handle();
    if (!handle) {
        ResetBindings(false);
        return;
    }
    ChooseJitter(pipeline, true);
    UpdateDynamicState(pipeline, indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
    const u32 count = regs.reg_array[VgtNumIndices];
    // A register value of 0 still draws one instance.
    const u32 instances = std::max(1u, regs.reg_array[VgtNumInstances]);
    const u32 vertex_offset = regs.reg_array[VgtIndxOffset];
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    const Shader::Info* ps = pipeline->Stage(std::size_t(Shader::SwStage::Fragment));
    if (WyFaceDepth::Enabled() && ps != nullptr) {
        const u32 control = regs.reg_array[DbDepthControl];
        const GraphicsPipelineKey& key = pipeline->GetKey();
        const u64 index_address = indexed ? (u64(regs.reg_array[VgtDmaBaseHi] & 0xFF) << 32 |
                                             (regs.reg_array[VgtDmaBase] & ~1u))
                                          : 0;
        WyFaceDepth::LogDraw(vs != nullptr ? vs->pgm_hash : 0, ps->pgm_hash, indexed, count,
                             instances, key.max_samples, key.depth_sample_count, Bit(control, 1),
                             Bit(control, 2), (control >> 4) & 7, face, index_address, false);
    }
    // Values are captured rather than registers, so the commands stay right if the registers
    // change before they run. The main pass goes first and the square pass, when there is one,
    // repeats the same draw.
    scheduler.Record([indexed, count, instances, vertex_offset, handle,
                      square = SquarePass(*pipeline)](vk::CommandBuffer cmd) {
        for (const vk::Pipeline pass : {handle, square}) {
            if (!pass) {
                continue;
            }
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pass);
            if (indexed) {
                // The offset register is added to each index and is signed: 0xFFFFFFFF becomes -1.
                // Without indices, the same register gives the first vertex.
                cmd.drawIndexed(count, instances, 0, s32(vertex_offset), 0);
            } else {
                cmd.draw(count, instances, vertex_offset, 0);
            }
        }
    });
    CaptureDraw(pipeline, count, instances);
    ResetBindings(false);
    scheduler.KickRecording(false);
}

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                                    const IndirectDraw& args) {
    // Only the argument records' own sizes are understood.
    if (args.stride != (indexed ? 20u : 16u)) {
        WarnOnce(warned_stride, "Indirect draw dropped: its argument stride is neither 16 "
                                "(draws) nor 20 (indexed draws)");
        return;
    }
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
    }
    // A game may draw its display pass indirectly: that draw starts the
    // frame as a direct one does.
    DetectFrameStart();
    motion_capture = false;
    motion_layout_key = 0;
    PrepareRenderState(pipeline);
    // Multiplied in 64 bits, since the product can pass 32: 0x10000000 records of 20 bytes make
    // 0x140000000. Such a size is refused below, as the cast to u32 would quietly shorten it.
    const u64 bytes = u64(args.stride) * args.draw_count;
    if (!BindIndirectDrawInputs(pipeline, indexed) || bytes == 0 || bytes > 0xFFFFFFFFull) {
        ResetBindings(false);
        return;
    }
    const auto [arguments, argument_offset] = BindIndirectBuffer(args.argument_address, u32(bytes));
    if (arguments == nullptr) {
        ResetBindings(false);
        return;
    }
    const RenderState state = BeginRendering(pipeline);
    // Filled step by step and copied whole into the recorded command. A null count buffer, left so
    // when there is no count address, makes RecordIndirectDraws use the argument count as it is.
    IndirectDrawCall call{};
    call.indexed = indexed;
    call.draws = args.draw_count;
    if (args.count_address != 0) {
        const auto [counts, offset] = BindIndirectBuffer(args.count_address, 4);
        if (counts == nullptr) {
            ResetBindings(false);
            return;
        }
        call.count_buffer = counts->Handle();
        call.count_offset = offset;
    }
    // Must follow BindIndirectDrawInputs, which sets the index binding for this draw. Draws
    // without indices read no index buffer and use the guest's arguments directly.
    std::tie(call.source, call.source_offset) =
        indexed ? ClampIndexedIndirect(arguments, argument_offset, args.argument_address,
                                       args.draw_count, args.stride)
                : std::pair{arguments->Handle(), argument_offset};
    // The clamp pass ends any rendering scope; the scope this draw records
    // in opens after it, with the dynamic state.
    call.handle = EmitIndirectDrawBindings(pipeline, indexed);
    if (!call.handle) {
        ResetBindings(false);
        return;
    }
    ChooseJitter(pipeline, false);
    UpdateDynamicState(pipeline, indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
    // A clamped copy is packed at 20 bytes per record.
    call.stride = call.source == arguments->Handle() ? args.stride : 20;
    call.square = SquarePass(*pipeline);
    RecordIndirectDraws(call);
    CaptureDraw(pipeline, 0, 0);
    ResetBindings(false);
    scheduler.KickRecording(false);
}

// The draw's resources and its vertex and index buffers; false when any is
// refused.
bool Rasterizer::BindIndirectDrawInputs(const GraphicsPipeline* pipeline, bool indexed) {
    if (!BindResources(pipeline) || binding.refused) {
        return false;
    }
    // Passes 0 as first index, because each argument record holds its own and the whole index
    // range has to be bound.
    return ResolveVertexBuffers(pipeline) && (!indexed || ResolveIndexBuffer(0, true));
}

// A buffer the draw reads its arguments or count from, bound for indirect
// command reads; null when it cannot be obtained.
std::pair<const VideoCore::Buffer*, u64> Rasterizer::BindIndirectBuffer(u64 address, u32 bytes) {
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, bytes, VideoCore::ObtainBufferFlags::None);
    if (buffer == nullptr) {
        return {nullptr, 0};
    }
    binding.barrier_pending |= runtime.IsBufferAccessed(buffer, offset, bytes, false);
    // The entry lets ResetBindings report the read as an indirect command read. The barrier flag
    // above covers earlier writes, such as a dispatch that produced the arguments.
    binding.bound_buffers.push_back(
        {buffer, offset, bytes, vk::AccessFlagBits2::eIndirectCommandRead});
    return {buffer, offset};
}

// The vertex and index buffers, the barriers and the pipeline's resources,
// ahead of the rendering scope; the pipeline's handle, null when it has none.
vk::Pipeline Rasterizer::EmitIndirectDrawBindings(const GraphicsPipeline* pipeline, bool indexed) {
    if (indexed) {
        EmitIndexBuffer();
    }
    EmitVertexBuffers();
    runtime.FlushBarriers();
    ScaleViewportPushData();
    pipeline->BindResources(binding.set_writes, binding.push_data);
    return pipeline->Handle();
}

void Rasterizer::RecordIndirectDraws(const IndirectDrawCall& call) {
    scheduler.Record([call](vk::CommandBuffer cmd) {
        for (const vk::Pipeline pass : {call.handle, call.square}) {
            if (!pass) {
                continue;
            }
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pass);
            // With a count buffer, the GPU reads the number of draws from it and call.draws is the
            // upper limit. Without one, exactly call.draws records are drawn.
            if (call.count_buffer && call.indexed) {
                cmd.drawIndexedIndirectCount(call.source, call.source_offset, call.count_buffer,
                                             call.count_offset, call.draws, call.stride);
            } else if (call.count_buffer) {
                cmd.drawIndirectCount(call.source, call.source_offset, call.count_buffer,
                                      call.count_offset, call.draws, call.stride);
            } else if (call.indexed) {
                cmd.drawIndexedIndirect(call.source, call.source_offset, call.draws, call.stride);
            } else {
                cmd.drawIndirect(call.source, call.source_offset, call.draws, call.stride);
            }
        }
    });
}

void Rasterizer::DispatchDirect() {
    PortStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    if (liverpool != nullptr && PostedDispatch(nullptr)) {
        return;
    }
    DrainDrawPipe(DrainRasterizer, __LINE__, "DispatchDirect");
    if (liverpool == nullptr) {
        return;
    }
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline != nullptr) {
        DispatchRecord(pipeline);
    }
}

void Rasterizer::DispatchIndirect(u64 base, u32 offset, u32 size) {
    // Reuses the indirect draw's fields for a dispatch: no count address, the argument size in the
    // place of the stride, and one record.
    const IndirectDraw posted{base + offset, 0, size, 1};
    if (liverpool != nullptr && PostedDispatch(&posted)) {
        return;
    }
    DrainDrawPipe(DrainRasterizer, __LINE__, "DispatchIndirect");
    if (liverpool == nullptr) {
        return;
    }
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline != nullptr) {
        DispatchIndirectRecord(pipeline, base + offset, size);
    }
}

void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    FrameCapture::Poll();
    // A dispatch ends any G-buffer pass: its constants are no camera block.
    gbuffer_pass = false;
    scheduler.PopPendingOperations();
    DiagPassBoundary(true);
    const Shader::Info* info = pipeline->Stage(std::size_t(Shader::SwStage::Compute));
    const u64 hash = info != nullptr ? info->pgm_hash : 0;
    if (temporal_upscaler->enabled) {
        temporal_upscaler->OnDispatch(hash);
    }
    // A program handled on the host is finished here. Nothing has been bound yet, so there are no
    // bindings to reset.
    if (info != nullptr && ExecuteShaderHLE(*info, CurrentRegs(), CurrentComputeProgram(), *this)) {
        return;
    }
    if (info != nullptr) {
        // The flat buffer is the program's own (or this thread's snapshot of
        // it), refreshed for every dispatch; the pipeline only reads it.
        const std::span<const u32> flat = info->CurrentFlatBuffer();
        PatchShadowUserData(info->pgm_hash, {const_cast<u32*>(flat.data()), flat.size()});
        if (hash == 0x9846AAFF || hash == 0x8EA0EF5B) {
            FillEvsmHtile(*info);
        }
    }
    if (!BindResources(pipeline)) {
        return;
    }
    // A bind that could not be completed, or a pipeline without a handle,
    // records nothing and leaves no binding behind.
    if (binding.refused || !pipeline->Handle()) {
        ResetBindings(true);
        return;
    }
    if (binding.barrier_pending) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a rendering scope, so an open one is ended first.
    scheduler.EndRendering();
    const AmdGpu::ComputeProgram& cs = CurrentComputeProgram();
    LabelDispatch(hash, cs.dim_x, cs.dim_y, cs.dim_z);
    pipeline->BindResources(binding.set_writes, binding.push_data);
    CaptureDispatch(hash, cs.dim_x, cs.dim_y, cs.dim_z);
    scheduler.Record([handle = pipeline->Handle(), x = cs.dim_x, y = cs.dim_y,
                      z = cs.dim_z](vk::CommandBuffer cmd) {
        // With full barriers on, the dispatch is fenced on both sides: it waits for all earlier
        // work, and later work waits for it.
        const bool full = Scheduler::FullBarriers();
        if (full) {
            Scheduler::RecordFullBarrier(cmd);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmd.dispatch(x, y, z);
        if (full) {
            Scheduler::RecordFullBarrier(cmd);
        }
    });
    FinishDispatch(hash);
}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size) {
    // As a direct dispatch, it ends any G-buffer pass.
    gbuffer_pass = false;
    scheduler.PopPendingOperations();
    DiagPassBoundary(true);
    if (!BindResources(pipeline)) {
        return;
    }
    // The command reads three 32-bit group counts, so fewer than 12 bytes of arguments cannot be
    // used.
    if (binding.refused || !pipeline->Handle() || size < 12) {
        ResetBindings(true);
        return;
    }
    const auto [arguments, offset] =
        buffer_cache.ObtainBuffer(address, size, VideoCore::ObtainBufferFlags::None);
    if (arguments == nullptr) {
        ResetBindings(true);
        return;
    }
    binding.barrier_pending |= runtime.IsBufferAccessed(arguments, offset, size, false);
    binding.bound_buffers.push_back(
        {arguments, offset, size, vk::AccessFlagBits2::eIndirectCommandRead});
    // Tested after the argument buffer is added, so that a barrier needed for the arguments alone
    // is flushed as well.
    if (binding.barrier_pending) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    pipeline->BindResources(binding.set_writes, binding.push_data);
    scheduler.Record(
        [handle = pipeline->Handle(), buffer = arguments->Handle(), offset](vk::CommandBuffer cmd) {
            const bool full = Scheduler::FullBarriers();
            if (full) {
                Scheduler::RecordFullBarrier(cmd);
            }
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            cmd.dispatchIndirect(buffer, offset);
            if (full) {
                Scheduler::RecordFullBarrier(cmd);
            }
        });
    ResetBindings(true);
    scheduler.KickRecording(false);
}

} // namespace Vulkan
