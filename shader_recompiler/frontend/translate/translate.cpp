/*
 * Drives the translation of decoded GCN instructions into IR and sets up the registers a shader
 * starts with. Translate handles one block at a time, passing each instruction by category to an
 * emitter; the emitters share the current insertion point, pc and info. EmitPrologue writes at the
 * head of the first block, placing user data first and then the inputs of the stage. Unsupported
 * or misplaced instructions are recorded in info.translation_failed and not returned as errors, so
 * that flag has to be checked after translation.
 */
#include <algorithm>
#include <bit>
#include <utility>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

// The barycentric sets a fragment shader's input address mask can name, in
// the order the hardware places them in VGPRs.
struct BarySet {
    // Bit number in ps_input_addr, followed by how many consecutive VGPRs the set takes when that
    // bit is on.
    u32 bit;
    u32 vgprs;
    Attribute attribute;
};
// The row order decides the VGPR numbers, in both the constructor and EmitFragmentPrologue, so
// rows must not be rearranged.
constexpr BarySet BARY_SETS[] = {
    {0, 2, Attribute::BaryCoordSmoothSample},    {1, 2, Attribute::BaryCoordSmooth},
    {2, 2, Attribute::BaryCoordSmoothCentroid},  {3, 3, Attribute::BaryCoordPullModel},
    {4, 2, Attribute::BaryCoordNoPerspSample},   {5, 2, Attribute::BaryCoordNoPersp},
    {6, 2, Attribute::BaryCoordNoPerspCentroid},
};

constexpr u32 MAX_VGPRS = 256;

} // namespace

// For a fragment shader, records which barycentric attribute each leading VGPR holds. With bits 1
// and 3 set in ps_input_addr, VGPRs 0 and 1 map to BaryCoordSmooth and VGPRs 2 to 4 to
// BaryCoordPullModel. Scratch registers are numbered from the end of the shader's own allocation,
// so they do not overlap it.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_vgpr_num{runtime_info_.num_allocated_vgprs()} {
    if (runtime_info.hw_stage != HwStage::fs) {
        return;
    }
    u32 index = 0;
    for (const BarySet& set : BARY_SETS) {
        if (!((runtime_info.hw.fs_info.ps_input_addr >> set.bit) & 1)) {
            continue;
        }
        for (u32 i = 0; i < set.vgprs && index < vgpr_to_interp.size(); ++i) {
            vgpr_to_interp[index++] = set.attribute;
        }
    }
}

void Translator::Translate(IR::Block* block, u32 pc_, IR::Condition cond,
                           std::span<const GcnInst> insts) {
    // An empty block is left untouched: cond is not recorded for it either.
    if (insts.empty()) {
        return;
    }
    ir = IR::IREmitter{*block, block->begin()};
    pc = pc_;
    for (const GcnInst& inst : insts) {
        // Advanced before the instruction is emitted, because S_GETPC_B64 needs the position that
        // follows it. With pc at 0x10 and a length of 4, the emitter sees 0x14.
        pc += inst.length;
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            // Fetch shaders are called from vertex-type stages only.
            ASSERT(info.hw_stage == HwStage::vs || info.hw_stage == HwStage::es ||
                   info.hw_stage == HwStage::ls);
            EmitFetch(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
    // Emitted after the last instruction, so the condition reflects the state the block ends with.
    // Constant conditions need no reference.
    if (cond != IR::Condition::False && cond != IR::Condition::True) {
        block->cond = ir.ConditionRef(ir.Condition(cond));
    }
}

void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstCategory::Export:
        return EmitExport(inst);
    case InstCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstCategory::DataShare:
        return EmitDataShare(inst);
    case InstCategory::DebugProfile:
        return;
    default:
        UNREACHABLE();
    }
}

// Only logs and sets the flag. The caller goes on to the next instruction, so one run can report
// several unknown opcodes.
void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR("Render.Recompiler", "Unknown opcode {} ({}, category = {})", NameOf(inst.opcode),
              static_cast<u32>(inst.opcode), NameOf(inst.category));
    info.translation_failed = 1;
}

void Translator::LogStageIllegal(const GcnInst& inst) {
    LOG_ERROR("Render.Recompiler", "{} is not allowed in a {} stage", NameOf(inst.opcode),
              NameOf(info.hw_stage));
    info.translation_failed = 1;
}

// Gives each key its own VGPR: a known key returns the register it had before, a new one takes the
// next free number. With 10 registers allocated, the first key gets VGPR 10. VGPR 255 is the last
// that can be handed out.
u32 Translator::GetScratchVgpr(u32 key) {
    if (const auto it = vgpr_map.find(key); it != vgpr_map.end()) {
        return static_cast<u32>(it->second);
    }
    ASSERT_MSG(next_vgpr_num < MAX_VGPRS, "Out of VGPRs");
    const u32 vgpr = next_vgpr_num++;
    vgpr_map.emplace(key, static_cast<IR::VectorReg>(vgpr));
    return vgpr;
}

// Writes at the start of the first block, so its register setup precedes instructions already in
// that block.
void Translator::EmitPrologue(IR::Block* first_block) {
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    const u32 num_user_data = runtime_info.num_user_data();
    for (u32 i = 0; i < num_user_data; ++i) {
        const auto reg = static_cast<IR::ScalarReg>(i);
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
    // The first SGPR after the user data. Compute and hull prologues take their system values from
    // here and advance it as they go.
    u32 next_sgpr = num_user_data;
    switch (info.sw_stage) {
    case SwStage::Compute:
        return EmitComputePrologue(next_sgpr);
    case SwStage::Fragment:
        return EmitFragmentPrologue();
    case SwStage::Vertex:
        return EmitVertexPrologue();
    case SwStage::TessellationControl:
        return EmitTessControlPrologue(next_sgpr);
    case SwStage::TessellationEval:
        return EmitTessEvalPrologue();
    case SwStage::Geometry:
        return EmitGeometryPrologue();
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

void Translator::EmitComputePrologue(u32& next_sgpr) {
    for (u32 c = 0; c < 3; ++c) {
        ir.SetVectorReg(static_cast<IR::VectorReg>(c),
                        ir.GetAttributeU32(Attribute::LocalInvocationId, c));
    }
    // Only enabled workgroup ID components use an SGPR, and they are packed. With four user-data
    // registers and X and Z enabled, X goes to s4 and Z to s5.
    const auto& tgid = runtime_info.hw.cs_info.tgid_enable;
    for (u32 c = 0; c < 3; ++c) {
        if (tgid[c]) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(next_sgpr++),
                            ir.GetAttributeU32(Attribute::WorkgroupId, c));
        }
    }
}

// The address mask decides which inputs occupy a VGPR, and the enable mask decides whether those
// from bit 8 up carry a real value or zero. Skipping a disabled input would shift all later ones.
// With address bits 1, 8 and 9 and only enable bit 9, VGPRs 0 and 1 hold barycentrics, VGPR 2 is
// zero and VGPR 3 is FragCoord Y.
void Translator::EmitFragmentPrologue() {
    const FragmentRuntimeInfo& fs = runtime_info.hw.fs_info;
    const auto addr = [&](u32 bit) { return ((fs.ps_input_addr >> bit) & 1) != 0; };
    const auto ena = [&](u32 bit) { return ((fs.ps_input_ena >> bit) & 1) != 0; };
    u32 vgpr = 0;
    const auto next = [&] { return static_cast<IR::VectorReg>(vgpr++); };
    if (runtime_info.hw_stage == HwStage::fs) {
        for (const BarySet& set : BARY_SETS) {
            if (!addr(set.bit)) {
                continue;
            }
            for (u32 c = 0; c < set.vgprs; ++c) {
                ir.SetVectorReg(next(), ir.GetAttribute(set.attribute, c));
            }
        }
        if (addr(7)) {
            ++vgpr; // line stipple coordinate: present but unused
        }
    }
    const IR::F32 zero_f = ir.Imm32(0.0f);
    for (u32 c = 0; c < 4; ++c) {
        if (!addr(8 + c)) {
            continue;
        }
        IR::F32 value = zero_f;
        if (ena(8 + c)) {
            value = ir.GetAttribute(Attribute::FragCoord, c);
            if (c == 3) {
                // The host's FragCoord W is 1/w, so the reciprocal recovers w: 0.25 becomes 4.0.
                value = IR::F32{ir.FPRecip(value)};
            }
        }
        ir.SetVectorReg(next(), value);
    }
    if (addr(12)) {
        IR::U32F32 value = ir.Imm32(0u);
        if (ena(12)) {
            const IR::U1 front = ir.GetAttributeU1(Attribute::IsFrontFace);
            // The shader expects either an integer flag, 1 or 0, or a float whose sign gives the
            // facing, 1.0 or -1.0.
            value = fs.front_face_integer()
                        ? IR::U32F32{ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))}
                        : IR::U32F32{ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f))};
        }
        ir.SetVectorReg(next(), value);
    }
    if (addr(13)) {
        ir.SetVectorReg(next(),
                        ena(13) ? ir.GetAttributeU32(Attribute::PackedAncillary) : ir.Imm32(0u));
    }
    if (addr(14)) {
        IR::U32 value = ir.Imm32(0u);
        if (ena(14)) {
            // Clamped to between 1 and 16, which also keeps the shift below in range. Four samples
            // give the mask 0xF; a single sample uses the constant 1 and does not read SampleMask.
            const u32 samples = std::min(std::max(fs.num_samples(), 1u), 16u);
            const IR::U32 mask =
                samples == 1 ? ir.Imm32(1u)
                             : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::SampleMask),
                                                     ir.Imm32((1u << samples) - 1))};
            // Helper invocations cover no samples, so they receive an empty mask.
            value = IR::U32{
                ir.Select(ir.GetAttributeU1(Attribute::IsHelperInvocation), ir.Imm32(0u), mask)};
        }
        ir.SetVectorReg(next(), value);
    }
}

} // namespace Shader::Gcn
