// The information record: its cache image, runtime comparisons and the push
// constant block.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

using ::testing::ExitedWithCode;

// Every list at full capacity with distinct contents, and the scalars set.
InfoPersistent FullRecord() {
    InfoPersistent p;
    // Filling up to capacity() puts the count that follows a list at its largest value, so the
    // layout test can predict it: 56 buffers, 64 images, 16 samplers and 8 fmasks.
    for (u32 i = 0; i < p.buffers.capacity(); ++i) {
        BufferResource b;
        b.sharp_source = SharpSource::PerDword;
        b.inline_dwords = {i, i + 1, i + 2, i + 3};
        b.flat_offsets = {u16(i), u16(i * 2), 3, 4};
        b.flat_mask = 0xA;
        b.used_types = 0x1000 + i;
        b.buffer_kind = BufferKind::GdsBuffer;
        b.is_written = 1;
        b.patch = SharpPatchKind::InlineCbuf;
        b.patch_or_mask = 0xFF00 + i;
        // The index runs up to 55, so the remainder keeps the shift within 0 to 31, the range that
        // is valid for a 32-bit value.
        b.patch_shift = i % 32;
        p.buffers.push_back(b);
    }
    for (u32 i = 0; i < p.images.capacity(); ++i) {
        ImageResource img;
        // Only the last of the eight dwords varies, so a copy that stopped short of the end of the
        // array would lose the index.
        img.inline_dwords[7] = i;
        img.flat_offsets[7] = u16(i);
        img.is_r128 = 1;
        img.mip_mode = MipMode::Immediate;
        img.patch = SharpPatchKind::CubeTo2DArray;
        p.images.push_back(img);
    }
    for (u32 i = 0; i < p.samplers.capacity(); ++i) {
        SamplerResource s;
        s.patch = SharpPatchKind::DisableAnisoLod0;
        s.patch_offset = u16(i);
        // The last sampler shifts by 15 * 3 = 45, which needs the 64-bit one. A mask cut to 32
        // bits on its way through the image would come back as 0.
        s.image_mask = u64{1} << (i * 3);
        p.samplers.push_back(s);
    }
    for (u32 i = 0; i < p.fmasks.capacity(); ++i) {
        p.fmasks.push_back(FMaskResource{u16(100 + i)});
    }
    p.fetch_shader_sgpr_base = 6;
    p.extra_shared_memory_size = 512;
    p.pgm_hash = 0x0123456789ABCDEF;
    p.tess_consts_dword_offset = 12;
    p.tess_consts_ptr_base = 2;
    p.hw_stage = HwStage::ls;
    p.sw_stage = SwStage::Vertex;
    p.fs_interpolation[31] = {2, 1};
    p.mrt_mask = 0x81;
    p.has_fetch_shader = 1;
    p.has_bitwise_xor = 1;
    p.uses_dma = 1;
    return p;
}

TEST(Info, LayoutRoundTrip) {
    const InfoPersistent original = FullRecord();
    const std::vector<u8> bytes = original.Serialize();
    // The offsets below follow from full lists: 56 buffers of 48 bytes end at 2688, where their
    // 8-byte count stands. The next list starts at 2696, and 64 images of 68 bytes bring it to
    // 7048.
    ASSERT_EQ(bytes.size(), 7960u);
    // A few fields read at their documented byte offsets.
    const auto read64 = [&](size_t at) {
        // Copying the bytes into a local avoids reading a u64 through a pointer into a byte array,
        // which would break the aliasing rules.
        u64 v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    EXPECT_EQ(read64(2688), 56u);
    EXPECT_EQ(read64(7048), 64u);
    EXPECT_EQ(read64(7824), 16u);
    EXPECT_EQ(read64(7848), 8u);
    EXPECT_EQ(read64(7864), 0x0123456789ABCDEFu);
    EXPECT_EQ(bytes[7952], 0x81);
    // Buffer 3 holds 0xFF00 + 3 = 0xFF03, and the low byte comes first, so byte 184 is 0x03.
    EXPECT_EQ(bytes[0 + 48 * 3 + 40], 0x03); // buffer 3's patch_or_mask low byte

    InfoPersistent restored;
    ASSERT_TRUE(restored.Deserialize(bytes));
    // Equal bytes show that what was written survived the trip. The checks after it read the
    // restored members directly, since two matching images alone would not show that a value
    // landed in the right member.
    EXPECT_EQ(restored.Serialize(), bytes);
    EXPECT_EQ(restored.buffers[55].patch_or_mask, 0xFF00u + 55);
    EXPECT_EQ(restored.images[63].inline_dwords[7], 63u);
    EXPECT_EQ(restored.samplers[15].image_mask, u64{1} << 45);
    EXPECT_EQ(restored.fmasks[7].flat_offset, 107);
    EXPECT_EQ(restored.tess_consts_dword_offset, 12);
    EXPECT_EQ(restored.sw_stage, SwStage::Vertex);
}

// A damaged cache entry is refused rather than read past its lists.
TEST(Info, DeserializeRefusesBadImages) {
    std::vector<u8> bytes = FullRecord().Serialize();
    InfoPersistent record;
    // 100 bytes are far short of the 7960 that this record takes, so the load has to fail on
    // length.
    EXPECT_FALSE(record.Deserialize(std::span(bytes).first(100)));
    // One more than the 56 buffers a record can hold, so this is the smallest count that must be
    // refused.
    const u64 too_many = 57;
    std::memcpy(bytes.data() + 2688, &too_many, 8);
    EXPECT_FALSE(record.Deserialize(bytes));
    // Both failed loads used the same record, so an empty list shows that neither left buffers
    // behind.
    EXPECT_EQ(record.buffers.size(), 0u); // untouched
}

TEST(Info, NewRecord) {
    const Info info;
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    EXPECT_EQ(info.tess_consts_ptr_base, 104u);
    // This default matches the 16 user data words that the next test expects to find in the flat
    // buffer.
    EXPECT_EQ(info.srt_info.flat_buffer_dwords, 16u);
}

TEST(Info, RefreshFlatBufCopiesUserData) {
    std::array<u32, 16> user_data{};
    for (u32 i = 0; i < 16; ++i) {
        // Distinct values make a shifted, repeated or reordered copy visible in the comparison.
        user_data[i] = 0x100 + i;
    }
    Info info{SwStage::Compute, HwStage::cs, 1, 0, user_data};
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flat_buffer, std::vector<u32>(user_data.begin(), user_data.end()));
}

TEST(Info, HasSameHwInfo) {
    RuntimeInfo cs;
    cs.hw_stage = HwStage::cs;
    cs.hw.cs_info.workgroup_size = {64, 1, 1};
    // Starting from a copy means that only the fields changed below can make the two sides differ.
    HwInfo other = cs.hw;
    other.cs_info.shared_memory_size = 4096;
    EXPECT_TRUE(cs.HasSameHwInfo(other));
    // The shared memory size still differs here. It was accepted a moment ago, so the thread group
    // flag alone turns the answer to false.
    other.cs_info.tgid_enable[2] = 1;
    EXPECT_FALSE(cs.HasSameHwInfo(other));

    RuntimeInfo fs;
    fs.hw_stage = HwStage::fs;
    fs.hw.fs_info.num_inputs = 1;
    HwInfo flags = fs.hw;
    flags.fs_info.flags |= 1u << 22;
    EXPECT_TRUE(fs.HasSameHwInfo(flags));
    // Bit 22 stays set from the accepted case, so the refusal comes from bit 21.
    flags.fs_info.flags |= 1u << 21;
    EXPECT_FALSE(fs.HasSameHwInfo(flags));
    // A fresh copy drops the changed flags, which would otherwise decide the input checks.
    HwInfo inputs = fs.hw;
    inputs.fs_info.inputs[0] = 0x200; // above the compared nine bits
    inputs.fs_info.inputs[1] = 0x1;   // beyond num_inputs
    EXPECT_TRUE(fs.HasSameHwInfo(inputs));
    // This replaces the 0x200 with bit 0, which lies within the compared nine bits of an input
    // that num_inputs covers.
    inputs.fs_info.inputs[0] = 0x1;
    EXPECT_FALSE(fs.HasSameHwInfo(inputs));
}

TEST(Info, HasSameHwInfoGeometry) {
    RuntimeInfo gs;
    gs.hw_stage = HwStage::gs;
    // Assigning a whole value-initialised struct gives the geometry fields a defined state before
    // they are copied and compared.
    gs.hw.gs_info = GeometryRuntimeInfo{};
    HwInfo other = gs.hw;
    const std::array<u32, 2> code{1, 2};
    other.gs_info.vertex_item_size = 16;
    other.gs_info.ring_item_size = 4;
    other.gs_info.mode = 8;
    other.gs_info.copy_shader_code = code;
    EXPECT_TRUE(gs.HasSameHwInfo(other)); // none of these is compared
    other.gs_info.out_primitives[3] = 1;
    EXPECT_FALSE(gs.HasSameHwInfo(other));
    // Copying again removes the out_primitives change, so the hash is the only difference left.
    other = gs.hw;
    other.gs_info.copy_shader_hash = 1;
    EXPECT_FALSE(gs.HasSameHwInfo(other));
}

// The record is stored raw in shader metadata: a fragment stage's colour
// targets sit at 116 + 8 i (word, then r g b a bytes), its flags at 180.
TEST(Info, RuntimeInfoFragmentImage) {
    RuntimeInfo fs;
    fs.sw_stage = SwStage::Fragment;
    fs.hw_stage = HwStage::fs;
    fs.stage_word = 0x00A1B2C3;
    fs.hw.fs_info.num_inputs = 40;
    fs.hw.fs_info.inputs[31] = 0x1FF;
    // The low half, 0x00012345, is the word at 140. The high half gives the bytes 4, 5, 6, 7 from
    // 144 on, which are the r, g, b and a selectors that Swizzle(0) to Swizzle(3) return.
    fs.hw.fs_info.color_buffers[3] = ColorTargetFormat::FromPacked(0x0706050400012345ull);
    fs.hw.fs_info.flags = 0x00300001;
    // The flags word starts at 180 and ends at 184, which sets the size of this buffer. The copy
    // below takes its length from the record, so a record that grows needs a larger array here.
    std::array<u8, 184> image;
    std::memcpy(image.data(), &fs, sizeof(fs));
    const auto word = [&image](std::size_t at) {
        u32 v;
        std::memcpy(&v, image.data() + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), u32(SwStage::Fragment));
    EXPECT_EQ(word(4), u32(HwStage::fs));
    EXPECT_EQ(word(8), 0x00A1B2C3u);
    EXPECT_EQ(word(48), 40u);
    // Inputs are 16 bits wide and start at 52, so number 31 sits at 52 + 62 = 114, with 0xFF first
    // and 0x01 after it.
    EXPECT_EQ(image[52 + 62], 0xFF);
    EXPECT_EQ(image[52 + 63], 0x01);
    EXPECT_EQ(word(116 + 24), 0x00012345u);
    EXPECT_EQ(word(116 + 28), 0x07060504u);
    EXPECT_EQ(fs.hw.fs_info.color_buffers[3].Swizzle(0), 4u);
    EXPECT_EQ(fs.hw.fs_info.color_buffers[3].Swizzle(3), 7u);
    EXPECT_EQ(word(180), 0x00300001u);
}

// 4..252 VGPRs keep the byte at bits 8-15; all 256 stay distinct from 0.
TEST(Info, AllocatedVgprCounts) {
    struct Case {
        u32 count;
        u32 stored;
    };
    // 128 is 0x80, stored as 0x80 << 8 = 0x8000. 256 would need a ninth bit and spill out of the
    // byte, hence its own stored value. 300 is clamped to 256 and shares it.
    for (const Case& c : {Case{4, 0x400}, Case{128, 0x8000}, Case{252, 0xFC00},
                          Case{256, RuntimeInfo::VGPRS_256}, Case{300, RuntimeInfo::VGPRS_256}}) {
        RuntimeInfo r;
        // Bits 8 to 15 start clear, so the expected word is a plain OR of this value and the
        // stored count.
        r.stage_word = 0x00E000FF; // neighbouring fields must survive
        r.SetNumAllocatedVgprs(c.count);
        EXPECT_EQ(r.num_allocated_vgprs(), std::min(c.count, 256u)) << c.count;
        EXPECT_EQ(r.stage_word, 0x00E000FFu | c.stored) << c.count;
        // Storing a second count must first clear the old one, the marker for 256 included. Merely
        // OR-ing 0x800 over 0xFC00 would leave 252 in place.
        r.SetNumAllocatedVgprs(8);
        EXPECT_EQ(r.num_allocated_vgprs(), 8u);
        EXPECT_EQ(r.stage_word, 0x00E008FFu);
    }
    EXPECT_EQ(RuntimeInfo{}.num_allocated_vgprs(), 0u);
}

TEST(InfoDeathTest, PushDataOffsets) {
    PushData push;
    // The largest index and the largest offset that are accepted; the two death checks below go
    // one past each.
    push.AddOffset(55, 255);
    EXPECT_EQ(push.buf_offsets[55], 255);
    // The failing call runs in a child process, so the assertion ends only that child, with exit
    // code 23, and this test goes on.
    EXPECT_EXIT(push.AddOffset(56, 0), ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(push.AddOffset(0, 256), ExitedWithCode(23), "Assertion Failed!");
}

// The switch is read at start-up, so each value is tried in a fresh process.
TEST(InfoDeathTest, PointLightGuardSwitch) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style starts the test binary anew for the death check, so start-up code runs again and
    // sees the changed environment. A plain fork would inherit the value that was read when the
    // parent started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old = std::getenv("TARVEX_POINT_LIGHT_GUARD");
    // The text is copied because setenv and unsetenv may invalidate the pointer that getenv
    // returned. Afterwards the old pointer is only tested for null.
    const std::string saved = old ? old : "";
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case c : {Case{nullptr, true}, Case{"1", true}, Case{"0", false}, Case{"", true}}) {
        if (c.value) {
            setenv("TARVEX_POINT_LIGHT_GUARD", c.value, 1);
        } else {
            unsetenv("TARVEX_POINT_LIGHT_GUARD");
        }
        // The child reports the switch through its exit code. Using 1 and 2 keeps both answers
        // apart from the 0 of an ordinary successful exit.
        EXPECT_EXIT(std::exit(g_point_light_guard ? 1 : 2), ExitedWithCode(c.on ? 1 : 2), "")
            << (c.value ? c.value : "unset");
    }
    if (old) {
        setenv("TARVEX_POINT_LIGHT_GUARD", saved.c_str(), 1);
    } else {
        unsetenv("TARVEX_POINT_LIGHT_GUARD");
    }
    // The style flag is global to the process, so it is put back for the tests that run later.
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
} // namespace Shader

namespace Shader {
namespace {

template <typename Sharp>
std::vector<u32> Dwords(const Sharp& sharp) {
    // The copy takes sizeof(Sharp) bytes, so the descriptor's size must be a multiple of 4 or the
    // vector would be too short.
    std::vector<u32> out(sizeof(Sharp) / 4);
    std::memcpy(out.data(), &sharp, sizeof(Sharp));
    return out;
}

// Buffer descriptors from the flat buffer, inline dwords or nowhere, with the
// recorded patch and the type-field check.
TEST(Info, BufferGetSharp) {
    Info info;
    // The first four dwords form a valid buffer descriptor. The fifth has bit 30 set, which makes
    // the type field in the top two bits non-zero when it is used as dword 3.
    info.flat_buffer = {0xFFFFFF00, 0x00ABCD00, 7, 0x3FFFFFFF, 0x40000000};
    info.pgm_base = 0x100;
    struct Row {
        BufferResource res;
        std::vector<u32> expected;
    };
    // In the second row mask 0x8 takes only dword 3 from the flat buffer, at offset 4, so the type
    // check fails and the null descriptor {1, 0, 0, 0} comes back, as for a missing source. The
    // fourth row adds pgm_base: 0xFFFFFF00 + 0x100 wraps to 0 and carries into dword 1, 0x00ABCD00
    // becoming 0x00ABCD01. The last row clears the stride, 0xFFFF0000 becoming 0xC0000000, and
    // shifts the record count, 3 << 2 = 12.
    const std::vector<Row> rows{
        {{.sharp_source = SharpSource::FlatRange, .flat_offsets = {0}},
         {0xFFFFFF00, 0x00ABCD00, 7, 0x3FFFFFFF}},
        {{.sharp_source = SharpSource::PerDword,
          .inline_dwords = {1, 2, 3, 0},
          .flat_offsets = {0, 0, 0, 4},
          .flat_mask = 0x8},
         {1, 0, 0, 0}}, // a type field that is not a buffer's
        {{.sharp_source = SharpSource::Missing}, {1, 0, 0, 0}},
        {{.sharp_source = SharpSource::FlatRange,
          .flat_offsets = {0},
          .patch = SharpPatchKind::InlineCbuf},
         {0, 0x00ABCD01, 7, 0x3FFFFFFF}},
        {{.sharp_source = SharpSource::PerDword,
          .inline_dwords = {0, 0xFFFF0000, 3, 0},
          .patch = SharpPatchKind::ClearStrideAndPatchRecords,
          .patch_shift = 2},
         {0, 0xC0000000, 12, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Dwords(row.res.GetSharp(info)), row.expected);
    }
}

TEST(Info, ImageGetSharp) {
    Info info;
    // At 1 MiB, Format32 Float, Color2D, width field 639.
    const std::array<u32, 8> good{0x1000, 0x1C400000, 639, 0x90000000, 0, 0, 0, 0};
    // The two null images differ only in dword 1, which holds the format. A depth resource needs a
    // depth-capable one, so its null carries the same dword 1 as the good descriptor.
    const std::vector<u32> null{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
    const std::vector<u32> depth_null{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};
    const auto image = [&](std::array<u32, 8> d, bool depth = false, bool r128 = false) {
        ImageResource res{.sharp_source = SharpSource::PerDword, .is_depth = u8(depth)};
        res.inline_dwords = d;
        res.is_r128 = u8(r128);
        return Dwords(res.GetSharp(info));
    };
    EXPECT_EQ(image(good), std::vector<u32>(good.begin(), good.end()));
    EXPECT_EQ(image(good, true), std::vector<u32>(good.begin(), good.end()));
    // A 128-bit descriptor supplies just four dwords, so the pitch in dword 4 has to be derived,
    // here from the width field 639.
    EXPECT_EQ(image(good, false, true)[4], 639u << 13); // pitch from the width
    auto low = good;
    // The address counts units of 256 bytes: 0xFF is 65280, just under 65536, while the good
    // 0x1000 is 1 MiB.
    low[0] = 0xFF; // below 64 KiB
    EXPECT_EQ(image(low), null);
    auto levels = good;
    // Bits 12 to 15 hold the base level, and the last level in this dword is 0, so base level 2
    // describes an empty range.
    levels[3] |= 2u << 12; // base level above the last
    EXPECT_EQ(image(levels), null);
    auto rgba8 = good;
    rgba8[1] = 0x00A00000;
    EXPECT_EQ(image(rgba8, true), depth_null);
    auto not_image = good;
    // Clearing the top bit moves the type field out of the range used for images.
    not_image[3] = 0x10000000;
    EXPECT_EQ(image(not_image), null);
    // With no descriptor to inspect, is_depth alone picks which null is returned.
    ImageResource missing{.sharp_source = SharpSource::Missing, .is_depth = 1};
    EXPECT_EQ(Dwords(missing.GetSharp(info)), depth_null);
}

// The flags the recompiler reads sit where the device profile stores them.
TEST(Info, ProfileFlagsByPosition) {
    Profile profile;
    std::array<u8, sizeof(Profile)> bytes{};
    profile.interpolated_integer_fix = true;
    profile.support_float64 = true;
    std::memcpy(bytes.data(), &profile, sizeof(Profile));
    EXPECT_EQ(bytes[57], 1);
    EXPECT_EQ(bytes[28], 1);
    // The test never sets this byte, so the 4 is the profile's default value.
    EXPECT_EQ(bytes[68], 4);
    EXPECT_TRUE(profile.fix_interpolated_integers());
    EXPECT_FALSE(profile.supports_float16());
}

} // namespace
} // namespace Shader
