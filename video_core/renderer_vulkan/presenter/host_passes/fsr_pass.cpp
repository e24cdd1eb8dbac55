/*
 * Scales a picture to the output size with a compute shader and, on request, sharpens the result
 * with a second one. Pure helpers decide whether the pass runs, which shader precision it uses and
 * what goes into the push constants, while FsrPass owns the Vulkan objects and records the
 * commands. Create or CreateForDevice must come before Render. Render takes image sets from a ring
 * in turn, rebuilds a set when the output size has changed, and hands back a view that the pass
 * still owns.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "host_passes/fsr_easu_comp.h"
#include "host_passes/fsr_easu_f32_comp.h"
#include "host_passes/fsr_rcas_comp.h"
#include "host_passes/fsr_rcas_f32_comp.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::HostPasses {

namespace Fsr {

namespace {

// Base and shift per sign and exponent of a float: the mantissa is shifted
// into place and truncated; tiny values flush to zero, large ones to infinity.
struct HalfTables {
    // Indexed by the top nine bits of a float, the sign above the eight exponent bits, so entries
    // 256 to 511 serve negative values.
    std::array<u16, 512> base{};
    std::array<u8, 512> shift{};
};

// Fills both halves of the tables from one loop over the 256 exponents. Each branch picks a base
// holding the half's exponent bits and a shift that fits the 23-bit mantissa below them.
constexpr HalfTables MakeHalfTables() {
    HalfTables t{};
    for (int i = 0; i < 256; ++i) {
        // Removes the float's exponent bias. Zero and subnormal floats have i = 0, so e = -127 and
        // they land in the flush-to-zero branch.
        const int e = i - 127;
        u16 base = 0;
        u8 shift = 0;
        if (e < -24) {
            base = 0x0000;
            // A shift of 24 pushes out all 23 mantissa bits, so only the base remains.
            shift = 24;
        } else if (e < -14) {
            // Subnormal halves have no implicit leading one, so the base carries it as an explicit
            // bit. For e = -15 the base is 0x0200 and the shift 14; for e = -24, the smallest
            // kept, they are 0x0001 and 23.
            base = static_cast<u16>(0x0400 >> (-e - 14));
            shift = static_cast<u8>(-e - 1);
        } else if (e <= 15) {
            // Rebiases the exponent from 127 to 15 and keeps the top ten mantissa bits. 1.0 has e
            // = 0 and gives 15 << 10 = 0x3C00.
            base = static_cast<u16>((e + 15) << 10);
            shift = 13;
        } else if (e < 128) {
            // Too large for a half: the base is infinity, and the mantissa has to vanish
            // completely or the result would read as NaN.
            base = 0x7C00;
            shift = 24;
        } else {
            // Exponent 128 marks infinity and NaN in a float. Here the shift stays at 13, so
            // infinity keeps a zero mantissa and a NaN keeps its top ten mantissa bits.
            base = 0x7C00;
            shift = 13;
        }
        t.base[i] = base;
        // The negative twin differs only in the half's sign bit; the shift is the same.
        t.base[i | 0x100] = static_cast<u16>(base | 0x8000);
        t.shift[i] = shift;
        t.shift[i | 0x100] = shift;
    }
    return t;
}

constexpr HalfTables kHalfTables = MakeHalfTables();

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

} // namespace

// Turns a percentage into the attenuation that RcasConstants takes, where a lower value sharpens
// more: 0 gives 2.0, 75 gives 0.5 and 100 gives 0.
f32 RcasAttenuation(u32 rcas_strength) {
    const u32 strength = rcas_strength > 100 ? 75 : rcas_strength;
    return 2.0f * (1.0f - static_cast<f32>(strength) / 100.0f);
}

// The lookup replaces branches on the exponent. The shifted mantissa fits in the bits the base
// leaves clear, so the addition cannot carry into the exponent. For 0.70710678 (0x3F3504F3) the
// index is 126, the base 0x3800 and the shifted mantissa 0x1A8, giving 0x39A8.
u16 FloatToHalf(f32 value) {
    const u32 u = Bits(value);
    const u32 index = (u >> 23) & 0x1ff;
    return static_cast<u16>(kHalfTables.base[index] + ((u & 0x7fffff) >> kHalfTables.shift[index]));
}

// Equal sizes run for sharpening alone, whatever enable says. Upscaling needs both dimensions to
// grow: 1280x720 to 1920x1080 qualifies, 1920x1080 to 1920x1200 does not.
bool ShouldRun(vk::Extent2D input, vk::Extent2D output, bool enable, bool use_rcas) {
    const bool sharpen_only = input == output && use_rcas;
    const bool upscale = enable && output.width > input.width && output.height > input.height;
    return sharpen_only || upscale;
}

// Rounding up keeps the last partial row and column covered: 1920x1080 gives 120x68 groups, since
// 1080 / 16 is 67.5.
vk::Extent2D WorkgroupCount(vk::Extent2D output) {
    return {(output.width + 15) / 16, (output.height + 15) / 16};
}

// Floats are stored as raw bits because the block is an array of u32. Words not assigned here stay
// zero through the value initialisation, and the word order must match the shader's block.
FsrConstants EasuConstants(vk::Extent2D input, vk::Extent2D output, bool square) {
    const f32 in_w = static_cast<f32>(input.width);
    const f32 in_h = static_cast<f32>(input.height);
    const f32 out_w = static_cast<f32>(output.width);
    const f32 out_h = static_cast<f32>(output.height);
    FsrConstants c{};
    c[0] = Bits(in_w / out_w);
    c[1] = Bits(in_h / out_h);
    // Maps output pixel centres to input positions: pixel p reads at p * scale + offset, which
    // equals (p + 0.5) * scale - 0.5. From 1280 to 1920 wide the scale is 0.6667 and the offset
    // -0.1667.
    c[2] = Bits(0.5f * in_w / out_w - 0.5f);
    c[3] = Bits(0.5f * in_h / out_h - 0.5f);
    // From here to word 13 the values are offsets in normalised input coordinates, whole multiples
    // of one input texel, so they depend on the input size and not on the output. A zero input
    // dimension would divide by zero.
    c[4] = Bits(1.0f / in_w);
    c[5] = Bits(1.0f / in_h);
    c[6] = Bits(1.0f / in_w);
    c[7] = Bits(-1.0f / in_h);
    c[8] = Bits(-1.0f / in_w);
    c[9] = Bits(2.0f / in_h);
    c[10] = Bits(1.0f / in_w);
    c[11] = Bits(2.0f / in_h);
    c[12] = Bits(0.0f);
    c[13] = Bits(4.0f / in_h);
    c[16] = square ? 1 : 0;
    return c;
}

FsrConstants RcasConstants(f32 attenuation, bool square) {
    // Each unit of attenuation halves the sharpness: 0 gives 1.0, 1 gives 0.5 and 2 gives 0.25.
    const f32 sharpness = std::exp2(-attenuation);
    const u32 half = FloatToHalf(sharpness);
    FsrConstants c{};
    c[0] = Bits(sharpness);
    // The same half-float fills both 16-bit halves of the word. The default attenuation of 0.5
    // gives 0x39A839A8.
    c[1] = half | (half << 16);
    c[16] = square ? 1 : 0;
    return c;
}

namespace {

// Drivers whose 16-bit float arithmetic is slower than their 32-bit, as
// measured by bench/fsr_bench (llvmpipe: the 16-bit pass about 10x the
// 32-bit one).
struct SlowHalfDriver {
    vk::DriverId driver;
    // ChoosePrecision returns this view to its callers, so it must refer to text with static
    // lifetime, such as a string literal.
    std::string_view reason;
};
constexpr SlowHalfDriver kSlowHalfDrivers[] = {
    {vk::DriverId::eMesaLlvmpipe, "llvmpipe runs 16-bit float arithmetic slower than 32-bit"},
};

} // namespace

// Missing features are tested before the driver table, so a listed driver without 16-bit support
// reports the missing arithmetic as its reason. Half needs both features; either one absent forces
// Full.
PrecisionChoice ChoosePrecision(vk::DriverId driver, bool float16, bool int16) {
    if (!float16 || !int16) {
        return {Precision::Full, "the device has no 16-bit float or integer arithmetic"};
    }
    for (const SlowHalfDriver& slow : kSlowHalfDrivers) {
        if (slow.driver == driver) {
            return {Precision::Full, slow.reason};
        }
    }
    return {Precision::Half, "the device has 16-bit float arithmetic, not known to be slower"};
}

std::string_view PrecisionName(Precision precision) {
    return precision == Precision::Half ? "16-bit float" : "32-bit float";
}

} // namespace Fsr

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

constexpr vk::ImageSubresourceRange kColorLevel0{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
constexpr vk::Format kFormat = vk::Format::eR16G16B16A16Sfloat;

// Covers mip level 0 and layer 0 of a colour image, which is all that the images made here have.
// Ignored queue families mean that no ownership transfer takes place.
vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                vk::ImageLayout new_layout) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = kColorLevel0;
    return barrier;
}

void PipelineBarrier(vk::CommandBuffer cmdbuf, std::span<const vk::ImageMemoryBarrier2> barriers) {
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    dependency.pImageMemoryBarriers = barriers.data();
    cmdbuf.pipelineBarrier2(dependency);
}

// The function pointer is null when the debug-utils extension is not loaded, and calling through
// it would crash, so the setting alone is not enough.
bool MarkersAvailable() {
    return EmulatorSettingsImpl::IsVkHostMarkersEnabled() &&
           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT != nullptr;
}

} // namespace

// The spans only view the embedded SPIR-V words; nothing is copied.
FsrPass::Programs FsrPass::ProgramsOf(Fsr::Precision precision) {
    if (precision == Fsr::Precision::Half) {
        return {FSR_EASU_COMP, FSR_RCAS_COMP};
    }
    return {FSR_EASU_F32_COMP, FSR_RCAS_F32_COMP};
}

Fsr::PrecisionChoice FsrPass::CreateForDevice(vk::Device device_, MemoryAllocator& allocator_,
                                              u32 num_images_, vk::DriverId driver, bool float16,
                                              bool int16) {
    const Fsr::PrecisionChoice choice = Fsr::ChoosePrecision(driver, float16, int16);
    Create(device_, allocator_, num_images_, choice.precision);
    return choice;
}

// Builds everything that does not depend on the picture size. The images wait for Render, which is
// the first to know the output size.
void FsrPass::Create(vk::Device device_, MemoryAllocator& allocator_, u32 num_images_,
                     Fsr::Precision precision_) {
    precision = precision_;
    const Programs programs = ProgramsOf(precision);
    device = device_;
    allocator = &allocator_;
    num_images = num_images_;
    // Render takes the sets in turn: at least one must exist.
    ASSERT(num_images > 0);

    vk::SamplerCreateInfo sampler_ci{};
    sampler_ci.magFilter = vk::Filter::eLinear;
    sampler_ci.minFilter = vk::Filter::eLinear;
    sampler_ci.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler_ci.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_ci.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_ci.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler_ci.mipLodBias = 0.0f;
    sampler_ci.anisotropyEnable = VK_FALSE;
    sampler_ci.maxAnisotropy = 1.0f;
    sampler_ci.compareEnable = VK_FALSE;
    sampler_ci.minLod = -1000.0f;
    sampler_ci.maxLod = 1000.0f;
    sampler_ci.unnormalizedCoordinates = VK_FALSE;
    vk::Sampler raw_sampler;
    Check<"create upscaling sampler">(device.createSampler(&sampler_ci, nullptr, &raw_sampler));
    sampler = vk::UniqueSampler{raw_sampler, device};

    // The set layout embeds this handle as an immutable sampler, so the sampler has to exist
    // before the layout is created.
    const vk::Sampler immutable = *sampler;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute, &immutable},
    };
    vk::DescriptorSetLayoutCreateInfo set_ci{};
    // Push descriptors are recorded straight into the command buffer, so the pass needs no
    // descriptor pool and no sets to keep alive per frame.
    set_ci.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_ci.bindingCount = static_cast<u32>(bindings.size());
    set_ci.pBindings = bindings.data();
    vk::DescriptorSetLayout raw_set_layout;
    Check<"create fsr descriptor set layout">(
        device.createDescriptorSetLayout(&set_ci, nullptr, &raw_set_layout));
    descriptor_set_layout = vk::UniqueDescriptorSetLayout{raw_set_layout, device};

    const vk::ShaderModule easu_module = CompileSPV(programs.easu, device);
    ASSERT(easu_module);
    SetObjectName(device, easu_module, "fsr.comp [EASU]");
    const vk::ShaderModule rcas_module = CompileSPV(programs.rcas, device);
    ASSERT(rcas_module);
    SetObjectName(device, rcas_module, "fsr.comp [RCAS]");

    // Both programs share this range and the layout below. Its 80 bytes fit in the 128 that Vulkan
    // guarantees for push constants.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0,
                                           sizeof(FsrConstants)};
    vk::PipelineLayoutCreateInfo layout_ci{};
    layout_ci.setLayoutCount = 1;
    layout_ci.pSetLayouts = &raw_set_layout;
    layout_ci.pushConstantRangeCount = 1;
    layout_ci.pPushConstantRanges = &push_range;
    vk::PipelineLayout raw_layout;
    Check<"fsp pipeline layout">(device.createPipelineLayout(&layout_ci, nullptr, &raw_layout));
    pipeline_layout = vk::UniquePipelineLayout{raw_layout, device};
    SetObjectName(device, raw_layout, "fsr pipeline layout");

    vk::ComputePipelineCreateInfo pipeline_ci{};
    pipeline_ci.stage = {{}, vk::ShaderStageFlagBits::eCompute, easu_module, "main"};
    pipeline_ci.layout = raw_layout;
    vk::Pipeline raw_pipeline;
    Check<"fsp easu compute pipelines">(
        device.createComputePipelines({}, 1, &pipeline_ci, nullptr, &raw_pipeline));
    easu_pipeline = vk::UniquePipeline{raw_pipeline, device};
    SetObjectName(device, raw_pipeline, "fsr easu pipeline");

    // Only the module changes; stage, entry point and layout carry over from the first pipeline,
    // which lets Render push data for both through one layout.
    pipeline_ci.stage.module = rcas_module;
    Check<"fsp rcas compute pipelines">(
        device.createComputePipelines({}, 1, &pipeline_ci, nullptr, &raw_pipeline));
    rcas_pipeline = vk::UniquePipeline{raw_pipeline, device};
    SetObjectName(device, raw_pipeline, "fsr rcas pipeline");

    // Vulkan lets modules go once the pipelines are created. They are raw handles here, so they
    // need this explicit destruction.
    device.destroyShaderModule(easu_module);
    device.destroyShaderModule(rcas_module);

    available_imgs.clear();
    // New sets start with dirty true, so each one gets its images the first time Render picks it.
    available_imgs.resize(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs[i].id = static_cast<u8>(i);
    }
}

// Builds both images of one set at cur_size, which Render must have updated first. The
// intermediary is created even when sharpening is off, so use_rcas can change between frames
// without a rebuild.
void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    // The old views are destroyed before the images they refer to are replaced.
    img.intermediary_image_view.reset();
    img.output_image_view.reset();

    vk::ImageCreateInfo image_ci{};
    image_ci.imageType = vk::ImageType::e2D;
    image_ci.format = kFormat;
    image_ci.extent = vk::Extent3D{cur_size.width, cur_size.height, 1};
    image_ci.mipLevels = 1;
    image_ci.arrayLayers = 1;
    image_ci.samples = vk::SampleCountFlagBits::e1;
    image_ci.tiling = vk::ImageTiling::eOptimal;
    image_ci.initialLayout = vk::ImageLayout::eUndefined;

    // Written by the first dispatch as a storage image, then sampled by the sharpening one.
    image_ci.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    img.intermediary_image = VideoCore::UniqueImage{device, *allocator};
    img.intermediary_image.Create(image_ci);
    SetObjectName(device, img.intermediary_image.Handle(), "FSR Intermediary Image #{}", img.id);

    image_ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image = VideoCore::UniqueImage{device, *allocator};
    img.output_image.Create(image_ci);
    SetObjectName(device, img.output_image.Handle(), "FSR Output Image #{}", img.id);

    vk::ImageViewCreateInfo view_ci{};
    view_ci.viewType = vk::ImageViewType::e2D;
    view_ci.format = kFormat;
    view_ci.subresourceRange = kColorLevel0;
    vk::ImageView raw_view;
    view_ci.image = img.intermediary_image.Handle();
    Check<"create fsr intermediary image view">(
        device.createImageView(&view_ci, nullptr, &raw_view));
    img.intermediary_image_view = vk::UniqueImageView{raw_view, device};
    SetObjectName(device, raw_view, "FSR Intermediary ImageView #{}", img.id);

    view_ci.image = img.output_image.Handle();
    Check<"create fsr output image view">(device.createImageView(&view_ci, nullptr, &raw_view));
    img.output_image_view = vk::UniqueImageView{raw_view, device};
    SetObjectName(device, raw_view, "FSR Output ImageView #{}", img.id);
    ++img.generation;
}

// Records one or two dispatches into cmdbuf. The input must already be in shader-read-only layout,
// since no barrier here touches it.
vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size, Settings settings,
                              bool hdr) {
    // Cleared before the early return, so a skipped call reports that nothing ran. Such a call
    // also leaves the ring position as it was.
    last_render = {};
    if (!Fsr::ShouldRun(input_size, output_size, settings.enable, settings.use_rcas)) {
        return input;
    }
    if (output_size != cur_size) {
        cur_size = output_size;
        // Marks each set but rebuilds none: a set gets its new images only when its turn comes, so
        // the cost of a resize is spread over the following frames.
        for (Img& img : available_imgs) {
            img.dirty = true;
        }
    }
    Img& img = available_imgs[cur_image];
    // With three sets the index runs 0, 1, 2, 0, so a returned picture is overwritten only after
    // the ring has come round.
    cur_image = (cur_image + 1) % num_images;
    if (img.dirty) {
        CreateImages(img);
    }

    // Read once, so the begin and end labels stay paired even if the setting changes in between.
    const bool markers = MarkersAvailable();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Host/FSR"});
    }

    const bool use_rcas = settings.use_rcas;
    // Without sharpening the first dispatch writes the final image directly and the intermediary
    // is left alone.
    const vk::Image easu_target =
        use_rcas ? img.intermediary_image.Handle() : img.output_image.Handle();
    const vk::ImageView easu_target_view =
        use_rcas ? *img.intermediary_image_view : *img.output_image_view;
    const vk::Extent2D groups = Fsr::WorkgroupCount(output_size);

    // An undefined old layout discards the previous pixels. It suits a new image as well as one
    // left in shader-read-only layout by an earlier turn.
    const std::array to_general{Barrier(easu_target, Stage::eComputeShader, Access::eShaderRead,
                                        Stage::eComputeShader, Access::eShaderWrite,
                                        vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral)};
    PipelineBarrier(cmdbuf, to_general);

    // Both dispatches write an image of the output size, so they share one group count. The
    // descriptor structures can be locals because their contents are consumed while recording.
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const FsrConstants& constants) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorImageInfo source_info{
            {}, source, vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{{}, target, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo sampler_info{*sampler, {}, {}};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
            vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eSampler, &sampler_info},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(FsrConstants), constants.data());
        cmdbuf.dispatch(groups.width, groups.height, 1);
    };

    // The hdr flag goes only to the dispatch that writes the output image; with sharpening on, the
    // first one gets false and the second gets hdr.
    dispatch(*easu_pipeline, input, easu_target_view,
             Fsr::EasuConstants(input_size, output_size, hdr && !use_rcas));

    if (use_rcas) {
        // The first barrier makes the scaled pixels visible to the sharpening shader before it
        // samples them. The second prepares the output image, which the earlier barrier did not
        // cover on this path.
        const std::array between{
            Barrier(img.intermediary_image.Handle(), Stage::eComputeShader,
                    Access::eShaderStorageWrite, Stage::eComputeShader, Access::eShaderRead,
                    vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal),
            Barrier(img.output_image.Handle(), Stage::eTopOfPipe, Access::eNone,
                    Stage::eComputeShader, Access::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eGeneral),
        };
        PipelineBarrier(cmdbuf, between);
        dispatch(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
                 Fsr::RcasConstants(settings.rcas_attenuation, hdr));
    }

    // The destination is all commands because the pass does not know which stage will sample the
    // result.
    const std::array to_read{Barrier(img.output_image.Handle(), Stage::eComputeShader,
                                     Access::eShaderStorageWrite, Stage::eAllCommands,
                                     Access::eShaderRead, vk::ImageLayout::eGeneral,
                                     vk::ImageLayout::eShaderReadOnlyOptimal)};
    PipelineBarrier(cmdbuf, to_read);

    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    last_render = {true, use_rcas, output_size};
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
