// Resource binding: every stage's buffers in the numbering the recompiler
// gave the shaders, with the push constants that go with them.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <span>

#include "common/log.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// 96 bytes: six planes of four 32-bit registers, read as one run that starts at PaClUcp0X.
constexpr u32 ClipPlaneBytes = 6 * 16;
// Shared memory stands in for workgroup memory of every group of the
// dispatch; a guest's group counts could ask for far more than any stream
// slice holds.
constexpr u64 SharedMemoryCap = 16ull << 20;
// Two programs whose written buffers NoteGuestBuffer keeps synchronised even when their info
// doesn't report float min/max atomics.
constexpr u32 KeepSyncedHashA = 0x7b1b18c9;
constexpr u32 KeepSyncedHashB = 0x7550d841;

// Reinterprets the register's bits rather than converting the number: 0x3F800000 gives 1.0, where
// a cast would give 1065353216.
float AsFloat(u32 word) {
    return std::bit_cast<float>(word);
}

// Handed to FinishBind, which sets it at the first refused bind; it is not cleared here, so later
// refusals stay silent.
std::atomic_flag warned_capacity;

// The process-wide set of (slot, program) pairs warned about.
bool FirstMisalignment(u64 key) {
    // The lock guards the set against binds on several threads. Keys are not removed, so the set
    // grows by one entry for each new pair and insert reports true just once per key.
    static std::mutex mutex;
    static std::set<u64> warned;
    std::scoped_lock lock{mutex};
    return warned.insert(key).second;
}

// A G-buffer pass's vertex constants in the capture: their first floats
// tell which object a draw placed.
void NoteGBufferVertexBuffer(Core::MemoryManager& memory, u64 hash, u32 slot, u64 address, u64 size,
                             u32 stride) {
    // Zeroed first, so floats past the mapped part print as 0: with 8 readable bytes the note
    // shows two real values and then 0 0.
    std::array<float, 4> first{};
    const u64 readable = std::min<u64>(memory.ClampRangeSize(address, size), sizeof(first));
    memory.CopySparseMemory(address, reinterpret_cast<u8*>(first.data()), readable);
    std::array<char, 192> text{};
    std::snprintf(text.data(), text.size(),
                  "\n  gb vs %08x slot %u at %#llx size %u stride %u: %g %g %g %g", u32(hash), slot,
                  static_cast<unsigned long long>(address), u32(size), stride, double(first[0]),
                  double(first[1]), double(first[2]), double(first[3]));
    FrameCapture::Note(text.data());
}

} // namespace

// Clears the whole push block, not only the viewport part. It has to run before any buffer is
// bound, because the buffers' offsets are added to the same block afterwards.
void Rasterizer::FillViewportPushData() {
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 vte = regs.reg_array[PaClVteCntl];
    // Scale and offset registers lie in the order x scale, x offset, y scale, y offset, and bit n
    // of the control word enables register n.
    const auto reg = [&](u32 offset) { return AsFloat(regs.reg_array[PaClVportXScale + offset]); };
    Shader::PushData& push = binding.push_data;
    push = {};
    // A disabled term falls back to the identity, scale 1 and offset 0. With control bits 0101
    // both scales come from the registers and both offsets are 0.
    push.xscale = Bit(vte, 0) ? reg(0) : 1.0f;
    push.xoffset = Bit(vte, 1) ? reg(1) : 0.0f;
    push.yscale = Bit(vte, 2) ? reg(2) : 1.0f;
    push.yoffset = Bit(vte, 3) ? reg(3) : 0.0f;
    push.motion_params_address =
        Shader::MotionVectors::params_address.load(std::memory_order_relaxed);
    push.motion_positions_address =
        Shader::MotionVectors::positions_address.load(std::memory_order_relaxed);
}

// Hands a constant buffer to the camera tracker if it could be the camera's block: exactly the
// right size, bound in a G-buffer pass and mapped over its full length. Both the ring copies and
// the ordinary guest buffers are offered here.
void Rasterizer::OfferCameraBlock(u64 address, u64 size) {
    // The size comparison comes first as the cheapest filter. A partly mapped range is turned away
    // because the local block below is not initialised, and a short copy would leave its tail
    // undefined.
    if (size != CameraMotion::BlockBytes || !gbuffer_pass ||
        !memory->IsValidGpuMapping(address, size) ||
        memory->ClampRangeSize(address, size) != size) {
        return;
    }
    // A copy: the block is guest memory that the game may be writing.
    std::array<float, CameraMotion::BlockFloats> block;
    memory->CopySparseMemory(address, reinterpret_cast<u8*>(block.data()), size);
    camera_motion->OnConstants(block);
}

// A copy of the first bytes the capture shows, of the mapped part only: the
// rest of a buffer may lie past its mapping.
void Rasterizer::CaptureGuestBuffer(u64 hash, u32 slot, u64 address, u64 size) {
    // The capture state is tested first, so outside a capture a bind pays for one relaxed load and
    // touches no guest memory.
    if (FrameCapture::state.load(std::memory_order_relaxed) == 0 || address == 0 || size == 0 ||
        !memory->IsValidGpuMapping(address, 1)) {
        return;
    }
    const u64 mapped = memory->ClampRangeSize(address, size);
    std::array<u8, FrameCapture::MaxBufferBytes> bytes{};
    // The copy stops at the smaller of the mapped part and the local array.
    memory->CopySparseMemory(address, bytes.data(), std::min(mapped, u64{bytes.size()}));
    // The length passed on is the whole mapped size, which can be larger than the number of bytes
    // held in the array.
    FrameCapture::Buffer(hash, slot, address, bytes.data(), mapped);
}

// Recomputed at each bind and stored even when it is 0, so the bias of a G-buffer draw does not
// carry over to the next draw or dispatch.
void Rasterizer::ChooseSceneLodBias(const Pipeline* pipeline) {
    // Bit 57 of the disabled-optimisations mask keeps the bias off.
    constexpr u64 NoSceneLodBias = u64{1} << 57;
    constexpr int GBufferTargets = 5;
    float bias = 0.0f;
    // Null for a compute pipeline, which therefore takes a bias of 0.
    const auto* graphics = dynamic_cast<const GraphicsPipeline*>(pipeline);
    // Counts the written targets, wherever they sit in the mask: 0x1F has five bits set and takes
    // the upscaler's bias, 0x0F has four and keeps 0.
    if (graphics != nullptr && (DisabledOptimizations() & NoSceneLodBias) == 0 &&
        std::popcount(graphics->GetKey().written_targets_mask) >= GBufferTargets) {
        bias = temporal_upscaler->SceneMipBias();
        // The upscaler's bias, not the per-draw one: other draws take 0
        // without a line of their own.
        static float printed = 0.0f;
        if (bias != printed) {
            std::printf("Upscaler: scene texture LOD bias %.2f\n", double(bias));
            printed = bias;
        }
    }
    scene_lod_bias.store(bias, std::memory_order_release);
}

// Sets up the state shared by both paths, then binds either in parallel or stage by stage below.
// False from the first test means the work was already done as a transfer. The serial path returns
// true even when the bind was refused, so a caller must also look at binding.refused.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    // A compute dispatch that only copies or clears a surface is done as a
    // transfer; nothing is bound for it.
    if (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
        IsComputeImageClear(pipeline)) {
        return false;
    }
    // The reset comes before everything that fills the binding state; the push data is written
    // next, and the stage loop then adds to it.
    binding.Reset();
    ReportHelperStats();
    FillViewportPushData();
    ChooseSceneLodBias(pipeline);
    textures->ResetBind();
    const auto* compute = dynamic_cast<const ComputePipeline*>(pipeline);
    // Set for graphics too, to null, so that the fallback images of an earlier dispatch are not
    // used by a draw.
    textures->fallback = compute != nullptr ? compute->FallbackImages() : nullptr;
    if (HelperEligible(pipeline)) {
        return BindResourcesParallel(pipeline);
    }
    ++textures->binds_serial;
    // One set of counters for all stages, not one per stage: if the first stage binds three
    // buffers, the next stage's numbers go on after them. The stage order and the order within a
    // stage must therefore match the shaders' numbering.
    Shader::Backend::Bindings bindings{};
    for (std::size_t sw = 0; sw < 6; ++sw) {
        const Shader::Info* info = pipeline->Stage(sw);
        // An absent stage uses up no binding numbers.
        if (info == nullptr) {
            continue;
        }
        // The refusal is already recorded by the callee, so leaving the loop is enough.
        if (!ReserveStageWrites(*info)) {
            break;
        }
        const PreparedStage* stage = FindPreparedStage(*info);
        BindBuffers(*info, stage, bindings, binding.push_data, binding.write_count);
        // BindBuffers returns nothing and reports failure through binding.refused, while
        // BindTextures reports it by its result. Buffers go first because both draw on the same
        // counters.
        if (binding.refused || !BindTextures(*info, stage, bindings, binding.write_count,
                                             binding.barrier_pending, false)) {
            binding.refused = true;
            break;
        }
        // One stage that uses device addresses is enough to make FinishBind synchronise for the
        // whole draw.
        binding.uses_dma |= info->uses_dma != 0;
    }
    // Reached after a refusal as well, since that is where the warning is given.
    FinishBind(warned_capacity);
    return true;
}

// Makes room for one descriptor write per buffer, image and sampler of the stage. With 10 writes
// present, a stage of 4 buffers, 3 images and 2 samplers brings the list to 19.
bool Rasterizer::ReserveStageWrites(const Shader::Info& info) {
    const std::size_t total = info.buffers.size() + info.images.size() + info.samplers.size();
    // Tested before the resize, so a refused stage leaves the list as it was and its user data is
    // not noted. Samplers count against the combined limit too.
    if (binding.set_writes.size() + total > BindingState::MaxBuffers + BindingState::MaxImages) {
        binding.refused = true;
        return false;
    }
    binding.set_writes.resize(binding.set_writes.size() + total);
    NoteUserData(info);
    return true;
}

// Closes a bind once all stages are through, or after the first refusal.
void Rasterizer::FinishBind(std::atomic_flag& warned) {
    if (binding.refused) {
        // test_and_set returns the earlier value, so only the first refusal under this flag gets
        // past the test.
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan", "Work dropped: its resources could not all be bound");
        }
        return;
    }
    // Done once per draw however many stages need it, and skipped for refused work. The result is
    // ORed in so that a barrier already found necessary is not forgotten.
    if (binding.uses_dma) {
        binding.barrier_pending |= buffer_cache.SynchronizeDmaBuffers();
    }
}

namespace {

// The form Vulkan prescribes for a null buffer descriptor: with a null handle the offset must be 0
// and the range VK_WHOLE_SIZE. It relies on the nullDescriptor feature.
vk::DescriptorBufferInfo NullBufferDescriptor() {
    return {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
}

void WarnMisalignedBuffer(const Shader::Info& info, const Shader::BufferResource& resource,
                          const AmdGpu::Buffer& sharp, u32 buffer_index) {
    // The slot goes into the key's top byte, so slot 1 flips bit 56 of the hash. The number is the
    // running buffer index over all stages, not the position in this stage's list.
    if (!FirstMisalignment((u64(buffer_index) << 56) ^ info.pgm_hash)) {
        return;
    }
    LOG_WARNING("Render.Vulkan",
                "Buffer binding in shader {:#x} isn't dword aligned: slot {} address "
                "{:#x} stride {} records {} element size {} dfmt {} nfmt {} types "
                "{:#x} formatted {} written {}",
                info.pgm_hash, buffer_index, sharp.Address(), sharp.GetStride(), sharp.num_records,
                sharp.ElementSizeBytes(), u32(sharp.GetDataFmt()), u32(sharp.GetNumberFmt()),
                resource.used_types, resource.is_formatted != 0, resource.is_written != 0);
}

// The stage's flat user-data buffer, copied into the stream buffer.
vk::DescriptorBufferInfo FlatBufferDescriptor(const Shader::Info& info, u32 buffer_index,
                                              VideoCore::StreamBuffer& stream, u64 alignment) {
    const std::span<const u32> flat = info.CurrentFlatBuffer();
    if (flat.empty()) {
        return NullBufferDescriptor();
    }
    // The stream aligns the copy itself, so the descriptor can use the offset as it is and the
    // shader needs no correction in the push data.
    const u64 offset = stream.Copy(flat.data(), flat.size_bytes(), alignment);
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        // Address 0 is passed because this data has no guest address of its own.
        FrameCapture::Buffer(info.pgm_hash, buffer_index, 0, flat.data(), flat.size_bytes());
    }
    return {stream.Handle(), offset, flat.size_bytes()};
}

// Zeroed stream space standing in for the dispatch's workgroup memory.
vk::DescriptorBufferInfo SharedMemoryDescriptor(const AmdGpu::ComputeProgram& cs,
                                                VideoCore::StreamBuffer& stream, u64 alignment) {
    // Widening the first factor makes the whole product 64-bit: 4096 x 4096 x 256 groups is 2^32,
    // which would wrap to 0 in 32 bits.
    const u64 groups = u64(cs.dim_x) * cs.dim_y * cs.dim_z;
    const u64 wanted = groups * cs.SharedMemSize();
    // At most a quarter of the stream, so one dispatch can't take it all. 4096 groups of 32 KiB
    // want 128 MiB and get no more than 16 MiB. The floor of 4 covers a product of zero, as Vulkan
    // allows no empty range.
    const u64 size = std::max<u64>(4, std::min({wanted, SharedMemoryCap, stream.SizeBytes() / 4}));
    const auto [pointer, offset] = stream.Map(size, alignment, true);
    // Stream space is reused and may hold old data, so it is cleared between Map and Commit.
    std::memset(pointer, 0, size);
    stream.Commit();
    return {stream.Handle(), offset, size};
}

// The six user clip planes, while any is enabled.
vk::DescriptorBufferInfo ClipPlanesDescriptor(const AmdGpu::Regs& regs,
                                              VideoCore::StreamBuffer& stream, u64 alignment) {
    // The low six bits are the enable bits, one per plane.
    if ((regs.reg_array[PaClClipCntl] & 0x3F) == 0) {
        return NullBufferDescriptor();
    }
    // All six planes are copied even if just one is enabled, so each keeps its fixed place in the
    // buffer.
    const u64 offset = stream.Copy(&regs.reg_array[PaClUcp0X], ClipPlaneBytes, alignment);
    return {stream.Handle(), offset, ClipPlaneBytes};
}

} // namespace

// Binds the stage's buffers in slot order, one descriptor for each. Failure is reported through
// binding.refused; descriptors written before it stay in the lists, so the caller must drop the
// work.
void Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                             u32& write_index) {
    const u64 alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    for (u32 slot = 0; slot < info.buffers.size(); ++slot) {
        // Two separate limits: the descriptor array for the whole draw, and the number of buffer
        // offsets the push data can carry.
        if (binding.buffer_count >= BindingState::MaxBuffers ||
            bindings.buffer >= Shader::PushData::NUM_BUF_OFFSETS) {
            binding.refused = true;
            return;
        }
        // BindResources has reserved the entries beforehand; this keeps the index in range for a
        // caller that has not.
        if (write_index >= binding.set_writes.size()) {
            binding.set_writes.resize(write_index + 1);
        }
        // A ring copy takes precedence over the buffer's kind, so the slot then skips the buffer
        // cache altogether.
        const RingBinding* ring_copy = binding.FindRingCopy(info, slot);
        const vk::DescriptorBufferInfo descriptor =
            ring_copy != nullptr
                ? RingCopyDescriptor(info, slot, *ring_copy, bindings.buffer, push_data)
                : BufferDescriptor(info, stage, slot, bindings.buffer, push_data, alignment);
        // The counters move only here. Until then bindings.buffer is the number this slot will
        // get, which is why the descriptor functions can use it for their push offset.
        WriteBufferDescriptor(descriptor, bindings, write_index);
    }
}

// A constant buffer copied into the ring when the draw was posted: no range
// of the buffer cache is used, so no access is recorded.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo
Rasterizer::RingCopyDescriptor(const Shader::Info& info, u32 slot, const RingBinding& ring_copy,
                               u32 buffer_index, Shader::PushData& push_data) {
    const vk::DescriptorBufferInfo descriptor{binding.ring_buffer, ring_copy.offset,
                                              ring_copy.size};
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0 && constant_ring) {
        FrameCapture::Buffer(info.pgm_hash, slot, ring_copy.address,
                             constant_ring->Mapped() + ring_copy.offset, ring_copy.size);
    }
    // Only guest buffers have an offset in the push data. The ring offset is used directly in the
    // descriptor, so the shader's share is 0. The camera hook gets the guest address, not the
    // place in the ring.
    if (info.buffers[slot].buffer_kind == Shader::BufferKind::Guest) {
        OfferCameraBlock(ring_copy.address, ring_copy.size);
        push_data.AddOffset(buffer_index, 0);
    }
    return descriptor;
}

// The descriptor of buffer slot `slot`, by the kind of buffer it is.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo
Rasterizer::BufferDescriptor(const Shader::Info& info, const PreparedStage* stage, u32 slot,
                             u32 buffer_index, Shader::PushData& push_data, u64 alignment) {
    const Shader::BufferResource& resource = info.buffers[slot];
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
    // Of all kinds only a guest buffer needs the push data: the others start at offset 0 or at
    // stream space requested with the right alignment.
    switch (resource.buffer_kind) {
    case Shader::BufferKind::Guest:
        return GuestBufferDescriptor(info, stage, slot, buffer_index, push_data, alignment);
    case Shader::BufferKind::Flatbuf:
        return FlatBufferDescriptor(info, buffer_index, stream, alignment);
    case Shader::BufferKind::BdaPagetable:
        return PageTableDescriptor();
    case Shader::BufferKind::FaultBuffer:
    case Shader::BufferKind::GdsBuffer:
        return CacheBufferDescriptor(resource);
    case Shader::BufferKind::SharedMemory:
        return SharedMemoryDescriptor(CurrentComputeProgram(), stream, alignment);
    case Shader::BufferKind::ClipPlanes:
        return ClipPlanesDescriptor(CurrentRegs(), stream, alignment);
    default:
        UNREACHABLE_MSG("Unexpected buffer type {}", u32(resource.buffer_kind));
    }
}

// A guest buffer described by a V#: null when it lies below the low limit,
// is empty or unmapped; shortened to its mapped part.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo
Rasterizer::GuestBufferDescriptor(const Shader::Info& info, const PreparedStage* stage, u32 slot,
                                  u32 buffer_index, Shader::PushData& push_data, u64 alignment) {
    const Shader::BufferResource& resource = info.buffers[slot];
    // Takes the V# already fetched for this stage if there is one for the slot; otherwise it is
    // read through the shader info.
    const AmdGpu::Buffer sharp =
        stage != nullptr && stage->buffers != nullptr && slot < stage->buffer_count
            ? stage->buffers[slot]
            : resource.GetSharp(info);
    const u64 address = sharp.Address();
    u64 size = sharp.GetSize();
    // Comes before the checks below and sees the unclamped size, so each receiver has to test the
    // mapping for itself.
    NoteGuestBuffer(info, resource, sharp, buffer_index);
    if (address < LowAddressLimit || size == 0 || !memory->IsValidGpuMapping(address, 1)) {
        return NullBufferDescriptor();
    }
    // The upper cap is there because the size is narrowed to 32 bits when the range is obtained
    // and recorded. A 0x3000-byte buffer with only 0x1000 bytes mapped is logged and bound as
    // 0x1000.
    const u64 clamped = std::min<u64>(memory->ClampRangeSize(address, size), 0xFFFFFFFFu);
    if (clamped != size) {
        LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, clamped,
                  info.pgm_hash);
        size = clamped;
    }
    if (size == 0) {
        return NullBufferDescriptor();
    }
    return ObtainGuestBuffer(info, resource, sharp, buffer_index, size, push_data, alignment);
}

// Who learns of a guest buffer before it is bound: the page kept
// synchronised for float atomics, the camera hook and the frame capture.
[[gnu::always_inline]] inline void
Rasterizer::NoteGuestBuffer(const Shader::Info& info, const Shader::BufferResource& resource,
                            const AmdGpu::Buffer& sharp, u32 buffer_index) {
    const u64 address = sharp.Address();
    const u64 size = sharp.GetSize();
    // Only buffers the shader writes matter here; read-only ones are left out even in the listed
    // programs.
    if (resource.is_written != 0 &&
        (info.uses_buffer_atomic_float_min_max != 0 || info.pgm_hash == KeepSyncedHashA ||
         info.pgm_hash == KeepSyncedHashB)) {
        buffer_cache.KeepPageSynchronized(address, size, info.pgm_hash);
    }
    OfferCameraBlock(address, size);
    if (gbuffer_pass && info.sw_stage == Shader::SwStage::Vertex && address != 0 &&
        FrameCapture::state.load(std::memory_order_relaxed) != 0 &&
        memory->IsValidGpuMapping(address, 1)) {
        NoteGBufferVertexBuffer(*memory, info.pgm_hash, buffer_index, address, size,
                                sharp.GetStride());
    }
    CaptureGuestBuffer(info.pgm_hash, buffer_index, address, size);
}

// The guest range from the buffer cache, its access recorded for the
// draw; the offset's part below the alignment goes to the shader.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo
Rasterizer::ObtainGuestBuffer(const Shader::Info& info, const Shader::BufferResource& resource,
                              const AmdGpu::Buffer& sharp, u32 buffer_index, u64 size,
                              Shader::PushData& push_data, u64 alignment) {
    const u64 address = sharp.Address();
    const bool written = resource.is_written != 0;
    VideoCore::ObtainBufferFlags flags = VideoCore::ObtainBufferFlags::None;
    if (written) {
        flags = flags | VideoCore::ObtainBufferFlags::Written;
    }
    if (resource.is_formatted != 0) {
        flags = flags | VideoCore::ObtainBufferFlags::TexelBuffer;
    }
    // The size fits 32 bits because the caller has clamped it. A null buffer leaves before any
    // offset or access is recorded.
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, u32(size), flags);
    if (buffer == nullptr) {
        return NullBufferDescriptor();
    }
    // Storage descriptors must start at a multiple of the alignment. At alignment 64, offset
    // 0x1234 leaves 52: the descriptor starts at 0x1200 and the shader adds the 52 bytes back.
    const u64 adjust = offset % alignment;
    if (adjust % 4 != 0) {
        WarnMisalignedBuffer(info, resource, sharp, buffer_index);
    }
    // Vulkan lets no device require more than 256 here, so the remainder is at most 255.
    if (adjust < 256) {
        push_data.AddOffset(buffer_index, u32(adjust));
    }
    // The range grows by as much as the start moved down, so its end stays at offset plus size.
    const vk::DescriptorBufferInfo descriptor{buffer->Handle(), offset - adjust, size + adjust};
    vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
    if (written) {
        access |= vk::AccessFlagBits2::eShaderWrite;
        // The shader's write changes guest memory that textures may also be using, so the texture
        // cache is told of the range.
        texture_cache.InvalidateMemoryFromGPU(address, size);
    }
    // The record and the barrier query use the real range, not the one widened for alignment.
    binding.bound_buffers.push_back({buffer, offset, u32(size), access});
    binding.barrier_pending |= runtime.IsBufferAccessed(buffer, offset, size, written);
    return descriptor;
}

// The buffer cache's device-address page table, read only.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo Rasterizer::PageTableDescriptor() {
    const VideoCore::Buffer* table = buffer_cache.GetShaderPageTable();
    const vk::DescriptorBufferInfo descriptor{table->Handle(), 0, table->SizeBytes()};
    // ORed in, since an earlier buffer of the same draw may already have asked for a barrier.
    binding.barrier_pending |= runtime.IsBufferAccessed(table, 0, table->SizeBytes(), false);
    binding.bound_buffers.push_back(
        {table, 0, u32(table->SizeBytes()), vk::AccessFlagBits2::eShaderRead});
    return descriptor;
}

// The buffer cache's fault buffer (always counted as written) or its GDS
// buffer; null without a fault manager.
[[gnu::always_inline]] inline vk::DescriptorBufferInfo
Rasterizer::CacheBufferDescriptor(const Shader::BufferResource& resource) {
    const bool fault = resource.buffer_kind == Shader::BufferKind::FaultBuffer;
    const bool written = resource.is_written != 0;
    VideoCore::FaultManager* faults = buffer_cache.GetFaultManager();
    const VideoCore::Buffer* buffer = fault
                                          ? (faults != nullptr ? faults->GetFaultBuffer() : nullptr)
                                          : &buffer_cache.GetGdsBuffer();
    if (buffer == nullptr) {
        return NullBufferDescriptor();
    }
    // Bound whole and from offset 0, which meets any alignment, so no push offset is needed.
    const vk::DescriptorBufferInfo descriptor{buffer->Handle(), 0, buffer->SizeBytes()};
    binding.barrier_pending |=
        runtime.IsBufferAccessed(buffer, 0, buffer->SizeBytes(), fault || written);
    vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
    if (written) {
        access |= vk::AccessFlagBits2::eShaderWrite;
    }
    binding.bound_buffers.push_back({buffer, 0, u32(buffer->SizeBytes()), access});
    return descriptor;
}

// Every kind is a storage-buffer descriptor at the next binding number.
[[gnu::always_inline]] inline void
Rasterizer::WriteBufferDescriptor(const vk::DescriptorBufferInfo& descriptor,
                                  Shader::Backend::Bindings& bindings, u32& write_index) {
    // The write below keeps a pointer to this entry, so the entry must neither move nor be reused
    // until the descriptor writes have been consumed.
    binding.buffer_infos[binding.buffer_count] = descriptor;
    vk::WriteDescriptorSet& write = binding.set_writes[write_index];
    write = vk::WriteDescriptorSet{{},
                                   bindings.unified,
                                   0,
                                   1,
                                   vk::DescriptorType::eStorageBuffer,
                                   nullptr,
                                   &binding.buffer_infos[binding.buffer_count]};
    // The four counters advance together, once per buffer. They differ in scope: unified is the
    // descriptor's binding number, while bindings.buffer counts buffers alone and selects the
    // offset in the push data.
    ++binding.buffer_count;
    ++write_index;
    ++bindings.unified;
    ++bindings.buffer;
}

} // namespace Vulkan
