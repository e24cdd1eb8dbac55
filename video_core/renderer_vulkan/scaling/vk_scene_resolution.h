#pragma once
// Scene targets rasterised at another size: the game's 1920x1080 and
// 960x540 render targets are drawn into proxy images of the raster size
// (half of it for the 960x540 ones), filled from and resolved back into the
// texture cache's images only when someone needs the other copy. Both
// directions rescale, by a nearest blit or, for depth a blit cannot carry,
// by a full-screen resample pass. Also the game's own render size.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

namespace SceneResolution {

struct Size {
    u32 width = 1920;
    u32 height = 1080;
    bool operator==(const Size&) const = default;
};

// The game's scene size from the environment, worked out once.
Size GameSize();
// The same from the two texts (null: unset).
Size GameSizeFrom(const char* resolution, const char* aspect);

} // namespace SceneResolution

// Disabled-optimisations bit: 960x540 targets are never proxied.
inline constexpr u64 NoHalfSceneTargetsBit = u64{1} << 50;

class SceneTargets {
public:
    // The image in the slot, or null when the slot is free or (identity not
    // 0) holds another image.
    using Lookup = std::function<VideoCore::Image*(Common::SlotId, u64)>;

    struct Target {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 usage = 0;
    };

    struct Entry {
        Common::SlotId slot = Common::NullSlotId;
        u64 identity = 0;
        u32 mip = 0;
        VideoCore::UniqueImage image;
        // The proxy's memory in the device budget (optional memory).
        BudgetHold held;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::UniqueImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        bool current = false;
        bool dirty = false;
    };

    // What one resample records, decided by its stencil aspect and whether
    // stencil goes bit by bit.
    struct ResamplePlan {
        u32 draws = 1;
        u32 bindings = 1;
        bool stencil_attachment = false;
        vk::AttachmentLoadOp stencil_load = vk::AttachmentLoadOp::eDontCare;
    };
    static ResamplePlan PlanResample(bool stencil, bool bits);

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                 VideoCore::TextureCache& texture_cache);
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, Lookup lookup);
    ~SceneTargets();
    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    vk::FormatFeatureFlags Features(vk::Format format) const;
    bool Blittable(vk::Format format) const;
    // Sampled and a depth attachment: the resample pass can carry it.
    bool ResampleCapable(vk::Format format) const;
    bool ShaderResampled(const VideoCore::Image& image) const;
    bool Eligible(const VideoCore::Image& image) const;
    bool EligibleScene(const VideoCore::Image& image) const;
    vk::Extent2D ProxySize(const VideoCore::Image& image, u32 mip) const;

    // Called at every frame start; true when the size changed.
    bool SetSize(SceneResolution::Size new_size);
    Entry& Get(Common::SlotId slot, u32 mip);
    // Makes the proxy without filling it; false when the device could not,
    // which leaves the target native from then on.
    bool Reserve(Common::SlotId slot, u32 mip);
    Target Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& view_info);
    Target Read(Common::SlotId slot, const VideoCore::ImageViewInfo& view_info,
                vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);

    bool ProxyCurrent(const VideoCore::Image& image, u32 mip, u32 layers) const;
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 mip);
    std::optional<Target> SampleProxy(const VideoCore::Image& image,
                                      const VideoCore::ImageViewInfo& view_info);

    // The runtime's scene-target hook: resolves before any other access.
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);
    void ResolveAll();

    // The proxy of (identity, mip), if any; changes nothing.
    const Entry* Find(u64 identity, u32 mip) const;
    // Changes when proxies are created or dropped.
    u64 SceneCount() const { return proxies.size(); }
    std::size_t ResamplePipelines() const { return pipelines.size(); }

    // For tests: the device's answer for one format replaced.
    void OverrideFeatures(vk::Format format, vk::FormatFeatureFlags flags);

    bool debug = false;
    SceneResolution::Size size{};
    std::unordered_set<u64> proxied;
    bool busy = false;

private:
    static u64 Key(u64 identity, u32 mip) { return identity << 4 | mip; }
    Entry* FindEntry(u64 identity, u32 mip) const;
    bool RasterHalvable() const;

    void Copy(Entry& entry, VideoCore::Image& image, bool resolve);
    void Transition(Entry& entry, vk::ImageAspectFlags aspects, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image,
                       const VideoCore::ImageViewInfo& view_info);
    // The entry of the key, made on first use.
    Entry& Ensure(Common::SlotId slot, u32 mip, VideoCore::Image& image);
    std::unique_ptr<Entry> Create(Common::SlotId slot, u32 mip, VideoCore::Image& image);
    void Prune();

    void CreateResampleResources();
    vk::Pipeline ResamplePipeline(vk::Format format, bool stencil);
    void Resample(vk::Image source, vk::Image destination, const VideoCore::Image& native,
                  vk::Extent2D extent);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    Lookup lookup;
    std::unordered_map<u64, std::unique_ptr<Entry>> proxies;
    bool stencil_bits = false;

    // Optimal-tiling features per format: small format numbers in a table.
    mutable std::array<vk::FormatFeatureFlags, 256> features{};
    mutable std::array<bool, 256> features_known{};
    mutable std::unordered_map<vk::Format, vk::FormatFeatureFlags> features_map;

    std::array<std::pair<u64, Entry*>, 8> recent{};
    u32 recent_counter = 0;

    // Targets whose proxy could not be allocated: they stay native.
    std::unordered_set<u64> refused;

    vk::UniqueShaderModule vertex_module;
    vk::UniqueShaderModule depth_module;
    vk::UniqueShaderModule depth_stencil_module;
    vk::UniqueShaderModule stencil_bits_module;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::UniquePipeline>> pipelines;
};

} // namespace Vulkan
