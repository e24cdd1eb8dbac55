// Stage specializations: the records built from a stage's descriptors, their
// byte images, and the permutation test.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/specialization.h"

namespace Shader {
namespace {

// Pins down what a stage specialization stores and when two of them compare equal. The fixture
// lays raw descriptors into a flat buffer and builds from whatever the buffer and resource lists
// hold at that moment, so a test edits them first and builds afterwards. Records are checked as
// raw bytes, padding included, or field by field, and equality is probed by changing one input or
// one stored field at a time. The last tests cover the image type under a global switch and the
// remapping of number formats and selects.
template <typename T>
std::vector<u8> Image(const T& record) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

// A fragment stage with two buffers (flat dwords 0 and 4), one image (8)
// and one sampler (16).
struct Stage {
    Stage() {
        info.sw_stage = SwStage::Fragment;
        info.hw_stage = HwStage::fs;
        info.flat_buffer.assign(32, 0);
        for (u16 at : {u16(0), u16(4)}) {
            BufferResource b;
            b.sharp_source = SharpSource::FlatRange;
            b.flat_offsets = {at, 0, 0, 0};
            b.is_formatted = 1;
            info.buffers.push_back(b);
        }
        ImageResource image;
        image.sharp_source = SharpSource::FlatRange;
        image.flat_offsets = {8, 0, 0, 0, 0, 0, 0, 0};
        info.images.push_back(image);
        SamplerResource sampler;
        sampler.sharp_source = SharpSource::FlatRange;
        sampler.flat_offsets = {16, 0, 0, 0};
        info.samplers.push_back(sampler);
        // Buffer 0: stride 16, swizzled, Format10_10_10_2 Uscaled, selects
        // x y z w, element size 1, index stride 2.
        Put(0,
            {0x1000, (16u << 16) | (1u << 31), 4,
             4 | (5 << 3) | (6 << 6) | (7 << 9) | (2 << 12) | (8 << 15) | (1 << 19) | (2 << 21)});
        // Buffer 1 has no records.
        Put(4, {0x2000, 16u << 16, 0, 0});
        // A 64 x 32 Color2D, Format8_8_8_8 Srgb, base address 0x100000.
        Put(8, {0x1000, (10u << 20) | (9u << 26), 63 | (31 << 14),
                4 | (5 << 3) | (6 << 6) | (7 << 9) | (9u << 28), 0, 0, 0, 0});
        Put(16, {(1u << 15) | (1u << 20), 0, 0, 0});
    }
    // Overwrites only the dwords given and leaves the rest of the descriptor in place, which later
    // tests rely on for partial edits. There is no bounds check: at plus the length of d must stay
    // within the 32 dwords.
    void Put(u32 at, std::vector<u32> d) {
        std::copy(d.begin(), d.end(), info.flat_buffer.begin() + at);
    }
    StageSpecialization Build(Backend::Bindings bindings = {}) const {
        RuntimeInfo runtime;
        runtime.sw_stage = SwStage::Fragment;
        runtime.hw_stage = HwStage::fs;
        return StageSpecialization(info, runtime, Profile{}, bindings);
    }
    Info info;
};

TEST(Specialization, RecordImages) {
    const Stage stage;
    const StageSpecialization spec = stage.Build();
    EXPECT_EQ(spec.valid_sharps.to_ullong(), 0b101u); // buffer 0 and the image
    ASSERT_EQ(spec.buffers.size(), 2u);
    // stride 16 | formatted | swizzled | data format 9 | num format 4 (Uint)
    // | index stride 2 | element size 1; selects reversed; conversion 1.
    const u32 word =
        16 | (1u << 14) | (1u << 15) | (9u << 16) | (4u << 22) | (2u << 26) | (1u << 28);
    // Bytes 0 to 3 hold the packed word, 4 to 7 the selects and 8 the number conversion; the other
    // three must be zero for the byte comparison to hold.
    std::vector<u8> buffer0(12, 0);
    std::memcpy(buffer0.data(), &word, 4);
    const u32 selects = 0x04050607;
    std::memcpy(buffer0.data() + 4, &selects, 4);
    buffer0[8] = u8(AmdGpu::MapNumberConversion(AmdGpu::NumberFormat::Uscaled,
                                                AmdGpu::DataFormat::Format10_10_10_2));
    EXPECT_EQ(Image(spec.buffers[0]), buffer0);
    // The descriptor has stride 16 and its resource is formatted, yet with no records the whole
    // image stays zero.
    EXPECT_EQ(Image(spec.buffers[1]), std::vector<u8>(12, 0));

    ASSERT_EQ(spec.images.size(), 1u);
    std::vector<u8> image(32, 0);
    image[0] = 9;  // Color2D
    image[10] = 1; // sampled sRGB
    image[16] = u8(
        AmdGpu::MapNumberConversion(AmdGpu::NumberFormat::Srgb, AmdGpu::DataFormat::Format8_8_8_8));
    image[20] = 1; // one binding
    EXPECT_EQ(Image(spec.images[0]), image);
    ASSERT_EQ(spec.samplers.size(), 1u);
    // Bits 15 and 20 are the only ones set in the sampler's descriptor, and together they give 3.
    EXPECT_EQ(spec.samplers[0].bits, 3);
}

TEST(Specialization, StorageImageKeepsSelects) {
    Stage stage;
    // Being written makes the image a storage image. The descriptor still says Srgb, but the sRGB
    // flag is now clear and the selects are kept, whereas the sampled image above has zeros in
    // their place.
    stage.info.images[0].is_written = 1;
    const StageSpecialization spec = stage.Build();
    EXPECT_TRUE(spec.images[0].is_storage);
    EXPECT_FALSE(spec.images[0].is_srgb);
    EXPECT_EQ(spec.images[0].dst_select.Packed(), 0x07060504u);
}

TEST(Specialization, Equality) {
    Stage stage;
    const StageSpecialization stored = stage.Build({3, 4});
    EXPECT_TRUE(stored == stage.Build({3, 4}));
    EXPECT_FALSE(stored == stage.Build({3, 5})); // bindings count with resources
    EXPECT_FALSE(StageSpecialization{} == stored);

    // Buffer 1 has no records in either draw: never compared.
    StageSpecialization stale = stored;
    // Changes the stored record only, so equality here shows that the clear bit 1 of valid_sharps
    // skips the comparison.
    stale.buffers[1].stride = 99;
    EXPECT_TRUE(stale == stage.Build({3, 4}));
    // A valid buffer whose stride changed is a new permutation.
    Stage other = stage;
    // Only dwords 0 and 1 change. The record count of 4 stays, so the buffer is still valid and
    // its stride of 32 is compared with 16.
    other.Put(0, {0x1000, (32u << 16) | (1u << 31)});
    EXPECT_FALSE(stored == other.Build({3, 4}));

    // An image with base address 0 is compared in num_bindings only.
    Stage no_image = stage;
    no_image.Put(8, {0, 0});
    const StageSpecialization right = no_image.Build({3, 4});
    EXPECT_FALSE(right.valid_sharps.test(2));
    StageSpecialization left = stored;
    // The left side still has its image bit set; the clear bit on the right is enough to leave
    // this field out.
    left.images[0].is_integer = true;
    EXPECT_EQ(left.images[0].num_bindings, right.images[0].num_bindings);
    EXPECT_TRUE(left == right);
    left.images[0].num_bindings = 2;
    EXPECT_FALSE(left == right);

    // Lists of different lengths never compare equal.
    Stage fewer = stage;
    fewer.info.buffers.count = 1;
    EXPECT_FALSE(stored == fewer.Build({3, 4}));
    EXPECT_FALSE(fewer.Build({3, 4}) == stored);
    // Nor does a left side without buffers, images or samplers.
    Stage bare = stage;
    bare.info.buffers.count = bare.info.images.count = bare.info.samplers.count = 0;
    // Checked in both directions, because a comparison driven by the left side's lists alone would
    // find nothing to compare here.
    EXPECT_FALSE(bare.Build({3, 4}) == stored);
    EXPECT_FALSE(stored == bare.Build({3, 4}));
}

TEST(Specialization, NoResourcesIgnoresBindings) {
    Stage stage;
    stage.info.buffers.count = 0;
    stage.info.images.count = 0;
    stage.info.samplers.count = 0;
    // With all three lists empty on both sides, different bindings still compare equal.
    EXPECT_TRUE(stage.Build({1, 2}) == stage.Build({7, 8}));
}

TEST(Specialization, MultisampledArrayCollapse) {
    Stage stage;
    stage.Put(8, {0x1000, (10u << 20), 63 | (31 << 14), 15u << 28, 0, 0, 0, 0});
    // The switch is global, so its old value is put back before the expectations run and other
    // tests see it unchanged.
    const bool saved = AmdGpu::no_msaa;
    AmdGpu::no_msaa = true;
    // The type is copied out while the switch is in force, and the temporary specialization is
    // gone after this line.
    const u64 without_msaa = stage.Build().images[0].type;
    AmdGpu::no_msaa = false;
    const u64 with_msaa = stage.Build().images[0].type;
    AmdGpu::no_msaa = saved;
    EXPECT_EQ(without_msaa, u64(AmdGpu::ImageType::Color2D));
    EXPECT_EQ(with_msaa, u64(AmdGpu::ImageType::Color2DMsaa));
}

TEST(Specialization, Remaps) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    struct Case {
        NumberFormat in;
        DataFormat df;
        NumberFormat out;
    };
    for (const Case& c : {
             Case{NumberFormat::Unorm, DataFormat::Format32, NumberFormat::Uint},
             Case{NumberFormat::Unorm, DataFormat::Format8, NumberFormat::Unorm},
             Case{NumberFormat::Uscaled, DataFormat::Format8, NumberFormat::Uint},
             Case{NumberFormat::Sscaled, DataFormat::Format8, NumberFormat::Sint},
             Case{NumberFormat::SnormNz, DataFormat::Format8, NumberFormat::Sint},
             Case{NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint},
             Case{NumberFormat::Float, DataFormat::Format32, NumberFormat::Float},
             Case{NumberFormat::Srgb, DataFormat::FormatBc5, NumberFormat::Unorm},
             Case{NumberFormat::Srgb, DataFormat::Format8_8_8_8, NumberFormat::Srgb},
             Case{NumberFormat::Ubnorm, DataFormat::Format8, NumberFormat::Unorm},
         }) {
        EXPECT_EQ(RemapNumberFormat(c.in, c.df), c.out) << u32(c.in) << " " << u32(c.df);
    }
    using S = AmdGpu::CompSwizzle;
    const AmdGpu::CompMapping xyzw{S::Red, S::Green, S::Blue, S::Alpha};
    // Packed puts the first select in the lowest byte, so this reads Red, Green, Blue, Red: only
    // the fourth select changes.
    EXPECT_EQ(RemapSelects(DataFormat::Format16, xyzw).Packed(), 0x04060504u);
    // From the lowest byte up this is Blue, Green, Red, Alpha: the first and third selects trade
    // places.
    EXPECT_EQ(RemapSelects(DataFormat::Format11_11_10, xyzw).Packed(), 0x07040506u);
    EXPECT_EQ(RemapSelects(DataFormat::Format10_10_10_2, xyzw).Packed(), 0x04050607u);
    EXPECT_EQ(RemapSelects(DataFormat::Format5_6_5, xyzw).Packed(), 0x07060504u);
}

} // namespace
} // namespace Shader
