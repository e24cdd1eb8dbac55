// Resource discovery on hand-built IR: each recognised descriptor rewrite,
// the order between them, and descriptors that cannot be traced.

#include <functional>

#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader::IR::Test {
namespace {

using Optimization::ResourceDiscoverPass;
using Optimization::ResourceList;
using Optimization::SharpPatchKind;

class Discovery : public IrFixture {
protected:
    Discovery() : block{NewBlock()}, ir{*block} { program.blocks.push_back(block); }

    U32 User(u32 reg) { return ir.GetUserData(static_cast<ScalarReg>(reg)); }
    // A V# of user-data registers base..base+3, with dword i replaced by
    // rewrite(i, source) when given.
    std::array<Value, 4> Dwords(u32 base) {
        return {User(base), User(base + 1), User(base + 2), User(base + 3)};
    }
    Value Composite(const std::array<Value, 4>& d) {
        return ir.CompositeConstruct(d[0], d[1], d[2], d[3]);
    }
    Inst* Load(const Value& sharp) {
        const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        return ir.LoadBufferU32(1, sharp, address, {}).Inst();
    }
    ResourceList Run() { return ResourceDiscoverPass(program, profile); }

    Block* block;
    IREmitter ir;
    Program program;
    Profile profile;
};

TEST_F(Discovery, EmptyProgram) {
    ir.SetVectorReg(static_cast<VectorReg>(0), ir.Imm32(1u));
    EXPECT_TRUE(Run().empty());
}

// Two loads through one V# give two entries whose dwords are the user data.
TEST_F(Discovery, PlainBuffer) {
    const auto d = Dwords(4);
    const Value sharp = Composite(d);
    Inst* a = Load(sharp);
    Inst* b = Load(sharp);
    const ResourceList list = Run();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].inst, a);
    EXPECT_EQ(list[1].inst, b);
    for (const auto& entry : list) {
        EXPECT_EQ(entry.sharp.num_values, 4u);
        EXPECT_EQ(entry.sharp.patch, SharpPatchKind::None);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(entry.sharp.values[i], d[i]);
        }
    }
}

// Each buffer rewrite: the recorded kind, operand and traced dwords.
TEST_F(Discovery, BufferShapes) {
    const auto d = Dwords(0);
    // StridePatch: dword 1 = x | 0x00100000, seen through ReadFirstLane.
    auto stride = d;
    stride[1] = ir.BitwiseOr(U32{d[1]}, ir.Imm32(0x00100000u));
    stride[0] = ir.ReadFirstLane(U32{d[0]}, ir.Imm1(true));
    Load(Composite(stride));
    // ClearStrideAndPatchRecords: dword 1 & 0xFFFF, dword 2 << 3.
    auto clear = d;
    clear[1] = ir.BitwiseAnd(U32{d[1]}, ir.Imm32(0xFFFFu));
    clear[2] = ir.ShiftLeftLogical(U32{d[2]}, ir.Imm32(3u));
    Load(Composite(clear));
    // InlineCbuf: dword 0 = k + GetPcLo(pc); it wins over StridePatch.
    auto cbuf = stride;
    cbuf[0] = ir.IAdd(ir.Imm32(0x40u), ir.GetPcLo(ir.Imm32(0x1000u)));
    Load(Composite(cbuf));

    const ResourceList list = Run();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].sharp.patch, SharpPatchKind::StridePatch);
    EXPECT_EQ(list[0].sharp.patch_imm, 0x00100000u);
    EXPECT_EQ(list[0].sharp.values[0], d[0]);
    EXPECT_EQ(list[0].sharp.values[1], d[1]);
    EXPECT_EQ(list[1].sharp.patch, SharpPatchKind::ClearStrideAndPatchRecords);
    EXPECT_EQ(list[1].sharp.patch_imm, 3u);
    EXPECT_EQ(list[1].sharp.values[1], d[1]);
    EXPECT_EQ(list[1].sharp.values[2], d[2]);
    EXPECT_EQ(list[2].sharp.patch, SharpPatchKind::InlineCbuf);
    EXPECT_EQ(list[2].sharp.values[0], Value{0x1040u});
    EXPECT_EQ(list[2].sharp.values[1], Value{0u});
}

// A T# whose type and dword 4 are rewritten to view a cube as an array, and
// each sampler rewrite in turn.
TEST_F(Discovery, ImageAndSamplerShapes) {
    const auto lo = Dwords(0);
    const auto hi = Dwords(4);
    auto t_hi = hi;
    auto t_lo = lo;
    t_lo[3] = ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(U32{lo[3]}, ir.Imm32(0x0FFFFFFFu)));
    t_hi[0] = ir.BitwiseOr(User(12), ir.BitwiseAnd(U32{hi[0]}, ir.Imm32(0xFFFFE000u)));
    const Value handle = ir.ImageHandle(Composite(t_lo), Composite(t_hi));

    const auto s = Dwords(8);
    const U32 m = User(13);
    const U32 w = U32{s[0]};
    const std::vector<std::pair<Value, SharpPatchKind>> samplers = {
        {ir.Select(ir.IEqual(ir.BitFieldExtract(m, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u)),
                   ir.BitwiseAnd(w, ir.Imm32(0xFFFFF1FFu)), w),
         SharpPatchKind::DisableAnisoLod0},
        {ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), w), SharpPatchKind::ForceClampToWrap},
        {ir.BitwiseOr(ir.Imm32(0x12u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), w)),
         SharpPatchKind::ForceClampToLastTexel},
        {ir.BitwiseAnd(w, ir.Imm32(0xFFF8F1FFu)), SharpPatchKind::ClearAnisoRatioAndThreshold},
        {w, SharpPatchKind::None},
    };
    const Value coord = ir.Imm32(0.0f);
    for (const auto& [dword0, kind] : samplers) {
        auto sampler = s;
        sampler[0] = dword0;
        (void)ir.ImageSampleRaw(handle, Composite(sampler), coord, coord, coord, coord, {});
    }
    (void)ir.ImageRead(handle, coord, ir.Imm32(0u), ir.Imm32(0u), {});

    const ResourceList list = Run();
    ASSERT_EQ(list.size(), samplers.size() + 1);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].sharp.num_values, 8u);
        EXPECT_EQ(list[i].sharp.patch, SharpPatchKind::CubeTo2DArray);
        EXPECT_EQ(list[i].sharp.values[3], lo[3]);
        EXPECT_EQ(list[i].sharp.values[4], hi[0]);
    }
    for (size_t i = 0; i < samplers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].sampler.patch, samplers[i].second);
        EXPECT_EQ(list[i].sampler.values[0], s[0]);
    }
    EXPECT_EQ(list[0].sampler.patch_value, Value{m});
    EXPECT_EQ(list.back().sampler.num_values, 0u); // a read has no sampler
}

// Constant-buffer reads that feed a descriptor are marked; data-ring
// accesses are listed without descriptors.
TEST_F(Discovery, MarksAndDataRing) {
    const Value table = ir.CompositeConstruct(User(0), User(1), User(2), User(3));
    std::array<Value, 4> d;
    for (u32 i = 0; i < 4; ++i) {
        d[i] = ir.ReadConstBuffer(table, ir.Imm32(i));
    }
    Load(Composite(d));
    (void)ir.LoadShared(32, false, ir.Imm32(0u), true);
    (void)ir.LoadShared(32, false, ir.Imm32(0u), false);
    (void)ir.DataAppend(ir.Imm32(0u));
    const ResourceList list = Run();
    // The four constant-buffer reads themselves are buffer instructions.
    ASSERT_EQ(list.size(), 7u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(d[i].Inst()->Flags<BufferInstInfo>().reads_sharp, 1u);
    }
    EXPECT_EQ(list[5].inst->GetOpcode(), Opcode::LoadSharedU32);
    EXPECT_EQ(list[5].sharp.num_values, 0u);
    EXPECT_EQ(list[6].inst->GetOpcode(), Opcode::DataAppend);
}

// A descriptor dword computed by arithmetic that is no known rewrite stops
// the translation; so does the stride rewrite with a non-immediate operand.
TEST_F(Discovery, UntracedDescriptorStops) {
    using Rewrite = std::function<Value(IREmitter&, const U32&)>;
    const Rewrite rewrites[] = {
        [](IREmitter& e, const U32& x) { return e.IAdd(x, e.Imm32(4u)); },
        [](IREmitter& e, const U32& x) {
            return e.BitwiseOr(x, e.GetUserData(static_cast<ScalarReg>(9)));
        },
    };
    for (const Rewrite& rewrite : rewrites) {
        Pools local;
        Block* b = local.block_pool.Create(local.inst_pool);
        IREmitter e{*b};
        Program p;
        p.blocks.push_back(b);
        std::array<Value, 4> d;
        for (u32 i = 0; i < 4; ++i) {
            d[i] = e.GetUserData(static_cast<ScalarReg>(i));
        }
        d[1] = rewrite(e, U32{d[1]});
        const Value address = e.CompositeConstruct(e.Imm32(0u), e.Imm32(0u), e.Imm32(0u));
        (void)e.LoadBufferU32(1, e.CompositeConstruct(d[0], d[1], d[2], d[3]), address, {});
        EXPECT_EXIT((void)ResourceDiscoverPass(p, profile), ::testing::ExitedWithCode(23),
                    "not a known rewrite");
    }
}

} // namespace
} // namespace Shader::IR::Test
