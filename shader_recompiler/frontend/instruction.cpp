/*
 * Answers questions about an already decoded instruction from its packed fields: names for
 * printing, the DPP operation, the branch target and the control-flow class of the opcode. The
 * functions are const and keep no state. The class tests build on each other:
 * IsTerminateInstruction joins the three branch tests and adds the program end.
 */
#include "shader_recompiler/frontend/instruction.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

std::string_view NameOf(InstCategory category) {
    switch (category) {
    case InstCategory::Undefined:
        return "Undefined";
    case InstCategory::ScalarALU:
        return "ScalarALU";
    case InstCategory::ScalarMemory:
        return "ScalarMemory";
    case InstCategory::VectorALU:
        return "VectorALU";
    case InstCategory::VectorMemory:
        return "VectorMemory";
    case InstCategory::FlowControl:
        return "FlowControl";
    case InstCategory::DataShare:
        return "DataShare";
    case InstCategory::VectorInterpolation:
        return "VectorInterpolation";
    case InstCategory::Export:
        return "Export";
    case InstCategory::DebugProfile:
        return "DebugProfile";
    }
    return {};
}

std::string_view NameOf(DppCtrl ctrl) {
    return ctrl == DppCtrl::DppQuadPerm ? "DppQuadPerm" : "";
}

// The bits for sources 0 and 1 share one two-bit field while source 2 has a bit elsewhere in the
// control word, hence the split. An index above 2 is a fatal stop.
bool InstControlVOP3P::get_op_sel_hi(u32 i) const {
    switch (i) {
    case 0:
        return (op_sel_hi_01 & 1) != 0;
    case 1:
        return (op_sel_hi_01 & 2) != 0;
    case 2:
        return op_sel_hi_2 != 0;
    default:
        UNREACHABLE_MSG("get_op_sel_hi: {}", i);
    }
}

std::optional<DppOperation> GcnInst::dpp() const {
    if ((dpp_field & 1) == 0) {
        return std::nullopt;
    }
    // The DPP dword again, as far as the operation reads it.
    const u32 ctrl = (dpp_field >> 1) & 0x1FF;
    // Puts the fields back where set_dpp took them from: control at bit 8, bound_ctrl at 19, the
    // masks at 24. The other bits stay zero because dpp_field does not hold them.
    const u32 bound_ctrl = (dpp_field >> 10) & 1;
    const u32 masks = (dpp_field >> 11) & 0xFF;
    return Dpp::GetOperation(ctrl << 8 | bound_ctrl << 19 | masks << 24);
}

u32 GcnInst::BranchTarget(u32 pc) const {
    // The offset is a signed dword count relative to the next instruction, so it must be
    // sign-extended before scaling. 0xFFFF is -1, giving pc + 4 - 4 = pc, a branch to itself.
    const auto simm = static_cast<std::int16_t>(control.raw & 0xFFFF);
    return pc + 4u + static_cast<u32>(static_cast<std::int32_t>(simm) * 4);
}

bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_SETPC_B64 || opcode == Opcode::S_BRANCH;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        // Debugger branches have no meaning without a debugger attached.
        LOG_CRITICAL("Debug", "Unimplemented code!");
        assert_fail_impl();
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsCmpx() const {
    const auto op = static_cast<u32>(opcode);
    if (op < OpBase::VOPC || op >= OpBase::VOP2) {
        return false;
    }
    // VOP2 follows VOPC in the flat numbering, so n runs from 0 to 247. Flat value 181 gives n =
    // 16, the start of the first range; both range ends are inclusive.
    const u32 n = op - OpBase::VOPC;
    constexpr struct {
        u32 first, last;
    } kCmpxRanges[] = {{16, 31},   {48, 63},   {80, 95},   {112, 127},
                       {144, 152}, {176, 184}, {208, 215}, {240, 247}};
    for (const auto& range : kCmpxRanges) {
        if (n >= range.first && n <= range.last) {
            return true;
        }
    }
    return false;
}

} // namespace Shader::Gcn
