#pragma once
// One decoded GCN instruction and the vocabulary it is described with.

#include <cstdint>
#include <optional>
#include <string_view>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The fixed bit pattern that marks an encoding in the first instruction dword.
enum class InstEncoding : u32 {
    SOP2 = 0x80000000u,
    SOPK = 0xB0000000u,
    SOP1 = 0xBE800000u,
    SOPC = 0xBF000000u,
    SOPP = 0xBF800000u,
    SMRD = 0xC0000000u,
    VINTRP = 0xC8000000u,
    VOP3P = 0xCC000000u,
    VOP3 = 0xD0000000u,
    DS = 0xD8000000u,
    MUBUF = 0xE0000000u,
    MTBUF = 0xE8000000u,
    MIMG = 0xF0000000u,
    EXP = 0xF8000000u,
    VOP2 = 0x00000000u,
    VOPC = 0x7C000000u,
    VOP1 = 0x7E000000u,
    // What the classifier answers for a word that matches no encoding.
    ILLEGAL = 0x00000001u,
};

enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};
std::string_view NameOf(InstCategory category);

enum class OperandDataType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

// What an operand slot names. Operand codes 104..128 and 209..254 keep their
// own code as the kind; the named ones below are those later stages test for.
enum class OperandKind : u32 {
    ScalarReg = 0,
    FlatScratchLo = 104,
    FlatScratchHi = 105,
    VccLo = 106,
    VccHi = 107,
    TbaLo = 108,
    TbaHi = 109,
    TmaLo = 110,
    TmaHi = 111,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    IntPos = 129,
    IntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    Literal = 255,
    VectorReg = 256,
    Undefined = 0xFFFFFFFFu,
};

enum class DppCtrl : u16 {
    DppQuadPerm = 0x000,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};
// "DppQuadPerm" for the quad permutation, an empty name for the others.
std::string_view NameOf(DppCtrl ctrl);

struct DppOperation {
    DppCtrl kind;
    u16 value;
    u8 bound_ctrl;
    u8 row_mask;
    u8 bank_mask;
};
static_assert(sizeof(DppOperation) == 8);

// One operand slot, packed into eight bytes so that an instruction record
// stays small enough to copy freely. The kind and the output multiplier are
// stored in narrow fields and read through accessors.
struct InstOperand {
    u32 code = 0xFFFFFFFFu;
    OperandDataType data_type : 4 = OperandDataType::Undefined;
    bool neg : 1 = false;
    bool neg_hi : 1 = false;
    bool abs : 1 = false;
    bool sext : 1 = false;
    bool clamp : 1 = false;
    bool op_sel : 1 = false;
    bool op_sel_hi : 1 = false;
    u32 sdwa_dst_unused : 2 = 3;
    u32 sdwa_sel : 3 = 7;
    // The kind plus one, so that the all-zero field is Undefined (0xFFFFFFFF).
    u32 kind_field : 9 = 0;
    // OMOD as the ISA numbers it: 0 none, 1 x2.0, 2 x4.0, 3 x0.5.
    u32 omod_field : 2 = 0;

    constexpr OperandKind kind() const { return static_cast<OperandKind>(kind_field - 1u); }
    constexpr void set_kind(OperandKind k) { kind_field = (static_cast<u32>(k) + 1u) & 0x1FF; }
    // The output multiplier: 0.0 for none, else 2.0, 4.0 or 0.5.
    constexpr float omod() const {
        constexpr float kMultipliers[] = {0.0f, 2.0f, 4.0f, 0.5f};
        return kMultipliers[omod_field];
    }
};
static_assert(sizeof(InstOperand) == 8);

// Suffix flags of the image sampling and gather opcodes.
enum MimgSuffixFlags : u32 {
    MimgL = 1,   // explicit LOD
    MimgB = 2,   // bias
    MimgCL = 4,  // LOD clamp
    MimgD = 8,   // derivatives
    MimgCD = 16, // coarse derivatives
    MimgLZ = 32, // level zero
    MimgC = 64,  // depth compare
    MimgO = 128, // offsets
};

// Per-encoding views of the control word. Fields sit at their ISA bit
// positions; the decoder has replaced some operand fields by derived ones.
struct InstControlSOPK {
    u64 simm : 16;
    u64 : 48;
};
struct InstControlSOPP {
    u64 simm : 16;
    u64 : 48;
};
struct InstControlSMRD {
    u64 offset : 8;
    u64 imm : 1;
    u64 count : 5; // dwords loaded (loads only; raw bits otherwise)
    u64 : 50;
};
struct InstControlVINTRP {
    u64 : 8;
    u64 chan : 2;
    u64 attr : 6;
    u64 : 48;
};
struct InstControlVOP3 {
    u64 : 8;
    u64 abs : 3;
    u64 clamp : 1;
    u64 op_sel : 4;
    u64 : 43;
    u64 omod : 2;
    u64 neg : 3;
};
struct InstControlVOP3P {
    u64 : 8;
    u64 neg_hi : 3;
    u64 op_sel : 3;
    u64 op_sel_hi_2 : 1;
    u64 clamp : 1;
    u64 : 43;
    u64 op_sel_hi_01 : 2;
    u64 neg : 3;
    // The op_sel_hi bit of source i (0..2).
    bool get_op_sel_hi(u32 i) const;
};
struct InstControlDS {
    u64 offset0 : 8;
    u64 offset1 : 8;
    u64 : 1;
    u64 gds : 1;
    u64 dual : 1;     // two-address form
    u64 sign : 1;     // signed data
    u64 relative : 1; // SRC2 form
    u64 stride : 1;   // stride-64 two-address form
    u64 byte : 1;     // 8-bit access
    u64 half : 1;     // 16-bit access
    u64 dword : 1;    // 32-bit access
    u64 qword : 1;    // 64-bit access
    u64 : 38;
};
struct InstControlMUBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 lds : 1;
    u64 : 37;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3; // dwords or components
    u64 size : 5;  // bytes
};
struct InstControlMTBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 : 3;
    u64 dfmt : 4;
    u64 nfmt : 3;
    u64 : 28;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3; // components
    u64 : 5;
};
struct InstControlMIMG {
    u64 : 8;
    u64 dmask : 4;
    u64 unorm : 1;
    u64 glc : 1;
    u64 da : 1;
    u64 r128 : 1;
    u64 tfe : 1;
    u64 lwe : 1;
    u64 : 7;
    u64 slc : 1;
    u64 mod : 8; // MimgSuffixFlags of the opcode
    u64 : 30;
};
struct InstControlEXP {
    u64 en : 4;
    u64 target : 6;
    u64 compr : 1;
    u64 done : 1;
    u64 vm : 1;
    u64 : 51;
};

union InstControl {
    u64 raw;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlSMRD smrd;
    InstControlVINTRP vintrp;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlDS ds;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlEXP exp;
};
static_assert(sizeof(InstControl) == 8);

// One decoded instruction: 64 bytes, so that the copy the decoder returns
// costs a few stores. The encoding and the DPP operation of source 0 are kept
// in narrow fields and read through accessors.
struct GcnInst {
    Opcode opcode : 12 = Opcode{};
    u32 inst_class : 6 = 0;
    InstCategory category : 4 = InstCategory::Undefined;
    u32 length : 8 = 0;
    u32 dst_count : 2 = 0;
    u32 src_count : 3 = 0;
    // The encoding value shifted right by 23 (every value is zero below bit 23).
    u32 encoding_field : 9 = 0;
    // A DPP dword's fields: bit 0 present, dpp_ctrl 9:1, bound_ctrl 10,
    // bank_mask 14:11, row_mask 18:15.
    u32 dpp_field : 19 = 0;
    InstControl control{.raw = 0};
    InstOperand src[4];
    InstOperand dst[2];

    constexpr InstEncoding encoding() const {
        return static_cast<InstEncoding>(static_cast<u32>(encoding_field) << 23);
    }
    constexpr void set_encoding(InstEncoding e) { encoding_field = static_cast<u32>(e) >> 23; }
    // The DPP operation of source 0, when a DPP dword followed the instruction.
    std::optional<DppOperation> dpp() const;
    // Keeps the fields of a DPP dword whose dpp_ctrl is well formed.
    constexpr void set_dpp(u32 dpp_dword) {
        dpp_field = 1u | ((dpp_dword >> 8) & 0x1FF) << 1 | ((dpp_dword >> 19) & 1) << 10 |
                    ((dpp_dword >> 24) & 0xFF) << 11;
    }

    // Byte offset of the target of the branch at byte offset pc.
    u32 BranchTarget(u32 pc) const;
    bool IsUnconditionalBranch() const;
    bool IsConditionalBranch() const;
    bool IsTerminateInstruction() const;
    bool IsFork() const;
    bool IsCmpx() const;
};
static_assert(sizeof(GcnInst) == 64);

} // namespace Shader::Gcn
