// Buffer instructions: the address parts and flag words they carry, and what
// they load, store and update, evaluated over a V# in test memory.

#include <cstring>

#include "ir_verifier.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Opcode;
using IR::Test::IrEval;

constexpr u64 BUFFER_BASE = 0x10000;
constexpr u32 STRIDE = 16;

bool IsBufferAccess(Opcode op) {
    const std::string_view name = IR::NameOf(op);
    return name.find("Buffer") != std::string_view::npos;
}

const IR::Inst* BufferInst(const IR::Block& block) {
    for (const IR::Inst& inst : block) {
        if (IsBufferAccess(inst.GetOpcode())) {
            return &inst;
        }
    }
    return nullptr;
}

// v2 = 11 (index or offset), v3 = 22, s4 = 33 (soffset); the V# in s[8:11].
void SetUpBuffer(IrEval& eval) {
    auto& regs = eval.Registers(0);
    regs.vgpr[2] = 11;
    regs.vgpr[3] = 22;
    regs.sgpr[4] = 33;
    regs.sgpr[8] = static_cast<u32>(BUFFER_BASE);
    regs.sgpr[9] = STRIDE << 16;
    regs.sgpr[10] = 0x1000;
    regs.sgpr[11] = 0;
}

// Flag word bits: index 0, voffset 1, imm offset 2..13, slc 14, glc 15,
// typed 16, dfmt 17..20, nfmt 21..23, addr64 25.
TEST(BufferTranslate, Flags) {
    struct Case {
        const char* text;
        Opcode op;
        std::array<u32, 3> address;
        u32 flags;
        u32 or_bits = 0; // set in the first word: forms the assembler refuses
    };
    const Case cases[] = {
        {"buffer_load_dword v1, off, s[8:11], s4", Opcode::LoadBufferU32, {0, 0, 33}, 0},
        {"buffer_load_dword v1, v2, s[8:11], s4 offen", Opcode::LoadBufferU32, {0, 11, 33}, 2},
        {"buffer_load_dword v1, v2, s[8:11], s4 idxen", Opcode::LoadBufferU32, {11, 0, 33}, 1},
        {"buffer_load_dword v1, v[2:3], s[8:11], s4 idxen offen offset:8",
         Opcode::LoadBufferU32,
         {11, 22, 33},
         3 | (8 << 2)},
        {"buffer_load_dword v1, v[2:3], s[8:11], 0 addr64 glc slc",
         Opcode::LoadBufferU32,
         {11, 22, 0},
         (1 << 14) | (1 << 15) | (1 << 25)},
        // ADDR64 wins over IDXEN and OFFEN for the address; the flags keep all.
        {"buffer_load_dword v1, v[2:3], s[8:11], 0 addr64",
         Opcode::LoadBufferU32,
         {11, 22, 0},
         3 | (1 << 25),
         0x3000},
        {"buffer_load_format_xy v[4:5], v2, s[8:11], 0 idxen",
         Opcode::LoadBufferFormatF32,
         {11, 0, 0},
         1 | (1 << 16)},
        {"tbuffer_load_format_xyzw v[4:7], v2, s[8:11], 0 "
         "format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UINT] idxen",
         Opcode::LoadBufferFormatF32,
         {11, 0, 0},
         1 | (1 << 16) | (1 << 17) | (4 << 21)},
        {"buffer_store_dwordx2 v[4:5], off, s[8:11], 0 offset:4095",
         Opcode::StoreBufferU32x2,
         {0, 0, 0},
         4095 << 2},
        {"buffer_atomic_add v1, v2, s[8:11], s4 offen glc",
         Opcode::BufferAtomicIAdd32,
         {0, 11, 33},
         2 | (1 << 15)},
        {"buffer_atomic_fmin v1, off, s[8:11], 0", Opcode::BufferAtomicFMin32, {0, 0, 0}, 0},
        {"buffer_atomic_umax_x2 v[4:5], off, s[8:11], 0", Opcode::BufferAtomicUMax64, {0, 0, 0}, 0},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.text);
    }
    const auto encodings = Assemble(lines);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        std::vector<u32> words = encodings[i];
        words[0] |= cases[i].or_bits;
        BlockFixture fixture{words};
        EXPECT_FALSE(fixture.stage.info.translation_failed);
        const IR::Inst* inst = BufferInst(*fixture.block);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->GetOpcode(), cases[i].op);
        EXPECT_EQ(static_cast<u32>(inst->RawFlags()), cases[i].flags);
        // A formatted access has no meaning before the format is known; only
        // its address is checked here, so it reads or writes raw dwords.
        IR::Inst* access = const_cast<IR::Inst*>(inst);
        if (access->GetOpcode() == Opcode::LoadBufferFormatF32) {
            access->ReplaceOpcode(Opcode::LoadBufferU32x4);
        }
        IrEval eval;
        SetUpBuffer(eval);
        eval.Memory().Map(BUFFER_BASE, std::vector<u8>(0x2000));
        eval.Memory().Map(BUFFER_BASE + (22ull << 32), std::vector<u8>(0x100));
        eval.Run(*fixture.block);
        const IR::Test::LaneValue address = eval.Get(inst->Arg(1));
        EXPECT_EQ(address.words[0], cases[i].address[0]);
        EXPECT_EQ(address.words[1], cases[i].address[1]);
        EXPECT_EQ(address.words[2], cases[i].address[2]);
        // The V# is the four SGPRs s[8:11].
        const IR::Test::LaneValue sharp = eval.Get(inst->Arg(0));
        EXPECT_EQ(sharp.words[0], static_cast<u32>(BUFFER_BASE));
        EXPECT_EQ(sharp.words[1], STRIDE << 16);
    }
}

// What the untyped accesses do, checked against bytes in memory: the
// reference is the ISA's description of each opcode.
TEST(BufferTranslate, Semantics) {
    struct Case {
        const char* text;
        u32 v1_before;
        std::vector<u32> vgprs_after; // v1, v2, ...
        std::vector<u8> memory_after; // first bytes of the element at index 2
    };
    // Element 2 of the buffer holds bytes 80 FF 34 12 78 56 00 00 ...
    const Case cases[] = {
        {"buffer_load_ubyte v1, v2, s[8:11], 0 idxen", 0, {0x80}, {}},
        {"buffer_load_sbyte v1, v2, s[8:11], 0 idxen", 0, {0xFFFFFF80}, {}},
        {"buffer_load_ushort v1, v2, s[8:11], 0 idxen", 0, {0xFF80}, {}},
        {"buffer_load_sshort v1, v2, s[8:11], 0 idxen", 0, {0xFFFFFF80}, {}},
        {"buffer_load_dwordx2 v[1:2], v2, s[8:11], 0 idxen", 0, {0x1234FF80, 0x5678}, {}},
        {"buffer_load_dword v1, v2, s[8:11], 0 idxen offset:2", 0, {0x56781234}, {}},
        {"buffer_store_byte v1, v2, s[8:11], 0 idxen", 0xAABBCCDD, {}, {0xDD, 0xFF, 0x34}},
        {"buffer_store_short v1, v2, s[8:11], 0 idxen", 0xAABBCCDD, {}, {0xDD, 0xCC, 0x34}},
        {"buffer_store_dword v1, v2, s[8:11], 0 idxen", 0xAABBCCDD, {}, {0xDD, 0xCC, 0xBB, 0xAA}},
        {"buffer_atomic_add v1, v2, s[8:11], 0 idxen", 1, {1}, {0x81, 0xFF, 0x34, 0x12}},
        {"buffer_atomic_add v1, v2, s[8:11], 0 idxen glc", 1, {0x1234FF80}, {0x81, 0xFF}},
        {"buffer_atomic_smin v1, v2, s[8:11], 0 idxen glc",
         0xFFFFFFFF,
         {0x1234FF80},
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"buffer_atomic_umin v1, v2, s[8:11], 0 idxen",
         0xFFFFFFFF,
         {0xFFFFFFFF},
         {0x80, 0xFF, 0x34, 0x12}},
        {"buffer_atomic_fmin v1, v2, s[8:11], 0 idxen",
         0xBF800000,
         {0xBF800000},
         {0x00, 0x00, 0x80, 0xBF}},
        {"buffer_atomic_inc v1, v2, s[8:11], 0 idxen glc",
         0xFFFFFFFF,
         {0x1234FF80},
         {0x81, 0xFF, 0x34, 0x12}},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.text);
    }
    const auto encodings = Assemble(lines);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        BlockFixture fixture{encodings[i]};
        EXPECT_FALSE(fixture.stage.info.translation_failed);
        IrEval eval;
        SetUpBuffer(eval);
        eval.Registers(0).vgpr[2] = 2;
        eval.Registers(0).vgpr[1] = c.v1_before;
        std::vector<u8> bytes(0x100);
        const u8 element[] = {0x80, 0xFF, 0x34, 0x12, 0x78, 0x56};
        std::memcpy(bytes.data() + 2 * STRIDE, element, sizeof(element));
        eval.Memory().Map(BUFFER_BASE, bytes);
        eval.Run(*fixture.block);
        for (size_t r = 0; r < c.vgprs_after.size(); ++r) {
            EXPECT_EQ(eval.Registers(0).vgpr[1 + r], c.vgprs_after[r]) << "v" << 1 + r;
        }
        std::vector<u8> after(c.memory_after.size());
        ASSERT_TRUE(eval.Memory().Read(BUFFER_BASE + 2 * STRIDE, after));
        EXPECT_EQ(after, c.memory_after);
    }
}

// The compare value of a compare-and-swap comes from the register after the
// data; only a match replaces the dword.
TEST(BufferTranslate, CompareSwap) {
    const auto words = Join(Assemble({"buffer_atomic_cmpswap v[4:5], off, s[8:11], 0 glc"}));
    for (const u32 compare : {0x1234u, 0x9999u}) {
        BlockFixture fixture{words};
        IrEval eval;
        SetUpBuffer(eval);
        eval.Registers(0).vgpr[4] = 0x7777;
        eval.Registers(0).vgpr[5] = compare;
        const u32 stored = 0x1234;
        eval.Memory().MapDwords(BUFFER_BASE, std::span{&stored, 1});
        eval.Run(*fixture.block);
        u32 now = 0;
        ASSERT_TRUE(eval.Memory().Read(BUFFER_BASE, {reinterpret_cast<u8*>(&now), 4}));
        EXPECT_EQ(now, compare == stored ? 0x7777u : stored);
        EXPECT_EQ(eval.Registers(0).vgpr[4], stored);
    }
}

// Formatted stores always write four components; the missing ones are 0.0.
TEST(BufferTranslate, FormatStorePadding) {
    BlockFixture fixture{Join(Assemble({"buffer_store_format_xy v[4:5], off, s[8:11], 0"}))};
    const IR::Inst* inst = BufferInst(*fixture.block);
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(inst->GetOpcode(), Opcode::StoreBufferFormatF32);
    const_cast<IR::Inst*>(inst)->ReplaceOpcode(Opcode::StoreBufferU32x4);
    IrEval eval;
    SetUpBuffer(eval);
    eval.Registers(0).vgpr[4] = std::bit_cast<u32>(1.5f);
    eval.Registers(0).vgpr[5] = std::bit_cast<u32>(-2.0f);
    eval.Memory().Map(BUFFER_BASE, std::vector<u8>(64));
    eval.Run(*fixture.block);
    const IR::Test::LaneValue value = eval.Get(inst->Arg(2));
    EXPECT_EQ(value.words,
              (std::array<u32, 4>{std::bit_cast<u32>(1.5f), std::bit_cast<u32>(-2.0f), 0u, 0u}));
}

// Opcodes without a translation fail the shader instead of emitting anything.
TEST(BufferTranslate, MissingOpcodes) {
    const std::vector<std::string> lines = {
        "buffer_atomic_sub v1, off, s[8:11], 0",
        "buffer_atomic_add_x2 v[4:5], off, s[8:11], 0",
    };
    const auto encodings = Assemble(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        BlockFixture fixture{encodings[i]};
        EXPECT_TRUE(fixture.stage.info.translation_failed);
        EXPECT_EQ(BufferInst(*fixture.block), nullptr);
    }
}

// A compute shader copying one element between two V#s in user data: resource
// discovery traces both descriptors to user data, and after the whole
// pipeline each access has a binding that reads them from there.
TEST(BufferTranslate, ThroughPipeline) {
    const auto code = Join(Assemble({
        "buffer_load_dword v1, v0, s[0:3], 0 idxen",
        "buffer_store_dword v1, v0, s[4:7], 0 idxen",
        "s_endpgm",
    }));
    Stage stage;
    Pools pools;
    // (opcode, register) of every traced dword, taken while the IR lives.
    std::vector<std::vector<std::pair<Opcode, u32>>> traced;
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        if (step != "DumpProgram pre-res-discover.") {
            return;
        }
        for (const auto& entry : Optimization::ResourceDiscoverPass(program, stage.profile)) {
            auto& dwords = traced.emplace_back();
            for (u32 i = 0; i < entry.sharp.num_values; ++i) {
                const IR::Inst* source = entry.sharp.values[i].Inst();
                const bool user = source->GetOpcode() == Opcode::GetUserData;
                dwords.emplace_back(source->GetOpcode(),
                                    user ? static_cast<u32>(source->Arg(0).ScalarRegValue()) : 0);
            }
        }
    });
    IR::Program program =
        TranslateProgram(code, pools, stage.info, stage.runtime_info, stage.profile);
    SetStepTrace({});
    EXPECT_TRUE(IR::Test::Verify(program, {}).empty());
    ASSERT_EQ(traced.size(), 2u);
    for (u32 r = 0; r < 2; ++r) {
        ASSERT_EQ(traced[r].size(), 4u);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(traced[r][i], std::make_pair(Opcode::GetUserData, r * 4 + i));
        }
    }
    ASSERT_EQ(stage.info.buffers.size(), 2u);
    for (u32 r = 0; r < 2; ++r) {
        const BufferResource& binding = stage.info.buffers[r];
        EXPECT_EQ(binding.sharp_source, SharpSource::FlatRange);
        EXPECT_EQ(binding.flat_offsets[0], r * 4);
        EXPECT_EQ(binding.is_written, r);
    }
}

} // namespace
} // namespace TranslateTest
