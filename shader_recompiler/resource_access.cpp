// Descriptors of a stage's resources at draw time, read from its user data
// and flat buffer, with the rewrites recorded at translation redone.

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "port/guest_read.h"
#include "shader_recompiler/info.h"

namespace Shader {

// Just the first num_ud_snapshots entries count; ViewsOf finds one by the address of its record.
thread_local std::array<Info::UdSnapshot, 6> Info::ud_snapshots{};
thread_local u32 Info::num_ud_snapshots = 0;

namespace {

constexpr std::array<u32, 4> NULL_BUFFER{1, 0, 0, 0};

// The user data, flat buffer and program base of a record, or of the calling
// thread's snapshot of it.
struct Views {
    std::span<const u32> user_data;
    std::span<const u32> flat_buffer;
    u64 pgm_base;
};

Views ViewsOf(const Info& info) {
    // The clamp keeps the search inside the array: a count of 9 still looks at 6 entries. The
    // first match wins, and without a match the record's own data is used.
    const u32 count = std::min<u32>(Info::num_ud_snapshots, Info::ud_snapshots.size());
    for (u32 i = 0; i < count; ++i) {
        const Info::UdSnapshot& snapshot = Info::ud_snapshots[i];
        if (snapshot.info == &info) {
            return {snapshot.user_data, snapshot.flat_buffer, snapshot.pgm_base};
        }
    }
    return {info.user_data, info.flat_buffer, info.pgm_base};
}

// The descriptor's dwords; none when it is missing or a flat offset lies
// past the flat buffer.
template <size_t N, typename Resource>
std::optional<std::array<u32, N>> Gather(const Resource& res, std::span<const u32> flat) {
    std::array<u32, N> dwords{};
    const auto read = [&](u32 offset, u32& out) {
        if (offset >= flat.size()) {
            return false;
        }
        out = flat[offset];
        return true;
    };
    switch (res.sharp_source) {
    case SharpSource::FlatRange:
        // The dwords lie in a row: with a first offset of 20 and N = 4 they are 20 to 23, and a
        // flat buffer of 22 dwords makes the whole gather fail at 22.
        for (u32 i = 0; i < N; ++i) {
            if (!read(u32{res.flat_offsets[0]} + i, dwords[i])) {
                return std::nullopt;
            }
        }
        return dwords;
    case SharpSource::PerDword:
        // Each dword has its own source: a set mask bit reads the flat buffer at that dword's
        // offset, a clear bit takes the inline value. Mask 0b0011 reads dwords 0 and 1 and takes 2
        // and 3 inline.
        for (u32 i = 0; i < N; ++i) {
            if (((res.flat_mask >> i) & 1) == 0) {
                dwords[i] = res.inline_dwords[i];
            } else if (!read(res.flat_offsets[i], dwords[i])) {
                return std::nullopt;
            }
        }
        return dwords;
    default:
        return std::nullopt;
    }
}

template <typename Sharp, size_t N>
Sharp FromDwords(const std::array<u32, N>& dwords) {
    // The copy below is bytewise, so a descriptor type of another size has to fail at compile
    // time.
    static_assert(sizeof(Sharp) == N * sizeof(u32));
    Sharp sharp;
    std::memcpy(&sharp, dwords.data(), sizeof(sharp));
    return sharp;
}

void PatchBuffer(const BufferResource& res, u64 pgm_base, std::array<u32, 4>& d) {
    switch (res.patch) {
    case SharpPatchKind::StridePatch:
        d[1] |= res.patch_or_mask;
        break;
    case SharpPatchKind::InlineCbuf: {
        // The base is code-relative: only its 40 address bits move.
        const u64 sum = (u64{d[1]} << 32 | d[0]) + pgm_base;
        // The carry must reach the high byte without touching the stride bits above it. With d[0]
        // = 0xFFFFFF00, d[1] = 0x00040001 and a base of 0x200, the words become 0x00000100 and
        // 0x00040002.
        d[0] = static_cast<u32>(sum);
        d[1] = (d[1] & ~0xFFu) | static_cast<u32>((sum >> 32) & 0xFF);
        break;
    }
    case SharpPatchKind::ClearStrideAndPatchRecords:
        d[1] &= ~(0x3FFFu << 16);
        // The remainder keeps the shift defined, as shifting a u32 by 32 or more is not. A shift
        // of 4 turns 10 records into 160, and 32 leaves them as they are.
        d[2] <<= res.patch_shift % 32;
        break;
    default:
        break;
    }
}

// Null images: 1x1 8_8_8_8 Unorm colour, or 32-bit float depth.
constexpr std::array<u32, 8> NULL_IMAGE{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
constexpr std::array<u32, 8> NULL_DEPTH_IMAGE{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};

// The count must stay below 32 for the shift to be defined. Bits(0x90D00FAC, 28, 4) is 9, which is
// COLOR_2D, the type of both null images.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// T# types.
constexpr u32 COLOR_1D = 8, COLOR_2D = 9, COLOR_3D = 10, CUBE = 11, COLOR_2D_ARRAY = 13,
              COLOR_2D_MSAA = 14, COLOR_2D_MSAA_ARRAY = 15;

// Used for the plausibility test only; NumBindings looks at the type as stored in the descriptor.
u32 EffectiveType(u32 type) {
    if (AmdGpu::no_msaa && type == COLOR_2D_MSAA) {
        return COLOR_2D;
    }
    if (AmdGpu::no_msaa && type == COLOR_2D_MSAA_ARRAY) {
        return COLOR_2D_ARRAY;
    }
    return type;
}

// The guard of one game's point-light shaders: light slots past the count
// the shader keeps in its flat buffer hold stale descriptors.
constexpr u64 POINT_LIGHT_HASH = 0x804AEEAD;
constexpr size_t POINT_LIGHT_FLAT_DWORDS = 708;

// Null gives the colour null image in any case, DepthAwareNull the one that fits the resource.
enum class Guard { Pass, Null, DepthAwareNull };

Guard PointLightGuard(const ImageResource& res, u64 pgm_hash, std::span<const u32> flat) {
    // The exact size test also keeps the fixed reads at 655 and 657 within the flat buffer.
    if (!g_point_light_guard || pgm_hash != POINT_LIGHT_HASH ||
        flat.size() != POINT_LIGHT_FLAT_DWORDS) {
        return Guard::Pass;
    }
    // Signed, so that offsets below 68 or 196 give negative differences instead of wrapping to
    // large ones.
    const s64 o = res.flat_offsets[0];
    const u32 n = flat[657];
    const u32 m = flat[655];
    // Offsets 68 to 195 are 16 slots of 8 dwords. Offset 84 is slot 2 and becomes null when n is 2
    // or less; an offset that is not at the start of a slot passes.
    if (o - 68 >= 0 && o - 68 <= 127) {
        const bool past = (o - 68) % 8 == 0 && u64((o - 68) / 8) >= n;
        return past ? Guard::DepthAwareNull : Guard::Pass;
    }
    // Offsets 196 to 316 are 16 more slots, which also need their bit in m. With n = 5 and m =
    // 0b10110, offset 228 is slot 4 and passes, while offset 220 is slot 3, whose bit is clear,
    // and becomes null.
    if (o - 196 >= 0 && o - 196 <= 120 && (o - 196) % 8 == 0) {
        const u32 k = u32((o - 196) / 8);
        return k >= n || ((m >> k) & 1) == 0 ? Guard::Null : Guard::Pass;
    }
    return Guard::Pass;
}

AmdGpu::Image NullImage(bool depth) {
    return FromDwords<AmdGpu::Image>(depth ? NULL_DEPTH_IMAGE : NULL_IMAGE);
}

std::array<u32, 8> ImageDwords(const AmdGpu::Image& image) {
    std::array<u32, 8> d;
    std::memcpy(d.data(), &image, sizeof(d));
    return d;
}

// Number formats and data formats that a sampler cannot filter.
bool IsUnfilterable(const AmdGpu::Image& image) {
    const std::array<u32, 8> d = ImageDwords(image);
    const u32 nfmt = Bits(d[1], 26, 4);
    const u32 dfmt = Bits(d[1], 20, 6);
    constexpr u32 UNORM = 0, USCALED = 2, SNORM_NZ = 6, FLOAT = 7;
    constexpr u32 FORMAT_8 = 1, FORMAT_32 = 4, FORMAT_32_32 = 11, FORMAT_32_32_32 = 13,
                  FORMAT_32_32_32_32 = 14;
    if (nfmt == UNORM) {
        return dfmt == FORMAT_32 || dfmt == FORMAT_32_32 || dfmt == FORMAT_32_32_32 ||
               dfmt == FORMAT_32_32_32_32;
    }
    return (nfmt >= USCALED && nfmt <= SNORM_NZ) || (nfmt == FLOAT && dfmt == FORMAT_8);
}

// Redoes the recorded rewrite on word 0, the only word it changes.
void PatchSampler(const SamplerResource& res, std::span<const u32> flat, std::array<u32, 4>& d) {
    constexpr u32 ANISO_RATIO = 0x7u << 9;
    constexpr u32 CLAMPS = 0x1FF;
    switch (res.patch) {
    case SharpPatchKind::DisableAnisoLod0:
        // An offset outside the flat buffer leaves the sampler as it is.
        if (res.patch_offset < flat.size() && Bits(flat[res.patch_offset], 12, 8) == 0) {
            d[0] &= ~ANISO_RATIO;
        }
        break;
    case SharpPatchKind::ForceClampToWrap:
        // Zero in all three 3-bit clamp fields is the wrap mode.
        d[0] &= ~CLAMPS;
        break;
    case SharpPatchKind::ForceClampToLastTexel:
        d[0] = (d[0] & ~CLAMPS) | 0x12;
        break;
    case SharpPatchKind::ClearAnisoRatioAndThreshold:
        d[0] &= ~(ANISO_RATIO | (0x7u << 16));
        break;
    default:
        break;
    }
}

// True for a nonzero filter field in bits 20 to 25, a mip filter of 2 or a nonzero anisotropy
// ratio. MakePointSampling clears exactly these conditions.
bool Filters(const std::array<u32, 4>& d) {
    return Bits(d[2], 20, 6) != 0 || Bits(d[2], 26, 2) == 2 || Bits(d[0], 9, 3) != 0;
}

void MakePointSampling(std::array<u32, 4>& d) {
    // A mip filter of 2 is lowered to 1, while 0 and 1 are kept, so a sampler without mip
    // filtering does not gain it. A d[2] of 0x09500000 becomes 0x04000000.
    if (Bits(d[2], 26, 2) == 2) {
        d[2] = (d[2] & ~(0xFFu << 20)) | (1u << 26);
    } else {
        d[2] &= ~(0x3Fu << 20);
    }
    d[0] &= ~(0x7u << 9);
}

} // namespace

// The span is borrowed from the snapshot or the record, so fetch it anew instead of keeping it.
std::span<const u32> Info::CurrentUserData() const {
    return ViewsOf(*this).user_data;
}

std::span<const u32> Info::CurrentFlatBuffer() const {
    return ViewsOf(*this).flat_buffer;
}

// Tells a believable descriptor from leftover data by its sizes, then checks that its type fits
// the way the shader uses the resource. Size fields hold the size minus one, so a w1 of 1919 means
// 1920 texels.
bool ImageResource::Plausible(const AmdGpu::Image& image) const {
    const std::array<u32, 8> d = ImageDwords(image);
    const u64 w1 = Bits(d[2], 0, 14);
    const u64 h1 = Bits(d[2], 14, 14);
    const u64 depth1 = Bits(d[4], 0, 13);
    const u32 type = EffectiveType(Bits(d[3], 28, 4));
    const u32 base_level = Bits(d[3], 12, 4);
    u64 layers = 1;
    if (type != COLOR_1D && type != COLOR_2D && type != COLOR_3D && type != COLOR_2D_MSAA) {
        // A cube has six layers per element: depth1 = 1 gives 12. With bit 25 set, the count is
        // rounded up to a power of two, here 16.
        layers = (depth1 + 1) * (type == CUBE ? 6 : 1);
        if (Bits(d[3], 25, 1) && layers >= 2) {
            layers = std::bit_ceil(layers);
        }
    }
    // The limits tighten as layers grow. At the largest w1 and h1, 8191 each, 4 layers still stay
    // under the product limit and 5 exceed it.
    if (w1 > 8191 || h1 > 8191 || layers > 2048 || (type == COLOR_3D && depth1 >= 2048) ||
        (layers >= 65 && (w1 >= 256 || h1 >= 256)) || w1 * h1 * layers > 0x10000000 ||
        (layers >= 17 && (w1 >= 2048 || h1 >= 2048))) {
        return false;
    }
    const u64 extent = std::max({w1 + 1, h1 + 1, type == COLOR_3D ? depth1 + 1 : 1});
    // The base level must exist in a full mip chain: an extent of 256 has bit width 9, so levels 0
    // to 8 pass. Multisampled types, which lie above COLOR_2D_ARRAY, are exempt.
    if (type <= COLOR_2D_ARRAY && base_level >= u32(std::bit_width(extent))) {
        return false;
    }
    // Written, atomic and texel accesses skip the check of type against arrayness that follows for
    // sampled images.
    if (is_written || is_atomic || texel_access) {
        return true;
    }
    if (type == CUBE) {
        return is_array != 0;
    }
    if (type == COLOR_3D) {
        return is_array == 0;
    }
    return true;
}

// Gathers the dwords, applies the light guard, redoes the cube rewrite and then validates. A
// failure at any stage gives a null image, so callers get a usable descriptor instead of an error.
AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    const Views views = ViewsOf(info);
    std::array<u32, 8> d{};
    if (is_r128) {
        const auto four = Gather<4>(*this, views.flat_buffer);
        if (!four) {
            return NullImage(is_depth);
        }
        std::copy(four->begin(), four->end(), d.begin());
        // A short descriptor has no word 4, so the width field moves from bit 0 to bit 13: a
        // stored width of 255 gives 0x1FE000. The depth bits below stay 0.
        d[4] = (d[2] << 13) & 0x07FFE000; // the pitch takes the width
    } else {
        const auto eight = Gather<8>(*this, views.flat_buffer);
        if (!eight) {
            return NullImage(is_depth);
        }
        d = *eight;
    }
    switch (PointLightGuard(*this, info.pgm_hash, views.flat_buffer)) {
    case Guard::DepthAwareNull:
        return NullImage(is_depth);
    case Guard::Null:
        return NullImage(false);
    case Guard::Pass:
        break;
    }
    if (patch == SharpPatchKind::CubeTo2DArray) {
        d[3] = (d[3] & 0x0FFFFFFF) | (COLOR_2D_ARRAY << 28);
        // The last slice is counted in faces instead of cubes: 1, meaning two cubes, becomes 6 * 1
        // + 5 = 11, meaning 12 layers. The mask keeps the result from spilling into the pitch.
        d[4] = (d[4] & ~0x1FFFu) | ((6 * d[4] + 5) & 0x1FFF);
    } else if (Bits(d[3], 31, 1) == 0) {
        // Types below 8 are not images. A rewritten cube skips this test because its type has just
        // been set to 13.
        return NullImage(false);
    }
    const AmdGpu::Image image = FromDwords<AmdGpu::Image>(d);
    const u32 data_format = Bits(d[1], 20, 6);
    const u64 address = (u64{d[0]} | u64{d[1] & 0xFF} << 32) << 8;
    // Drops the low 16 bits, so the range test works in 64 KiB units and rejects the first of them
    // as well as everything from 1 TiB up.
    const u64 kept = address & 0x3FFFFFFF0000ull;
    if (data_format == 0 || kept < 0x10000 || kept >= (1ull << 40) ||
        Bits(d[3], 12, 4) > Bits(d[3], 16, 4) || !Plausible(image) ||
        (g_valid_image_address && !g_valid_image_address(address & 0x3FFFFFFFFF00ull))) {
        return NullImage(is_depth);
    }
    // Depth resources accept just these two data formats; any other gives the depth null image.
    if (is_depth && data_format != 2 && data_format != 4) {
        return NullImage(true);
    }
    return image;
}

u32 ImageResource::NumBindings(const Info& info) const {
    if (mip_mode != MipMode::Dynamic) {
        return 1;
    }
    // Goes through GetSharp, so a rejected descriptor counts as its 1x1 null image and gives one
    // binding.
    const std::array<u32, 8> d = ImageDwords(GetSharp(info));
    const u32 type = Bits(d[3], 28, 4);
    if (type == COLOR_2D_MSAA || type == COLOR_2D_MSAA_ARRAY) {
        return 1;
    }
    u32 extent = std::max(Bits(d[2], 0, 14), Bits(d[2], 14, 14)) + 1;
    if (type == COLOR_3D) {
        extent = std::max(extent, Bits(d[4], 0, 13) + 1);
    }
    // Limited by both the size and the last level. For 256x128 with last level 5 and base level 2,
    // the size allows 9 levels and the descriptor 6, which leaves 4 bindings.
    const u32 levels = std::min<u32>(std::bit_width(extent), Bits(d[3], 16, 4) + 1);
    // Signed, because a base level beyond the last usable level would wrap as unsigned; such a
    // result becomes 1.
    const s32 count = s32(levels) - s32(Bits(d[3], 12, 4));
    return count < 1 ? 1 : u32(count);
}

AmdGpu::Sampler SamplerResource::GetSharp(const Info& info, bool adjust_for_images) const {
    const Views views = ViewsOf(info);
    // There is no null sampler: a descriptor that cannot be gathered becomes all zeros and is
    // still patched.
    std::array<u32, 4> d = Gather<4>(*this, views.flat_buffer).value_or(std::array<u32, 4>{});
    PatchSampler(*this, views.flat_buffer, d);
    if (adjust_for_images && image_mask != 0 && Filters(d)) {
        // Clears the lowest set bit each round, so a mask of 0b1010 visits images 1 and 3.
        for (u64 mask = image_mask; mask != 0; mask &= mask - 1) {
            const u32 k = u32(std::countr_zero(mask));
            if (k >= info.images.size()) {
                continue;
            }
            if (IsUnfilterable(info.images[k].GetSharp(info))) {
                // One unfilterable image is enough, since the sampler is shared by all images in
                // the mask.
                MakePointSampling(d);
                break;
            }
        }
    }
    return FromDwords<AmdGpu::Sampler>(d);
}

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    const Views views = ViewsOf(info);
    std::optional<std::array<u32, 4>> dwords = Gather<4>(*this, views.flat_buffer);
    if (!dwords) {
        return FromDwords<AmdGpu::Buffer>(NULL_BUFFER);
    }
    // Rewrites words 0 to 2 at most, so the type test on word 3 sees the value as gathered.
    PatchBuffer(*this, views.pgm_base, *dwords);
    // A type field above 0 in the top bits is not a buffer.
    if ((*dwords)[3] >= 0x40000000u) {
        return FromDwords<AmdGpu::Buffer>(NULL_BUFFER);
    }
    return FromDwords<AmdGpu::Buffer>(*dwords);
}

namespace {

// The V# of the tessellation constants: in user data, or behind a pointer
// held in two user-data registers.
AmdGpu::Buffer TessConstantsSharp(const Info& info, std::span<const u32> user_data) {
    const u32 offset = static_cast<u32>(info.tess_consts_dword_offset);
    std::array<u32, 4> dwords{};
    if (info.tess_consts_ptr_base == TESS_CONSTS_IN_USER_DATA) {
        // Summed in 64 bits so that a large offset cannot wrap past the test. Offset 4 needs 8
        // registers of user data; with fewer, the dwords stay zero.
        if (u64{offset} + dwords.size() <= user_data.size()) {
            std::copy_n(user_data.begin() + offset, dwords.size(), dwords.begin());
        }
    } else if (u64{info.tess_consts_ptr_base} + 1 < user_data.size()) {
        // Two registers form the pointer, low half first, cut to 48 bits. The offset counts
        // dwords, so 8 moves it by 32 bytes.
        const u64 pointer = (u64{user_data[info.tess_consts_ptr_base]} |
                             u64{user_data[info.tess_consts_ptr_base + 1]} << 32) &
                            ((u64{1} << 48) - 1);
        PortGuest::Read(dwords.data(), pointer + u64{offset} * 4, sizeof(dwords));
    }
    return FromDwords<AmdGpu::Buffer>(dwords);
}

} // namespace

// Takes two steps: find the V#, then read the constants from the address it holds. The offset must
// be set before the call, because TessConstantsSharp casts it to unsigned and a negative one would
// become huge.
void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& constants) const {
    ASSERT(tess_consts_dword_offset >= 0);
    const AmdGpu::Buffer sharp = TessConstantsSharp(*this, ViewsOf(*this).user_data);
    PortGuest::Read(&constants, sharp.Address(), sizeof(constants));
}

} // namespace Shader
