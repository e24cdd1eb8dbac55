// Wave64 emulation, hardware-intrinsic lowering and the interpolated-integer
// fix, checked with IrEval: lane operations run within 32-lane host
// subgroups, and the class tests against a value of every class.

#include <algorithm>
#include <bit>
#include <bitset>

#include "ir_eval.h"
#include "ir_verifier.h"
#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

// The program's invariants hold after a pass.
void ExpectWaveSound(Program& program) {
    // Each verifier message becomes its own non-fatal failure, so a broken program reports its
    // whole list and the test still goes on to evaluate it.
    for (const std::string& error : Verify(program)) {
        ADD_FAILURE() << error;
    }
}

constexpr VectorReg WaveVr(u32 n) {
    return static_cast<VectorReg>(n);
}

// The defaults describe one compute workgroup of 64 invocations on a device with 32-lane
// subgroups, the case the wave64 lowering handles. Tests that need another shape copy runtime_info
// or profile and change the copy. The passes report through info, so a program has to point at it
// before a pass runs.
class Wave64 : public IrFixture {
protected:
    Wave64() {
        info.sw_stage = SwStage::Compute;
        info.hw_stage = HwStage::cs;
        program.info = &info;
        runtime_info.hw_stage = HwStage::cs;
        // 1020 is not a multiple of 8, so the sizes expected below include 4 bytes of padding up
        // to 1024.
        runtime_info.hw.cs_info.shared_memory_size = 1020;
        runtime_info.hw.cs_info.workgroup_size = {64, 1, 1};
        profile.subgroup_size = 32;
    }
    Block* Add() {
        Block* block = NewBlock();
        // The block is entered in both the block list and the syntax list, because the wave64
        // lowering is tested against control flow as well as instructions. Tests that run only the
        // hardware-intrinsic lowering can leave the syntax list empty.
        program.blocks.push_back(block);
        program.syntax_list.push_back(
            {.data = {.block = block}, .type = AbstractSyntaxNode::Type::Block});
        return block;
    }
    // 64 lanes in two host subgroups, each lane its own invocation index and
    // v0 = lane * 3 + 1, v4 = lane.
    IrEval Eval(u32 subgroup_size = 32) {
        IrEval eval{64};
        eval.SetSubgroupSize(subgroup_size);
        for (u32 lane = 0; lane < 64; ++lane) {
            auto& r = eval.Registers(lane);
            // The value differs in every lane, so a read from the wrong lane shows up in the
            // result: lane 37 holds 112 and lane 5 holds 16.
            r.vgpr[0] = lane * 3 + 1;
            r.vgpr[4] = lane;
            // The lowered code finds a lane's place in the guest wave from its invocation index,
            // since a host subgroup only numbers its own lanes. Without this input the lanes could
            // not be told apart across subgroups.
            r.attributes[{u32(Attribute::LocalInvocationIndex), 0}] = lane;
        }
        return eval;
    }
    void Lower() { Optimization::LowerWave64BallotPass(program, runtime_info, profile); }
    // Counts by opcode in a single block, which lets a test check the shape of the lowered code
    // apart from the values it computes.
    static u32 Count(const Block& block, Opcode op) {
        return u32(
            std::ranges::count_if(block, [&](const Inst& i) { return i.GetOpcode() == op; }));
    }

    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    Program program;
};

TEST_F(Wave64, ReadLane) {
    Block* block = Add();
    IREmitter ir{*block};
    ir.SetVectorReg(WaveVr(1), ir.ReadLane(ir.GetVectorReg(WaveVr(0)), ir.Imm32(37u)));

    // Unlowered, a 32-lane subgroup has no lane 37.
    IrEval before = Eval();
    // The evaluation runs before Lower() because the pass rewrites this same block in place.
    before.Run(*block);
    EXPECT_NE(before.Registers(0).vgpr[1], 37u * 3 + 1);

    Lower();
    ExpectWaveSound(program);
    // 8 bytes per guest wave behind the guest's 1020, aligned to 8.
    EXPECT_EQ(info.extra_shared_memory_size, 1024u + 8 - 1020);
    IrEval eval = Eval();
    eval.Run(*block);
    for (u32 lane = 0; lane < 64; ++lane) {
        // Lanes 0..31 sit in a different host subgroup from lane 37, so they can only get 112
        // through shared memory.
        EXPECT_EQ(eval.Registers(lane).vgpr[1], 37u * 3 + 1) << "lane " << lane;
    }
}

// The same lowering over narrower host subgroups, with two guest waves.
TEST_F(Wave64, ReadLaneAndBallotOnNarrowSubgroups) {
    for (const u32 size : {32u, 16u, 8u}) {
        SCOPED_TRACE(size);
        // Each width needs a fresh program, since the pass rewrites the block. The fixture's info
        // is reused, so the size checked below must be set by each run and not added to the
        // previous one.
        Program p;
        p.info = &info;
        Block* block = NewBlock();
        p.blocks = {block};
        p.syntax_list = {{.data = {.block = block}, .type = AbstractSyntaxNode::Type::Block}};
        IREmitter ir{*block};
        ir.SetVectorReg(WaveVr(1), ir.ReadLane(ir.GetVectorReg(WaveVr(0)), ir.Imm32(41u)));
        // The test is true for lanes with bit 0 set and bit 2 clear: 1, 3, 9, 11 and so on. That
        // is 0x0A in each byte of the mask, so every host subgroup contributes set bits even at 8
        // lanes.
        const U1 pick =
            ir.IEqual(ir.BitwiseAnd(ir.GetVectorReg(WaveVr(4)), ir.Imm32(5u)), ir.Imm32(1u));
        // The 64-bit ballot is split so that it fits 32-bit registers: element 0 covers lanes
        // 0..31 and element 1 covers lanes 32..63.
        const Value halves = ir.UnpackUint2x32(ir.Ballot(pick));
        ir.SetVectorReg(WaveVr(2), U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(WaveVr(3), U32{ir.CompositeExtract(halves, 1)});
        RuntimeInfo rt = runtime_info;
        // 128 invocations make two guest waves that share one block of shared memory, so the slots
        // of one wave must not overlap those of the other.
        rt.hw.cs_info.workgroup_size = {128, 1, 1};
        Profile pr = profile;
        pr.subgroup_size = size;
        Optimization::LowerWave64BallotPass(p, rt, pr);
        ExpectWaveSound(p);
        // The ballot has to be put together without 64-bit shared loads at each of the three
        // widths.
        EXPECT_EQ(Count(*block, Opcode::LoadSharedU64), 0u);
        // The workgroup needs one 4-byte slot per host subgroup: 4, 8 or 16 slots for widths 32,
        // 16 and 8. With the padding this gives 20, 36 and 68 extra bytes.
        EXPECT_EQ(info.extra_shared_memory_size, 1024u + 4 * (128 / size) - 1020);

        IrEval eval{64};
        eval.SetSubgroupSize(size);
        u64 mask[2] = {0, 0};
        // Lanes 0..63 of the evaluated wave stand for guest wave 1 of the
        // workgroup (invocations 64..127).
        for (u32 lane = 0; lane < 64; ++lane) {
            auto& r = eval.Registers(lane);
            r.vgpr[0] = lane * 3 + 1;
            r.vgpr[4] = lane;
            r.attributes[{u32(Attribute::LocalInvocationIndex), 0}] = 64 + lane;
            // The comparison is widened to u64 before the shift, because lanes 32 and up would
            // shift past the end of a 32-bit integer.
            mask[1] |= u64((lane & 5) == 1) << lane;
        }
        eval.Run(*block);
        for (u32 lane = 0; lane < 64; ++lane) {
            EXPECT_EQ(eval.Registers(lane).vgpr[1], 41u * 3 + 1) << "lane " << lane;
            EXPECT_EQ(eval.Registers(lane).vgpr[2], u32(mask[1])) << "lane " << lane;
            EXPECT_EQ(eval.Registers(lane).vgpr[3], u32(mask[1] >> 32)) << "lane " << lane;
        }
    }
}

// A partial wave of 40 lanes over narrow subgroups: lane writes and mask
// reads by the lane's place in the wave, lane reads by a lane number held
// in a register, the first lane, and a ballot whose missing subgroups
// count as empty.
TEST_F(Wave64, LaneOperationsOfAPartialWave) {
    constexpr u32 LANES = 40;
    // The mask has bits only in its low 40, matching the lane count. Its lowest digit is 0xD, so
    // lanes 0, 2 and 3 read 1 and lane 1 reads 0.
    constexpr u64 MASK = 0x00A5'F00F'1E2Dull;
    for (const u32 size : {8u, 16u, 32u}) {
        SCOPED_TRACE(size);
        Program p;
        p.info = &info;
        Block* block = NewBlock();
        p.blocks = {block};
        p.syntax_list = {{.data = {.block = block}, .type = AbstractSyntaxNode::Type::Block}};
        IREmitter ir{*block};
        const U32 v0 = ir.GetVectorReg(WaveVr(0));
        // The lane number comes from a register, so the pass cannot work out at compile time which
        // host subgroup owns the lane.
        const U32 lane = ir.GetScalarReg(static_cast<ScalarReg>(8));
        ir.SetVectorReg(WaveVr(1), ir.ReadLane(v0, lane));
        // With the condition true in every lane, the first active lane is lane 0 and the result is
        // 0 * 3 + 1 = 1 throughout the wave.
        ir.SetVectorReg(WaveVr(2), ir.ReadFirstLane(v0, ir.Imm1(true)));
        // The result is v0 with 99 put in lane 37 only; the other lanes keep their own value.
        ir.SetVectorReg(WaveVr(3), ir.WriteLane(v0, ir.Imm32(99u), lane));
        const U1 bit = ir.InverseBallot(ir.Imm64(MASK));
        // A U1 cannot be stored in a vector register directly, so Select turns the lane's mask bit
        // into 1 or 0.
        ir.SetVectorReg(WaveVr(5), U32{ir.Select(bit, ir.Imm32(1u), ir.Imm32(0u))});
        const Value halves = ir.UnpackUint2x32(ir.Ballot(ir.Imm1(true)));
        ir.SetVectorReg(WaveVr(6), U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(WaveVr(7), U32{ir.CompositeExtract(halves, 1)});
        RuntimeInfo rt = runtime_info;
        rt.hw.cs_info.workgroup_size = {LANES, 1, 1};
        Profile pr = profile;
        pr.subgroup_size = size;
        Optimization::LowerWave64BallotPass(p, rt, pr);
        ExpectWaveSound(p);
        for (const Opcode op :
             {Opcode::ReadLane, Opcode::ReadFirstLane, Opcode::WriteLane, Opcode::InverseBallot}) {
            // One ReadLane may remain after lowering, but the other three operations must be gone
            // from the block.
            EXPECT_LE(Count(*block, op), op == Opcode::ReadLane ? 1u : 0u) << NameOf(op);
        }
        // Subgroup slots, then 64 lane slots per wave.
        EXPECT_EQ(info.extra_shared_memory_size, 1024u + 4 * (64 / size) + 256 - 1020);

        // With 40 lanes the last subgroup can be short or absent: at width 32 the second one holds
        // only lanes 32..39, and at width 8 three of the eight slots have no subgroup to write
        // them.
        IrEval eval{LANES};
        eval.SetSubgroupSize(size);
        for (u32 l = 0; l < LANES; ++l) {
            auto& r = eval.Registers(l);
            r.vgpr[0] = l * 3 + 1;
            // Every lane holds the same number, as a scalar register requires. Lane 37 falls in
            // the last populated subgroup at all three widths.
            r.sgpr[8] = 37;
            r.attributes[{u32(Attribute::LocalInvocationIndex), 0}] = l;
        }
        eval.Run(*block);
        for (u32 l = 0; l < LANES; ++l) {
            const auto& r = eval.Registers(l);
            EXPECT_EQ(r.vgpr[1], 37u * 3 + 1) << "lane " << l;
            EXPECT_EQ(r.vgpr[2], 1u) << "lane " << l;
            EXPECT_EQ(r.vgpr[3], l == 37 ? 99u : l * 3 + 1) << "lane " << l;
            EXPECT_EQ(r.vgpr[5], (MASK >> l) & 1) << "lane " << l;
            EXPECT_EQ(r.vgpr[6], 0xFFFFFFFFu) << "lane " << l;
            // Lanes 32..39 give the low 8 bits of the upper half. Bits for lanes 40..63 must be 0,
            // so a slot without a subgroup cannot leave stale data in the mask.
            EXPECT_EQ(r.vgpr[7], 0xFFu) << "lane " << l;
        }
    }
}

TEST_F(Wave64, BallotAndLaneNumbering) {
    Block* block = Add();
    IREmitter ir{*block};
    const U32 lane = ir.GetVectorReg(WaveVr(4));
    // Multiples of 3 give different halves, 0x49249249 for lanes 0..31 and 0x92492492 for lanes
    // 32..63, so swapped halves would fail.
    const U1 pick = ir.IEqual(ir.IMod(lane, ir.Imm32(3u)), ir.Imm32(0u));
    const Value halves = ir.UnpackUint2x32(ir.Ballot(pick));
    const U32 low{ir.CompositeExtract(halves, 0)};
    const U32 high{ir.CompositeExtract(halves, 1)};
    ir.SetVectorReg(WaveVr(2), low);
    ir.SetVectorReg(WaveVr(3), high);
    // The mbcnt idiom: picked lanes below this one.
    const U32 below_lo = ir.MaskedBitCount(low, ir.Imm32(0u), false);
    ir.SetVectorReg(WaveVr(5), ir.MaskedBitCount(high, below_lo, true));
    Lower();
    // Only the wave64 pass has run here, so it must replace both bit counts itself: a host
    // subgroup's mask knows nothing of the lanes in the other subgroup.
    EXPECT_EQ(Count(*block, Opcode::MaskedBitCount32), 0u);

    u64 mask = 0;
    for (u32 l = 0; l < 64; l += 3) {
        mask |= u64{1} << l;
    }
    IrEval eval = Eval();
    eval.Run(*block);
    for (u32 l = 0; l < 64; ++l) {
        EXPECT_EQ(eval.Registers(l).vgpr[2], u32(mask)) << "lane " << l;
        EXPECT_EQ(eval.Registers(l).vgpr[3], u32(mask >> 32)) << "lane " << l;
        // The mask keeps the bits strictly below the lane, so a picked lane does not count itself
        // and lane 0 expects 0.
        EXPECT_EQ(eval.Registers(l).vgpr[5], std::popcount(mask & ((u64{1} << l) - 1)));
    }
}

TEST_F(Wave64, LeftAloneWhereItCannotOrNeedNotRun) {
    // Builds the same cross-lane read as the ReadLane test but leaves the syntax list to the
    // caller, since control flow is what sets the last case apart.
    const auto build = [&](Program& p, Block* block) {
        p.info = &info;
        p.blocks = {block};
        IREmitter ir{*block};
        ir.SetVectorReg(WaveVr(1), ir.ReadLane(ir.GetVectorReg(WaveVr(0)), ir.Imm32(37u)));
    };
    // A 64-wide device, a small workgroup, and a ReadLane inside a loop that
    // lanes leave at different times.
    const auto untouched = [&](Program& p, const RuntimeInfo& rt, const Profile& pr) {
        Optimization::LowerWave64BallotPass(p, rt, pr);
        // The original ReadLane must still be there and no shared load may appear, which shows
        // that the pass did not rewrite the block halfway.
        EXPECT_EQ(Count(*p.blocks[0], Opcode::ReadLane), 1u);
        EXPECT_EQ(Count(*p.blocks[0], Opcode::LoadSharedU32), 0u);
    };
    Program wide;
    build(wide, NewBlock());
    wide.syntax_list = {
        {.data = {.block = wide.blocks[0]}, .type = AbstractSyntaxNode::Type::Block}};
    Profile wide_profile = profile;
    // A 64-lane host subgroup already holds the whole guest wave, so the read needs no help from
    // shared memory.
    wide_profile.subgroup_size = 64;
    untouched(wide, runtime_info, wide_profile);

    Program small;
    build(small, NewBlock());
    small.syntax_list = wide.syntax_list;
    // The copied list still names the block of the first program, so it is pointed at this
    // program's own block before the pass runs.
    small.syntax_list[0].data.block = small.blocks[0];
    RuntimeInfo small_rt = runtime_info;
    // 32 invocations fit in one 32-lane host subgroup, so nothing has to cross a subgroup
    // boundary.
    small_rt.hw.cs_info.workgroup_size = {32, 1, 1};
    untouched(small, small_rt, profile);

    Program looped;
    build(looped, NewBlock());
    AbstractSyntaxNode loop{.type = AbstractSyntaxNode::Type::Loop};
    Block* merge = NewBlock();
    loop.data.loop = {looped.blocks[0], looped.blocks[0], merge};
    AbstractSyntaxNode repeat{.type = AbstractSyntaxNode::Type::Repeat};
    IREmitter looped_ir{*looped.blocks[0]};
    // The repeat condition depends on the invocation's own id, so lanes disagree about it.
    // Shared-memory exchange needs the subgroups to arrive together, which such a loop cannot
    // promise.
    const U1 first_lane_again = looped_ir.IEqual(
        looped_ir.GetAttributeU32(Attribute::LocalInvocationId, 0), looped_ir.Imm32(0u));
    repeat.data.repeat = {first_lane_again, looped.blocks[0], merge};
    looped.syntax_list = {
        loop,
        {.data = {.block = looped.blocks[0]}, .type = AbstractSyntaxNode::Type::Block},
        repeat};
    untouched(looped, runtime_info, profile);
    // The three cases share one info, so a single check shows that none of them asked for extra
    // shared memory.
    EXPECT_EQ(info.extra_shared_memory_size, 0u);
}

// One lane per GCN class, in mask-bit order.
constexpr u32 CLASS_VALUES[10] = {
    0x7F800001, // signalling NaN
    0x7FC00000, // quiet NaN
    0xFF800000, // -inf
    0xBF800000, // -1
    0x80000001, // negative denormal
    0x80000000, // -0
    0x00000000, // +0
    0x00000001, // positive denormal
    0x3F800000, // 1
    0x7F800000, // +inf
};

// Lane c holds a value of class c, so the expected result for lane c is simply bit c of the mask.
// Mask 0x204 has bits 2 and 9 set and must accept only the two infinities, while 0x60 accepts only
// the two zeros.
TEST_F(Wave64, ClassTestsMatchEveryClass) {
    for (const u32 mask :
         {0x3u, 0x204u, 0x1F8u, 0x207u, 0x3FFu, 0x3Cu, 0x60u, 0x1u, 0x2u, 0x90u, 0x120u, 0x0u}) {
        SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << mask);
        Program p;
        p.info = &info;
        Block* block = NewBlock();
        p.blocks = {block};
        IREmitter ir{*block};
        const F32 x = ir.GetVectorReg<F32>(WaveVr(0));
        // An immediate mask lets the lowering pick a special form for known combinations. The
        // register form below has to test the classes at run time, and both must agree.
        const U1 in_class = ir.FPCmpClass32(x, ir.Imm32(mask));
        ir.SetVectorReg(WaveVr(1), U32{ir.Select(in_class, ir.Imm32(1u), ir.Imm32(0u))});
        // The same test with the mask in a register.
        const U1 dynamic = ir.FPCmpClass32(x, ir.GetVectorReg(WaveVr(2)));
        ir.SetVectorReg(WaveVr(3), U32{ir.Select(dynamic, ir.Imm32(1u), ir.Imm32(0u))});
        Optimization::LowerHardwareIntrinsics(p);
        ExpectWaveSound(p);
        EXPECT_EQ(Count(*block, Opcode::FPCmpClass32), 0u);
        if (mask == 0x3) {
            // Bits 0 and 1 together mean NaN of either kind, which one FPIsNan32 covers. The count
            // spans the block, so the register form must not add another.
            EXPECT_EQ(Count(*block, Opcode::FPIsNan32), 1u);
        }
        if (mask == 0x204) {
            // Bits 2 and 9 are the two infinities, which one FPIsInf32 covers without looking at
            // the sign.
            EXPECT_EQ(Count(*block, Opcode::FPIsInf32), 1u);
        }
        IrEval eval{10};
        for (u32 c = 0; c < 10; ++c) {
            eval.Registers(c).vgpr[0] = CLASS_VALUES[c];
            eval.Registers(c).vgpr[2] = mask;
        }
        eval.Run(*block);
        for (u32 c = 0; c < 10; ++c) {
            EXPECT_EQ(eval.Registers(c).vgpr[1], (mask >> c) & 1) << "class " << c;
            EXPECT_EQ(eval.Registers(c).vgpr[3], (mask >> c) & 1) << "class " << c;
        }
    }
}

TEST_F(Wave64, MaskedBitCountUsesTheSubgroupMask) {
    Block* block = Add();
    IREmitter ir{*block};
    const U32 x = ir.GetVectorReg(WaveVr(0));
    // The nonzero base checks that the lowering adds the third argument instead of dropping it.
    ir.SetVectorReg(WaveVr(1), ir.MaskedBitCount(x, ir.Imm32(5u), false));
    ir.SetVectorReg(WaveVr(2), ir.MaskedBitCount(x, ir.Imm32(0u), true));
    IrEval before{32};
    for (u32 l = 0; l < 32; ++l) {
        before.Registers(l).vgpr[0] = 0xA5A5A5A5 ^ l;
    }
    // The results of the original operation are taken first and serve as the reference, because
    // the pass below replaces it in the same block.
    before.Run(*block);
    Optimization::LowerHardwareIntrinsics(program);
    EXPECT_EQ(Count(*block, Opcode::MaskedBitCount32), 0u);
    IrEval after{32};
    for (u32 l = 0; l < 32; ++l) {
        after.Registers(l).vgpr[0] = 0xA5A5A5A5 ^ l;
        // The lowered code reads the mask of lower lanes as an input, so the evaluator has to
        // supply it: lane 5 gets 0x1F. The run before lowering did without it.
        after.Registers(l).attributes[{u32(Attribute::SubgroupLtMask), 0}] = (1u << l) - 1;
        // A 32-lane subgroup has no lanes in the upper word, so the count over the high half adds
        // nothing to its base of 0.
        after.Registers(l).attributes[{u32(Attribute::SubgroupLtMask), 1}] = 0;
    }
    after.Run(*block);
    for (u32 l = 0; l < 32; ++l) {
        EXPECT_EQ(after.Registers(l).vgpr[1], before.Registers(l).vgpr[1]) << "lane " << l;
        EXPECT_EQ(after.Registers(l).vgpr[2], before.Registers(l).vgpr[2]) << "lane " << l;
    }
}

TEST_F(Wave64, AncillaryFields) {
    const struct {
        // The sample index sits at bits 8..11 and the render-target index at bits 16..26. A field
        // may start inside one of them: the sample index 0xA shifted right by 1 and cut to 2 bits
        // gives 1.
        u32 offset, bits, expected;
    } rows[] = {
        {8, 4, 0xA},   // the sample index
        {16, 11, 0x5}, // the render-target index
        {9, 2, 0x1},   // bits 1..2 of the sample index
        {17, 3, 0x2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.offset << "," << row.bits);
        Program p;
        p.info = &info;
        Block* block = NewBlock();
        p.blocks = {block};
        IREmitter ir{*block};
        const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
        const Value field = ir.BitFieldExtract(ancillary, ir.Imm32(row.offset), ir.Imm32(row.bits));
        ir.SetVectorReg(WaveVr(1), U32{field});
        ir.SetVectorReg(WaveVr(2), ancillary); // any other use reads 0
        Optimization::LowerHardwareIntrinsics(p);
        ExpectWaveSound(p);
        IrEval eval{1};
        auto& attrs = eval.Registers(0).attributes;
        attrs[{u32(Attribute::SampleIndex), 0}] = 0xA;
        attrs[{u32(Attribute::RenderTargetIndex), 0}] = 0x5;
        // The raw input is all ones, so a read of it left behind by the lowering would show up as
        // 0xF in place of 0xA, or as a nonzero v2.
        attrs[{u32(Attribute::PackedAncillary), 0}] = 0xFFFFFFFF;
        eval.Run(*block);
        EXPECT_EQ(eval.Registers(0).vgpr[1], row.expected);
        EXPECT_EQ(eval.Registers(0).vgpr[2], 0u);
    }
}

TEST_F(Wave64, AncillaryFieldOutsideAnyInputStops) {
    const auto lower = [&] {
        Block* block = Add();
        IREmitter ir{*block};
        const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
        ir.SetVectorReg(WaveVr(1), ir.BitFieldExtract(ancillary, ir.Imm32(0u), ir.Imm32(2u)));
        Optimization::LowerHardwareIntrinsics(program);
    };
    // Bits 0..1 belong to neither known field, so the pass ends the process with code 23.
    // EXPECT_EXIT runs the lambda in a child process, which keeps the exit away from the test
    // runner.
    EXPECT_EXIT(lower(), ::testing::ExitedWithCode(23),
                "Unhandled bitfield extract from ancillary VGPR offset=0, bits=2");
}

TEST_F(Wave64, InterpolatedIntegerFix) {
    info.pgm_hash = 0x1234ABCD;
    Block* block = Add();
    IREmitter ir{*block};
    // This parameter is read as a float and converted directly, the pattern the pass adjusts. The
    // next one goes through an integer read and a bit cast and must be left alone.
    const F32 param = ir.GetAttribute(Attribute::Param0, 0);
    ir.SetVectorReg(WaveVr(1), ir.ConvertFToS(32, param));
    const F32 bits = ir.BitCast<F32>(ir.GetAttributeU32(Attribute::Param1, 0));
    ir.SetVectorReg(WaveVr(2), ir.ConvertFToS(32, bits));
    ::testing::internal::CaptureStdout();
    Optimization::InterpolatedIntegerPass(program);
    ExpectWaveSound(program);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The count of 1 shows that only the first conversion was changed, and the hash is padded to
    // 16 digits.
    EXPECT_EQ(out, "Shader: interpolated integer fix, 1 truncations in 000000001234abcd\n");
    IrEval eval{1};
    auto& attrs = eval.Registers(0).attributes;
    // 2.99999 stands for an integer 3 that lost a little in interpolation. Plain truncation gives
    // 2, which the second register still expects, while the fixed conversion gives 3.
    attrs[{u32(Attribute::Param0), 0}] = std::bit_cast<u32>(2.99999f);
    attrs[{u32(Attribute::Param1), 0}] = std::bit_cast<u32>(2.99999f);
    eval.Run(*block);
    EXPECT_EQ(eval.Registers(0).vgpr[1], 3u);
    EXPECT_EQ(eval.Registers(0).vgpr[2], 2u);
}

} // namespace
} // namespace Shader::IR::Test
