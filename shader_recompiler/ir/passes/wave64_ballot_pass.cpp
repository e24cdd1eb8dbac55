// 64-lane wave operations of compute shaders on devices whose subgroups are
// narrower: the host subgroups of one guest wave exchange their parts
// through a small scratch area of shared memory behind the guest's own.
// Mask reads and lane writes need no exchange: each lane finds its own bit
// by its place in the wave.

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_set>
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
    u32 lane_base;      // 64 dwords per wave for lanes named at run time
    u32 workgroup_size; // invocations; a last wave may be partial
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

// A lane's place in the wave: the invocation ids, the lane id, and a lane's
// bit of a mask (EXEC narrowed by a scalar write guards with one).
bool IsLaneDependent(const IR::Value& cond) {
    return SearchOperands(cond, [](const IR::Inst& inst, bool& decided) {
        const bool local_id = inst.GetOpcode() == Opcode::GetAttributeU32 &&
                              inst.Arg(0).Type() == IR::Type::Attribute &&
                              (inst.Arg(0).AttributeValue() == IR::Attribute::LocalInvocationId ||
                               inst.Arg(0).AttributeValue() == IR::Attribute::LocalInvocationIndex);
        decided = inst.GetOpcode() == Opcode::LaneId || inst.GetOpcode() == Opcode::InverseBallot ||
                  local_id;
        return decided;
    });
}

struct ConditionalScope {
    const IR::Block* merge;
    bool divergent;
};

// Loops that every invocation of the workgroup runs as often as the others,
// so that barriers inside them line up: no repeat or break condition, and no
// condition of an If around a break, may differ between invocations. Wave
// operations and memory reads count as differing (the waves of a workgroup
// see their own values), and a loop holding a Return is never one.
std::unordered_set<const IR::Block*> FindUniformLoops(const IR::AbstractSyntaxList& nodes) {
    struct OpenLoop {
        const IR::Block* merge;
        std::size_t ifs_outside; // Ifs already open when the loop began
        bool uniform;
    };
    std::vector<OpenLoop> loops;
    std::vector<bool> ifs; // per open If: its condition may differ
    std::unordered_set<const IR::Block*> uniform;
    const auto leave = [&](const IR::Block* merge, const IR::U1& cond) {
        const auto target = std::ranges::find(loops, merge, &OpenLoop::merge);
        if (target == loops.end()) {
            return;
        }
        const bool differs =
            IsGroupNonUniform(cond) || std::ranges::any_of(ifs.begin() + target->ifs_outside,
                                                           ifs.end(), [](bool b) { return b; });
        // Leaving an outer loop leaves the loops inside it too.
        for (auto it = target; differs && it != loops.end(); ++it) {
            it->uniform = false;
        }
    };
    for (const IR::AbstractSyntaxNode& node : nodes) {
        switch (node.type) {
        case NodeType::If:
            ifs.push_back(IsGroupNonUniform(node.data.if_node.cond));
            break;
        case NodeType::EndIf:
            if (!ifs.empty()) {
                ifs.pop_back();
            }
            break;
        case NodeType::Loop:
            loops.push_back({node.data.loop.merge, ifs.size(), true});
            break;
        case NodeType::Break:
            leave(node.data.break_node.merge, node.data.break_node.cond);
            break;
        case NodeType::Repeat:
            leave(node.data.repeat.merge, node.data.repeat.cond);
            if (!loops.empty() && loops.back().merge == node.data.repeat.merge) {
                if (loops.back().uniform) {
                    uniform.insert(loops.back().merge);
                }
                loops.pop_back();
            }
            break;
        case NodeType::Return:
        case NodeType::Unreachable:
            for (OpenLoop& loop : loops) {
                loop.uniform = false;
            }
            break;
        default:
            break;
        }
    }
    return uniform;
}

// Blocks outside every lane-dependent If and every loop that is not
// uniform; empty when the syntax list does not nest properly.
std::vector<const IR::Block*> FindUniformBlocks(const IR::AbstractSyntaxList& nodes) {
    const std::unordered_set<const IR::Block*> uniform_loops = FindUniformLoops(nodes);
    std::vector<const IR::Block*> uniform;
    std::vector<ConditionalScope> scopes;
    std::vector<ConditionalScope> loops;
    u32 depth = 0;
    for (const IR::AbstractSyntaxNode& node : nodes) {
        switch (node.type) {
        case NodeType::Block:
            if (depth == 0) {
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
        case NodeType::Loop: {
            const bool divergent = !uniform_loops.contains(node.data.loop.merge);
            loops.push_back({node.data.loop.merge, divergent});
            depth += divergent ? 1 : 0;
            break;
        }
        case NodeType::Repeat:
            if (loops.empty() || loops.back().merge != node.data.repeat.merge) {
                return {};
            }
            depth -= loops.back().divergent ? 1 : 0;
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

// Operations that exchange values between the host subgroups of a wave
// through shared memory and barriers, so only in uniform control flow.
bool NeedsExchange(Opcode op) {
    return op == Opcode::Ballot || op == Opcode::ReadLane || op == Opcode::ReadFirstLane;
}

// Operations each lane answers from its place in the wave alone.
bool IsLaneLocal(Opcode op) {
    return op == Opcode::InverseBallot || op == Opcode::WriteLane;
}

// A ReadFirstLane whose EXEC is known to be every lane's.
bool ExecIsWhole(const IR::Inst& read_first_lane) {
    const IR::Value exec = read_first_lane.Arg(1);
    return exec.IsImmediate() && exec.U1();
}

struct Found {
    std::vector<IR::Inst*> taken;
    bool dynamic_lane = false; // a lane read of a lane known only at run time
};

Found Candidates(IR::Program& program, const std::vector<const IR::Block*>& uniform_list,
                 u32 subgroup_size) {
    const std::unordered_set<const IR::Block*> uniform(uniform_list.begin(), uniform_list.end());
    Found found;
    const IR::Inst* left = nullptr;
    for (IR::Block* block : program.blocks) {
        const bool is_uniform = uniform.contains(block);
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::MaskedBitCount32) {
                if (is_uniform || !CountsBallotHalf(inst)) {
                    found.taken.push_back(&inst);
                }
                continue;
            }
            if (IsLaneLocal(op)) {
                found.taken.push_back(&inst);
                continue;
            }
            // Swizzles within groups of 32 lanes have no exchange here.
            if ((op == Opcode::Shuffle || op == Opcode::ShuffleXor) && subgroup_size < 32) {
                left = left ? left : &inst;
                continue;
            }
            if (!NeedsExchange(op)) {
                continue;
            }
            if (!is_uniform) {
                left = left ? left : &inst;
                continue;
            }
            found.taken.push_back(&inst);
            found.dynamic_lane |= (op == Opcode::ReadLane && !inst.Arg(1).IsImmediate()) ||
                                  (op == Opcode::ReadFirstLane && !ExecIsWhole(inst));
        }
    }
    // One report per program: the first operation that keeps the host's
    // narrower answer.
    if (left) {
        const bool swizzle =
            left->GetOpcode() == Opcode::Shuffle || left->GetOpcode() == Opcode::ShuffleXor;
        LOG_WARNING("Render.Recompiler", "{} instruction {}", IR::NameOf(left->GetOpcode()),
                    swizzle ? fmt::format("across host subgroups of {} lanes", subgroup_size)
                            : std::string("in non uniform control flow"));
    }
    return found;
}

IR::Value LowerMaskedBitCount(IR::IREmitter& ir, const IR::Inst& inst, const IR::U32& index) {
    const IR::U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
    const IR::U64 below{ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane), ir.Imm64(u64{1}))};
    const bool high = inst.Arg(2).U1();
    const IR::U32 half{ir.CompositeExtract(ir.UnpackUint2x32(below), high ? 1 : 0)};
    const IR::U32 bits{ir.BitwiseAnd(IR::U32{inst.Arg(0)}, half)};
    return ir.IAdd(ir.BitCount(bits), IR::U32{inst.Arg(1)});
}

IR::U32 WaveLane(IR::IREmitter& ir, const IR::U32& index) {
    return IR::U32{ir.BitwiseAnd(index, ir.Imm32(63u))};
}

// A lane of the wave named by a constant: the host subgroup that holds it
// publishes its value in its slot.
IR::Value LowerConstantLane(IR::IREmitter& ir, const IR::U32& value, u32 lane,
                            const Scratch& scratch, const IR::U32& index) {
    const u32 size = 1u << scratch.subgroup_shift;
    ir.WriteShared(32, ir.ReadLane(value, ir.Imm32(lane % size)), OwnSlot(ir, scratch, index));
    ir.Barrier();
    const IR::U32 holder{
        ir.IAdd(WaveSlot(ir, scratch, index), ir.Imm32(4 * (lane >> scratch.subgroup_shift)))};
    const IR::Value result = ir.LoadShared(32, false, holder);
    ir.Barrier();
    return result;
}

// A lane named at run time (an SGPR): every lane publishes its value.
IR::Value LowerDynamicLane(IR::IREmitter& ir, const IR::U32& value, const IR::U32& lane,
                           const Scratch& scratch, const IR::U32& index) {
    const auto slot = [&](const IR::U32& n) {
        return IR::U32{ir.IAdd(ir.Imm32(scratch.lane_base), ir.ShiftLeftLogical(n, ir.Imm32(2u)))};
    };
    ir.WriteShared(32, value, slot(index));
    ir.Barrier();
    const IR::U32 wave_first{ir.BitwiseAnd(index, ir.Imm32(~63u))};
    const IR::U32 source{ir.IAdd(wave_first, ir.BitwiseAnd(lane, ir.Imm32(63u)))};
    const IR::Value result = ir.LoadShared(32, false, slot(source));
    ir.Barrier();
    return result;
}

// The wave's mask from its subgroups' masks, lowest lanes first. Only
// 32-bit shared accesses are made: the shared-memory passes have already
// run, and the device may not alias widths. Slots of subgroups past the
// end of a partial last wave were never written and count as empty.
IR::U64 WaveBallot(IR::IREmitter& ir, const IR::U1& bit, const Scratch& scratch,
                   const IR::U32& index) {
    const IR::U64 mask = ir.Ballot(bit);
    ir.WriteShared(32, ir.CompositeExtract(ir.UnpackUint2x32(mask), 0),
                   OwnSlot(ir, scratch, index));
    ir.Barrier();
    const IR::U32 first = WaveSlot(ir, scratch, index);
    const IR::U32 wave_first{ir.BitwiseAnd(index, ir.Imm32(~63u))};
    const u32 size = 1u << scratch.subgroup_shift;
    const u32 per_word = 32 / size;
    const bool partial = scratch.workgroup_size % 64 != 0;
    std::array<IR::U32, 2> words;
    for (u32 w = 0; w < 2; ++w) {
        IR::U32 word = ir.Imm32(0u);
        for (u32 k = 0; k < per_word; ++k) {
            const u32 slot = w * per_word + k;
            IR::U32 part{ir.LoadShared(32, false, IR::U32{ir.IAdd(first, ir.Imm32(4 * slot))})};
            if (partial) {
                const IR::U1 exists =
                    ir.ILessThan(IR::U32{ir.IAdd(wave_first, ir.Imm32(slot * size))},
                                 ir.Imm32(scratch.workgroup_size), false);
                part = IR::U32{ir.Select(exists, part, ir.Imm32(0u))};
            }
            word = k == 0
                       ? part
                       : IR::U32{ir.BitwiseOr(word, ir.ShiftLeftLogical(part, ir.Imm32(k * size)))};
        }
        words[w] = word;
    }
    ir.Barrier();
    return ir.PackUint2x32(ir.CompositeConstruct(words[0], words[1]));
}

// The hardware takes the lane number modulo 64.
IR::Value LowerReadLane(IR::IREmitter& ir, const IR::Inst& inst, const Scratch& scratch,
                        const IR::U32& index) {
    const IR::U32 value{inst.Arg(0)};
    if (inst.Arg(1).IsImmediate()) {
        return LowerConstantLane(ir, value, inst.Arg(1).U32() & 63, scratch, index);
    }
    return LowerDynamicLane(ir, value, IR::U32{inst.Arg(1)}, scratch, index);
}

// In uniform control flow every lane of the wave runs, so with EXEC whole
// the first lane is lane 0. An EXEC narrowed without control flow of its own
// (a scope of scalar work only) is searched in the wave's mask of it; none
// set reads lane 0.
IR::Value LowerReadFirstLane(IR::IREmitter& ir, const IR::Inst& inst, const Scratch& scratch,
                             const IR::U32& index) {
    const IR::U32 value{inst.Arg(0)};
    if (ExecIsWhole(inst)) {
        return LowerConstantLane(ir, value, 0, scratch, index);
    }
    const IR::U32 first = ir.BallotFindLsb(WaveBallot(ir, IR::U1{inst.Arg(1)}, scratch, index));
    const IR::U1 none = ir.IEqual(first, ir.Imm32(~0u));
    const IR::U32 lane{ir.Select(none, ir.Imm32(0u), first)};
    return LowerDynamicLane(ir, value, lane, scratch, index);
}

// The lane's own bit of a wave mask.
IR::Value LowerInverseBallot(IR::IREmitter& ir, const IR::Inst& inst, const IR::U32& index) {
    const IR::U32 lane = WaveLane(ir, index);
    const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(0)});
    const IR::U1 high = ir.IGreaterThanEqual(lane, ir.Imm32(32u), false);
    const IR::U32 word{ir.Select(high, IR::U32{ir.CompositeExtract(halves, 1)},
                                 IR::U32{ir.CompositeExtract(halves, 0)})};
    const IR::U32 shifted{ir.ShiftRightLogical(word, IR::U32{ir.BitwiseAnd(lane, ir.Imm32(31u))})};
    return ir.INotEqual(ir.BitwiseAnd(shifted, ir.Imm32(1u)), ir.Imm32(0u));
}

// The lane of the wave named modulo 64 takes the written value.
IR::Value LowerWriteLane(IR::IREmitter& ir, const IR::Inst& inst, const IR::U32& index) {
    const IR::U32 target{ir.BitwiseAnd(IR::U32{inst.Arg(2)}, ir.Imm32(63u))};
    const IR::U1 is_lane = ir.IEqual(WaveLane(ir, index), target);
    return ir.Select(is_lane, IR::U32{inst.Arg(1)}, IR::U32{inst.Arg(0)});
}

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const auto& cs = runtime_info.hw.cs_info;
    const u32 workgroup_size = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
    const u32 size = profile.subgroup_size;
    if (program.info->hw_stage != HwStage::cs || size == 64) {
        return;
    }
    // Slots are per host subgroup; a size the scheme cannot split a wave
    // into (0 when unknown, above 64, not a power of two) is left alone.
    if (size == 0 || size > 64 || !std::has_single_bit(size)) {
        LOG_WARNING("Render.Recompiler", "No wave64 emulation for subgroups of {} lanes", size);
        return;
    }
    // A workgroup within one host subgroup is one wave there: the host's
    // answers are the wave's.
    if (workgroup_size <= size) {
        return;
    }
    const Found found = Candidates(program, FindUniformBlocks(program.syntax_list), size);
    if (found.taken.empty()) {
        return;
    }
    const u32 base = AlignUp(cs.shared_memory_size, 8u);
    const u32 host_subgroups = AlignUp(workgroup_size, 64u) / size;
    const u32 lane_base = base + 4 * host_subgroups;
    const Scratch scratch{base, u32(std::countr_zero(size)), lane_base, workgroup_size};
    const u32 end = found.dynamic_lane ? lane_base + 4 * AlignUp(workgroup_size, 64u) : lane_base;
    program.info->extra_shared_memory_size = end - cs.shared_memory_size;
    for (IR::Inst* inst : found.taken) {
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
        case Opcode::ReadFirstLane:
            result = LowerReadFirstLane(ir, *inst, scratch, index);
            break;
        case Opcode::InverseBallot:
            result = LowerInverseBallot(ir, *inst, index);
            break;
        case Opcode::WriteLane:
            result = LowerWriteLane(ir, *inst, index);
            break;
        default:
            result = WaveBallot(ir, IR::U1{inst->Arg(0)}, scratch, index);
            break;
        }
        inst->ReplaceUsesWith(result);
    }
}

} // namespace Shader::Optimization
