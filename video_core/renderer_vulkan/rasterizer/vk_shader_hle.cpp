// The game's buffer-copy compute shader done as buffer copies and, for
// large groups, as one dispatch of our own copy program.

#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "gpu/shim/memory_manager.h"
#include "host/switch_rules.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "rasterizer/buffer_multi_copy_comp.h"

namespace Vulkan {

namespace {

constexpr u64 DefaultMergeDistance = 64 * 1024;
constexpr u64 ProfilerLabel = 0xC0B1;
// ObtainBuffer is given its size as a u32, so a longer span would be truncated by the cast.
constexpr u64 MaxObtainBytes = 0xFFFFFFFFull;

std::atomic<u64> multi_copy_dispatches{0};
std::atomic_flag warned_unmapped;
std::atomic_flag warned_strides;

// The smallest byte range covering everything taken, gaps included: taking 20 bytes at 100 and 10
// bytes at 40 gives 40 to 120, size 80. It starts inverted so that the first Take sets both ends,
// and Size means nothing before that.
struct Span {
    u64 start = ~u64{0};
    u64 end = 0;
    void Take(u64 offset, u64 size) {
        start = std::min(start, offset);
        end = std::max(end, offset + size);
    }
    u64 Size() const { return end - start; }
};

Span SourceSpan(std::span<const vk::BufferCopy> copies) {
    Span span;
    for (const vk::BufferCopy& copy : copies) {
        span.Take(copy.srcOffset, copy.size);
    }
    return span;
}

Span DestinationSpan(std::span<const vk::BufferCopy> copies) {
    Span span;
    for (const vk::BufferCopy& copy : copies) {
        span.Take(copy.dstOffset, copy.size);
    }
    return span;
}

// The size limit is tested first, then the clamp must return the whole length; a range that is
// mapped only in part counts as unmapped.
bool FullyMapped(u64 address, u64 size) {
    return size <= MaxObtainBytes &&
           Core::MemoryManager::Instance()->ClampRangeSize(address, size) == size;
}

// Writes a timestamp only when a profiler exists and belongs to this scheduler. The label's name
// is registered the first time it is needed.
void NoteProfiler(Scheduler& scheduler) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr || profiler->scheduler != &scheduler) {
        return;
    }
    if (!profiler->label_names.contains(ProfilerLabel)) {
        profiler->label_names.emplace(ProfilerLabel, "copy shader HLE: barrier + dispatch");
    }
    profiler->WriteTimestamp(ProfilerLabel);
}

} // namespace

// The copy program, created on first use with the device of its rasterizer.
class MultiCopyProgram {
public:
    explicit MultiCopyProgram(vk::Device device) {
        // Binding 0 is the source, 1 the destination and 2 the copy table; MultiCopy fills its
        // descriptor infos in this same order. The push-descriptor flag on the layout lets the
        // buffers be written straight into the command buffer, with no descriptor pool or set to
        // keep alive.
        const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        // A failed layout creation throws, which ends the process.
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        // The single constant is the number of copies in the table.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
        layout = device.createPipelineLayoutUnique({{}, *set_layout, range});
        const vk::ShaderModule module = CompileSPV(BUFFER_MULTI_COPY_COMP, device);
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *layout};
        auto [result, created] = device.createComputePipelineUnique({}, info);
        // A shader module is needed only while the pipeline is being created, so it is released
        // here, before the result is checked.
        device.destroyShaderModule(module);
        ASSERT_MSG(result == vk::Result::eSuccess, "The multi-copy pipeline was not created");
        pipeline = std::move(created);
    }

    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// Defined here because deleting needs the complete MultiCopyProgram, which the header only
// declares.
void MultiCopyProgramDeleter::operator()(MultiCopyProgram* program) const {
    delete program;
}

const MultiCopyProgram& Rasterizer::GetMultiCopyProgram() {
    if (!multi_copy_program) {
        multi_copy_program.reset(new MultiCopyProgram(instance.GetDevice()));
    }
    return *multi_copy_program;
}

// Turns KiB into bytes, so 64 gives 65536. The assertion ties the constant here to the default
// that the switch rule holds.
u64 ParseMergeDistance(const char* text) {
    static_assert(DefaultMergeDistance == 64 * 1024, "the rule of TARVEX_COPY_MERGE_KB agrees");
    return u64(Host::NumberSwitch("TARVEX_COPY_MERGE_KB", text)) * 1024;
}

u64 MaxDistanceForMerge() {
    static const u64 distance = ParseMergeDistance(std::getenv("TARVEX_COPY_MERGE_KB"));
    return distance;
}

void ReadCopyList(std::span<const u8> readable, u32 count, u32 stride,
                  std::vector<vk::BufferCopy>& copies) {
    copies.clear();
    // Whichever is shorter wins, the requested count or the whole entries in the readable bytes;
    // 30 readable bytes hold 2 entries, and the partial third is dropped.
    const u64 entries = std::min<u64>(count, readable.size() / CopyListStride);
    for (u64 i = 0; i < entries; ++i) {
        std::array<u32, 3> entry{};
        std::memcpy(entry.data(), readable.data() + i * CopyListStride, CopyListStride);
        // Widened before the addition, so a stored count of 0xFFFFFFFF becomes 2^32 elements
        // instead of wrapping to 0.
        const u64 elements = u64(entry[2]) + 1;
        // The list stores the destination first, while a BufferCopy takes the source first. With a
        // stride of 16, the entry {2, 5, 3} becomes source offset 80, destination offset 32 and
        // size 64.
        copies.push_back({u64(entry[1]) * stride, u64(entry[0]) * stride, elements * stride});
    }
}

// Walks the list once and keeps its order, joining neighbours only. With a limit of 64 KiB and 4
// KiB copies whose sources and destinations both lie at 0, 32 and 80 KiB, the first two span 36
// KiB and join; the third would widen that to 84 KiB, so the groups are {0, 2} and {2, 1}.
std::vector<CopyGroup> GroupCopies(std::span<const vk::BufferCopy> copies, u64 max_distance) {
    std::vector<CopyGroup> groups;
    std::size_t first = 0;
    while (first < copies.size()) {
        Span source;
        Span destination;
        // The first copy is taken without a test against the limit. A single copy larger than
        // max_distance therefore forms a group of its own, and the outer loop always advances.
        source.Take(copies[first].srcOffset, copies[first].size);
        destination.Take(copies[first].dstOffset, copies[first].size);
        std::size_t next = first + 1;
        for (; next < copies.size(); ++next) {
            // The widening is tried on temporaries, so a copy that is turned away leaves the spans
            // of the current group as they were.
            Span wider_source = source;
            Span wider_destination = destination;
            wider_source.Take(copies[next].srcOffset, copies[next].size);
            wider_destination.Take(copies[next].dstOffset, copies[next].size);
            if (wider_source.Size() > max_distance || wider_destination.Size() > max_distance) {
                break;
            }
            source = wider_source;
            destination = wider_destination;
        }
        groups.push_back({first, next - first});
        first = next;
    }
    return groups;
}

bool UseMultiCopy(std::span<const vk::BufferCopy> group, u64 disabled_optimizations) {
    if (group.size() < MultiCopyMinCopies || (disabled_optimizations & NoMultiCopyBit) != 0) {
        return false;
    }
    return std::all_of(group.begin(), group.end(), [](const vk::BufferCopy& copy) {
        // A low bit set in any of the three values survives the OR: 8, 16 and 6 give 30, which is
        // not a multiple of 4. One such copy sends the whole group to buffer copies, since the
        // table counts in dwords.
        return (copy.srcOffset | copy.dstOffset | copy.size) % 4 == 0;
    });
}

// Both starts must be at or below every offset of their side, or the subtraction wraps. A source
// offset of 304 with a start of 256 is stored as 12. The fourth dword is zero and keeps each entry
// at 16 bytes.
void MultiCopyTable(std::span<const vk::BufferCopy> copies, u64 source_start, u64 destination_start,
                    std::vector<u32>& table) {
    table.clear();
    for (const vk::BufferCopy& copy : copies) {
        table.push_back(u32((copy.srcOffset - source_start) / 4));
        table.push_back(u32((copy.dstOffset - destination_start) / 4));
        table.push_back(u32(copy.size / 4));
        table.push_back(0);
    }
}

u64 MultiCopyDispatches() {
    return multi_copy_dispatches.load(std::memory_order_relaxed);
}

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer) {
    if (info.pgm_hash != CopyShaderHash) {
        return false;
    }
    return ExecuteCopyShaderHLE(info, program, rasterizer);
}

bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& program,
                          Rasterizer& rasterizer) {
    // Static to keep its capacity between dispatches. ReadCopyList clears it on each use, and
    // calls must not overlap.
    static std::vector<vk::BufferCopy> copies;
    // Buffers 0, 1 and 2 are read below as list, source and destination.
    if (info.buffers.size() < 3) {
        return false;
    }
    const AmdGpu::Buffer list = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer source = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer destination = info.buffers[2].GetSharp(info);
    const u32 stride = source.GetStride();
    // Other shapes are not known; the guest shader runs instead.
    if (stride != destination.GetStride() || list.GetStride() != CopyListStride || stride == 0) {
        if (!warned_strides.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan",
                        "Copy shader with strides {} / {} and list stride {} run as written",
                        stride, destination.GetStride(), list.GetStride());
        }
        return false;
    }
    // The list is read only where guest memory is mapped.
    const u64 list_address = list.Address();
    // The dispatch's dim_x is the number of list entries; the product is formed in 64 bits so that
    // a large count cannot wrap.
    const u64 wanted = u64(program.dim_x) * CopyListStride;
    // A null list or a zero count leaves nothing readable. No copies result, yet the function
    // still returns true, so the guest shader does not run.
    const u64 readable = list_address != 0 && wanted != 0
                             ? Core::MemoryManager::Instance()->ClampRangeSize(list_address, wanted)
                             : 0;
    // If only the front of the list is mapped, the entries beyond it are left out.
    ReadCopyList({reinterpret_cast<const u8*>(list_address), readable}, program.dim_x, stride,
                 copies);

    VideoCore::BufferCache& buffer_cache = rasterizer.GetBufferCache();
    Runtime& runtime = rasterizer.GetRuntime();
    const u64 source_base = source.Address();
    const u64 destination_base = destination.Address();
    for (const CopyGroup& group : GroupCopies(copies, MaxDistanceForMerge())) {
        // A writable view into copies, not a duplicate: the offsets and zeroed sizes written
        // through it are what the last loop sees.
        const std::span<vk::BufferCopy> members{copies.data() + group.first, group.count};
        const Span from = SourceSpan(members);
        const Span to = DestinationSpan(members);
        // The test covers each whole span, including gaps between copies, because the buffers are
        // obtained for the whole span. One unmapped stretch skips every copy of the group, while
        // other groups still run.
        if (!FullyMapped(source_base + from.start, from.Size()) ||
            !FullyMapped(destination_base + to.start, to.Size())) {
            if (!warned_unmapped.test_and_set(std::memory_order_relaxed)) {
                LOG_WARNING("Render.Vulkan", "Copy shader: copies outside mapped memory skipped");
            }
            for (vk::BufferCopy& copy : members) {
                // A zero size marks the copy as not made, so its destination is not reported as
                // modified below. A copy read from the list cannot have size zero itself, as both
                // its element count and the stride are at least one.
                copy.size = 0;
            }
            continue;
        }
        const auto [src_buffer, src_offset] = buffer_cache.ObtainBuffer(
            source_base + from.start, u32(from.Size()), VideoCore::ObtainBufferFlags::None);
        const auto [dst_buffer, dst_offset] = buffer_cache.ObtainBuffer(
            destination_base + to.start, u32(to.Size()),
            VideoCore::ObtainBufferFlags::SkipStreamRing | VideoCore::ObtainBufferFlags::Written);
        if (src_buffer == nullptr || dst_buffer == nullptr) {
            for (vk::BufferCopy& copy : members) {
                copy.size = 0;
            }
            continue;
        }
        LOG_DEBUG("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", from.Size(),
                  to.Size());
        for (vk::BufferCopy& copy : members) {
            // Moves the offsets from guest-relative to buffer-relative. If the span starts at 4096
            // and was found at buffer offset 512, a copy at 4352 moves to 768.
            copy.srcOffset = copy.srcOffset - from.start + src_offset;
            copy.dstOffset = copy.dstOffset - to.start + dst_offset;
        }
        // Asked only after the offsets were rebased, because the place of the span within the
        // buffer also affects the dword alignment.
        if (UseMultiCopy(members, DisabledOptimizations())) {
            MultiCopy(rasterizer, src_buffer, dst_buffer, members);
        } else {
            runtime.CopyBuffer(src_buffer, dst_buffer, members);
        }
    }
    // Destinations again from the list, for the copies that were made.
    const std::span<const u8> entries{reinterpret_cast<const u8*>(list_address), readable};
    // The dstOffset values now refer to host buffers, so the guest address is rebuilt from the
    // list. Position i still matches entry i, since ReadCopyList adds one copy per entry and
    // grouping does not reorder them.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (copies[i].size == 0) {
            continue;
        }
        u32 index = 0;
        std::memcpy(&index, entries.data() + i * CopyListStride, 4);
        buffer_cache.MarkRegionAsGpuModified(destination_base + u64(index) * stride,
                                             copies[i].size);
    }
    return true;
}

void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* source,
               const VideoCore::Buffer* destination, std::span<const vk::BufferCopy> copies) {
    // Scratch storage reused between calls on a thread; its contents are copied into the stream
    // buffer before this function returns.
    thread_local std::vector<u32> regions;
    if (copies.empty()) {
        return;
    }
    Runtime& runtime = rasterizer.GetRuntime();
    Scheduler& scheduler = rasterizer.GetScheduler();
    const u64 alignment = rasterizer.GetInstance().GetLimits().minStorageBufferOffsetAlignment;
    Span from = SourceSpan(copies);
    Span to = DestinationSpan(copies);
    // Vulkan requires storage-buffer offsets to be multiples of this limit. Rounding the start
    // down keeps the end in place, so the range grows at the front: with an alignment of 64, a
    // start of 304 becomes 256.
    from.start -= from.start % alignment;
    to.start -= to.start % alignment;
    const MultiCopyProgram& program = rasterizer.GetMultiCopyProgram();

    // Must follow the rounding, since the table's offsets count from the starts that are bound
    // below.
    MultiCopyTable(copies, from.start, to.start, regions);
    const u64 table_bytes = regions.size() * sizeof(u32);
    VideoCore::StreamBuffer& stream = rasterizer.GetBufferCache().GetStreamBuffer();
    // The table is itself bound as a storage buffer, so its offset needs the same alignment.
    const u64 table_offset = stream.Copy(regions.data(), table_bytes, alignment);

    NoteProfiler(scheduler);
    // A dispatch is not allowed inside a render pass, so any open one is closed before the
    // barriers and the dispatch.
    scheduler.EndRendering();
    // Earlier tracked use of either range has to be ordered before the dispatch. The final
    // argument tells the read of the source from the write to the destination.
    if (runtime.IsBufferAccessed(source, from.start, from.Size(), false) ||
        runtime.IsBufferAccessed(destination, to.start, to.Size(), true)) {
        runtime.FlushBarriers();
    }
    const std::array<vk::DescriptorBufferInfo, 3> infos{
        vk::DescriptorBufferInfo{source->Handle(), from.start, from.Size()},
        vk::DescriptorBufferInfo{destination->Handle(), to.start, to.Size()},
        vk::DescriptorBufferInfo{stream.Handle(), table_offset, table_bytes}};
    // Handles, infos and count are captured by value, so the recorded command does not depend on
    // this function's locals. The descriptor writes point into the closure's own copy of infos.
    scheduler.Record([pipeline = *program.pipeline, layout = *program.layout, infos,
                      count = u32(copies.size())](vk::CommandBuffer cmd) {
        const bool full = Scheduler::FullBarriers();
        if (full) {
            Scheduler::RecordFullBarrier(cmd);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < 3; ++i) {
            writes[i] = vk::WriteDescriptorSet{
                {}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[i]};
        }
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count), &count);
        // One workgroup per copy, so the group count equals the number of table entries and the
        // pushed constant.
        cmd.dispatch(count, 1, 1);
        if (full) {
            Scheduler::RecordFullBarrier(cmd);
        }
    });
    // Registers the shader read and write over the same rounded ranges that were bound, so that
    // later users of these buffers can be synchronised against the dispatch.
    runtime.AccessBuffer(source, from.start, from.Size(),
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(destination, to.start, to.Size(),
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    // A plain tally that orders no other memory, hence relaxed.
    multi_copy_dispatches.fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan
