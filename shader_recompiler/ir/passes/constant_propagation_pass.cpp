// Constant propagation: one forward sweep that folds immediates, cancels
// inverse operations and removes trivial idioms. Each opcode has one rule;
// the rules are looked up in a table indexed by opcode.

#include <array>
#include <bit>
#include <functional>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using Rule = void (*)(Block&, Inst&);

// Reads the argument as a constant, so the caller must already know that it is an immediate. The
// rules check this before they use A32 or A64.
u32 A32(const Inst& inst, std::size_t i) {
    return inst.Arg(i).U32();
}
u64 A64(const Inst& inst, std::size_t i) {
    return inst.Arg(i).U64();
}

// Rule 1: the operation on all-immediate operands, one entry per opcode.
using Compute = Value (*)(const Inst&);

// Shared by both extracts. It stops the recompiler instead of folding to some arbitrary value, and
// as it doesn't return, the callers can go on as if the range were valid.
[[noreturn]] void UndefinedExtract(const Inst& inst) {
    UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(), A32(inst, 0),
                    A32(inst, 1), A32(inst, 2));
}

Value BitFieldUExtract(const Inst& inst) {
    const u32 base = A32(inst, 0), offset = A32(inst, 1), count = A32(inst, 2);
    // Added in 64 bits so that a huge offset can't wrap around and pass: 0xFFFFFFFF + 1 would be 0
    // in 32 bits.
    if (u64(offset) + count > 32) {
        UndefinedExtract(inst);
    }
    // A full-width count has its own case because shifting a 32-bit value by 32 is undefined in
    // C++. A count of 0 gives an empty mask and so the result 0.
    const u32 mask = count == 32 ? ~0u : (1u << count) - 1;
    // Widened before the shift because offset 32 with count 0 passes the check above. Example:
    // base 0xABCD, offset 4, count 8 gives 0xABC, masked to 0xBC.
    return Value{u32(u64(base) >> offset) & mask};
}

Value BitFieldSExtract(const Inst& inst) {
    const u32 base = A32(inst, 0), offset = A32(inst, 1), count = A32(inst, 2);
    // An empty field is answered first, as the right shift below would otherwise be by 32.
    if (count == 0 && offset <= 32) {
        return Value{0u};
    }
    if (count > 32 || u64(offset) + count > 32) {
        UndefinedExtract(inst);
    }
    // Moves the field to the top of the word, then shifts it back arithmetically to copy its sign
    // bit. With base 0xF0, offset 4 and count 4, the left shift by 24 gives 0xF0000000 and the
    // right shift by 28 gives 0xFFFFFFFF.
    const s32 field = s32(base << (32 - offset - count)) >> (32 - count);
    return Value{u32(field)};
}

template <typename T>
Value BitFieldInsert(const Inst& inst) {
    constexpr u32 bits = sizeof(T) * 8;
    const auto read = [&](std::size_t i) { return bits == 64 ? T(A64(inst, i)) : T(A32(inst, i)); };
    const T base = read(0), insert = read(1);
    const u32 offset = A32(inst, 2), count = A32(inst, 3);
    // Keeps the shifts below under the width of T. A count equal to the full width is refused too,
    // because the mask is built by shifting 1 by count.
    if (offset >= bits || count >= bits) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {}, {})", inst.GetOpcode(), base, insert,
                        offset, count);
    }
    // Only the low count bits of the insert value go in, as the operation
    // itself does on the device.
    const T field = T((T(1) << count) - 1);
    // Clears the field in the base, then puts the masked insert value there. Base 0xFFFF, insert
    // 0x12, offset 4, count 8: 0xF00F combined with 0x120 gives 0xF12F.
    return Value{T((base & ~T(field << offset)) | T((insert & field) << offset))};
}

// Reads both operands whatever the expression uses, so it fits only opcodes with at least two
// arguments; one-operand entries spell out their own lambda. The cast fixes the result as a 32-bit
// immediate.
#define C32(expr)                                                                                  \
    [](const Inst& i) {                                                                            \
        const u32 a = A32(i, 0), b = A32(i, 1);                                                    \
        (void)b;                                                                                   \
        return Value{u32(expr)};                                                                   \
    }
#define B32(expr)                                                                                  \
    [](const Inst& i) {                                                                            \
        const u32 a = A32(i, 0), b = A32(i, 1);                                                    \
        return Value{bool(expr)};                                                                  \
    }
#define B64(expr)                                                                                  \
    [](const Inst& i) {                                                                            \
        const u64 a = A64(i, 0), b = A64(i, 1);                                                    \
        return Value{bool(expr)};                                                                  \
    }

// An entry here is enough to make an opcode foldable: RuleOf gives it FoldWhenAllImmediates, and
// ComputeOf finds the function. Shift amounts are masked to five bits, so a shift by 33 acts as a
// shift by 1 and stays defined in C++. Signed comparisons cast first because the accessors return
// unsigned values.
const std::pair<Opcode, Compute> ALL_IMMEDIATE[] = {
    {Opcode::ConvertF32U32, [](const Inst& i) { return Value{f32(A32(i, 0))}; }},
    {Opcode::ShiftLeftLogical32, C32(a << (b & 31))},
    {Opcode::ShiftRightLogical32, C32(a >> (b & 31))},
    {Opcode::ShiftRightArithmetic32, C32(s32(a) >> (b & 31))},
    {Opcode::FPNeg32,
     [](const Inst& i) {
         // Flips the sign bit directly instead of doing arithmetic, so 0.0 becomes -0.0 and a NaN
         // only changes sign.
         return Value{std::bit_cast<f32>(std::bit_cast<u32>(i.Arg(0).F32()) ^ 0x80000000u)};
     }},
    {Opcode::UMin32, C32(std::min(a, b))},
    {Opcode::UMax32, C32(std::max(a, b))},
    {Opcode::SLessThan32, B32(s32(a) < s32(b))},
    {Opcode::SLessThan64, B64(s64(a) < s64(b))},
    {Opcode::ULessThan32, B32(a < b)},
    {Opcode::ULessThan64, B64(a < b)},
    {Opcode::SLessThanEqual32, B32(s32(a) <= s32(b))},
    {Opcode::SLessThanEqual64, B64(s64(a) <= s64(b))},
    {Opcode::ULessThanEqual32, B32(a <= b)},
    {Opcode::ULessThanEqual64, B64(a <= b)},
    {Opcode::SGreaterThan32, B32(s32(a) > s32(b))},
    {Opcode::SGreaterThan64, B64(s64(a) > s64(b))},
    {Opcode::UGreaterThan32, B32(a > b)},
    {Opcode::UGreaterThan64, B64(a > b)},
    {Opcode::SGreaterThanEqual32, B32(s32(a) >= s32(b))},
    {Opcode::SGreaterThanEqual64, B64(s64(a) >= s64(b))},
    {Opcode::UGreaterThanEqual32, B32(a >= b)},
    {Opcode::UGreaterThanEqual64, B64(a >= b)},
    {Opcode::IEqual32, B32(a == b)},
    {Opcode::IEqual64, B64(a == b)},
    {Opcode::INotEqual32, B32(a != b)},
    {Opcode::INotEqual64, B64(a != b)},
    {Opcode::BitwiseAnd32, C32(a& b)},
    {Opcode::BitwiseOr32, C32(a | b)},
    {Opcode::BitwiseXor32, C32(a ^ b)},
    {Opcode::BitwiseAnd64, [](const Inst& i) { return Value{u64(A64(i, 0) & A64(i, 1))}; }},
    {Opcode::BitwiseOr64, [](const Inst& i) { return Value{u64(A64(i, 0) | A64(i, 1))}; }},
    {Opcode::BitwiseNot32, [](const Inst& i) { return Value{u32(~A32(i, 0))}; }},
    {Opcode::BitReverse32,
     [](const Inst& i) {
         u32 v = A32(i, 0), r = 0;
         for (int bit = 0; bit < 32; ++bit) {
             // Bit n lands at 31 - n, so the input 1 becomes 0x80000000.
             r |= ((v >> bit) & 1u) << (31 - bit);
         }
         return Value{r};
     }},
    {Opcode::BitCount32, [](const Inst& i) { return Value{u32(std::popcount(A32(i, 0)))}; }},
    {Opcode::BitCount64, [](const Inst& i) { return Value{u32(std::popcount(A64(i, 0)))}; }},
    {Opcode::BitFieldUExtract, &BitFieldUExtract},
    {Opcode::BitFieldSExtract, &BitFieldSExtract},
    {Opcode::BitFieldInsert32, &BitFieldInsert<u32>},
    {Opcode::BitFieldInsert64, &BitFieldInsert<u64>},
};

#undef C32
#undef B32
#undef B64

// The table is filled on the first call, so later lookups are a plain index. Opcodes missing from
// ALL_IMMEDIATE yield null.
Compute ComputeOf(Opcode op) {
    static const auto table = [] {
        std::array<Compute, NUM_OPCODES> t{};
        for (const auto& [opcode, compute] : ALL_IMMEDIATE) {
            t[u32(opcode)] = compute;
        }
        return t;
    }();
    return table[u32(op)];
}

// The looked-up function is called without a null check. That holds because RuleOf installs this
// rule only for opcodes taken from ALL_IMMEDIATE, so don't bind it to others through RULES.
void FoldWhenAllImmediates(Block&, Inst& inst) {
    if (inst.AreAllArgsImmediates()) {
        inst.ReplaceUsesWith(ComputeOf(inst.GetOpcode())(inst));
    }
}

// A guest division by a constant zero is left for the device to compute.
template <bool is_mod>
void FoldUnsignedDivide(Block&, Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 a = A32(inst, 0), b = A32(inst, 1);
    if (b == 0) {
        LOG_WARNING("Render.Recompiler", "Not folding {} with {} 0", inst.GetOpcode(),
                    is_mod ? "modulo" : "divisor");
        return;
    }
    inst.ReplaceUsesWith(Value{is_mod ? a % b : a / b});
}

// Rules 2 and 5: immediates of a commutative chain gather in the second
// operand. True when the instruction was folded away.
template <typename T, typename Op>
bool FoldCommutative(Inst& inst, Op op) {
    // Picks the accessor that matches the operand type, which limits T to bool and 32-bit
    // integers.
    const auto imm = [](const Value& v) -> T {
        if constexpr (std::is_same_v<T, bool>) {
            return v.U1();
        } else {
            return v.U32();
        }
    };
    const Value x = inst.Arg(0), y = inst.Arg(1);
    const bool x_imm = x.IsImmediate(), y_imm = y.IsImmediate();
    if (x_imm && y_imm) {
        inst.ReplaceUsesWith(Value{T(op(imm(x), imm(y)))});
        return true;
    }
    // With both-immediate handled above, y must be an instruction here. If it is the same
    // operation with a constant second operand, the constants merge: 5 + (x + 3) becomes x + 8.
    // The inner instruction is only read, so its other users are unaffected.
    if (x_imm) {
        const Inst* const inner = y.Inst();
        if (inner->GetOpcode() == inst.GetOpcode() && inner->Arg(1).IsImmediate()) {
            const T folded = T(op(imm(x), imm(inner->Arg(1))));
            inst.SetArg(0, inner->Arg(0));
            inst.SetArg(1, Value{folded});
        } else {
            // Nothing to merge, so the operands just trade places. Callers test only the second
            // operand for special constants, and a later link of the chain looks for this one's
            // constant there too.
            inst.SetArg(0, y);
            inst.SetArg(1, x);
        }
    } else if (y_imm) {
        // The same merge with the constant already in place: (x + 3) + 5 becomes x + 8. It is
        // enough to look at the inner second operand, since this rule moves a lone constant there
        // when it visits the inner instruction.
        const Inst* const inner = x.Inst();
        if (inner->GetOpcode() == inst.GetOpcode() && inner->Arg(1).IsImmediate()) {
            const T folded = T(op(imm(y), imm(inner->Arg(1))));
            inst.SetArg(0, inner->Arg(0));
            inst.SetArg(1, Value{folded});
        }
    }
    // The instruction is still in use, but its operands may have changed, so callers must read
    // them again.
    return false;
}

// Tests for an immediate first, so the value is read only when there is one.
bool IsImmU32(const Value& v, u32 value) {
    return v.IsImmediate() && v.U32() == value;
}

void FoldAdd(Block&, Inst& inst) {
    // Looks at the second operand after the merge, so constants that cancel out are caught as
    // well: (x + 1) + 0xFFFFFFFF becomes x + 0 and then x.
    if (!FoldCommutative<u32>(inst, std::plus<u32>{}) && IsImmU32(inst.Arg(1), 0)) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldMul(Block&, Inst& inst) {
    if (FoldCommutative<u32>(inst, std::multiplies<u32>{})) {
        return;
    }
    // Runs on the merged constant, which can wrap: (x * 0x10000) * 0x10000 becomes x * 0 and then
    // the constant 0.
    if (IsImmU32(inst.Arg(1), 1)) {
        inst.ReplaceUsesWith(inst.Arg(0));
    } else if (IsImmU32(inst.Arg(1), 0)) {
        inst.ReplaceUsesWith(Value{0u});
    }
}

// Subtraction isn't commutative, so constants are not gathered here; only two constants or a zero
// on the right fold. Unsigned arithmetic wraps, so 0 - 1 gives 0xFFFFFFFF.
void FoldSub(Block&, Inst& inst) {
    if (inst.AreAllArgsImmediates()) {
        inst.ReplaceUsesWith(Value{u32(A32(inst, 0) - A32(inst, 1))});
    } else if (IsImmU32(inst.Arg(1), 0)) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldLogicalAnd(Block&, Inst& inst) {
    // The order matters: when FoldCommutative returns true the instruction is already replaced,
    // and its operands must not be examined any more.
    if (FoldCommutative<bool>(inst, std::logical_and<bool>{}) || !inst.Arg(1).IsImmediate()) {
        return;
    }
    // A constant true leaves the other operand to decide, while a constant false settles the
    // result whatever that operand is.
    inst.ReplaceUsesWith(inst.Arg(1).U1() ? inst.Arg(0) : Value{false});
}

void FoldLogicalOr(Block&, Inst& inst) {
    if (FoldCommutative<bool>(inst, std::logical_or<bool>{}) || !inst.Arg(1).IsImmediate()) {
        return;
    }
    // The mirror image of the AND rule: true settles the result, false passes the other operand
    // on.
    inst.ReplaceUsesWith(inst.Arg(1).U1() ? Value{true} : inst.Arg(0));
}

void FoldLogicalNot(Block&, Inst& inst) {
    const U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        // Besides constants, a double negation folds: users of the outer NOT take the operand of
        // the inner one, which itself stays for any users it has.
        inst.ReplaceUsesWith(Value{!value.U1()});
    } else if (value.Inst()->GetOpcode() == Opcode::LogicalNot) {
        inst.ReplaceUsesWith(value.Inst()->Arg(0));
    }
}

void FoldSelect(Block&, Inst& inst) {
    const Value cond = inst.Arg(0);
    // With a known condition the choice is made here, and the chosen operand needn't be constant.
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    const Value t = inst.Arg(1), f = inst.Arg(2);
    // Selecting true or false by a condition is the condition itself. This is limited to the
    // boolean select, since for the other types the result would not have the type of the
    // condition.
    if (inst.GetOpcode() == Opcode::SelectU1 && t.IsImmediate() && t.U1() && f.IsImmediate() &&
        !f.U1()) {
        inst.ReplaceUsesWith(cond);
    }
}

// The direction flag decides how an immediate is read and written back; the bits stay the same, so
// 1.0 and 0x3F800000 turn into each other. For a non-constant operand, a cast of the inverse cast
// yields the original value.
template <Opcode inverse, bool to_u32>
void FoldBitCast(Block&, Inst& inst) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        if constexpr (to_u32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(arg.F32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(arg.U32())});
        }
    } else if (arg.Inst()->GetOpcode() == inverse) {
        inst.ReplaceUsesWith(arg.Inst()->Arg(0));
    }
}

// Rule 8: an operation applied to its own inverse.
const std::pair<Opcode, Opcode> INVERSE_PAIRS[] = {
    {Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16},
    {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16},
    {Opcode::PackUint2x16, Opcode::UnpackUint2x16},
    {Opcode::PackSint2x16, Opcode::UnpackSint2x16},
    {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16},
    {Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8},
    {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8},
    {Opcode::PackUint4x8, Opcode::UnpackUint4x8},
    {Opcode::PackSint4x8, Opcode::UnpackSint4x8},
    {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11},
    {Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10},
    {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10},
    {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10},
    {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10},
    {Opcode::ConvertF16F32, Opcode::ConvertF32F16},
};

Opcode InverseOf(Opcode op) {
    static const auto table = [] {
        std::array<Opcode, NUM_OPCODES> t;
        // Void marks the opcodes that have no inverse.
        t.fill(Opcode::Void);
        for (const auto& [a, b] : INVERSE_PAIRS) {
            t[u32(a)] = b;
            t[u32(b)] = a;
        }
        // One way only: the unpacks of 64-bit values have their own rule.
        t[u32(Opcode::PackUint2x32)] = Opcode::UnpackUint2x32;
        t[u32(Opcode::PackDouble2x32)] = Opcode::UnpackDouble2x32;
        return t;
    }();
    return table[u32(op)];
}

// Cancels the outer operation when its operand was produced by the inverse one, handing users the
// inner operand. Constants are left as they are, since nothing is packed or converted here.
void FoldInverseFunc(Block&, Inst& inst) {
    const Value arg = inst.Arg(0);
    if (!arg.IsImmediate() && arg.Inst()->GetOpcode() == InverseOf(inst.GetOpcode())) {
        inst.ReplaceUsesWith(arg.Inst()->Arg(0));
    }
}

template <Opcode pack>
void FoldUnpack32x2(Block& block, Inst& inst) {
    const Value arg = inst.Arg(0);
    if (!arg.IsImmediate()) {
        if (arg.Inst()->GetOpcode() == pack) {
            inst.ReplaceUsesWith(arg.Inst()->Arg(0));
        }
        return;
    }
    // Serves both the integer and the double unpack, so the constant can arrive as either type;
    // both are reduced to the same 64 raw bits.
    const u64 bits = arg.Type() == Type::F64 ? std::bit_cast<u64>(arg.F64()) : arg.U64();
    // The new vector goes in front of the current instruction, so it is defined before the users
    // that now refer to it. The low word comes first: 0x0000000200000001 becomes (1, 2).
    IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
    inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(u32(bits)), ir.Imm32(u32(bits >> 32))));
}

// Rules 9 and 10: the construct and insert opcodes of each extract.
struct CompositeOps {
    // One row ties together the three opcodes of a single vector type, so the folds never mix
    // widths or element types.
    Opcode extract, construct, insert;
};
constexpr CompositeOps COMPOSITES[] = {
    {Opcode::CompositeExtractU32x2, Opcode::CompositeConstructU32x2, Opcode::CompositeInsertU32x2},
    {Opcode::CompositeExtractU32x3, Opcode::CompositeConstructU32x3, Opcode::CompositeInsertU32x3},
    {Opcode::CompositeExtractU32x4, Opcode::CompositeConstructU32x4, Opcode::CompositeInsertU32x4},
    {Opcode::CompositeExtractF32x2, Opcode::CompositeConstructF32x2, Opcode::CompositeInsertF32x2},
    {Opcode::CompositeExtractF32x3, Opcode::CompositeConstructF32x3, Opcode::CompositeInsertF32x3},
    {Opcode::CompositeExtractF32x4, Opcode::CompositeConstructF32x4, Opcode::CompositeInsertF32x4},
};

// Finds a row by its extract or construct opcode; insert opcodes are not searched. The two
// composite folds dereference the result unchecked, so an opcode bound to them in RULES must have
// a row in COMPOSITES.
const CompositeOps* CompositeOf(Opcode op) {
    for (const CompositeOps& ops : COMPOSITES) {
        if (ops.extract == op || ops.construct == op) {
            return &ops;
        }
    }
    return nullptr;
}

void FoldCompositeExtract(Block&, Inst& inst) {
    const CompositeOps& ops = *CompositeOf(inst.GetOpcode());
    if (inst.Arg(0).IsImmediate() || !inst.Arg(1).IsImmediate()) {
        return;
    }
    const u32 index = A32(inst, 1);
    const Inst* vector = inst.Arg(0).Inst();
    // Walks back through a chain of inserts to the value last written to this index. For
    // insert(insert(construct(a, b), c, 0), d, 1), extracting index 0 skips d, because it went to
    // index 1, and yields c; without the inner insert it would reach the construct and yield a.
    while (true) {
        if (vector->GetOpcode() == ops.construct) {
            if (index < vector->NumArgs()) {
                inst.ReplaceUsesWith(vector->Arg(index));
            }
            return;
        }
        // Stops at any other producer, and at an insert whose index isn't constant, because that
        // one might have overwritten the wanted component.
        if (vector->GetOpcode() != ops.insert || !vector->Arg(2).IsImmediate()) {
            return;
        }
        if (A32(*vector, 2) == index) {
            inst.ReplaceUsesWith(vector->Arg(1));
            return;
        }
        // A constant has no instruction behind it to follow.
        if (vector->Arg(0).IsImmediate()) {
            return;
        }
        vector = vector->Arg(0).Inst();
    }
}

// Rebuilding a vector from its own components in order gives back that vector:
// construct(extract(v, 0), extract(v, 1)) becomes v. A swapped index, a constant or a second
// source vector ends the attempt. As the extract opcode must come from the same row, taking two
// components out of a wider vector doesn't match.
void FoldCompositeConstruct(Block&, Inst& inst) {
    const CompositeOps& ops = *CompositeOf(inst.GetOpcode());
    Value source;
    for (std::size_t k = 0; k < inst.NumArgs(); ++k) {
        const Value arg = inst.Arg(k);
        if (arg.IsImmediate()) {
            return;
        }
        const Inst* const extract = arg.Inst();
        if (extract->GetOpcode() != ops.extract || !IsImmU32(extract->Arg(1), u32(k))) {
            return;
        }
        // The first pass has nothing to compare with; it sets the source that later components
        // must share.
        if (k > 0 && extract->Arg(0) != source) {
            return;
        }
        source = extract->Arg(0);
    }
    inst.ReplaceUsesWith(source);
}

void FoldDiscardCond(Block&, Inst& inst) {
    const U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    // A discard yields no value to replace, so the instruction itself is changed: it becomes
    // unconditional when the condition is true and is invalidated when it is false.
    if (cond.U1()) {
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

void FoldInverseBallot(Block&, Inst& inst) {
    const Value mask = inst.Arg(0);
    if (!mask.IsImmediate()) {
        // A ballot collects each lane's condition into a mask, and the inverse reads the lane's
        // own bit back, which is the original condition.
        if (mask.Inst()->GetOpcode() == Opcode::Ballot) {
            inst.ReplaceUsesWith(mask.Inst()->Arg(0));
        }
    } else if (mask.U64() == ~u64{0}) {
        inst.ReplaceUsesWith(Value{true});
    } else if (mask.U64() == 0) {
        inst.ReplaceUsesWith(Value{false});
    }
}

const std::pair<Opcode, Rule> RULES[] = {
    {Opcode::DiscardCond, &FoldDiscardCond},
    {Opcode::CompositeConstructU32x2, &FoldCompositeConstruct},
    {Opcode::CompositeConstructU32x3, &FoldCompositeConstruct},
    {Opcode::CompositeConstructU32x4, &FoldCompositeConstruct},
    {Opcode::CompositeExtractU32x2, &FoldCompositeExtract},
    {Opcode::CompositeExtractU32x3, &FoldCompositeExtract},
    {Opcode::CompositeExtractU32x4, &FoldCompositeExtract},
    {Opcode::CompositeExtractF32x2, &FoldCompositeExtract},
    {Opcode::CompositeExtractF32x3, &FoldCompositeExtract},
    {Opcode::CompositeExtractF32x4, &FoldCompositeExtract},
    {Opcode::SelectU1, &FoldSelect},
    {Opcode::SelectU32, &FoldSelect},
    {Opcode::SelectF32, &FoldSelect},
    {Opcode::BitCastU32F32, &FoldBitCast<Opcode::BitCastF32U32, true>},
    {Opcode::BitCastF32U32, &FoldBitCast<Opcode::BitCastU32F32, false>},
    {Opcode::PackUint2x32, &FoldInverseFunc},
    {Opcode::PackDouble2x32, &FoldInverseFunc},
    {Opcode::UnpackUint2x32, &FoldUnpack32x2<Opcode::PackUint2x32>},
    {Opcode::UnpackDouble2x32, &FoldUnpack32x2<Opcode::PackDouble2x32>},
    {Opcode::IAdd32, &FoldAdd},
    {Opcode::IMul32, &FoldMul},
    {Opcode::ISub32, &FoldSub},
    {Opcode::LogicalAnd, &FoldLogicalAnd},
    {Opcode::LogicalOr, &FoldLogicalOr},
    {Opcode::LogicalNot, &FoldLogicalNot},
    {Opcode::InverseBallot, &FoldInverseBallot},
    {Opcode::UDiv32, &FoldUnsignedDivide<false>},
    {Opcode::UMod32, &FoldUnsignedDivide<true>},
};

// Fills the table from three lists, and a later list overwrites an earlier one, so an entry in
// RULES wins over the generic rules. Opcodes in none of them stay null, which ConstantPropagation
// takes as nothing to do.
Rule RuleOf(Opcode op) {
    static const auto table = [] {
        std::array<Rule, NUM_OPCODES> t{};
        for (const auto& [a, b] : INVERSE_PAIRS) {
            t[u32(a)] = &FoldInverseFunc;
            t[u32(b)] = &FoldInverseFunc;
        }
        for (const auto& [opcode, compute] : ALL_IMMEDIATE) {
            t[u32(opcode)] = &FoldWhenAllImmediates;
        }
        for (const auto& [opcode, rule] : RULES) {
            t[u32(opcode)] = rule;
        }
        return t;
    }();
    return table[u32(op)];
}

} // namespace

// Handles a single instruction. The rule may rewrite its operands, replace its uses, or insert a
// new instruction before it, so the caller's iteration has to cope with each of these.
void ConstantPropagation(IR::Block& block, IR::Inst& inst) {
    if (const Rule rule = RuleOf(inst.GetOpcode())) {
        rule(block, inst);
    }
}

void ConstantPropagationPass(IR::BlockList& post_order_blocks) {
    // Walking the post order backwards visits definitions before their uses, except around loops.
    // An instruction therefore sees operands that are already folded, which is what lets a single
    // sweep collapse whole chains.
    for (auto it = post_order_blocks.rbegin(); it != post_order_blocks.rend(); ++it) {
        for (IR::Inst& inst : **it) {
            IR::PrefetchFollowing(inst);
            ConstantPropagation(**it, inst);
        }
    }
}

// The same sweep, but it also unlinks instructions that end up Void, including those that were
// Void before it began. The loop is written with iterators because erasing the current element
// would break a range-based one.
void ConstantPropagationDroppingVoid(IR::BlockList& post_order_blocks) {
    for (auto it = post_order_blocks.rbegin(); it != post_order_blocks.rend(); ++it) {
        auto& list = (*it)->Instructions();
        for (auto at = list.begin(); at != list.end();) {
            IR::Inst& inst = *at;
            IR::PrefetchFollowing(inst);
            ConstantPropagation(**it, inst);
            // A fold leaves only the instruction at hand Void.
            at = inst.GetOpcode() == IR::Opcode::Void ? list.erase(at) : std::next(at);
        }
    }
}

} // namespace Shader::Optimization
