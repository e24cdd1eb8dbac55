// Buffer descriptors read back from a record's flat buffer, with their
// rewrites applied, and the per-thread snapshots that stand in for it.

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

// Copies the raw dwords out, so the tests compare every bit of a descriptor and not just the
// fields they think of.
std::array<u32, 4> Dwords(const AmdGpu::Buffer& buffer) {
    std::array<u32, 4> d;
    std::memcpy(d.data(), &buffer, sizeof(d));
    return d;
}

constexpr std::array<u32, 4> NULL_BUFFER{1, 0, 0, 0};

// Only the first offset matters for a flat range: the descriptor is the four dwords that follow
// it, so offset 16 reads dwords 16..19.
BufferResource FlatAt(u16 offset, SharpPatchKind patch = SharpPatchKind::None) {
    BufferResource res;
    res.sharp_source = SharpSource::FlatRange;
    res.flat_offsets = {offset, 0, 0, 0};
    res.patch = patch;
    return res;
}

struct Descriptors : ::testing::Test {
    Descriptors() {
        // 32 dwords bound the reads below: a buffer descriptor at offset 30 would need dwords
        // 30..33 and no longer fits.
        info.flat_buffer.assign(32, 0);
        // The inline constant buffer case adds this base to the stored address. 0xFFFFFF00 + 0x100
        // wraps dword 0 to 0, and the carry turns dword 1 from 0x12345600 into 0x12345601.
        info.pgm_base = 0x100;
    }
    // The snapshot count is static and outlives the fixture, so it is cleared here to keep one
    // test's snapshots from reaching the next.
    ~Descriptors() override { Info::num_ud_snapshots = 0; }
    void Put(u32 at, std::array<u32, 4> d) {
        std::copy(d.begin(), d.end(), info.flat_buffer.begin() + at);
    }
    Info info;
};

TEST_F(Descriptors, BufferGetSharp) {
    struct Case {
        const char* name;
        std::array<u32, 4> stored;
        BufferResource res;
        std::array<u32, 4> expected;
    };
    BufferResource per_dword;
    per_dword.sharp_source = SharpSource::PerDword;
    // Mask bits 0 and 2 take those dwords from the flat buffer at offsets 16 and 18, while dwords
    // 1 and 3 come from the inline values.
    per_dword.flat_mask = 0b0101;
    per_dword.flat_offsets = {16, 0, 18, 0};
    per_dword.inline_dwords = {0, 0xAA, 0, 0xBB};
    BufferResource stride = FlatAt(16, SharpPatchKind::StridePatch);
    // Merged into dword 1, this turns 0x00040010 into 0x00140010 and leaves the low address bits
    // as they were.
    stride.patch_or_mask = 0x00100000;
    BufferResource clear = FlatAt(16, SharpPatchKind::ClearStrideAndPatchRecords);
    // 36 modulo 32 is 4, so 3 records become 3 << 4 = 48. The stride bits of dword 1 are cleared
    // at the same time, taking 0x3FFF0010 to 0x10.
    clear.patch_shift = 36; // taken modulo 32
    BufferResource missing;
    missing.sharp_source = SharpSource::Missing;
    const Case cases[] = {
        {"buffer type kept",
         {0x1000, 0x10, 8, 0x3FFFFFFF},
         FlatAt(16),
         {0x1000, 0x10, 8, 0x3FFFFFFF}},
        {"other type is null", {0x1000, 0x10, 8, 0x40000000}, FlatAt(16), NULL_BUFFER},
        {"missing is null", {0x1000, 0x10, 8, 0}, missing, NULL_BUFFER},
        {"past the flat buffer is null", {0x1000, 0x10, 8, 0}, FlatAt(30), NULL_BUFFER},
        {"per dword", {0x1000, 0x10, 8, 0}, per_dword, {0x1000, 0xAA, 8, 0xBB}},
        {"stride patch", {0x1000, 0x00040010, 8, 0}, stride, {0x1000, 0x00140010, 8, 0}},
        {"inline cbuf carry",
         {0xFFFFFF00, 0x12345600, 8, 0},
         FlatAt(16, SharpPatchKind::InlineCbuf),
         {0, 0x12345601, 8, 0}},
        {"clear stride", {0x1000, 0x3FFF0010, 3, 0}, clear, {0x1000, 0x00000010, 48, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor is stored again for each case, so no case depends on the one before it.
        Put(16, c.stored);
        EXPECT_EQ(Dwords(c.res.GetSharp(info)), c.expected);
    }
}

// A snapshot replaces the flat buffer and program base on its own thread only.
TEST_F(Descriptors, Snapshots) {
    Put(16, {0x1000, 0, 0, 0});
    const std::vector<u32> other = [] {
        std::vector<u32> v(32, 0);
        v[16] = 0x2000;
        return v;
    }();
    const BufferResource res = FlatAt(16);
    Info unrelated;
    // The first entry belongs to another Info, so the lookup has to match on the record and cannot
    // just take entry 0.
    Info::ud_snapshots[0] = {&unrelated, {}, {}, 0};
    Info::ud_snapshots[1] = {&info, {}, other, 0};
    Info::num_ud_snapshots = 2;
    EXPECT_EQ(Dwords(res.GetSharp(info))[0], 0x2000u);
    u32 seen = 0;
    // The new thread starts with a snapshot count of its own, so it falls back to the flat buffer
    // and reads 0x1000.
    std::thread([&] { seen = Dwords(res.GetSharp(info))[0]; }).join();
    EXPECT_EQ(seen, 0x1000u);
    // Setting the count to 0 is enough to end the snapshots, even though the array entries stay
    // filled in.
    Info::num_ud_snapshots = 0;
    EXPECT_EQ(Dwords(res.GetSharp(info))[0], 0x1000u);
}

std::array<u32, 8> Dwords(const AmdGpu::Image& image) {
    std::array<u32, 8> d;
    std::memcpy(d.data(), &image, sizeof(d));
    return d;
}

constexpr std::array<u32, 8> NULL_IMAGE{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
constexpr std::array<u32, 8> NULL_DEPTH_IMAGE{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};
// A 64x64 8_8_8_8 2D image at 0x100000 with levels 0..6.
constexpr std::array<u32, 8> IMAGE_2D{0x1000, 0x00A00000, 63 | 63 << 14, 0x90060000, 0, 0, 0, 0};

ImageResource ImageAt(u16 offset) {
    ImageResource res;
    res.sharp_source = SharpSource::FlatRange;
    res.flat_offsets[0] = offset;
    return res;
}

TEST_F(Descriptors, ImageGetSharp) {
    struct Case {
        const char* name;
        std::array<u32, 8> stored;
        ImageResource res;
        std::array<u32, 8> expected;
    };
    // Takes the descriptor by value and returns the changed copy, so calls can be nested and the
    // shared constants stay intact.
    auto with = [](std::array<u32, 8> d, u32 i, u32 value) {
        d[i] = value;
        return d;
    };
    ImageResource depth = ImageAt(8);
    // A depth image is checked against a different set of formats and falls back to its own null
    // descriptor, not the color one.
    depth.is_depth = 1;
    ImageResource r128 = ImageAt(8);
    // A 128-bit descriptor has only four dwords of its own, so what follows it in the flat buffer
    // is unrelated. The pitch is rebuilt from the width: 639 in dword 2 gives 639 << 13 in dword
    // 4.
    r128.is_r128 = 1;
    ImageResource cube_patch = ImageAt(8);
    // As a 2D array each cube counts as six layers. A last slice of 1 means two cubes, so the
    // patched value is 2 * 6 - 1 = 11, and the type in dword 3 goes from 0xB to 0xD.
    cube_patch.patch = SharpPatchKind::CubeTo2DArray;
    const std::array<u32, 8> cube = with(IMAGE_2D, 3, 0xB0060000);
    ImageResource cube_written = ImageAt(8);
    cube_written.is_written = 1;
    ImageResource cube_array = ImageAt(8);
    cube_array.is_array = 1;
    const Case cases[] = {
        {"valid", IMAGE_2D, ImageAt(8), IMAGE_2D},
        {"base below 64 KiB", with(IMAGE_2D, 0, 0xFF), ImageAt(8), NULL_IMAGE},
        {"base level past last", with(IMAGE_2D, 3, 0x90067000), ImageAt(8), NULL_IMAGE},
        {"no data format", with(IMAGE_2D, 1, 0), ImageAt(8), NULL_IMAGE},
        {"not an image type", with(IMAGE_2D, 3, 0x40060000), ImageAt(8), NULL_IMAGE},
        {"depth with 8_8_8_8", IMAGE_2D, depth, NULL_DEPTH_IMAGE},
        {"depth with 32", with(IMAGE_2D, 1, 0x00400000), depth, with(IMAGE_2D, 1, 0x00400000)},
        {"r128 pitch from width", with(with(IMAGE_2D, 2, 639), 4, 0xFFFF), r128,
         with(with(IMAGE_2D, 2, 639), 4, 639 << 13)},
        {"sampled cube without array", cube, ImageAt(8), NULL_IMAGE},
        {"sampled cube array", cube, cube_array, cube},
        {"written cube", cube, cube_written, cube},
        {"cube as array", with(cube, 4, 1), cube_patch, with(with(cube, 3, 0xD0060000), 4, 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::copy(c.stored.begin(), c.stored.end(), info.flat_buffer.begin() + 8);
        EXPECT_EQ(Dwords(c.res.GetSharp(info)), c.expected);
    }
}

// The point-light guard: shader 0x804AEEAD with a 708-dword flat buffer
// whose dword 657 keeps 3 lights and dword 655 a mask of live slots.
TEST_F(Descriptors, PointLightGuard) {
    // The guard is a global switch, so the test is skipped when it is off instead of failing.
    if (!g_point_light_guard) {
        GTEST_SKIP() << "guard switched off in this environment";
    }
    info.pgm_hash = 0x804AEEAD;
    info.flat_buffer.assign(708, 0);
    info.flat_buffer[657] = 3;
    // Bits 0 and 2 are set, so light slots 0 and 2 are live and slot 1 is not. Slot 3 is clear in
    // the mask and also lies beyond the 3 lights kept.
    info.flat_buffer[655] = 0b101;
    for (const u32 at : {68 + 16, 68 + 24, 196 + 0, 196 + 8, 196 + 16, 196 + 24}) {
        // Every slot gets a valid image, so a null result can only come from the guard.
        std::copy(IMAGE_2D.begin(), IMAGE_2D.end(), info.flat_buffer.begin() + at);
    }
    struct Case {
        u16 offset;
        bool real;
    };
    // Slots are 8 dwords apart, so 68 + 16 is slot 2 of the first array and 196 + 8 is slot 1 of
    // the second.
    for (const Case c : {Case{68 + 16, true}, Case{68 + 24, false}, Case{196, true},
                         Case{196 + 8, false}, Case{196 + 16, true}, Case{196 + 24, false}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(Dwords(ImageAt(c.offset).GetSharp(info)), c.real ? IMAGE_2D : NULL_IMAGE);
    }
    // Another size or another shader is not guarded.
    info.flat_buffer.resize(707);
    EXPECT_EQ(Dwords(ImageAt(68 + 24).GetSharp(info)), IMAGE_2D);
    info.flat_buffer.resize(708);
    info.pgm_hash = 1;
    EXPECT_EQ(Dwords(ImageAt(68 + 24).GetSharp(info)), IMAGE_2D);
}

// The rasterizer's address rule refuses an image.
TEST_F(Descriptors, ImageAddressRule) {
    std::copy(IMAGE_2D.begin(), IMAGE_2D.end(), info.flat_buffer.begin() + 8);
    g_valid_image_address = [](u64 address) { return address != 0x100000; };
    // The result is kept and the rule removed before anything is checked, so the global hook does
    // not stay in place for later tests.
    const auto refused = Dwords(ImageAt(8).GetSharp(info));
    g_valid_image_address = nullptr;
    EXPECT_EQ(refused, NULL_IMAGE);
    // With no rule installed the same address, 0x1000 << 8 = 0x100000, is accepted again.
    EXPECT_EQ(Dwords(ImageAt(8).GetSharp(info)), IMAGE_2D);
}

std::array<u32, 4> Dwords(const AmdGpu::Sampler& sampler) {
    std::array<u32, 4> d;
    std::memcpy(d.data(), &sampler, sizeof(d));
    return d;
}

// Anisotropy ratio 7 and threshold 7, clamps 0x49, linear filter, linear mips.
constexpr std::array<u32, 4> SAMPLER{0x00070E49, 0, (1u << 20) | (2u << 26), 0};

SamplerResource SamplerAt(u16 offset, SharpPatchKind patch = SharpPatchKind::None) {
    SamplerResource res;
    res.sharp_source = SharpSource::FlatRange;
    res.flat_offsets[0] = offset;
    res.patch = patch;
    return res;
}

TEST_F(Descriptors, SamplerPatches) {
    struct Case {
        const char* name;
        SamplerResource res;
        u32 dword0;
    };
    // patch_offset names the flat-buffer dword whose bits 12..19 decide whether anisotropy stays
    // on.
    auto aniso_lod0 = [](u16 at) {
        SamplerResource res = SamplerAt(8, SharpPatchKind::DisableAnisoLod0);
        res.patch_offset = at;
        return res;
    };
    info.flat_buffer[20] = 0x000FF000; // anisotropy wanted
    info.flat_buffer[21] = 0xFFF00FFF; // bits 12..19 clear: not wanted
    SamplerResource missing;
    missing.sharp_source = SharpSource::Missing;
    const Case cases[] = {
        {"none", SamplerAt(8), 0x00070E49},
        {"clamp to wrap", SamplerAt(8, SharpPatchKind::ForceClampToWrap), 0x00070E00},
        {"clamp to last texel", SamplerAt(8, SharpPatchKind::ForceClampToLastTexel), 0x00070E12},
        {"clear ratio and threshold", SamplerAt(8, SharpPatchKind::ClearAnisoRatioAndThreshold),
         0x00000049},
        {"aniso kept", aniso_lod0(20), 0x00070E49},
        {"aniso off at lod 0", aniso_lod0(21), 0x00070049},
        {"aniso offset not flattened", aniso_lod0(0xFFFF), 0x00070E49},
        {"missing", missing, 0},
    };
    std::copy(SAMPLER.begin(), SAMPLER.end(), info.flat_buffer.begin() + 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Image adjustment is off here, so the value shows the sampler patch alone. Turning
        // anisotropy off at lod 0 clears the ratio but keeps the threshold, 0x00070E49 to
        // 0x00070049, whereas ClearAnisoRatioAndThreshold clears both.
        EXPECT_EQ(Dwords(c.res.GetSharp(info, false))[0], c.dword0);
    }
}

// A filtering sampler over a Uint texture becomes point sampling, only when
// asked to adjust; a Unorm 8_8_8_8 texture leaves it alone.
TEST_F(Descriptors, SamplerAdjustedForImages) {
    std::copy(SAMPLER.begin(), SAMPLER.end(), info.flat_buffer.begin() + 8);
    const std::array<u32, 8> uint_image = [] {
        auto d = IMAGE_2D;
        d[1] = (4u << 26) | (10u << 20);
        return d;
    }();
    std::copy(uint_image.begin(), uint_image.end(), info.flat_buffer.begin() + 16);
    // The order matters because image_mask selects images by their index in this list: bit 0 is
    // the Unorm image and bit 1 the Uint one.
    info.images.push_back(ImageAt(24)); // 8_8_8_8 Unorm (stored below)
    info.images.push_back(ImageAt(16)); // Uint
    std::copy(IMAGE_2D.begin(), IMAGE_2D.end(), info.flat_buffer.begin() + 24);
    SamplerResource res = SamplerAt(8);
    res.image_mask = 0b1;
    // Adjustment is requested, but the mask names only the Unorm image, so the sampler comes back
    // unchanged.
    EXPECT_EQ(Dwords(res.GetSharp(info, true)), SAMPLER);
    res.image_mask = 0b111; // image 2 does not exist
    // Point sampling clears the anisotropy ratio and the linear filter bit and lowers the mip
    // filter from 2 to 1. The mask bit for image 2 must be skipped, not used to index past the
    // list.
    const std::array<u32, 4> point{0x00070049, 0, 1u << 26, 0};
    EXPECT_EQ(Dwords(res.GetSharp(info, true)), point);
    EXPECT_EQ(Dwords(res.GetSharp(info, false)), SAMPLER);
}

TEST_F(Descriptors, NumBindings) {
    std::copy(IMAGE_2D.begin(), IMAGE_2D.end(), info.flat_buffer.begin() + 8);
    ImageResource res = ImageAt(8);
    EXPECT_EQ(res.NumBindings(info), 1u);
    // In dynamic mode the image takes one binding per level, last level minus base level plus one.
    // Base 2 with last 6 gives 5, and base 0 with last 3 gives 4.
    res.mip_mode = MipMode::Dynamic;
    EXPECT_EQ(res.NumBindings(info), 7u); // 64x64: levels 0..6
    info.flat_buffer[8 + 3] = 0x90062000; // base level 2
    EXPECT_EQ(res.NumBindings(info), 5u);
    info.flat_buffer[8 + 3] = 0x90030000; // last level 3
    EXPECT_EQ(res.NumBindings(info), 4u);
}

} // namespace
} // namespace Shader
