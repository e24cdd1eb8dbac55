// The tessellation transforms on hand-built IR shaped like translated hull
// and domain shaders: constants read through their descriptor from memory,
// shared-memory addresses built from them, factor stores to the factor buffer.

#include <sys/mman.h>

#include <cstring>
#include <span>
#include <tuple>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "stage_test_util.h"

namespace StageTest {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::U32;

// Descriptors hold 40-bit addresses: the tables live in one low mapping.
class LowMemory {
public:
    LowMemory() {
        // Tries eight addresses, 0x7000000000 to 0xE000000000, all below 1 << 40, and stops at the
        // first that maps. A taken address makes mmap fail instead of replacing what is there,
        // which leaves base null and moves on to the next hint.
        for (u64 hint = 0x7000000000; hint < 0xF000000000 && !base; hint += 0x1000000000) {
            void* p = mmap(reinterpret_cast<void*>(hint), SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            base = p == MAP_FAILED ? nullptr : static_cast<u32*>(p);
        }
        EXPECT_NE(base, nullptr);
    }
    ~LowMemory() { munmap(base, SIZE); }
    // The pointer arithmetic scales by four: Address(64) lies 256 bytes into the mapping.
    u64 Address(u32 dword) const { return reinterpret_cast<u64>(base + dword); }
    // A buffer descriptor of the dwords at dword.
    std::array<u32, 4> Descriptor(u32 dword) const {
        const u64 address = Address(dword);
        // The second dword keeps only address bits 32 to 39; 36 is the byte size of the nine
        // constants.
        return {u32(address), u32(address >> 32) & 0xFF, 36, 0};
    }
    static constexpr std::size_t SIZE = 0x1000;
    u32* base = nullptr;
};

// The dwords below are free for the descriptor table of SharpThroughPointer, so a table entry must
// end at or before dword 64.
constexpr u32 CONSTANTS_AT = 64; // dword of the constants in low memory

// Base and members are set up in an order the code depends on: HandBuilt creates the block before
// ir binds to it, and memory is mapped and user_data zeroed before the constructor body uses them.
// The helpers do two things at once, placing real values in memory or user data and emitting the
// IR that reads them, so the passes can follow the IR to the actual constants.
struct TessShader : HandBuilt {
    TessShader(SwStage sw, HwStage hw, std::array<u32, 9> constants) : HandBuilt{hw, sw} {
        std::memcpy(memory.base + CONSTANTS_AT, constants.data(), sizeof(constants));
        info.user_data = user_data;
    }
    // The descriptor in user-data registers reg..reg+3.
    IR::Value SharpInUserData(u32 reg) {
        // Overwrites four registers, so reg can be at most 12. Every descriptor made here points
        // at the same constants, whichever registers hold it.
        const auto sharp = memory.Descriptor(CONSTANTS_AT);
        std::copy(sharp.begin(), sharp.end(), user_data.begin() + reg);
        return ir.CompositeConstruct(
            ir.GetUserData(IR::ScalarReg(reg)), ir.GetUserData(IR::ScalarReg(reg + 1)),
            ir.GetUserData(IR::ScalarReg(reg + 2)), ir.GetUserData(IR::ScalarReg(reg + 3)));
    }
    // The descriptor at dword `dword` of a table the pointer in reg, reg+1 names.
    IR::Value SharpThroughPointer(u32 reg, u32 dword) {
        const auto sharp = memory.Descriptor(CONSTANTS_AT);
        std::copy(sharp.begin(), sharp.end(), memory.base + dword);
        // The pointer names the start of the mapping, not the descriptor. The dword offset goes
        // into the ReadConst indices instead, so the preprocess pass has to recover register and
        // offset separately.
        const u64 table = memory.Address(0);
        user_data[reg] = u32(table);
        user_data[reg + 1] = u32(table >> 32);
        const IR::Value pointer = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg(reg)),
                                                        ir.GetUserData(IR::ScalarReg(reg + 1)));
        std::array<IR::Value, 4> dwords;
        for (u32 i = 0; i < 4; ++i) {
            dwords[i] = ir.ReadConst(pointer, ir.Imm32(dword + i));
        }
        return ir.CompositeConstruct(dwords[0], dwords[1], dwords[2], dwords[3]);
    }
    // The index counts dwords, not bytes: index 3 is the fourth constant.
    U32 Constant(const IR::Value& sharp, u32 index) {
        return ir.ReadConstBuffer(sharp, ir.Imm32(index), {});
    }
    U32 Add(const U32& a, u32 b) { return U32{ir.IAdd(a, ir.Imm32(b))}; }
    // Run after a transform, so that attribute and component numbers computed from addresses
    // become immediates that the listing can show.
    void Fold() { Optimization::ConstantPropagationPass(program.post_order_blocks); }
    Listing Listed(std::initializer_list<Opcode> opcodes) { return Select(program, opcodes); }

    LowMemory memory;
    std::array<u32, 16> user_data{};
    IR::IREmitter ir{*block};
};

// ReadConstBuffer and the shared loads are included to show which reads a pass has replaced and
// which it has kept.
constexpr auto DOMAIN_OPS = {Opcode::GetTessGenericAttribute, Opcode::GetPatch,
                             Opcode::ReadConstBuffer, Opcode::LoadSharedU32, Opcode::LoadSharedU64};

TEST(Tessellation, DomainReadsControlPointsAndPatchConstants) {
    // The constants used differ from each other, so a mix-up of indices would show: 32 is the
    // stride at index 1, 0x400 the control-point base at 3 and 0x800 the patch base at 5.
    TessShader s{SwStage::TessellationEval, HwStage::vs, {16, 32, 7, 0x400, 9, 0x800, 1, 2, 3}};
    const IR::Value sharp = s.SharpInUserData(8);
    const U32 patch = s.ir.GetAttributeU32(Attribute::PrimitiveId);
    // patch * stride + base + 20: a control point's attribute 1, component 1.
    const U32 point = U32{s.ir.IMul(patch, s.Constant(sharp, 1))};
    const U32 control = s.Add(U32{s.ir.IAdd(point, s.Constant(sharp, 3))}, 20);
    const IR::Value cp = s.ir.LoadShared(32, false, control);
    // A 64-bit load at patch byte 8 covers bytes 8 and 12, so it must split into Component2 and
    // Component3.
    const IR::Value pc = s.ir.LoadShared(64, false, s.Add(s.Constant(sharp, 5), 8));
    // Constant 4 is not part of any shared-memory address here, and its read has to survive both
    // passes.
    const U32 kept = s.Constant(sharp, 4);
    s.ir.SetAttribute(Attribute::Param0, s.ir.BitCast<IR::F32, U32>(U32{cp}));
    s.ir.SetAttribute(Attribute::Param1, s.ir.BitCast<IR::F32, U32>(U32{kept}));
    // The high half is the dword from byte 12.
    const IR::Value high = s.ir.CompositeExtract(s.ir.UnpackUint2x32(IR::U64{pc}), 1);
    s.ir.SetAttribute(Attribute::Param2, s.ir.BitCast<IR::F32, U32>(U32{high}));

    Optimization::TessellationPreprocess(s.program, s.runtime_info);
    // The descriptor lies directly in user data, so the offset is its first register, 8, and the
    // base is a number outside the 16 registers. The hull test shows the other form, with a real
    // pointer register.
    EXPECT_EQ(s.info.tess_consts_ptr_base, 104u);
    EXPECT_EQ(s.info.tess_consts_dword_offset, 8);
    EXPECT_EQ(s.runtime_info.sw.te_info.output_cp_stride, 32u);
    // The flags carry the kind of access from the preprocess pass to the transform: 1 on the
    // control-point load, 2 on the patch-constant load.
    EXPECT_EQ(cp.Inst()->RawFlags(), 1u);
    EXPECT_EQ(pc.Inst()->RawFlags(), 2u);
    // The reads of constants 1, 3 and 5 are gone. The patch base has become 0, which is why the
    // 64-bit load shows address 0 + 8 = 8 and not 0x808.
    EXPECT_EQ(s.Listed(DOMAIN_OPS),
              (Listing{"LoadSharedU32(%)", "LoadSharedU64(8)", "ReadConstBuffer(%, 4)"}));

    // Has to follow the preprocess pass, which fills in the stride and the flags checked above.
    Optimization::DomainShaderTransform(s.program, s.runtime_info);
    s.Fold();
    // The patch term is a multiple of the stride and drops out of the modulo.
    EXPECT_EQ(s.Listed(DOMAIN_OPS),
              (Listing{"GetTessGenericAttribute(%, 1, 1)", "GetPatch(Component2)",
                       "GetPatch(Component3)", "ReadConstBuffer(%, 4)"}));
    EXPECT_TRUE(IR::Test::Verify(s.program).empty());
}

// Some of these opcodes are expected nowhere, such as the shared loads and writes and
// BitFieldUExtract. They are listed so that one left behind fails the comparison.
constexpr auto HULL_OPS = {
    Opcode::ReadTcsGenericOuputAttribute,
    Opcode::GetTessGenericAttribute,
    Opcode::SetTcsGenericAttribute,
    Opcode::SetPatch,
    Opcode::StoreBufferU32,
    Opcode::StoreBufferU32x4,
    Opcode::BitFieldUExtract,
    Opcode::GetAttributeU32,
    Opcode::ReadConstBuffer,
    Opcode::LoadSharedU32,
    Opcode::WriteSharedU32,
    Opcode::WriteSharedU64,
};

// A dynamic 32-bit value: a user-data register.
U32 Dynamic(TessShader& s, u32 reg) {
    return s.ir.GetUserData(IR::ScalarReg(reg));
}

// What marks a store as a factor store is the TessFactorsBufferBase attribute in the third address
// component. The offset is in bytes and each value takes four, so four values at 0 fill factors 0
// to 3 and one at 16 is factor 4.
void StoreFactors(TessShader& s, u32 offset, std::span<const IR::Value> values) {
    const IR::Value address = s.ir.CompositeConstruct(
        s.ir.Imm32(0u), s.ir.Imm32(0u), s.ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
    IR::BufferInstInfo flags{};
    flags.imm_offset = offset;
    // One value is passed as it is; several have to be joined into a vector that matches the count
    // given to StoreBufferU32.
    const IR::Value data = values.size() == 1 ? values[0] : s.ir.CompositeConstruct(values);
    s.ir.StoreBufferU32(int(values.size()), s.SharpInUserData(12), address, data, flags);
}

// With stride 32, the load at output base + 64 is point 64 / 32 = 2, attribute 0, component 0. The
// load at plain address 20 involves no base and counts as an input: point 0, attribute 1,
// component 1.
TEST(Tessellation, HullRewritesSharedMemoryAndFactors) {
    TessShader s{SwStage::TessellationControl, HwStage::hs, {32, 32, 0, 0x100, 9, 0x200, 0, 0, 0}};
    s.runtime_info.sw.tc_info.output_cp_count = 4;
    s.runtime_info.sw.tc_info.tess_type = 2;
    const IR::Value sharp = s.SharpThroughPointer(2, 4);
    const U32 out_base = s.Constant(sharp, 3);
    const U32 patch_base = s.Constant(sharp, 5);
    (void)s.Constant(sharp, 4);
    (void)s.ir.LoadShared(32, false, s.Add(out_base, 64));
    (void)s.ir.LoadShared(32, false, s.ir.Imm32(20u));
    const U32 packed = s.ir.GetAttributeU32(Attribute::PackedHullInvocationInfo);
    (void)s.ir.BitFieldExtract(packed, s.ir.Imm32(0u), s.ir.Imm32(8u));
    (void)s.ir.BitFieldExtract(packed, s.ir.Imm32(8u), s.ir.Imm32(5u));
    // Written at output byte 8, the two halves become components 2 and 3 of attribute 0.
    const IR::U64 wide = s.ir.PackUint2x32(s.ir.CompositeConstruct(Dynamic(s, 0), Dynamic(s, 1)));
    s.ir.WriteShared(64, wide, s.Add(out_base, 8));
    s.ir.WriteShared(32, Dynamic(s, 0), s.Add(patch_base, 12));
    // A float constant seen as raw bits. The transform needs a float for SetPatch, so the cast
    // should vanish and leave an immediate.
    const IR::Value as_float = s.ir.BitCast<U32, IR::F32>(s.ir.Imm32(1.5f));
    const std::array<IR::Value, 4> factors{as_float, Dynamic(s, 1), Dynamic(s, 2), Dynamic(s, 3)};
    StoreFactors(s, 0, factors);
    StoreFactors(s, 16, std::span{factors}.first(1));
    // An ordinary store is left alone.
    s.ir.StoreBufferU32(1, s.SharpInUserData(12),
                        s.ir.CompositeConstruct(s.ir.Imm32(0u), s.ir.Imm32(0u), s.ir.Imm32(0u)),
                        Dynamic(s, 0), {});

    Optimization::TessellationPreprocess(s.program, s.runtime_info);
    // Exactly the arguments given to SharpThroughPointer: pointer register 2, table dword 4.
    EXPECT_EQ(s.info.tess_consts_ptr_base, 2u);
    EXPECT_EQ(s.info.tess_consts_dword_offset, 4);
    const auto& tc = s.runtime_info.sw.tc_info;
    EXPECT_EQ(std::tie(tc.input_cp_stride, tc.output_cp_stride, tc.output_cp_base),
              std::make_tuple(32u, 32u, 0x100u));
    Optimization::HullShaderTransform(s.program, s.runtime_info);
    s.Fold();
    // Entries follow block order, so the rewritten instructions must stand where the old ones
    // stood. Describe writes U32 immediates as digits, so "imm" on a factor means a constant of
    // another type, here the float 1.5. The last entry is the ordinary store, whose third address
    // component is 0.
    EXPECT_EQ(s.Listed(HULL_OPS), (Listing{
                                      "ReadConstBuffer(%, 4)",
                                      "ReadTcsGenericOuputAttribute(2, 0, 0)",
                                      "GetTessGenericAttribute(0, 1, 1)",
                                      "GetAttributeU32(PackedHullInvocationInfo, 0)",
                                      "GetAttributeU32(InvocationId, 0)",
                                      "SetTcsGenericAttribute(%, 0, 2)",
                                      "SetTcsGenericAttribute(%, 0, 3)",
                                      "SetPatch(Component3, %)",
                                      "GetAttributeU32(TessFactorsBufferBase, 0)",
                                      "SetPatch(TessellationLodLeft, imm)",
                                      "SetPatch(TessellationLodTop, %)",
                                      "SetPatch(TessellationLodRight, %)",
                                      "SetPatch(TessellationLodBottom, %)",
                                      "GetAttributeU32(TessFactorsBufferBase, 0)",
                                      "SetPatch(TessellationLodInteriorU, imm)",
                                      "StoreBufferU32(%, %, %)",
                                  }));
    EXPECT_TRUE(IR::Test::Verify(s.program).empty());
}

// One output point and equal strides of 40 bytes make the hull a pass-through. The stride is
// rounded up to whole attributes: 40 / 16 gives 3, so 12 components are copied although 40 bytes
// hold only 10.
TEST(Tessellation, PassThroughHullCopiesItsControlPoint) {
    TessShader s{SwStage::TessellationControl, HwStage::hs, {40, 40, 0, 0, 0, 0x200, 0, 0, 0}};
    s.runtime_info.sw.tc_info.output_cp_count = 1;
    s.ir.Prologue();
    const IR::Value sharp = s.SharpInUserData(0);
    const U32 packed = s.ir.GetAttributeU32(Attribute::PackedHullInvocationInfo);
    const U32 id = s.ir.BitFieldExtract(packed, s.ir.Imm32(8u), s.ir.Imm32(5u));
    // Output points of a pass-through hull are kept as patch constants.
    s.ir.WriteShared(32, id, s.Add(s.Constant(sharp, 3), 16));

    Optimization::TessellationPreprocess(s.program, s.runtime_info);
    Optimization::HullShaderTransform(s.program, s.runtime_info);
    s.Fold();
    // The copies come before the packed read, so they are placed ahead of the shader's own code.
    Listing expected{"GetAttributeU32(InvocationId, 0)"};
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            expected.push_back(fmt::format("GetTessGenericAttribute(%, {}, {})", i, j));
            expected.push_back(fmt::format("SetTcsGenericAttribute(%, {}, {})", i, j));
        }
    }
    expected.push_back("GetAttributeU32(PackedHullInvocationInfo, 0)");
    // The write is at output base 0 + 16, and 16 / 4 = 4 gives the component.
    expected.push_back("SetPatch(Component4, imm)"); // the field reads as 0
    EXPECT_EQ(s.Listed(HULL_OPS), expected);
    EXPECT_TRUE(IR::Test::Verify(s.program).empty());
}

// One shader that the passes must refuse. build is a plain function pointer, so the lambdas cannot
// capture and reach everything through the TessShader they are given. message is a regular
// expression searched for in the error output of the child process.
struct FatalCase {
    const char* name;
    SwStage stage;
    void (*build)(TessShader&);
    const char* message;
};

// Builds the shader and runs both passes for its stage. The error may come from either pass; if
// neither stops the process, the function returns and the death test fails.
void RunFatal(const FatalCase& c) {
    const HwStage hw = c.stage == SwStage::TessellationControl ? HwStage::hs : HwStage::vs;
    TessShader s{c.stage, hw, {32, 32, 0, 0x100, 0, 0x200, 0, 0, 0}};
    s.runtime_info.sw.tc_info.output_cp_count = 4;
    s.runtime_info.sw.tc_info.tess_type = 1;
    // Runs before the passes, so a case can still change the constants or add blocks.
    c.build(s);
    Optimization::TessellationPreprocess(s.program, s.runtime_info);
    if (c.stage == SwStage::TessellationControl) {
        Optimization::HullShaderTransform(s.program, s.runtime_info);
    } else {
        Optimization::DomainShaderTransform(s.program, s.runtime_info);
    }
}

void LoadThrough(TessShader& s, u32 index) {
    (void)s.ir.LoadShared(32, false, s.Constant(s.SharpInUserData(8), index));
}

// Valid constant indices are 0 to 8, so 9 is the first one past the end. Cases aimed at a later
// check start with a valid load, as an earlier error would print a different message.
const FatalCase FATAL_CASES[] = {
    {"no descriptor", SwStage::TessellationEval,
     [](TessShader& s) { (void)s.ir.LoadShared(32, false, s.ir.Imm32(4u)); },
     "LocateConstants: Assertion Failed!"},
    {"dynamic index", SwStage::TessellationEval,
     [](TessShader& s) {
         (void)s.ir.LoadShared(32, false,
                               s.ir.ReadConstBuffer(s.SharpInUserData(8), Dynamic(s, 1), {}));
     },
     "Tessellation constant read with dynamic index"},
    {"past the constants", SwStage::TessellationEval, [](TessShader& s) { LoadThrough(s, 9); },
     "Read past end of TessConstantsBuffer"},
    {"input stride outside the hull", SwStage::TessellationEval,
     [](TessShader& s) { LoadThrough(s, 0); }, "ReplaceConstantRead: Assertion Failed!"},
    {"two descriptors", SwStage::TessellationEval,
     [](TessShader& s) {
         // Both descriptors hold the same address and size; only their registers, 8 and 4, differ.
         // That alone has to count as ambiguous.
         LoadThrough(s, 3);
         s.block = s.pools.block_pool.Create(s.pools.inst_pool);
         s.program.blocks.push_back(s.block);
         // The emitter is bound to the first block, so it must be replaced for the second load to
         // land in the new one.
         s.ir = IR::IREmitter{*s.block};
         (void)s.ir.LoadShared(32, false, s.Constant(s.SharpInUserData(4), 3));
     },
     "TessConstants V# is ambiguous"},
    {"zero control-point stride", SwStage::TessellationEval,
     [](TessShader& s) {
         // Index 1 is the control-point stride. It is cleared after the constructor has copied the
         // constants and before the preprocess pass reads them.
         s.memory.base[CONSTANTS_AT + 1] = 0;
         LoadThrough(s, 3);
     },
     "Tessellation control-point stride is 0"},
    {"hull reads a patch constant", SwStage::TessellationControl,
     [](TessShader& s) { LoadThrough(s, 5); },
     "Unhandled read of patchconst attribute in hull shader"},
    {"factor beyond the triangle's", SwStage::TessellationControl,
     [](TessShader& s) {
         // Gives the pass a descriptor to find; without it LocateConstants would fail first.
         LoadThrough(s, 3);
         const IR::Value one = s.ir.Imm32(1u);
         // Byte 16 is factor 16 / 4 = 4, while a triangle has three edge factors and one interior
         // factor, numbers 0 to 3.
         StoreFactors(s, 16, std::span{&one, 1});
     },
     "Factor: Assertion Failed!"},
    {"constants meeting in a phi", SwStage::TessellationEval,
     [](TessShader& s) {
         // Both reads go through one descriptor, so locating the constants succeeds and the error
         // comes from the two different indices, 2 and 3, that reach the address.
         const IR::Value sharp = s.SharpInUserData(8);
         const U32 a = s.Constant(sharp, 2);
         const U32 b = s.Constant(sharp, 3);
         IR::Block* join = s.pools.block_pool.Create(s.pools.inst_pool);
         s.block->AddBranch(join);
         s.program.blocks.push_back(join);
         // The phi goes in before the write is appended, since a phi has to stand at the head of
         // its block.
         IR::Inst* phi = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, u32(IR::Type::U32));
         phi->AddPhiOperand(s.block, a);
         phi->AddPhiOperand(s.block, b);
         IR::IREmitter{*join}.WriteShared(32, Dynamic(s, 0), U32{IR::Value{phi}});
     },
     "LDS instruction WriteSharedU32 accesses ambiguous attribute type"},
};

TEST(TessellationDeathTest, RefusesWhatItCannotMap) {
    // In this style the child process starts the test binary afresh and runs up to its own death
    // test, so it does not inherit the state of a forked, possibly threaded parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FatalCase& c : FATAL_CASES) {
        SCOPED_TRACE(c.name);
        // ExitedWithCode accepts only a normal exit with this code, so a crash by signal fails the
        // case even if the message was printed.
        EXPECT_EXIT(RunFatal(c), testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace StageTest
