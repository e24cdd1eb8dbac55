/*
 * Sorts marked shared-memory accesses into regions and turns byte addresses of control points into
 * attribute reads. The region comes from the mark in an access's flags and, for a hull, from the
 * strides, base and count in the runtime info, so both must be set beforehand. A read divides the
 * address by the stride to get the point, then splits the remainder, taken after dropping addends
 * known to be multiples of the stride.
 */
#include "shader_recompiler/ir/passes/tessellation_common.h"

#include <vector>

#include "common/assert.h"

namespace Shader::Optimization::Tess {

namespace {

using IR::Opcode;

constexpr u32 FIRST_GENERIC_PATCH = 6;

// False only means no proof: a literal counts when it equals the stride, and a product when one
// factor does. With stride 64, x * 64 passes, while the literal 128 fails and is simply kept as an
// addend.
bool IsDivisibleByStride(const IR::Value& v, u32 stride) {
    if (v.IsImmediate()) {
        return v.Type() == IR::Type::U32 && v.U32() == stride;
    }
    const IR::Inst* inst = v.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        // A 24-bit field of a multiple keeps the multiple the compiler made.
        const IR::Value offset = inst->Arg(1);
        const IR::Value count = inst->Arg(2);
        return offset.IsImmediate() && count.IsImmediate() && offset.U32() == 0 &&
               count.U32() == 24 && IsDivisibleByStride(inst->Arg(0), stride);
    }
    case Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

bool TryOptimizeAddendInModulo(const IR::Value& v, u32 stride, std::vector<IR::U32>& kept) {
    const IR::Inst* inst = v.TryInst();
    if (inst && inst->GetOpcode() == Opcode::IAdd32) {
        // Both sides are visited before the results are joined; a short-circuit would leave the
        // second side's addends out of kept.
        const bool first = TryOptimizeAddendInModulo(inst->Arg(0), stride, kept);
        const bool second = TryOptimizeAddendInModulo(inst->Arg(1), stride, kept);
        return first || second;
    }
    if (IsDivisibleByStride(v, stride)) {
        return true;
    }
    kept.emplace_back(v);
    return false;
}

} // namespace

bool IsPassThroughHull(const RuntimeInfo& runtime_info) {
    const TessControlRuntimeInfo& tc = runtime_info.sw.tc_info;
    return tc.output_cp_base == 0 && tc.input_cp_stride == tc.output_cp_stride &&
           tc.output_cp_count == 1;
}

u32 GetAttributeRegionKind(const IR::Inst* access, const Info& info,
                           const RuntimeInfo& runtime_info) {
    const u32 mark = static_cast<u32>(access->RawFlags());
    if (mark == 0) {
        return InputControlPoints;
    }
    if (info.sw_stage == SwStage::TessellationControl && IsPassThroughHull(runtime_info)) {
        // A pass-through hull keeps its output points in patch constants.
        ASSERT(mark == OutputControlPoints);
        return PatchConstants;
    }
    // Marks are sums of region kinds, so kinds 1 and 2 meeting in one address give 3 and stop
    // here.
    ASSERT(mark <= PatchConstants);
    return mark;
}

IR::U32 TryOptimizeAddressModulo(IR::U32 address, u32 stride, IR::IREmitter& ir) {
    std::vector<IR::U32> kept;
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    // With every addend dropped the remainder is 0, so the sum starts there.
    IR::U32 result = ir.Imm32(0u);
    for (const IR::U32& addend : kept) {
        result = IR::U32{ir.IAdd(result, addend)};
    }
    return result;
}

std::pair<IR::U32, IR::U32> AttributeOfAddress(IR::IREmitter& ir, const IR::U32& address,
                                               u32 stride) {
    // A zero stride would divide by zero once the program is folded.
    ASSERT_MSG(stride != 0, "Tessellation control-point stride is 0");
    // For stride 64 and address 156 this is 28, which gives attribute 28 >> 4 = 1 and component
    // (28 & 15) >> 2 = 3.
    const IR::U32 within{ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride))};
    const IR::U32 attribute{ir.ShiftRightLogical(within, ir.Imm32(4u))};
    const IR::U32 component{
        ir.ShiftRightLogical(ir.BitwiseAnd(within, ir.Imm32(15u)), ir.Imm32(2u))};
    return {attribute, component};
}

IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool output) {
    // The second dword lies 4 bytes on; adding this first lets point, attribute and component all
    // follow it.
    if (dword == 1) {
        address = IR::U32{ir.IAdd(address, ir.Imm32(4u))};
    }
    // The full address is needed here, since the addends dropped for the remainder are ones that
    // help select the point.
    const IR::U32 point = ir.IDiv(address, ir.Imm32(stride));
    const auto [attribute, component] = AttributeOfAddress(ir, address, stride);
    return output ? ir.ReadTcsGenericOuputAttribute(point, attribute, component)
                  : ir.GetTessGenericAttribute(point, attribute, component);
}

IR::Patch GenericPatch(u32 component) {
    return static_cast<IR::Patch>(FIRST_GENERIC_PATCH + component);
}

IR::F32 AsFloat(IR::IREmitter& ir, const IR::Value& value) {
    const IR::Inst* inst = value.TryInst();
    if (inst && inst->GetOpcode() == Opcode::BitCastU32F32) {
        return IR::F32{inst->Arg(0)};
    }
    return ir.BitCast<IR::F32, IR::U32>(IR::U32{value});
}

} // namespace Shader::Optimization::Tess
