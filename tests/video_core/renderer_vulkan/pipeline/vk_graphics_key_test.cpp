// The graphics pipeline key's byte image, the vertex output mapping and the
// stale vertex-input counter.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace Vulkan {
namespace {

// Copies four bytes out of the key's image with memcpy, so the value comes out in host byte order.
// No bounds check is made: at + 4 must not pass the end of the image.
u32 WordAt(const GraphicsPipelineKey& key, std::size_t at) {
    u32 v;
    std::memcpy(&v, key.Bytes().data() + at, 4);
    return v;
}

// Offsets written from the key's table, one field each.
TEST(GraphicsKey, ByteImage) {
    GraphicsPipelineKey key;
    // Equality and hash work on the raw bytes, so a fresh key must be zero throughout, including
    // bytes 330 and 331, which lie between the last sample count and the word at 332.
    EXPECT_TRUE(std::all_of(key.Bytes().begin(), key.Bytes().end(), [](u8 b) { return b == 0; }));
    // Array fields are mostly set at their last element, so that the offset checks stride and
    // length together: element 5 of 8 bytes starts at 40, low word first.
    key.stage_keys[5] = 0x1122334455667788ull;
    key.attribute_formats[31] = 0xA1;
    key.patch_points = 3;
    key.color_target_count = 8;
    key.color_targets[7] = Shader::ColorTargetFormat::FromPacked(0x07060504000001CEull);
    key.blend_words[1] = 0xB1;
    key.target_write_masks[7] = 0xF;
    key.shader_target_mask = 0x12345678;
    key.rop3 = 0xCC;
    key.max_samples = 4;
    key.depth_sample_count = 2;
    key.target_sample_counts[7] = 8;
    key.written_targets_mask = 0x85;
    key.object_motion = 1;
    key.depth_state = 0xD;
    key.raster_state = 0x3C4;
    EXPECT_EQ(WordAt(key, 40), 0x55667788u);
    EXPECT_EQ(WordAt(key, 44), 0x11223344u);
    EXPECT_EQ(WordAt(key, 48 + 31 * 4), 0xA1u);
    EXPECT_EQ(WordAt(key, 176), 3u);
    EXPECT_EQ(WordAt(key, 180), 8u);
    // Eight packed targets of 8 bytes start at 184, so the last one sits at 240, with its low word
    // 0x1CE ahead of its high word at 244.
    EXPECT_EQ(WordAt(key, 184 + 56), 0x1CEu);
    EXPECT_EQ(WordAt(key, 184 + 60), 0x07060504u);
    EXPECT_EQ(WordAt(key, 252), 0xB1u);
    EXPECT_EQ(WordAt(key, 280 + 28), 0xFu);
    EXPECT_EQ(WordAt(key, 312), 0x12345678u);
    EXPECT_EQ(WordAt(key, 316), 0xCCu);
    EXPECT_EQ(key.Bytes()[320], 4);
    EXPECT_EQ(key.Bytes()[321], 2);
    // Sample counts take one byte each: 322 + 7 = 329.
    EXPECT_EQ(key.Bytes()[329], 8);
    EXPECT_EQ(WordAt(key, 332), 0x85u);
    EXPECT_EQ(WordAt(key, 336), 1u);
    EXPECT_EQ(WordAt(key, 340), 0xDu);
    EXPECT_EQ(WordAt(key, 344), 0x3C4u);
    // The accessors must unpack the two state words set above: 0xD is 1 | 1 << 2 | 1 << 3, and
    // 0x3C4 is 4 | 2 << 5 | 7 << 7.
    EXPECT_EQ(key.ZFormat(), 1u);
    EXPECT_TRUE(key.StencilFormat());
    EXPECT_TRUE(key.DepthClamp());
    EXPECT_EQ(key.Primitive(), 4u);
    EXPECT_EQ(key.FillMode(), 2u);
    EXPECT_TRUE(key.ZeroToOneDepth());
    EXPECT_TRUE(key.LastVertexProvokes());
    EXPECT_TRUE(key.DepthClip());
}

TEST(GraphicsKey, EqualityAndHashAreByteWise) {
    GraphicsPipelineKey a;
    a.raster_state = 4;
    GraphicsPipelineKey b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.Hash(), b.Hash());
    // One byte near the end of the image is enough to make the keys differ.
    b.target_sample_counts[7] = 1;
    EXPECT_NE(a, b);
    EXPECT_NE(a.Hash(), b.Hash());
}

AmdGpu::VsOutputControl Control(u32 word) {
    AmdGpu::VsOutputControl c;
    std::memcpy(&c, &word, sizeof(word));
    return c;
}

// Bits 21, 22 and 23 of the word enable the misc and the two distance vectors. Enabled vectors are
// packed from out[0] on, so the second distance vector alone lands in out[0]. Where two flags
// claim one component, one wins: the edge flag over the cut flag, the kill flag over the target
// index. In 0x0305, clip bits 0 and 2 meet cull bits 0 and 1; component 0 goes to clip, leaving
// clip 0, cull 1, clip 2.
TEST(GraphicsKey, MapOutputs) {
    using O = Shader::Output;
    const auto v = [](O a, O b, O c, O d) { return std::array<u8, 4>{u8(a), u8(b), u8(c), u8(d)}; };
    // Relies on the distance outputs being consecutive enumerators.
    const auto clip = [](u32 n) { return O(u8(O::ClipDist0) + n); };
    const auto cull = [](u32 n) { return O(u8(O::CullDist0) + n); };
    struct Case {
        std::string name;
        u32 word;
        std::vector<std::array<u8, 4>> expected;
    };
    const std::vector<Case> cases{
        {"no vector enabled", 0x021FFFFF, {}},
        {"misc vector, all flags",
         (1u << 21) | (1u << 16) | (1u << 17) | (1u << 20) | (1u << 19) | (1u << 18) | (1u << 25),
         {v(O::PointSize, O::EdgeFlag, O::KillFlag, O::ViewportIndex)}},
        {"misc vector, cut flag and target index",
         (1u << 21) | (1u << 25) | (1u << 18),
         {v(O::None, O::GsCutFlag, O::RenderTargetIndex, O::None)}},
        {"first distance vector: clip before cull",
         (1u << 22) | 0x0305,
         {v(clip(0), cull(1), clip(2), O::None)}},
        {"second distance vector alone",
         (1u << 23) | 0x8010,
         {v(clip(4), O::None, O::None, cull(7))}},
        {"all three in sequence",
         (7u << 21) | 0xFF | (1u << 16),
         {v(O::PointSize, O::None, O::None, O::None), v(clip(0), clip(1), clip(2), clip(3)),
          v(clip(4), clip(5), clip(6), clip(7))}},
    };
    for (const Case& c : cases) {
        std::array<std::array<u8, 4>, 3> out{};
        const u32 n = MapOutputs(out, Control(c.word));
        // Must be fatal, since the loop below indexes expected by n.
        ASSERT_EQ(n, c.expected.size()) << c.name;
        for (u32 i = 0; i < n; ++i) {
            EXPECT_EQ(out[i], c.expected[i]) << c.name << " vector " << i;
        }
    }
}

TEST(GraphicsKey, StaleVertexInputsPrintOncePerInterval) {
    // The counter is shared by the whole process and may already have moved, so the test checks
    // its growth and not its value.
    const u64 before = StaleVertexInputCount();
    testing::internal::CaptureStdout();
    NoteStaleVertexInputs();
    NoteStaleVertexInputs();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(StaleVertexInputCount(), before + 2);
    // The first note of the process always prints; the second, within the
    // interval, only counts.
    if (before == 0) {
        EXPECT_EQ(out,
                  "Vertex inputs: 1 prepared draws in all had stale V#s and read them again\n");
    } else {
        // Equal first and last positions mean at most one message; with none, both searches return
        // npos and still match.
        EXPECT_EQ(out.find("Vertex inputs"), out.rfind("Vertex inputs"));
    }
}

} // namespace
} // namespace Vulkan
