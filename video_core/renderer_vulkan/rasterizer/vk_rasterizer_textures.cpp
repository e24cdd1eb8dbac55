// Texture and sampler binding: each stage's T#s become texture-cache images
// and views in the layout the shader needs, written as image descriptors in
// the recompiler's numbering after the stage's buffers, then its S#s as
// cached samplers. Guest T#s and S#s are checked before use; a rejected one
// binds null and the draw goes on.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "common/log.h"
#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_format_name.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

using Reason = TextureRejectDiag::Reason;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;

// When set, a description lookup never counts as a hit, so the entry is rebuilt from its T# for
// each resource.
constexpr u64 NoDescCacheBit = u64{1} << 5;
// When set, FindElementImage skips the image remembered in the entry and searches the texture
// cache again.
constexpr u64 RefindImagesBit = u64{1} << 10;
using Common::MiB;

// Indexed by the numeric value of Reason, so the names must stay in the order of that enum.
constexpr std::array<std::string_view, TextureRejectDiag::ReasonCount> ReasonNames{
    "low-address",
    "invalid-data-format",
    "fmask-special",
    "excessive-layers",
    "invalid-array-range",
    "invalid-mip-range",
    "compute-fallback-mismatch",
    "unmapped-address",
    "unsupported-vulkan-format",
    "excessive-dimensions",
    "excessive-texels",
    "excessive-layer-dimensions",
    "implausible-guest-image",
};

// One counter per reason. Relaxed increments are enough because the counts order no other data.
std::array<std::atomic<u64>, TextureRejectDiag::ReasonCount> reject_counts{};
// Counts the implausible textures found so far in the process, so that ImplausibleTexture can stop
// logging after eight.
std::atomic<u32> implausible_reports{0};

constexpr bool IsMsaaType(AmdGpu::ImageType type) {
    return type == AmdGpu::ImageType::Color2DMsaa || type == AmdGpu::ImageType::Color2DMsaaArray;
}

// The low bits of a product depend only on the low bits of its factors, so the upper half is
// folded down before the multiply. Without that, high bits of an earlier word would not reach the
// low bits that pick the cache set.
u64 Mix(u64 h, u64 word) {
    return (h ^ (h >> 32) ^ word) * 0xff51afd7ed558ccdull;
}

// Copies the first 32 bytes of the T# rather than casting the pointer, which would break the
// aliasing rules.
std::array<u64, 4> Qwords(const AmdGpu::Image& sharp) {
    std::array<u64, 4> q{};
    std::memcpy(q.data(), &sharp, sizeof(q));
    return q;
}

// Compares the raw bytes, so T#s that differ in a single bit count as different even when they
// describe the same image.
bool SameSharp(const AmdGpu::Image& a, const AmdGpu::Image& b) {
    return std::memcmp(&a, &b, sizeof(AmdGpu::Image)) == 0;
}

// Elements of a resource whose level the shader picks at run time: one per
// level from the base level up.
u32 ElementCount(const AmdGpu::Image& sharp, const Shader::ImageResource& resource) {
    const AmdGpu::ImageType type = sharp.GetType();
    // A multisampled image has no mip chain to pick from, so it takes a single element like a
    // resource with a fixed level.
    if (resource.mip_mode != Shader::MipMode::Dynamic || IsMsaaType(type)) {
        return 1;
    }
    u32 largest = std::max(sharp.Width(), sharp.Height());
    if (type == AmdGpu::ImageType::Color3D) {
        largest = std::max(largest, sharp.Depth());
    }
    // The last level is capped by what the size allows. A 1024x512 image has bit_width 11, so
    // level 10 is the smallest; with last_level 5 and base_level 2, top is 5 and the result is 5 -
    // 2 + 1 = 4 elements.
    const u32 top = std::min<u32>(u32(std::bit_width(largest)) - 1, u32(sharp.last_level));
    // A base level above top would wrap the unsigned subtraction to a huge count, so that case
    // gives one element.
    return top < sharp.base_level ? 1 : top - u32(sharp.base_level) + 1;
}

// The record a compute pipeline was specialised with, built from this T#.
Shader::ImageSpecialization FallbackRecord(const AmdGpu::Image& sharp,
                                           const Shader::ImageResource& resource) {
    // Fields not set below keep their defaults, so they cannot cause a mismatch in SameFallback by
    // themselves.
    Shader::ImageSpecialization spec{};
    // Starts from the raw type field, not from GetType(), which the other checks here use.
    AmdGpu::ImageType type = AmdGpu::ImageType(u32(sharp.type));
    // A shader that declares no array reads an array T# as its plain type, so a 2D array and a 2D
    // image give the same record for it.
    if (resource.is_array == 0) {
        if (type == AmdGpu::ImageType::Color1DArray) {
            type = AmdGpu::ImageType::Color1D;
        } else if (type == AmdGpu::ImageType::Color2DArray) {
            type = AmdGpu::ImageType::Color2D;
        } else if (type == AmdGpu::ImageType::Color2DMsaaArray) {
            type = AmdGpu::ImageType::Color2DMsaa;
        }
    }
    spec.type = u64(type);
    const AmdGpu::NumberFormat number = sharp.GetNumberFmt();
    spec.is_integer = number == AmdGpu::NumberFormat::Uint || number == AmdGpu::NumberFormat::Sint;
    spec.is_storage = resource.is_written != 0;
    spec.is_srgb = !spec.is_storage && number == AmdGpu::NumberFormat::Srgb;
    // The swizzle is recorded for written resources alone. For sampled ones it stays at its
    // default, so T#s that differ just in their swizzle still match the pipeline.
    if (spec.is_storage) {
        spec.dst_select = sharp.DstSelect();
    }
    spec.num_conversion = AmdGpu::MapNumberConversion(sharp.GetRawNumberFmt(), sharp.GetDataFmt());
    // Taken from the raw format field, while FirstTextureChecks tests the same range 44 to 56 on
    // the folded format.
    const u32 data = u32(sharp.data_format);
    spec.is_fmask = data >= 44 && data <= 56;
    return spec;
}

// The swizzle is compared in packed form as one value. A field added to the record has to be added
// here too, or a T# that differs in it would pass as matching.
bool SameFallback(const Shader::ImageSpecialization& a, const Shader::ImageSpecialization& b) {
    return a.type == b.type && a.is_integer == b.is_integer && a.is_storage == b.is_storage &&
           a.is_srgb == b.is_srgb && a.dst_select.Packed() == b.dst_select.Packed() &&
           a.num_conversion == b.num_conversion && a.is_fmask == b.is_fmask;
}

// The variable is read once, on first use. Its presence is enough: an empty value or "0" turns the
// warning on as well.
bool WarnMetaTexture() {
    static const bool set = std::getenv("TARVEX_WARN_META_TEXTURE") != nullptr;
    return set;
}

// Read once, on first use, so a later change to the environment has no effect.
bool DiagSampledOn() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_DIAG_SAMPLED"), Host::SwitchRule::BeginsWithOne);
    return on;
}

// The scene debug frame: a scene target that has a proxy read natively.
void NoteSceneNativeRead(const Shader::Info& info, const Shader::ImageResource& resource,
                         const VideoCore::Image& image, u32 elements) {
    // The recompiler has no native-read flag: needs_native reads 0.
    std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d bindings %u "
                "mip_fallback %d\n",
                info.sw_stage == Shader::SwStage::Compute ? "cs" : "gfx",
                static_cast<unsigned long long>(info.pgm_hash),
                FormatName(image.info.pixel_format).c_str(), image.info.width, image.info.height, 0,
                int(resource.is_written != 0), elements, int(resource.mip_mode));
}

} // namespace

// Stands in for the descriptors of a resource that has no usable image. It is as long as
// image_infos, so one write can cover an array of null elements. Vulkan takes a null view in a
// descriptor only with the nullDescriptor feature enabled.
const std::array<vk::DescriptorImageInfo, TextureBindingState::MaxImageInfos>
    TextureBindingState::null_infos{};

// ---- Reject reasons and size cap ----

std::string_view TextureRejectDiag::Name(u32 reason) {
    // A value past the enum gets a fixed text instead of reading beyond the table.
    return reason < ReasonCount ? ReasonNames[reason] : "invalid-reason";
}

// The match is exact: "1" enables it, while "true", "01" or "1 " do not.
bool TextureRejectDiag::EnabledBy(const char* value) {
    return value != nullptr && std::string_view{value} == "1";
}

std::optional<u64> TextureRejectDiag::FilterBy(const char* value) {
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x1f" gives 31, "010" is octal and gives 8, and
    // "12" gives 12.
    const u64 parsed = std::strtoull(value, &end, 0);
    // The first test catches text without any number, the second catches trailing characters.
    // "12z" is therefore no filter at all, not a filter for 12.
    if (end == value || *end != '\0') {
        return std::nullopt;
    }
    return parsed;
}

// The environment is read on the first call and the answer kept, so the test costs little on the
// binding path.
bool TextureRejectDiag::Enabled() {
    static const bool enabled = EnabledBy(std::getenv("TARVEX_DIAG_TEXTURE_REJECTS"));
    return enabled;
}

std::optional<u64> TextureRejectDiag::ShaderFilter() {
    static const std::optional<u64> filter = FilterBy(std::getenv("TARVEX_DIAG_TEXTURE_SHADER"));
    return filter;
}

// Returns the running count when this reject should be logged and 0 when it should not, which is
// how ReportTextureReject decides. Counting goes on between the reported ones, so a logged count
// includes the silent rejects before it.
u64 TextureRejectDiag::Record(Reason reason, u64 shader_hash) {
    const u32 index = u32(reason);
    if (!Enabled() || index >= ReasonCount) {
        return 0;
    }
    const std::optional<u64> filter = ShaderFilter();
    // Rejects from other shaders leave before the increment, so with a filter set the counts
    // belong to the chosen shader alone.
    if (filter && *filter != shader_hash) {
        return 0;
    }
    // fetch_add returns the value before the addition. The + 1 makes the first reject count 1,
    // which keeps 0 free to mean "do not report".
    const u64 count = reject_counts[index].fetch_add(1, std::memory_order_relaxed) + 1;
    return Reported(count) ? count : 0;
}

// Just the exact text "512" raises the cap. Unset, empty, "1024" or "512MiB" all give 256 MiB.
u64 TextureSizeAb::LimitFor(const char* value) {
    return value != nullptr && std::string_view{value} == "512" ? 512 * MiB : 256 * MiB;
}

u64 TextureSizeAb::LimitBytes() {
    // The limit is worked out inside the static's initialiser, so the warning about the larger cap
    // is logged at most once.
    static const u64 limit = [] {
        const u64 bytes = LimitFor(std::getenv("TARVEX_TEXTURE_MAX_MIB"));
        if (bytes == 512 * MiB) {
            LOG_WARNING("Render.Vulkan",
                        "Texture-size A/B: LEGACY 512 MiB cap active (v0.6.1); default 256 MiB "
                        "cap remains unchanged. Experimental.");
        }
        return bytes;
    }();
    return limit;
}

// Two tests: an absolute cap, and for larger images a ratio between the guest memory claimed and
// the texels described. CollectTexture calls it on the built description, since guest_size is not
// in the raw T#.
bool ImplausibleTexture(const VideoCore::ImageInfo& info) {
    const u64 size = info.guest_size;
    bool implausible = size > TextureSizeAb::LimitBytes();
    if (!implausible && size > 16 * MiB) {
        const u64 texels = u64(info.width) * info.height * info.layers * info.depth;
        // Rejects an image whose texels fill less than 1/64 of its guest size. At 64 MiB the bound
        // is 1 MiB: 256x256 at 32 bits is 256 KiB and is refused, while 512x512 at 32 bits is
        // exactly 1 MiB and passes. Elements below 8 bits are counted as one byte. The product
        // starts as u64 so that it is not cut to 32 bits.
        implausible = texels * std::max<u32>(info.bits_per_element, 8) / 8 < size / 64;
    }
    // The counter moves only for implausible textures, thanks to the short-circuit, and the first
    // eight are logged. The result does not depend on whether a line was written.
    if (implausible && implausible_reports.fetch_add(1, std::memory_order_relaxed) < 8) {
        LOG_WARNING("Render.Vulkan",
                    "Not binding implausible texture {:#x}: {} MiB, {}x{}x{} pitch {}, {} layers, "
                    "{} levels",
                    info.guest_address, size / MiB, info.width, info.height, info.depth, info.pitch,
                    info.layers, info.levels);
    }
    return implausible;
}

// The format checks and the Vulkan format table use this folded value rather than the raw field,
// so a new check on the format should start here too.
u32 FoldedDataFormat(const AmdGpu::Image& sharp) {
    return ColorDataFormat(u32(sharp.data_format));
}

// Counts from layer 0 to last_array and does not subtract base_array, so it is the extent of the
// whole resource and not of the view. Types without layers give 1.
u32 LayerCount(const AmdGpu::Image& sharp) {
    using AmdGpu::ImageType;
    const ImageType type = sharp.GetType();
    u32 layers = 1;
    if (type == ImageType::Cube) {
        // last_array counts whole cubes here, so a value of 1 means two cubes and 12 faces.
        layers = (u32(sharp.last_array) + 1) * 6;
    } else if (type == ImageType::Color1DArray || type == ImageType::Color2DArray ||
               type == ImageType::Color2DMsaaArray) {
        layers = u32(sharp.last_array) + 1;
    }
    if (sharp.pow2pad != 0) {
        // A padded resource has its layers rounded up to a power of two, so those 12 faces become
        // 16. The size limits below see the padded number.
        layers = std::bit_ceil(layers);
    }
    return layers;
}

// Checks that need nothing but the T# itself. The first failure is the one reported, so the order
// decides which reason appears for a T# with several faults.
std::optional<Reason> FirstTextureChecks(const AmdGpu::Image& sharp) {
    const u32 data = FoldedDataFormat(sharp);
    if (sharp.Address() < LowAddressLimit) {
        return Reason::LowAddress;
    }
    if (data == 0) {
        return Reason::InvalidDataFormat;
    }
    if (data >= 44 && data <= 56) {
        return Reason::FmaskSpecial;
    }
    if (LayerCount(sharp) > 2048) {
        return Reason::ExcessiveLayers;
    }
    if (sharp.last_array < sharp.base_array) {
        return Reason::InvalidArrayRange;
    }
    if (sharp.last_level < sharp.base_level) {
        return Reason::InvalidMipRange;
    }
    return std::nullopt;
}

// Runs after FirstTextureChecks and the compute record comparison in TextureAccepted. The caller
// does the mapping lookup and passes in the result, so this function stays free of state.
std::optional<Reason> SecondTextureChecks(const AmdGpu::Image& sharp, bool mapped) {
    if (!mapped) {
        return Reason::UnmappedAddress;
    }
    const u32 number = u32(sharp.GetNumberFmt());
    const u32 data = FoldedDataFormat(sharp);
    // The bounds have to be tested before the lookup, because data and number index a 64 by 16
    // table and come from guest memory.
    if (data >= 64 || number >= 16 ||
        LiverpoolToVK::surface_format_table[data][number] == vk::Format::eUndefined) {
        return Reason::UnsupportedVulkanFormat;
    }
    // These are the raw size fields, not Width() and Height(). They are widened to u64 because
    // 2048 layers of 8191x8191 come to about 2^37, which does not fit 32 bits.
    const u64 w1 = sharp.width;
    const u64 h1 = sharp.height;
    const u64 layers = LayerCount(sharp);
    if (w1 >= 8192 || h1 >= 8192) {
        return Reason::ExcessiveDimensions;
    }
    if (layers > 2048) {
        return Reason::ExcessiveLayers;
    }
    // The limit is 2^28 texels and is inclusive: 16 layers of 4096x4096 come to exactly 2^28 and
    // pass, 17 such layers fail.
    if (layers * w1 * h1 > 268435456) {
        return Reason::ExcessiveTexels;
    }
    // Catches long arrays of wide layers that stay under the texel limit: 17 layers of 2048x64 are
    // about 2.2 million texels but are still refused.
    if (layers > 16 && (w1 >= 2048 || h1 >= 2048)) {
        return Reason::ExcessiveLayerDimensions;
    }
    return std::nullopt;
}

// Bit 0 is written, bit 1 depth, bit 2 array, so a written array resource gives 1 + 4 = 5. The key
// is stored in the cache entry because the same T# needs a different description for each
// combination.
u32 TextureFlagKey(const Shader::ImageResource& resource) {
    // The recompiler has no native-read flag: that bit stays clear.
    return u32(resource.is_written != 0) + 2 * u32(resource.is_depth != 0) +
           4 * u32(resource.is_array != 0);
}

// Picks the set in the description cache and nothing more. Equality is decided by comparing the T#
// and flags in full, so two T#s with the same key compete for room but are not mistaken for each
// other.
u64 TextureKey(const AmdGpu::Image& sharp, u32 flag_key) {
    const std::array<u64, 4> q = Qwords(sharp);
    // Puts the low four bits of flag_key back in their own places, so 5 stays 5; higher bits are
    // dropped.
    const u64 flags = 2 * ((flag_key >> 1) & 1) + (flag_key & 1) + 4 * ((flag_key >> 2) & 1) +
                      8 * ((flag_key >> 3) & 1);
    const u64 x = ((flags * 0x9e3779b97f4a7c15ull) ^ q[0]) * 0xff51afd7ed558ccdull;
    u64 h = (q[1] ^ x ^ (x >> 32)) * 0xff51afd7ed558ccdull;
    h = Mix(h, q[2]);
    h = Mix(h, q[3]);
    // The cache masks off the low bits of the key, so the upper half is folded in one last time.
    return h ^ (h >> 32);
}

// ---- The description cache ----

ImageDescEntry& Rasterizer::CachedImageDescEntry(const AmdGpu::Image& sharp,
                                                 const Shader::ImageResource& resource, u64 key) {
    // Finds or builds the entry for a T# in a two-way cache. The reference stays good for the
    // current bind, because entries already used by this bind are passed over when one has to be
    // replaced. The entry is stamped with the bind serial later, in AppendTextureElement.
    TextureBindingState& t = *textures;
    const u32 flag_key = TextureFlagKey(resource);
    const bool cache_on = (PortCopy::DisabledOptimizations() & NoDescCacheBit) == 0;
    // The mask works as a modulo only while DescSets is a power of two.
    auto& set = t.desc_cache[key & (TextureBindingState::DescSets - 1)];
    const auto matches = [&](const ImageDescEntry& e) {
        return cache_on && e.built && e.flag_key == flag_key && SameSharp(e.sharp, sharp);
    };
    ImageDescEntry* entry = nullptr;
    if (matches(set[0])) {
        entry = &set[0];
    } else if (matches(set[1])) {
        entry = &set[1];
    } else {
        // The less recently used of the two is the first choice to replace, with ties going to
        // set[0].
        ImageDescEntry* older = set[0].use_clock <= set[1].use_clock ? &set[0] : &set[1];
        ImageDescEntry* other = older == &set[0] ? &set[1] : &set[0];
        // Listed textures hold pointers to an entry's resolved description and memo. Overwriting
        // an entry stamped with the current serial would change a texture already on the list, so
        // the choice moves to the other way and then to the overflow array.
        if (older->bind_serial != t.bind_serial || !older->built) {
            entry = older;
        } else if (other->bind_serial != t.bind_serial || !other->built) {
            entry = other;
        } else if (t.overflow_count < TextureBindingState::MaxOverflow) {
            // Overflow entries are not searched by later lookups. They last until BindTexturesAnew
            // sets overflow_count back to 0.
            entry = &t.overflow[t.overflow_count++];
            *entry = ImageDescEntry{};
        } else {
            // Only reachable past the per-call texture cap; the entry is
            // rebuilt in place, which the call no longer reads.
            entry = older;
        }
    }
    entry->use_clock = ++t.use_clock;
    // True after a hit. A replaced entry fails the test and is built below, and so does a reused
    // one while the cache is switched off.
    if (matches(*entry)) {
        return *entry;
    }
    entry->desc.info = VideoCore::ImageInfo(sharp, resource);
    entry->desc.view_info = VideoCore::ImageViewInfo(sharp, resource);
    entry->desc.binding = resource.is_written != 0 ? BindingType::Storage : BindingType::Texture;
    entry->desc.allow_partial_view = 0;
    // FindElementImage replaces resolved with the description as its image search left it, while
    // desc stays as built for later searches.
    entry->resolved = entry->desc;
    entry->sharp = sharp;
    entry->flag_key = flag_key;
    // A generation the registry is not expected to have, so the first use of this entry goes
    // through FindImage instead of trusting image_id.
    entry->generation = ~u64{0};
    entry->image_id = VideoCore::NullImageId;
    // The memo belongs to the previous description, and FindTexture is handed it together with the
    // new one, so it has to be emptied on a rebuild.
    entry->memo = {};
    // Set last, and needed by the match test: a zeroed entry would otherwise compare equal to an
    // all-zero T#.
    entry->built = true;
    return *entry;
}

// ---- Texture binding ----

void Rasterizer::ReportTextureReject(const Shader::Info& info, Reason reason, u32 slot,
                                     const AmdGpu::Image& sharp, u64 guest_bytes) {
    // Record does the counting and filtering, and 0 means this reject stays silent. The binding
    // itself is made null by the callers.
    const u64 count = TextureRejectDiag::Record(reason, info.pgm_hash);
    if (count == 0) {
        return;
    }
    LOG_WARNING("Render.Vulkan",
                "T# null binding: reason={} count={} shader={:#x} slot={} address={:#x} "
                "dimensions={}x{} layers={} data_format={} num_format={} guest_bytes={}",
                TextureRejectDiag::Name(u32(reason)), count, info.pgm_hash, slot, sharp.Address(),
                sharp.Width(), sharp.Height(), LayerCount(sharp), FoldedDataFormat(sharp),
                u32(sharp.GetNumberFmt()),
                reason == Reason::ImplausibleGuestImage ? guest_bytes : 0);
}

// Returns the index of the new descriptor, or ~0u when the array is full. Images and samplers
// share the array. Descriptor writes point straight into it, so entries must stay in place until
// those writes have been used.
u32 Rasterizer::AppendImageInfo(const vk::DescriptorImageInfo& info) {
    TextureBindingState& t = *textures;
    if (t.image_info_count >= TextureBindingState::MaxImageInfos) {
        // The flag is static, so the warning appears once in the process and not once per draw.
        static std::atomic_flag warned;
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan",
                        "More than {} image descriptors in one draw: the excess "
                        "is bound null",
                        TextureBindingState::MaxImageInfos);
        }
        return ~0u;
    }
    t.image_infos[t.image_info_count] = info;
    return t.image_info_count++;
}

// A leftover 0x1 would make the image look already bound to the next stage that uses it, and a
// write there would then get the 0x8 mark wrongly.
void Rasterizer::NoteBoundImage(VideoCore::ImageId id, VideoCore::Image& image) {
    if (!textures->NoteBound(id)) {
        // Not released after the draw: its flags must not outlive the bind.
        image.binding_state = 0;
    }
}

void Rasterizer::ReleaseBoundImages() {
    TextureBindingState* const t = textures.get();
    if (t == nullptr) {
        return;
    }
    // Set images need no lookup and no touch while nothing moved since
    // their set checked them (see bound_ptrs). The epoch is never 0, the
    // release epoch 0 when no set image was bound.
    const bool set_images_settled = t->release_epoch == VideoCore::ImageStateEpoch() &&
                                    t->release_generation == texture_cache.RegistryGeneration();
    // The quick path needs two things: nothing has moved since the set was checked, and no image
    // on the list was bound outside a set. The flag is passed on so that the slower path can still
    // use the pointers that came from sets.
    if (!set_images_settled || t->bound_unset != 0) [[unlikely]] {
        ReleaseLookedUp(set_images_settled);
        return;
    }
    // All from sets: all live, in place.
    t->release_epoch = 0;
    const u32 count = t->bound_count;
    t->bound_count = 0;
#pragma GCC unroll 8
    for (u32 i = 0; i < count; ++i) {
        t->bound_ptrs[i]->binding_state = 0;
    }
    // bound_count is already 0, but the ids are still in the array, so the span over the old count
    // remains valid.
    NotePassTextures({t->bound_images.data(), count});
}

// Apart, so that the settled release above keeps no frame. The live ones
// are kept in place, in order, for the pass-end dump.
__attribute__((noinline)) void Rasterizer::ReleaseLookedUp(bool set_images_settled) {
    // Clears the flags of each image still alive and packs the surviving ids to the front of the
    // list.
    TextureBindingState& t = *textures;
    t.release_epoch = 0;
    const u32 count = t.bound_count;
    t.bound_count = 0;
    t.bound_unset = 0;
    u32 live = 0;
    for (u32 i = 0; i < count; ++i) {
        const VideoCore::ImageId id = t.bound_images[i];
        // A pointer is present for an image bound through a set. It may be used without a lookup
        // only while the sets are settled; otherwise the image may have moved and the id has to be
        // resolved again.
        if (VideoCore::Image* const image = t.bound_ptrs[i];
            image != nullptr && set_images_settled) {
            image->binding_state = 0;
            t.bound_images[live++] = id;
            continue;
        }
        // The image may have been removed since it was bound. Its id must not reach GetImage or
        // the pass-end list.
        if (!texture_cache.IsImageLive(id)) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        image.binding_state = 0;
        // live does not exceed i, so the write lands on a slot that has already been read.
        t.bound_images[live++] = id;
    }
    // The pass-end dump also writes what the pass sampled.
    NotePassTextures({t.bound_images.data(), live});
}

// The image's layout for this binding (moved there if needed) and whether
// the binding keeps the texture cacheable in a set.
vk::ImageLayout Rasterizer::MoveTextureImage(VideoCore::Image& image,
                                             const VideoCore::ImageView& view, bool storage,
                                             bool& barrier, bool& cacheable) {
    const bool depth = image.info.IsDepth();
    // As used here, 0x1 means listed as a texture, 0x2 selects the attachment feedback layout, 0x4
    // means moved since it was listed, and 0x8 means bound again by a written resource.
    const u32 state = image.binding_state;
    const auto all = vk::PipelineStageFlagBits2::eAllCommands;
    const auto read = vk::AccessFlagBits2::eShaderRead;
    const auto read_write = read | vk::AccessFlagBits2::eShaderWrite;
    // One image can have several uses in this draw, and they must agree on its layout. Colour
    // images marked 0x2 or 0x8 therefore get a layout that serves those uses together, and depth
    // images go on to the cases below.
    if (!depth && (state & 0xA) != 0) {
        // The feedback layout needs the device capability and applies to 0x2. An image marked 0x8
        // alone, or a device without the capability, uses the general layout instead.
        if (instance.Caps().attachment_feedback_loop && (state & 0x2) != 0) {
            barrier |= runtime.Transit(&image, vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT,
                                       vk::PipelineStageFlagBits2::eAllGraphics, read);
        } else {
            barrier |= runtime.Transit(&image, vk::ImageLayout::eGeneral, all, read_write,
                                       view.info.range);
        }
        // This layout follows from what else the draw binds and not from the T# alone, so the
        // result must not be reused from a set.
        cacheable = false;
    } else if (storage) {
        // The flag is or-ed, because a barrier asked for by an earlier texture must not be lost
        // when this one needs none.
        barrier |=
            runtime.Transit(&image, vk::ImageLayout::eGeneral, all, read_write, view.info.range);
        cacheable = false;
    } else {
        // Sampled depth gets the depth read-only layout, since it may also be attached for testing
        // in the same pass.
        const vk::ImageLayout layout = depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                             : vk::ImageLayout::eShaderReadOnlyOptimal;
        barrier |= runtime.Transit(&image, layout, all, read, view.info.range);
    }
    // Remembers how the guest has used the image: 0x2 for storage, 0x1 for sampling.
    // PlaceSubstitute sets the same 0x1 when a proxy stands in.
    image.guest_usage |= storage ? 0x2 : 0x1;
    // The layout is read back from the runtime, so the descriptor names the one the image really
    // has after the transition.
    return runtime.GetBackingLayout(&image);
}

// ---- Binding a stage's textures one by one ----

namespace {

// A null still takes its place on the list. WriteImageDescriptors walks the list by declared
// counts, so a skipped element would shift the images of the resources after it.
void PushNullTextures(TextureBindingState& t, u32 count) {
    for (u32 i = 0; i < count && t.texture_count < TextureBindingState::MaxTextures; ++i) {
        t.texture_list[t.texture_count++] = {};
    }
}

void WarnTexturesPastCap(const Shader::Info& info, u32 resources, const TextureBindingState& t) {
    // The list stops growing at the cap, so a full list is the sign that elements may have been
    // left off.
    if (info.images.size() > resources || t.texture_count == TextureBindingState::MaxTextures) {
        static std::atomic_flag warned;
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan",
                        "Stage {:#x} needs more than {} textures: the excess is bound null",
                        info.pgm_hash, TextureBindingState::MaxTextures);
        }
    }
}

// The element's image: the entry's while the registry has not moved and
// the element is the whole T#, else looked up anew through a scratch
// description. False when no scratch description is left.
bool FindElementImage(VideoCore::TextureCache& cache, TextureBindingState& t, ImageDescEntry& entry,
                      const Shader::ImageResource& resource, u32 i, u64 disabled,
                      VideoCore::ImageId& id, const ImageDesc*& desc) {
    // Read before the search, so that the test after it can tell whether FindImage itself changed
    // the registry.
    const u64 generation = cache.RegistryGeneration();
    // A hit leaves desc as the caller set it, on entry.resolved. Resources that select a mip level
    // do not take this path, because the entry remembers the image for the full range.
    if (resource.mip_mode == Shader::MipMode::None && generation == entry.generation &&
        (disabled & RefindImagesBit) == 0) {
        id = entry.image_id;
        return true;
    }
    if (t.scratch_count >= TextureBindingState::MaxScratch) {
        return false;
    }
    ImageDesc& scratch = t.desc_scratch[t.scratch_count++];
    // Works on a copy, because the range is narrowed below and the cached description has to keep
    // its full range.
    scratch = entry.desc;
    VideoCore::SubresourceRange& range = scratch.view_info.range;
    if (resource.mip_mode == Shader::MipMode::Dynamic) {
        // Element i shows one level: with base level 2, element 3 is level 5.
        range.base.level = u16(range.base.level + i);
        range.extent.levels = 1;
    } else if (resource.mip_mode == Shader::MipMode::Immediate) {
        // The level is fixed in the shader and counts from the base level of the T#.
        range.base.level = u16(range.base.level + resource.mip_level);
        range.extent.levels = 1;
    }
    id = cache.FindImage(scratch, false);
    desc = &scratch;
    // The result is kept for later binds under three conditions: it covers the whole range, the
    // registry did not move during the search, and no texture of this bind already points at the
    // entry. Writing resolved or memo in that last case would change a texture on the list.
    if (resource.mip_mode == Shader::MipMode::None && cache.RegistryGeneration() == generation &&
        entry.bind_serial != t.bind_serial) {
        entry.generation = generation;
        entry.image_id = id;
        entry.resolved = scratch;
        entry.memo = {};
    }
    return true;
}

// An image moved since it was listed: looked up again from its description.
VideoCore::Image& RefindRelocated(VideoCore::TextureCache& cache, TextureBindingState& t,
                                  TextureBindingState::Texture& texture, VideoCore::Image& image) {
    // The old image is no longer the one bound, so its marks are cleared here. The caller has
    // checked that a scratch description is left.
    image.binding_state = 0;
    ImageDesc& scratch = t.desc_scratch[t.scratch_count++];
    scratch = *texture.desc;
    texture.id = cache.FindImage(scratch, false);
    texture.desc = &scratch;
    // The memo in the entry was made for the old image, so the texture is cut off from it and
    // FindTexture works without one.
    texture.entry = nullptr;
    VideoCore::Image& found = cache.GetImage(texture.id);
    found.binding_state |= 0x1;
    return found;
}

// Costs one relaxed load while no capture runs. The extra sampled-image diagnostics need capture
// state 2, a sampled image that is not block compressed, and the environment switch.
void NoteCapturedTexture(const VideoCore::Image& image, bool storage) {
    if (const u32 capture = FrameCapture::state.load(std::memory_order_relaxed); capture != 0) {
        FrameCapture::Sampled(image.info, image.stable_id, storage);
        if (capture == 2 && !storage && !image.info.IsBlockCompressed() && DiagSampledOn()) {
            FrameCapture::DiagSampled(image.stable_id);
        }
    }
}

// What a set keeps of its first textures.
void RecordSetTexture(std::array<TextureSetRecord, TextureSet::MaxTextures>& records, u32 n,
                      VideoCore::ImageId id, VkImageView view, const VideoCore::Image& image,
                      const VideoCore::SubresourceRange& range, u8 proxy) {
    // Textures past the limit are dropped silently here; FillTextureSet refuses to fill a slot in
    // that case, so a partial record is not used.
    if (n < TextureSet::MaxTextures) {
        records[n] = {id,
                      view,
                      image.backing,
                      range.base.level,
                      range.base.layer,
                      range.extent.levels,
                      range.extent.layers,
                      proxy};
    }
}

} // namespace

// One BindTexturesAnew call: what its steps share.
struct Rasterizer::TextureBindCall {
    const Shader::Info& info;
    // May be null, and its arrays may be null or short. The T#s and samplers are then read through
    // the shader info.
    const PreparedStage* stage;
    // The compute pipeline's records its T#s must still match, or none.
    const std::vector<Shader::ImageSpecialization>* fallback;
    // The caller's flag, set when a transition asked for a barrier. It is not cleared here.
    bool& barrier;
    // Turns off scene proxies and the upscaler's redirect, and is passed on to FindTexture in
    // negated form.
    bool on_helper;
    // A scene target's proxy may be sampled in its place while the scene
    // is scaled (never on the helper).
    bool proxies_usable;
    // The slot handed out may still be filled.
    bool cacheable;
    // Taken before the first lookup and compared again when the slot is filled, so images that
    // moved in between keep the set from being stored.
    u64 generation_start;
    // Read once, so that the switches stay the same for the whole call even if they change
    // meanwhile.
    u64 disabled;
    // Per resource: its elements in the layout.
    std::array<u32, TextureBindingState::MaxTextures> resource_counts{};
    // Per texture: its image descriptor.
    std::array<u32, TextureBindingState::MaxTextures> info_index{};
    std::array<TextureSetRecord, TextureSet::MaxTextures> records{};
};

// Collecting and placing are separate passes on purpose. A later resource can add a mark to an
// image listed earlier, or its search can relocate that image, so layouts and views are chosen
// once the list is complete. Returns false when a sampler found no room.
__attribute__((noinline)) bool Rasterizer::BindTexturesAnew(const Shader::Info& info,
                                                            const PreparedStage* stage,
                                                            Shader::Backend::Bindings& bindings,
                                                            u32& write_index, bool& barrier,
                                                            bool on_helper, TextureSet* slot) {
    TextureBindingState& t = *textures;
    t.texture_count = 0;
    t.scratch_count = 0;
    t.overflow_count = 0;
    // A new serial frees the entries used by the previous call for replacement. It must change
    // before the first entry is looked up.
    ++t.bind_serial;
    const u64 generation_start = texture_cache.RegistryGeneration();
    const u64 disabled = PortCopy::DisabledOptimizations();
    TextureBindCall call{
        .info = info,
        .stage = stage,
        .fallback = info.sw_stage == Shader::SwStage::Compute ? t.fallback : nullptr,
        .barrier = barrier,
        .on_helper = on_helper,
        .proxies_usable = !on_helper && (disabled & NoSceneProxySamplingBit) == 0 &&
                          scene_targets->size != SceneResolution::Size{},
        .cacheable = slot != nullptr,
        .generation_start = generation_start,
        .disabled = disabled,
    };
    // Resources past the cap are not collected. WriteImageDescriptors still writes null
    // descriptors for them, so the binding numbers stay right.
    const u32 resources = std::min<u32>(u32(info.images.size()), TextureBindingState::MaxTextures);
    for (u32 k = 0; k < resources; ++k) {
        CollectTexture(call, k);
    }
    WarnTexturesPastCap(info, resources, t);
    for (u32 n = 0; n < t.texture_count; ++n) {
        PlaceTexture(call, n);
    }
    // The set is filled after placing, because until then a texture can still clear cacheable.
    if (slot != nullptr) {
        FillTextureSet(call, *slot);
    }
    // Images come before samplers: both advance the same binding number and write index, so
    // swapping them would break the numbering the shader expects.
    WriteImageDescriptors(call, resources, bindings, write_index);
    return BindSamplers(info, stage, bindings, write_index);
}

// Image resource k's elements on the texture list: its images, or nulls
// when its T# is rejected.
[[gnu::always_inline]] inline void Rasterizer::CollectTexture(TextureBindCall& call, u32 k) {
    TextureBindingState& t = *textures;
    const Shader::Info& info = call.info;
    const Shader::ImageResource& resource = info.images[k];
    // The layout has as many elements as the shader declares.
    const u32 declared = std::max(1u, resource.NumBindings(info));
    // Where this resource's elements must end on the list, limited by the cap. The loop at the end
    // fills up to here with nulls.
    const u32 resource_end = std::min(t.texture_count + declared, TextureBindingState::MaxTextures);
    call.resource_counts[k] = declared;
    const PreparedStage* stage = call.stage;
    // A prepared stage already holds the T#s, which saves reading them again. The copy keeps the
    // checks and the build working on the same bytes.
    const AmdGpu::Image sharp =
        stage != nullptr && stage->images != nullptr && k < stage->image_count
            ? stage->images[k]
            : resource.GetSharp(info);
    // The switch is tested first, so the metadata lookup is skipped in normal runs.
    if (WarnMetaTexture() && texture_cache.GetMetaInfo(sharp.Address())) {
        LOG_WARNING("Render.Vulkan", "Unexpected metadata read by a shader (texture)");
    }
    if (!TextureAccepted(call, k, sharp, declared)) {
        return;
    }
    // The T# decides how many levels exist, the shader how many it can index. If it declares 8 and
    // the T# has 4, four are bound and the other four become null.
    const u32 elements = std::min(ElementCount(sharp, resource), declared);
    // A prepared key saves hashing. It chooses the cache set and nothing else, so an unexpected
    // key would cost a miss and not yield the wrong entry.
    const u64 key = stage != nullptr && stage->image_keys != nullptr && k < stage->image_count
                        ? stage->image_keys[k]
                        : TextureKey(sharp, TextureFlagKey(resource));
    ImageDescEntry& entry = CachedImageDescEntry(sharp, resource, key);
    // These tests need the computed size and layout, so they come after the description is built,
    // but before a search could create an image of that size.
    if (VideoCore::IsRefusedRequest(entry.desc.info) || ImplausibleTexture(entry.desc.info)) {
        ReportTextureReject(info, Reason::ImplausibleGuestImage, k, sharp,
                            entry.desc.info.guest_size);
        PushNullTextures(t, declared);
        return;
    }
    // A false return means the scratch descriptions have run out, so trying the remaining elements
    // would not help.
    for (u32 i = 0; i < elements && t.texture_count < TextureBindingState::MaxTextures; ++i) {
        if (!AppendTextureElement(call, entry, resource, i, elements)) {
            break;
        }
    }
    // Elements the T# does not reach (or that found no image) bind null.
    while (t.texture_count < resource_end) {
        t.texture_list[t.texture_count++] = {};
    }
}

// The T#'s checks, in order; a rejected T# is reported and its elements
// bound null.
[[gnu::always_inline]] inline bool Rasterizer::TextureAccepted(TextureBindCall& call, u32 k,
                                                               const AmdGpu::Image& sharp,
                                                               u32 declared) {
    const Shader::Info& info = call.info;
    // Returns false so that a failed check can report, bind null and leave in one statement.
    const auto reject = [&](Reason reason) {
        ReportTextureReject(info, reason, k, sharp, 0);
        PushNullTextures(*textures, declared);
        return false;
    };
    if (const auto reason = FirstTextureChecks(sharp)) {
        return reject(*reason);
    }
    // Compute pipelines were specialised from earlier T#s. One with another type, number class or
    // swizzle does not fit the compiled shader, so it is bound null.
    if (call.fallback != nullptr && k < call.fallback->size() &&
        !SameFallback(FallbackRecord(sharp, info.images[k]), (*call.fallback)[k])) {
        // This reject depends on the pipeline's records as well as on the T#, so the set is not
        // stored. The other rejects keep it cacheable, with a null record.
        call.cacheable = false;
        return reject(Reason::ComputeFallbackMismatch);
    }
    // Tests that the first byte of the image is mapped, not its whole extent.
    if (const auto reason =
            SecondTextureChecks(sharp, memory->IsValidGpuMapping(sharp.Address(), 1))) {
        LOG_DEBUG("Render.Vulkan",
                  "Rejecting invalid T# address={:#x}, pitch={}, width={}, height={}, "
                  "layers={}, data_format={}, num_format={}",
                  sharp.Address(), sharp.Pitch(), sharp.Width(), sharp.Height(), LayerCount(sharp),
                  FoldedDataFormat(sharp), u32(sharp.GetNumberFmt()));
        return reject(*reason);
    }
    return true;
}

// Element i of an accepted T#: its image found, marked bound and listed.
// False when no scratch description is left for it.
[[gnu::always_inline]] inline bool
Rasterizer::AppendTextureElement(const TextureBindCall& call, ImageDescEntry& entry,
                                 const Shader::ImageResource& resource, u32 i, u32 elements) {
    TextureBindingState& t = *textures;
    VideoCore::ImageId id = VideoCore::NullImageId;
    // The default for the quick path in FindElementImage, which leaves it alone. A search points
    // it at a scratch description instead.
    const ImageDesc* desc = &entry.resolved;
    if (!FindElementImage(texture_cache, t, entry, resource, i, call.disabled, id, desc)) {
        return false;
    }
    // Stamped after FindElementImage, which needs the old serial to see whether the entry is free
    // to update. From here on the entry is protected from replacement during this call.
    entry.bind_serial = t.bind_serial;
    if (id == VideoCore::NullImageId) {
        PushNullTextures(t, 1);
        return true;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    // A proxy can replace just a whole image that is read and not written, so resources with mip
    // elements or several bindings are left out.
    const bool proxy_candidate = call.proxies_usable && elements == 1 && resource.is_written == 0 &&
                                 resource.mip_mode == Shader::MipMode::None;
    if (scene.debug != 0 && image.has_scene_proxy != 0 && !proxy_candidate) {
        NoteSceneNativeRead(call.info, resource, image, elements);
    }
    // The first binding sets 0x1. If the image is then found again by a written resource, 0x8
    // records that one draw uses it twice, and MoveTextureImage picks the general layout.
    const bool was_bound = (image.binding_state & 0x1) != 0;
    image.binding_state |= 0x1;
    if (was_bound && resource.is_written != 0) {
        image.binding_state |= 0x8;
    }
    // Right after a search desc points at scratch, so the memo is not used in that call. It comes
    // into use when the entry is hit again.
    const bool entry_owned = resource.mip_mode == Shader::MipMode::None && desc == &entry.resolved;
    t.texture_list[t.texture_count++] = {id, desc, entry_owned ? &entry : nullptr, proxy_candidate};
    return true;
}

// Listed texture n's view, layout and image descriptor, and its record for
// the set.
[[gnu::always_inline]] inline void Rasterizer::PlaceTexture(TextureBindCall& call, u32 n) {
    TextureBindingState& t = *textures;
    TextureBindingState::Texture& texture = t.texture_list[n];
    if (texture.id == VideoCore::NullImageId) {
        // An empty view with the general layout is the null binding. It still takes an image info,
        // so the elements of an array stay in consecutive slots.
        call.info_index[n] = AppendImageInfo({{}, {}, vk::ImageLayout::eGeneral});
        if (n < TextureSet::MaxTextures) {
            call.records[n] = {};
            // Set explicitly, so that a set made from these records repeats the null binding.
            call.records[n].id = VideoCore::NullImageId;
        }
        return;
    }
    // The image is resolved again from its id and not carried over from collecting, as searches
    // for later textures may have changed the cache.
    VideoCore::Image* image = &texture_cache.GetImage(texture.id);
    texture_cache.TouchImage(*image);
    // The 0x4 mark means the id on the list is out of date. The scratch limit is tested here
    // because RefindRelocated takes a description without checking.
    if ((image->binding_state & 0x4) != 0 && t.scratch_count < TextureBindingState::MaxScratch) {
        image = &RefindRelocated(texture_cache, t, texture, *image);
        call.cacheable = false;
    }
    // Comes after the relocation step, so the release list holds the image that is really bound.
    NoteBoundImage(texture.id, *image);
    const bool storage = texture.desc->binding == BindingType::Storage;
    VideoCore::ImageView& view = texture_cache.FindTexture(
        texture.id, *texture.desc, texture.entry != nullptr ? &texture.entry->memo : nullptr,
        !call.on_helper);
    // A substitute supplies its own view and layout, so the guest image is not transitioned in
    // that case.
    if (PlaceSubstitute(call, n, texture, *image, view, storage)) {
        return;
    }
    bool keep = true;
    const vk::ImageLayout layout = MoveTextureImage(*image, view, storage, call.barrier, keep);
    // Can only turn the flag off: one texture with a layout tied to this draw is enough to stop
    // the set.
    call.cacheable &= keep;
    NoteCapturedTexture(*image, storage);
    call.info_index[n] = AppendImageInfo({{}, *view.image_view, layout});
    RecordSetTexture(call.records, n, texture.id, *view.image_view, *image, view.info.range, 0);
}

// The upscaler's UI image or a scene target's proxy, sampled in the
// texture's place; false when neither is.
[[gnu::always_inline]] inline bool
Rasterizer::PlaceSubstitute(TextureBindCall& call, u32 n,
                            const TextureBindingState::Texture& texture, VideoCore::Image& image,
                            const VideoCore::ImageView& view, bool storage) {
    // The game's finished frame, composed at output size: the upscaler's
    // UI image is sampled in its place.
    vk::ImageView redirected{};
    vk::ImageLayout redirected_layout{};
    // Written textures are left out, since the shader's output has to land in the game's own
    // image.
    if (!call.on_helper && !storage &&
        temporal_upscaler->RedirectSampled(texture.id, texture.desc->view_info, redirected,
                                           redirected_layout)) {
        // The capture lists the game's image, whose place the UI image takes.
        NoteCapturedTexture(image, storage);
        // Whether the redirect applies is up to the upscaler and not to the T#, so it has to be
        // asked again on each bind.
        call.cacheable = false;
        call.info_index[n] = AppendImageInfo({{}, redirected, redirected_layout});
        return true;
    }
    // Images with 0x2 or 0x8 are also used another way in this draw and need the shared layout
    // from MoveTextureImage, so no proxy is taken.
    if (!texture.proxy_candidate || storage || (image.binding_state & 0xA) != 0) {
        return false;
    }
    const auto proxy = scene_targets->SampleProxy(image, view.info);
    if (!proxy) {
        return false;
    }
    // Keeps the usage record the same as if the image had been sampled directly, since this path
    // skips MoveTextureImage.
    image.guest_usage |= 0x1;
    ++textures->proxies_sampled;
    call.info_index[n] = AppendImageInfo({{}, proxy->view, proxy->layout});
    // The record pairs the guest image's id and range with the proxy's view, and the final 1 marks
    // it for the count in FillTextureSet.
    RecordSetTexture(call.records, n, texture.id, proxy->view, image, view.info.range, 1);
    return true;
}

// The slot filled when every texture stayed cacheable and nothing moved in
// the registry meanwhile; else emptied.
[[gnu::always_inline]] inline void Rasterizer::FillTextureSet(const TextureBindCall& call,
                                                              TextureSet& slot) {
    const TextureBindingState& t = *textures;
    // Each resource has at least one element, so the counts agree only when each has exactly one.
    // A resource with four mip elements, for example, is not stored. The size limit must hold
    // before the records are cut to length below.
    if (!call.cacheable || t.texture_count != call.info.images.size() ||
        texture_cache.RegistryGeneration() != call.generation_start ||
        t.texture_count > TextureSet::MaxTextures) {
        // A tag of 0 marks the slot empty. On success the tag is left as it was.
        slot.tag = 0;
        return;
    }
    const auto records = std::span{call.records}.first(t.texture_count);
    slot.generation = call.generation_start;
    // Kept together with the number of proxies, because their views depend on the scene targets
    // and not just on the registry.
    slot.scene_count = scene_targets->SceneCount();
    slot.proxies =
        u32(std::ranges::count_if(records, [](const TextureSetRecord& r) { return r.proxy; }));
    slot.count = t.texture_count;
    // The epoch is never 0, so the set counts as not yet checked.
    slot.checked_epoch = 0;
    std::ranges::copy(records, slot.textures.begin());
}

// One write per resource, pointing at its first element.
[[gnu::always_inline]] inline void
Rasterizer::WriteImageDescriptors(const TextureBindCall& call, u32 resources,
                                  Shader::Backend::Bindings& bindings, u32& write_index) {
    const TextureBindingState& t = *textures;
    const Shader::Info& info = call.info;
    u32 element = 0;
    for (u32 k = 0; k < info.images.size(); ++k) {
        const Shader::ImageResource& resource = info.images[k];
        // Past the cap nothing was collected, so the count is worked out the same way as in
        // CollectTexture to keep the numbering in step.
        const u32 count =
            k < resources ? call.resource_counts[k] : std::max(1u, resource.NumBindings(info));
        // One write covers an array only if its infos lie side by side. Indices 7, 8, 9 give a
        // write of three from slot 7; with 7, 8, ~0u the array filled up, and the whole resource
        // is bound null. The range is tested first, so info_index is not read past the list.
        bool contiguous = element + count <= t.texture_count && call.info_index[element] != ~0u;
        for (u32 i = 1; contiguous && i < count; ++i) {
            contiguous = call.info_index[element + i] == call.info_index[element] + i;
        }
        const vk::DescriptorImageInfo* infos =
            contiguous ? &t.image_infos[call.info_index[element]] : t.null_infos.data();
        WriteImageDescriptor(resource, infos, count, bindings, write_index);
        element += count;
    }
}

void Rasterizer::WriteImageDescriptor(const Shader::ImageResource& resource,
                                      const vk::DescriptorImageInfo* infos, u32 count,
                                      Shader::Backend::Bindings& bindings, u32& write_index) {
    // The type is the layout's: a storage binding for a written resource,
    // also when its T# was rejected.
    const vk::DescriptorType type = resource.is_written != 0 ? vk::DescriptorType::eStorageImage
                                                             : vk::DescriptorType::eSampledImage;
    binding.set_writes[write_index] =
        vk::WriteDescriptorSet{{}, bindings.unified, 0, count, type, infos, nullptr, nullptr};
    // The number advances by the element count, not by one: an array of 4 at binding 6 puts the
    // next resource at 10.
    bindings.unified += count;
    ++write_index;
}

// ---- Samplers ----

namespace {

// Read once, on first use.
bool UiBilinear() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_UI_BILINEAR"), Host::SwitchRule::BeginsWithOne);
    return on;
}

// UI drawn over the scene at output size: point filters would show its
// texels as blocks.
void SmoothPointFilters(AmdGpu::Sampler& sharp) {
    // Magnification and minification are handled separately, and filters other than Point keep
    // their value.
    if (sharp.xy_mag_filter == AmdGpu::Filter::Point) {
        sharp.xy_mag_filter = AmdGpu::Filter::Bilinear;
    }
    if (sharp.xy_min_filter == AmdGpu::Filter::Point) {
        sharp.xy_min_filter = AmdGpu::Filter::Bilinear;
    }
}

// Refuses filter encodings of 3, anisotropy codes above 4, and a custom border colour when no
// border table address is set, as the colour would have to come from that table.
bool SamplerRejected(const AmdGpu::Sampler& sharp, u64 border_table) {
    return sharp.mip_filter == AmdGpu::MipFilter(3) || sharp.filter_mode == AmdGpu::FilterMode(3) ||
           sharp.max_aniso >= 5 ||
           (sharp.border_color_type == AmdGpu::BorderColor::Custom && border_table == 0);
}

} // namespace

// Returns false only when the shared descriptor array is full. Writes made up to then stay in
// place, so the caller has to heed the result.
bool Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index) {
    if (info.samplers.empty()) {
        return true;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    for (u32 j = 0; j < info.samplers.size(); ++j) {
        const Shader::SamplerResource& resource = info.samplers[j];
        // A copy, so that the replacement and the filter change below do not reach the prepared
        // stage.
        AmdGpu::Sampler sharp =
            stage != nullptr && stage->samplers != nullptr && j < stage->sampler_count
                ? stage->samplers[j]
                : resource.GetSharp(info, true);
        if (SamplerRejected(sharp, regs.ta_bc_base.Address())) {
            LOG_WARNING("Render.Vulkan",
                        "Rejecting invalid S# max_aniso={}, filter_mode={}, mip_filter={}, "
                        "border_color_type={}, border_color_base={:#x}",
                        u32(sharp.max_aniso), u32(sharp.filter_mode), u32(sharp.mip_filter),
                        u32(sharp.border_color_type), regs.ta_bc_base.Address());
            // A zeroed S# gives a valid plain sampler. An image could be bound null here, but a
            // sampler descriptor needs a real object.
            sharp = AmdGpu::Sampler{};
        }
        const bool depth_compare = resource.is_depth != 0;
        // Depth comparisons keep their filters, and the change applies only while the upscaler is
        // active and composing.
        if (!depth_compare && UiBilinear() && temporal_upscaler->Active() &&
            temporal_upscaler->composing) {
            SmoothPointFilters(sharp);
        }
        // A depth comparison keeps its own level: no scene bias.
        const float lod_bias =
            depth_compare ? 0.0f : scene_lod_bias.load(std::memory_order_acquire);
        const vk::Sampler sampler =
            texture_cache.GetSampler(sharp, regs.ta_bc_base, depth_compare, lod_bias);
        // Samplers take their slot in the image info array, because Vulkan passes them in the same
        // structure with the view left empty.
        const u32 index = AppendImageInfo({sampler, {}, vk::ImageLayout::eGeneral});
        if (index == ~0u) {
            // A sampler descriptor has no null form.
            return false;
        }
        binding.set_writes[write_index] = vk::WriteDescriptorSet{{},
                                                                 bindings.unified,
                                                                 0,
                                                                 1,
                                                                 vk::DescriptorType::eSampler,
                                                                 &textures->image_infos[index]};
        ++bindings.unified;
        ++write_index;
    }
    return true;
}

} // namespace Vulkan
