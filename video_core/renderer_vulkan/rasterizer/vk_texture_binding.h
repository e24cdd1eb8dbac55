#pragma once
// What texture binding keeps between draws: the cache of image descriptions
// keyed by T#, the per-call texture list, the image descriptor table, and the
// checks every guest T# passes before it may reach the texture cache.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_set_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Shader {
struct Info;
struct ImageResource;
} // namespace Shader

namespace Vulkan {

struct PreparedStage;

// Why a texture is bound as null; counted and reported per reason.
class TextureRejectDiag {
public:
    enum class Reason : u32 {
        LowAddress = 0,
        InvalidDataFormat = 1,
        FmaskSpecial = 2,
        ExcessiveLayers = 3,
        InvalidArrayRange = 4,
        InvalidMipRange = 5,
        ComputeFallbackMismatch = 6,
        UnmappedAddress = 7,
        UnsupportedVulkanFormat = 8,
        ExcessiveDimensions = 9,
        ExcessiveTexels = 10,
        ExcessiveLayerDimensions = 11,
        ImplausibleGuestImage = 12,
    };
    static constexpr u32 ReasonCount = 13;

    static std::string_view Name(u32 reason);
    static bool Enabled();
    // The program hash reports are limited to, if any.
    static std::optional<u64> ShaderFilter();
    // The new count of the reason when it is to be reported, else 0.
    static u64 Record(Reason reason, u64 shader_hash);

    // The readings and the report rule, for tests.
    static bool EnabledBy(const char* value);
    static std::optional<u64> FilterBy(const char* value);
    static bool Reported(u64 count) { return count <= 8 || (count & (count - 1)) == 0; }
};

// The texture size cap.
class TextureSizeAb {
public:
    static u64 LimitBytes();
    static u64 LimitFor(const char* value);
};

// Guest size, density and cap: a description no game means.
bool ImplausibleTexture(const VideoCore::ImageInfo& info);

// The T# fields the checks read, as the accessors report them.
u32 FoldedDataFormat(const AmdGpu::Image& sharp);
u32 LayerCount(const AmdGpu::Image& sharp);
// Reasons 0 to 5 (the T# alone), and 7 to 11 (with the mapping test).
std::optional<TextureRejectDiag::Reason> FirstTextureChecks(const AmdGpu::Image& sharp);
std::optional<TextureRejectDiag::Reason> SecondTextureChecks(const AmdGpu::Image& sharp,
                                                             bool mapped);
// The description-cache key of a T# and its resource flags.
u64 TextureKey(const AmdGpu::Image& sharp, u32 flag_key);
u32 TextureFlagKey(const Shader::ImageResource& resource);

// One cached image description.
struct ImageDescEntry {
    AmdGpu::Image sharp{};
    u32 flag_key = ~0u;
    VideoCore::TextureCache::ImageDesc desc{};
    u64 generation = ~u64{0};
    VideoCore::ImageId image_id = VideoCore::NullImageId;
    VideoCore::TextureCache::ImageDesc resolved{};
    u64 bind_serial = 0;
    u64 use_clock = 0;
    VideoCore::TextureCache::ViewMemo memo{};
    bool built = false;
};

// Texture binding of one stage, handed to the helper thread.
struct TextureTask {
    const Shader::Info* info = nullptr;
    const PreparedStage* stage = nullptr;
    Shader::Backend::Bindings bindings{};
    u32 write_index = 0;
};

struct TextureBindingState {
    static constexpr u32 MaxTextures = 64;
    static constexpr u32 MaxBoundImages = 64;
    static constexpr u32 MaxImageInfos = 64;
    static constexpr u32 MaxScratch = 128;
    static constexpr u32 MaxOverflow = 64;
    static constexpr u32 DescSets = 2048;

    struct Texture {
        VideoCore::ImageId id = VideoCore::NullImageId;
        const VideoCore::TextureCache::ImageDesc* desc = nullptr;
        ImageDescEntry* entry = nullptr;
        bool proxy_candidate = false;
    };

    // Descriptors of the current bind, images and samplers.
    std::array<vk::DescriptorImageInfo, MaxImageInfos> image_infos{};
    u32 image_info_count = 0;
    std::array<VideoCore::ImageId, MaxBoundImages> bound_images{};
    u32 bound_count = 0;
    // Beside each bound id: its image when it came from a texture set, else
    // null. While the registry generation and the image-state epoch are
    // those a set checked its images at (release_epoch 0: no set image;
    // MixedRelease: sets of different readings), those images are live and
    // already touched this tick, so the release clears their flags directly.
    static constexpr u64 MixedRelease = ~u64{0};
    std::array<VideoCore::Image*, MaxBoundImages> bound_ptrs{};
    // Bound ids without an image beside them.
    u32 bound_unset = 0;
    u64 release_epoch = 0;
    u64 release_generation = 0;

    // The stage being bound.
    std::array<Texture, MaxTextures> texture_list{};
    u32 texture_count = 0;
    std::array<u32, MaxTextures> element_counts{};
    std::array<VideoCore::TextureCache::ImageDesc, MaxScratch> desc_scratch{};
    u32 scratch_count = 0;
    std::array<ImageDescEntry, MaxOverflow> overflow{};
    u32 overflow_count = 0;

    std::array<std::array<ImageDescEntry, 2>, DescSets> desc_cache{};
    u64 bind_serial = 0;
    u64 use_clock = 0;

    // The compute pipeline's specialised images, for a compute bind.
    const std::vector<Shader::ImageSpecialization>* fallback = nullptr;
    bool helper_refused = false;

    TextureSetCache sets;
    u64 proxies_sampled = 0;
    // A set hit's descriptor writes depend only on where its descriptors
    // start in the table, its first binding and its count: built once per
    // such triple, then copied.
    struct SetWrites {
        u32 first_info = ~0u;
        u32 unified = 0;
        u32 count = 0;
        std::array<vk::WriteDescriptorSet, TextureSet::MaxTextures> writes{};
    };
    std::array<SetWrites, 8> set_writes_memo{};

    // The helper's share of a bind.
    std::array<TextureTask, 6> texture_tasks{};
    u32 num_texture_tasks = 0;
    std::atomic<u32> helper_done{0};
    bool helper_barrier_pending = false;
    u64 binds_parallel = 0;
    u64 binds_partly = 0;
    u64 binds_serial = 0;
    bool stats_clock_started = false;
    std::chrono::steady_clock::time_point last_stats{};

    // Textures beyond the descriptor table bind these.
    static const std::array<vk::DescriptorImageInfo, MaxImageInfos> null_infos;

    void ResetBind() { image_info_count = 0; }
    // False when the table is full.
    bool NoteBound(VideoCore::ImageId id) {
        if (bound_count >= MaxBoundImages) {
            return false;
        }
        bound_ptrs[bound_count] = nullptr;
        bound_images[bound_count++] = id;
        ++bound_unset;
        return true;
    }
    // Images bound from a set checked at this epoch and generation.
    void NoteSetRelease(u64 epoch, u64 generation) {
        if (release_epoch == 0) {
            release_epoch = epoch;
            release_generation = generation;
        } else if (release_epoch != epoch || release_generation != generation) {
            release_epoch = MixedRelease;
        }
    }
};

} // namespace Vulkan
