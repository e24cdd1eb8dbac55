// The shared-memory passes on hand-built programs and device profiles, with
// IrEval as the oracle for what the rewritten code computes.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ir_eval.h"
#include "ir_verifier.h"
#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"

namespace Shader::IR::Test {
namespace {

// The program's invariants hold after a pass.
void ExpectSound(Program& program) {
    // ADD_FAILURE does not stop the test, so every violation is reported and not just the first.
    for (const std::string& error : Verify(program)) {
        ADD_FAILURE() << error;
    }
}

using Optimization::LdsBarrierOverride;
using Optimization::LdsKernelShape;

constexpr VectorReg Vr(u32 n) {
    return static_cast<VectorReg>(n);
}

// A compute baseline on which no single setting forces a rewrite by size: 1024 bytes of shared
// memory under a limit of 65536. The workgroup of 64 lanes spans two subgroups of 32. Tests change
// the fields they care about, build blocks, then run one pass on program.
class SharedMem : public IrFixture {
protected:
    SharedMem() {
        info.sw_stage = SwStage::Compute;
        info.hw_stage = HwStage::cs;
        // Passes that add buffers append them here, where the tests then look for them.
        program.info = &info;
        runtime_info.sw_stage = SwStage::Compute;
        runtime_info.hw_stage = HwStage::cs;
        runtime_info.hw.cs_info.shared_memory_size = 1024;
        runtime_info.hw.cs_info.workgroup_size = {64, 1, 1};
        profile.max_shared_memory_size = 65536;
        profile.subgroup_size = 32;
    }
    // Enters the block in both the block list and the syntax list, so that a pass can walk either
    // one. Blocks made with NewBlock alone have to be added by hand.
    Block* Add() {
        Block* block = NewBlock();
        program.blocks.push_back(block);
        program.syntax_list.push_back({.data = {.block = block}, .type = NodeType::Block});
        return block;
    }
    static u32 Count(const Block& block, Opcode op) {
        return u32(
            std::ranges::count_if(block, [&](const Inst& i) { return i.GetOpcode() == op; }));
    }
    // Walks program.blocks, so a block listed only in the syntax list would not be counted.
    u32 CountAll(Opcode op) const {
        u32 n = 0;
        for (const Block* block : program.blocks) {
            n += Count(*block, op);
        }
        return n;
    }

    using NodeType = AbstractSyntaxNode::Type;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    Program program;
};

// The argument is a byte offset into shared memory. The copy avoids reading a u32 through a byte
// pointer.
u32 Dword(IrEval& eval, u32 at) {
    u32 v;
    std::memcpy(&v, eval.Shared().data() + at, 4);
    return v;
}

// The kernel wants 32768 bytes and the device offers 16384, so the load has to turn into a storage
// buffer load. The test checks the barrier's neighbours, the new buffer entry and, by evaluation,
// the computed index.
TEST_F(SharedMem, LargeSharedMemoryMovesToStorage) {
    runtime_info.hw.cs_info.shared_memory_size = 32768;
    profile.max_shared_memory_size = 16384;
    Block* block = Add();
    IREmitter ir{*block};
    const U32 address{ir.GetVectorReg(Vr(0))};
    const Value loaded = ir.LoadShared(32, false, address);
    ir.SetVectorReg(Vr(1), U32{loaded});
    ir.Barrier();
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    ExpectSound(program);
    // The barrier now also orders the storage buffer.
    const std::vector<Opcode> ops = Opcodes(*block);
    const auto barrier = std::ranges::find(ops, Opcode::Barrier);
    ASSERT_NE(barrier, ops.end());
    EXPECT_EQ(*std::prev(barrier), Opcode::WorkgroupMemoryBarrier);
    EXPECT_EQ(*std::next(barrier), Opcode::WorkgroupMemoryBarrier);

    ASSERT_EQ(info.buffers.size(), 1u);
    const BufferResource& buffer = info.buffers[0];
    EXPECT_EQ(buffer.buffer_kind, BufferKind::SharedMemory);
    EXPECT_EQ(buffer.sharp_source, SharpSource::PerDword);
    EXPECT_EQ(buffer.used_types, u32(Type::U32));
    // Marked as written although this kernel only loads.
    EXPECT_EQ(buffer.is_written, 1);
    EXPECT_EQ(Count(*block, Opcode::LoadSharedU32), 0u);
    const auto load = std::ranges::find_if(
        *block, [](const Inst& i) { return i.GetOpcode() == Opcode::LoadBufferU32; });
    ASSERT_NE(load, block->end());
    EXPECT_TRUE(load->Arg(0).IsImmediate());
    // The first operand is the binding, which must be the index of the entry just added to
    // info.buffers.
    EXPECT_EQ(load->Arg(0).U32(), 0u);

    // The byte offset is WorkgroupIndex * 32768 + a; the buffer takes dword
    // indices.
    IrEval eval{4};
    // Room for four groups' slices. The lanes claim to be in group 3, so their addresses start at
    // 3 * 32768 = 98304 in the last slice, and a forgotten group offset gives a different index.
    eval.Memory().Map(IrEval::BindingAddress(0), std::vector<u8>(4 * 32768));
    for (u32 lane = 0; lane < 4; ++lane) {
        eval.Registers(lane).vgpr[0] = lane * 4;
        eval.Registers(lane).attributes[{u32(Attribute::WorkgroupIndex), 0}] = 3;
    }
    eval.Run(*block);
    for (u32 lane = 0; lane < 4; ++lane) {
        // For lane 2 the byte offset is 98304 + 8 = 98312, so dword index 24578.
        EXPECT_EQ(eval.U32(load->Arg(1), lane), (3 * 32768 + lane * 4) / 4);
    }
}

TEST_F(SharedMem, WhenSharedMemoryStays) {
    // Two separate reasons move shared memory: a size above the 65536 limit, whatever the layout
    // support, and mixed access widths on a device without explicit workgroup layout. Mixing alone
    // is accepted when that support is there.
    const struct {
        bool mixed; // 16-bit and 32-bit accesses
        bool explicit_layout;
        u32 size;
        bool moved;
    } rows[] = {
        {false, false, 1024, false}, {false, true, 1024, false},  {true, false, 1024, true},
        {true, true, 1024, false},   {false, false, 70000, true}, {true, true, 70000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.mixed << row.explicit_layout << row.size);
        Program p;
        // Each row gets its own copy, since a buffer added for one row would otherwise be counted
        // in the next.
        Info local = info;
        p.info = &local;
        Block* block = NewBlock();
        p.blocks.push_back(block);
        IREmitter ir{*block};
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        if (row.mixed) {
            ir.WriteShared(16, ir.Imm16(1), ir.Imm32(4u));
        }
        RuntimeInfo rt = runtime_info;
        rt.hw.cs_info.shared_memory_size = row.size;
        Profile pr = profile;
        pr.support_explicit_workgroup_layout = row.explicit_layout;
        Optimization::SharedMemoryToStoragePass(p, rt, pr);
        EXPECT_EQ(local.buffers.size(), row.moved ? 1u : 0u);
    }
}

// Two lanes store the two halves of one word in the same step: both halves
// must land, which a plain read-modify-write of the word would not give.
TEST_F(SharedMem, SixteenBitStoresKeepTheOtherHalf) {
    // The store becomes an atomic And that clears the target half, followed by an atomic Or that
    // puts the new bits in, so the other half is never written back from a stale read.
    Block* block = Add();
    IREmitter ir{*block};
    const U32 address{ir.GetVectorReg(Vr(0))};
    const U16 value{ir.UConvert(16, ir.GetVectorReg(Vr(1)))};
    ir.WriteShared(16, value, address);
    Optimization::SharedMemorySimplifyPass(program, profile);
    ExpectSound(program);
    EXPECT_EQ(Count(*block, Opcode::WriteSharedU16), 0u);
    EXPECT_EQ(Count(*block, Opcode::SharedAtomicAnd32), 1u);
    EXPECT_EQ(Count(*block, Opcode::SharedAtomicOr32), 1u);

    IrEval eval{2};
    std::memset(eval.Shared().data(), 0, 16);
    const u32 seed = 0x11112222;
    std::memcpy(eval.Shared().data() + 4, &seed, 4);
    // Address 6 is the upper half of the word at 4. The And leaves 0x00002222 of the seed and the
    // Or adds 0xBEEF0000, giving 0xBEEF2222.
    eval.Registers(0).vgpr[0] = 6, eval.Registers(0).vgpr[1] = 0xBEEF; // word 4, bit 16
    eval.Registers(1).vgpr[0] = 8, eval.Registers(1).vgpr[1] = 0xCAFE; // word 8, bit 0
    eval.Run(*block);
    EXPECT_EQ(Dword(eval, 4), 0xBEEF2222u);
    EXPECT_EQ(Dword(eval, 8), 0x0000CAFEu);

    // Both lanes now hit the word at 4. If each wrote back a whole word read beforehand, one store
    // would be lost and the result would be 0x0000AAAA or 0xBBBB0000.
    IrEval both{2};
    std::memset(both.Shared().data(), 0, 16);
    both.Registers(0).vgpr[0] = 4, both.Registers(0).vgpr[1] = 0xAAAA;
    both.Registers(1).vgpr[0] = 6, both.Registers(1).vgpr[1] = 0xBBBB;
    both.Run(*block);
    EXPECT_EQ(Dword(both, 4), 0xBBBBAAAAu);
}

// Byte address 6 is the upper half of the word at 4, so the load has to shift that word right by
// 16. Taking the wrong half would give 0x1234.
TEST_F(SharedMem, SixteenBitLoadReadsItsHalf) {
    Block* block = Add();
    IREmitter ir{*block};
    const Value half = ir.LoadShared(16, false, ir.Imm32(6u));
    ir.SetVectorReg(Vr(2), U32{ir.UConvert(32, U16{half})});
    Optimization::SharedMemorySimplifyPass(program, profile);
    EXPECT_EQ(Count(*block, Opcode::LoadSharedU16), 0u);
    IrEval eval{1};
    const u32 word = 0xBEEF1234;
    std::memcpy(eval.Shared().data() + 4, &word, 4);
    eval.Run(*block);
    EXPECT_EQ(eval.Registers(0).vgpr[2], 0xBEEFu);
}

TEST_F(SharedMem, SixtyFourBitAccessesSplitUnlessAtomicsNeedThem) {
    // Builds the same code for three programs, because each pass run rewrites its input. The
    // optional 64-bit atomic uses address 32, away from the data, so its mere presence decides
    // whether the 64-bit accesses may be split.
    const auto build = [&](Block* block, bool with_atomic) {
        IREmitter ir{*block};
        ir.WriteShared(64, ir.Imm64(u64{0x1122334455667788}), ir.Imm32(8u));
        const Value wide = ir.LoadShared(64, false, ir.Imm32(8u));
        const Value halves = ir.UnpackUint2x32(U64{wide});
        ir.SetVectorReg(Vr(0), U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(Vr(1), U32{ir.CompositeExtract(halves, 1)});
        // Bytes 10 and 11 are the upper half of the low word 0x55667788, so the result is 0x5566.
        // This also checks that the 16-bit load sees what the split 64-bit store wrote.
        const Value half = ir.LoadShared(16, false, ir.Imm32(10u));
        ir.SetVectorReg(Vr(2), U32{ir.UConvert(32, U16{half})});
        if (with_atomic) {
            (void)ir.SharedAtomicIAdd(ir.Imm32(32u), ir.Imm64(u64{1}), false);
        }
    };
    Block* block = Add();
    build(block, false);
    Optimization::SharedMemorySimplifyPass(program, profile);
    ExpectSound(program);
    // Both opcodes have to disappear, since the load and the store must view shared memory with
    // the same element width.
    EXPECT_EQ(Count(*block, Opcode::LoadSharedU64) + Count(*block, Opcode::WriteSharedU64), 0u);
    IrEval eval{1};
    eval.Run(*block);
    EXPECT_EQ(eval.Registers(0).vgpr[0], 0x55667788u);
    EXPECT_EQ(eval.Registers(0).vgpr[1], 0x11223344u);
    EXPECT_EQ(eval.Registers(0).vgpr[2], 0x5566u);

    Program other;
    other.info = &info;
    Block* kept = NewBlock();
    other.blocks.push_back(kept);
    build(kept, true);
    Optimization::SharedMemorySimplifyPass(other, profile);
    // With a 64-bit atomic in the program the wide load and store stay whole, while the 16-bit
    // load is still lowered.
    EXPECT_EQ(Count(*kept, Opcode::LoadSharedU64), 1u);
    EXPECT_EQ(Count(*kept, Opcode::WriteSharedU64), 1u);
    EXPECT_EQ(Count(*kept, Opcode::LoadSharedU16), 0u);

    // With explicit layout support nothing changes.
    Program untouched;
    untouched.info = &info;
    Block* same = NewBlock();
    untouched.blocks.push_back(same);
    build(same, false);
    Profile explicit_layout = profile;
    explicit_layout.support_explicit_workgroup_layout = true;
    Optimization::SharedMemorySimplifyPass(untouched, explicit_layout);
    // The surviving 16-bit load stands for the whole program: it is the access that both earlier
    // runs removed.
    EXPECT_EQ(Count(*same, Opcode::LoadSharedU16), 1u);
}

TEST(SharedMemModes, SelectLdsBarrierMode) {
    // A false first flag gives mode 0, and a false second flag gives mode 1. With both flags true
    // under Auto, 64 and 256 lanes give 2 at subgroup size 32, while 96 and 32 lanes, and 256
    // lanes at subgroup size 64, give 1. The two other override values are each paired with a
    // shape to show that they settle the mode.
    const struct {
        LdsKernelShape shape;
        LdsBarrierOverride override_;
        u32 mode;
    } rows[] = {
        {{64, false, 32, true}, LdsBarrierOverride::Auto, 0},
        {{64, true, 32, true}, LdsBarrierOverride::SubgroupEverywhere, 1},
        {{64, true, 32, false}, LdsBarrierOverride::Auto, 1},
        {{64, true, 32, true}, LdsBarrierOverride::Auto, 2},
        {{64, true, 64, true}, LdsBarrierOverride::Analysed, 2},
        {{256, true, 32, true}, LdsBarrierOverride::Auto, 2},
        {{256, true, 64, true}, LdsBarrierOverride::Auto, 1},
        {{96, true, 32, true}, LdsBarrierOverride::Auto, 1},
        {{32, true, 32, true}, LdsBarrierOverride::Auto, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Optimization::SelectLdsBarrierMode(row.shape, row.override_), row.mode)
            << row.shape.workgroup_size << " " << row.shape.subgroup_size;
    }
}

// A single-wave kernel: write then read in one block, and a write inside an
// If on the lane's LocalInvocationId.
struct SingleWave {
    // Head ends in the branch condition, body runs for the lanes that take the branch, and merge
    // is where all lanes meet again.
    Block* head;
    Block* body;
    Block* merge;
};
// Creates the three blocks from the pools and overwrites the program's block list and syntax list,
// so it has to come before any change a test makes to the syntax list.
SingleWave BuildSingleWave(SharedMem& f, Program& program, Pools& pools) {
    using NodeType = AbstractSyntaxNode::Type;
    SingleWave w{pools.block_pool.Create(pools.inst_pool), pools.block_pool.Create(pools.inst_pool),
                 pools.block_pool.Create(pools.inst_pool)};
    (void)f;
    IREmitter head{*w.head};
    // The write and the load use different addresses, yet the placement test expects a barrier
    // between them: any write followed by a read in the block is enough here.
    head.WriteShared(32, head.Imm32(1u), head.Imm32(0u));
    const U32 v{head.LoadShared(32, false, head.Imm32(4u))};
    head.SetVectorReg(Vr(0), v);
    // The comparison is the last instruction of head. It is true for the lane with id 0 alone, so
    // the lanes of one workgroup diverge at the branch.
    const U1 cond = head.IEqual(head.GetAttributeU32(Attribute::LocalInvocationId), head.Imm32(0u));
    IREmitter body{*w.body};
    body.WriteShared(32, body.Imm32(2u), body.Imm32(8u));
    body.SetVectorReg(Vr(1), body.Imm32(0u));
    IREmitter merge{*w.merge};
    // Merge touches no shared memory; this instruction gives it something for a barrier to stand
    // in front of.
    merge.SetVectorReg(Vr(2), merge.Imm32(0u));
    program.blocks = {w.head, w.body, w.merge};
    AbstractSyntaxNode if_node{.type = NodeType::If};
    if_node.data.if_node = {cond, w.body, w.merge};
    AbstractSyntaxNode end_if{.type = NodeType::EndIf};
    end_if.data.end_if.merge = w.merge;
    // The lists must agree: body sits between the If and its EndIf, and both of those name the
    // same merge block.
    program.syntax_list = {{.data = {.block = w.head}, .type = NodeType::Block},
                           if_node,
                           {.data = {.block = w.body}, .type = NodeType::Block},
                           end_if,
                           {.data = {.block = w.merge}, .type = NodeType::Block}};
    return w;
}

TEST_F(SharedMem, SingleWaveBarrierPlacement) {
    // With the device flag set, barriers span the workgroup, so they may stand only where all
    // lanes arrive.
    profile.nvidia_or_driver_28 = true; // needs_lds_barriers
    const SingleWave w = BuildSingleWave(*this, program, pools);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    ExpectSound(program);
    const std::vector<Opcode> head = Opcodes(*w.head);
    // write, Barrier, read ..., Barrier before the last instruction.
    const auto write = std::ranges::find(head, Opcode::WriteSharedU32);
    ASSERT_NE(write, head.end());
    EXPECT_EQ(*std::next(write), Opcode::Barrier);
    EXPECT_EQ(*std::next(write, 2), Opcode::LoadSharedU32);
    // The last instruction computes the branch condition, so this barrier settles head's accesses
    // before the lanes part.
    EXPECT_EQ(head[head.size() - 2], Opcode::Barrier);
    EXPECT_EQ(Count(*w.head, Opcode::Barrier), 2u);
    // Only lane 0 enters the body, and a workgroup barrier there would wait for lanes that never
    // come. The write in the body is ordered by the barrier at the front of merge instead.
    EXPECT_EQ(Count(*w.body, Opcode::Barrier), 0u);
    EXPECT_EQ(w.merge->front().GetOpcode(), Opcode::Barrier);
    EXPECT_EQ(Count(*w.merge, Opcode::Barrier), 1u);
    EXPECT_EQ(CountAll(Opcode::SubgroupBarrier), 0u);
}

TEST_F(SharedMem, WithoutTheDeviceFlagEveryBlockGetsSubgroupBarriers) {
    const SingleWave w = BuildSingleWave(*this, program, pools);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    // Two in head, around the same write and load, and one in the body, which the workgroup
    // variant has to leave empty. Merge has no shared access and gets none.
    EXPECT_EQ(Count(*w.head, Opcode::SubgroupBarrier), 2u);
    EXPECT_EQ(Count(*w.body, Opcode::SubgroupBarrier), 1u);
    EXPECT_EQ(Count(*w.merge, Opcode::SubgroupBarrier), 0u);
    EXPECT_EQ(CountAll(Opcode::Barrier), 0u);
}

TEST_F(SharedMem, MultiWaveKernelWithEarlyReturnGetsNoBarriers) {
    profile.nvidia_or_driver_28 = true;
    // 256 lanes on subgroups of 32, a shape for which the mode table allows workgroup barriers;
    // what rules them out here is the return.
    runtime_info.hw.cs_info.workgroup_size = {256, 1, 1};
    const SingleWave w = BuildSingleWave(*this, program, pools);
    // Index 1 puts the return between head and the If. Lanes that leave there would never reach a
    // later workgroup barrier, and the test expects no weaker barrier in its place.
    program.syntax_list.insert(program.syntax_list.begin() + 1,
                               AbstractSyntaxNode{.type = NodeType::Return});
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    EXPECT_EQ(CountAll(Opcode::Barrier) + CountAll(Opcode::SubgroupBarrier), 0u);
    (void)w;
}

// The override is read once per process, so it is tried in a fresh one.
TEST_F(SharedMem, EnvironmentOverrideZeroMeansSubgroupBarriers) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    profile.nvidia_or_driver_28 = true;
    // Runs in the death test's child process. The variable has to be set before the pass first
    // reads it, and the outcome travels back as the exit code, because a failed expectation in the
    // child would not reach the parent's results.
    const auto child = [&] {
        setenv("TARVEX_LDS_BARRIERS_MULTIWAVE", "0", 1);
        const SingleWave w = BuildSingleWave(*this, program, pools);
        Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
        // The counts are those of the run without the device flag, although the flag is set here,
        // so the override wins.
        const bool ok = CountAll(Opcode::Barrier) == 0 &&
                        Count(*w.head, Opcode::SubgroupBarrier) == 2 &&
                        Count(*w.body, Opcode::SubgroupBarrier) == 1;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A barrier follows a store when its binding is loaded or atomically read anywhere in the program,
// and follows an atomic only when its binding is loaded.
TEST_F(SharedMem, StoreLoadBarriersOnlyForBindingsReadBack) {
    profile.nvidia_driver_extra = true; // needs_buffer_store_load_barriers
    Block* block = Add();
    IREmitter ir{*block};
    const BufferInstInfo flags{};
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(1u), flags);      // never read
    ir.StoreBufferU32(1, ir.Imm32(1u), ir.Imm32(0u), ir.Imm32(1u), flags);      // loaded below
    (void)ir.BufferAtomicIAdd(ir.Imm32(2u), ir.Imm32(0u), ir.Imm32(1u), flags); // loaded
    (void)ir.BufferAtomicIAdd(ir.Imm32(3u), ir.Imm32(0u), ir.Imm32(1u), flags); // not loaded
    (void)ir.BufferAtomicIAdd(ir.Imm32(4u), ir.Imm32(0u), ir.Imm32(1u), flags);
    // The only read of binding 4 is the atomic before this store, and the store still gets a
    // barrier, so the order of the two does not matter.
    ir.StoreBufferU32(1, ir.Imm32(4u), ir.Imm32(0u), ir.Imm32(1u), flags); // atomically read
    (void)ir.LoadBufferU32(1, ir.Imm32(1u), ir.Imm32(0u), flags);
    (void)ir.LoadBufferU32(1, ir.Imm32(2u), ir.Imm32(0u), flags);
    Optimization::InsertSsboStoreLoadBarrier(program, profile);
    // Barriers follow the store to binding 1, the atomic on 2 and the store to 4. The store to 0
    // and the atomics on 3 and 4 get none.
    const std::vector<Opcode> expected{
        Opcode::StoreBufferU32,     Opcode::StoreBufferU32,      Opcode::DeviceMemoryBarrier,
        Opcode::BufferAtomicIAdd32, Opcode::DeviceMemoryBarrier, Opcode::BufferAtomicIAdd32,
        Opcode::BufferAtomicIAdd32, Opcode::StoreBufferU32,      Opcode::DeviceMemoryBarrier,
        Opcode::LoadBufferU32,      Opcode::LoadBufferU32,
    };
    EXPECT_EQ(Opcodes(*block), expected);

    // A default profile does not ask for these barriers, so a store and a load of the same binding
    // stay next to each other.
    Profile plain;
    Program again;
    again.blocks.push_back(NewBlock());
    IREmitter other{*again.blocks[0]};
    other.StoreBufferU32(1, other.Imm32(1u), other.Imm32(0u), other.Imm32(1u), flags);
    (void)other.LoadBufferU32(1, other.Imm32(1u), other.Imm32(0u), flags);
    Optimization::InsertSsboStoreLoadBarrier(again, plain);
    EXPECT_EQ(Count(*again.blocks[0], Opcode::DeviceMemoryBarrier), 0u);
}

} // namespace
} // namespace Shader::IR::Test
