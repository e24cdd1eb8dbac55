#pragma once
// Turns the decoded GCN instructions of one shader into IR, block by block.
// GCN machine state (SGPRs, VGPRs, SCC, VCC, EXEC, M0) is read and written as
// IR registers; SSA construction turns them into values later.

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {
using U64F64 = TypedValue<Type::U64 | Type::F64>;
}

namespace Shader::Gcn {

// Which operand of a bitwise operation is inverted.
enum class NegateMode : u32 { None = 0, Src1 = 1, Result = 2 };

enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8, // unordered: either operand is NaN (float compares only)
};

// Atomic operations in the GCN opcode order; subtract (3) is used by the
// data share only.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// The raw sample shared by samples and gathers: 13 address words in GCN
// register order, decoded by resource patching. One float for a non-gather
// compare, else four.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 ssharp_reg,
                          u32 vaddr, bool gather, u32 pc);

class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates one control-flow block starting at byte offset pc.
    void Translate(IR::Block* block, u32 pc, IR::Condition cond, std::span<const GcnInst> insts);
    // The hardware's initial register state, ahead of the first block's code.
    void EmitPrologue(IR::Block* first_block);
    void TranslateInstruction(const GcnInst& inst);

    // Logs an opcode without a translation and marks the shader as failed.
    void LogMissingOpcode(const GcnInst& inst);
    // An instruction the stage cannot run: logged by name, and the shader fails
    // as for a missing opcode.
    void LogStageIllegal(const GcnInst& inst);
    u32 GetScratchVgpr(u32 key);

    // Operand access.
    IR::U32 GetSrcU32(const InstOperand& operand);
    IR::F32 GetSrcF32(const InstOperand& operand);
    IR::U64 GetSrc64U64(const InstOperand& operand);
    IR::F64 GetSrc64F64(const InstOperand& operand);
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    // One 16-bit half, widened; op_sel picks the half of a register.
    IR::U32 GetSrc16U32(const InstOperand& operand, bool is_signed);
    IR::F32 GetSrc16F32(const InstOperand& operand);
    // Both halves of a packed pair, low first.
    std::pair<IR::U32, IR::U32> GetSrcPkU32(const InstOperand& operand, bool is_signed);
    std::pair<IR::F32, IR::F32> GetSrcPkF32(const InstOperand& operand);
    // A mixed-precision source: half or single precision by op_sel_hi.
    IR::F32 GetSrcMix(const InstOperand& operand);
    void SetDst16(const InstOperand& operand, const IR::U32F32& value, bool is_signed);
    void SetDstPk(const InstOperand& operand, const std::pair<IR::U32, IR::U32>& halves,
                  bool is_signed);
    void SetDstPk(const InstOperand& operand, const std::pair<IR::F32, IR::F32>& halves);

    // Instruction families.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);

    // Scalar ALU.
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_LSHR_B64(const GcnInst& inst);
    void Shift64(IR::U64 (*shift)(IR::IREmitter&, const IR::U64&, const IR::U32&),
                 const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(bool is_signed, const GcnInst& inst);
    // The field of `width` bits at `offset` (0 to 31) of base, width 0 to
    // 32; bits past 31 come from the shift, so the field may run off the top.
    IR::U32 FieldExtract(const IR::U32& base, const IR::U32& offset, const IR::U32& width,
                         bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(u32 bit_value, const GcnInst& inst);
    void S_BITSET_B64(u32 bit_value, const GcnInst& inst);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_BITCMP(bool bit_value, u32 width, const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_MOVK(bool conditional, const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);

    // Scalar flow and memory.
    void S_BARRIER(const GcnInst& inst);
    void S_GETPC_B64(const GcnInst& inst);
    void S_SENDMSG(const GcnInst& inst);
    void S_LOAD_DWORD(int count, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int count, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);

    // Vector ALU (VOP1, VOP2, VOPC, VOP3, VOP3P) and the lane operations.
    void EmitVectorAlu(const GcnInst& inst);
    IR::F32 LegacyMul(const IR::F32& a, const IR::F32& b);
    IR::F32 ClampInfToMax(const IR::F32& value);
    IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);
    // The handler bodies live beside the dispatch table in vector_alu.cpp.
    friend struct VectorAluOps;
    // Vector memory: buffers.
    void EmitVectorMemory(const GcnInst& inst);
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                      u32 scalar_width = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    // Vector memory: images. EmitImage returns false for an opcode that is
    // not a translated image instruction.
    bool EmitImage(const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);

    // Data share (LDS and GDS).
    void EmitDataShare(const GcnInst& inst);
    void DS_WRITE(u32 bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(u32 bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_CMPST(u32 bit_size, bool rtn, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    IR::Value DsDatum(u32 bit_size, const InstOperand& data);
    void DsStoreLoaded(u32 bit_size, const IR::Value& value, u32 first);
    IR::U32 DsCounterIndex(const GcnInst& inst);

private:
    IR::U32 ReadRegisterU32(const InstOperand& operand);
    IR::F32 Clamp01(const IR::F32& value);
    IR::U32 Clamp16(const IR::U32& value, bool is_signed);
    IR::U1 Compare(ConditionOp cond, bool is_signed, const IR::U32& a, const IR::U32& b);
    IR::U32 SmrdOffset(const GcnInst& inst);
    void EmitComputePrologue(u32& next_sgpr);
    void EmitFragmentPrologue();
    IR::Value BufferAddress(const GcnInst& inst);
    IR::Value BufferSharp(const GcnInst& inst);

    // The emitter needs a block before the first Translate points it at one.
    IR::InstPool idle_pool{1};
    IR::Block idle_block{idle_pool};
    IR::IREmitter ir{idle_block};
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    u32 pc = 0;

    // Stage inputs and outputs: the vertex-type and tessellation prologues,
    // the call of the fetch subroutine, fragment input interpolation and
    // exports.
public:
    void EmitFetch(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    // Called with the whole program before its blocks are translated: a
    // fragment input read in more than one way (interpolated and as a
    // vertex's value, or with two interpolations) is interpolated from its
    // vertices' values where the device gives them; otherwise every read
    // takes one shared qualifier.
    void PlanInterpolation(std::span<const GcnInst> insts);
    std::array<bool, 32> interp_from_vertices{};
    std::array<std::optional<InputInterpolation>, 32> shared_qualifier{};
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

private:
    IR::U32 DrawIndex(IR::Attribute id, IR::Attribute base, u8 offset_sgpr, u8 ud_reg,
                      const char* mismatch);
    void EmitVertexPrologue();
    void EmitTessControlPrologue(u32& next_sgpr);
    void EmitTessEvalPrologue();
    void EmitGeometryPrologue();
    FetchShaderData fetch_data;
};

} // namespace Shader::Gcn
