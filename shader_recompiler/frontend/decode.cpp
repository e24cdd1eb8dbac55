#include "shader_recompiler/frontend/decode.h"

#include <array>
#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {

namespace {

constexpr u32 Bits(u64 value, u32 low, u32 count) {
    return static_cast<u32>((value >> low) & ((u64{1} << count) - 1));
}

constexpr u32 Flat(Opcode op) {
    return static_cast<u32>(op);
}

constexpr bool InRange(Opcode op, Opcode first, Opcode last) {
    return Flat(op) >= Flat(first) && Flat(op) <= Flat(last);
}

// Suffix flags of each MIMG opcode, spelled out by the opcode names.
constexpr std::array<u8, FormatRows::MIMG> kMimgModifiers = [] {
    struct Named {
        u32 flat;
        std::string_view name;
    };
    constexpr Named names[] = {
#define GCN_OP(enc, num, name, ...) {OpBase::enc + (num), #name},
#define GCN_NAME(enc, num, name) {OpBase::enc + (num), #name},
#define GCN_VOP3(...)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_NAME
#undef GCN_VOP3
    };
    std::array<u8, FormatRows::MIMG> mods{};
    for (const Named& n : names) {
        if (n.flat < Flat(Opcode::IMAGE_SAMPLE_CL) || n.flat > Flat(Opcode::IMAGE_SAMPLE_C_CD_CL_O)) {
            continue;
        }
        std::string_view rest = n.name;
        for (std::string_view prefix : {"IMAGE_SAMPLE", "IMAGE_GATHER4", "IMAGE_GET_LOD"}) {
            if (rest.starts_with(prefix)) {
                rest.remove_prefix(prefix.size());
                break;
            }
        }
        u32 flags = 0;
        while (!rest.empty()) {
            rest.remove_prefix(1); // '_'
            const auto next = rest.find('_');
            const std::string_view token = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            flags |= token == "L"    ? MimgL
                     : token == "B"  ? MimgB
                     : token == "CL" ? MimgCL
                     : token == "D"  ? MimgD
                     : token == "CD" ? MimgCD
                     : token == "LZ" ? MimgLZ
                     : token == "C"  ? MimgC
                     : token == "O"  ? MimgO
                                     : throw "unknown image opcode suffix";
        }
        mods[n.flat - OpBase::MIMG] = static_cast<u8>(flags);
    }
    return mods;
}();

bool IsValidDppControl(u32 dpp_dword) {
    const u32 ctrl = Bits(dpp_dword, 8, 9);
    return ctrl < 0x100 || (ctrl >= 0x101 && ctrl <= 0x10F) || (ctrl >= 0x111 && ctrl <= 0x11F) ||
           (ctrl >= 0x121 && ctrl <= 0x12F) || ctrl == 0x140 || ctrl == 0x141;
}

// True when the flat value lies in the encoding's own part of the numbering
// (an opcode field can name numbers past its encoding's range).
bool OwnsFlatValue(InstEncoding encoding, Opcode opcode) {
    if (encoding == InstEncoding::VOP3) {
        return true;
    }
    const u32 index = Flat(opcode) - GcnDecodeContext::getOpMapOffset(encoding);
    // V_LDEXP_F16 is numbered in VOP2 although its table ends before it.
    const u32 span = encoding == InstEncoding::VOP2 ? OpBase::VOP1 - OpBase::VOP2
                                                    : InstructionFormatRows(encoding);
    return index < span;
}

void SetSource(InstOperand& operand, u32 code) {
    operand.code = code;
    operand.kind = GcnDecodeContext::getOperandField(code);
    if (operand.kind == OperandKind::VectorReg) {
        operand.code = code - 256;
    }
}

void SetVectorReg(InstOperand& operand, u32 code) {
    operand.kind = OperandKind::VectorReg;
    operand.code = code;
}

void SetScalarReg(InstOperand& operand, u32 code) {
    operand.kind = OperandKind::ScalarReg;
    operand.code = code;
}

void SetVcc(InstOperand& operand) {
    operand.kind = OperandKind::VccLo;
    operand.data_type = OperandDataType::Uint64;
    operand.code = static_cast<u32>(OperandKind::VccLo);
}

float OutputModifier(u32 omod) {
    constexpr float kMultipliers[] = {0.0f, 2.0f, 4.0f, 0.5f};
    return kMultipliers[omod & 3];
}

} // namespace

InstEncoding GetInstructionEncoding(u32 token) {
    switch (token & 0xFF800000u) {
    case static_cast<u32>(InstEncoding::SOP1):
        return InstEncoding::SOP1;
    case static_cast<u32>(InstEncoding::SOPC):
        return InstEncoding::SOPC;
    case static_cast<u32>(InstEncoding::SOPP):
        return InstEncoding::SOPP;
    default:
        break;
    }
    if (token >= 0x7C000000u && (token & 0x80000000u) == 0) {
        return (token & 0xFE000000u) == static_cast<u32>(InstEncoding::VOPC) ? InstEncoding::VOPC
                                                                               : InstEncoding::VOP1;
    }
    switch (token & 0xFC000000u) {
    case static_cast<u32>(InstEncoding::VINTRP):
        return InstEncoding::VINTRP;
    case static_cast<u32>(InstEncoding::VOP3P):
        return InstEncoding::VOP3P;
    case static_cast<u32>(InstEncoding::VOP3):
        return InstEncoding::VOP3;
    case static_cast<u32>(InstEncoding::DS):
        return InstEncoding::DS;
    case static_cast<u32>(InstEncoding::MUBUF):
        return InstEncoding::MUBUF;
    case static_cast<u32>(InstEncoding::MTBUF):
        return InstEncoding::MTBUF;
    case static_cast<u32>(InstEncoding::MIMG):
        return InstEncoding::MIMG;
    case static_cast<u32>(InstEncoding::EXP):
        return InstEncoding::EXP;
    default:
        break;
    }
    if ((token & 0xF8000000u) == static_cast<u32>(InstEncoding::SMRD)) {
        return InstEncoding::SMRD;
    }
    if ((token & 0xF0000000u) == static_cast<u32>(InstEncoding::SOPK)) {
        return InstEncoding::SOPK;
    }
    if ((token & 0xC0000000u) == static_cast<u32>(InstEncoding::SOP2)) {
        return InstEncoding::SOP2;
    }
    if ((token & 0x80000000u) == 0) {
        return InstEncoding::VOP2;
    }
    return InstEncoding::ILLEGAL;
}

bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

DppOperation Dpp::GetOperation(u32 dpp_dword) {
    const u32 ctrl = Bits(dpp_dword, 8, 9);
    DppOperation op{};
    op.bound_ctrl = static_cast<u8>(Bits(dpp_dword, 19, 1));
    op.bank_mask = static_cast<u8>(Bits(dpp_dword, 24, 4));
    op.row_mask = static_cast<u8>(Bits(dpp_dword, 28, 4));
    if (ctrl < 0x100) {
        op.kind = DppCtrl::DppQuadPerm;
        op.value = static_cast<u16>(ctrl);
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        op.kind = DppCtrl::DppRowShl;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        op.kind = DppCtrl::DppRowShr;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        op.kind = DppCtrl::DppRowRor;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl == 0x140) {
        op.kind = DppCtrl::DppRowMirror;
        op.value = 0;
    } else if (ctrl == 0x141) {
        op.kind = DppCtrl::DppRowHalfMirror;
        op.value = 0;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    return op;
}

u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
    case InstEncoding::SOPK:
    case InstEncoding::SOP1:
    case InstEncoding::SOPC:
    case InstEncoding::SOPP:
    case InstEncoding::SMRD:
    case InstEncoding::VINTRP:
    case InstEncoding::VOP2:
    case InstEncoding::VOPC:
    case InstEncoding::VOP1:
        return 4;
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return 8;
    default:
        return 0;
    }
}

u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return OpBase::SOPK;
    case InstEncoding::SOP1:
        return OpBase::SOP1;
    case InstEncoding::SOPC:
        return OpBase::SOPC;
    case InstEncoding::SOPP:
        return OpBase::SOPP;
    case InstEncoding::SMRD:
        return OpBase::SMRD;
    case InstEncoding::VINTRP:
        return OpBase::VINTRP;
    case InstEncoding::VOP3P:
        return OpBase::VOP3P;
    case InstEncoding::VOP3:
        return OpBase::VOP3;
    case InstEncoding::DS:
        return OpBase::DS;
    case InstEncoding::MUBUF:
        return OpBase::MUBUF;
    case InstEncoding::MTBUF:
        return OpBase::MTBUF;
    case InstEncoding::MIMG:
        return OpBase::MIMG;
    case InstEncoding::EXP:
        return OpBase::EXP;
    case InstEncoding::VOP2:
        return OpBase::VOP2;
    case InstEncoding::VOPC:
        return OpBase::VOPC;
    case InstEncoding::VOP1:
        return OpBase::VOP1;
    default:
        return 0;
    }
}

u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const u32 op = Flat(opcode);
    if (encoding == InstEncoding::VOP3) {
        if (op >= OpBase::VOPC && op < OpBase::VOP2) {
            return op - OpBase::VOPC;
        }
        if (op >= OpBase::VOP2 && op < OpBase::VOP1) {
            return op - (OpBase::VOP2 - 256);
        }
        if (op >= OpBase::VOP1 && op < OpBase::VOP3) {
            return op - (OpBase::VOP1 - 384);
        }
        return op - OpBase::VOP3;
    }
    if (getEncodingLength(encoding) == 0) {
        return op;
    }
    return op - getOpMapOffset(encoding);
}

OperandKind GcnDecodeContext::getOperandField(u32 code) {
    if (code < 104) {
        return OperandKind::ScalarReg;
    }
    if (code >= 129 && code <= 192) {
        return OperandKind::IntPos;
    }
    if (code >= 193 && code <= 208) {
        return OperandKind::IntNeg;
    }
    if (code >= 256 && code <= 511) {
        return OperandKind::VectorReg;
    }
    return static_cast<OperandKind>(code);
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    const u32 op = Flat(opcode);
    if (op < OpBase::MIMG || op - OpBase::MIMG >= FormatRows::MIMG) {
        return 0;
    }
    return kMimgModifiers[op - OpBase::MIMG];
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    const u32* const pos = code.cursor;
    switch (decode(pos, code.end)) {
    case DecodeError::None:
        break;
    case DecodeError::IllegalEncoding:
        ASSERT_MSG(false, "illegal encoding: {:#x}", m_error_token);
        break;
    case DecodeError::IncompleteFormat: {
        const InstEncoding encoding = m_instruction.encoding;
        const bool own = OwnsFlatValue(encoding, m_instruction.opcode);
        ASSERT_MSG(false, "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
                   own ? NameOf(m_instruction.opcode) : std::string_view{},
                   Flat(m_instruction.opcode), static_cast<u32>(encoding));
        break;
    }
    case DecodeError::MalformedDpp:
        Dpp::GetOperation(m_error_token);
        break;
    case DecodeError::Truncated:
        ASSERT_MSG(false, "truncated instruction at the end of the code: {:#x}", m_error_token);
        break;
    }
    code.cursor = pos + m_instruction.length / 4;
    return m_instruction;
}

DecodeError GcnDecodeContext::tryDecodeInstruction(GcnCodeSlice& code, GcnInst& inst) {
    const DecodeError error = decode(code.cursor, code.end);
    if (error == DecodeError::None) {
        code.cursor += m_instruction.length / 4;
        inst = m_instruction;
    }
    return error;
}

DecodeError GcnDecodeContext::decode(const u32* pos, const u32* end) {
    if (pos >= end) {
        m_error_token = 0;
        return DecodeError::Truncated;
    }
    const u32 token = pos[0];
    m_error_token = token;
    const InstEncoding encoding = GetInstructionEncoding(token);
    if (encoding == InstEncoding::ILLEGAL) {
        return DecodeError::IllegalEncoding;
    }
    m_instruction = GcnInst{};
    const u32 words = getEncodingLength(encoding) / 4;
    if (static_cast<std::size_t>(end - pos) < words) {
        return DecodeError::Truncated;
    }
    if (words == 1) {
        decodeInstruction32(encoding, token);
        ++pos;
        if (!updateInstructionMeta(encoding)) {
            return DecodeError::IncompleteFormat;
        }
        // Each trailing dword is checked against the end before it is read.
        DecodeError error = decodeLiteralConstant(encoding, pos, end);
        if (error == DecodeError::None) {
            error = decodeSubDwordAddressing(encoding, pos, end);
        }
        if (error == DecodeError::None) {
            error = decodeDataParallelPrimitive(pos, end);
        }
        if (error != DecodeError::None) {
            return error;
        }
    } else {
        const u64 token64 = static_cast<u64>(pos[0]) | (static_cast<u64>(pos[1]) << 32);
        decodeInstruction64(encoding, token64);
        if (!updateInstructionMeta(encoding)) {
            return DecodeError::IncompleteFormat;
        }
    }
    repairOperandType();
    return DecodeError::None;
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, u32 token) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return decodeInstructionSOP2(token);
    case InstEncoding::SOPK:
        return decodeInstructionSOPK(token);
    case InstEncoding::SOP1:
        return decodeInstructionSOP1(token);
    case InstEncoding::SOPC:
        return decodeInstructionSOPC(token);
    case InstEncoding::SOPP:
        return decodeInstructionSOPP(token);
    case InstEncoding::SMRD:
        return decodeInstructionSMRD(token);
    case InstEncoding::VINTRP:
        return decodeInstructionVINTRP(token);
    case InstEncoding::VOP2:
        return decodeInstructionVOP2(token);
    case InstEncoding::VOP1:
        return decodeInstructionVOP1(token);
    case InstEncoding::VOPC:
        return decodeInstructionVOPC(token);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, u64 token) {
    switch (encoding) {
    case InstEncoding::VOP3:
        return decodeInstructionVOP3(token);
    case InstEncoding::VOP3P:
        return decodeInstructionVOP3P(token);
    case InstEncoding::DS:
        return decodeInstructionDS(token);
    case InstEncoding::MUBUF:
        return decodeInstructionMUBUF(token);
    case InstEncoding::MTBUF:
        return decodeInstructionMTBUF(token);
    case InstEncoding::MIMG:
        return decodeInstructionMIMG(token);
    case InstEncoding::EXP:
        return decodeInstructionEXP(token);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeInstructionSOP2(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SOP2 + Bits(token, 23, 7));
    SetSource(inst.src[0], Bits(token, 0, 8));
    SetSource(inst.src[1], Bits(token, 8, 8));
    SetSource(inst.dst[0], Bits(token, 16, 7));
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPK(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SOPK + Bits(token, 23, 5));
    SetSource(inst.dst[0], Bits(token, 16, 7));
    inst.dst_count = 1;
    inst.control.raw = Bits(token, 0, 16);
}

void GcnDecodeContext::decodeInstructionSOP1(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SOP1 + Bits(token, 8, 8));
    SetSource(inst.src[0], Bits(token, 0, 8));
    SetSource(inst.dst[0], Bits(token, 16, 7));
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPC(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SOPC + Bits(token, 16, 7));
    SetSource(inst.src[0], Bits(token, 0, 8));
    SetSource(inst.src[1], Bits(token, 8, 8));
}

void GcnDecodeContext::decodeInstructionSOPP(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SOPP + Bits(token, 16, 7));
    inst.control.raw = Bits(token, 0, 16);
}

void GcnDecodeContext::decodeInstructionSMRD(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::SMRD + Bits(token, 22, 5));
    SetScalarReg(inst.src[0], Bits(token, 9, 6));
    if (Bits(token, 8, 1) == 0) {
        SetSource(inst.src[1], Bits(token, 0, 8));
        inst.src[1].data_type = OperandDataType::Uint32;
    }
    SetScalarReg(inst.dst[0], Bits(token, 15, 7));
    inst.dst_count = 1;
    u64 control = token;
    u32 count = 0;
    if (InRange(inst.opcode, Opcode::S_LOAD_DWORD, Opcode::S_LOAD_DWORDX16)) {
        count = 1u << (Flat(inst.opcode) - Flat(Opcode::S_LOAD_DWORD));
    } else if (InRange(inst.opcode, Opcode::S_BUFFER_LOAD_DWORD, Opcode::S_BUFFER_LOAD_DWORDX16)) {
        count = 1u << (Flat(inst.opcode) - Flat(Opcode::S_BUFFER_LOAD_DWORD));
    }
    if (count != 0) {
        control = (control & ~(u64{0x1F} << 9)) | (u64{count} << 9);
    }
    inst.control.raw = control;
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::VINTRP + Bits(token, 16, 2));
    SetVectorReg(inst.src[0], Bits(token, 0, 8));
    SetVectorReg(inst.dst[0], Bits(token, 18, 8));
    inst.dst_count = 1;
    inst.control.raw = token;
}

void GcnDecodeContext::decodeInstructionVOP2(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::VOP2 + Bits(token, 25, 6));
    SetSource(inst.src[0], Bits(token, 0, 9));
    const u32 src1 = Bits(token, 9, 8);
    const u32 vdst = Bits(token, 17, 8);
    if (inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32) {
        SetSource(inst.src[1], src1);
    } else {
        SetVectorReg(inst.src[1], src1);
    }
    if (inst.opcode == Opcode::V_READLANE_B32) {
        SetSource(inst.dst[0], vdst);
        inst.dst[0].data_type = OperandDataType::Uint32;
    } else {
        SetVectorReg(inst.dst[0], vdst);
    }
    inst.dst_count = 1;
    switch (inst.opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
        // The carry-out goes to VCC in this form.
        SetVcc(inst.dst[1]);
        break;
    default:
        break;
    }
}

void GcnDecodeContext::decodeInstructionVOP1(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::VOP1 + Bits(token, 9, 8));
    SetSource(inst.src[0], Bits(token, 0, 9));
    const u32 vdst = Bits(token, 17, 8);
    if (inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        SetSource(inst.dst[0], vdst);
        inst.dst[0].data_type = OperandDataType::Uint32;
    } else {
        SetVectorReg(inst.dst[0], vdst);
    }
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOPC(u32 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::VOPC + Bits(token, 17, 8));
    SetSource(inst.src[0], Bits(token, 0, 9));
    SetVectorReg(inst.src[1], Bits(token, 9, 8));
    // The result mask always goes to VCC; the destination count stays 0.
    SetVcc(inst.dst[1]);
}

void GcnDecodeContext::decodeInstructionVOP3(u64 token) {
    auto& inst = m_instruction;
    const u32 op = (Bits(token, 16, 1) << 9) | Bits(token, 17, 9);
    if (op < 248) {
        inst.opcode = static_cast<Opcode>(OpBase::VOPC + op);
    } else if (op >= 256 && op <= 315) {
        inst.opcode = static_cast<Opcode>(OpBase::VOP2 + op - 256);
    } else if (op >= 384 && op <= 469) {
        inst.opcode = static_cast<Opcode>(OpBase::VOP1 + op - 384);
    } else {
        inst.opcode = static_cast<Opcode>(OpBase::VOP3 + op);
    }
    SetSource(inst.src[0], Bits(token, 32, 9));
    SetSource(inst.src[1], Bits(token, 41, 9));
    SetSource(inst.src[2], Bits(token, 50, 9));
    const u32 vdst = Bits(token, 0, 8);
    if (IsVop3BEncoding(inst.opcode)) {
        SetVectorReg(inst.dst[0], vdst);
        SetSource(inst.dst[1], Bits(token, 8, 7));
        inst.dst[1].data_type = OperandDataType::Uint64;
    } else {
        if (op < 248) {
            SetSource(inst.dst[1], vdst);
            inst.dst[1].data_type = OperandDataType::Uint64;
        } else if (inst.opcode == Opcode::V_READLANE_B32 ||
                   inst.opcode == Opcode::V_READFIRSTLANE_B32) {
            SetSource(inst.dst[0], vdst);
            inst.dst[0].data_type = OperandDataType::Uint32;
        } else {
            SetVectorReg(inst.dst[0], vdst);
        }
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i].abs = Bits(token, 8 + i, 1) != 0;
        }
        inst.dst[0].clamp = Bits(token, 11, 1) != 0;
    }
    inst.dst_count = (op >= 293 && op <= 366) ? 2 : 1;
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].op_sel = Bits(token, 12 + i, 1) != 0;
        inst.src[i].neg = Bits(token, 61 + i, 1) != 0;
    }
    inst.dst[0].op_sel = Bits(token, 15, 1) != 0;
    inst.dst[0].omod = OutputModifier(Bits(token, 59, 2));
    inst.control.raw = token;
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::VOP3P + Bits(token, 16, 7));
    inst.control.raw = token;
    SetSource(inst.src[0], Bits(token, 32, 9));
    SetSource(inst.src[1], Bits(token, 41, 9));
    SetSource(inst.src[2], Bits(token, 50, 9));
    SetVectorReg(inst.dst[0], Bits(token, 0, 8));
    inst.dst_count = 1;
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].neg = Bits(token, 61 + i, 1) != 0;
        inst.src[i].neg_hi = Bits(token, 8 + i, 1) != 0;
        inst.src[i].op_sel = Bits(token, 11 + i, 1) != 0;
        inst.src[i].op_sel_hi = inst.control.vop3p.get_op_sel_hi(i);
    }
    inst.dst[0].clamp = Bits(token, 15, 1) != 0;
}

void GcnDecodeContext::decodeInstructionDS(u64 token) {
    auto& inst = m_instruction;
    const u32 op = Bits(token, 18, 8);
    inst.opcode = static_cast<Opcode>(OpBase::DS + op);
    SetVectorReg(inst.src[0], Bits(token, 32, 8));
    SetVectorReg(inst.src[1], Bits(token, 40, 8));
    SetVectorReg(inst.src[2], Bits(token, 48, 8));
    SetVectorReg(inst.dst[0], Bits(token, 56, 8));
    inst.dst_count = 1;

    const OperandDataType type = InstructionFormat(InstEncoding::DS, op).src_type;
    const Opcode o = inst.opcode;
    const bool dual = o == Opcode::DS_WRITE2_B32 || o == Opcode::DS_WRXCHG2_RTN_B32 ||
                      o == Opcode::DS_READ2_B32 || o == Opcode::DS_WRITE2_B64 ||
                      o == Opcode::DS_WRXCHG2_RTN_B64 || o == Opcode::DS_READ2_B64;
    const bool stride = o == Opcode::DS_WRITE2ST64_B32 || o == Opcode::DS_WRXCHG2ST64_RTN_B32 ||
                        o == Opcode::DS_READ2ST64_B32 || o == Opcode::DS_WRITE2ST64_B64 ||
                        o == Opcode::DS_WRXCHG2ST64_RTN_B64 || o == Opcode::DS_READ2ST64_B64;
    const bool byte =
        o == Opcode::DS_WRITE_B8 || o == Opcode::DS_READ_I8 || o == Opcode::DS_READ_U8;
    const bool half =
        o == Opcode::DS_WRITE_B16 || o == Opcode::DS_READ_I16 || o == Opcode::DS_READ_U16;
    const bool narrow = byte || half;
    u64 control = token & ~(u64{0xFF} << 18);
    inst.control.raw = control;
    auto& ds = inst.control.ds;
    ds.dual = dual;
    ds.sign = type == OperandDataType::Sint32;
    ds.relative = op >= 128 && op <= 211;
    ds.stride = stride;
    ds.byte = byte;
    ds.half = half;
    ds.dword = !narrow && (type == OperandDataType::Uint32 || type == OperandDataType::Sint32);
    ds.qword = !narrow && (type == OperandDataType::Uint64 || type == OperandDataType::Sint64);
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 token) {
    auto& inst = m_instruction;
    const u32 op = Bits(token, 18, 7);
    inst.opcode = static_cast<Opcode>(OpBase::MUBUF + op);
    SetVectorReg(inst.src[0], Bits(token, 32, 8));
    SetVectorReg(inst.src[1], Bits(token, 40, 8));
    SetScalarReg(inst.src[2], Bits(token, 48, 5));
    SetSource(inst.src[3], Bits(token, 56, 8));

    u32 count = 0;
    u32 size = 0;
    if (op <= 7) { // format loads and stores
        count = (op & 3) + 1;
        size = 4 * count;
    } else if (op == 8 || op == 9 || op == 24) { // bytes
        count = 1;
        size = 1;
    } else if (op == 10 || op == 11 || op == 25 || op == 26) { // shorts
        count = 1;
        size = 2;
    } else if ((op >= 12 && op <= 15) || (op >= 28 && op <= 31)) { // DWORD, X2, X4, X3
        constexpr u32 kDwords[] = {1, 2, 4, 3};
        count = kDwords[op & 3];
        size = 4 * count;
    } else if (op >= 48 && op <= 64) {
        count = 1;
        size = 4;
    } else if (op >= 80 && op <= 96) {
        count = 2;
        size = 8;
    }
    u64 control = token;
    if (count != 0) {
        control = (control & ~(u64{0xFF} << 56)) | (u64{count} << 56) | (u64{size} << 59);
    }
    inst.control.raw = control;
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 token) {
    auto& inst = m_instruction;
    const u32 op = Bits(token, 16, 3);
    inst.opcode = static_cast<Opcode>(OpBase::MTBUF + op);
    SetVectorReg(inst.src[0], Bits(token, 32, 8));
    SetVectorReg(inst.src[1], Bits(token, 40, 8));
    SetScalarReg(inst.src[2], Bits(token, 48, 5));
    SetSource(inst.src[3], Bits(token, 56, 8));
    const u32 count = op < 4 ? op + 1 : op - 3;
    inst.control.raw = (token & ~(u64{7} << 56)) | (u64{count} << 56);
}

void GcnDecodeContext::decodeInstructionMIMG(u64 token) {
    auto& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(OpBase::MIMG + Bits(token, 18, 7));
    SetVectorReg(inst.src[0], Bits(token, 32, 8));
    SetScalarReg(inst.src[2], Bits(token, 48, 5));
    SetScalarReg(inst.src[3], Bits(token, 53, 5));
    SetVectorReg(inst.dst[0], Bits(token, 40, 8));
    constexpr u64 kOperandFields = ((u64{1} << 32) - 1) << 26; // bits 57:26
    inst.control.raw = (token & ~kOperandFields) | (u64{getMimgModifier(inst.opcode)} << 26);
}

void GcnDecodeContext::decodeInstructionEXP(u64 token) {
    auto& inst = m_instruction;
    inst.opcode = Opcode::EXP;
    for (u32 i = 0; i < 4; ++i) {
        SetVectorReg(inst.src[i], Bits(token, 32 + 8 * i, 8));
    }
    inst.control.raw = token;
}

bool GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    auto& inst = m_instruction;
    const InstFormat format = InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode));
    inst.encoding = encoding;
    if (format.src_type == OperandDataType::Undefined ||
        format.dst_type == OperandDataType::Undefined) {
        return false;
    }
    inst.inst_class = format.inst_class;
    inst.category = format.category;
    inst.src_count = format.src_count;
    inst.length = getEncodingLength(encoding);
    for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
        if (inst.src[i].data_type == OperandDataType::Undefined) {
            inst.src[i].data_type = format.src_type;
        }
    }
    if (inst.dst_count == 1 || inst.dst_count == 2) {
        if (inst.dst[0].data_type == OperandDataType::Undefined) {
            inst.dst[0].data_type = format.dst_type;
        }
    }
    if (inst.dst_count == 2 && inst.dst[1].data_type == OperandDataType::Undefined) {
        inst.dst[1].data_type = OperandDataType::Uint64;
    }
    return true;
}

DecodeError GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, const u32*& pos,
                                                    const u32* end) {
    auto& inst = m_instruction;
    if (HasAdditionalLiteral(encoding, inst.opcode)) {
        if (pos >= end) {
            return DecodeError::Truncated;
        }
        auto& literal = inst.src[inst.src_count];
        literal.kind = OperandKind::Literal;
        literal.data_type = InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode)).src_type;
        literal.code = *pos++;
        ++inst.src_count;
        inst.length += 4;
        return DecodeError::None;
    }
    for (InstOperand& src : inst.src) {
        if (src.kind == OperandKind::Literal) {
            if (pos >= end) {
                return DecodeError::Truncated;
            }
            src.code = *pos++;
            inst.length += 4;
            return DecodeError::None;
        }
    }
    return DecodeError::None;
}

DecodeError GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, const u32*& pos,
                                                       const u32* end) {
    auto& inst = m_instruction;
    if (inst.src[0].kind != OperandKind::Sdwa) {
        return DecodeError::None;
    }
    if (pos >= end) {
        return DecodeError::Truncated;
    }
    const u32 sdwa = *pos++;
    inst.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return DecodeError::None;
    }
    auto& src0 = inst.src[0];
    src0.code = Bits(sdwa, 0, 8);
    src0.kind = Bits(sdwa, 23, 1) ? getOperandField(src0.code) : OperandKind::VectorReg;
    src0.sdwa_sel = Bits(sdwa, 16, 3);
    src0.sext = Bits(sdwa, 19, 1) != 0;
    src0.neg = Bits(sdwa, 20, 1) != 0;
    src0.abs = Bits(sdwa, 21, 1) != 0;
    auto& src1 = inst.src[1];
    src1.kind = Bits(sdwa, 31, 1) ? getOperandField(src1.code) : OperandKind::VectorReg;
    src1.sdwa_sel = Bits(sdwa, 24, 3);
    src1.sext = Bits(sdwa, 27, 1) != 0;
    src1.neg = Bits(sdwa, 28, 1) != 0;
    src1.abs = Bits(sdwa, 29, 1) != 0;
    auto& dst0 = inst.dst[0];
    if (encoding == InstEncoding::VOPC) {
        dst0.kind = Bits(sdwa, 15, 1) ? OperandKind::ScalarReg : OperandKind::VccLo;
        dst0.code = Bits(sdwa, 8, 7);
        return DecodeError::None;
    }
    dst0.sdwa_sel = Bits(sdwa, 8, 3);
    dst0.sdwa_dst_unused = Bits(sdwa, 11, 2);
    dst0.clamp = Bits(sdwa, 13, 1) != 0;
    dst0.omod = OutputModifier(Bits(sdwa, 14, 2));
    return DecodeError::None;
}

DecodeError GcnDecodeContext::decodeDataParallelPrimitive(const u32*& pos, const u32* end) {
    auto& inst = m_instruction;
    if (inst.src[0].kind != OperandKind::Dpp) {
        return DecodeError::None;
    }
    if (pos >= end) {
        return DecodeError::Truncated;
    }
    if (!IsValidDppControl(*pos)) {
        m_error_token = *pos;
        return DecodeError::MalformedDpp;
    }
    const u32 dpp = *pos++;
    inst.length += 4;
    auto& src0 = inst.src[0];
    src0.kind = OperandKind::VectorReg;
    src0.code = Bits(dpp, 0, 8);
    src0.neg = Bits(dpp, 20, 1) != 0;
    src0.abs = Bits(dpp, 21, 1) != 0;
    inst.src[1].neg = Bits(dpp, 22, 1) != 0;
    inst.src[1].abs = Bits(dpp, 23, 1) != 0;
    const DppOperation op = Dpp::GetOperation(dpp);
    src0.dpp = op;
    LOG_ERROR("Render.Recompiler",
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
              NameOf(op.kind), static_cast<u32>(op.kind), op.value, Bits(dpp, 19, 1),
              Bits(dpp, 28, 4), Bits(dpp, 24, 4));
    return DecodeError::None;
}

void GcnDecodeContext::repairOperandType() {
    auto& inst = m_instruction;
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].data_type = OperandDataType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].data_type = OperandDataType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].data_type = OperandDataType::Any;
        break;
    default:
        break;
    }
}

} // namespace Shader::Gcn
