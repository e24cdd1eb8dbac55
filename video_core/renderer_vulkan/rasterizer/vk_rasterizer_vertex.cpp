// Vertex buffers: the draw's V#s merged into as few guest ranges as
// possible, each obtained once, every binding pointing into its range.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "common/port_stats.h"

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_index_clamp.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// Appends the V#'s binding, pointing into its range. Without a range or a
// buffer (unmapped) it binds nothing; the draw reads zeros.
void AppendVertexBinding(VertexBindings& bindings, const AmdGpu::Buffer& sharp,
                         const VertexRange* range) {
    // The slot is taken before any check, so an unmapped V# still uses one and binding i keeps
    // matching the i-th V# and its vertex description.
    const u32 i = bindings.count++;
    bindings.strides[i] = sharp.GetStride();
    const u64 address = sharp.Address();
    if (address == 0 || sharp.GetSize() == 0 || range == nullptr || range->buffer == nullptr) {
        // The buffer and offset entries keep the values ResolveVertexBuffers reset them to; only
        // the size is filled in.
        bindings.sizes[i] = VK_WHOLE_SIZE;
        return;
    }
    bindings.buffers[i] = range->buffer->Handle();
    // Rebases the guest address onto the host buffer. With a range starting at 0x1000 that sits at
    // offset 0x200 in its buffer, a V# at 0x1040 gets offset 0x240.
    bindings.offsets[i] = address - range->start + range->offset;
    const u64 mapped = range->buffer->SizeBytes() - bindings.offsets[i];
    bindings.sizes[i] = std::min<u64>(sharp.GetSize(), mapped);
}
} // namespace

// Sorts the V#s' half-open guest ranges by start, then folds them in one pass. For example,
// [0x100,0x200), [0x180,0x300), [0x300,0x340) and [0x400,0x500) become [0x100,0x340) and
// [0x400,0x500). The results have no buffer yet; ObtainVertexRange fills that in.
VertexRanges MergeVertexRanges(std::span<const AmdGpu::Buffer> sharps) {
    VertexRanges ranges;
    for (const AmdGpu::Buffer& sharp : sharps) {
        // Null and empty V#s add no range. Once the list is at capacity further V#s are left out
        // too, and bind only if their address falls inside a range another V# produced.
        if (sharp.Address() != 0 && sharp.GetSize() != 0 && ranges.size() < ranges.capacity()) {
            ranges.push_back({sharp.Address(), sharp.Address() + sharp.GetSize()});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const VertexRange& a, const VertexRange& b) { return a.start < b.start; });
    VertexRanges merged;
    for (const VertexRange& range : ranges) {
        // Sorting by start means only the last merged range can overlap the next one. The
        // comparison includes equality, so ranges that merely touch are joined as well.
        if (!merged.empty() && range.start <= merged.back().end) {
            // A range may lie wholly inside the previous one, so the larger end wins; taking the
            // newer end could shrink the merged range.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// Returns false only when a range's buffer could not be obtained, which can leave the bindings
// empty or incomplete. A pipeline without vertex inputs succeeds with nothing bound.
bool Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline) {
    // AppendVertexBinding and the prepared path append to these members, so leftovers from the
    // previous draw must go first.
    vertex_bindings = {};
    vertex_attributes.clear();
    vertex_descriptions.clear();
    if (const PreparedVertexInputs* inputs = UsablePreparedVertexInputs(pipeline)) {
        // The stored hash can be taken as it is, because UsablePreparedVertexInputs has just
        // compared the V#s byte for byte with the current ones.
        vertex_layout_key = inputs->sharps_hash;
        motion_layout_key = motion_capture ? vertex_layout_key : 0;
        return ResolvePreparedVertexBuffers(*inputs);
    }
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> sharps;
    const AmdGpu::Regs& regs = CurrentRegs();
    pipeline->GetVertexInputs(vertex_attributes, vertex_descriptions, divisors, sharps,
                              regs.reg_array[VgtInstanceStepRate0],
                              regs.reg_array[VgtInstanceStepRate1]);
    // The key covers the raw V# bytes, so a change of address, stride or size gives a new key.
    // Zero stands for a draw without vertex buffers.
    vertex_layout_key =
        sharps.empty() ? 0 : XXH3_64bits(sharps.data(), sharps.size() * sizeof(sharps[0]));
    // The object-motion gate keys its draws on the vertex buffers.
    motion_layout_key = motion_capture ? vertex_layout_key : 0;
    if (sharps.empty()) {
        return true;
    }
    VertexRanges ranges = MergeVertexRanges({sharps.data(), sharps.size()});
    // Every range needs its buffer before the loop below, since AppendVertexBinding treats a range
    // without one as unmapped.
    for (VertexRange& range : ranges) {
        if (!ObtainVertexRange(range)) {
            return false;
        }
    }
    for (const AmdGpu::Buffer& sharp : sharps) {
        const u64 address = sharp.Address();
        // Testing the start address is enough: merging put the whole V# into a single range, and
        // merged ranges do not overlap.
        const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const VertexRange& r) {
            return r.start <= address && address < r.end;
        });
        AppendVertexBinding(vertex_bindings, sharp, range == ranges.end() ? nullptr : &*range);
    }
    return true;
}

// Obtains the range's buffer and records the vertex read; false when the
// cache could not give one. A range with nothing mapped stays unbound.
bool Rasterizer::ObtainVertexRange(VertexRange& range) {
    // ObtainBuffer takes a 32-bit size, so the cap keeps the cast below from wrapping a huge range
    // to a small one.
    const u64 size =
        std::min<u64>(memory->ClampRangeSize(range.start, range.end - range.start), 0xFFFFFFFFu);
    if (size == 0) {
        // This counts as success: the buffer stays null, the V#s in this range bind nothing and
        // the draw goes on.
        return true;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(range.start, u32(size), VideoCore::ObtainBufferFlags::None);
    if (buffer == nullptr) {
        return false;
    }
    range.buffer = buffer;
    range.offset = offset;
    // Accumulated with OR, so one range that needs a barrier is enough and later ranges cannot
    // clear the flag.
    binding.barrier_pending |= runtime.IsBufferAccessed(buffer, offset, size, false);
    binding.bound_buffers.push_back(
        {buffer, offset, u32(size), vk::AccessFlagBits2::eVertexAttributeRead});
    return true;
}

// Prepared inputs stand in for the fetch shader's descriptors only where
// they describe the same layout: dynamic vertex input (their bindings carry
// the divisors) and the pipeline's own attribute count.
const PreparedVertexInputs*
Rasterizer::UsablePreparedVertexInputs(const GraphicsPipeline* pipeline) const {
    constexpr u64 NoPreparedInputsBit = u64{1} << 12;
    const PreparedDraw* prepared = recording_prepared;
    if (prepared == nullptr || !prepared->vertex_inputs.valid ||
        (DisabledOptimizations() & NoPreparedInputsBit) != 0 ||
        !instance.Caps().vertex_input_dynamic_state) {
        return nullptr;
    }
    const PreparedVertexInputs& inputs = prepared->vertex_inputs;
    const Shader::Gcn::FetchShaderData& fetch = pipeline->FetchShader();
    // The pipeline's attribute count is capped before it is compared, which also bounds the index
    // into the prepared V# array below.
    const std::size_t count = std::min(fetch.attributes.size(), MaxVertexInputs);
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    if (fetch.size == 0 || count == 0 || inputs.attribute_count != count || vs == nullptr) {
        return nullptr;
    }
    // The V#s are read again now: the guest may have rewritten them since.
    for (std::size_t k = 0; k < count; ++k) {
        const AmdGpu::Buffer sharp = fetch.attributes[k].GetSharp(*vs);
        // One differing byte rejects the whole prepared set, and ResolveVertexBuffers then builds
        // everything from the current descriptors.
        if (std::memcmp(&sharp, &inputs.sharps[k], sizeof(sharp)) != 0) {
            NoteStaleVertexInputs();
            return nullptr;
        }
    }
    return &inputs;
}

// Expects inputs that UsablePreparedVertexInputs has accepted. The ranges come ready from the
// preparation, so no merging is done here, but buffers are still obtained now, as on the other
// path.
bool Rasterizer::ResolvePreparedVertexBuffers(const PreparedVertexInputs& inputs) {
    std::array<VertexRange, MaxVertexBindings> ranges{};
    const u32 range_count = std::min<u32>(inputs.range_count, MaxVertexBindings);
    for (u32 i = 0; i < range_count; ++i) {
        VertexRange& range = ranges[i];
        range.start = inputs.ranges[i].begin;
        range.end = inputs.ranges[i].end;
        if (!ObtainVertexRange(range)) {
            return false;
        }
    }
    u32 next_index = 0;
    for (u32 k = 0; k < inputs.attribute_count; ++k) {
        vertex_attributes.push_back(inputs.attributes[k]);
        vertex_descriptions.push_back(inputs.bindings[k]);
        const AmdGpu::Buffer& sharp = inputs.sharps[k];
        const VertexRange* range = nullptr;
        // Only V#s with an address and a size were given a range index.
        if (sharp.Address() != 0 && sharp.GetSize() != 0) {
            // The index list is packed, so its cursor moves only for V#s that own an entry. For
            // V#s A, null, B with indices {0, 1}, B at k = 2 reads entry 1; advancing on the null
            // one would shift all later bindings.
            const u32 index = inputs.range_indices[next_index++];
            // An index beyond the obtained ranges leaves the binding unbound instead of reading
            // past them.
            range = index < range_count ? &ranges[index] : nullptr;
        }
        AppendVertexBinding(vertex_bindings, sharp, range);
    }
    return true;
}

void Rasterizer::EmitVertexBuffers() {
    const bool dynamic = instance.Caps().vertex_input_dynamic_state;
    if (dynamic) {
        // The lambda holds copies, because the next ResolveVertexBuffers clears these members.
        // This is recorded even with no attributes, so the layout of an earlier draw does not stay
        // in force.
        scheduler.Record([bindings = vertex_descriptions,
                          attributes = vertex_attributes](vk::CommandBuffer cmd) {
            cmd.setVertexInputEXT(std::span{bindings.data(), bindings.size()},
                                  std::span{attributes.data(), attributes.size()});
        });
    }
    if (vertex_bindings.count == 0) {
        return;
    }
    scheduler.Record([b = vertex_bindings, dynamic](vk::CommandBuffer cmd) {
        const std::span handles{b.buffers.data(), b.count};
        const std::span offsets{b.offsets.data(), b.count};
        // With dynamic vertex input the strides were already set through the binding descriptions.
        // Otherwise strides and sizes have to travel with the bind.
        if (dynamic) {
            cmd.bindVertexBuffers(0, handles, offsets);
        } else {
            cmd.bindVertexBuffers2(0, handles, offsets, std::span{b.sizes.data(), b.count},
                                   std::span{b.strides.data(), b.count});
        }
    });
}

} // namespace Vulkan

namespace Vulkan {

namespace {

// Size of a VkDrawIndexedIndirectCommand: five 32-bit words.
constexpr u32 RecordBytes = 20;
constexpr u32 MaxClampRecords = 0x100000;
constexpr u32 AnomalousIndexCount = 0x100000;
constexpr u64 NoIndexClampBit = u64{1} << 62;

bool IndexClampSwitch() {
    // Evaluated once, on first call, so later changes to the variable have no effect. Only the
    // first character is tested.
    static const bool on = [] {
        const char* value = std::getenv("TARVEX_INDEX_CLAMP");
        const bool enabled = value != nullptr && value[0] == '1';
        if (enabled) {
            std::printf("Indirect index clamp: enabled (TARVEX_INDEX_CLAMP=1)\n");
            std::fflush(stdout);
        }
        return enabled;
    }();
    return on;
}

bool IndirectDiagSwitch() {
    // Being set is enough to turn this on, whatever the value, even 0.
    static const bool on = std::getenv("TARVEX_INDIRECT_DIAG") != nullptr;
    return on;
}

} // namespace

// Returns the buffer and offset to draw from: the guest's own records, or a copy in clamp_output
// written by a compute pass. The copy reserves 20 bytes per record whatever the guest stride was.
std::pair<vk::Buffer, u64> Rasterizer::ClampIndexedIndirect(const VideoCore::Buffer* args,
                                                            u64 offset, u64 guest_address,
                                                            u32 count, u32 stride) {
    const std::pair<vk::Buffer, u64> unchanged{args->Handle(), offset};
    const u64 alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    const u32 limit = index_binding.count;
    // Offset and stride must be multiples of four because the pass receives them in 32-bit words,
    // and the masks below need a power-of-two alignment.
    if (!IndexClampSwitch() || (DisabledOptimizations() & NoIndexClampBit) != 0 ||
        offset % 4 != 0 || limit == 0 || count == 0 || count > MaxClampRecords ||
        stride < RecordBytes || stride % 4 != 0 || !std::has_single_bit(alignment)) {
        return unchanged;
    }
    // Storage buffer offsets must be aligned, so the binding starts lower and the shader skips the
    // difference. With alignment 64, offset 0x1234 binds at 0x1200 and skips 0x34 bytes, or 13
    // words.
    const u64 aligned = offset & ~(alignment - 1);
    // The last record adds only its own 20 bytes, not a full stride. In the example above, three
    // records at stride 32 give 52 + 64 + 20 = 136 bytes.
    const u64 span = offset + u64(count - 1) * stride - aligned + RecordBytes;
    // Only records readable on the CPU are counted; none needing a clamp
    // leaves the guest's records in place.
    u32 clamped = 0;
    for (u32 k = 0; k < count; ++k) {
        const u64 at = guest_address + u64(k) * stride;
        if (memory->ClampRangeSize(at, RecordBytes) != RecordBytes) {
            continue;
        }
        std::array<u32, 5> record{};
        memory->CopySparseMemory(at, reinterpret_cast<u8*>(record.data()), RecordBytes);
        // Word 0 is the index count and word 2 the first index. This CPU look only decides whether
        // the pass is worth running; the pass itself is given all the records.
        if (ClampedIndexCount(record[0], record[2], limit) != record[0]) {
            ++clamped;
            if (record[0] >= AnomalousIndexCount) {
                PortStats::indirect_anomalies.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (clamped == 0) {
        return unchanged;
    }
    const u64 need = u64(count) * RecordBytes;
    if (!clamp_output || clamp_output->SizeBytes() < need) {
        if (clamp_output) {
            // Commands already recorded may still use the old buffer, so its ownership moves into
            // the deferred operation.
            scheduler.DeferOperation([old = std::move(clamp_output)] {});
        }
        clamp_output = std::make_shared<VideoCore::Buffer>(instance, 0, IndexClampCapacity(count),
                                                           VideoCore::MemoryType::DeviceLocal,
                                                           "Clamped indirect args");
        clamp_write = 0;
    }
    // Rounds up to the alignment: a write position of 100 with alignment 64 becomes 128.
    u64 out_offset = (clamp_write + alignment - 1) & ~(alignment - 1);
    if (out_offset + need > clamp_output->SizeBytes()) {
        out_offset = 0;
    }
    clamp_write = out_offset + need;
    if (!clamp_pass) {
        clamp_pass = std::make_unique<IndexClampPass>(instance.GetDevice());
    }
    // Vulkan does not allow a compute dispatch inside a rendering scope.
    scheduler.EndRendering();
    // The records may come from earlier GPU work, which must be visible before the shader reads
    // them.
    if (runtime.IsBufferAccessed(args, aligned, span, false)) {
        runtime.FlushBarriers();
    }
    const IndexClampConstants constants{count, u32((offset - aligned) / 4), stride / 4, limit};
    scheduler.Record([pass = clamp_pass.get(), source = args->Handle(), aligned, span,
                      output = clamp_output->Handle(), out_offset, need,
                      constants](vk::CommandBuffer cmd) {
        pass->Record(cmd, source, aligned, span, output, out_offset, need, constants);
    });
    // Registers the shader's read so that later accesses to these bytes can be ordered against it.
    runtime.AccessBuffer(args, aligned, span, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    PortStats::indirect_clamp_passes.fetch_add(1, std::memory_order_relaxed);
    PortStats::indirect_records_clamped.fetch_add(clamped, std::memory_order_relaxed);
    if (IndirectDiagSwitch()) {
        std::printf("Indirect clamp: %u records, %u past the bound, limit %u, count[0] %u\n", count,
                    clamped, limit, count);
        std::fflush(stdout);
    }
    return {clamp_output->Handle(), out_offset};
}

} // namespace Vulkan
