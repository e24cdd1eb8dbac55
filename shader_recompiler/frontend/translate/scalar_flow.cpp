// Scalar flow control and scalar memory. Branches and the program end are
// already structure (blocks and conditions), so they emit nothing here.

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// SOPP opcodes that the control-flow graph has already turned into structure,
// or that have no effect on the translated program.
constexpr Opcode SILENT_FLOW[] = {
    Opcode::S_SETPC_B64,      Opcode::S_NOP,           Opcode::S_ENDPGM,
    Opcode::S_BRANCH,         Opcode::S_CBRANCH_SCC0,  Opcode::S_CBRANCH_SCC1,
    Opcode::S_CBRANCH_VCCZ,   Opcode::S_CBRANCH_VCCNZ, Opcode::S_CBRANCH_EXECZ,
    Opcode::S_CBRANCH_EXECNZ, Opcode::S_WAITCNT,
};

// S_SENDMSG compares these with the low four bits of its immediate and accepts no other message.
constexpr u32 MSG_GS = 2;
constexpr u32 MSG_GS_DONE = 3;

} // namespace

void Translator::EmitFlowControl(const GcnInst& inst) {
    // The silent opcodes are filtered out first, so the switch below holds only opcodes that emit
    // or log something. An opcode found in neither place reaches UNREACHABLE, so a newly decoded
    // flow opcode has to be added to one of them.
    for (const Opcode silent : SILENT_FLOW) {
        if (inst.opcode == silent) {
            return;
        }
    }
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_BARRIER:
        return S_BARRIER(inst);
    // S_SETPRIO and S_TRAP are logged and dropped. Neither sets info.translation_failed, so they
    // do not by themselves fail the shader.
    case Opcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    default:
        UNREACHABLE();
    }
}

// Only workgroups (compute) and patches (hull) have invocations to wait for.
void Translator::S_BARRIER(const GcnInst& inst) {
    if (info.sw_stage != SwStage::Compute && info.sw_stage != SwStage::TessellationControl) {
        return LogStageIllegal(inst);
    }
    ir.Barrier();
}

// Translate adds the instruction's length to pc before dispatching, so the value written is the
// position just after this instruction. The low half goes to the named register, and the next
// register, the high half, is set to zero.
void Translator::S_GETPC_B64(const GcnInst& inst) {
    const auto reg = static_cast<IR::ScalarReg>(inst.dst[0].code);
    ir.SetScalarReg(reg, ir.GetPcLo(ir.Imm32(pc)));
    ir.SetScalarReg(reg + 1, ir.Imm32(0u));
}

// The immediate packs the message in bits 0 to 3 and the operation in bits 4 and 5. For example,
// 0x22 splits into message 2 and operation 2 and emits a vertex, while 0x12 gives operation 1 and
// ends the primitive.
void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 simm = static_cast<u32>(inst.control.sopp.simm);
    const u32 message = simm & 0xF;
    const u32 operation = (simm >> 4) & 3;
    if (message == MSG_GS_DONE) {
        return;
    }
    if (message != MSG_GS) {
        UNREACHABLE();
    }
    // Operation 0 emits nothing, so it is accepted in every stage; the operations that emit need a
    // geometry shader.
    if (operation != 0 && info.sw_stage != SwStage::Geometry) {
        return LogStageIllegal(inst);
    }
    switch (operation) {
    case 0:
        return;
    case 1:
        return ir.EmitPrimitive();
    case 2:
        return ir.EmitVertex();
    default:
        UNREACHABLE();
    }
}

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return S_MEMTIME(inst);
    // Unlike EmitFlowControl, an unlisted opcode here is logged and marks the translation as
    // failed, and the remaining instructions are still visited.
    default:
        return LogMissingOpcode(inst);
    }
}

// The dword offset: an immediate dword count, a literal dword count, or an
// SGPR holding a byte offset.
IR::U32 Translator::SmrdOffset(const GcnInst& inst) {
    const auto& smrd = inst.control.smrd;
    // The immediate flag has to be tested before the value 255. With the flag set, 255 is a plain
    // count of 255 dwords; only with it clear does 255 mean that the literal in src[1] holds the
    // offset.
    if (smrd.imm) {
        return ir.Imm32(static_cast<u32>(smrd.offset));
    }
    if (smrd.offset == 255) {
        return ir.Imm32(inst.src[1].code);
    }
    // The register counts bytes while the reads take dword indices, so a register value of 16
    // becomes index 4. The two low bits are dropped.
    const IR::U32 bytes = ir.GetScalarReg(static_cast<IR::ScalarReg>(smrd.offset));
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

void Translator::S_LOAD_DWORD(int count, const GcnInst& inst) {
    // The operand names a register pair, so code 3 means the address is in s6 and s7.
    const auto base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::U32 offset = SmrdOffset(inst);
    // The address and offset are read once, before any destination is written. A load may
    // overwrite its own base, such as four dwords into s0 to s3 from the address in s0 and s1, and
    // reading the base inside the loop would then pick up loaded data.
    const IR::Value address =
        ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1));
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < count; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(dst + i, ir.ReadConst(address, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int count, const GcnInst& inst) {
    const auto base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::U32 offset = SmrdOffset(inst);
    // The buffer descriptor takes four consecutive registers, where a plain load takes a
    // two-register address. It is also gathered before the loop, since the destination range may
    // overlap it.
    const IR::Value sharp =
        ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                              ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < count; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(dst + i, ir.ReadConstBuffer(sharp, index, IR::BufferInstInfo{}));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
