/*
 * Checks what the IR emitter appends to a block for a given call, and which calls make it stop the
 * process. Two tests run tables of small lambdas, each on a fresh block that first receives one
 * value per operand type, so a row holds little more than the call under test and its expected
 * outcome. The selection table compares the opcodes added after that setup and the flags of the
 * last one, while the stop table runs each row in a child process and matches its error output.
 * The two remaining tests cover what opcodes alone don't show: operand order and values, and the
 * bit positions inside the flag words.
 */
#include <functional>

#include "ir_test_util.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader::IR::Test {
namespace {

using IrEmitter = IrFixture;

// Values of each type to feed the emitter, made by instructions so that the
// selection reads the producers' result types.
struct Inputs {
    // Building the inputs emits instructions into the block of the given emitter, so a caller that
    // looks at emitted code has to skip them. Later members are made from earlier ones: f64 and
    // f16 convert f32, u16 and u8 convert u32, and the composites repeat u32 or f32.
    explicit Inputs(IREmitter& ir)
        : u1{ir.GetScc()}, u32{ir.GetM0()}, u64{ir.Memtime()}, f32{ir.GetAttribute(
                                                                   Attribute::Param0)},
          f64{ir.FPConvert(64, f32)}, u16{ir.UConvert(16, u32)}, u8{ir.UConvert(8, u32)},
          f16{ir.FPConvert(16, f32)}, u32x2{ir.CompositeConstruct(u32, u32)},
          f32x2{ir.CompositeConstruct(f32, f32)}, u32x3{ir.CompositeConstruct(u32, u32, u32)},
          u32x4{ir.CompositeConstruct(u32, u32, u32, u32)}, f32x4{ir.CompositeConstruct(f32, f32,
                                                                                        f32, f32)} {
    }
    // Members are initialised in the order declared here, whatever the order in the constructor's
    // list. Keep u32 and f32 ahead of the members derived from them, or those would be built from
    // values not yet set.
    U1 u1;
    U32 u32;
    U64 u64;
    F32 f32;
    F64 f64;
    U16 u16;
    U8 u8;
    F16 f16;
    // Held as plain Value, so the element type and count are known only from the instruction that
    // made each one.
    Value u32x2, f32x2, u32x3, u32x4, f32x4;
};

// One call and what it must leave in the block. An empty opcode list means that the call adds no
// instruction, and the flags are then not compared.
struct SelectionCase {
    const char* name;
    // A std::function and not a function pointer, because some rows capture a flag word that they
    // pass on.
    std::function<void(IREmitter&, const Inputs&)> emit;
    std::vector<Opcode> ops; // emitted after the inputs, in order
    // Rows that leave this out still check something: their last instruction must carry a zero
    // flag word.
    u64 flags = 0;           // flag word of the last instruction
};

// Each row pins the exact sequence, helper instructions included, so an extra or reordered
// instruction fails as surely as a wrong opcode.
TEST_F(IrEmitter, Selection) {
    using O = Opcode;
    // Fields are set to something other than zero so that a flag word lost on the way to the
    // instruction shows up. The offset 0x123 fits the 12 bits the field has.
    BufferInstInfo buffer_info{};
    buffer_info.imm_offset = 0x123;
    buffer_info.glc = 1;
    TextureInstInfo texture_info{};
    texture_info.is_array = 1;
    // The field fills the upper half of the word, so this adds 0xBEEF0000 and also shows that the
    // top bits survive.
    texture_info.pc = 0xBEEF;
    // Some rows hold rules that are easy to miss. FPAbsNeg with neither change adds nothing, and
    // with both it takes the absolute value before negating. A signed 16-bit LoadShared still
    // selects LoadSharedU16. BufferAtomicIAdd picks its opcode by operand width, but
    // BufferAtomicISub gives the 32-bit one even for a U64. Casting U1 to U32 becomes a select.
    // Vccz builds the nonzero test and inverts it. For shared memory, a flag word of 1 marks GDS.
    const std::vector<SelectionCase> cases{
        {"FPAdd F32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPAdd(in.f32, in.f32); },
         {O::FPAdd32}},
        {"FPMul F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPMul(in.f64, in.f64); },
         {O::FPMul64}},
        {"FPEqual unordered F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPEqual(in.f64, in.f64, false); },
         {O::FPUnordEqual64}},
        {"ILessThan unsigned U64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ILessThan(in.u64, in.u64, false); },
         {O::ULessThan64}},
        {"IGreaterThanEqual signed U32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.IGreaterThanEqual(in.u32, in.u32, true); },
         {O::SGreaterThanEqual32}},
        {"IEqual U32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.IEqual(in.u32, in.u32); },
         {O::IEqual32}},
        {"shift of U64 by U32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ShiftLeftLogical(in.u64, in.u32); },
         {O::ShiftLeftLogical64}},
        {"BitFieldInsert U64",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.BitFieldInsert(in.u64, in.u64, in.u32, in.u32);
         },
         {O::BitFieldInsert64}},
        {"FindUMsb U64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FindUMsb(in.u64); },
         {O::FindUMsb64}},
        {"FPAbsNeg neither",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPAbsNeg(in.f32, false, false); },
         {}},
        {"FPAbsNeg both",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPAbsNeg(in.f64, true, true); },
         {O::FPAbs64, O::FPNeg64}},
        {"FPOrdered",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPOrdered(in.f32, in.f32); },
         {O::FPIsNan32, O::LogicalNot, O::FPIsNan32, O::LogicalNot, O::LogicalAnd}},
        {"FPUnordered",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPUnordered(in.f64, in.f64); },
         {O::FPIsNan64, O::FPIsNan64, O::LogicalOr}},
        {"ConvertUToF 32 from 16",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertUToF(32, 16, in.u16); },
         {O::ConvertF32U16}},
        {"ConvertFToI signed F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertFToI(32, true, in.f64); },
         {O::ConvertS32F64}},
        {"UConvert 8 from U32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.UConvert(8, in.u32); },
         {O::ConvertU8U32}},
        {"SConvert 32 from U16",
         [](IREmitter& ir, const Inputs& in) { (void)ir.SConvert(32, in.u16); },
         {O::ConvertS32S16}},
        {"FPConvert 32 from F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPConvert(32, in.f64); },
         {O::ConvertF32F64}},
        {"MaskedBitCount",
         [](IREmitter& ir, const Inputs& in) { (void)ir.MaskedBitCount(in.u32, in.u32, true); },
         {O::MaskedBitCount32}},
        {"Condition False",
         [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::False); },
         {}},
        {"Condition Vccz",
         [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Vccz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot,
          O::LogicalNot}},
        {"Condition Scc0",
         [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Scc0); },
         {O::GetScc, O::LogicalNot}},
        {"Condition Execnz",
         [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Execnz); },
         {O::GetExec}},
        {"SetScalarReg F32",
         [](IREmitter& ir, const Inputs& in) { ir.SetScalarReg(ScalarReg(103), in.f32); },
         {O::BitCastU32F32, O::SetScalarRegister}},
        {"SetVectorReg U32",
         [](IREmitter& ir, const Inputs& in) { ir.SetVectorReg(VectorReg(255), in.u32); },
         {O::SetVectorRegister}},
        {"GetVectorReg F32",
         [](IREmitter& ir, const Inputs&) { (void)ir.GetVectorReg<F32>(VectorReg(255)); },
         {O::GetVectorRegister, O::BitCastF32U32}},
        {"DebugPrint no arguments",
         [](IREmitter& ir, const Inputs&) { ir.DebugPrint("x", {}); },
         {O::Void, O::Void, O::Void, O::Void, O::DebugPrint},
         0},
        {"DebugPrint four arguments",
         [](IREmitter& ir, const Inputs& in) {
             // Four arguments of mixed types fill all the slots, so no Void is emitted here. The
             // row above passes none and gets four Void fillers ahead of the print. The flag word
             // tells the two apart by holding the number of real arguments, 4 here and 0 there.
             ir.DebugPrint("x", {in.u32, in.u32, in.f32, in.u1});
         },
         {O::DebugPrint},
         4},
        {"Select U1",
         [](IREmitter& ir, const Inputs& in) { (void)ir.Select(in.u1, in.u1, in.u1); },
         {O::SelectU1}},
        {"BitCast U1 to U32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.BitCast<U32>(in.u1); },
         {O::SelectU32}},
        {"CompositeConstruct of two U32x2",
         [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeConstruct(in.u32x2, in.u32x2); },
         {O::CompositeConstructU32x2x2}},
        {"CompositeExtract element 3 of U32x4",
         [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeExtract(in.u32x4, 3); },
         {O::CompositeExtractU32x4}},
        {"CompositeShuffle U32x2",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.CompositeShuffle(in.u32x2, in.u32x2, 3, 0);
         },
         {O::CompositeShuffleU32x2}},
        {"Pack2x16 Float",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.Pack2x16(AmdGpu::NumberFormat::Float, in.f32x2);
         },
         {O::PackHalf2x16}},
        {"Unpack4x8 Snorm",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.Unpack4x8(AmdGpu::NumberFormat::Snorm, in.u32);
         },
         {O::UnpackSnorm4x8}},
        {"LoadShared 16 signed",
         [](IREmitter& ir, const Inputs& in) { (void)ir.LoadShared(16, true, in.u32, false); },
         {O::LoadSharedU16},
         0},
        {"WriteShared 64 to GDS",
         [](IREmitter& ir, const Inputs& in) { ir.WriteShared(64, in.u64, in.u32, true); },
         {O::WriteSharedU64},
         1},
        {"SharedAtomicIMin unsigned U64",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.SharedAtomicIMin(in.u32, in.u64, false, false);
         },
         {O::SharedAtomicUMin64}},
        {"SharedAtomicIMin signed U32",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.SharedAtomicIMin(in.u32, in.u32, true, true);
         },
         {O::SharedAtomicSMin32},
         1},
        {"SharedAtomicInc U64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.SharedAtomicInc(in.u32, in.u64, false); },
         {O::SharedAtomicInc64}},
        {"LoadBufferU32 three dwords",
         [buffer_info](IREmitter& ir, const Inputs& in) {
             (void)ir.LoadBufferU32(3, in.u32x4, in.u32, buffer_info);
         },
         {O::LoadBufferU32x3},
         buffer_info.raw},
        {"BufferAtomicIAdd U64",
         [buffer_info](IREmitter& ir, const Inputs& in) {
             (void)ir.BufferAtomicIAdd(in.u32x4, in.u32, in.u64, buffer_info);
         },
         {O::BufferAtomicIAdd64},
         buffer_info.raw},
        {"BufferAtomicISub of any value",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.BufferAtomicISub(in.u32x4, in.u32, in.u64, {});
         },
         {O::BufferAtomicISub32}},
        {"DataAppend",
         [](IREmitter& ir, const Inputs& in) { (void)ir.DataAppend(in.u32); },
         {O::GetExec, O::DataAppend}},
        {"ImageWrite",
         [texture_info](IREmitter& ir, const Inputs& in) {
             // The write returns nothing, so the row looks only at the opcode and at whether the
             // texture flags arrive unchanged. The other image rows expect a zero word, the atomic
             // because it is passed an empty one.
             ir.ImageWrite(in.u32x4, in.u32, in.u32, in.u32, in.f32x4, texture_info);
         },
         {O::ImageWrite},
         texture_info.raw},
        {"ImageHandle",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ImageHandle(in.u32x4, in.u32x4); },
         {O::ImageHandle},
         0},
        {"ImageAtomicIMax unsigned",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.ImageAtomicIMax(in.u32x4, in.u32, in.u32, false, {});
         },
         {O::ImageAtomicUMax32}},
    };
    // All rows run even if one fails, since EXPECT checks don't end the test. The trace adds the
    // row's name to a failure, which would otherwise point at the same lines for each row.
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new block per row keeps the instructions of earlier rows out of the comparison.
        Block* block = NewBlock();
        IREmitter ir{*block};
        const Inputs inputs{ir};
        // Taken after the inputs are built and before the call under test, so it marks where the
        // row's own instructions begin. Because it is measured, adding a member to Inputs needs no
        // change to the table.
        const size_t first = block->size();
        c.emit(ir, inputs);
        std::vector<Opcode> emitted = Opcodes(*block);
        // Drops the setup. If it produced n instructions and the call adds two, the list shrinks
        // from n + 2 to the two that the row names.
        emitted.erase(emitted.begin(), emitted.begin() + first);
        EXPECT_EQ(emitted, c.ops);
        // If the call emitted nothing, the last instruction in the block belongs to the inputs and
        // its flags say nothing about the row.
        if (!c.ops.empty()) {
            EXPECT_EQ(block->back().RawFlags(), c.flags);
        }
    }
}

TEST_F(IrEmitter, OperandsAndResults) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    // A signed immediate keeps its bit pattern: -1 reads back as 0xFFFFFFFF in 32 bits and as all
    // ones in 64.
    EXPECT_EQ(ir.Imm32(s32(-1)).U32(), 0xFFFFFFFFu);
    EXPECT_EQ(ir.Imm64(s64(-1)).U64(), ~u64{0});
    // Immediates are values and not instructions. This has to be checked before the first real
    // instruction goes into the block.
    EXPECT_TRUE(block->empty());

    const U32 m0 = ir.GetM0();
    // The third parameter travels as a U1 immediate operand, not in the flag word.
    const Value mask = ir.MaskedBitCount(m0, m0, true);
    EXPECT_EQ(mask.Inst()->Arg(2), Value{true});
    // Indices count through both vectors in turn: with two elements each, 0 and 1 pick from the
    // first and 2 and 3 from the second. Here 3 is the last valid one, and the order 3, 0 shows
    // that the emitter neither sorts nor swaps them.
    const Value shuffle =
        ir.CompositeShuffle(ir.CompositeConstruct(m0, m0), ir.CompositeConstruct(m0, m0), 3, 0);
    EXPECT_EQ(shuffle.Inst()->Arg(2), Value{3u});
    EXPECT_EQ(shuffle.Inst()->Arg(3), Value{0u});
    // The two trailing arguments differ, so an exchange between the call and the operands would be
    // noticed.
    const F32 attr = ir.GetAttribute(Attribute::Param3, 2, 1);
    EXPECT_EQ(attr.Inst()->Arg(0), Value{Attribute::Param3});
    EXPECT_EQ(attr.Inst()->Arg(1), Value{2u});
    EXPECT_EQ(attr.Inst()->Arg(2), Value{1u});
    // The offset is an immediate and the result must still be typed U32.
    const U32 pc = ir.GetPcLo(ir.Imm32(8u));
    EXPECT_EQ(pc.Type(), Type::U32);
    // The call takes the value first and the address second, but the instruction stores them the
    // other way round: operand 0 is the address 4 and operand 1 the value. Passes that read these
    // operands depend on that order.
    ir.WriteShared(32, m0, ir.Imm32(4u), false);
    EXPECT_EQ(block->back().Arg(0), Value{4u});
    EXPECT_EQ(block->back().Arg(1), m0);
    // The caller passes one operand. The emitter adds the second itself from a GetExec that it
    // emits first, in line with the DataAppend row of the selection table.
    const Value append = ir.DataAppend(m0);
    EXPECT_EQ(append.Inst()->Arg(1).Inst()->GetOpcode(), Opcode::GetExec);
}

TEST_F(IrEmitter, FlagWords) {
    // Field positions against the bit layout written out by hand.
    BufferInstInfo b{};
    b.has_index = 1;
    b.imm_offset = 0xFFF;
    b.typed = 1;
    b.inst_dfmt = 0xF;
    b.inst_nfmt = 0x7;
    b.addr64 = 1;
    EXPECT_EQ(b.raw, 1u | (0xFFFu << 2) | (1u << 16) | (0xFu << 17) | (0x7u << 21) | (1u << 25));
    // Sets the flags that the first word left clear, bits 1, 14, 15 and 24, for 0x0100C002.
    // Between them the two words cover bits 0 to 25 without overlap.
    BufferInstInfo c{};
    c.has_voffset = 1;
    c.slc = 1;
    c.glc = 1;
    c.reads_sharp = 1;
    EXPECT_EQ(c.raw, (1u << 1) | (1u << 14) | (1u << 15) | (1u << 24));

    // The same split for the texture word. gather_comp is two bits wide at bit 6, so 3 adds 0xC0,
    // and pc starts at bit 16. The sum is 0xABCD18C9.
    TextureInstInfo t{};
    t.has_compare = 1;
    t.force_lod_zero = 1;
    t.gather_comp = 3;
    t.is_gather = 1;
    t.is_r128 = 1;
    t.pc = 0xABCD;
    EXPECT_EQ(t.raw, 1u | (1u << 3) | (3u << 6) | (1u << 11) | (1u << 12) | (0xABCDu << 16));
    // Takes the remaining flags among bits 0 to 12, which come to 0x736. Bits 13 to 15 stay zero
    // in both words.
    TextureInstInfo u{};
    u.has_bias = 1;
    u.has_lod_clamp = 1;
    u.has_lod = 1;
    u.has_offset = 1;
    u.has_derivatives = 1;
    u.is_array = 1;
    u.is_unnormalized = 1;
    EXPECT_EQ(u.raw,
              (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 10));
}

// A call that must end the process, and the text it has to print before it does.
struct EmitterStopCase {
    const char* name;
    // A plain function pointer is enough as long as the lambdas capture nothing. A row that needs
    // a captured value would not convert.
    void (*emit)(IREmitter&, const Inputs&);
    // A regular expression searched for in the child's error output, so part of the message will
    // do. Characters with a special meaning need escaping, as the bar in "F32\\|F64" does, since
    // it would otherwise separate two alternatives.
    const char* message;
};

TEST_F(IrEmitter, Stops) {
    // Rows mostly sit just past a limit that other tests reach: registers 104 and 256 fail where
    // the selection table accepts 103 and 255, and shuffle index 4 fails where 3 works.
    // Conversions to the size a value already has are refused too, so callers must leave them out.
    // The FPSub row matches the function name and line number loosely, so moving code in the
    // emitter doesn't break it.
    const EmitterStopCase cases[] = {
        {"FPAdd mismatch", [](IREmitter& ir, const Inputs& in) { (void)ir.FPAdd(in.f32, in.f64); },
         "Unreachable code!\nMismatching types F32 and F64"},
        // Integers never reach the selection: the typed operand refuses them.
        {"FPAdd of integers",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPAdd(in.u32, in.u32); },
         "Assertion Failed!\nIncompatible types F32\\|F64 and U32"},
        {"FPSub of F64", [](IREmitter& ir, const Inputs& in) { (void)ir.FPSub(in.f64, in.f64); },
         "Unreachable code!\nInvalid type = F64, functionName = .*FPSub.*, line = [0-9]+"},
        {"FPFma mismatch",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPFma(in.f32, in.f32, in.f64); },
         "Unreachable code!\nMismatching types F32, F32, and F64"},
        {"ConvertFToS to 64 bits",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertFToS(64, in.f32); },
         "Unreachable code!\nInvalid destination bitsize 64"},
        {"ConvertFToU of F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertFToU(32, in.f64); },
         "Invalid type = F64"},
        {"ConvertSToF from 16",
         [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertSToF(32, 16, in.u16); },
         "Unreachable code!\nInvalid bit size combination dst=32 src=16"},
        {"UConvert U16 to 8", [](IREmitter& ir, const Inputs& in) { (void)ir.UConvert(8, in.u16); },
         "Unreachable code!\nConversion from U16 to 8 bits"},
        {"UConvert U32 to 32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.UConvert(32, in.u32); },
         "Unreachable code!\nConversion from U32 to 32 bits"},
        {"SConvert U32 to 32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.SConvert(32, in.u32); },
         "Unreachable code!\nSigned Conversion from U32 to 32 bits"},
        {"FPConvert F32 to 32",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPConvert(32, in.f32); },
         "Unreachable code!\nConversion from F32 to 32 bits"},
        {"FPConvert F64 to 16",
         [](IREmitter& ir, const Inputs& in) { (void)ir.FPConvert(16, in.f64); },
         "Unreachable code!\nConversion from F64 to 16 bits"},
        {"Select mismatch",
         [](IREmitter& ir, const Inputs& in) { (void)ir.Select(in.u1, in.u32, in.f32); },
         "Unreachable code!\nMismatching types U32 and F32"},
        {"Select of F64",
         [](IREmitter& ir, const Inputs& in) { (void)ir.Select(in.u1, in.f64, in.f64); },
         "Unreachable code!\nInvalid type F64"},
        {"CompositeConstruct of three U32x2",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.CompositeConstruct(in.u32x2, in.u32x2, in.u32x2);
         },
         "Invalid type = U32x2"},
        {"CompositeConstruct of one",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.CompositeConstruct(std::span<const Value>(&in.u32x2, 1));
         },
         "Unreachable code!\nComposite construct with 1 elements, only 2-4 are supported"},
        {"CompositeExtract past U32x3",
         [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeExtract(in.u32x3, 3); },
         "Unreachable code!\nOut of bounds element 3"},
        {"CompositeExtract of a scalar",
         [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeExtract(in.u32, 0); },
         "Invalid type = U32"},
        {"CompositeShuffle index 4",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.CompositeShuffle(in.u32x2, in.u32x2, 4, 0);
         },
         "Unreachable code!\nOne or more out of bounds elements 4, 0"},
        {"Pack4x8 Float",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.Pack4x8(AmdGpu::NumberFormat::Float, in.f32x4);
         },
         "Unreachable code!\nUnsupported 4x8 number format: Float"},
        {"Unpack10_11_11 Unorm",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.Unpack10_11_11(AmdGpu::NumberFormat::Unorm, in.u32);
         },
         "Unreachable code!\nUnsupported 10_11_11 number format: Unorm"},
        {"LoadShared 8",
         [](IREmitter& ir, const Inputs& in) { (void)ir.LoadShared(8, false, in.u32); },
         "Unreachable code!\nInvalid bit size 8"},
        {"LoadBufferU32 zero dwords",
         [](IREmitter& ir, const Inputs& in) { (void)ir.LoadBufferU32(0, in.u32x4, in.u32, {}); },
         "Unreachable code!\nInvalid number of dwords 0"},
        {"StoreBufferF32 five dwords",
         [](IREmitter& ir, const Inputs& in) {
             // The other operands are valid, which leaves the count of 5 as the reason to stop.
             // The zero row above tests the lower end of the range in the same way.
             ir.StoreBufferF32(5, in.u32x4, in.u32, in.f32x4, {});
         },
         "Unreachable code!\nInvalid number of dwords 5"},
        {"BufferAtomicIAdd of F32",
         [](IREmitter& ir, const Inputs& in) {
             (void)ir.BufferAtomicIAdd(in.u32x4, in.u32, in.f32, {});
         },
         "Invalid type = F32"},
        {"scalar register 104",
         [](IREmitter& ir, const Inputs&) { (void)ir.GetScalarReg(ScalarReg(104)); },
         "Assertion Failed!"},
        {"user data 104",
         [](IREmitter& ir, const Inputs&) { (void)ir.GetUserData(ScalarReg(104)); },
         "Assertion Failed!"},
        {"vector register 256",
         [](IREmitter& ir, const Inputs&) { (void)ir.GetVectorReg(VectorReg(256)); },
         "Assertion Failed!"},
        {"DebugPrint five arguments",
         [](IREmitter& ir, const Inputs& in) {
             // One more than the selection table's largest DebugPrint row, which passes four.
             ir.DebugPrint("x", {in.u32, in.u32, in.u32, in.u32, in.u32});
         },
         "Assertion Failed!\nDebugPrint only supports up to 4 format args"},
        {"Condition 8", [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition(8)); },
         "Unreachable code!\n"},
    };
    for (const EmitterStopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so each row can end it without ending the test
        // run. Both conditions must hold: exit code 23 and matching error output. A call that
        // returns normally fails the row, and so does a crash by signal. The pools and the block
        // are built inside the statement to give the child its own, and the message guards against
        // mistaking a stop in the input setup for the expected one.
        EXPECT_EXIT(
            {
                Pools pools;
                Block* block = pools.block_pool.Create(pools.inst_pool);
                IREmitter ir{*block};
                const Inputs inputs{ir};
                c.emit(ir, inputs);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::IR::Test
