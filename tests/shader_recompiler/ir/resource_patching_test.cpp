// Resource patching of buffers: binding records and their merging, element
// addresses checked by evaluating the patched IR against a reference of the
// ISA's MUBUF address rules, and data-share accesses turned into buffer
// accesses.

#include <algorithm>
#include <cstdlib>
#include <random>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/resource_patching.h"

namespace Shader::IR::Test {
namespace {

using Optimization::ResourceDiscovery;
using Optimization::ResourceList;

// The V# fields addressing depends on.
struct VSharp {
    u32 stride = 0;
    bool swizzle = false;
    u32 index_stride = 0; // 8 << n records
    u32 element_size = 0; // 2 << n bytes
    bool add_tid = false;
    u32 dfmt = 4;
    u32 nfmt = 7;

    std::array<u32, 4> Dwords() const {
        const u32 dword3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | nfmt << 12 | dfmt << 15 |
                           element_size << 19 | index_stride << 21 | u32{add_tid} << 23;
        return {0, stride << 16 | u32{swizzle} << 31, 0x1000, dword3};
    }
};

// The byte offset of a MUBUF access inside its buffer, as the ISA document
// defines it (base and range checks aside).
u64 ReferenceOffset(const VSharp& v, u32 index, u32 offset) {
    if (!v.swizzle) {
        return u64{index} * v.stride + offset;
    }
    const u32 index_stride = 8u << v.index_stride;
    const u32 element_size = 2u << v.element_size;
    return (u64{index / index_stride} * v.stride + offset / element_size * element_size) *
               index_stride +
           (index % index_stride) * element_size + offset % element_size;
}

class Patching : public IrFixture {
protected:
    Patching() : block{NewBlock()}, ir{*block} {
        program.blocks.push_back(block);
        program.post_order_blocks.push_back(block);
        program.info = &info;
        info.sw_stage = SwStage::Compute;
        info.flat_buffer.assign(64, 0);
    }

    // A descriptor in user-data registers 4..7 (flat dwords 4..7).
    Value Sharp(const VSharp& v) {
        const auto dwords = v.Dwords();
        std::copy(dwords.begin(), dwords.end(), info.flat_buffer.begin() + 4);
        return ir.CompositeConstruct(User(4), User(5), User(6), User(7));
    }
    U32 User(u32 reg) { return ir.GetUserData(static_cast<ScalarReg>(reg)); }
    U32 Vgpr(u32 reg) { return ir.GetVectorReg<U32>(static_cast<VectorReg>(reg)); }

    // A flattened constant read: the flat slot is kept in its flag word.
    U32 Flattened(u16 slot) {
        const U32 base_lo = User(0);
        const Value pointer = ir.CompositeConstruct(base_lo, User(1));
        const U32 read = ir.ReadConst(pointer, ir.Imm32(u32{slot}));
        read.Inst()->SetRawFlags(slot);
        return read;
    }

    void Run(ResourceList list) { Optimization::ResourcePatchingPass(info, list, profile); }
    // Discovery entries by hand: every instruction with the same dwords.
    static ResourceDiscovery Entry(Inst* inst, const std::array<Value, 4>& dwords,
                                   Shader::SharpPatchKind patch = Shader::SharpPatchKind::None,
                                   u32 imm = 0) {
        ResourceDiscovery entry{.inst = inst};
        std::copy(dwords.begin(), dwords.end(), entry.sharp.values.begin());
        entry.sharp.num_values = 4;
        entry.sharp.patch = patch;
        entry.sharp.patch_imm = imm;
        return entry;
    }

    Block* block;
    IREmitter ir;
    Program program;
    Info info;
    Profile profile;
};

Value NoAddress(IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
}

// Equal dwords and patch share a binding, whatever the access; the merged
// record carries every access's types and flags.
TEST_F(Patching, BindingsMerge) {
    const std::array<Value, 4> d{Flattened(20), Flattened(21), Flattened(22), Flattened(23)};
    const Value sharp = ir.CompositeConstruct(d[0], d[1], d[2], d[3]);
    Inst* a = ir.LoadBufferU32(1, sharp, NoAddress(ir), {}).Inst();
    Inst* b = ir.LoadBufferU32(1, sharp, NoAddress(ir), {}).Inst();
    Inst* patched = ir.LoadBufferU32(1, sharp, NoAddress(ir), {}).Inst();
    Inst* byte = ir.LoadBufferU8(sharp, NoAddress(ir), {}).Inst();
    Inst* format = ir.LoadBufferFormat(sharp, NoAddress(ir), {}).Inst();
    ir.StoreBufferU32(1, sharp, NoAddress(ir), ir.Imm32(0u), {});
    Inst* store = &*std::prev(block->end());
    Run({Entry(a, d), Entry(b, d), Entry(patched, d, SharpPatchKind::StridePatch, 0x10000),
         Entry(byte, d), Entry(format, d), Entry(store, d)});

    ASSERT_EQ(info.buffers.size(), 2u);
    for (Inst* inst : {a, b, byte, format, store}) {
        EXPECT_EQ(inst->Arg(0), Value{0u});
    }
    EXPECT_EQ(patched->Arg(0), Value{1u});
    const BufferResource& shared = info.buffers[0];
    EXPECT_EQ(shared.sharp_source, SharpSource::FlatRange);
    EXPECT_EQ(shared.flat_offsets, (std::array<u16, 4>{20, 21, 22, 23}));
    EXPECT_EQ(shared.flat_mask, 0xF);
    EXPECT_EQ(shared.used_types, 4992u);
    EXPECT_TRUE(shared.is_formatted);
    EXPECT_TRUE(shared.is_written);
    const BufferResource& stride = info.buffers[1];
    EXPECT_EQ(stride.patch, SharpPatchKind::StridePatch);
    EXPECT_EQ(stride.patch_or_mask, 0x10000u);
    EXPECT_EQ(stride.patch_shift, 0x10000u);
    EXPECT_EQ(stride.used_types, u32(Type::U32));
    EXPECT_FALSE(stride.is_written);
}

// Where a descriptor's dwords are found at bind time.
TEST_F(Patching, SharpSources) {
    struct Case {
        const char* name;
        std::array<s32, 4> slots; // -1 immediate, 0 unflattened read
        SharpSource source;
    };
    const Case cases[] = {
        {"consecutive", {20, 21, 22, 23}, SharpSource::FlatRange},
        {"scattered", {20, 21, 30, 31}, SharpSource::PerDword},
        {"immediate first", {-1, 21, 22, 23}, SharpSource::PerDword},
        {"unflattened", {20, 0, 22, 23}, SharpSource::Missing},
    };
    ResourceList list;
    for (const Case& c : cases) {
        std::array<Value, 4> d;
        for (u32 i = 0; i < 4; ++i) {
            d[i] = c.slots[i] < 0 ? Value{0x1234u} : Value{Flattened(u16(c.slots[i]))};
        }
        Inst* load =
            ir.LoadBufferU32(1, ir.CompositeConstruct(d[0], d[1], d[2], d[3]), NoAddress(ir), {})
                .Inst();
        list.push_back(Entry(load, d));
    }
    Run(list);
    ASSERT_EQ(info.buffers.size(), std::size(cases));
    for (u32 i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(info.buffers[i].sharp_source, cases[i].source) << cases[i].name;
    }
    EXPECT_EQ(info.buffers[2].inline_dwords[0], 0x1234u);
    EXPECT_EQ(info.buffers[2].flat_mask, 0xE);
    // User-data register 0 is a location like any other.
    EXPECT_EQ(Optimization::SharpLocationFromSource(*User(0).Inst()), 0);
}

// One access: the V#, the opcode and its flags, and the address parts
// (index, voffset, soffset) as lane values.
struct Access {
    const char* name;
    VSharp v;
    Opcode op = Opcode::LoadBufferU32;
    BufferInstInfo flags{};
    std::array<u32, 3> parts{};
    bool soffset_imm = true;
};

BufferInstInfo Flags(bool index, bool voffset, u32 imm, bool addr64 = false, u32 dfmt = 0) {
    BufferInstInfo f{};
    f.has_index = index;
    f.has_voffset = voffset;
    f.imm_offset = imm;
    f.addr64 = addr64;
    f.inst_dfmt = dfmt;
    f.typed = dfmt != 0;
    return f;
}

class Addresses : public Patching {
protected:
    // The patched address argument of the access, evaluated for each lane.
    std::vector<u32> Evaluate(const Access& a, u32 lanes = 1) {
        const Value sharp = Sharp(a.v);
        const U32 soffset = a.soffset_imm ? ir.Imm32(a.parts[2]) : Vgpr(2);
        const Value address = ir.CompositeConstruct(Vgpr(0), Vgpr(1), soffset);
        Inst* inst = nullptr;
        switch (a.op) {
        case Opcode::LoadBufferU8:
            inst = ir.LoadBufferU8(sharp, address, a.flags).Inst();
            break;
        case Opcode::LoadBufferU64:
            inst = ir.LoadBufferU64(sharp, address, a.flags).Inst();
            break;
        case Opcode::LoadBufferFormatF32:
            inst = ir.LoadBufferFormat(sharp, address, a.flags).Inst();
            break;
        default:
            inst = ir.LoadBufferU32(1, sharp, address, a.flags).Inst();
            break;
        }
        Run({Entry(inst, {User(4), User(5), User(6), User(7)})});
        // Only the address arithmetic runs: the access itself is dropped.
        const Value patched = inst->Arg(1);
        inst->Invalidate();
        IrEval eval{lanes};
        for (u32 lane = 0; lane < lanes; ++lane) {
            std::copy(a.parts.begin(), a.parts.end(), eval.Registers(lane).vgpr.begin());
        }
        eval.Run(*block);
        std::vector<u32> out;
        for (u32 lane = 0; lane < lanes; ++lane) {
            out.push_back(eval.U32(patched, lane));
        }
        return out;
    }
};

TEST_F(Addresses, Examples) {
    VSharp swizzled{.stride = 16, .swizzle = true, .index_stride = 0, .element_size = 1};
    const std::pair<Access, u32> cases[] = {
        {{"fast path", {.stride = 16}, Opcode::LoadBufferU32, Flags(true, false, 8), {3, 0, 0}},
         14},
        {{"general path", {.stride = 18}, Opcode::LoadBufferU32, Flags(true, false, 8), {3, 0, 0}},
         15},
        {{"swizzled", swizzled, Opcode::LoadBufferU32, Flags(true, false, 6), {9, 0, 0}}, 41},
        {{"format 8",
          {.stride = 12, .dfmt = 1},
          Opcode::LoadBufferFormatF32,
          Flags(true, false, 0),
          {3, 0, 0}},
         36},
        {{"format 8_8",
          {.stride = 12, .dfmt = 3},
          Opcode::LoadBufferFormatF32,
          Flags(true, false, 0),
          {3, 0, 0}},
         18},
        {{"format 11_11_10",
          {.stride = 12, .dfmt = 7},
          Opcode::LoadBufferFormatF32,
          Flags(true, false, 0),
          {3, 0, 0}},
         9},
        {{"instruction format wins",
          {.stride = 12, .dfmt = 14},
          Opcode::LoadBufferFormatF32,
          Flags(true, false, 0, false, 1),
          {3, 0, 0}},
         36},
        {{"addr64 carry",
          {},
          Opcode::LoadBufferU32,
          Flags(false, false, 0, true),
          {0xFFFFFFF0u, 1, 0x20}},
         0x80000004u},
        {{"addr64 bytes",
          {},
          Opcode::LoadBufferU8,
          Flags(false, false, 4, true),
          {0xFFFFFFF0u, 1, 0x20}},
         0x14},
        {{"voffset and register soffset",
          {.stride = 8},
          Opcode::LoadBufferU8,
          Flags(true, true, 4),
          {2, 5, 3},
          false},
         28},
        {{"64-bit", {.stride = 16}, Opcode::LoadBufferU64, Flags(true, false, 8), {3, 0, 0}}, 7},
    };
    for (const auto& [access, expected] : cases) {
        SCOPED_TRACE(access.name);
        block = NewBlock();
        ir = IREmitter{*block};
        info.buffers = {};
        EXPECT_EQ(Evaluate(access)[0], expected);
    }
}

// Random accesses against the ISA's address rules: the patched address in
// the access's unit times the unit is the byte offset.
TEST_F(Addresses, MatchIsaReference) {
    std::mt19937 rng{1234};
    const auto pick = [&](u32 bound) { return std::uniform_int_distribution<u32>{0, bound}(rng); };
    for (u32 round = 0; round < 200; ++round) {
        Access a{.name = "random"};
        a.v.stride = pick(4) * 4 + (pick(3) == 0 ? pick(3) : 0);
        a.v.swizzle = pick(1);
        a.v.index_stride = pick(3);
        a.v.element_size = pick(1) + 1; // 4 or 8 bytes: dword-aligned elements
        a.flags = Flags(pick(1), pick(1), pick(15) * 4);
        a.parts = {pick(100), pick(64) * 4, pick(8) * 4};
        a.soffset_imm = pick(1);
        SCOPED_TRACE(testing::Message() << "round " << round << " stride " << a.v.stride
                                        << " swizzle " << a.v.swizzle);
        block = NewBlock();
        ir = IREmitter{*block};
        info.buffers = {};
        const u32 index = a.flags.has_index ? a.parts[0] : 0;
        const u32 offset = a.flags.imm_offset + a.parts[2] + (a.flags.has_voffset ? a.parts[1] : 0);
        const u64 bytes = ReferenceOffset(a.v, index, offset);
        EXPECT_EQ(Evaluate(a)[0], u32(bytes >> 2));
    }
}

// Thread-id addressing adds each lane's id to the index.
TEST_F(Addresses, ThreadIdInCompute) {
    const Access a{"tid",
                   {.stride = 8, .add_tid = true},
                   Opcode::LoadBufferU32,
                   Flags(true, false, 0),
                   {2, 0, 0}};
    const std::vector<u32> got = Evaluate(a, 4);
    EXPECT_EQ(got, (std::vector<u32>{4, 6, 8, 10}));
}

TEST_F(Addresses, ThreadIdOutsideComputeStops) {
    info.sw_stage = SwStage::Fragment;
    const Access a{"tid",
                   {.stride = 8, .add_tid = true},
                   Opcode::LoadBufferU32,
                   Flags(true, false, 0),
                   {2, 0, 0}};
    EXPECT_EXIT(Evaluate(a), ::testing::ExitedWithCode(23),
                "Thread ID buffer addressing is not supported outside of compute.");
}

// ---- Global data share ------------------------------------------------------

class DataShare : public Patching {
protected:
    static ResourceDiscovery Ring(Inst* inst) { return ResourceDiscovery{.inst = inst}; }
    static Inst* Find(const Block& block, Opcode op) {
        for (const Inst& inst : block) {
            if (inst.GetOpcode() == op) {
                return const_cast<Inst*>(&inst);
            }
        }
        return nullptr;
    }
    // A lane's rank among the lanes where b holds, added to base, with the
    // mask halves counted in the given order.
    U32 Rank(const U1& b, const U32& base, bool high_first) {
        const Value halves = ir.UnpackUint2x32(ir.Ballot(b));
        const U32 first{ir.CompositeExtract(halves, high_first ? 1 : 0)};
        const U32 second{ir.CompositeExtract(halves, high_first ? 0 : 1)};
        return ir.MaskedBitCount(second, ir.MaskedBitCount(first, base, high_first), !high_first);
    }
};

// A 64-bit data-share load at byte 24 reads element 3 of the data-share
// binding, which all such accesses share.
TEST_F(DataShare, LoadsBecomeBufferLoads) {
    Inst* load = ir.LoadShared(64, false, ir.Imm32(24u), true).Inst();
    Inst* store = (ir.WriteShared(32, ir.Imm32(7u), ir.Imm32(8u), true), &*std::prev(block->end()));
    const U64 user{ir.IAdd(U64{Value{load}}, ir.Imm64(u64{1}))};
    Run({Ring(load), Ring(store)});

    ASSERT_EQ(info.buffers.size(), 1u);
    const BufferResource& gds = info.buffers[0];
    EXPECT_EQ(gds.buffer_kind, BufferKind::GdsBuffer);
    EXPECT_EQ(gds.sharp_source, SharpSource::PerDword);
    EXPECT_TRUE(gds.is_written);
    EXPECT_EQ(gds.used_types, u32(Type::U32) | u32(Type::U64));
    Inst* buffer_load = Find(*block, Opcode::LoadBufferU64);
    ASSERT_NE(buffer_load, nullptr);
    EXPECT_EQ(buffer_load->Arg(0), Value{0u});
    EXPECT_EQ(user.Inst()->Arg(0).TryInst(), buffer_load);
    EXPECT_EQ(Find(*block, Opcode::WriteSharedU32), nullptr);

    IrEval eval;
    std::vector<u8> memory(64);
    memory[24] = 0x2A;
    eval.Memory().Map(IrEval::BindingAddress(0), memory);
    eval.Run(*block);
    EXPECT_EQ(eval.U64(user), 0x2Bu);
    std::array<u8, 4> stored{};
    ASSERT_TRUE(eval.Memory().Read(IrEval::BindingAddress(0) + 8, stored));
    EXPECT_EQ(stored[0], 7);
}

// Append: counter + rank becomes the buffer atomic alone, which already
// gives every lane its own slot.
TEST_F(DataShare, AppendDropsLaneRank) {
    for (const bool high_first : {false, true}) {
        SCOPED_TRACE(high_first);
        block = NewBlock();
        ir = IREmitter{*block};
        info.buffers = {};
        const U32 append = ir.DataAppend(ir.Imm32(0u));
        const U1 active = U1{append.Inst()->Arg(1)};
        const U32 slot{ir.IAdd(append, Rank(active, ir.Imm32(0u), high_first))};
        Run({Ring(append.Inst())});

        EXPECT_EQ(slot.Inst()->Arg(1), Value{0u});
        IrEval eval{4};
        eval.Memory().Map(IrEval::BindingAddress(0), std::vector<u8>(4));
        eval.Run(*block);
        for (u32 lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(eval.U32(slot, lane), lane);
        }
    }
}

// The rank counted on top of the append result directly.
TEST_F(DataShare, AppendRankOnTopOfResult) {
    const U32 append = ir.DataAppend(ir.Imm32(0u));
    const U1 active = U1{append.Inst()->Arg(1)};
    const U32 slot = Rank(active, append, false);
    const U32 user{ir.IAdd(slot, ir.Imm32(0u))};
    Run({Ring(append.Inst())});
    Inst* atomic = Find(*block, Opcode::BufferAtomicIAdd32);
    ASSERT_NE(atomic, nullptr);
    EXPECT_EQ(user.Inst()->Arg(0).TryInst(), atomic);
}

// Consume with the -1 offset: counter - 1 - rank.
TEST_F(DataShare, ConsumeWithOffset) {
    const U32 consume{ir.DataConsume(ir.Imm32(0u))};
    const U1 active = U1{consume.Inst()->Arg(1)};
    const U32 less{ir.IAdd(consume, ir.Imm32(0xFFFFFFFFu))};
    const U32 slot{ir.ISub(less, Rank(active, ir.Imm32(0u), false))};
    Run({Ring(consume.Inst())});
    EXPECT_EQ(slot.Inst()->Arg(1), Value{0u});
    EXPECT_NE(Find(*block, Opcode::BufferAtomicISub32), nullptr);
}

TEST_F(DataShare, Faults) {
    EXPECT_EXIT(
        {
            Inst* swap =
                ir.SharedAtomicCmpSwap(ir.Imm32(0u), ir.Imm64(u64{1}), ir.Imm64(u64{2}), true)
                    .Inst();
            Run({Ring(swap)});
        },
        ::testing::ExitedWithCode(23), "Unexpected opcode SharedAtomicCmpSwap64");
    EXPECT_EXIT(
        {
            const U32 consume{ir.DataConsume(ir.Imm32(0u))};
            (void)ir.IAdd(consume, ir.Imm32(2u));
            Run({Ring(consume.Inst())});
        },
        ::testing::ExitedWithCode(23), "Unexpected constant offset 2 to DataConsume result");
}

// ---- 64-bit addressed loads through a base-less V# ------------------------

class InlineLoad : public Patching {
protected:
    // A two-dword float load at (lo, hi) + soffset + 4 through an inline V#
    // with base 0; the value loaded in lane 0.
    std::array<u32, 2> LoadPair(u32 lo, u32 hi, u32 soffset, TestMemory& memory) {
        const std::array<Value, 4> d{Value{0u}, Value{0u}, Value{16u}, Value{0x24000u}};
        const Value sharp = ir.CompositeConstruct(d[0], d[1], d[2], d[3]);
        const Value address = ir.CompositeConstruct(Vgpr(0), Vgpr(1), ir.Imm32(soffset));
        Inst* load = ir.LoadBufferF32(2, sharp, address, Flags(false, false, 4, true)).Inst();
        const Value x = ir.CompositeExtract(Value{load}, 0);
        const Value y = ir.CompositeExtract(Value{load}, 1);
        Run({Entry(load, d)});
        IrEval eval;
        eval.Registers(0).vgpr[0] = lo;
        eval.Registers(0).vgpr[1] = hi;
        eval.Memory() = memory;
        eval.Run(*block);
        inlined = std::ranges::count(Opcodes(*block), Opcode::ReadConst) == 2;
        return {eval.U32(x), eval.U32(y)};
    }
    bool ReadsGuestMemory() {
        TestMemory memory;
        // 0x1_FFFFFFF8 + 0x9 + 4 = 0x2_00000005, aligned down to ..04.
        const std::array<u32, 2> words{0xAAAA0001u, 0xBBBB0002u};
        memory.MapDwords(0x2'0000'0004ull, words);
        return LoadPair(0xFFFFFFF8u, 1, 9, memory) == words && inlined;
    }
    bool inlined = false;
};

// Without the direct-memory switch the load keeps its binding and a byte
// address from the general rules.
TEST_F(InlineLoad, SwitchOffKeepsBufferLoad) {
    if (std::getenv("TARVEX_DIRECT_MEMORY_ACCESS") != nullptr) {
        GTEST_SKIP() << "direct-memory switch set in this environment";
    }
    TestMemory memory;
    std::vector<u8> binding(64);
    binding[0x14 + 4] = 0x77;
    memory.Map(IrEval::BindingAddress(0), binding);
    // (0x10 + 4 + 0) >> 2 = dword 5.
    const auto got = LoadPair(0x10, 0, 0, memory);
    EXPECT_FALSE(inlined);
    EXPECT_EQ(got[1], 0x77u);
}

// With the switch (read once per process, so in a fresh one) the load reads
// guest memory at the 64-bit address, carries included, dword aligned.
TEST_F(InlineLoad, SwitchOnReadsGuestMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TARVEX_DIRECT_MEMORY_ACCESS", "1", 1);
            std::exit(ReadsGuestMemory() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Shader::IR::Test
