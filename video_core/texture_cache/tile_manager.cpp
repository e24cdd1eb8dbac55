/*
 * Converts guest surface bytes between tiled and linear form by recording compute dispatches that
 * share one set of bindings for both directions. DetileImage and TileImage check the image, upload
 * its level parameters, take a staging range for the linear side, fetch a pipeline and pass a
 * group count to RecordTilingDispatch. Detiling leaves its result in staging; tiling first
 * downloads the image into staging, then writes the destination. Pipelines are built on first use
 * and kept until the manager is destroyed, so the raw handles given out last as long as it does.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

constexpr const char* VulkanClass = "Render.Vulkan";
constexpr const char* RenderClass = "Render";
// Elements handled per workgroup. GroupCount divides by it and SplitTilingGroups multiplies by it,
// so both must use the same value or batches would overlap or leave gaps.
constexpr u32 GroupSize = 64;

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Micro tile mode per tile mode: 0 display, 1 thin, 2 depth, 4 thick.
constexpr std::array<u8, 32> MicroTileModes{2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 1, 1, 1,
                                            1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 1, 4, 4, 4, 0};

u32 MicroTileModeOf(AmdGpu::TileMode mode) {
    // The mask keeps the index inside the 32 entries whatever value the enum holds.
    return MicroTileModes[static_cast<u32>(mode) & 31];
}

u32 ToBlocks(u32 value) {
    // Rounds up so that a partial block still counts, and never yields 0: 0 and 1 give 1, 5 gives
    // 2, 256 gives 64.
    return std::max<u32>((value + 3) / 4, 1);
}

u32 GroupCount(const ImageInfo& info) {
    // Bytes to elements to groups: 262144 bytes at 32 bits are 65536 elements, hence 1024 groups.
    // Elements must be at least 8 bits wide, or the inner division yields a zero divisor.
    return info.guest_size / (info.bits_per_element / 8) / GroupSize;
}

// Image copies need offsets that are multiples of the texel size, which for
// 96-bit elements is not a power of two.
u64 StagingAlignment(const ImageInfo& info) {
    // Power-of-two elements up to 16 bytes keep the plain 256; 12-byte elements give 768, the
    // first multiple of both 256 and 12.
    return std::lcm(u64{256}, u64{info.bits_per_element / 8});
}

// A failed request leaves a buffer without a handle (or none at all).
bool StagingFailed(const Vulkan::StagingBufferRef& staging) {
    return !staging.buffer || !staging.buffer->Handle();
}

} // namespace

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    // Value-initialised, so entries past num_mips reach the programs as zeros.
    TilingInfo params{};
    params.bank_swizzle = info.bank_swizzle;
    params.micro_tiled_mips = info.micro_tiled_levels;
    params.num_mips = std::min<u32>(num_mips, MaxMipLevels);
    for (u32 m = 0; m < params.num_mips; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        u32 pitch = mip.pitch;
        u32 height = mip.height;
        if (info.IsBlockCompressed()) {
            pitch = ToBlocks(pitch);
            height = ToBlocks(height);
        }
        // Both values come from 16-bit fields, so they cannot run into each other when packed. A
        // block-compressed level of 256x128 texels becomes 64x32 blocks, packed as 0x200040.
        params.mips[m] = {mip.size, pitch | height << 16, mip.offset};
    }
    return params;
}

// Cuts a pass into consecutive runs of at most limit groups. With 150000 groups and a limit of
// 65535 the batches are {0, 65535}, {4194240, 65535} and {8388480, 18930}, where the first number
// counts elements, not groups. Zero groups give an empty list. The limit must not be 0, since the
// loop would then never advance; GroupLimit guarantees that.
TilingBatches SplitTilingGroups(u32 num_groups, u32 limit) {
    TilingBatches batches;
    u32 base_texel = 0;
    for (u32 remaining = num_groups; remaining > 0;) {
        const u32 groups = std::min(limit, remaining);
        batches.push_back({base_texel, groups});
        base_texel += groups * GroupSize;
        remaining -= groups;
    }
    return batches;
}

std::size_t TileManager::KeyHash::operator()(const TilingKey& key) const noexcept {
    // Packs the fields at separate bit positions: a width of 128 still fits the 8 bits before
    // samples. Any collision costs only lookup time, because the map compares whole keys.
    return std::hash<u64>{}(u64(key.tile_mode) | u64(key.bits_per_element) << 8 |
                            u64(key.samples) << 16 | u64(key.is_tiler) << 32);
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, stream_buffer{stream_buffer_} {
    pipelines.max_load_factor(1.0f);
    const vk::Device device = instance.GetDevice();
    // Binding 0 is the tiled side, 1 the linear side and 2 the parameter block, in both
    // directions. RecordTilingDispatch writes its descriptors in this order, so the two must
    // change together.
    const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    try {
        desc_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    } catch (const vk::SystemError& error) {
        ASSERT_MSG(false, "Failed to create descriptor set layout: {}",
                   vk::to_string(static_cast<vk::Result>(error.code().value())));
    }
    // One u32 at offset 0: the first element of the batch being dispatched.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
    try {
        pipeline_layout = device.createPipelineLayoutUnique({{}, *desc_layout, push});
    } catch (const vk::SystemError& error) {
        ASSERT_MSG(false, "Failed to create pipeline layout: {}",
                   vk::to_string(static_cast<vk::Result>(error.code().value())));
    }
}

TileManager::~TileManager() {
    pipelines.clear();
    pipeline_layout.reset();
    desc_layout.reset();
}

// Looks the pipeline up by key and builds it on a miss. The key leaves out array_mode, which also
// shapes the constants and the choice of program, so images with equal keys must have equal array
// modes. Bank swizzle and level layout travel in the uniform block instead and need no pipeline of
// their own.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{static_cast<u32>(info.tile_mode), info.bits_per_element, info.samples,
                        is_tiler ? 1u : 0u};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return *it->second;
    }
    const bool macro = AmdGpu::IsMacroTiled(info.array_mode);
    // Indices follow TilingConstant. The first four serve both families; the rest are filled in
    // for macro tiling only, since they derive from the macro tile mode and pipe setup.
    std::array<u32, MacroTilingConstants> data{};
    data[0] = info.samples;
    data[1] = MicroTileModeOf(info.tile_mode);
    data[2] = AmdGpu::GetMicroTileThickness(info.array_mode);
    data[3] = key.is_tiler;
    if (macro) {
        const u32 macro_mode =
            AmdGpu::CalculateMacrotileMode(info.tile_mode, info.bits_per_element, info.samples);
        const u32 banks = AmdGpu::GetNumBanks(macro_mode);
        data[4] = static_cast<u32>(info.array_mode);
        data[5] = AmdGpu::GetPipeConfig(info.tile_mode);
        data[6] = AmdGpu::GetBankWidth(macro_mode);
        data[7] = AmdGpu::GetBankHeight(macro_mode);
        data[8] = banks;
        data[9] = static_cast<u32>(std::countr_zero(banks));
        // Gives log2 of the bank count only because that count is a power of two: 8 banks give 3,
        // 16 give 4.
        data[10] = AmdGpu::CalculateTileSplit(info.tile_mode, info.array_mode, data[1],
                                              info.bits_per_element);
        data[11] = AmdGpu::GetMacrotileAspect(macro_mode);
    }
    std::array<vk::SpecializationMapEntry, MacroTilingConstants> spec_entries;
    for (u32 i = 0; i < spec_entries.size(); ++i) {
        spec_entries[i] = vk::SpecializationMapEntry{i, i * 4, 4};
    }
    // Micro programs get just the first 4 entries and 16 bytes, macro programs all 12 entries and
    // 48 bytes.
    const u32 count = macro ? MacroTilingConstants : MicroTilingConstants;
    const vk::SpecializationInfo spec{count, spec_entries.data(), count * 4, data.data()};

    const std::span<const u32> code = TilingProgram(info.bits_per_element, macro);
    if (code.empty()) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.bits_per_element);
    }
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode),
                                         info.bits_per_element, is_tiler ? "tiler" : "detiler");
    Vulkan::SetObjectName(device, module, name);
    LOG_INFO(VulkanClass, "Creating tiling pipeline {}", name);
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &spec}, *pipeline_layout};
    vk::Result result = vk::Result::eSuccess;
    vk::UniquePipeline pipeline;
    // Errors arrive as exceptions, while other non-success codes come back in the result. Both end
    // up in one variable, so the module below is destroyed on either path before the check.
    try {
        auto created = device.createComputePipelineUnique({}, pipeline_info);
        result = created.result;
        pipeline = std::move(created.value);
    } catch (const vk::SystemError& error) {
        result = static_cast<vk::Result>(error.code().value());
    }
    // Vulkan lets a shader module go once pipeline creation has returned, so it is not kept with
    // the pipeline.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    // Read the handle before the move, which leaves the local owner empty.
    const vk::Pipeline handle = *pipeline;
    pipelines.emplace(key, std::move(pipeline));
    return handle;
}

u32 TileManager::GroupLimit() const {
    const u32 limit = instance.GetLimits().maxComputeWorkGroupCount[0];
    // The result must be non-zero, because it serves as a divisor and as the batch step. 65535 is
    // the minimum that Vulkan guarantees for this limit.
    return limit ? limit : 65535;
}

// Tiled and linear name the layouts, not source and destination: the direction is fixed in the
// pipeline by its tiler constant, and is_tiler here only picks the log text.
void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, u32 num_groups,
                                       const ImageInfo& info, bool is_tiler) {
    if (num_groups == 0) {
        return;
    }
    const u32 limit = GroupLimit();
    if (num_groups > limit) {
        const auto& max = instance.GetLimits().maxComputeWorkGroupCount;
        LOG_WARNING(VulkanClass,
                    "{} dispatch exceeds maxComputeWorkGroupCount[0]: requested [{}, 1, 1], device "
                    "limits [{}, {}, {}], guest_size={}, num_bits={}, size={}x{}x{}, levels={}, "
                    "layers={}, tiling_mode={}. Batching into {} dispatches.",
                    is_tiler ? "TileImage" : "DetileImage", num_groups, max[0], max[1], max[2],
                    info.guest_size, info.bits_per_element, info.width, info.height, info.depth,
                    info.levels, info.layers, static_cast<u32>(info.tile_mode),
                    (num_groups + limit - 1) / limit);
        ++batched_passes;
    }
    // Everything is captured by value, so the command does not depend on this call's arguments.
    // The descriptor writes point at the captured copies.
    scheduler.Record([pipeline, layout = *pipeline_layout, tiled, linear, params,
                      batches = SplitTilingGroups(num_groups, limit)](vk::CommandBuffer cmdbuf) {
        const bool full = Vulkan::Scheduler::FullBarriers();
        if (full) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &tiled},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &linear},
            {{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &params},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        // Group ids restart at zero in each dispatch, so the pushed base moves every batch to its
        // own range. The ranges do not overlap, and no barrier is recorded between them.
        for (const TilingBatch& batch : batches) {
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32),
                                 &batch.base_texel);
            cmdbuf.dispatch(batch.groups, 1, 1);
        }
        if (full) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
}

vk::DescriptorBufferInfo TileManager::UploadParams(const ImageInfo& info, u32 num_mips) {
    const TilingInfo params = MakeTilingInfo(info, num_mips);
    // Vulkan requires a uniform descriptor's offset to be a multiple of this device limit.
    const u64 offset = stream_buffer.Copy(&params, sizeof(params),
                                          instance.GetLimits().minUniformBufferOffsetAlignment);
    return {stream_buffer.Handle(), offset, sizeof(params)};
}

// Returns where to upload from. An image that is not tiled passes straight through as linear;
// every refusal returns the input range with linear set to false, so the caller must test that
// flag before using the bytes.
TileManager::DetileResult TileManager::DetileImage(const Buffer* in_buffer, u64 in_offset,
                                                   const ImageInfo& info) {
    if (!info.IsTiled()) {
        return {in_buffer, in_offset, true};
    }
    if (!in_buffer || info.guest_size == 0 || info.guest_size > MaxTrustedGuestSize) {
        return {in_buffer, in_offset, false};
    }
    if (info.samples > 1) {
        LOG_ERROR(RenderClass, "TileManager: no detiling of a {}-sample image", info.samples);
        return {in_buffer, in_offset, false};
    }
    const vk::DescriptorBufferInfo params = UploadParams(info, info.levels);
    if (info.guest_size > MaxTilingGuestSize) {
        LOG_ERROR(RenderClass, "TileManager: invalid guest_size {} for untile", info.guest_size);
        return {in_buffer, in_offset, false};
    }
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        info.guest_size, MemoryType::DeviceLocal, StagingAlignment(info), false, true);
    if (StagingFailed(staging)) {
        LOG_ERROR(RenderClass, "TileManager: failed to allocate staging buffer size={}",
                  info.guest_size);
        return {in_buffer, in_offset, false};
    }
    // Vulkan does not allow compute dispatches inside a render pass, so rendering has to end
    // before the dispatch is recorded.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    const vk::Pipeline pipeline = GetTilingPipeline(info, false);
    RecordTilingDispatch(pipeline, {in_buffer->Handle(), in_offset, info.guest_size},
                         {staging.buffer->Handle(), staging.offset, info.guest_size}, params,
                         GroupCount(info), info, false);
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size, Stage::eComputeShader,
                         Access::eShaderWrite);
    return {staging.buffer, staging.offset, true};
}

bool TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer* dst_buffer, u64 dst_offset) {
    const ImageInfo& info = image.info;
    if (!info.IsTiled()) {
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += dst_offset;
        }
        return dst_buffer && runtime.DownloadImage(&image, dst_buffer, copies);
    }
    if (!dst_buffer) {
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += dst_offset;
        }
        return false;
    }
    // A tiled layout that is not believed is refused rather than written
    // over with linear data.
    if (info.guest_size == 0 || info.guest_size > MaxTrustedGuestSize) {
        LOG_ERROR(RenderClass, "TileManager: invalid guest_size {} for tile", info.guest_size);
        return false;
    }
    if (info.samples > 1) {
        LOG_ERROR(RenderClass, "TileManager: no tiling of a {}-sample image", info.samples);
        return false;
    }
    // Describes as many levels as there are copies, counted from level 0. The clamp happens in
    // size_t, before the narrowing cast, so a huge count cannot wrap.
    const vk::DescriptorBufferInfo params =
        UploadParams(info, static_cast<u32>(std::min<std::size_t>(copies.size(), MaxMipLevels)));
    if (info.guest_size > MaxTilingGuestSize) {
        LOG_ERROR(RenderClass, "TileManager: invalid guest_size {} for tile", info.guest_size);
        return false;
    }
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        info.guest_size, MemoryType::DeviceLocal, StagingAlignment(info), false, true);
    if (StagingFailed(staging)) {
        LOG_ERROR(RenderClass, "TileManager: failed to allocate staging buffer size={}",
                  info.guest_size);
        return false;
    }
    // The caller's offsets are relative to the image and are changed in place to point into
    // staging. dst_offset is not added here; it enters through the tiled descriptor below.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging.offset;
    }
    // A failed download leaves before any dispatch is recorded, so dst_buffer keeps its contents.
    if (!runtime.DownloadImage(&image, staging.buffer, copies)) {
        return false;
    }
    runtime.FlushBarriers();
    const vk::Pipeline pipeline = GetTilingPipeline(info, true);
    RecordTilingDispatch(pipeline, {dst_buffer->Handle(), dst_offset, info.guest_size},
                         {staging.buffer->Handle(), staging.offset, info.guest_size}, params,
                         GroupCount(info), info, true);
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size, Stage::eComputeShader,
                         Access::eShaderRead);
    runtime.AccessBuffer(dst_buffer, dst_offset, info.guest_size, Stage::eComputeShader,
                         Access::eShaderWrite);
    return true;
}

} // namespace VideoCore
