/*
 * Makes an extra frame between two real ones with FSR 3.1 and reports how that goes. Capture
 * copies the upscaled scene, converts depth and motion, and records the context's prepare and
 * dispatch; Generate then asks the policy, runs the HUD pass on the result and returns the image
 * to show. The two are joined by captured, which Generate uses up, and by previous_pair_complete,
 * which decides whether the next Capture resets the history. Objects are made on the first
 * captured frame and again when a size changes. A failure sets failed, after which Capture does
 * nothing, and leaves a reason in the settings.
 */
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"

#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "upscalers/fg_depth_comp.h"
#include "upscalers/fg_hud_comp.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

// Keeps one copy of each distinct text and returns a pointer into it, so the pointer can sit in an
// atomic setting that a reader loads without a lock. Texts are not removed, since a reader may
// still hold an old pointer. The transparent comparison finds a repeated text without building a
// string for it.
const char* PublishFrameGenerationStatus(std::string_view text) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> texts; // nodes never move
    std::scoped_lock guard{lock};
    auto it = texts.find(text);
    if (it == texts.end()) {
        it = texts.emplace(text).first;
    }
    return it->c_str();
}

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;
using Type = vk::DescriptorType;

// Given to the context as the far distance in both prepare and dispatch, which have to describe
// the same camera.
constexpr float FarPlane = 3000.0f;
// Two steps of an 8-bit channel as a fraction of full scale, about 0.0078.
constexpr float HudThreshold = 2.0f / 255.0f;
// The dispatch counts are worked out from this, so it has to agree with the workgroup size of both
// shaders.
constexpr u32 GroupSize = 8;
// The depth and HUD passes take 2x2 pixels an invocation.
constexpr u32 GroupPixels = 2 * GroupSize;
// Used twice: to create the image and to describe it to the context through FgImage. Sharing one
// constant keeps the two from disagreeing; the same goes for the next two.
constexpr vk::ImageUsageFlags ColorUsage =
    Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
constexpr vk::ImageUsageFlags RenderUsage = Usage::eSampled | Usage::eStorage;
constexpr vk::ImageUsageFlags GeneratedUsage =
    Usage::eTransferSrc | Usage::eSampled | Usage::eStorage;

// The text becomes a string only inside the callback given to the profiler.
struct StepLabel {
    u64 id;
    const char* text;
};
constexpr StepLabel SceneCopyStep{0x4647'0000'0000'0001, "FG scene copy"};
constexpr StepLabel DepthStep{0x4647'0000'0000'0002, "FG depth and motion"};
constexpr StepLabel PrepareStep{0x4647'0000'0000'0003, "FG prepare"};
constexpr StepLabel InterpolationStep{0x4647'0000'0000'0004, "FG interpolation"};
constexpr StepLabel HudStep{0x4647'0000'0000'0005, "FG HUD composition"};

// The index is the binding number. In order: the game's depth, our depth, the game's motion, the
// mask, our motion, the object motion. The views and layouts in PrepareDepthAndMotion follow the
// same order.
constexpr std::array DepthBindings{Type::eSampledImage, Type::eStorageImage, Type::eSampledImage,
                                   Type::eSampledImage, Type::eStorageImage, Type::eSampledImage};
// In order: the display buffer, the scene copy, the generated frame, the counters.
constexpr std::array HudBindings{Type::eSampledImage, Type::eSampledImage, Type::eStorageImage,
                                 Type::eStorageBuffer};

// Pushed to the shader as raw bytes, so the order and size of the fields have to match its push
// constant block; the assertion catches a change of size but not a swap.
struct DepthParams {
    u32 use_mask;
    u32 use_objects;
    float projection_z;
};
static_assert(sizeof(DepthParams) == 12);

// The slot picks the counter this dispatch uses, and write is 0 when the pass runs for its count
// alone. The two low bits of color_spaces are set in ComposeHud.
struct HudParams {
    float threshold;
    u32 slot;
    u32 write;
    u32 color_spaces;
};
static_assert(sizeof(HudParams) == 16);

// A monotonic clock, so that a change of the wall clock cannot stretch or reverse the interval
// Report divides by.
s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Rgba8(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Unorm || format == vk::Format::eR8G8B8A8Srgb;
}

bool BlueFirst(vk::Format format) {
    return format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb;
}

// The red-first format of the same encoding as a blue-first one.
vk::Format RedFirst(vk::Format format) {
    // Other formats pass through unchanged, so Rgba8(RedFirst(format)) accepts the four 8-bit
    // formats named here and refuses the rest.
    return format == vk::Format::eB8G8R8A8Unorm  ? vk::Format::eR8G8B8A8Unorm
           : format == vk::Format::eB8G8R8A8Srgb ? vk::Format::eR8G8B8A8Srgb
                                                 : format;
}

// The value when it is positive and finite, else the fallback.
float PositiveOr(float value, float fallback) {
    // Positive infinity would pass the comparison alone, hence the finite test. Zero takes the
    // fallback too.
    return std::isfinite(value) && value > 0.0f ? value : fallback;
}

// For values that may rightly be zero or negative, such as the jitter, where PositiveOr would be
// wrong.
float FiniteOr0(float value) {
    return std::isfinite(value) ? value : 0.0f;
}

constexpr vk::ImageSubresourceRange FirstColorLayer{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Only builds the barrier; nothing is recorded until it goes through ImageBarriers. The layouts
// come last here but first in Vulkan::ImageBarrier, so take care when swapping one for the other.
vk::ImageMemoryBarrier2 Transition(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                   vk::AccessFlags2 dst_access, Layout from, Layout to) {
    return Vulkan::ImageBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access,
                                FirstColorLayer);
}

// Barriers that go together in one command: each command costs a fixed
// amount on a software device, whatever it holds.
void ImageBarriers(vk::CommandBuffer cmd, std::span<const vk::ImageMemoryBarrier2> barriers) {
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
}

void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access, Layout from, Layout to) {
    const vk::ImageMemoryBarrier2 barrier =
        Transition(image, src_stage, src_access, dst_stage, dst_access, from, to);
    ImageBarriers(cmd, {&barrier, 1});
}

// Covers the whole buffer. The two equal queue family indices mean that no ownership transfer
// takes place.
void BufferBarrier(vk::CommandBuffer cmd, vk::Buffer buffer, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                   vk::AccessFlags2 dst_access) {
    const vk::BufferMemoryBarrier2 barrier{src_stage, src_access, dst_stage, dst_access,   0,
                                           0,         buffer,     0,         VK_WHOLE_SIZE};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, barrier, {}});
}

// A 2D colour view restricted to the given usage.
vk::UniqueImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                             vk::ImageUsageFlags usage) {
    // Without this a view inherits the whole usage of its image, and an sRGB view of a storage
    // image is invalid where the device has no storage support for sRGB. GeneratedView makes such
    // views for sampling alone.
    const vk::ImageViewUsageCreateInfo restrict {usage};
    vk::ImageViewCreateInfo info{{}, image, vk::ImageViewType::e2D, format};
    info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    info.pNext = & restrict;
    vk::ImageView view;
    Check<"frame-generation view">(device.createImageView(&info, nullptr, &view));
    return vk::UniqueImageView{view, device};
}

// Describes an image to the context. The layout has to be the one the image is in when the
// recorded commands run, not the one it has at the time of the call.
Ffx::FfxVkFsr3_3_1_6FrameGenerationImage FgImage(vk::Image image, vk::Format format,
                                                 std::array<u32, 2> size, Layout layout,
                                                 vk::ImageUsageFlags usage) {
    return {
        static_cast<VkImage>(image),        static_cast<VkFormat>(format),         size[0], size[1],
        static_cast<VkImageLayout>(layout), static_cast<VkImageUsageFlags>(usage), 0};
}

// Null unless the profiler belongs to this very scheduler, so that steps are not marked on another
// scheduler's command buffers.
GpuProfiler* ProfilerOn(const Scheduler& scheduler) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    return profiler != nullptr && profiler->scheduler == &scheduler ? profiler : nullptr;
}

void Mark(const Scheduler& scheduler, const StepLabel& step) {
    if (GpuProfiler* profiler = ProfilerOn(scheduler)) {
        profiler->Mark(step.id, [&] { return std::string{step.text}; });
    }
}

// Why nothing was captured: frame generation needs the upscaler's frame at
// an output other than the game's size. Before the first frame, and on
// frames the upscaler skips, there is simply no upscaled frame.
const char* NoImageReason(bool at_game_size) {
    if (PortSettings::Get()->upscaler == 0) {
        return "no upscaler";
    }
    return at_game_size ? "output at the game's size" : "no upscaled frame";
}

// Failure comes first, then activity, then the cause of inactivity. One generated frame in the
// interval is enough for the active line: 60 real and 57 generated frames in 2 seconds read "FSR
// FG 2x, 30 -> 59 fps", as 117 / 2 = 58.5 rounds up. With no cause given, the inactive line says
// "skipping".
std::string StatusText(bool failed, u32 real, u32 generated, f64 seconds, const char* no_image) {
    if (failed) {
        const char* reason = PortSettings::Get()->frame_generation_failure.load();
        return std::string{"FSR FG off: "} + (reason != nullptr ? reason : "");
    }
    if (generated > 0) {
        return "FSR FG 2x, " + FrameRateText(real / seconds) + " -> " +
               FrameRateText((real + generated) / seconds) + " fps";
    }
    return std::string{"FSR FG 2x, inactive ("} + (no_image ? no_image : "skipping") + ")";
}

} // namespace

// One decimal below 10 and whole numbers from there on: 9.94 becomes 99 tenths and reads 9.9,
// while 59.6 reads 60. A negative rate counts as zero and reads 0.0.
std::string FrameRateText(f64 fps) {
    // Tenths first, so that 9.96 becomes 10 and loses its decimal.
    const long long tenths = std::llround(std::max(fps, 0.0) * 10.0);
    if (tenths < 100) {
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    }
    return std::to_string(std::llround(std::max(fps, 0.0)));
}

std::vector<FrameGeneration::StorageFormat> FrameGeneration::StorageFormats() {
    using Feature = vk::FormatFeatureFlagBits2;
    // Our passes: the depth pass writes R32F and RG16F, the HUD pass reads
    // and writes the RGBA8 generated frame.
    std::vector<StorageFormat> formats{{vk::Format::eR32Sfloat, Feature::eStorageImage},
                                       {vk::Format::eR16G16Sfloat, Feature::eStorageImage},
                                       {vk::Format::eR8G8B8A8Unorm, Feature::eStorageImage}};
    // A format may be listed more than once with different features; that does no harm, as the
    // entries are tested one by one.
    for (const Ffx::FgStorageFormat& f : Ffx::FgStorageFormats()) {
        // The context's back buffer is the generated frame's format.
        const vk::Format format =
            f.format == VK_FORMAT_UNDEFINED ? vk::Format::eR8G8B8A8Unorm : vk::Format{f.format};
        formats.push_back({format, vk::FormatFeatureFlags2{f.features}});
    }
    return formats;
}

// One missing feature bit in one format is enough for a no. The lookup is a function, so that
// tests can answer in place of a device.
bool FrameGeneration::OffersStorageFormats(const FormatFeatures& features) {
    return std::ranges::all_of(StorageFormats(), [&](const StorageFormat& f) {
        return (features(f.format) & f.features) == f.features;
    });
}

namespace {
// Kept inside a function so that it is constructed on first use. While empty it tests false, and
// the device is asked instead.
FrameGeneration::FormatFeatures& TestFormatFeatures() {
    static FrameGeneration::FormatFeatures features;
    return features;
}
} // namespace

// An empty function restores the device's own answers.
void FrameGeneration::SetFormatFeaturesForTesting(FormatFeatures features) {
    TestFormatFeatures() = std::move(features);
}

// A lookup set for testing wins over the device.
FrameGeneration::Capabilities FrameGeneration::CapabilitiesOf(const Instance& instance) {
    if (const FormatFeatures& test = TestFormatFeatures()) {
        return {OffersStorageFormats(test)};
    }
    const vk::PhysicalDevice device = instance.GetPhysicalDevice();
    return {OffersStorageFormats([device](vk::Format format) {
        // The 64-bit flags of FormatProperties3 are needed because the features for storage access
        // without a format have no bit in the older 32-bit flags.
        vk::StructureChain<vk::FormatProperties2, vk::FormatProperties3> chain;
        device.getFormatProperties2(format, &chain.get<vk::FormatProperties2>());
        return chain.get<vk::FormatProperties3>().optimalTilingFeatures;
    })};
}

// Needs no FrameGeneration object. It looks at the setting and the device alone, so a failure at
// run time does not change the answer.
bool FrameGeneration::WillRun(const Instance& instance) {
    return PortSettings::Get()->start_frame_generation != 0 &&
           CapabilitiesOf(instance).storage_formats;
}

// Asks the device once, here, and measures time with the steady clock; the other constructor takes
// both from its caller.
FrameGeneration::FrameGeneration(const Instance& instance_, Scheduler& scheduler_)
    : FrameGeneration(instance_, scheduler_, CapabilitiesOf(instance_), SteadyNs) {
}

// Makes no Vulkan objects; EnsureContext does that when a frame is captured. The last initialiser
// calls the member now_ns, as the parameter has been moved from by then, so now_ns has to be
// declared before last_report_ns.
FrameGeneration::FrameGeneration(const Instance& instance_, Scheduler& scheduler_,
                                 Capabilities capabilities_, std::function<s64()> now_ns_,
                                 ContextEntries entries_)
    : instance{instance_}, scheduler{scheduler_}, capabilities{capabilities_},
      now_ns{std::move(now_ns_)}, entries{std::move(entries_)}, last_report_ns{now_ns()} {
}

// The releaser goes first, so that the budget cannot call GiveWay on an object that is being torn
// down.
FrameGeneration::~FrameGeneration() {
    if (releaser != 0) {
        instance.GetMemoryBudget().Unregister(releaser);
    }
    // The context and images may still be in use by submitted work.
    if (context != nullptr || scene_copy.image.Handle()) {
        scheduler.Finish();
    }
    Destroy();
    // Destroy leaves this buffer alone, because it does not depend on the frame sizes.
    if (counter_buffer) {
        instance.GetAllocator().DestroyBuffer(counter_buffer, counter_allocation);
    }
}

bool FrameGeneration::Enabled() const {
    return PortSettings::Get()->start_frame_generation != 0;
}

// Stops Capture from then on, as nothing below clears failed. The pointer itself is stored for the
// settings menu, not a copy of the text, so the reason has to be a string that outlives this
// object; the callers pass literals. Nothing is destroyed here: a caller that leaves half-made
// objects behind calls Destroy itself.
void FrameGeneration::Fail(const char* reason) {
    failed = true;
    std::printf("FG: failed (%s), off\n", reason);
    std::fflush(stdout);
    PortSettings::Get()->frame_generation_failure.store(reason);
}

// ---- Objects ----

void FrameGeneration::CreatePipelines() {
    // Of the two passes hud_pass is assigned last, so its pipeline shows that both exist. They
    // depend on no frame size and survive Destroy, which makes this a one-time step.
    if (hud_pass.full) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Builds one compute pass. The position of a type in the list becomes its binding number.
    const auto make = [device](std::span<const u32> code, std::span<const Type> types,
                               u32 constants) {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < types.size(); ++i) {
            bindings.push_back({i, types[i], 1, vk::ShaderStageFlagBits::eCompute});
        }
        Pipeline pass;
        // Push descriptors are written straight into the command buffer, so there is no pool and
        // no descriptor set to keep alive until the GPU is done.
        pass.set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, constants};
        pass.layout = device.createPipelineLayoutUnique({{}, *pass.set_layout, range});
        const vk::ShaderModule module = CompileSPV(code, device);
        // Specialisation constant 0: the program's rare branch is built in.
        const auto build = [&](vk::Bool32 full) {
            const vk::SpecializationMapEntry entry{0, 0, sizeof(full)};
            const vk::SpecializationInfo specialization{1, &entry, sizeof(full), &full};
            const vk::ComputePipelineCreateInfo info{
                {},
                {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &specialization},
                *pass.layout};
            return Check<"frame-generation pipeline">(device.createComputePipelineUnique({}, info));
        };
        // The rare branch is the motion mask in the depth pass and a difference of encodings in
        // the HUD pass. The callers hand exactly those conditions to For.
        pass.full = build(VK_TRUE);
        pass.plain = build(VK_FALSE);
        // A shader module is no longer needed once its pipelines have been created.
        device.destroyShaderModule(module);
        return pass;
    };
    depth_pass = make(FG_DEPTH_COMP, DepthBindings, sizeof(DepthParams));
    hud_pass = make(FG_HUD_COMP, HudBindings, sizeof(HudParams));
    CreateCounterBuffer();
}

// Absent on failure: the caller reports it.
void FrameGeneration::CreateCounterBuffer() {
    // Room for four 32-bit counters, so counter_slots may have at most four entries. The transfer
    // usage is for the clearing fill, the storage usage for the HUD pass.
    const vk::BufferCreateInfo info{{},
                                    4 * sizeof(u32),
                                    vk::BufferUsageFlagBits::eTransferDst |
                                        vk::BufferUsageFlagBits::eStorageBuffer};
    // The CPU reads the counts back through the mapped pointer.
    AllocationCreateInfo create{};
    create.usage = MemoryUsage::Readback;
    MemoryAllocator& allocator = instance.GetAllocator();
    if (allocator.CreateBuffer(info, create, counter_buffer, counter_allocation) !=
        vk::Result::eSuccess) {
        counter_buffer = vk::Buffer{};
        counter_allocation = nullptr;
        return;
    }
    // Without a mapping ReadCounters could not read anything. The buffer is given up and counters
    // stays null, which EnsureContext turns into a failure.
    if (counter_allocation->mapped == nullptr) {
        allocator.DestroyBuffer(counter_buffer, counter_allocation);
        counter_buffer = vk::Buffer{};
        counter_allocation = nullptr;
        return;
    }
    counters = reinterpret_cast<u32*>(counter_allocation->mapped);
}

// Makes the four images that depend on the frame sizes. False means that at least one of them is
// only a fallback; the loop still runs to its end, and the caller has to Destroy what was made.
bool FrameGeneration::CreateImages(std::array<u32, 2> render, std::array<u32, 2> output) {
    struct Kind {
        OwnedImage* owned;
        vk::Format format;
        std::array<u32, 2> size;
        vk::ImageUsageFlags usage;
        vk::ImageCreateFlags flags;
        vk::ImageUsageFlags view_usage;
    };
    // The views are those our own passes bind: the scene copy is sampled, the others are storage.
    // The generated frame alone has a mutable format, because GeneratedView may need an sRGB view
    // of this UNORM image.
    const std::array<Kind, 4> kinds{{
        {&scene_copy, vk::Format::eR8G8B8A8Unorm, output, ColorUsage, {}, Usage::eSampled},
        {&depth, vk::Format::eR32Sfloat, render, RenderUsage, {}, Usage::eStorage},
        {&motion, vk::Format::eR16G16Sfloat, render, RenderUsage, {}, Usage::eStorage},
        {&generated, vk::Format::eR8G8B8A8Unorm, output, GeneratedUsage,
         vk::ImageCreateFlagBits::eMutableFormat, Usage::eStorage},
    }};
    const vk::Device device = instance.GetDevice();
    for (const Kind& kind : kinds) {
        vk::ImageCreateInfo ci{};
        ci.flags = kind.flags;
        ci.imageType = vk::ImageType::e2D;
        ci.format = kind.format;
        ci.extent = vk::Extent3D{kind.size[0], kind.size[1], 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.tiling = vk::ImageTiling::eOptimal;
        ci.usage = kind.usage;
        ci.initialLayout = Layout::eUndefined;
        // A size past the device's limits falls back without a create call.
        vk::ImageFormatProperties limits{};
        const bool known = instance.GetPhysicalDevice().getImageFormatProperties(
                               ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags, &limits) ==
                           vk::Result::eSuccess;
        kind.owned->image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        kind.owned->image.Create(ci, known ? &limits : nullptr);
        kind.owned->view = MakeView(device, kind.owned->image, kind.format, kind.view_usage);
    }
    return std::ranges::none_of(kinds,
                                [](const Kind& kind) { return kind.owned->image.IsFallback(); });
}

// Keeps the present context when both sizes match, else replaces it together with its images. Each
// false return has set failed first, so Capture does not try again on the next frame. The order
// matters: the checks that need no memory come first, then the wait and Destroy, the memory, the
// images and last the context that uses that memory budget.
bool FrameGeneration::EnsureContext(u32 render_width, u32 render_height, u32 output_width,
                                    u32 output_height) {
    const std::array<u32, 2> render{render_width, render_height};
    const std::array<u32, 2> output{output_width, output_height};
    if (context != nullptr && context_render_size == render && context_output_size == output) {
        return true;
    }
    if (!capabilities.storage_formats) {
        Fail("the graphics card cannot read storage images without a format");
        return false;
    }
    CreatePipelines();
    if (counters == nullptr) {
        Fail("no counter buffer");
        return false;
    }
    // Submitted work may still use the old context and images, and Destroy does not wait by
    // itself. Destroy also returns their memory, so that the old and new sizes are not both
    // counted against the budget.
    scheduler.Finish();
    Destroy();
    // Colour copies at output size, depth and motion at render size, four
    // bytes a texel each.
    const u64 image_bytes = 8 * (u64{output[0]} * output[1] + u64{render[0]} * render[1]);
    // Two images of four bytes a texel at each size give the factor 8: for 1280x720 to 1920x1080
    // it is 8 * (2073600 + 921600) = 23961600 bytes. Taken before the images exist, so a refusal
    // leaves nothing to undo.
    if (!TakeMemory(image_bytes, MemoryBudget::Source::Allocator)) {
        return false;
    }
    if (!CreateImages(render, output)) {
        // A copy of the whole frame into the 1x1 stand-in would write past it.
        Destroy();
        Fail("the frame-generation images could not be made");
        return false;
    }
    instance.GetMemoryBudget().Settle("FG", image_bytes);
    Ffx::FfxVkFsr3_3_1_6FrameGenerationCreateInfo info{};
    info.physicalDevice = instance.GetPhysicalDevice();
    info.device = instance.GetDevice();
    // The maximum is the exact size, since a change of either size leads to a new context anyway.
    info.maxRenderWidth = render_width;
    info.maxRenderHeight = render_height;
    info.displayWidth = output_width;
    info.displayHeight = output_height;
    // Has to agree with the format of the generated image and with the one StorageFormats puts in
    // place of an undefined format.
    info.backBufferFormat = VK_FORMAT_R8G8B8A8_UNORM;
    if (entries.create(&info, &context) != Ffx::FG_OK || context == nullptr) {
        // No releaser holds the images yet: they go now, not at exit.
        context = nullptr;
        Destroy();
        Fail("FSR 3.1 frame generation context creation failed");
        return false;
    }
    u64 usage[2]{};
    // What the context uses can be asked only after it has been made, so this memory is taken
    // afterwards, and a refusal undoes both the context and the images. When the query itself
    // fails the context is kept and held_context stays 0.
    if (entries.usage(context, usage) == Ffx::FG_OK &&
        !TakeMemory(usage[0], MemoryBudget::Source::Own)) {
        Destroy();
        return false;
    }
    // Zero means not registered. One registration serves later contexts too, until the budget
    // calls GiveWay.
    if (releaser == 0) {
        releaser = instance.GetMemoryBudget().Register("FG", [this] { return GiveWay(); });
    }
    // Stored last: after a failed attempt the sizes are still the empty ones from Destroy and
    // cannot match the early return above.
    context_render_size = render;
    context_output_size = output;
    std::printf("FG: FSR 3.1 frame generation %ux%u -> %ux%u\n", render_width, render_height,
                output_width, output_height);
    std::fflush(stdout);
    return true;
}

// Counts the bytes under the total of their source as well, because GiveMemory has to return to
// the budget just what was taken from each. A refusal is final, like a call of Fail, but is not
// printed.
bool FrameGeneration::TakeMemory(u64 bytes, MemoryBudget::Source source) {
    if (!instance.GetMemoryBudget().Take("FG", bytes, source)) {
        failed = true;
        PortSettings::Get()->frame_generation_failure.store("not enough video memory");
        return false;
    }
    (source == MemoryBudget::Source::Own ? held_context : held_images) += bytes;
    return true;
}

// The totals go back to zero, so a repeated Destroy returns nothing twice.
void FrameGeneration::GiveMemory() {
    MemoryBudget& budget = instance.GetMemoryBudget();
    budget.Give("FG", held_images, MemoryBudget::Source::Allocator);
    budget.Give("FG", held_context, MemoryBudget::Source::Own);
    held_images = held_context = 0;
}

// Called by the memory budget when it wants the memory back; returns the bytes that were released.
// With nothing held it leaves the object working. Otherwise frame generation is over, since
// building everything again would take back the memory just given up.
u64 FrameGeneration::GiveWay() {
    releaser = 0; // the budget forgets a releaser once it has asked
    // Added up before Destroy, which sets both totals to zero.
    const u64 bytes = held_images + held_context;
    if (bytes == 0) {
        return 0;
    }
    // The images may still be in use by submitted frames.
    scheduler.Finish();
    Destroy();
    failed = true;
    PortSettings::Get()->frame_generation_failure.store("its memory went to the frame images");
    return bytes;
}

// Drops what depends on the frame sizes and leaves the pipelines and the counter buffer. The
// caller has to make sure that the GPU is done with it. May be called with only some of the
// objects made, or none.
void FrameGeneration::Destroy() {
    GiveMemory();
    if (context != nullptr) {
        entries.destroy(context);
        context = nullptr;
    }
    // These ids belong to the context just destroyed, so they must not be retired in the next one.
    in_flight.clear();
    // These are views of the generated image and have to go before it does.
    generated_views.clear();
    for (OwnedImage* owned : {&scene_copy, &depth, &motion, &generated}) {
        owned->view.reset();
        owned->image.Destroy();
    }
    // A new context has no history, so its first frame has to be a reset.
    previous_pair_complete = false;
    context_render_size = {};
    context_output_size = {};
    // Frame ids run on across contexts. With this the next one, frame_id + 1, counts as directly
    // following in the line Prepare prints on an error.
    previous_dispatch_id = frame_id;
}

// ---- Capture ----

void FrameGeneration::Capture(vk::CommandBuffer, const CaptureInfo& info) {
    // Cleared first, so that each early return below leaves Generate without an image.
    captured = false;
    if (!Enabled() || failed) {
        return;
    }
    // The copy into the scene image moves raw texels without converting them, so the channel order
    // and size have to match. Whether they are sRGB encoded is remembered at the end, for the HUD
    // pass.
    if (!Rgba8(info.format)) {
        Fail("the upscaled frame is not RGBA8");
        return;
    }
    if (!EnsureContext(info.render_width, info.render_height, info.output_width,
                       info.output_height)) {
        return;
    }
    // Asked again: making the context waits for the GPU, which submits the
    // buffer the caller had.
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    GpuProfiler* profiler = ProfilerOn(scheduler);
    // Remembered so that the closing timestamp gives the time after our steps back to the label
    // that was running before them.
    const u64 previous_label = profiler != nullptr ? profiler->current_label : 0;
    CopyScene(cmd, info);
    PrepareDepthAndMotion(cmd, info);
    // Has to come before Prepare and Interpolate, which must both see the same frame id, reset
    // flag and camera values.
    TakeCameraValues(info);
    const bool recorded = Prepare(cmd, info) && Interpolate(cmd);
    // The game's motion goes back to the layout it came in (the context
    // read it in the read-only one), with the generated frame's barrier.
    const vk::ImageMemoryBarrier2 motion_back =
        Transition(info.motion_image, Stage::eComputeShader, Access::eShaderRead,
                   Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                   Layout::eShaderReadOnlyOptimal, Layout::eGeneral);
    if (recorded) {
        const std::array<vk::ImageMemoryBarrier2, 2> barriers{
            Transition(generated.image, Stage::eAllCommands, Access::eMemoryWrite,
                       Stage::eComputeShader, Access::eShaderRead | Access::eShaderWrite,
                       Layout::eGeneral, Layout::eGeneral),
            motion_back};
        ImageBarriers(cmd, barriers);
        // Reached only when both calls into the context succeeded.
        previous_dispatch_id = frame_id;
        // Pairs the id with the tick of the command buffer being recorded; RetireCompleted waits
        // for that tick before it tells the context.
        in_flight.emplace_back(frame_id, scheduler.CurrentTick());
    }
    // PrepareDepthAndMotion has already moved the game's motion to the read-only layout, so it has
    // to go back even when no frame was generated.
    if (!recorded) {
        ImageBarriers(cmd, {&motion_back, 1});
    }
    if (profiler != nullptr && previous_label != 0) {
        profiler->WriteTimestamp(previous_label);
    }
    if (!recorded) {
        return;
    }
    RetireCompleted();
    upscaled_srgb = info.format == vk::Format::eR8G8B8A8Srgb;
    captured = true;
}

// The frame is copied in the transfer layout and handed back in GENERAL: a
// copy from GENERAL draws a warning from the validation layer.
void FrameGeneration::CopyScene(vk::CommandBuffer cmd, const CaptureInfo& info) {
    Mark(scheduler, SceneCopyStep);
    // The scene copy starts from an undefined layout, which drops its old contents; the copy below
    // covers the whole image. The wait on all commands keeps it from overwriting the image while
    // the previous frame still reads it.
    const std::array<vk::ImageMemoryBarrier2, 2> before{
        Transition(info.image, Stage::eAllCommands, Access::eMemoryWrite, Stage::eCopy,
                   Access::eTransferRead, Layout::eGeneral, Layout::eTransferSrcOptimal),
        Transition(scene_copy.image, Stage::eAllCommands, {}, Stage::eCopy, Access::eTransferWrite,
                   Layout::eUndefined, Layout::eTransferDstOptimal)};
    ImageBarriers(cmd, before);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::ImageCopy region{
        layers, {}, layers, {}, vk::Extent3D{info.output_width, info.output_height, 1}};
    cmd.copyImage(info.image, Layout::eTransferSrcOptimal, scene_copy.image,
                  Layout::eTransferDstOptimal, region);
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        Transition(info.image, Stage::eCopy, Access::eTransferRead, Stage::eAllCommands,
                   Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                   Layout::eTransferSrcOptimal, Layout::eGeneral),
        Transition(scene_copy.image, Stage::eCopy, Access::eTransferWrite, Stage::eAllCommands,
                   Access::eShaderRead, Layout::eTransferDstOptimal,
                   Layout::eShaderReadOnlyOptimal)};
    ImageBarriers(cmd, after);
}

// The motion the context reads: the masked copy, else the game's own, which
// nothing writes before the interpolation recorded after it, read-only
// meanwhile (so that the context's passes need no transitions of it).
Ffx::FfxVkFsr3_3_1_6FrameGenerationImage
FrameGeneration::MotionRecord(const CaptureInfo& info) const {
    // Both images have the render size. The game's own is described as sampled only, the one use
    // made of it here.
    if (info.mask_view) {
        return FgImage(motion.image, vk::Format::eR16G16Sfloat, context_render_size,
                       Layout::eShaderReadOnlyOptimal, RenderUsage);
    }
    return FgImage(info.motion_image, vk::Format::eR16G16Sfloat, context_render_size,
                   Layout::eShaderReadOnlyOptimal, Usage::eSampled);
}

void FrameGeneration::PrepareDepthAndMotion(vk::CommandBuffer cmd, const CaptureInfo& info) {
    Mark(scheduler, DepthStep);
    // Both in the layouts the program's bindings name, though the motion is
    // written only with a mask; the game's motion read-only until Capture
    // hands it back.
    const std::array<vk::ImageMemoryBarrier2, 3> before{
        Transition(depth.image, Stage::eAllCommands, {}, Stage::eComputeShader,
                   Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral),
        Transition(motion.image, Stage::eAllCommands, {}, Stage::eComputeShader,
                   Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral),
        Transition(info.motion_image, Stage::eAllCommands, Access::eMemoryWrite,
                   Stage::eComputeShader, Access::eShaderRead, Layout::eGeneral,
                   Layout::eShaderReadOnlyOptimal)};
    ImageBarriers(cmd, before);
    // Each binding needs a valid view, even one the shader will not use. The game's motion fills
    // in for a missing mask or object motion, and use_mask and use_objects tell the shader which
    // are real.
    const vk::ImageView mask = info.mask_view ? info.mask_view : info.motion_view;
    const vk::ImageView objects =
        info.object_motion_view ? info.object_motion_view : info.motion_view;
    const std::array<vk::ImageView, 6> views{info.depth_view, *depth.view, info.motion_view, mask,
                                             *motion.view,    objects};
    constexpr Layout ReadOnly = Layout::eShaderReadOnlyOptimal;
    // A view that fills in has the motion image's read-only layout, not the GENERAL layout of a
    // real mask or object motion.
    const std::array<Layout, 6> layouts{
        Layout::eGeneral, Layout::eGeneral,
        ReadOnly,         info.mask_view ? Layout::eGeneral : ReadOnly,
        Layout::eGeneral, info.object_motion_view ? Layout::eGeneral : ReadOnly};
    // The writes point into this array, so it has to stay in place until they are pushed.
    std::array<vk::DescriptorImageInfo, 6> images{};
    std::array<vk::WriteDescriptorSet, 6> writes{};
    for (u32 i = 0; i < views.size(); ++i) {
        images[i] = vk::DescriptorImageInfo{{}, views[i], layouts[i]};
        writes[i] = vk::WriteDescriptorSet{{}, i, 0, 1, DepthBindings[i], &images[i]};
    }
    const DepthParams params{info.mask_view ? 1u : 0u, info.object_motion_view ? 1u : 0u,
                             info.projection_z};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, depth_pass.For(params.use_mask != 0));
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *depth_pass.layout, 0, writes);
    cmd.pushConstants(*depth_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                      &params);
    // Rounded up so that the last pixels get a group too: with 16 pixels a group, 1706x960 gives
    // 107 by 60 groups, and 107 * 16 = 1712 covers the width.
    cmd.dispatch((info.render_width + GroupPixels - 1) / GroupPixels,
                 (info.render_height + GroupPixels - 1) / GroupPixels, 1);
    // Without a mask our motion image was not written and holds nothing useful, but then
    // MotionRecord names the game's image instead.
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        Transition(depth.image, Stage::eComputeShader, Access::eShaderWrite, Stage::eAllCommands,
                   Access::eShaderRead, Layout::eGeneral, Layout::eShaderReadOnlyOptimal),
        Transition(motion.image, Stage::eComputeShader, Access::eShaderWrite, Stage::eAllCommands,
                   Access::eShaderRead, Layout::eGeneral, Layout::eShaderReadOnlyOptimal)};
    ImageBarriers(cmd, after);
}

// Turns the game's values into ones the context can take: a near distance of 0 becomes 0.1, and a
// frame time of 0 becomes 16.6 ms.
void FrameGeneration::TakeCameraValues(const CaptureInfo& info) {
    camera_near = PositiveOr(info.camera_near, 0.1f);
    vertical_fov = PositiveOr(info.vertical_fov, 1.0f);
    frame_time_ms = PositiveOr(info.frame_time_ms, 16.6f);
    // The history is good only if the previous real frame ended as a pair in Generate. The first
    // frame after Destroy, or after one that had no image to present, therefore resets.
    reset = info.reset || !previous_pair_complete;
    // Advances only for frames that get this far, so skipped frames leave no gap in the ids; the
    // reset flag carries the break instead.
    ++frame_id;
}

// The scene copy as the context's colour: the prepared frame and the one
// the interpolation presents are the same image.
Ffx::FfxVkFsr3_3_1_6FrameGenerationImage FrameGeneration::SceneCopyRecord() const {
    return FgImage(scene_copy.image, vk::Format::eR8G8B8A8Unorm, context_output_size,
                   Layout::eShaderReadOnlyOptimal, ColorUsage);
}

// Hands the frame's inputs to the context, which records its work into cmd. An error is final:
// Capture then skips Interpolate and captures no more.
bool FrameGeneration::Prepare(vk::CommandBuffer cmd, const CaptureInfo& info) {
    Mark(scheduler, PrepareStep);
    Ffx::FfxVkFsr3_3_1_6FrameGenerationPrepareInfo p{};
    p.commandBuffer = cmd;
    p.color = SceneCopyRecord();
    p.depth = FgImage(depth.image, vk::Format::eR32Sfloat, context_render_size,
                      Layout::eShaderReadOnlyOptimal, RenderUsage);
    p.motionVectors = MotionRecord(info);
    p.renderWidth = context_render_size[0];
    p.renderHeight = context_render_size[1];
    p.jitterOffset[0] = FiniteOr0(info.jitter[0]);
    p.jitterOffset[1] = FiniteOr0(info.jitter[1]);
    p.motionVectorScale[0] = p.motionVectorScale[1] = 1.0f; // motion is in render pixels
    p.frameTimeDelta = frame_time_ms;
    p.minLuminance = 0.0f;
    p.maxLuminance = 1.0f;
    p.backBufferTransferFunction = 0;
    p.cameraNear = camera_near;
    p.cameraFar = FarPlane;
    p.viewSpaceToMetersFactor = 1.0f;
    p.cameraFovAngleVertical = vertical_fov;
    // The same axes are given for each frame, so a turn of the camera reaches the context only
    // through the motion vectors.
    std::ranges::copy(std::array{0.0f, 1.0f, 0.0f}, p.cameraUp);
    std::ranges::copy(std::array{1.0f, 0.0f, 0.0f}, p.cameraRight);
    std::ranges::copy(std::array{0.0f, 0.0f, -1.0f}, p.cameraForward);
    p.frameId = frame_id;
    p.reset = reset ? 1 : 0;
    const int result = entries.prepare(context, &p);
    if (result == Ffx::FG_OK) {
        return true;
    }
    // The context gives back just a number, so the values it was given are printed beside it.
    std::printf("FG: prepare error %d frame %llu previous_dispatch %llu render %ux%u output %ux%u "
                "near %.6g far %.6g fov %.6g ms %.6g reset %u previous_pair_complete %u "
                "camera_range_valid %u\n",
                result, static_cast<unsigned long long>(frame_id),
                static_cast<unsigned long long>(previous_dispatch_id), context_render_size[0],
                context_render_size[1], context_output_size[0], context_output_size[1],
                double(p.cameraNear), double(p.cameraFar), double(p.cameraFovAngleVertical),
                double(p.frameTimeDelta), p.reset, frame_id == previous_dispatch_id + 1 ? 1u : 0u,
                p.cameraNear < p.cameraFar ? 1u : 0u);
    Fail("FSR 3.1 frame generation prepare failed");
    return false;
}

// Records the interpolation itself; Prepare must have succeeded for the same frame before it.
bool FrameGeneration::Interpolate(vk::CommandBuffer cmd) {
    Mark(scheduler, InterpolationStep);
    // The old contents are dropped, as the whole frame is generated anew. The image then stays in
    // GENERAL until Generate has run the HUD pass on it.
    ImageBarrier(cmd, generated.image, Stage::eAllCommands, {}, Stage::eAllCommands,
                 Access::eShaderRead | Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral);
    Ffx::FfxVkFsr3_3_1_6FrameGenerationDispatchInfo d{};
    d.commandBuffer = cmd;
    d.presentColor = SceneCopyRecord();
    d.output = FgImage(generated.image, vk::Format::eR8G8B8A8Unorm, context_output_size,
                       Layout::eGeneral, GeneratedUsage);
    d.displayWidth = context_output_size[0];
    d.displayHeight = context_output_size[1];
    d.frameTimeDelta = frame_time_ms;
    d.cameraNear = camera_near;
    d.cameraFar = FarPlane;
    d.viewSpaceToMetersFactor = 1.0f;
    d.cameraFovAngleVertical = vertical_fov;
    d.minLuminance = 0.0f;
    d.maxLuminance = 1.0f;
    d.backBufferTransferFunction = 0;
    // The id given to Prepare, which ties the two calls together.
    d.frameId = frame_id;
    d.reset = reset ? 1 : 0;
    const int result = entries.dispatch(context, &d);
    if (result == Ffx::FG_OK) {
        return true;
    }
    std::printf("FG: dispatch error %d\n", result);
    Fail("FSR 3.1 frame generation dispatch failed");
    ++reasons[FrameGenerationPolicy::Failed];
    Report();
    return false;
}

// Tries the last known progress of the GPU first and asks the semaphore again only when that is
// not enough. It does not wait.
bool FrameGeneration::Reached(u64 tick) {
    if (scheduler.IsFree(tick)) {
        return true;
    }
    scheduler.GetMasterSemaphore().Refresh();
    return scheduler.IsFree(tick);
}

// The ids were added in recording order, so the first one the GPU has not reached ends the search.
void FrameGeneration::RetireCompleted() {
    while (!in_flight.empty() && Reached(in_flight.front().second)) {
        entries.retire(context, in_flight.front().first);
        in_flight.pop_front();
    }
}

// ---- Present path ----

vk::Image FrameGeneration::Generate(vk::CommandBuffer cmd, bool present_generated,
                                    vk::Image display, vk::Format display_format,
                                    vk::Format shown_as) {
    // Using the flag up here makes one capture good for one call; a second call without a new
    // Capture finds no image.
    const bool eligible = captured && context != nullptr;
    captured = false;
    const bool has_image = present_generated && eligible;
    // Stored before the early returns, as the next TakeCameraValues relies on it: a frame not
    // presented as a pair has to cause a reset.
    previous_pair_complete = has_image;
    if (!Enabled()) {
        PortSettings::Get()->frame_generation_status.store(nullptr);
        return {};
    }
    // Goes on after the failure, so that this frame is still counted and reported below.
    if (has_image && !Rgba8(RedFirst(display_format))) {
        Fail("the display buffer is not RGBA8");
    }
    // The measure comes from the HUD pass of an earlier frame that the GPU has finished, since
    // this frame's pass is recorded only after the decision.
    ReadCounters();
    FrameGenerationPolicy::Input in;
    in.enabled = 1;
    in.has_image = has_image ? 1 : 0;
    in.reset = reset ? 1 : 0;
    in.measure = measure;
    in.frame_time_ms = frame_time_ms;
    in.failed = failed ? 1 : 0;
    const u32 decision = FrameGenerationPolicy::Decide(in);
    ++real_frames;
    if (decision != FrameGenerationPolicy::Generate) {
        // A decision past Failed is counted as Failed, which keeps the index inside the array.
        ++reasons[std::min<u32>(decision, FrameGenerationPolicy::Failed)];
    }
    // A null image tells the caller that there is no extra frame to show. The counts above have
    // already been taken.
    if (!eligible || failed || !has_image || !display) {
        Report();
        return {};
    }
    const bool show = decision == FrameGenerationPolicy::Generate;
    // Also runs when the policy said no, with writing switched off. The counter of this pass is
    // what refreshes the measure, and without it the policy would keep judging by an old value.
    ComposeHud(cmd, display, display_format, shown_as, show);
    if (!show) {
        Report();
        return {};
    }
    // The caller receives the image ready for sampling. It still belongs to this object and lives
    // until the next Destroy.
    ImageBarrier(cmd, generated.image, Stage::eComputeShader, Access::eShaderWrite,
                 Stage::eAllCommands, Access::eShaderRead, Layout::eGeneral,
                 Layout::eShaderReadOnlyOptimal);
    ++generated_frames;
    Report();
    return generated.image.Handle();
}

void FrameGeneration::ReadCounters() {
    // At least 1, because Destroy sets the size to zero while counters of earlier frames may still
    // be pending.
    const u64 pixels = std::max<u64>(1, u64{context_output_size[0]} * u64{context_output_size[1]});
    for (u32 slot = 0; slot < counter_slots.size(); ++slot) {
        CounterSlot& s = counter_slots[slot];
        if (!s.pending || !Reached(s.tick)) {
            continue;
        }
        // A result is taken once. The invalidate that follows makes the GPU's write visible to the
        // CPU where the memory is not coherent.
        s.pending = false;
        (void)instance.GetAllocator().Invalidate(*counter_allocation, slot * sizeof(u32),
                                                 sizeof(u32));
        // The count as a share of the output pixels: 207360 at 1920x1080 gives 0.1.
        measure = static_cast<float>(static_cast<f64>(counters[slot]) / static_cast<f64>(pixels));
    }
}

// Runs the HUD pass over the display buffer, the scene without HUD and the generated frame. Its
// count goes into one slot of the counter buffer, and the generated frame is changed only when
// write is set.
void FrameGeneration::ComposeHud(vk::CommandBuffer cmd, vk::Image display,
                                 vk::Format display_format, vk::Format shown_as, bool write) {
    GpuProfiler* profiler = ProfilerOn(scheduler);
    const u64 previous_label = profiler != nullptr ? profiler->current_label : 0;
    Mark(scheduler, HudStep);
    const vk::Device device = instance.GetDevice();
    // Read in the order it is shown (a game's BGRA display buffer is an RGBA
    // image drawn through a BGRA view), so that it compares with the
    // red-first capture; raw bytes, as the encodings are handled below.
    const vk::Format read_as =
        BlueFirst(shown_as) ? vk::Format::eB8G8R8A8Unorm : vk::Format::eR8G8B8A8Unorm;
    vk::UniqueImageView owned = MakeView(device, display, read_as, Usage::eSampled);
    // The GPU still needs the view after this method returns, so ownership passes to a deferred
    // operation of the scheduler.
    const vk::ImageView display_view = owned.release();
    scheduler.DeferOperation([device, display_view] { device.destroyImageView(display_view); });
    ImageBarrier(cmd, display, Stage::eAllCommands, Access::eMemoryWrite, Stage::eComputeShader,
                 Access::eShaderRead, Layout::eGeneral, Layout::eGeneral);
    // The slots are used in turn, so the CPU can read a finished count while the GPU works on a
    // later one. If a slot comes round again before it was read, its old result is lost.
    counter_slot = (counter_slot + 1) % counter_slots.size();
    // Cleared by the GPU rather than through the mapping, so that it happens in order with the
    // passes; the barrier after it makes the shader see the zero.
    cmd.fillBuffer(counter_buffer, counter_slot * sizeof(u32), sizeof(u32), 0);
    BufferBarrier(cmd, counter_buffer, Stage::eTransfer, Access::eTransferWrite,
                  Stage::eComputeShader, Access::eShaderRead | Access::eShaderWrite);
    const std::array<vk::DescriptorImageInfo, 3> images{
        vk::DescriptorImageInfo{{}, display_view, Layout::eGeneral},
        vk::DescriptorImageInfo{{}, *scene_copy.view, Layout::eShaderReadOnlyOptimal},
        vk::DescriptorImageInfo{{}, *generated.view, Layout::eGeneral}};
    const vk::DescriptorBufferInfo counts{counter_buffer, 0, VK_WHOLE_SIZE};
    std::array<vk::WriteDescriptorSet, 4> writes{};
    for (u32 i = 0; i < 3; ++i) {
        writes[i] = vk::WriteDescriptorSet{{}, i, 0, 1, HudBindings[i], &images[i]};
    }
    writes[3] = vk::WriteDescriptorSet{{}, 3, 0, 1, HudBindings[3], nullptr, &counts};
    // Bit 0 says that the upscaled frame is sRGB, bit 1 that the display buffer is. With 0 or 3
    // both have the same encoding and compare directly. With 1 or 2 one side has to be converved
    // first, which needs the full pipeline: an sRGB display over a UNORM frame gives 2.
    const u32 spaces = (upscaled_srgb ? 1u : 0u) |
                       (RedFirst(display_format) == vk::Format::eR8G8B8A8Srgb ? 2u : 0u);
    const HudParams params{HudThreshold, counter_slot, write ? 1u : 0u, spaces};
    const bool converts = spaces == 1u || spaces == 2u;
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, hud_pass.For(converts));
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *hud_pass.layout, 0, writes);
    cmd.pushConstants(*hud_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                      &params);
    cmd.dispatch((context_output_size[0] + GroupPixels - 1) / GroupPixels,
                 (context_output_size[1] + GroupPixels - 1) / GroupPixels, 1);
    // Makes the count available to CPU reads once the tick stored below has been reached.
    BufferBarrier(cmd, counter_buffer, Stage::eComputeShader, Access::eShaderWrite, Stage::eHost,
                  Access::eHostRead);
    // Replaces whatever the slot was waiting for with the tick of this command buffer.
    counter_slots[counter_slot] = {scheduler.CurrentTick(), true};
    ImageBarrier(cmd, display, Stage::eComputeShader, Access::eShaderRead, Stage::eAllCommands,
                 Access::eMemoryRead | Access::eMemoryWrite, Layout::eGeneral, Layout::eGeneral);
    if (profiler != nullptr && previous_label != 0) {
        profiler->WriteTimestamp(previous_label);
    }
}

// Keeps one view for each format asked for, until Destroy. The image is red-first, so a BGRA
// request gets the RGBA view of the same encoding. Null while there is no image.
vk::ImageView FrameGeneration::GeneratedView(vk::Format shown_as) {
    if (!generated.image.Handle()) {
        return {};
    }
    const vk::Format format = RedFirst(shown_as);
    const auto it = std::ranges::find(generated_views, format,
                                      &std::pair<vk::Format, vk::UniqueImageView>::first);
    if (it != generated_views.end()) {
        return *it->second;
    }
    generated_views.emplace_back(
        format, MakeView(instance.GetDevice(), generated.image, format, Usage::eSampled));
    return *generated_views.back().second;
}

// Called for each frame but does its work at most once a second; until then the counts go on
// adding up.
void FrameGeneration::Report() {
    const s64 now = now_ns();
    const f64 seconds = static_cast<f64>(now - last_report_ns) / 1e9;
    if (seconds < 1.0) {
        return;
    }
    const std::string text = StatusText(
        failed, real_frames, generated_frames, seconds,
        reasons[FrameGenerationPolicy::NoImage] > 0 ? NoImageReason(output_at_game_size) : nullptr);
    // Null before the first report and after Generate found the setting off, so the line is
    // printed again then.
    const char* shown = PortSettings::Get()->frame_generation_status.load();
    if (shown == nullptr || text != shown) {
        // The menu's line, said once each time it changes, so that a run's
        // output shows why frame generation does or does not run.
        std::printf("FG: status %s\n", text.c_str());
    }
    // The text is local, so the setting gets the published copy, which stays valid after this
    // method returns.
    PortSettings::Get()->frame_generation_status.store(PublishFrameGenerationStatus(text));
    last_report_ns = now;
    // Starts the next interval from zero, so that the rates describe the last second or so and not
    // the whole run.
    real_frames = generated_frames = 0;
    reasons = {};
}

} // namespace Vulkan
