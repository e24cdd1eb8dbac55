#include "shader_recompiler/frontend/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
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

// ---- The encoding table ---------------------------------------------------

// How the fields of an encoding are laid out; one per encoding.
enum class Form : u8 {
    SOP2,
    SOPK,
    SOP1,
    SOPC,
    SOPP,
    SMRD,
    VINTRP,
    VOP2,
    VOP1,
    VOPC,
    VOP3,
    VOP3P,
    DS,
    MUBUF,
    MTBUF,
    MIMG,
    EXP,
    Illegal,
};

// What the first dword's top nine bits say: the encoding, its base length,
// where its opcode field lies, and where its format rows start.
struct EncodingRow {
    InstEncoding encoding;
    u16 op_base;   // flat value of opcode number 0
    u16 row_first; // first format row in the flat array
    u16 rows;      // format rows of the encoding
    Form form;
    u8 words; // base length in dwords; 0 for an illegal word
    u8 op_shift;
    u8 op_bits;
};
static_assert(sizeof(EncodingRow) == 16);

constexpr EncodingRow kForms[] = {
#define GCN_FORM(enc, words, shift, bits)                                                          \
    {InstEncoding::enc,                                                                            \
     OpBase::enc,                                                                                  \
     FormatFirst::enc,                                                                             \
     FormatRows::enc,                                                                              \
     Form::enc,                                                                                    \
     words,                                                                                        \
     shift,                                                                                        \
     bits},
    GCN_FORM(SOP2, 1, 23, 7) GCN_FORM(SOPK, 1, 23, 5) GCN_FORM(SOP1, 1, 8, 8)
        GCN_FORM(SOPC, 1, 16, 7) GCN_FORM(SOPP, 1, 16, 7) GCN_FORM(SMRD, 1, 22, 5)
            GCN_FORM(VINTRP, 1, 16, 2) GCN_FORM(VOP2, 1, 25, 6) GCN_FORM(VOP1, 1, 9, 8)
                GCN_FORM(VOPC, 1, 17, 8)
    // Bits 25:16; the opcode is bit 16 above bits 25:17 (see Vop3Opcode).
    GCN_FORM(VOP3, 2, 16, 10) GCN_FORM(VOP3P, 2, 16, 7) GCN_FORM(DS, 2, 18, 8)
        GCN_FORM(MUBUF, 2, 18, 7) GCN_FORM(MTBUF, 2, 16, 3) GCN_FORM(MIMG, 2, 18, 7)
            GCN_FORM(EXP, 2, 0, 0)
#undef GCN_FORM
                {InstEncoding::ILLEGAL, 0, 0, 0, Form::Illegal, 0, 0, 0},
};

constexpr const EncodingRow& FormRow(Form form) {
    return kForms[static_cast<u32>(form)];
}

// The classification order of the ISA: the first matching test wins.
constexpr Form Classify(u32 w) {
    switch (w & 0xFF800000u) {
    case 0xBE800000u:
        return Form::SOP1;
    case 0xBF000000u:
        return Form::SOPC;
    case 0xBF800000u:
        return Form::SOPP;
    default:
        break;
    }
    if (w >= 0x7C000000u && (w & 0x80000000u) == 0) {
        return (w & 0xFE000000u) == 0x7C000000u ? Form::VOPC : Form::VOP1;
    }
    switch (w & 0xFC000000u) {
    case 0xC8000000u:
        return Form::VINTRP;
    case 0xCC000000u:
        return Form::VOP3P;
    case 0xD0000000u:
        return Form::VOP3;
    case 0xD8000000u:
        return Form::DS;
    case 0xE0000000u:
        return Form::MUBUF;
    case 0xE8000000u:
        return Form::MTBUF;
    case 0xF0000000u:
        return Form::MIMG;
    case 0xF8000000u:
        return Form::EXP;
    default:
        break;
    }
    if ((w & 0xF8000000u) == 0xC0000000u) {
        return Form::SMRD;
    }
    if ((w & 0xF0000000u) == 0xB0000000u) {
        return Form::SOPK;
    }
    if ((w & 0xC0000000u) == 0x80000000u) {
        return Form::SOP2;
    }
    return (w & 0x80000000u) == 0 ? Form::VOP2 : Form::Illegal;
}

// Every test above reads only the top nine bits, so they index the table.
constexpr std::array<EncodingRow, 512> kEncodings = [] {
    std::array<EncodingRow, 512> table{};
    for (u32 top = 0; top < 512; ++top) {
        table[top] = FormRow(Classify(top << 23));
    }
    return table;
}();

constexpr const EncodingRow& EncodingOf(u32 first_dword) {
    return kEncodings[first_dword >> 23];
}

// Flat values of the 10-bit VOP3 opcodes: the VOPC, VOP2 and VOP1 operations
// keep their own flat value in VOP3 form.
constexpr std::array<u16, 1024> kVop3Flat = [] {
    std::array<u16, 1024> flat{};
    for (u32 op = 0; op < 1024; ++op) {
        flat[op] = static_cast<u16>(op < 248                 ? OpBase::VOPC + op
                                    : op >= 256 && op <= 315 ? OpBase::VOP2 + op - 256
                                    : op >= 384 && op <= 469 ? OpBase::VOP1 + op - 384
                                                             : OpBase::VOP3 + op);
    }
    return flat;
}();

constexpr bool HasFixedLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

constexpr bool IsVop3B(Opcode opcode) {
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

constexpr u32 Vop3Opcode(u32 field_25_16) {
    return (field_25_16 >> 1) | ((field_25_16 & 1) << 9);
}

// ---- Operand classification -----------------------------------------------

constexpr OperandKind ClassifyOperand(u32 code) {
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

// The stored kind field of an operand kind, as the record defines it.
constexpr u32 KindField(OperandKind kind) {
    InstOperand operand{};
    operand.set_kind(kind);
    return operand.kind_field;
}

// ---- Record words -----------------------------------------------------------
// The decoder assembles the record as eight 64-bit words in registers and
// stores them once: field-by-field stores into a packed record cost several
// times the decoding itself. The bit positions below are those the compiler
// gives the record's fields; the checks that follow hold them together.

namespace OperandBit {
constexpr u32 Type = 32;
constexpr u32 Neg = 36;
constexpr u32 NegHi = 37;
constexpr u32 Abs = 38;
[[maybe_unused]] constexpr u32 Sext = 39;
constexpr u32 Clamp = 40;
constexpr u32 OpSel = 41;
constexpr u32 OpSelHi = 42;
constexpr u32 SdwaDstUnused = 43;
constexpr u32 SdwaSel = 45;
constexpr u32 Kind = 48;
constexpr u32 Omod = 57;
} // namespace OperandBit

namespace HeaderBit {
constexpr u32 Class = 12;
[[maybe_unused]] constexpr u32 Category = 18;
constexpr u32 Length = 22;
constexpr u32 DstCount = 30;
constexpr u32 SrcCount = 32;
constexpr u32 Encoding = 35;
} // namespace HeaderBit

constexpr u64 kTypeMask = u64{0xF} << OperandBit::Type;

constexpr u64 TypeBits(OperandDataType type) {
    return u64{static_cast<u32>(type)} << OperandBit::Type;
}

constexpr u64 KindBits(OperandKind kind) {
    return u64{KindField(kind)} << OperandBit::Kind;
}

constexpr u64 Flag(bool set, u32 bit) {
    return u64{set} << bit;
}

// The reset operand: code 0xFFFFFFFF, SDWA fields 3 and 7, all else 0.
constexpr u64 kOperandReset =
    u64{0xFFFFFFFFu} | u64{3} << OperandBit::SdwaDstUnused | u64{7} << OperandBit::SdwaSel;

constexpr u64 OperandWord(u64 kind_bits, u32 code,
                          OperandDataType type = OperandDataType::Undefined) {
    return (kOperandReset & ~u64{0xFFFFFFFFu}) | code | kind_bits | TypeBits(type);
}

// Clang cannot yet read bit-fields through bit_cast in a constant
// expression; g++ builds check the layout here, the decoder's tests in both.
#ifndef __clang__
constexpr bool SameOperand(const InstOperand& a, const InstOperand& b) {
    return a.code == b.code && a.data_type == b.data_type && a.neg == b.neg &&
           a.neg_hi == b.neg_hi && a.abs == b.abs && a.sext == b.sext && a.clamp == b.clamp &&
           a.op_sel == b.op_sel && a.op_sel_hi == b.op_sel_hi &&
           a.sdwa_dst_unused == b.sdwa_dst_unused && a.sdwa_sel == b.sdwa_sel &&
           a.kind_field == b.kind_field && a.omod_field == b.omod_field;
}

constexpr InstOperand AsOperand(u64 word) {
    return std::bit_cast<InstOperand>(word);
}

static_assert(SameOperand(AsOperand(kOperandReset), InstOperand{}));
static_assert(AsOperand(TypeBits(OperandDataType::Float64)).data_type == OperandDataType::Float64);
static_assert(AsOperand(Flag(true, OperandBit::Neg)).neg);
static_assert(AsOperand(Flag(true, OperandBit::NegHi)).neg_hi);
static_assert(AsOperand(Flag(true, OperandBit::Abs)).abs);
static_assert(AsOperand(Flag(true, OperandBit::Sext)).sext);
static_assert(AsOperand(Flag(true, OperandBit::Clamp)).clamp);
static_assert(AsOperand(Flag(true, OperandBit::OpSel)).op_sel);
static_assert(AsOperand(Flag(true, OperandBit::OpSelHi)).op_sel_hi);
static_assert(AsOperand(u64{2} << OperandBit::SdwaDstUnused).sdwa_dst_unused == 2);
static_assert(AsOperand(u64{5} << OperandBit::SdwaSel).sdwa_sel == 5);
static_assert(AsOperand(KindBits(OperandKind::VectorReg)).kind() == OperandKind::VectorReg);
static_assert(AsOperand(u64{3} << OperandBit::Omod).omod_field == 3);
#endif

constexpr u64 HeaderWord(Opcode opcode, u32 packed_format_low, u32 length, u32 dst_count,
                         u32 src_count, InstEncoding encoding) {
    return u64{static_cast<u32>(opcode)} | u64{packed_format_low} << HeaderBit::Class |
           u64{length} << HeaderBit::Length | u64{dst_count} << HeaderBit::DstCount |
           u64{src_count} << HeaderBit::SrcCount |
           u64{static_cast<u32>(encoding) >> 23} << HeaderBit::Encoding;
}

// The header's bit positions cannot be checked at compile time (the record
// holds a union); the decoder tests compare every header field.
static_assert(offsetof(GcnInst, control) == 8 && offsetof(GcnInst, src) == 16 &&
              offsetof(GcnInst, dst) == 48);

// The operand word of every 9-bit source code; vector registers lose their
// 256 offset.
constexpr std::array<u64, 512> kSourceWords = [] {
    std::array<u64, 512> words{};
    for (u32 code = 0; code < 512; ++code) {
        words[code] = OperandWord(KindBits(ClassifyOperand(code)), code & 0xFF);
    }
    return words;
}();

[[gnu::always_inline]] inline u64 Source(u32 code,
                                         OperandDataType type = OperandDataType::Undefined) {
    return kSourceWords[code] | TypeBits(type);
}

constexpr u64 VectorReg(u32 code) {
    return OperandWord(KindBits(OperandKind::VectorReg), code);
}

constexpr u64 ScalarReg(u32 code) {
    return OperandWord(KindBits(OperandKind::ScalarReg), code);
}

constexpr u64 Vcc() {
    return OperandWord(KindBits(OperandKind::VccLo), static_cast<u32>(OperandKind::VccLo),
                       OperandDataType::Uint64);
}

// What the field decoding of one instruction produces.
struct Fields {
    u64 src[4] = {kOperandReset, kOperandReset, kOperandReset, kOperandReset};
    u64 dst[2] = {kOperandReset, kOperandReset};
    u64 control = 0;
    u32 dst_count = 0;
};

// ---- Derived control fields -------------------------------------------------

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
        if (n.flat < Flat(Opcode::IMAGE_SAMPLE_CL) ||
            n.flat > Flat(Opcode::IMAGE_SAMPLE_C_CD_CL_O)) {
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

// The DS control bits 25:18 of each opcode: two-address, signed, SRC2,
// stride-64, 8-bit, 16-bit, 32-bit and 64-bit access.
constexpr std::array<u8, FormatRows::DS> kDsFlags = [] {
    std::array<u8, FormatRows::DS> flags{};
    for (u32 op = 0; op < FormatRows::DS; ++op) {
        const auto o = static_cast<Opcode>(OpBase::DS + op);
        const OperandDataType type = InstructionFormatDS[op].src_type;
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
        using T = OperandDataType;
        const bool dword = !narrow && (type == T::Uint32 || type == T::Sint32);
        const bool qword = !narrow && (type == T::Uint64 || type == T::Sint64);
        const bool sign = type == OperandDataType::Sint32;
        const bool relative = op >= 128 && op <= 211;
        flags[op] = static_cast<u8>(dual | sign << 1 | relative << 2 | stride << 3 | byte << 4 |
                                    half << 5 | dword << 6 | qword << 7);
    }
    return flags;
}();

// The MUBUF control byte 63:56 of each opcode: count in bits 2:0 and size in
// bytes in bits 7:3; 0 keeps the raw byte.
constexpr std::array<u8, 128> kMubufCounts = [] {
    std::array<u8, 128> counts{};
    for (u32 op = 0; op < 128; ++op) {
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
        counts[op] = static_cast<u8>(count | size << 3);
    }
    return counts;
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

// ---- Field decoding, one function per encoding ----------------------------

[[gnu::always_inline]] inline void DecodeSOP2(Fields& f, u64 token, Opcode) {
    f.src[0] = Source(Bits(token, 0, 8));
    f.src[1] = Source(Bits(token, 8, 8));
    f.dst[0] = Source(Bits(token, 16, 7));
    f.dst_count = 1;
}

[[gnu::always_inline]] inline void DecodeSOPK(Fields& f, u64 token, Opcode) {
    f.dst[0] = Source(Bits(token, 16, 7));
    f.dst_count = 1;
    f.control = Bits(token, 0, 16);
}

[[gnu::always_inline]] inline void DecodeSOP1(Fields& f, u64 token, Opcode) {
    f.src[0] = Source(Bits(token, 0, 8));
    f.dst[0] = Source(Bits(token, 16, 7));
    f.dst_count = 1;
}

[[gnu::always_inline]] inline void DecodeSOPC(Fields& f, u64 token, Opcode) {
    f.src[0] = Source(Bits(token, 0, 8));
    f.src[1] = Source(Bits(token, 8, 8));
}

[[gnu::always_inline]] inline void DecodeSOPP(Fields& f, u64 token, Opcode) {
    f.control = Bits(token, 0, 16);
}

[[gnu::always_inline]] inline void DecodeSMRD(Fields& f, u64 token, Opcode opcode) {
    f.src[0] = ScalarReg(Bits(token, 9, 6));
    if (Bits(token, 8, 1) == 0) {
        f.src[1] = Source(Bits(token, 0, 8), OperandDataType::Uint32);
    }
    f.dst[0] = ScalarReg(Bits(token, 15, 7));
    f.dst_count = 1;
    u64 control = token;
    u32 count = 0;
    if (InRange(opcode, Opcode::S_LOAD_DWORD, Opcode::S_LOAD_DWORDX16)) {
        count = 1u << (Flat(opcode) - Flat(Opcode::S_LOAD_DWORD));
    } else if (InRange(opcode, Opcode::S_BUFFER_LOAD_DWORD, Opcode::S_BUFFER_LOAD_DWORDX16)) {
        count = 1u << (Flat(opcode) - Flat(Opcode::S_BUFFER_LOAD_DWORD));
    }
    if (count != 0) {
        control = (control & ~(u64{0x1F} << 9)) | (u64{count} << 9);
    }
    f.control = control;
}

[[gnu::always_inline]] inline void DecodeVINTRP(Fields& f, u64 token, Opcode) {
    f.src[0] = VectorReg(Bits(token, 0, 8));
    f.dst[0] = VectorReg(Bits(token, 18, 8));
    f.dst_count = 1;
    f.control = token;
}

[[gnu::always_inline]] inline void DecodeVOP2(Fields& f, u64 token, Opcode opcode) {
    f.src[0] = Source(Bits(token, 0, 9));
    const u32 src1 = Bits(token, 9, 8);
    const u32 vdst = Bits(token, 17, 8);
    const bool lane = opcode == Opcode::V_READLANE_B32 || opcode == Opcode::V_WRITELANE_B32;
    f.src[1] = lane ? Source(src1) : VectorReg(src1);
    f.dst[0] =
        opcode == Opcode::V_READLANE_B32 ? Source(vdst, OperandDataType::Uint32) : VectorReg(vdst);
    f.dst_count = 1;
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
        // The carry-out goes to VCC in this form.
        f.dst[1] = Vcc();
        break;
    default:
        break;
    }
}

[[gnu::always_inline]] inline void DecodeVOP1(Fields& f, u64 token, Opcode opcode) {
    f.src[0] = Source(Bits(token, 0, 9));
    const u32 vdst = Bits(token, 17, 8);
    f.dst[0] = opcode == Opcode::V_READFIRSTLANE_B32 ? Source(vdst, OperandDataType::Uint32)
                                                     : VectorReg(vdst);
    f.dst_count = 1;
}

[[gnu::always_inline]] inline void DecodeVOPC(Fields& f, u64 token, Opcode) {
    f.src[0] = Source(Bits(token, 0, 9));
    f.src[1] = VectorReg(Bits(token, 9, 8));
    // The result mask always goes to VCC; the destination count stays 0.
    f.dst[1] = Vcc();
}

// Source i of a VOP3 or VOP3P word with its NEG bit, which both forms share.
[[gnu::always_inline]] inline u64 Vop3Source(u64 token, u32 i) {
    return Source(Bits(token, 32 + 9 * i, 9)) | Flag(Bits(token, 61 + i, 1), OperandBit::Neg);
}

// How a VOP3 opcode uses the destination byte and bits 14:8.
enum class Vop3Shape : u8 {
    Vector,      // dst0 vector register; ABS and CLAMP
    ScalarCarry, // dst0 vector register, dst1 the scalar of bits 14:8
    Compare,     // dst1 the mask destination
    LaneRead,    // dst0 a scalar destination
};

constexpr Vop3Shape ShapeOf(u32 op) {
    const auto opcode = static_cast<Opcode>(kVop3Flat[op]);
    return IsVop3B(opcode) ? Vop3Shape::ScalarCarry
           : op < 248      ? Vop3Shape::Compare
           : opcode == Opcode::V_READLANE_B32 || opcode == Opcode::V_READFIRSTLANE_B32
               ? Vop3Shape::LaneRead
               : Vop3Shape::Vector;
}

constexpr std::array<Vop3Shape, 1024> kVop3Shapes = [] {
    std::array<Vop3Shape, 1024> shapes{};
    for (u32 op = 0; op < 1024; ++op) {
        shapes[op] = ShapeOf(op);
    }
    return shapes;
}();

// The modifier bits that 3-bit per-source fields give sources 0..2: bit i of
// the field goes to source i.
struct SourceFlags {
    u64 src[3];
};

template <std::size_t N>
constexpr std::array<SourceFlags, N> SpreadFields(u32 first_bit, u32 second_bit) {
    std::array<SourceFlags, N> table{};
    for (u32 value = 0; value < N; ++value) {
        for (u32 i = 0; i < 3; ++i) {
            table[value].src[i] = Flag((value >> i) & 1, first_bit) |
                                  (N > 8 ? Flag((value >> (3 + i)) & 1, second_bit) : 0);
        }
    }
    return table;
}

// Indexed by ABS (bits 10:8) with OP_SEL of the sources (bits 14:12) above it.
constexpr auto kAbsOpSelFlags = SpreadFields<64>(OperandBit::Abs, OperandBit::OpSel);
// Indexed by NEG (bits 63:61).
constexpr auto kNegFlags = SpreadFields<8>(OperandBit::Neg, 0);

// Selects rather than branches: neighbouring VOP3 instructions often differ
// in shape.
[[gnu::always_inline]] inline void DecodeVOP3(Fields& f, u64 token, Opcode) {
    const u32 op = Vop3Opcode(Bits(token, 16, 10));
    const Vop3Shape shape = kVop3Shapes[op];
    const bool carry = shape == Vop3Shape::ScalarCarry;
    const u32 vdst = Bits(token, 0, 8);
    // ABS and CLAMP share bits 14:8 with the scalar carry destination.
    const u64 abs_bits = carry ? 0 : token;
    const SourceFlags& abs_op_sel = kAbsOpSelFlags[Bits(abs_bits, 8, 3) | Bits(token, 12, 3) << 3];
    const SourceFlags& neg = kNegFlags[Bits(token, 61, 3)];
    f.src[0] = Source(Bits(token, 32, 9)) | abs_op_sel.src[0] | neg.src[0];
    f.src[1] = Source(Bits(token, 41, 9)) | abs_op_sel.src[1] | neg.src[1];
    f.src[2] = Source(Bits(token, 50, 9)) | abs_op_sel.src[2] | neg.src[2];
    const u64 dst0 = shape == Vop3Shape::Compare    ? kOperandReset
                     : shape == Vop3Shape::LaneRead ? Source(vdst, OperandDataType::Uint32)
                                                    : VectorReg(vdst);
    f.dst[0] = dst0 | Flag(Bits(abs_bits, 11, 1), OperandBit::Clamp) |
               Flag(Bits(token, 15, 1), OperandBit::OpSel) |
               u64{Bits(token, 59, 2)} << OperandBit::Omod;
    const u64 carry_dst = Source(Bits(token, 8, 7), OperandDataType::Uint64);
    const u64 mask_dst = Source(vdst, OperandDataType::Uint64);
    f.dst[1] = carry ? carry_dst : shape == Vop3Shape::Compare ? mask_dst : kOperandReset;
    f.dst_count = (op >= 293 && op <= 366) ? 2 : 1;
    f.control = token;
}

[[gnu::always_inline]] inline void DecodeVOP3P(Fields& f, u64 token, Opcode) {
    const InstControl control{.raw = token};
    const auto source = [&](u32 i) {
        return Vop3Source(token, i) | Flag(Bits(token, 8 + i, 1), OperandBit::NegHi) |
               Flag(Bits(token, 11 + i, 1), OperandBit::OpSel) |
               Flag(control.vop3p.get_op_sel_hi(i), OperandBit::OpSelHi);
    };
    f.src[0] = source(0);
    f.src[1] = source(1);
    f.src[2] = source(2);
    f.dst[0] = VectorReg(Bits(token, 0, 8)) | Flag(Bits(token, 15, 1), OperandBit::Clamp);
    f.dst_count = 1;
    f.control = token;
}

[[gnu::always_inline]] inline void DecodeDS(Fields& f, u64 token, Opcode) {
    f.src[0] = VectorReg(Bits(token, 32, 8));
    f.src[1] = VectorReg(Bits(token, 40, 8));
    f.src[2] = VectorReg(Bits(token, 48, 8));
    f.dst[0] = VectorReg(Bits(token, 56, 8));
    f.dst_count = 1;
    const u32 op = Bits(token, 18, 8);
    f.control = (token & ~(u64{0xFF} << 18)) | (u64{kDsFlags[op]} << 18);
}

[[gnu::always_inline]] inline void DecodeMUBUF(Fields& f, u64 token, Opcode) {
    f.src[0] = VectorReg(Bits(token, 32, 8));
    f.src[1] = VectorReg(Bits(token, 40, 8));
    f.src[2] = ScalarReg(Bits(token, 48, 5));
    f.src[3] = Source(Bits(token, 56, 8));
    const u64 counts = kMubufCounts[Bits(token, 18, 7)];
    f.control = counts != 0 ? (token & ~(u64{0xFF} << 56)) | (counts << 56) : token;
}

[[gnu::always_inline]] inline void DecodeMTBUF(Fields& f, u64 token, Opcode) {
    const u32 op = Bits(token, 16, 3);
    f.src[0] = VectorReg(Bits(token, 32, 8));
    f.src[1] = VectorReg(Bits(token, 40, 8));
    f.src[2] = ScalarReg(Bits(token, 48, 5));
    f.src[3] = Source(Bits(token, 56, 8));
    const u32 count = op < 4 ? op + 1 : op - 3;
    f.control = (token & ~(u64{7} << 56)) | (u64{count} << 56);
}

[[gnu::always_inline]] inline void DecodeMIMG(Fields& f, u64 token, Opcode opcode) {
    f.src[0] = VectorReg(Bits(token, 32, 8));
    f.src[2] = ScalarReg(Bits(token, 48, 5));
    f.src[3] = ScalarReg(Bits(token, 53, 5));
    f.dst[0] = VectorReg(Bits(token, 40, 8));
    constexpr u64 kOperandFields = ((u64{1} << 32) - 1) << 26; // bits 57:26
    const u64 modifiers = GcnDecodeContext::getMimgModifier(opcode);
    f.control = (token & ~kOperandFields) | (modifiers << 26);
}

[[gnu::always_inline]] inline void DecodeEXP(Fields& f, u64 token, Opcode) {
    f.src[0] = VectorReg(Bits(token, 32, 8));
    f.src[1] = VectorReg(Bits(token, 40, 8));
    f.src[2] = VectorReg(Bits(token, 48, 8));
    f.src[3] = VectorReg(Bits(token, 56, 8));
    f.control = token;
}

[[gnu::always_inline]] inline void DecodeFields(Form form, Fields& f, u64 token, Opcode opcode) {
    switch (form) {
#define GCN_DECODE(enc)                                                                            \
    case Form::enc:                                                                                \
        return Decode##enc(f, token, opcode);
        GCN_DECODE(SOP2)
        GCN_DECODE(SOPK)
        GCN_DECODE(SOP1)
        GCN_DECODE(SOPC)
        GCN_DECODE(SOPP)
        GCN_DECODE(SMRD)
        GCN_DECODE(VINTRP)
        GCN_DECODE(VOP2)
        GCN_DECODE(VOP1)
        GCN_DECODE(VOPC)
        GCN_DECODE(VOP3)
        GCN_DECODE(VOP3P)
        GCN_DECODE(DS)
        GCN_DECODE(MUBUF)
        GCN_DECODE(MTBUF)
        GCN_DECODE(MIMG)
        GCN_DECODE(EXP)
#undef GCN_DECODE
    case Form::Illegal:
        break;
    }
}

// What decoding takes from a format row, in one word: class 5:0, category
// 9:6 (together the header's bits 21:12), source count 12:10, source type
// 16:13, destination type 20:17, and bit 21 when both types are known.
constexpr std::array<u32, FormatFirst::Total> kPackedFormats = [] {
    std::array<u32, FormatFirst::Total> packed{};
    for (u32 i = 0; i < FormatFirst::Total; ++i) {
        const InstFormat& f = InstructionFormats[i];
        const bool complete =
            f.src_type != OperandDataType::Undefined && f.dst_type != OperandDataType::Undefined;
        packed[i] = f.inst_class | static_cast<u32>(f.category) << 6 | f.src_count << 10 |
                    static_cast<u32>(f.src_type) << 13 | static_cast<u32>(f.dst_type) << 17 |
                    u32{complete} << 21;
    }
    return packed;
}();

constexpr bool IsComplete(u32 packed_format) {
    return (packed_format >> 21) & 1;
}

constexpr u32 ClassAndCategory(u32 packed_format) {
    return packed_format & 0x3FF;
}

constexpr u32 SourceCount(u32 packed_format) {
    return (packed_format >> 10) & 7;
}

constexpr OperandDataType SourceType(u32 packed_format) {
    return static_cast<OperandDataType>((packed_format >> 13) & 0xF);
}

constexpr OperandDataType DestinationType(u32 packed_format) {
    return static_cast<OperandDataType>((packed_format >> 17) & 0xF);
}

// The operand with the type when it has none yet (or with no change when the
// type is Undefined itself).
constexpr u64 WithType(u64 operand, OperandDataType type) {
    return (operand & kTypeMask) != 0 ? operand : operand | TypeBits(type);
}

[[gnu::always_inline]] inline void RepairOperandType(Fields& f, Opcode opcode) {
    const auto retype = [](u64 operand, OperandDataType type) {
        return (operand & ~kTypeMask) | TypeBits(type);
    };
    switch (opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        f.src[2] = retype(f.src[2], OperandDataType::Uint64);
        break;
    case Opcode::V_MAD_I64_I32:
        f.src[2] = retype(f.src[2], OperandDataType::Sint64);
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        f.src[0] = retype(f.src[0], OperandDataType::Any);
        break;
    default:
        break;
    }
}

// The record every decode starts from.
constexpr GcnInst kResetInstruction{};

// Writes the record as eight separate 64-bit stores, so that later reads of
// any part of it are served from the stores.
[[gnu::always_inline]] inline void StoreRecord(GcnInst& inst, u64 header, const Fields& f) {
    static_assert(sizeof(GcnInst) == 8 * sizeof(u64));
    auto* const bytes = reinterpret_cast<unsigned char*>(&inst);
    const auto put = [bytes](std::size_t i, u64 word) { std::memcpy(bytes + 8 * i, &word, 8); };
    put(0, header);
    put(1, f.control);
    put(2, f.src[0]);
    put(3, f.src[1]);
    put(4, f.src[2]);
    put(5, f.src[3]);
    put(6, f.dst[0]);
    put(7, f.dst[1]);
}

constexpr bool IsLiteral(u64 operand) {
    return (operand & (u64{0x1FF} << OperandBit::Kind)) == KindBits(OperandKind::Literal);
}

constexpr bool IsSdwaOrDpp(u64 operand) {
    const u64 kind = operand & (u64{0x1FF} << OperandBit::Kind);
    return kind == KindBits(OperandKind::Sdwa) || kind == KindBits(OperandKind::Dpp);
}

// Source slots take the row's type by a plain OR, which is only right while no
// slot the row counts has a type of its own: the one source that gets its own
// type, an SMRD offset register, is never counted by an SMRD row.
constexpr bool kSmrdRowsCountOneSource = [] {
    for (u32 i = 0; i < FormatRows::SMRD; ++i) {
        if (InstructionFormatSMRD[i].src_count > 1) {
            return false;
        }
    }
    return true;
}();
static_assert(kSmrdRowsCountOneSource);

// The most sources any row of the encoding's table counts.
constexpr u32 MaxSources(Form form) {
    const EncodingRow& row = FormRow(form);
    u32 most = 0;
    for (u32 i = 0; i < row.rows; ++i) {
        most = std::max(most, InstructionFormats[row.row_first + i].src_count);
    }
    return most;
}

// The 4-byte encodings whose source fields take operand codes, which can name
// a literal, SDWA or DPP dword; the others never carry one.
constexpr bool TakesOperandCodes(Form form) {
    switch (form) {
    case Form::SOP2:
    case Form::SOP1:
    case Form::SOPC:
    case Form::SMRD:
    case Form::VOP2:
    case Form::VOP1:
    case Form::VOPC:
        return true;
    default:
        return false;
    }
}

// The encodings with opcodes that always carry a literal.
constexpr bool HasFixedLiteralOpcode(Form form) {
    return form == Form::SOPK || form == Form::VOP2;
}

// The opcodes with an appended literal count no source (S_SETREG_IMM32_B32)
// or two (V_MADMK_F32, V_MADAK_F32), so the literal becomes source 0 or 2.
static_assert(InstructionFormatSOPK[Flat(Opcode::S_SETREG_IMM32_B32) - OpBase::SOPK].src_count ==
              0);
static_assert(InstructionFormatVOP2[Flat(Opcode::V_MADMK_F32) - OpBase::VOP2].src_count == 2);
static_assert(InstructionFormatVOP2[Flat(Opcode::V_MADAK_F32) - OpBase::VOP2].src_count == 2);

// How far the decoding of one instruction got.
enum class Step { Done, Trailing, Truncated, Incomplete };

// The whole decoding of one encoding, with the encoding's constants known at
// compile time: the dispatch on the encoding happens once, before this.
template <Form F>
[[gnu::always_inline]] inline Step DecodeAs(const u32* pos, const u32* end, GcnInst& record,
                                            GcnInst& out, const u32*& next) {
    constexpr EncodingRow row = FormRow(F);
    if constexpr (row.words == 2) {
        if (end - pos < 2) {
            record = kResetInstruction;
            return Step::Truncated;
        }
    }
    const u32 token = pos[0];
    const u64 token64 = row.words == 2 ? token | static_cast<u64>(pos[1]) << 32 : token;
    const u32 field = (token >> row.op_shift) & ((1u << row.op_bits) - 1);
    const u32 index = F == Form::VOP3 ? Vop3Opcode(field) : field;
    const auto opcode =
        static_cast<Opcode>(F == Form::VOP3 ? kVop3Flat[index] : row.op_base + index);
    const u32 format = index < row.rows ? kPackedFormats[row.row_first + index] : 0;
    if (!IsComplete(format)) {
        record = kResetInstruction;
        record.opcode = opcode;
        record.set_encoding(row.encoding);
        return Step::Incomplete;
    }
    Fields f;
    DecodeFields(F, f, token64, opcode);
    const u32 src_count = SourceCount(format);
    const u64 src_type = TypeBits(SourceType(format));
    constexpr u32 kMaxSources = MaxSources(F);
    const auto type_source = [&](u32 i) {
        if (i < kMaxSources) {
            f.src[i] |= src_count > i ? src_type : 0;
        }
    };
    type_source(0);
    type_source(1);
    type_source(2);
    type_source(3);
    if (f.dst_count != 0) {
        f.dst[0] = WithType(f.dst[0], DestinationType(format));
    }
    if (f.dst_count == 2) {
        f.dst[1] = WithType(f.dst[1], OperandDataType::Uint64);
    }
    if constexpr (F == Form::VOP2 || F == Form::VOP3 || F == Form::MIMG) {
        RepairOperandType(f, opcode);
    }
    u32 sources = src_count;
    u32 length = row.words * 4;
    next = pos + row.words;
    if constexpr (row.words == 1 && (TakesOperandCodes(F) || HasFixedLiteralOpcode(F))) {
        // A literal dword: appended as a source of its own (source 0 or 2)
        // for the few opcodes that always carry one, else the value of the
        // first source that names it; only sources 0 and 1 of these encodings
        // take operand codes. Whether there is one varies from one instruction
        // to the next, so the choices are selects rather than branches.
        const bool fixed = HasFixedLiteral(row.encoding, opcode);
        const u32 named = u32{IsLiteral(f.src[0])} | u32{IsLiteral(f.src[1])} << 1;
        const bool present = fixed || named != 0;
        if (present && next >= end) {
            record = kResetInstruction;
            return Step::Truncated;
        }
        const u32 literal = *(present ? next : pos);
        next += present;
        length += present ? 4 : 0;
        const u64 appended =
            OperandWord(KindBits(OperandKind::Literal), literal, SourceType(format));
        const auto with_code = [literal](u64 operand) {
            return (operand & ~u64{0xFFFFFFFFu}) | literal;
        };
        if (fixed) {
            f.src[0] = sources == 0 ? appended : f.src[0];
            f.src[2] = sources == 2 ? appended : f.src[2];
        } else {
            f.src[0] = named & 1 ? with_code(f.src[0]) : f.src[0];
            f.src[1] = named == 2 ? with_code(f.src[1]) : f.src[1];
        }
        sources += fixed;
    }
    const u64 header =
        HeaderWord(opcode, ClassAndCategory(format), length, f.dst_count, sources, row.encoding);
    StoreRecord(record, header, f);
    if constexpr (row.words == 1 && TakesOperandCodes(F)) {
        // SDWA and DPP dwords (never in Sea Islands code) are read into the
        // stored record.
        if (IsSdwaOrDpp(f.src[0])) {
            return Step::Trailing;
        }
    }
    // The copy comes from the words in registers: reading the record straight
    // back would wait for the stores just made.
    StoreRecord(out, header, f);
    return Step::Done;
}

} // namespace

InstEncoding GetInstructionEncoding(u32 token) {
    return EncodingOf(token).encoding;
}

bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    return HasFixedLiteral(encoding, opcode);
}

bool IsVop3BEncoding(Opcode opcode) {
    return IsVop3B(opcode);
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
    for (const EncodingRow& form : kForms) {
        if (form.encoding == encoding) {
            return form.op_base;
        }
    }
    return 0;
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
    return ClassifyOperand(code);
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    const u32 op = Flat(opcode);
    if (op < OpBase::MIMG || op - OpBase::MIMG >= FormatRows::MIMG) {
        return 0;
    }
    return kMimgModifiers[op - OpBase::MIMG];
}

// Inlined into both entries: the per-instruction calls cost as much as the
// work of the common instructions.
[[gnu::always_inline]] inline DecodeError GcnDecodeContext::decode(const u32*& cursor,
                                                                   const u32* end, GcnInst& out) {
    const u32* const pos = cursor;
    if (pos >= end) {
        m_error_token = 0;
        return DecodeError::Truncated;
    }
    Step step = Step::Done;
    const u32* next = pos;
    switch (EncodingOf(pos[0]).form) {
#define GCN_FORM(enc)                                                                              \
    case Form::enc:                                                                                \
        step = DecodeAs<Form::enc>(pos, end, m_instruction, out, next);                            \
        break;
        GCN_FORM(SOP2)
        GCN_FORM(SOPK)
        GCN_FORM(SOP1)
        GCN_FORM(SOPC)
        GCN_FORM(SOPP)
        GCN_FORM(SMRD)
        GCN_FORM(VINTRP)
        GCN_FORM(VOP2)
        GCN_FORM(VOP1)
        GCN_FORM(VOPC)
        GCN_FORM(VOP3)
        GCN_FORM(VOP3P)
        GCN_FORM(DS)
        GCN_FORM(MUBUF)
        GCN_FORM(MTBUF)
        GCN_FORM(MIMG)
        GCN_FORM(EXP)
#undef GCN_FORM
    case Form::Illegal:
        m_error_token = pos[0];
        return DecodeError::IllegalEncoding;
    }
    // The cursor moves by what was read, known without reading the record
    // back.
    switch (step) {
    case Step::Done:
        cursor = next;
        return DecodeError::None;
    case Step::Truncated:
        m_error_token = pos[0];
        return DecodeError::Truncated;
    case Step::Incomplete:
        m_error_token = pos[0];
        return DecodeError::IncompleteFormat;
    case Step::Trailing:
        break;
    }
    m_error_token = pos[0];
    const DecodeError error = decodeTrailingDwords(next, end);
    if (error == DecodeError::None) {
        out = m_instruction;
        cursor = next;
    }
    return error;
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    GcnInst inst;
    const DecodeError error = decode(code.cursor, code.end, inst);
    if (error != DecodeError::None) [[unlikely]] {
        stop(error);
    }
    return inst;
}

DecodeError GcnDecodeContext::tryDecodeInstruction(GcnCodeSlice& code, GcnInst& inst) {
    return decode(code.cursor, code.end, inst);
}

void GcnDecodeContext::stop(DecodeError error) const {
    switch (error) {
    case DecodeError::None:
        UNREACHABLE();
    case DecodeError::IllegalEncoding:
        ASSERT_MSG(false, "illegal encoding: {:#x}", m_error_token);
        break;
    case DecodeError::IncompleteFormat: {
        const InstEncoding encoding = m_instruction.encoding();
        const bool own = OwnsFlatValue(encoding, m_instruction.opcode);
        ASSERT_MSG(false,
                   "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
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
    // Every report above ends the process.
    UNREACHABLE();
}

DecodeError GcnDecodeContext::decodeTrailingDwords(const u32*& pos, const u32* end) {
    // Each trailing dword is checked against the end before it is read.
    DecodeError error = decodeSubDwordAddressing(pos, end);
    if (error == DecodeError::None) {
        error = decodeDataParallelPrimitive(pos, end);
    }
    return error;
}

DecodeError GcnDecodeContext::decodeSubDwordAddressing(const u32*& pos, const u32* end) {
    auto& inst = m_instruction;
    if (inst.src[0].kind_field != KindField(OperandKind::Sdwa)) {
        return DecodeError::None;
    }
    if (pos >= end) {
        return DecodeError::Truncated;
    }
    const u32 sdwa = *pos++;
    inst.length = inst.length + 4;
    const InstEncoding encoding = inst.encoding();
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return DecodeError::None;
    }
    auto& src0 = inst.src[0];
    src0.code = Bits(sdwa, 0, 8);
    src0.set_kind(Bits(sdwa, 23, 1) ? ClassifyOperand(src0.code) : OperandKind::VectorReg);
    src0.sdwa_sel = Bits(sdwa, 16, 3);
    src0.sext = Bits(sdwa, 19, 1) != 0;
    src0.neg = Bits(sdwa, 20, 1) != 0;
    src0.abs = Bits(sdwa, 21, 1) != 0;
    auto& src1 = inst.src[1];
    src1.set_kind(Bits(sdwa, 31, 1) ? ClassifyOperand(src1.code) : OperandKind::VectorReg);
    src1.sdwa_sel = Bits(sdwa, 24, 3);
    src1.sext = Bits(sdwa, 27, 1) != 0;
    src1.neg = Bits(sdwa, 28, 1) != 0;
    src1.abs = Bits(sdwa, 29, 1) != 0;
    auto& dst0 = inst.dst[0];
    if (encoding == InstEncoding::VOPC) {
        dst0.set_kind(Bits(sdwa, 15, 1) ? OperandKind::ScalarReg : OperandKind::VccLo);
        dst0.code = Bits(sdwa, 8, 7);
        return DecodeError::None;
    }
    dst0.sdwa_sel = Bits(sdwa, 8, 3);
    dst0.sdwa_dst_unused = Bits(sdwa, 11, 2);
    dst0.clamp = Bits(sdwa, 13, 1) != 0;
    dst0.omod_field = Bits(sdwa, 14, 2);
    return DecodeError::None;
}

DecodeError GcnDecodeContext::decodeDataParallelPrimitive(const u32*& pos, const u32* end) {
    auto& inst = m_instruction;
    if (inst.src[0].kind_field != KindField(OperandKind::Dpp)) {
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
    inst.length = inst.length + 4;
    auto& src0 = inst.src[0];
    src0.set_kind(OperandKind::VectorReg);
    src0.code = Bits(dpp, 0, 8);
    src0.neg = Bits(dpp, 20, 1) != 0;
    src0.abs = Bits(dpp, 21, 1) != 0;
    inst.src[1].neg = Bits(dpp, 22, 1) != 0;
    inst.src[1].abs = Bits(dpp, 23, 1) != 0;
    inst.set_dpp(dpp);
    const DppOperation op = Dpp::GetOperation(dpp);
    LOG_ERROR(
        "Render.Recompiler",
        "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
        NameOf(op.kind), static_cast<u32>(op.kind), op.value, Bits(dpp, 19, 1), Bits(dpp, 28, 4),
        Bits(dpp, 24, 4));
    return DecodeError::None;
}

} // namespace Shader::Gcn
