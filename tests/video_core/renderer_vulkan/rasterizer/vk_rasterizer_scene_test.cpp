// What draw recording tells the scene objects, without a GPU: the jitter
// list and hexadecimal switches, the scene-debug trigger file, the constant
// hash and gate of object motion, and the begin memo's statistics lines.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene.h"

namespace {

using namespace Vulkan;

TEST(SceneSwitchesTest, JitterListsParseUpToTheFirstNonNumber) {
    // Each list is read as comma-separated hexadecimal with an optional 0x, and parsing ends at
    // the first item that isn't a number while keeping what came before. So "10,,20" yields only
    // 0x10, because the empty item ends the list, and "10;20" ends at the semicolon. An item that
    // is too long keeps its low 32 bits: the ten digits of 123456789A become 0x3456789A.
    const struct {
        const char* text;
        std::vector<u32> hashes;
    } cases[] = {
        {"ABC,x", {0xABC}},
        {"1,2,3", {1, 2, 3}},
        {"0x10,20", {0x10, 0x20}},
        {"10,,20", {0x10}},
        {"10;20", {0x10}},
        {"", {}},
        {"xyz", {}},
        {"123456789A", {0x3456789A}},
        {"deadbeef,CAFE", {0xDEADBEEF, 0xCAFE}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Scene::ParseJitterList(c.text), c.hashes) << c.text;
    }
    // The 0x prefix is optional and may be upper case. Empty or non-hexadecimal text gives 0, so a
    // caller can't tell it from a written zero.
    EXPECT_EQ(Scene::ParseHex("7b1b18c9"), 0x7B1B18C9u);
    EXPECT_EQ(Scene::ParseHex("0X7B"), 0x7Bu);
    EXPECT_EQ(Scene::ParseHex(""), 0u);
    EXPECT_EQ(Scene::ParseHex("zz"), 0u);
}

TEST(SceneSwitchesTest, OnlyARegularTriggerFileIsTaken) {
    TestSupport::TempDir dir;
    const std::filesystem::path file = dir.path() / "trigger";
    const std::filesystem::path target = dir.path() / "kept";
    const std::filesystem::path link = dir.path() / "link";
    std::ofstream{file} << "x";
    std::ofstream{target} << "x";
    std::filesystem::create_symlink(target, link);
    // Taking the trigger also removes the file, so one file fires once and the second call on the
    // same path returns false.
    EXPECT_TRUE(Scene::TakeTrigger(file.c_str()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(Scene::TakeTrigger(file.c_str()));
    // The link points to a regular file, yet it is refused, and both the link and its target must
    // survive the call. A check that followed links would accept it.
    EXPECT_FALSE(Scene::TakeTrigger(link.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(Scene::TakeTrigger(dir.path().c_str()));
    EXPECT_FALSE(Scene::TakeTrigger(nullptr));
}

// Guest memory for the constant hash: ranges that are wholly inside one
// block are mapped.
struct FakeGuest {
    std::map<u64, std::vector<u8>> blocks;
    // On failure nothing is copied, so the caller must not use the output buffer. A range that
    // runs across the end of one block fails even if another block starts right there.
    bool Read(u64 address, u64 size, u8* out) const {
        for (const auto& [start, bytes] : blocks) {
            if (address >= start && address + size <= start + bytes.size()) {
                std::memcpy(out, bytes.data() + (address - start), size);
                return true;
            }
        }
        return false;
    }
    // The reader captures this object by pointer, so it must not outlive the FakeGuest. It sees
    // later edits to the blocks, which the byte flips in the hash test rely on.
    Scene::GuestReader Reader() const {
        return [this](u64 a, u64 s, u8* o) { return Read(a, s, o); };
    }
};

AmdGpu::Buffer Sharp(u64 address, u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = records;
    return sharp;
}

TEST(ObjectMotionGateTest, TheConstantHashCoversOnlySmallObjectBlocks) {
    constexpr u64 At = 0x10'0000'0000ull;
    FakeGuest guest;
    guest.blocks[At] = std::vector<u8>(0x10000, 0x5A);
    // Guest memory is read afresh on each call, so calls before and after an edit can be compared.
    const auto hash = [&](std::vector<AmdGpu::Buffer> sharps) {
        return Scene::ConstantHash(sharps, guest.Reader());
    };
    const AmdGpu::Buffer object = Sharp(At, 16, 6);              // 96 bytes: hashed
    const AmdGpu::Buffer camera = Sharp(At + 0x1000, 16, 54);    // 864: skipped
    const AmdGpu::Buffer odd = Sharp(At + 0x2000, 16, 7);        // 112: skipped
    const AmdGpu::Buffer wide = Sharp(At + 0x3000, 32, 6);       // other stride: skipped
    const AmdGpu::Buffer unmapped = Sharp(At + 0x100000, 16, 6); // skipped
    // This is 16 bytes more than 16384 and still lies inside the mapped 0x10000 bytes, so its size
    // is what excludes it, not a failed read.
    const AmdGpu::Buffer stream = Sharp(At + 0x4000, 16, 1025);  // 16400: skipped
    const AmdGpu::Buffer large = Sharp(At + 0x5000, 16, 40);     // 640: bypass
    // Two results must stay distinct: 0 means that no buffer was hashed, while an empty optional
    // means the draw bypasses the hash altogether.
    EXPECT_EQ(hash({}), std::optional<u64>{0});
    const std::optional<u64> base = hash({object});
    ASSERT_TRUE(base.has_value());
    EXPECT_NE(*base, 0u);
    EXPECT_EQ(hash({object, camera, odd, wide, unmapped, stream}), base);
    // One bypassing buffer discards the whole result, wherever it stands in the list; the next
    // check puts it between two others.
    EXPECT_EQ(hash({object, large}), std::nullopt);
    EXPECT_EQ(hash({camera, large, object}), std::nullopt);
    // Offset 0x1000 is the camera block's first byte. The hash must stay equal, which shows that
    // skipped contents don't leak into it.
    guest.blocks[At][0x1000] ^= 1; // inside the camera block
    EXPECT_EQ(hash({object, camera}), base);
    guest.blocks[At][5] ^= 1; // inside the object block
    EXPECT_NE(hash({object}), base);
}

TEST(ObjectMotionGateTest, OnlyDrawsWhoseConstantsChangedSinceLastFramePass) {
    Motion::History history;
    // Every draw here shares this key, so draws within a frame can be told apart only by their
    // order.
    const Motion::History::GateKey key{0x1234, 0x55, 0, 36, 1, 0, 0};
    EXPECT_FALSE(Scene::GateChanged(history, key, 7)); // first seen
    EXPECT_FALSE(Scene::GateChanged(history, key, 9)); // second of the frame
    EXPECT_EQ(history.unchanged_draws, 2u);
    history.NextFrame();
    EXPECT_FALSE(Scene::GateChanged(history, key, 7)); // same constants
    // The n-th draw with a key is compared with the n-th one of the previous frame: 8 is checked
    // against 9, not against the 7 that opened that frame.
    EXPECT_TRUE(Scene::GateChanged(history, key, 8));  // the second one moved
    history.NextFrame();
    EXPECT_TRUE(Scene::GateChanged(history, key, 1));
    // A draw with no counterpart in the last frame counts as unchanged too: two in the first frame
    // plus the repeated 7 in the second make 3.
    EXPECT_EQ(history.unchanged_draws, 3u);
    history.NextFrame();
    history.NextFrame(); // a frame without the draw: not seen last frame
    EXPECT_FALSE(Scene::GateChanged(history, key, 2));
}

TEST(BeginMemoStatsTest, LinesAreDueEvery262144BeginsAndNameEveryCounter) {
    // The two counts are added, and a line is due when the sum is one short of a multiple of
    // 0x40000. 0x20000 + 0x1FFFF gives 0x3FFFF and is due; 0x3FFFE is not, nor is a sum of zero.
    EXPECT_TRUE(Rasterizer::MemoStatsDue(0x3FFFF, 0));
    EXPECT_TRUE(Rasterizer::MemoStatsDue(0x20000, 0x1FFFF));
    EXPECT_TRUE(Rasterizer::MemoStatsDue(0x7FFFF, 0));
    EXPECT_FALSE(Rasterizer::MemoStatsDue(0x3FFFE, 0));
    EXPECT_FALSE(Rasterizer::MemoStatsDue(0, 0));
    // The values are all different and are assigned by position, so reordering the fields of
    // MemoStats would show up as a wrong number in the text.
    const Rasterizer::MemoStats stats{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(Rasterizer::FormatMemoStats(stats, 10, 11),
              "Render state memo: 10 hits, 11 misses; texture sets: 1 hits, 2 misses\n"
              "  texture set misses: other key 3, generation 4, image check 5, other 6\n"
              "  scene proxies sampled directly: 7 bindings\n");
}

TEST(ConstantRingTest, UserDataNotesNameEveryWord) {
    Shader::Info info{};
    info.pgm_hash = 0xABCD;
    const std::array<u32, 3> words{0, 0x10, 0xFFFFFFFF};
    info.user_data = words;
    // The hash is padded to 16 digits while the words are not, and a zero word is still listed so
    // that the indices stay complete.
    EXPECT_EQ(FormatUserData(info), "ud 000000000000abcd: s0=0x0 s1=0x10 s2=0xffffffff");
}

// The memo keys hold exactly the registers the lookup reads: a colour key
// is kind 1, the 15 registers and the extent; a depth key kind 2, the eight
// depth registers, view, control, HTILE address and extent.
TEST(TargetMemoTest, KeysHoldTheTargetRegistersAndIndexTheTable) {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x1234;
    const TargetKey color = ColorTargetKey(buffer, 0x40);
    // 4 bytes of kind, 15 registers of 4 bytes and 4 bytes of extent make 68. The key is compared
    // as 64-bit words, so the kind fills the low half of word 0 and the first register its high
    // half.
    EXPECT_EQ(color.size, 68u);
    EXPECT_EQ(color.words[0], 1u | u64{0x1234} << 32);
    // The extent sits at byte 64, the low half of word 8; the unused high half must be zero.
    EXPECT_EQ(color.words[8], 0x40u);
    EXPECT_NE(ColorTargetKey(buffer, 0x41), color);
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->reg_array[0xA010] = 3;
    regs->reg_array[0xA005] = 0x100;
    regs->reg_array[0xA200] = 6;
    const TargetKey depth = DepthTargetKey(*regs, 7);
    // 4 bytes of kind, 32 of depth registers, 4 each for view and control, 8 of HTILE address and
    // 4 of extent make 56.
    EXPECT_EQ(depth.size, 56u);
    EXPECT_EQ(depth.words[0], 2u | u64{3} << 32);
    // The HTILE register is shifted left by 8 to form the address, so 0x100 becomes 0x10000. The
    // address starts at byte 44 and therefore straddles words 5 and 6.
    EXPECT_EQ(depth.words[5], 6u | u64{0x100 << 8} << 32); // control, HTILE low half
    EXPECT_EQ(depth.words[6], u64{7} << 32);               // HTILE high half, extent
    std::set<u32> indices;
    for (u32 base = 0; base < 256; ++base) {
        buffer.base_address = base;
        const u32 index = TargetMemoIndex(ColorTargetKey(buffer, 0));
        EXPECT_LT(index, TargetMemo::TableSize);
        indices.insert(index);
    }
    // The 256 keys differ only in their base address. Collisions are allowed, but an index that
    // largely ignored the address would fail here.
    EXPECT_GT(indices.size(), 32u);
}

} // namespace
