#pragma once
// The GCN instruction decoder: one instruction record per call, in program
// order, from a cursor over 32-bit code words.

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// A cursor over code words. The decoder advances it past each instruction and
// never reads at or beyond end.
struct GcnCodeSlice {
    const u32* cursor = nullptr;
    const u32* end = nullptr;

    GcnCodeSlice() = default;
    GcnCodeSlice(const u32* begin, const u32* end_) : cursor{begin}, end{end_} {}

    bool atEnd() const { return cursor >= end; }
};

// Why a word sequence is not a decodable instruction.
enum class DecodeError : u32 {
    None = 0,
    IllegalEncoding,  // the first dword matches no encoding
    IncompleteFormat, // the opcode has no complete format row
    MalformedDpp,     // a DPP dword with an undefined dpp_ctrl
    Truncated,        // the instruction runs past the end of the code
};

// The encoding of a first instruction dword, or InstEncoding::ILLEGAL (1).
InstEncoding GetInstructionEncoding(u32 token);

// True for the instructions that always carry a literal dword that no
// operand field names.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

// True for the opcodes whose VOP3 form writes a scalar destination in bits
// 14:8 instead of ABS and CLAMP.
bool IsVop3BEncoding(Opcode opcode);

namespace Dpp {
// The operation a DPP dword asks for; a malformed dpp_ctrl is a fatal stop.
DppOperation GetOperation(u32 dpp_dword);
} // namespace Dpp

class GcnDecodeContext {
public:
    // Decodes the instruction at the cursor and advances the cursor by its
    // length. A word sequence that is not an instruction, including one that
    // runs past the slice's end, is a fatal stop.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    // The same decoding, reporting instead of stopping: on success fills inst
    // and advances the cursor; on failure leaves both the cursor and inst
    // untouched.
    DecodeError tryDecodeInstruction(GcnCodeSlice& code, GcnInst& inst);

    static u32 getEncodingLength(InstEncoding encoding);
    static u32 getOpMapOffset(InstEncoding encoding);
    static u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandKind getOperandField(u32 code);
    static u32 getMimgModifier(Opcode opcode);

private:
    // Decodes into the context's record and, on success, copies it to out
    // and moves the cursor past the instruction.
    DecodeError decode(const u32*& cursor, const u32* end, GcnInst& out);
    [[noreturn]] void stop(DecodeError error) const;
    DecodeError decodeTrailingDwords(const u32*& pos, const u32* end);
    DecodeError decodeSubDwordAddressing(const u32*& pos, const u32* end);
    DecodeError decodeDataParallelPrimitive(const u32*& pos, const u32* end);

    // The record being assembled, reset in place by each decode.
    GcnInst m_instruction;
    // Details of the last failure, for the fatal report.
    u32 m_error_token = 0;
};

} // namespace Shader::Gcn
