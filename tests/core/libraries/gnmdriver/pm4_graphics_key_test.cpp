// Keys from the real command processor: builder streams run through the
// command processor, and at each draw the key refreshed from its register
// file equals one refreshed from the same values set directly over the
// default state.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_builtin_programs.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::Testing::RecordingRasterizer;
using AmdGpu::Testing::RunGraphics;
using Shader::HwStage;
using Shader::SwStage;

// Indices into reg_array, in dwords. A register's number in a packet is relative to such a base:
// 0x242 in the stream below lands at 0xC242 because its range starts at 0xC000.
constexpr u32 ShBase = 0x2C00;
constexpr u32 CtxBase = 0xA000;

struct CommandBuffer {
    std::vector<u32> words;
    template <typename F>
    s32 Add(u32 reserved, F&& call) {
        // An offset, because resize may move the storage; the pointer given to call is good for
        // that call only.
        const std::size_t at = words.size();
        words.resize(at + reserved);
        return call(words.data() + at, reserved);
    }
};

// Keeps the register file as each draw sees it.
class SnapshotRasterizer : public RecordingRasterizer {
public:
    // Holds a reference to the live register file, which must outlive this object.
    explicit SnapshotRasterizer(const AmdGpu::Regs& regs) : regs{regs} {}
    void Draw(bool indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) override {
        RecordingRasterizer::Draw(indexed, index_offset, prepared);
        // A copy, because later packets overwrite the file. It goes on the heap as the registers
        // span at least 0xC243 dwords, about 199 KB.
        snapshots.push_back(std::make_unique<AmdGpu::Regs>(regs));
    }
    const AmdGpu::Regs& regs;
    std::vector<std::unique_ptr<AmdGpu::Regs>> snapshots;
};

// The built-in programs' trailers are read where they were placed; the
// test's own records point at addresses with made-up trailers.
class Programs : public Vulkan::ProgramSource {
public:
    Programs() {
        fs.mrt_mask = 1;
        fs.sw_stage = SwStage::Fragment;
        vs.sw_stage = SwStage::Vertex;
    }
    // Derives the key from the program hash and hardware stage without compiling anything. The
    // module is a made-up handle that must not reach Vulkan; setting its low bit keeps it non-null
    // even for a hash of 0. The stage goes into the top byte of stage_key.
    Vulkan::StageProgram GetProgram(Vulkan::PipelineSelection&, HwStage hw, SwStage sw,
                                    const Vulkan::ShaderParams& params,
                                    Shader::Backend::Bindings&) override {
        Vulkan::StageProgram p;
        p.info = sw == SwStage::Fragment ? &fs : &vs;
        p.module = vk::ShaderModule{reinterpret_cast<VkShaderModule>(params.hash | 1)};
        p.stage_key = params.hash ^ (u64(hw) << 56);
        return p;
    }
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        const u64 builtin_low = Builtin::PixelShaderAddress(0);
        if (address >= builtin_low && address < builtin_low + 0x1000) {
            return ProgramSource::FindBinaryInfo(address);
        }
        // The map keeps its elements in place, so trailers handed out earlier stay valid. The hash
        // is the low half of the address, so the stream and the direct registers get the same one
        // for the same program.
        auto& t = made_up[address];
        std::memcpy(t.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
        t.length_word = 16u << 10;
        t.hash_lo = u32(address);
        return &t;
    }
    Shader::Info fs;
    Shader::Info vs;
    std::map<u64, AmdGpu::ShaderBinaryTrailer> made_up;
};

// The register file after the default state builder alone, run on a command processor of its own.
// The registers are copied out because lp ends with the function.
std::unique_ptr<AmdGpu::Regs> DefaultState() {
    CommandBuffer cb;
    cb.Add(256, sceGnmDrawInitDefaultHardwareState350);
    auto lp = std::make_unique<AmdGpu::Liverpool>();
    RecordingRasterizer raster;
    lp->rasterizer = &raster;
    EXPECT_TRUE(RunGraphics(*lp, cb.words));
    return std::make_unique<AmdGpu::Regs>(lp->regs);
}

// The registers the vertex and pixel records name.
void SetVertex(AmdGpu::Regs& regs, const u32* r) {
    auto& a = regs.reg_array;
    // The indices are written out here, apart from the builders, so that a wrong register in a
    // builder can show up as a differing key.
    a[ShBase + 0x48] = r[0];
    a[ShBase + 0x49] = r[1];
    a[ShBase + 0x4A] = r[2];
    a[ShBase + 0x4B] = r[3];
    a[CtxBase + 0x1B1] = r[4];
    a[CtxBase + 0x1C3] = r[5];
    a[CtxBase + 0x207] = r[6];
}
// Takes twelve words, and the context registers are scattered: r[9] goes to 0x1B8 and r[11] back
// down to 0x08F.
void SetPixel(AmdGpu::Regs& regs, const u32* r) {
    auto& a = regs.reg_array;
    a[ShBase + 0x08] = r[0];
    a[ShBase + 0x09] = r[1];
    a[ShBase + 0x0A] = r[2];
    a[ShBase + 0x0B] = r[3];
    a[CtxBase + 0x1C4] = r[4];
    a[CtxBase + 0x1C5] = r[5];
    a[CtxBase + 0x1B3] = r[6];
    a[CtxBase + 0x1B4] = r[7];
    a[CtxBase + 0x1B6] = r[8];
    a[CtxBase + 0x1B8] = r[9];
    a[CtxBase + 0x203] = r[10];
    a[CtxBase + 0x08F] = r[11];
}

struct Refreshed {
    bool ok;
    Vulkan::GraphicsPipelineKey key;
    std::array<Shader::RuntimeInfo, 6> infos;
};

// Builder and selection are new each time, so nothing in them carries over from an earlier key.
Refreshed Refresh(Programs& programs, const AmdGpu::Regs& regs) {
    Vulkan::GraphicsKeyBuilder builder{Vulkan::GraphicsKeyDevice{}, programs};
    Vulkan::PipelineSelection selection;
    selection.regs = &regs;
    const bool ok = builder.RefreshGraphicsKey(selection);
    return {ok, selection.key, selection.runtime_infos};
}

// Three draws in one stream: the first programs, then a new vertex program with the pixel program
// kept, then the embedded pair. Each draw is checked against the default state with just that
// draw's records written over it, so state left behind by an earlier draw would show if it reached
// the key.
TEST(Pm4GraphicsKey, DrawsMatchDirectlySetRegisters) {
    const std::vector<u32> vs = {0x00123400, 0, 0x000C0041, 0x4, 0x0, 0x4, 0x5};
    std::vector<u32> ps = {0x00123500, 0, 0x000C0002, 0x4, 0x0, 0x4, 0x2, 0x2, 0x1, 0, 0x10, 0xF};
    const std::vector<u32> vs2 = {0x00123600, 0, 0x3F, 0x8, 0x0, 0x4, 0x0};

    CommandBuffer cb;
    ASSERT_EQ(cb.Add(256, sceGnmDrawInitDefaultHardwareState350), 256);
    // Triangle lists: the default state leaves the primitive type at none,
    // which no pipeline can draw.
    ASSERT_EQ(cb.Add(3,
                     [](u32* b, u32) {
                         b[0] = 0xC0017900; // SET_UCONFIG_REG, two body words
                         b[1] = 0x242;      // VGT_PRIMITIVE_TYPE
                         b[2] = 4;
                         return 0;
                     }),
              0);
    ASSERT_EQ(cb.Add(29, [&](u32* b, u32 s) { return sceGnmSetVsShader(b, s, vs.data(), 0); }), 0);
    ASSERT_EQ(cb.Add(40, [&](u32* b, u32 s) { return sceGnmSetPsShader(b, s, ps.data()); }), 0);
    ASSERT_EQ(cb.Add(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0); }), 0);
    ASSERT_EQ(cb.Add(29, [&](u32* b, u32 s) { return sceGnmSetVsShader(b, s, vs2.data(), 0); }), 0);
    ASSERT_EQ(cb.Add(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0); }), 0);
    ASSERT_EQ(cb.Add(29, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 0, 0); }), 0);
    ASSERT_EQ(cb.Add(40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 1, 0); }), 0);
    ASSERT_EQ(cb.Add(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0); }), 0);

    auto lp = std::make_unique<AmdGpu::Liverpool>();
    SnapshotRasterizer raster{lp->regs};
    lp->rasterizer = &raster;
    ASSERT_TRUE(RunGraphics(*lp, cb.words));
    ASSERT_EQ(raster.snapshots.size(), 3u);

    const auto defaults = DefaultState();
    std::array<std::unique_ptr<AmdGpu::Regs>, 3> direct;
    for (auto& d : direct) {
        d = std::make_unique<AmdGpu::Regs>(*defaults);
    }
    SetVertex(*direct[0], vs.data());
    SetPixel(*direct[0], ps.data());
    SetVertex(*direct[1], vs2.data());
    // The stream sets no new pixel program before the second draw, so the first one must still be
    // in force.
    SetPixel(*direct[1], ps.data());
    SetVertex(*direct[2], Builtin::GetRecords().vertex.data());
    SetPixel(*direct[2], Builtin::GetRecords().pixel[1].data());

    Programs programs;
    for (std::size_t i = 0; i < 3; ++i) {
        // The draw packet sets the primitive and index registers itself.
        direct[i]->reg_array[0xC242] = raster.snapshots[i]->reg_array[0xC242];
        const Refreshed from_stream = Refresh(programs, *raster.snapshots[i]);
        const Refreshed from_direct = Refresh(programs, *direct[i]);
        ASSERT_TRUE(from_stream.ok) << i;
        ASSERT_TRUE(from_direct.ok) << i;
        EXPECT_EQ(from_stream.key, from_direct.key) << i;
        // Compares raw bytes, so members added later are covered too, but padding also counts.
        EXPECT_EQ(std::memcmp(&from_stream.infos, &from_direct.infos, sizeof(from_stream.infos)), 0)
            << i;
    }
    // The vertex program and its register count change between draws 0 and 1.
    const Refreshed first = Refresh(programs, *raster.snapshots[0]);
    const Refreshed second = Refresh(programs, *raster.snapshots[1]);
    // Guards against keys that match merely because they never change.
    EXPECT_NE(first.key, second.key);
    // The low six bits of the third record word give the count in fours, less one: 0x41 holds 1,
    // so (1 + 1) * 4 = 8, and 0x3F gives 64 * 4 = 256.
    EXPECT_EQ(first.infos[std::size_t(SwStage::Vertex)].num_allocated_vgprs(), 8u);
    EXPECT_EQ(second.infos[std::size_t(SwStage::Vertex)].num_allocated_vgprs(), 256u);
    // The embedded programs are keyed by their trailers' fixed hashes.
    const Refreshed embedded = Refresh(programs, *raster.snapshots[2]);
    EXPECT_EQ(embedded.key.stage_keys[std::size_t(SwStage::Vertex)],
              Builtin::ProgramHashes[2] ^ (u64(HwStage::vs) << 56));
    // No stage term here: the fragment's hardware stage has the value 0, so the key is the bare
    // hash.
    EXPECT_EQ(embedded.key.stage_keys[std::size_t(SwStage::Fragment)], Builtin::ProgramHashes[1]);
}

} // namespace
