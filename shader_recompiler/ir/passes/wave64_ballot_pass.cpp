// 64-lane wave operations of compute shaders on devices whose subgroups are
// narrower: the two host subgroups of one guest wave exchange their halves
// through a small scratch area of shared memory behind the guest's own.

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

// One 32-bit slot per host subgroup of S lanes at base + 4 * (i / S); the
// 64 / S slots of one guest wave are consecutive, so a wave's values are
// read back by offset from its first slot.
constexpr u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct Scratch {
    u32 base;
    u32 subgroup_shift; // log2 S
};

// This lane's slot, and the first slot of its guest wave.
IR::U32 OwnSlot(IR::IREmitter& ir, const Scratch& scratch, const IR::U32& index) {
    const IR::U32 subgroup{ir.ShiftRightLogical(index, ir.Imm32(scratch.subgroup_shift))};
    return IR::U32{ir.IAdd(ir.Imm32(scratch.base), ir.ShiftLeftLogical(subgroup, ir.Imm32(2u)))};
}
IR::U32 WaveSlot(IR::IREmitter& ir, const Scratch& scratch, const IR::U32& index) {
    const IR::U32 wave_first{ir.BitwiseAnd(index, ir.Imm32(~63u))};
    return OwnSlot(ir, scratch, wave_first);
}

bool IsLaneDependent(const IR::Value& cond) {
    return SearchOperands(cond, [](const IR::Inst& inst, bool& decided) {
        const bool local_id = inst.GetOpcode() == Opcode::GetAttributeU32 &&
                              inst.Arg(0).Type() == IR::Type::Attribute &&
                              inst.Arg(0).AttributeValue() == IR::Attribute::LocalInvocationId;
        decided = inst.GetOpcode() == Opcode::LaneId || local_id;
        return decided;
    });
}

struct ConditionalScope {
    const IR::Block* merge;
    bool divergent;
};

// Blocks outside every loop and every lane-dependent If; empty when the
// syntax list does not nest properly.
std::vector<const IR::Block*> FindUniformBlocks(const IR::AbstractSyntaxList& nodes) {
    std::vector<const IR::Block*> uniform;
    std::vector<ConditionalScope> scopes;
    std::vector<const IR::Block*> loops;
    u32 depth = 0;
    for (const IR::AbstractSyntaxNode& node : nodes) {
        switch (node.type) {
        case NodeType::Block:
            if (depth == 0 && loops.empty()) {
                uniform.push_back(node.data.block);
            }
            break;
        case NodeType::If: {
            const bool divergent = IsLaneDependent(node.data.if_node.cond);
            scopes.push_back({node.data.if_node.merge, divergent});
            depth += divergent ? 1 : 0;
            break;
        }
        case NodeType::EndIf:
            ASSERT(!scopes.empty() && scopes.back().merge == node.data.end_if.merge);
            depth -= scopes.back().divergent ? 1 : 0;
            scopes.pop_back();
            break;
        case NodeType::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case NodeType::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!scopes.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

bool Producer(const IR::Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op;
}

// MaskedBitCount32 of one half of a ballot: the idiom that numbers lanes.
bool CountsBallotHalf(const IR::Inst& inst) {
    const IR::Value x = inst.Arg(0);
    if (!Producer(x, Opcode::CompositeExtractU32x2)) {
        return false;
    }
    const IR::Value unpacked = x.Inst()->Arg(0);
    return Producer(unpacked, Opcode::UnpackUint2x32) &&
           Producer(unpacked.Inst()->Arg(0), Opcode::Ballot);
}

bool FeedsUnpack(const IR::Inst& inst) {
    for (const IR::Use& use : inst.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

std::vector<IR::Inst*> Candidates(IR::Program& program,
                                  const std::vector<const IR::Block*>& uniform) {
    std::vector<IR::Inst*> taken;
    for (IR::Block* block : program.blocks) {
        const bool is_uniform = std::ranges::find(uniform, block) != uniform.end();
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::MaskedBitCount32) {
                if (is_uniform || !CountsBallotHalf(inst)) {
                    taken.push_back(&inst);
                }
                continue;
            }
            const bool wave_op = (op == Opcode::Ballot && FeedsUnpack(inst)) ||
                                 (op == Opcode::ReadLane && inst.Arg(1).IsImmediate());
            if (!wave_op) {
                continue;
            }
            if (is_uniform) {
                taken.push_back(&inst);
            } else {
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            IR::NameOf(op));
            }
        }
    }
    return taken;
}

IR::Value LowerMaskedBitCount(IR::IREmitter& ir, const IR::Inst& inst, const IR::U32& index) {
    const IR::U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
    const IR::U64 below{ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane), ir.Imm64(u64{1}))};
    const bool high = inst.Arg(2).U1();
    const IR::U32 half{ir.CompositeExtract(ir.UnpackUint2x32(below), high ? 1 : 0)};
    const IR::U32 bits{ir.BitwiseAnd(IR::U32{inst.Arg(0)}, half)};
    return ir.IAdd(ir.BitCount(bits), IR::U32{inst.Arg(1)});
}

IR::Value LowerReadLane(IR::IREmitter& ir, const IR::Inst& inst, const Scratch& scratch,
                        const IR::U32& index) {
    // The lane of a 64-lane wave: the hardware takes the number modulo 64.
    const u32 lane = inst.Arg(1).U32() & 63;
    const u32 size = 1u << scratch.subgroup_shift;
    const IR::U32 value = ir.ReadLane(IR::U32{inst.Arg(0)}, ir.Imm32(lane % size));
    ir.WriteShared(32, value, OwnSlot(ir, scratch, index));
    ir.Barrier();
    const IR::U32 holder{
        ir.IAdd(WaveSlot(ir, scratch, index), ir.Imm32(4 * (lane >> scratch.subgroup_shift)))};
    const IR::Value result = ir.LoadShared(32, false, holder);
    ir.Barrier();
    return result;
}

// The wave's mask from its subgroups' masks, lowest lanes first. Only
// 32-bit shared accesses are made: the shared-memory passes have already
// run, and the device may not alias widths.
IR::Value LowerBallot(IR::IREmitter& ir, const IR::Inst& inst, const Scratch& scratch,
                      const IR::U32& index) {
    const IR::U64 mask = ir.Ballot(IR::U1{inst.Arg(0)});
    ir.WriteShared(32, ir.CompositeExtract(ir.UnpackUint2x32(mask), 0),
                   OwnSlot(ir, scratch, index));
    ir.Barrier();
    const IR::U32 first = WaveSlot(ir, scratch, index);
    const u32 size = 1u << scratch.subgroup_shift;
    const u32 per_word = 32 / size;
    std::array<IR::U32, 2> words;
    for (u32 w = 0; w < 2; ++w) {
        IR::U32 word = ir.Imm32(0u);
        for (u32 k = 0; k < per_word; ++k) {
            const u32 slot = w * per_word + k;
            const IR::U32 part{
                ir.LoadShared(32, false, IR::U32{ir.IAdd(first, ir.Imm32(4 * slot))})};
            word = k == 0
                       ? part
                       : IR::U32{ir.BitwiseOr(word, ir.ShiftLeftLogical(part, ir.Imm32(k * size)))};
        }
        words[w] = word;
    }
    ir.Barrier();
    return ir.PackUint2x32(ir.CompositeConstruct(words[0], words[1]));
}

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const auto& cs = runtime_info.hw.cs_info;
    const u32 workgroup_size = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
    if (program.info->hw_stage != HwStage::cs || profile.subgroup_size == 64 ||
        workgroup_size < 33) {
        return;
    }
    // Slots are per host subgroup; a size the scheme cannot split a wave
    // into (0 when unknown, above 32, not a power of two) is left alone.
    const u32 size = profile.subgroup_size;
    if (size == 0 || size > 32 || !std::has_single_bit(size)) {
        LOG_WARNING("Render.Recompiler", "No wave64 emulation for subgroups of {} lanes", size);
        return;
    }
    const std::vector<IR::Inst*> taken =
        Candidates(program, FindUniformBlocks(program.syntax_list));
    if (taken.empty()) {
        return;
    }
    const Scratch scratch{AlignUp(cs.shared_memory_size, 8u),
                          u32(std::countr_zero(profile.subgroup_size))};
    const u32 host_subgroups = AlignUp(workgroup_size, 64u) / profile.subgroup_size;
    program.info->extra_shared_memory_size =
        scratch.base + 4 * host_subgroups - cs.shared_memory_size;
    for (IR::Inst* inst : taken) {
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64",
                 IR::NameOf(inst->GetOpcode()));
        IR::IREmitter ir{*inst};
        const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0);
        IR::Value result;
        switch (inst->GetOpcode()) {
        case Opcode::MaskedBitCount32:
            result = LowerMaskedBitCount(ir, *inst, index);
            break;
        case Opcode::ReadLane:
            result = LowerReadLane(ir, *inst, scratch, index);
            break;
        default:
            result = LowerBallot(ir, *inst, scratch, index);
            break;
        }
        inst->ReplaceUsesWith(result);
    }
}

} // namespace Shader::Optimization
