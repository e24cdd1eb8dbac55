#pragma once
// The static instruction-format tables: one row per opcode number of each
// encoding with its class, category, source count and operand data types.

#include <array>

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

extern const std::array<InstFormat, FormatRows::SOP2> InstructionFormatSOP2;
extern const std::array<InstFormat, FormatRows::SOPK> InstructionFormatSOPK;
extern const std::array<InstFormat, FormatRows::SOP1> InstructionFormatSOP1;
extern const std::array<InstFormat, FormatRows::SOPC> InstructionFormatSOPC;
extern const std::array<InstFormat, FormatRows::SOPP> InstructionFormatSOPP;
extern const std::array<InstFormat, FormatRows::SMRD> InstructionFormatSMRD;
extern const std::array<InstFormat, FormatRows::VOP2> InstructionFormatVOP2;
extern const std::array<InstFormat, FormatRows::VOP1> InstructionFormatVOP1;
extern const std::array<InstFormat, FormatRows::VOPC> InstructionFormatVOPC;
extern const std::array<InstFormat, FormatRows::VOP3> InstructionFormatVOP3;
extern const std::array<InstFormat, FormatRows::VOP3P> InstructionFormatVOP3P;
extern const std::array<InstFormat, FormatRows::VINTRP> InstructionFormatVINTRP;
extern const std::array<InstFormat, FormatRows::DS> InstructionFormatDS;
extern const std::array<InstFormat, FormatRows::MUBUF> InstructionFormatMUBUF;
extern const std::array<InstFormat, FormatRows::MTBUF> InstructionFormatMTBUF;
extern const std::array<InstFormat, FormatRows::MIMG> InstructionFormatMIMG;
extern const std::array<InstFormat, FormatRows::EXP> InstructionFormatEXP;

// The row of the encoding's table at index (the opcode number inside the
// encoding). An index past the table's end reads as an all-zero row; an
// encoding outside the seventeen is a fatal stop.
InstFormat InstructionFormat(InstEncoding encoding, u32 index);

// Row count of the encoding's table; 0 for a value outside the seventeen.
u32 InstructionFormatRows(InstEncoding encoding);

} // namespace Shader::Gcn
