#include "shader_recompiler/frontend/format.h"

#include <array>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

enum class Enc : u32 { SOP2, SOPK, SOP1, SOPC, SOPP, SMRD, VOP2, VOP1, VOPC, VOP3, VOP3P, VINTRP, DS, MUBUF, MTBUF, MIMG, EXP };

struct Row {
    Enc enc;
    u32 index;
    InstFormat format;
};

#define GCN_ROW(enc, num, cls, cat, srcs, st, dt)                                                   \
    Row{Enc::enc, num,                                                                             \
        InstFormat{static_cast<u32>(InstClass::cls), InstCategory::cat, srcs, 1,                   \
                   OperandDataType::st, OperandDataType::dt}},
constexpr Row kRows[] = {
#define GCN_OP(enc, num, name, cls, cat, srcs, st, dt) GCN_ROW(enc, num, cls, cat, srcs, st, dt)
#define GCN_NAME(enc, num, name)
#define GCN_VOP3(num, name, cls, cat, srcs, st, dt) GCN_ROW(VOP3, num, cls, cat, srcs, st, dt)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_NAME
#undef GCN_VOP3
};
#undef GCN_ROW

template <u32 N>
constexpr std::array<InstFormat, N> BuildTable(Enc enc) {
    std::array<InstFormat, N> table{};
    for (const Row& row : kRows) {
        if (row.enc == enc) {
            // A row outside the table would be a mistake in the opcode list.
            if (row.index >= N) {
                throw "format row beyond its table";
            }
            table[row.index] = row.format;
        }
    }
    return table;
}

} // namespace

#define GCN_TABLE(enc)                                                                             \
    constexpr std::array<InstFormat, FormatRows::enc> InstructionFormat##enc =                     \
        BuildTable<FormatRows::enc>(Enc::enc);
GCN_TABLE(SOP2)
GCN_TABLE(SOPK)
GCN_TABLE(SOP1)
GCN_TABLE(SOPC)
GCN_TABLE(SOPP)
GCN_TABLE(SMRD)
GCN_TABLE(VOP2)
GCN_TABLE(VOP1)
GCN_TABLE(VOPC)
GCN_TABLE(VOP3)
GCN_TABLE(VOP3P)
GCN_TABLE(VINTRP)
GCN_TABLE(DS)
GCN_TABLE(MUBUF)
GCN_TABLE(MTBUF)
GCN_TABLE(MIMG)
GCN_TABLE(EXP)
#undef GCN_TABLE

namespace {

template <std::size_t N>
InstFormat Lookup(const std::array<InstFormat, N>& table, u32 index) {
    return index < N ? table[index] : InstFormat{};
}

} // namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 index) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return Lookup(InstructionFormatSOP2, index);
    case InstEncoding::SOPK:
        return Lookup(InstructionFormatSOPK, index);
    case InstEncoding::SOP1:
        return Lookup(InstructionFormatSOP1, index);
    case InstEncoding::SOPC:
        return Lookup(InstructionFormatSOPC, index);
    case InstEncoding::SOPP:
        return Lookup(InstructionFormatSOPP, index);
    case InstEncoding::SMRD:
        return Lookup(InstructionFormatSMRD, index);
    case InstEncoding::VOP2:
        return Lookup(InstructionFormatVOP2, index);
    case InstEncoding::VOP1:
        return Lookup(InstructionFormatVOP1, index);
    case InstEncoding::VOPC:
        return Lookup(InstructionFormatVOPC, index);
    case InstEncoding::VOP3:
        return Lookup(InstructionFormatVOP3, index);
    case InstEncoding::VOP3P:
        return Lookup(InstructionFormatVOP3P, index);
    case InstEncoding::VINTRP:
        return Lookup(InstructionFormatVINTRP, index);
    case InstEncoding::DS:
        return Lookup(InstructionFormatDS, index);
    case InstEncoding::MUBUF:
        return Lookup(InstructionFormatMUBUF, index);
    case InstEncoding::MTBUF:
        return Lookup(InstructionFormatMTBUF, index);
    case InstEncoding::MIMG:
        return Lookup(InstructionFormatMIMG, index);
    case InstEncoding::EXP:
        return Lookup(InstructionFormatEXP, index);
    default:
        UNREACHABLE();
    }
}

u32 InstructionFormatRows(InstEncoding encoding) {
    switch (encoding) {
#define GCN_ROWS(enc)                                                                              \
    case InstEncoding::enc:                                                                        \
        return FormatRows::enc;
        GCN_ROWS(SOP2)
        GCN_ROWS(SOPK)
        GCN_ROWS(SOP1)
        GCN_ROWS(SOPC)
        GCN_ROWS(SOPP)
        GCN_ROWS(SMRD)
        GCN_ROWS(VOP2)
        GCN_ROWS(VOP1)
        GCN_ROWS(VOPC)
        GCN_ROWS(VOP3)
        GCN_ROWS(VOP3P)
        GCN_ROWS(VINTRP)
        GCN_ROWS(DS)
        GCN_ROWS(MUBUF)
        GCN_ROWS(MTBUF)
        GCN_ROWS(MIMG)
        GCN_ROWS(EXP)
#undef GCN_ROWS
    default:
        return 0;
    }
}

} // namespace Shader::Gcn
