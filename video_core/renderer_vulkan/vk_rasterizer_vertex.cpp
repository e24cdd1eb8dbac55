// Vertex buffers: the draw's V#s merged into as few guest ranges as
// possible, each obtained once, every binding pointing into its range.

#include <algorithm>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {
// ResolveVertexBuffers uses this and the next constant as positions in regs.reg_array, handing
// both step rates to the pipeline's vertex input query.
constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
} // namespace

// Sorts the usable V# ranges by start, then sweeps once, growing the last merged range while the
// next one overlaps or touches it. For example [0x1000,0x1400), [0x1400,0x1800) and
// [0x3000,0x3100) become [0x1000,0x1800) and [0x3000,0x3100).
VertexRanges MergeVertexRanges(std::span<const AmdGpu::Buffer> sharps) {
    VertexRanges ranges;
    for (const AmdGpu::Buffer& sharp : sharps) {
        if (sharp.Address() != 0 && sharp.GetSize() != 0 && ranges.size() < ranges.capacity()) {
            ranges.push_back({sharp.Address(), sharp.Address() + sharp.GetSize()});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const VertexRange& a, const VertexRange& b) { return a.start < b.start; });
    VertexRanges merged;
    for (const VertexRange& range : ranges) {
        if (!merged.empty() && range.start <= merged.back().end) {
            // A range that starts later may end earlier: after [0x1000,0x2000), the range
            // [0x1100,0x1200) must leave the end at 0x2000.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// Fills the members that EmitVertexBuffers records later, so it has to run first for each draw. It
// returns false only when the buffer cache yields no buffer; a pipeline without vertex inputs
// succeeds with zero bindings.
bool Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline) {
    vertex_bindings = {};
    vertex_attributes.clear();
    vertex_descriptions.clear();
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> sharps;
    const AmdGpu::Regs& regs = CurrentRegs();
    pipeline->GetVertexInputs(vertex_attributes, vertex_descriptions, divisors, sharps,
                              regs.reg_array[VgtInstanceStepRate0],
                              regs.reg_array[VgtInstanceStepRate1]);
    if (sharps.empty()) {
        return true;
    }
    VertexRanges ranges = MergeVertexRanges({sharps.data(), sharps.size()});
    for (VertexRange& range : ranges) {
        // The cap keeps the size within 32 bits, so the u32 casts below lose nothing.
        const u64 size = std::min<u64>(memory->ClampRangeSize(range.start, range.end - range.start),
                                       0xFFFFFFFFu);
        if (size == 0) {
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.start, u32(size), VideoCore::ObtainBufferFlags::None);
        if (buffer == nullptr) {
            return false;
        }
        range.buffer = buffer;
        range.offset = offset;
        // The last argument leaves earlier reads out, since a vertex fetch only conflicts with
        // writes. The flag accumulates, so a later range cannot clear what an earlier one set.
        binding.barrier_pending |= runtime.IsBufferAccessed(buffer, offset, size, false);
        binding.bound_buffers.push_back(
            {buffer, offset, u32(size), vk::AccessFlagBits2::eVertexAttributeRead});
    }
    for (const AmdGpu::Buffer& sharp : sharps) {
        // The slot is taken before any check, so unbound V#s still occupy theirs and slot i stays
        // the i-th V#.
        const u32 i = vertex_bindings.count++;
        vertex_bindings.sizes[i] = sharp.GetSize();
        vertex_bindings.strides[i] = sharp.GetStride();
        const u64 address = sharp.Address();
        const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const VertexRange& r) {
            return r.start <= address && address < r.end;
        });
        // Unmapped ranges bind nothing; the draw reads zeros.
        if (address == 0 || sharp.GetSize() == 0 || range == ranges.end() ||
            range->buffer == nullptr) {
            vertex_bindings.sizes[i] = VK_WHOLE_SIZE;
            continue;
        }
        vertex_bindings.buffers[i] = range->buffer->Handle();
        // A V# at 0x1400 in a range that starts at 0x1000 and was obtained at offset 0x200 is
        // bound at 0x600.
        vertex_bindings.offsets[i] = address - range->start + range->offset;
        const u64 mapped = range->buffer->SizeBytes() - vertex_bindings.offsets[i];
        vertex_bindings.sizes[i] = std::min<u64>(vertex_bindings.sizes[i], mapped);
    }
    return true;
}

// With dynamic vertex input the strides travel in the binding descriptions, so the plain bind is
// enough; otherwise bindVertexBuffers2 supplies them. The vertex input state is recorded even with
// zero bindings, because Vulkan wants that dynamic state set before a draw.
void Rasterizer::EmitVertexBuffers() {
    const bool dynamic = instance.Caps().vertex_input_dynamic_state;
    if (dynamic) {
        // Captured by value, because the next ResolveVertexBuffers overwrites the members.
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
        if (dynamic) {
            cmd.bindVertexBuffers(0, handles, offsets);
        } else {
            cmd.bindVertexBuffers2(0, handles, offsets, std::span{b.sizes.data(), b.count},
                                   std::span{b.strides.data(), b.count});
        }
    });
}

} // namespace Vulkan
