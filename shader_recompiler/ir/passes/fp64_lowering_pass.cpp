// Devices without 64-bit float arithmetic: every double operation becomes
// its single-precision counterpart. Register pairs keep true double bit
// patterns, so the two points where a pair becomes a double and back turn
// into bit-level conversions between the two layouts.

#include <array>
#include <bit>
#include <utility>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Double opcodes that become their single-precision twin, operands kept.
constexpr std::pair<Opcode, Opcode> NARROWED[] = {
    {Opcode::FPAbs64, Opcode::FPAbs32},
    {Opcode::FPAdd64, Opcode::FPAdd32},
    {Opcode::FPFma64, Opcode::FPFma32},
    {Opcode::FPMax64, Opcode::FPMax32},
    {Opcode::FPMin64, Opcode::FPMin32},
    {Opcode::FPMul64, Opcode::FPMul32},
    {Opcode::FPDiv64, Opcode::FPDiv32},
    {Opcode::FPNeg64, Opcode::FPNeg32},
    {Opcode::FPRecip64, Opcode::FPRecip32},
    {Opcode::FPRecipSqrt64, Opcode::FPRecipSqrt32},
    {Opcode::FPSaturate64, Opcode::FPSaturate32},
    {Opcode::FPClamp64, Opcode::FPClamp32},
    {Opcode::FPRoundEven64, Opcode::FPRoundEven32},
    {Opcode::FPFloor64, Opcode::FPFloor32},
    {Opcode::FPCeil64, Opcode::FPCeil32},
    {Opcode::FPTrunc64, Opcode::FPTrunc32},
    {Opcode::FPFract64, Opcode::FPFract32},
    {Opcode::FPFrexpSig64, Opcode::FPFrexpSig32},
    {Opcode::FPFrexpExp64, Opcode::FPFrexpExp32},
    {Opcode::FPIsNan64, Opcode::FPIsNan32},
    {Opcode::FPIsInf64, Opcode::FPIsInf32},
    {Opcode::FPOrdEqual64, Opcode::FPOrdEqual32},
    {Opcode::FPUnordEqual64, Opcode::FPUnordEqual32},
    {Opcode::FPOrdNotEqual64, Opcode::FPOrdNotEqual32},
    {Opcode::FPUnordNotEqual64, Opcode::FPUnordNotEqual32},
    {Opcode::FPOrdLessThan64, Opcode::FPOrdLessThan32},
    {Opcode::FPUnordLessThan64, Opcode::FPUnordLessThan32},
    {Opcode::FPOrdGreaterThan64, Opcode::FPOrdGreaterThan32},
    {Opcode::FPUnordGreaterThan64, Opcode::FPUnordGreaterThan32},
    {Opcode::FPOrdLessThanEqual64, Opcode::FPOrdLessThanEqual32},
    {Opcode::FPUnordLessThanEqual64, Opcode::FPUnordLessThanEqual32},
    {Opcode::FPOrdGreaterThanEqual64, Opcode::FPOrdGreaterThanEqual32},
    {Opcode::FPUnordGreaterThanEqual64, Opcode::FPUnordGreaterThanEqual32},
    {Opcode::ConvertS32F64, Opcode::ConvertS32F32},
    {Opcode::ConvertF64S32, Opcode::ConvertF32S32},
    {Opcode::ConvertF64U32, Opcode::ConvertF32U32},
};

// NARROWED by opcode number: each opcode's twin, or the opcode itself.
constexpr auto NARROW_OF{[] {
    std::array<Opcode, IR::NUM_OPCODES> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = Opcode(i);
    }
    for (const auto& [wide, narrow] : NARROWED) {
        table[std::size_t(wide)] = narrow;
    }
    return table;
}()};

// Every opcode with a double result or operand. The frontend gives double
// immediates only to double operands, so without these there is nothing to
// lower.
constexpr auto DOUBLE_OPCODES{[] {
    std::array<Opcode, IR::NUM_OPCODES> table{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < IR::NUM_OPCODES; ++i) {
        const Opcode op = Opcode(i);
        bool wide = IR::TypeOf(op) == IR::Type::F64;
        for (std::size_t a = 0; a < IR::NumArgsOf(op); ++a) {
            wide = wide || IR::ArgTypeOf(op, a) == IR::Type::F64;
        }
        if (wide) {
            table[count++] = op;
        }
    }
    return std::pair{table, count};
}()};

IR::U32 Field(IR::IREmitter& ir, const IR::U32& value, u32 offset, u32 count) {
    return ir.BitFieldExtract(value, ir.Imm32(offset), ir.Imm32(count));
}

// A double's bit pattern, as the pair (lo, hi), narrowed to a float of the
// same sign and rebiased exponent; the fraction is truncated to 23 bits.
IR::F32 PackedF64ToF32(IR::IREmitter& ir, const IR::Value& pair) {
    const IR::U32 lo{ir.CompositeExtract(pair, 0)};
    const IR::U32 hi{ir.CompositeExtract(pair, 1)};
    const IR::U32 sign = Field(ir, hi, 31, 1);
    const IR::U32 exponent = Field(ir, hi, 20, 11);
    const IR::U32 fraction_hi = Field(ir, hi, 0, 20);
    const IR::U32 fraction_lo = Field(ir, lo, 29, 3);
    const IR::U32 fraction{
        ir.BitwiseOr(IR::U32{ir.ShiftLeftLogical(fraction_hi, ir.Imm32(3u))}, fraction_lo)};
    const IR::U32 rebiased{ir.Select(ir.IEqual(exponent, ir.Imm32(0u)), ir.Imm32(0u),
                                     IR::U32{ir.ISub(exponent, ir.Imm32(896u))})};
    const IR::U32 narrowed{
        ir.Select(ir.IEqual(exponent, ir.Imm32(2047u)), ir.Imm32(255u), rebiased)};
    const IR::U32 bits{ir.BitwiseOr(
        IR::U32{ir.ShiftLeftLogical(sign, ir.Imm32(31u))},
        IR::U32{ir.BitwiseOr(IR::U32{ir.ShiftLeftLogical(narrowed, ir.Imm32(23u))}, fraction)})};
    return ir.BitCast<IR::F32>(bits);
}

// A double immediate as the float the register-pair narrowing below gives
// for its bit pattern (fraction truncated, exponent rebiased).
f32 NarrowedImmediate(f64 value) {
    const u64 bits = std::bit_cast<u64>(value);
    const u32 hi = u32(bits >> 32);
    const u32 exponent = (hi >> 20) & 0x7FF;
    const u32 fraction = (hi & 0xFFFFF) << 3 | u32(bits) >> 29;
    const u32 narrowed = exponent == 2047 ? 255 : exponent == 0 ? 0 : (exponent - 896) & 0xFF;
    return std::bit_cast<f32>((hi & 0x80000000u) | narrowed << 23 | fraction);
}

void Lower(IR::Block& block, IR::Inst& inst) {
    // Inline constants and literals of double operations: no double may
    // remain in the program.
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Value arg = inst.Arg(i);
        if (arg.IsImmediate() && arg.Type() == IR::Type::F64) {
            inst.SetArg(i, IR::Value{NarrowedImmediate(arg.F64())});
        }
    }
    switch (inst.GetOpcode()) {
    case Opcode::PackDouble2x32: {
        IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
        inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
        return;
    }
    case Opcode::UnpackDouble2x32: {
        IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
        inst.ReplaceUsesWith(F32ToPackedF64(ir, inst.Arg(0)));
        return;
    }
    case Opcode::ConvertF32F64:
    case Opcode::ConvertF64F32:
        // Both sides are now the same single-precision value.
        inst.ReplaceUsesWith(inst.Arg(0));
        return;
    default:
        break;
    }
    const Opcode narrow = NARROW_OF[std::size_t(inst.GetOpcode())];
    if (narrow != inst.GetOpcode()) {
        inst.ReplaceOpcode(narrow);
    }
}

} // namespace

IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value) {
    const IR::U32 bits = ir.BitCast<IR::U32>(IR::F32{value});
    const IR::U32 sign = Field(ir, bits, 31, 1);
    const IR::U32 exponent = Field(ir, bits, 23, 8);
    const IR::U32 fraction = Field(ir, bits, 0, 23);
    const IR::U32 fraction_hi = Field(ir, fraction, 3, 20);
    const IR::U32 fraction_lo = Field(ir, fraction, 0, 3);
    const IR::U32 rebiased{ir.Select(ir.IEqual(exponent, ir.Imm32(0u)), ir.Imm32(0u),
                                     IR::U32{ir.IAdd(exponent, ir.Imm32(896u))})};
    const IR::U32 widened{
        ir.Select(ir.IEqual(exponent, ir.Imm32(255u)), ir.Imm32(2047u), rebiased)};
    const IR::U32 lo{ir.ShiftLeftLogical(fraction_lo, ir.Imm32(29u))};
    const IR::U32 hi{ir.BitwiseOr(
        IR::U32{ir.ShiftLeftLogical(sign, ir.Imm32(31u))},
        IR::U32{ir.BitwiseOr(IR::U32{ir.ShiftLeftLogical(widened, ir.Imm32(20u))}, fraction_hi)})};
    return ir.CompositeConstruct(lo, hi);
}

void LowerFp64ToFp32(IR::Program& program) {
    const auto& [wide, count] = DOUBLE_OPCODES;
    if (!MayHold(program, std::span(wide).first(count))) {
        return;
    }
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            IR::PrefetchFollowing(inst);
            Lower(*block, inst);
        }
    }
}

} // namespace Shader::Optimization
