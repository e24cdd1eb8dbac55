// Scene proxy targets: eligibility, proxy sizes, the (current, dirty) state
// of each proxy, fills and resolves by nearest blit or by the resample
// pass, and the game's own render size.

#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"

#include <vulkan/vulkan_format_traits.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "host_shaders/fs_tri_vert.h"
#include "port/port_copy.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_full_screen_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/device/vk_format_name.h"
#include "video_core/texture_cache/texture_cache.h"

#include "scaling/depth_resample_frag.h"
#include "scaling/depth_stencil_bits_frag.h"
#include "scaling/depth_stencil_resample_frag.h"

namespace Vulkan {

namespace {

// The name of the proxies in the device budget's lines.
constexpr const char* ProxyBudgetName = "Scene resolution";

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Aspect = vk::ImageAspectFlagBits;

// Depth attachments are read and written in both the early and the late tests, so a barrier for
// them has to name both stages.
constexpr vk::PipelineStageFlags2 FragmentTests =
    Stage::eEarlyFragmentTests | Stage::eLateFragmentTests;
constexpr vk::AccessFlags2 DepthReadWrite =
    Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite;
// The accesses after which a proxy no longer holds the native contents:
// every write, storage writes named apart too (the upscaler writes its
// output into the game's scene colour with those), or the scene's later
// passes would still sample the proxy in its place.
constexpr u64 NativeWriteAccess = u64(VkAccessFlags2(
    Access::eShaderWrite | Access::eColorAttachmentWrite | Access::eDepthStencilAttachmentWrite |
    Access::eTransferWrite | Access::eMemoryWrite | Access::eShaderStorageWrite));
// The stencil bits the bit-by-bit resample writes, after a depth-only pass.
constexpr std::array<u32, 9> StencilPassBits{0, 1, 2, 4, 8, 16, 32, 64, 128};

// The array length comes from the type, so the span counts 32-bit words and not bytes.
template <std::size_t N>
std::span<const u32> Words(const u32 (&words)[N]) {
    return {words, N};
}

// Reads the format the Vulkan image was created with, which copies and views have to match. The
// image must have a backing, so Eligible tests for one before it calls this.
vk::Format BackingFormat(const VideoCore::Image& image) {
    return image.backing->image.CreateInfo().format;
}

bool StencilAspect(const VideoCore::Image& image) {
    return bool(image.aspect_mask & Aspect::eStencil);
}

// The view covers level 0 and layer 0 and is limited to the one usage passed in; without the
// chained usage info it would take on all usages of the image. The caller owns the handle and has
// to destroy it.
vk::ImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                       vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    const vk::ImageViewUsageCreateInfo usage_ci{usage};
    vk::ImageViewCreateInfo ci{};
    ci.pNext = &usage_ci;
    ci.image = image;
    ci.viewType = vk::ImageViewType::e2D;
    ci.format = format;
    ci.subresourceRange = {aspect, 0, 1, 0, 1};
    vk::ImageView view;
    Check(device.createImageView(&ci, nullptr, &view));
    return view;
}

// A whole number from the start of the text, as atoi reads it; none for a
// text without one or out of range.
std::optional<long> LeadingInteger(const char* text) {
    // strtol leaves end at the start when it finds no digits, and sets errno on overflow but never
    // clears it, hence the reset first. Text after the number is ignored: "720p" gives 720.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// Keeps the width at 1920 and derives the height from the ratio. Missing, unreadable or
// out-of-range text gives 1920x800.
SceneResolution::Size AspectSize(const char* text) {
    constexpr SceneResolution::Size Wide{1920, 800};
    if (text == nullptr) {
        return Wide;
    }
    char* end = nullptr;
    const double aspect = std::strtod(text, &end);
    if (end == text || !std::isfinite(aspect) || aspect < 1.78 || aspect > 2.4) {
        return Wide;
    }
    // Rounding half the height and doubling it keeps the height even, so half-size targets stay
    // possible. For 2.35: 1920 / 2.35 is about 817.02, half is 408.51, rounded 409, giving 818.
    // The accepted ratios yield heights from 800 (2.4) to 1078 (1.78).
    return {1920, u32(2 * std::lround(1920.0 / aspect * 0.5))};
}

// The first name wins whenever it is set, even to an empty string; the alias is read only when the
// first is absent.
const char* EnvOr(const char* name, const char* alias) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : std::getenv(alias);
}

} // namespace

namespace SceneResolution {

// Takes its input as arguments and reads no environment itself. A text starting with 'r' selects
// the size by aspect; otherwise its leading number picks a fixed size. Null and unlisted numbers
// give the default Size.
Size GameSizeFrom(const char* resolution, const char* aspect) {
    if (resolution == nullptr) {
        return {};
    }
    if (resolution[0] == 'r') {
        return AspectSize(aspect);
    }
    // Text without a usable number becomes 0, which matches no case and ends in the default.
    switch (LeadingInteger(resolution).value_or(0)) {
    case 720:
        return {1280, 720};
    case 800:
        return {1920, 800};
    case 2160:
        return {3840, 2160};
    default:
        return {};
    }
}

Size GameSize() {
    // The static is initialised on the first call, so the variables are read once and later
    // changes to them have no effect in the running process.
    static const Size size = [] {
        const char* resolution = EnvOr("TARVEX_TARVEX_RESOLUTION", "WY_TARVEX_RESOLUTION");
        const char* aspect = resolution != nullptr && resolution[0] == 'r'
                                 ? EnvOr("TARVEX_TARVEX_ASPECT", "WY_TARVEX_ASPECT")
                                 : nullptr;
        return GameSizeFrom(resolution, aspect);
    }();
    return size;
}

} // namespace SceneResolution

// Decides how Resample records its work, without touching the device. With stencil written bit by
// bit there are 9 draws: one for depth and one for each of the 8 stencil bits. In the other cases
// one draw is enough.
SceneTargets::ResamplePlan SceneTargets::PlanResample(bool stencil, bool bits) {
    ResamplePlan plan{};
    plan.draws = stencil && bits ? u32(StencilPassBits.size()) : 1;
    plan.bindings = stencil ? 2 : 1;
    plan.stencil_attachment = stencil;
    // Bit-by-bit draws touch one bit at a time, so the stencil has to start at 0 or old bits would
    // survive. A single draw replaces the whole value and needs no earlier contents.
    plan.stencil_load =
        stencil && bits ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare;
    return plan;
}

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           VideoCore::TextureCache& texture_cache)
    : SceneTargets{instance_, scheduler_, runtime_,
                   [&texture_cache](Common::SlotId slot, u64 identity) -> VideoCore::Image* {
                       // A slot can be freed and given to another image. The uid comparison
                       // catches such a reuse and returns null; identity 0 skips it and accepts
                       // whatever image lives in the slot now.
                       if (!texture_cache.IsImageLive(slot)) {
                           return nullptr;
                       }
                       VideoCore::Image& image = texture_cache.GetImage(slot);
                       return identity != 0 && image.uid != identity ? nullptr : &image;
                   }} {
}

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           Lookup lookup_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, lookup{std::move(lookup_)} {
    // The runtime keeps a raw pointer to this object and reports accesses to native images through
    // it. The destructor must therefore clear the hook, and the object must not move while it is
    // registered.
    runtime.SetSceneTargetHook(
        [](void* self, VideoCore::Image& image, vk::AccessFlags2 access) {
            static_cast<SceneTargets*>(self)->NativeAccess(image, access);
        },
        this);
    const char* bits = std::getenv("TARVEX_SCENE_STENCIL_BITS");
    // Has to be set before CreateResampleResources, which picks the stencil shader module by it.
    stencil_bits = bits != nullptr && bits[0] == '1';
    CreateResampleResources();
}

SceneTargets::~SceneTargets() {
    // Waits for the GPU first, since recorded work may still use the proxies and pipelines
    // destroyed below.
    scheduler.Finish();
    runtime.ClearSceneTargetHook(this);
    pipelines.clear();
    proxies.clear();
}

// Asks the driver once per format and caches the answer. Core formats have small numbers and index
// the array directly; extension formats have numbers around a billion and go to the map.
vk::FormatFeatureFlags SceneTargets::Features(vk::Format format) const {
    const auto query = [&] {
        return instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    };
    const u32 number = u32(format);
    if (number < features.size()) {
        if (!features_known[number]) {
            features[number] = query();
            features_known[number] = true;
        }
        return features[number];
    }
    const auto found = features_map.find(format);
    if (found != features_map.end()) {
        return found->second;
    }
    return features_map.emplace(format, query()).first->second;
}

void SceneTargets::OverrideFeatures(vk::Format format, vk::FormatFeatureFlags flags) {
    // This query marks the format as known. Without it the next Features call for an array format
    // would ask the driver and overwrite the override.
    Features(format);
    const u32 number = u32(format);
    if (number < features.size()) {
        features[number] = flags;
    } else {
        features_map[format] = flags;
    }
}

// Both directions are needed: a fill blits native to proxy, a resolve blits proxy to native, and
// the two images share one format.
bool SceneTargets::Blittable(vk::Format format) const {
    const vk::FormatFeatureFlags both =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    return (Features(format) & both) == both;
}

// Native image and proxy swap roles between fill and resolve, so the format must work both as a
// sampled source and as a depth attachment.
bool SceneTargets::ResampleCapable(vk::Format format) const {
    const vk::FormatFeatureFlags both = vk::FormatFeatureFlagBits::eSampledImage |
                                        vk::FormatFeatureFlagBits::eDepthStencilAttachment;
    return (Features(format) & both) == both;
}

// True for depth images that Copy moves with the resample pass instead of a blit: the format
// cannot be blitted both ways, or stencil_bits forces the pass. Copy repeats this condition, so
// change the two together.
bool SceneTargets::ShaderResampled(const VideoCore::Image& image) const {
    if (!image.info.IsDepth()) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if ((Blittable(format) && !stencil_bits) || !ResampleCapable(format)) {
        return false;
    }
    // Stencil needs a way out of the fragment shader: either the export extension or the
    // bit-by-bit draws. Depth without stencil needs neither.
    return !StencilAspect(image) || instance.Caps().shader_stencil_export || stencil_bits;
}

// An odd raster size has no exact half, so 960x540 targets then stay native. A bit in the disabled
// optimizations turns the halving off as well.
bool SceneTargets::RasterHalvable() const {
    return size.width % 2 == 0 && size.height % 2 == 0 &&
           (PortCopy::DisabledOptimizations() & NoHalfSceneTargetsBit) == 0;
}

// Accepts single-layer, single-sample 2D targets of exactly 1920x1080, or 960x540 when the raster
// can be halved. The tests on the backing come before BackingFormat, which dereferences it.
bool SceneTargets::Eligible(const VideoCore::Image& image) const {
    const VideoCore::ImageInfo& info = image.info;
    const bool full = info.width == 1920 && info.height == 1080;
    const bool half = info.width == 960 && info.height == 540 && RasterHalvable();
    if ((!full && !half) || info.depth != 1 || info.layers != 1 || info.samples != 1 ||
        info.IsBlockCompressed()) {
        return false;
    }
    // A native image that fell back to 1x1 has nothing to rescale.
    if (image.backing == nullptr || image.backing->image.IsFallback() ||
        image.backing->image.CreateInfo().samples != vk::SampleCountFlagBits::e1) {
        return false;
    }
    if (!refused.empty() && refused.contains(image.uid)) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (info.levels == 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    // Mip chains are taken only for half-size colour targets that can be blitted. The limit of 16
    // levels matches NativeAccess, which looks at no more than 16 levels for proxies to resolve.
    return info.levels <= 16 && half && !info.IsDepth() && Blittable(format);
}

bool SceneTargets::EligibleScene(const VideoCore::Image& image) const {
    return image.info.width == 1920 && image.info.height == 1080 && Eligible(image);
}

// Scales the raster size as the native size relates to 1920x1080, then applies the mip. With a
// 1280x720 raster, level 2 of a 960x540 image gets 640x360 shifted by 2, which is 160x90. No side
// falls below 1.
vk::Extent2D SceneTargets::ProxySize(const VideoCore::Image& image, u32 mip) const {
    u32 width = size.width;
    u32 height = size.height;
    if (image.info.width == 960 && image.info.height == 540 && RasterHalvable()) {
        width >>= 1;
        height >>= 1;
    }
    return {std::max(1u, width >> mip), std::max(1u, height >> mip)};
}

// Prunes on every call, also when the size stays the same, and returns true only when the size
// changed. Proxies are not rebuilt here; Ensure creates them at the new size on demand.
bool SceneTargets::SetSize(SceneResolution::Size new_size) {
    Prune();
    if (new_size == size) {
        return false;
    }
    // The order matters: dirty proxies are written back while they still exist, Finish waits for
    // those copies, and only then are the images destroyed.
    ResolveAll();
    scheduler.Finish();
    proxies.clear();
    proxied.clear();
    // A proxy refused at the old size may fit at the new one, so refused images get another try.
    refused.clear();
    // The recent table holds raw pointers into the proxies just destroyed and must be emptied with
    // them.
    recent = {};
    recent_counter = 0;
    size = new_size;
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 "
                "(live)\n",
                size.width, size.height, size.width / 2, size.height / 2);
    return true;
}

// Drops proxies whose native image is gone or whose slot now holds another image. Their contents
// are not resolved, as there is nothing left to write them to.
void SceneTargets::Prune() {
    for (auto it = proxies.begin(); it != proxies.end();) {
        Entry& entry = *it->second;
        if (lookup(entry.slot, entry.identity) != nullptr) {
            ++it;
            continue;
        }
        // Clears raw pointers to the entry before it goes away; a stale one would let Ensure
        // return freed memory.
        for (auto& pair : recent) {
            if (pair.second == &entry) {
                pair = {};
            }
        }
        // Several levels of one image share an identity, so a later level may erase an already
        // missing key, which does nothing.
        proxied.erase(entry.identity);
        refused.erase(entry.identity);
        // The GPU may still use the proxy: it goes once it is done.
        scheduler.DeferOperation([gone = std::move(it->second)] {});
        it = proxies.erase(it);
    }
}

// Looks up without creating, and returns null when that level has no proxy. The entry sits behind
// a unique_ptr, so its address stays the same when the map grows.
SceneTargets::Entry* SceneTargets::FindEntry(u64 identity, u32 mip) const {
    const auto found = proxies.find(Key(identity, mip));
    return found != proxies.end() ? found->second.get() : nullptr;
}

const SceneTargets::Entry* SceneTargets::Find(u64 identity, u32 mip) const {
    return FindEntry(identity, mip);
}

// Finds or creates the proxy but does not fill it; current tells whether its contents can be used.
// The short list of recent keys is scanned first to avoid the map lookup.
SceneTargets::Entry& SceneTargets::Ensure(Common::SlotId slot, u32 mip, VideoCore::Image& image) {
    const u64 key = Key(image.uid, mip);
    for (const auto& [stored, entry] : recent) {
        if (entry != nullptr && stored == key) {
            return *entry;
        }
    }
    // One lookup serves both cases: a new key starts with a null pointer, which Create fills
    // before it is dereferenced.
    auto [found, inserted] = proxies.try_emplace(key);
    if (inserted) {
        found->second = Create(slot, mip, image);
    }
    Entry& entry = *found->second;
    // The mask makes the table a ring of eight: the ninth lookup that misses it has index 8, and 8
    // & 7 is 0, so it replaces the oldest entry.
    recent[recent_counter++ & 7] = {key, &entry};
    return entry;
}

// Returns the proxy ready for use, filling it from the native image when it is not current. The
// slot must hold a live image.
SceneTargets::Entry& SceneTargets::Get(Common::SlotId slot, u32 mip) {
    VideoCore::Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy asked for a free image slot {}", slot);
    Entry& entry = Ensure(slot, mip, *image);
    // The 1x1 stand-in of a failed proxy is never filled: nothing renders
    // into it (the target is not eligible).
    if (!entry.current && !entry.image.IsFallback()) {
        Copy(entry, *image, false);
    }
    return entry;
}

// Creates the proxy without filling it and reports whether it is a real image. A false result also
// means that Create has put the image in refused, so Eligible rejects it from then on.
bool SceneTargets::Reserve(Common::SlotId slot, u32 mip) {
    VideoCore::Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy asked for a free image slot {}", slot);
    return !Ensure(slot, mip, *image).image.IsFallback();
}

// Copies the native creation info and changes just the extent and level count, so format, usage
// and flags agree with the native image. Each mip gets its own single-level proxy.
std::unique_ptr<SceneTargets::Entry> SceneTargets::Create(Common::SlotId slot, u32 mip,
                                                          VideoCore::Image& image) {
    auto entry = std::make_unique<Entry>();
    entry->slot = slot;
    entry->identity = image.uid;
    entry->mip = mip;
    vk::ImageCreateInfo ci = image.backing->image.CreateInfo();
    const vk::Extent2D extent = ProxySize(image, mip);
    ci.extent = vk::Extent3D{extent.width, extent.height, 1};
    ci.mipLevels = 1;
    vk::ImageFormatProperties limits{};
    const bool known = instance.GetPhysicalDevice().getImageFormatProperties(
                           ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags, &limits) ==
                       vk::Result::eSuccess;
    entry->image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    // Proxies are optional memory: without room in the device budget the
    // target gets the stand-in and stays native, as when the device refuses.
    MemoryBudget& budget = instance.GetMemoryBudget();
    // Starting with u64 keeps the product from overflowing 32 bits, and the minimum of 1 covers a
    // block size of 0. A 1920x800 target with 4 bytes a pixel, one layer and one sample counts
    // 6,144,000 bytes.
    const u64 bytes = u64{std::max<u8>(vk::blockSize(ci.format), 1)} * ci.extent.width *
                      ci.extent.height * ci.arrayLayers * static_cast<u32>(ci.samples);
    const bool granted = budget.Take(ProxyBudgetName, bytes);
    if (granted) {
        entry->image.Create(ci, known ? &limits : nullptr);
    } else {
        entry->image.CreateStandIn(ci);
    }
    // Every granted reservation is closed in one of two ways: given back if creation still ended
    // in the fallback, or settled and held by the entry for the same number of bytes.
    if (granted && entry->image.IsFallback()) {
        budget.Give(ProxyBudgetName, bytes);
    } else if (granted) {
        budget.Settle(ProxyBudgetName, bytes);
        entry->held = BudgetHold{budget, ProxyBudgetName, bytes};
    }
    // A quick filter for the paths that see many images. Nothing here sets it back to 0, so it
    // means that a proxy may exist, and its users still have to handle a null FindEntry.
    if (image.has_scene_proxy == 0) {
        image.has_scene_proxy = 1;
        // Texture sets that bound the native image check it again.
        VideoCore::NoteImageStateChange();
    }
    proxied.insert(image.uid);
    if (entry->image.IsFallback()) {
        // Rendering into the 1x1 stand-in at raster size would write past it.
        refused.insert(image.uid);
        // A refusal of the budget has been said once, for all proxies.
        if (granted) {
            std::printf("Scene resolution: no %ux%u proxy for %s %ux%u level %u, it stays native\n",
                        extent.width, extent.height, FormatName(image.info.pixel_format).c_str(),
                        image.info.width, image.info.height, mip);
        }
    }
    return entry;
}

// Hands out the proxy as a render target. The view's base level picks the proxy, and Get fills it
// first if needed, so passes that load or blend find the earlier contents.
SceneTargets::Target SceneTargets::Attachment(Common::SlotId slot,
                                              const VideoCore::ImageViewInfo& view_info) {
    VideoCore::Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy asked for a free image slot {}", slot);
    Entry& entry = Get(slot, view_info.range.base.level);
    const bool depth = image->info.IsDepth();
    const vk::ImageLayout layout = depth ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                         : vk::ImageLayout::eColorAttachmentOptimal;
    // Transition ends the current rendering, so it is skipped while the proxy stays in the
    // attachment layout from pass to pass.
    if (entry.layout != layout) {
        Transition(entry, image->aspect_mask, layout,
                   depth ? FragmentTests : Stage::eColorAttachmentOutput,
                   depth ? DepthReadWrite
                         : Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    }
    if (!entry.dirty) {
        // A set that bound the native image must see that it is stale now.
        VideoCore::NoteImageStateChange();
    }
    // From here the proxy is ahead of the native image. dirty is set only together with current,
    // so Get never refills a proxy whose rendering has not been resolved.
    entry.current = true;
    entry.dirty = true;
    VideoCore::ImageViewInfo attachment = view_info;
    // For depth, View takes the full aspect mask for written views and the depth aspect alone for
    // others. The flag is also part of the view cache key, which keeps the two apart.
    attachment.is_written = 1;
    return {entry.image.Handle(), View(entry, *image, attachment), entry.layout,
            u32(VkImageUsageFlags(entry.image.CreateInfo().usage))};
}

// Gives read access to level 0's proxy in the general layout. The barrier is recorded even if the
// layout already matches, so earlier writes become visible to the given stage. The proxy is not
// marked dirty, so writes through this view would go unnoticed.
SceneTargets::Target SceneTargets::Read(Common::SlotId slot,
                                        const VideoCore::ImageViewInfo& view_info,
                                        vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    VideoCore::Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy asked for a free image slot {}", slot);
    Entry& entry = Get(slot, 0);
    Transition(entry, image->aspect_mask, vk::ImageLayout::eGeneral, stage, access);
    return {entry.image.Handle(), View(entry, *image, view_info), vk::ImageLayout::eGeneral,
            u32(VkImageUsageFlags(entry.image.CreateInfo().usage))};
}

// Tells whether a colour image of one layer can be sampled from its proxy right now. It neither
// creates nor fills anything, and is false while a copy runs.
bool SceneTargets::ProxyCurrent(const VideoCore::Image& image, u32 mip, u32 layers) const {
    if (busy || image.has_scene_proxy == 0 || layers != 1 || image.info.IsDepth()) {
        return false;
    }
    const Entry* entry = FindEntry(image.uid, mip);
    return entry != nullptr && entry->current;
}

// Needs an existing proxy and does not check that it is current, so callers test that first. The
// barrier names vertex, fragment and compute stages together, so a later read from another of them
// finds the layout ready.
vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image& image, u32 mip) {
    Entry* const entry = FindEntry(image.uid, mip);
    ASSERT_MSG(entry != nullptr, "No scene proxy to sample");
    constexpr vk::ImageLayout Sampled = vk::ImageLayout::eShaderReadOnlyOptimal;
    if (entry->layout != Sampled) {
        Transition(*entry, image.aspect_mask, Sampled,
                   Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader,
                   Access::eShaderSampledRead);
    }
    return Sampled;
}

std::optional<SceneTargets::Target>
SceneTargets::SampleProxy(const VideoCore::Image& image,
                          const VideoCore::ImageViewInfo& view_info) {
    // A proxy has a single level, so a view over several levels cannot be served by it. An empty
    // result tells the caller to sample the native image.
    if (busy || image.has_scene_proxy == 0 || view_info.range.extent.levels != 1 ||
        image.info.IsDepth()) {
        return std::nullopt;
    }
    const u32 mip = view_info.range.base.level;
    Entry* const entry = FindEntry(image.uid, mip);
    if (entry == nullptr || !entry->current) {
        return std::nullopt;
    }
    const vk::ImageLayout layout = PrepareSample(image, mip);
    return Target{entry->image.Handle(), View(*entry, image, view_info), layout,
                  u32(VkImageUsageFlags(entry->image.CreateInfo().usage))};
}

// Called through the runtime hook for accesses to native images. It keeps the native image up to
// date before the access and marks the proxies stale after a write.
void SceneTargets::NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    // Copy itself moves the native image through the runtime. While busy is set such accesses
    // return here; otherwise they could start a second copy or clear the flags of the one under
    // way.
    if (busy || image.has_scene_proxy == 0) {
        return;
    }
    const bool write = (u64(VkAccessFlags2(access)) & NativeWriteAccess) != 0;
    const u32 levels = std::min<u32>(image.info.levels, 16);
    for (u32 mip = 0; mip < levels; ++mip) {
        Entry* const entry = FindEntry(image.uid, mip);
        if (entry == nullptr) {
            continue;
        }
        // Resolves before writes too: a write may cover just part of the image, and the rest must
        // hold what was rendered into the proxy.
        if (entry->dirty) {
            Copy(*entry, image, true);
        }
        // The next Get then refills the proxy from the native image. The access carries no range,
        // so proxies of all levels looked at here become stale, even if one level was written.
        if (write) {
            entry->current = false;
            entry->dirty = false;
        }
    }
}

// Writes dirty proxies back and leaves them current, so they can still be used afterwards. Entries
// whose native image is gone are skipped; Prune removes them.
void SceneTargets::ResolveAll() {
    for (auto& [key, entry] : proxies) {
        if (!entry->dirty) {
            continue;
        }
        if (VideoCore::Image* const image = lookup(entry->slot, entry->identity)) {
            Copy(*entry, *image, true);
        }
    }
}

void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspects, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    // An image layout change may not be recorded inside a rendering pass, so an open one is closed
    // first.
    scheduler.EndRendering();
    // The source side waits for all earlier commands and memory accesses, so the entry has to
    // remember its layout but not its last use.
    const vk::ImageMemoryBarrier2 barrier{Stage::eAllCommands,
                                          Access::eMemoryRead | Access::eMemoryWrite,
                                          stage,
                                          access,
                                          entry.layout,
                                          layout,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          entry.image.Handle(),
                                          {aspects, 0, 1, 0, 1}};
    scheduler.Record([barrier](vk::CommandBuffer cmd) {
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    });
    // Updated when the barrier is recorded, not when it runs, so uses of a proxy must be recorded
    // in the order they are to execute.
    entry.layout = layout;
}

// Views are cached in the entry by the full view info and live as long as the proxy. The returned
// handle is not the caller's to destroy.
vk::ImageView SceneTargets::View(Entry& entry, const VideoCore::Image& image,
                                 const VideoCore::ImageViewInfo& view_info) {
    for (const auto& [info, view] : entry.views) {
        if (info == view_info) {
            return *view;
        }
    }
    const bool depth = image.info.IsDepth();
    vk::ImageAspectFlags aspect = Aspect::eColor;
    if (depth) {
        // A view sampled by a shader may name only one of depth and stencil, while an attachment
        // view takes both where the format has them.
        aspect = view_info.is_written != 0 ? image.aspect_mask : Aspect::eDepth;
    }
    vk::ImageViewCreateInfo ci{};
    ci.image = entry.image.Handle();
    ci.viewType = vk::ImageViewType::e2D;
    // Depth formats cannot be viewed as another format, so the image's own format replaces the
    // requested one. Colour views keep the requested format.
    ci.format = depth ? BackingFormat(image) : view_info.format;
    ci.components = LiverpoolToVK::ComponentMapping(view_info.mapping);
    // Level 0 even when view_info names a higher level, since the proxy's one level already stands
    // for that mip.
    ci.subresourceRange = {aspect, 0, 1, 0, 1};
    const vk::Device device = instance.GetDevice();
    vk::ImageView view;
    Check(device.createImageView(&ci, nullptr, &view));
    entry.views.emplace_back(view_info, vk::UniqueImageView{view, device});
    return view;
}

// Moves one level between native image and proxy: resolve false fills the proxy, true writes it
// back. Depth that cannot be blitted goes through Resample, the rest through nearest blits. Every
// path must reach the end, where busy is cleared.
void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool resolve) {
    busy = true;
    scheduler.EndRendering();
    Runtime::TransferMark mark{runtime, resolve ? "scene proxy resolve" : "scene proxy fill",
                               image};
    if (debug) {
        std::printf("Scene %s: %s %ux%u level %u\n", resolve ? "resolve" : "fill",
                    FormatName(image.info.pixel_format).c_str(), image.info.width,
                    image.info.height, entry.mip);
    }
    const vk::Format format = BackingFormat(image);
    const vk::ImageAspectFlags aspects = image.aspect_mask;
    const vk::Extent3D proxy_extent = entry.image.CreateInfo().extent;
    // The same choice as in ShaderResampled. If they differed, an image accepted there could reach
    // the blit path with a format that does not support blits.
    const bool shader =
        image.info.IsDepth() && (!Blittable(format) || stencil_bits) && ResampleCapable(format) &&
        (!StencilAspect(image) || instance.Caps().shader_stencil_export || stencil_bits);
    if (shader) {
        constexpr vk::ImageLayout Sampled = vk::ImageLayout::eShaderReadOnlyOptimal;
        constexpr vk::ImageLayout Attached = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        if (resolve) {
            runtime.Transit(&image, Attached, FragmentTests, DepthReadWrite);
        } else {
            runtime.Transit(&image, Sampled, Stage::eFragmentShader, Access::eShaderSampledRead);
        }
        // Transit's barriers have to be flushed before the draw is recorded, or it would run with
        // the native image still in its old layout.
        runtime.FlushBarriers();
        if (resolve) {
            Transition(entry, aspects, Sampled, Stage::eFragmentShader, Access::eShaderSampledRead);
            Resample(entry.image.Handle(), image.Handle(), image,
                     {image.info.width, image.info.height});
        } else {
            Transition(entry, aspects, Attached, FragmentTests, DepthReadWrite);
            Resample(image.Handle(), entry.image.Handle(), image,
                     {proxy_extent.width, proxy_extent.height});
        }
    } else {
        // Limits the native transition to the copied level, leaving the other mips in their
        // layouts. The resample path needs no range, because eligible depth images have one level.
        VideoCore::SubresourceRange range{};
        range.base.level = entry.mip;
        range.extent.levels = 1;
        range.extent.layers = 1;
        runtime.Transit(
            &image,
            resolve ? vk::ImageLayout::eTransferDstOptimal : vk::ImageLayout::eTransferSrcOptimal,
            Stage::eTransfer, resolve ? Access::eTransferWrite : Access::eTransferRead, range);
        runtime.FlushBarriers();
        Transition(entry, aspects,
                   resolve ? vk::ImageLayout::eTransferSrcOptimal
                           : vk::ImageLayout::eTransferDstOptimal,
                   Stage::eTransfer, resolve ? Access::eTransferRead : Access::eTransferWrite);
        // The native side shrinks with the level while the proxy extent already includes it. Level
        // 2 of a 960x540 image ends at 240x135.
        const vk::Offset3D native_end{s32(std::max(1u, image.info.width >> entry.mip)),
                                      s32(std::max(1u, image.info.height >> entry.mip)), 1};
        const vk::Offset3D proxy_end{s32(proxy_extent.width), s32(proxy_extent.height), 1};
        const vk::Image native_image = image.Handle();
        const vk::Image proxy_image = entry.image.Handle();
        // Each aspect present gets its own blit. Vulkan allows only the nearest filter for depth
        // and stencil, and nearest also avoids mixing colour values.
        for (const Aspect aspect : {Aspect::eColor, Aspect::eDepth, Aspect::eStencil}) {
            if (!(aspects & aspect)) {
                continue;
            }
            const vk::ImageSubresourceLayers native_layers{aspect, entry.mip, 0, 1};
            const vk::ImageSubresourceLayers proxy_layers{aspect, 0, 0, 1};
            vk::ImageBlit region{};
            region.srcSubresource = resolve ? proxy_layers : native_layers;
            // The first offset of each side stays 0,0,0, so setting the second one selects the
            // whole level.
            region.srcOffsets[1] = resolve ? proxy_end : native_end;
            region.dstSubresource = resolve ? native_layers : proxy_layers;
            region.dstOffsets[1] = resolve ? native_end : proxy_end;
            const vk::Image source = resolve ? proxy_image : native_image;
            const vk::Image destination = resolve ? native_image : proxy_image;
            scheduler.Record([source, destination, region](vk::CommandBuffer cmd) {
                cmd.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, destination,
                              vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
            });
        }
    }
    // A fill makes the proxy match the native image. A resolve leaves current alone, as the proxy
    // contents did not change.
    if (!resolve) {
        entry.current = true;
    }
    // After a copy in either direction both images hold the same scene, so nothing is left to
    // write back.
    entry.dirty = false;
    busy = false;
}

// ---- The resample pass ----

void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    const auto module = [&](std::span<const u32> words) {
        return vk::UniqueShaderModule{CompileSPV(words, device), device};
    };
    vertex_module = module(Words(FS_TRI_VERT));
    depth_module = module(Words(DEPTH_RESAMPLE_FRAG));
    // Creates just one of the two stencil modules. A null depth_stencil_module later tells
    // ResamplePipeline and Resample to work bit by bit, so both see the same mode.
    if (instance.Caps().shader_stencil_export && !stencil_bits) {
        depth_stencil_module = module(Words(DEPTH_STENCIL_RESAMPLE_FRAG));
    } else {
        stencil_bits_module = module(Words(DEPTH_STENCIL_BITS_FRAG));
    }
    // Binding 0 is the source's depth, binding 1 its stencil. Push descriptors are recorded
    // straight into the command buffer, so no pool or set has to outlive the draw.
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eFragment},
        {1, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eFragment},
    }};
    const vk::DescriptorSetLayoutCreateInfo set_ci{
        vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings};
    vk::DescriptorSetLayout set;
    Check(device.createDescriptorSetLayout(&set_ci, nullptr, &set));
    set_layout = vk::UniqueDescriptorSetLayout{set, device};
    // Four bytes: the one u32 that carries the stencil bit of the current draw.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eFragment, 0, 4};
    const vk::PipelineLayoutCreateInfo layout_ci{{}, set, push};
    vk::PipelineLayout layout;
    Check(device.createPipelineLayout(&layout_ci, nullptr, &layout));
    pipeline_layout = vk::UniquePipelineLayout{layout, device};
}

// Builds a pipeline on first use for each pair of format and stencil, and keeps it until the
// destructor. The few pairs make a linear search enough.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool stencil) {
    const std::pair<vk::Format, bool> key{format, stencil};
    for (const auto& [stored, pipeline] : pipelines) {
        if (stored == key) {
            return *pipeline;
        }
    }
    const bool bits = stencil && !depth_stencil_module;
    const vk::ShaderModule fragment =
        bits ? *stencil_bits_module : (stencil ? *depth_stencil_module : *depth_module);
    FullScreenPipelineInfo info{*vertex_module, fragment, *pipeline_layout};
    info.depth_format = format;
    info.stencil_format = stencil ? format : vk::Format::eUndefined;
    // The bit-by-bit pass writes one stencil bit a draw.
    constexpr std::array bit_states{vk::DynamicState::eStencilWriteMask,
                                    vk::DynamicState::eStencilReference};
    // The bit mode leaves write mask and reference out of the pipeline, so Resample must set both
    // before each draw.
    if (bits) {
        info.more_dynamic_states = bit_states;
    }
    vk::UniquePipeline pipeline = Check(CreateFullScreenPipeline(instance.GetDevice(), info));
    // Taken before the move below, which empties the local owner.
    const vk::Pipeline handle = *pipeline;
    pipelines.emplace_back(key, std::move(pipeline));
    return handle;
}

// Draws the source over the whole destination with a full-screen triangle. Both images must
// already be in the sampled and attachment layouts that Copy gives them; native supplies just the
// format and aspects.
void SceneTargets::Resample(vk::Image source, vk::Image destination, const VideoCore::Image& native,
                            vk::Extent2D extent) {
    const vk::Format format = BackingFormat(native);
    const bool stencil = StencilAspect(native);
    const bool bits = stencil && !depth_stencil_module;
    const ResamplePlan plan = PlanResample(stencil, bits);
    const vk::Device device = instance.GetDevice();
    using Usage = vk::ImageUsageFlagBits;
    // The source is split into separate depth and stencil views, as a shader reads one aspect per
    // view.
    const vk::ImageView source_depth =
        MakeView(device, source, format, Aspect::eDepth, Usage::eSampled);
    const vk::ImageView source_stencil =
        stencil ? MakeView(device, source, format, Aspect::eStencil, Usage::eSampled)
                : vk::ImageView{};
    const vk::ImageView target =
        MakeView(device, destination, format, native.aspect_mask, Usage::eDepthStencilAttachment);
    // The views serve this one draw, yet the GPU uses them later, so their destruction waits in
    // the scheduler until it is done.
    scheduler.DeferOperation([device, source_depth, source_stencil, target] {
        device.destroyImageView(source_depth);
        if (source_stencil) {
            device.destroyImageView(source_stencil);
        }
        device.destroyImageView(target);
    });
    const vk::Pipeline pipeline = ResamplePipeline(format, stencil);
    // The handles and the plan are captured by value, so the recorded function does not depend on
    // this call's locals.
    scheduler.Record([target, extent, plan, source_depth, source_stencil, layout = *pipeline_layout,
                      pipeline](vk::CommandBuffer cmd) {
        constexpr vk::ImageLayout Attached = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        // The old depth need not be loaded, because the triangle covers the full extent.
        const vk::RenderingAttachmentInfo depth{target,
                                                Attached,
                                                {},
                                                {},
                                                {},
                                                vk::AttachmentLoadOp::eDontCare,
                                                vk::AttachmentStoreOp::eStore};
        const vk::RenderingAttachmentInfo stencil{target,
                                                  Attached,
                                                  {},
                                                  {},
                                                  {},
                                                  plan.stencil_load,
                                                  vk::AttachmentStoreOp::eStore,
                                                  vk::ClearDepthStencilValue{0.0f, 0}};
        const vk::RenderingInfo rendering{
            {}, {{0, 0}, extent}, 1, 0, {}, &depth, plan.stencil_attachment ? &stencil : nullptr};
        cmd.beginRendering(rendering);
        const std::array<vk::DescriptorImageInfo, 2> images{{
            {{}, source_depth, vk::ImageLayout::eShaderReadOnlyOptimal},
            {{}, source_stencil, vk::ImageLayout::eShaderReadOnlyOptimal},
        }};
        std::array<vk::WriteDescriptorSet, 2> writes{};
        // Without stencil, source_stencil is null and bindings is 1, so the null view in the
        // second slot is never pushed.
        for (u32 i = 0; i < plan.bindings; ++i) {
            writes[i] = {{}, i, 0, 1, vk::DescriptorType::eSampledImage, &images[i]};
        }
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                 std::span{writes.data(), plan.bindings});
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height),
                                    0.0f, 1.0f};
        cmd.setViewportWithCount(viewport);
        cmd.setScissorWithCount(vk::Rect2D{{0, 0}, extent});
        // Pass 0 has a write mask of 0 and leaves the stencil alone while depth is written. Passes
        // 1 to 8 can each change just their own bit: a stencil value of 5 is put together by the
        // passes with bits 1 and 4 over the cleared 0.
        for (u32 pass = 0; pass < plan.draws; ++pass) {
            if (plan.draws > 1) {
                const u32 bit = StencilPassBits[pass];
                cmd.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, 4, &bit);
                cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
            }
            cmd.draw(3, 1, 0, 0);
        }
        cmd.endRendering();
    });
    // The pass set its pipeline, viewport and scissor directly on the command buffer, past the
    // tracked state. Marking it dirty makes the next game draw send its own values again.
    scheduler.GetDynamicState().MarkAllDirty();
}

} // namespace Vulkan
