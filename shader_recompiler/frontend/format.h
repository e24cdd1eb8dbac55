#pragma once
// The static instruction-format tables: one row per opcode number of each
// encoding with its class, category, source count and operand data types.

#include <array>
#include <span>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// Finer grouping than the category; carried with the instruction, never
// branched on.
enum class InstClass : u32 {
    Undefined = 0,
    ScalarArith,
    ScalarMov,
    ScalarMovRel,
    ScalarSelect,
    ScalarCmp,
    ScalarBitLogic,
    ScalarExecMask,
    ScalarQuadMask,
    ScalarBitManip,
    ScalarProgFlow,
    ScalarRegAccess,
    ScalarSync,
    ScalarMsg,
    ScalarDebug,
    ScalarMemRd,
    ScalarMemUt,
    VectorRegMov,
    VectorCmp,
    VectorConv,
    VectorBitManip,
    VectorPacked,
    VectorInterp,
    VectorFpArith,
    VectorIntArith,
    DsReadWrite,
    DsGws,
    DsAtomic,
    VectorMemAtomic,
    VectorMemLoad,
    VectorMemStore,
    VectorMemSample,
    VectorMemCache,
    Export,
};

struct InstFormat {
    u32 inst_class;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    OperandDataType src_type;
    OperandDataType dst_type;
};
static_assert(sizeof(InstFormat) == 24);

// Row counts of the seventeen tables.
namespace FormatRows {
inline constexpr u32 SOP2 = 45;
inline constexpr u32 SOPK = 22;
inline constexpr u32 SOP1 = 54;
inline constexpr u32 SOPC = 17;
inline constexpr u32 SOPP = 27;
inline constexpr u32 SMRD = 32;
inline constexpr u32 VOP2 = 59;
inline constexpr u32 VOP1 = 86;
inline constexpr u32 VOPC = 248;
inline constexpr u32 VOP3 = 883;
inline constexpr u32 VOP3P = 35;
inline constexpr u32 VINTRP = 3;
inline constexpr u32 DS = 256;
inline constexpr u32 MUBUF = 114;
inline constexpr u32 MTBUF = 8;
inline constexpr u32 MIMG = 112;
inline constexpr u32 EXP = 1;
} // namespace FormatRows

// Where each encoding's table starts in the one flat array of rows: the
// tables follow each other in the order above.
namespace FormatFirst {
inline constexpr u32 SOP2 = 0;
inline constexpr u32 SOPK = SOP2 + FormatRows::SOP2;
inline constexpr u32 SOP1 = SOPK + FormatRows::SOPK;
inline constexpr u32 SOPC = SOP1 + FormatRows::SOP1;
inline constexpr u32 SOPP = SOPC + FormatRows::SOPC;
inline constexpr u32 SMRD = SOPP + FormatRows::SOPP;
inline constexpr u32 VOP2 = SMRD + FormatRows::SMRD;
inline constexpr u32 VOP1 = VOP2 + FormatRows::VOP2;
inline constexpr u32 VOPC = VOP1 + FormatRows::VOP1;
inline constexpr u32 VOP3 = VOPC + FormatRows::VOPC;
inline constexpr u32 VOP3P = VOP3 + FormatRows::VOP3;
inline constexpr u32 VINTRP = VOP3P + FormatRows::VOP3P;
inline constexpr u32 DS = VINTRP + FormatRows::VINTRP;
inline constexpr u32 MUBUF = DS + FormatRows::DS;
inline constexpr u32 MTBUF = MUBUF + FormatRows::MUBUF;
inline constexpr u32 MIMG = MTBUF + FormatRows::MTBUF;
inline constexpr u32 EXP = MIMG + FormatRows::MIMG;
inline constexpr u32 Total = EXP + FormatRows::EXP;
} // namespace FormatFirst

namespace Detail {

// Every row of the opcode list, placed at its encoding's first row plus its
// opcode number. A row outside its table is a mistake in the list.
constexpr std::array<InstFormat, FormatFirst::Total> BuildFormatRows() {
    std::array<InstFormat, FormatFirst::Total> rows{};
    const auto put = [&rows](u32 first, u32 count, u32 index, InstFormat format) {
        if (index >= count) {
            throw "format row beyond its table";
        }
        rows[first + index] = format;
    };
#define GCN_ROW(enc, num, cls, cat, srcs, st, dt)                                                  \
    put(FormatFirst::enc, FormatRows::enc, num,                                                    \
        InstFormat{static_cast<u32>(InstClass::cls), InstCategory::cat, srcs, 1,                   \
                   OperandDataType::st, OperandDataType::dt});
#define GCN_OP(enc, num, name, cls, cat, srcs, st, dt) GCN_ROW(enc, num, cls, cat, srcs, st, dt)
#define GCN_NAME(enc, num, name)
#define GCN_VOP3(num, name, cls, cat, srcs, st, dt) GCN_ROW(VOP3, num, cls, cat, srcs, st, dt)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_NAME
#undef GCN_VOP3
#undef GCN_ROW
    return rows;
}

} // namespace Detail

// All format rows, table after table.
inline constexpr std::array<InstFormat, FormatFirst::Total> InstructionFormats =
    Detail::BuildFormatRows();

// The seventeen tables, each a view of its part of the flat array.
#define GCN_TABLE(enc)                                                                             \
    inline constexpr std::span<const InstFormat, FormatRows::enc> InstructionFormat##enc{          \
        InstructionFormats.data() + FormatFirst::enc, FormatRows::enc};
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

// The row of the encoding's table at index (the opcode number inside the
// encoding). An index past the table's end reads as an all-zero row; an
// encoding outside the seventeen is a fatal stop.
InstFormat InstructionFormat(InstEncoding encoding, u32 index);

// Row count of the encoding's table; 0 for a value outside the seventeen.
u32 InstructionFormatRows(InstEncoding encoding);

} // namespace Shader::Gcn
