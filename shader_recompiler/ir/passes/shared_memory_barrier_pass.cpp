// Barriers for devices whose subgroups are narrower than a guest wave: the
// lanes of one wave run as several subgroups, so shared-memory writes and
// reads the guest ordered implicitly need explicit barriers. Also the device
// memory barriers between buffer stores and loads of the same binding.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

// Places barriers around shared-memory accesses in compute shaders, and device memory barriers
// after buffer stores and atomics. SharedMemoryBarrierPass describes the kernel, lets
// SelectLdsBarrierMode pick a mode, then either walks the blocks for subgroup barriers or hands
// over to AnalysedBarriers. The analysis searches the operands of branch conditions to find the
// ifs and loops whose lanes may part, counts how deep it is inside them, and puts full barriers
// only where that count is zero. Constructs are identified by their merge blocks throughout.
// InsertSsboStoreLoadBarrier is independent of this and works by buffer binding.
class BlockSet {
public:
    BlockSet() { set.max_load_factor(1.0f); }
    void Insert(const IR::Block* block) { set.insert(block); }
    bool Contains(const IR::Block* block) const { return set.contains(block); }

private:
    std::unordered_set<const IR::Block*> set;
};

bool IsAttributeRead(Opcode op) {
    return op == Opcode::GetAttribute || op == Opcode::GetAttributeU1 ||
           op == Opcode::GetAttributeU32;
}

// The attribute operand is checked to be an immediate of attribute type before its value is read,
// so an attribute chosen at run time matches nothing.
bool ReadsAttribute(const IR::Inst& inst, IR::Attribute attribute) {
    return IsAttributeRead(inst.GetOpcode()) && inst.Arg(0).IsImmediate() &&
           inst.Arg(0).Type() == IR::Type::Attribute && inst.Arg(0).AttributeValue() == attribute;
}

// Operations whose result may differ between lanes of one workgroup. Register reads are here
// because the read alone does not show where the value came from; the subgroup operations are here
// because a workgroup of several subgroups can get one result per subgroup, as with ReadFirstLane.
constexpr Opcode NON_UNIFORM_OPS[] = {
    Opcode::GetScalarRegister,
    Opcode::GetVectorRegister,
    Opcode::GetVirtualRegister,
    Opcode::GetScc,
    Opcode::GetExec,
    Opcode::GetVcc,
    Opcode::GetVccLo,
    Opcode::GetVccHi,
    Opcode::LaneId,
    Opcode::QuadBroadcast,
    Opcode::ReadFirstLane,
    Opcode::ReadLane,
    Opcode::WriteLane,
    Opcode::Ballot,
    Opcode::BallotFindLsb,
    Opcode::InverseBallot,
    Opcode::GroupAny,
    Opcode::MaskedBitCount32,
};
// Matched against the opcode's name, so a whole family counts at once: LoadSharedU16 and
// LoadSharedU64 both start with "LoadShared". Renaming an opcode can therefore change the
// analysis.
constexpr std::string_view NON_UNIFORM_PREFIXES[] = {"LoadShared",   "SharedAtomic", "LoadBuffer",
                                                     "BufferAtomic", "Image",        "Load"};

bool MarkedNonUniform(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (IsAttributeRead(op)) {
        // The workgroup id is the one attribute taken as equal for all lanes of a workgroup; any
        // other attribute counts as varying.
        return !ReadsAttribute(inst, IR::Attribute::WorkgroupId);
    }
    if (std::ranges::find(NON_UNIFORM_OPS, op) != std::end(NON_UNIFORM_OPS)) {
        return true;
    }
    const std::string_view name = IR::NameOf(op);
    return std::ranges::any_of(NON_UNIFORM_PREFIXES,
                               [&](std::string_view prefix) { return name.starts_with(prefix); });
}

void BarrierAtMergeStart(IR::Block* merge) {
    // Phis have to stay at the head of a block, so the barrier goes before the first instruction
    // that is not one, or at the end of a block that holds only phis.
    const auto it = std::ranges::find_if(
        *merge, [](const IR::Inst& i) { return i.GetOpcode() != Opcode::Phi; });
    IR::IREmitter ir{*merge, it};
    ir.Barrier();
}

// Merge blocks of the constructs that contain a guest barrier: their
// conditions must stay uniform, so no barrier logic is placed for them.
void CollectBarrierConstructs(const IR::AbstractSyntaxList& nodes, BlockSet& out) {
    // Merge blocks of the constructs around the current node, outermost first.
    std::vector<const IR::Block*> open;
    const auto cut = [&](const IR::Block* merge) {
        const auto it = std::ranges::find(open, merge);
        // Closes the construct together with anything still open inside it. A merge block that is
        // not on the stack gives the end iterator, and nothing is erased.
        open.erase(it, open.end());
    };
    for (const IR::AbstractSyntaxNode& node : nodes) {
        switch (node.type) {
        case NodeType::If:
            open.push_back(node.data.if_node.merge);
            break;
        case NodeType::Loop:
            open.push_back(node.data.loop.merge);
            break;
        case NodeType::EndIf:
            cut(node.data.end_if.merge);
            break;
        case NodeType::Repeat:
            cut(node.data.repeat.merge);
            break;
        case NodeType::Block:
            if (std::ranges::any_of(*node.data.block, [](const IR::Inst& i) {
                    return i.GetOpcode() == Opcode::Barrier;
                })) {
                // The whole stack is marked, not just the innermost construct: a barrier in an if
                // inside a loop makes both the if and the loop off limits.
                for (const IR::Block* merge : open) {
                    out.Insert(merge);
                }
            }
            break;
        default:
            break;
        }
    }
}

void AnalysedBarriers(IR::Program& program, bool multiwave) {
    const IR::AbstractSyntaxList& nodes = program.syntax_list;
    BlockSet barrier_constructs;
    if (multiwave) {
        // A return before the last node means some lanes could finish without reaching a barrier
        // placed further on, which the rest of the workgroup would wait at. Such a program gets no
        // barriers here.
        if (nodes.size() > 1 && std::any_of(nodes.begin(), nodes.end() - 1, [](const auto& n) {
                return n.type == NodeType::Return;
            })) {
            return;
        }
        CollectBarrierConstructs(nodes, barrier_constructs);
    }
    // With several waves in the workgroup a condition must be equal across the whole group, so the
    // wider test is used; for a single wave only a dependence on LocalInvocationId counts.
    const auto test = multiwave ? &IsGroupNonUniform : &IsDivergent;
    // Loops are classified in a walk of their own because a Loop node comes before the Break and
    // Repeat nodes that hold its conditions. One divergent exit is enough to mark the loop.
    BlockSet divergent_loops;
    for (const IR::AbstractSyntaxNode& node : nodes) {
        if (node.type == NodeType::Break && test(node.data.break_node.cond) &&
            !barrier_constructs.Contains(node.data.break_node.merge)) {
            divergent_loops.Insert(node.data.break_node.merge);
        }
        if (node.type == NodeType::Repeat && test(node.data.repeat.cond) &&
            !barrier_constructs.Contains(node.data.repeat.merge)) {
            divergent_loops.Insert(node.data.repeat.merge);
        }
    }
    BlockSet divergent_ifs;
    // Number of divergent constructs around the current node. A full barrier is placed only at
    // zero, since inside such a construct some lanes may never arrive at it.
    u32 depth = 0;
    for (const IR::AbstractSyntaxNode& node : nodes) {
        switch (node.type) {
        case NodeType::If: {
            IR::Block* merge = node.data.if_node.merge;
            if (barrier_constructs.Contains(merge) || !test(node.data.if_node.cond)) {
                break;
            }
            // For nested divergent ifs only the outermost merge gets a barrier, because at an
            // inner merge the lanes have not all come together yet.
            if (depth == 0) {
                BarrierAtMergeStart(merge);
            }
            divergent_ifs.Insert(merge);
            ++depth;
            break;
        }
        case NodeType::EndIf:
            // Only ifs that raised the depth may lower it; uniform ifs and those holding a guest
            // barrier never entered the set.
            if (divergent_ifs.Contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::Loop:
            if (divergent_loops.Contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (divergent_loops.Contains(node.data.repeat.merge)) {
                ASSERT(depth > 0);
                // The merge block runs after the loop is left, so its barrier is due only when no
                // other divergent construct remains around it.
                if (--depth == 0) {
                    BarrierAtMergeStart(node.data.repeat.merge);
                }
            }
            break;
        case NodeType::Block:
            if (depth == 0) {
                EmitBarrierInBlock(node.data.block, false);
            }
            break;
        default:
            break;
        }
    }
}

u32 WorkgroupSize(const RuntimeInfo& runtime_info) {
    const auto& size = runtime_info.hw.cs_info.workgroup_size;
    return size[0] * size[1] * size[2];
}

// Buffer opcode groups of the store/load barrier, in opcode order.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}
bool IsBufferStore(Opcode op) {
    return InRange(op, Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32);
}
bool IsBufferLoad(Opcode op) {
    return InRange(op, Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32);
}
bool IsBufferAtomic(Opcode op) {
    return InRange(op, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32);
}

} // namespace

LdsBarrierOverride MultiwaveLdsBarrierOverride() {
    // The static local is initialised on the first call, so changing the environment variable
    // later has no effect on the running process.
    static const LdsBarrierOverride selected = [] {
        const char* value = std::getenv("TARVEX_LDS_BARRIERS_MULTIWAVE");
        if (value == nullptr) {
            return LdsBarrierOverride::Auto;
        }
        // Only the first character counts, and it is not the enumerator's own number: '0' selects
        // SubgroupEverywhere, whose value is 1, and '1' selects Analysed, whose value is 2.
        switch (value[0]) {
        case '0':
            return LdsBarrierOverride::SubgroupEverywhere;
        case '1':
            return LdsBarrierOverride::Analysed;
        default:
            return LdsBarrierOverride::Auto;
        }
    }();
    return selected;
}

u32 SelectLdsBarrierMode(const LdsKernelShape& shape, LdsBarrierOverride override_) {
    if (!shape.uses_shared_memory) {
        return 0;
    }
    if (override_ == LdsBarrierOverride::SubgroupEverywhere || !shape.needs_lds_barriers) {
        return 1;
    }
    // A workgroup of exactly 64 is analysed whatever the subgroup size.
    if (shape.workgroup_size == 64) {
        return 2;
    }
    // Larger groups must be whole multiples of 64 on a device with narrower subgroups: 128 lanes
    // with subgroups of 32 give mode 2, while 96 lanes, or 128 lanes with subgroups of 64, fall
    // through to mode 1.
    if (shape.workgroup_size > 64 && shape.workgroup_size % 64 == 0 && shape.subgroup_size < 64) {
        return 2;
    }
    return 1;
}

void EmitBarrierInBlock(IR::Block* block, bool subgroup) {
    // Kind of the last shared access seen in this block. A barrier is needed only when the kind
    // changes: load, load, store, load gets one before the store and one before the last load.
    enum class State { None, Read, Write } state = State::None;
    const auto barrier_before = [&](IR::Inst& inst) {
        IR::IREmitter ir{inst};
        subgroup ? ir.SubgroupBarrier() : ir.Barrier();
    };
    for (IR::Inst& inst : *block) {
        IR::PrefetchFollowing(inst);
        const Opcode op = inst.GetOpcode();
        if (IsSharedLoad(op)) {
            if (state == State::Write) {
                barrier_before(inst);
            }
            state = State::Read;
        } else if (IsSharedStore(op) || (IsSharedAtomic(op) && !IsGlobalDataShare(inst))) {
            if (state == State::Read) {
                barrier_before(inst);
            }
            // An atomic also reads, but it is tracked as a write, so a load after it gets a
            // barrier while a store or another atomic after it does not.
            state = State::Write;
        }
    }
    // The state is not carried into the next block, so a block that touched shared memory gets one
    // more barrier before its last instruction, whatever the following blocks do.
    if (state != State::None && !block->empty()) {
        barrier_before(block->back());
    }
}

bool SearchOperands(const IR::Value& value, OperandClassifier classify) {
    if (value.IsImmediate()) {
        return false;
    }
    std::deque<const IR::Inst*> queue{value.Inst()};
    // Instructions are recorded when they are queued, so one used by several others is examined
    // once, and a phi that reaches itself through a loop cannot keep the search going.
    boost::container::small_vector<const IR::Inst*, 2> visited{value.Inst()};
    while (!queue.empty()) {
        const IR::Inst* inst = queue.front();
        queue.pop_front();
        bool decided = false;
        const bool result = classify(*inst, decided);
        if (decided) {
            return result;
        }
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Value arg = inst->Arg(i);
            if (arg.IsImmediate() || std::ranges::find(visited, arg.Inst()) != visited.end()) {
                continue;
            }
            visited.push_back(arg.Inst());
            queue.push_back(arg.Inst());
        }
    }
    return false;
}

bool IsDivergent(const IR::U1& value) {
    return SearchOperands(value, [](const IR::Inst& inst, bool& decided) {
        // The classifier only ever decides true; the answer false comes from the search running
        // out of operands.
        decided = inst.GetOpcode() == Opcode::GetAttributeU32 &&
                  ReadsAttribute(inst, IR::Attribute::LocalInvocationId);
        return decided;
    });
}

bool IsGroupNonUniform(const IR::U1& value) {
    return SearchOperands(value, [](const IR::Inst& inst, bool& decided) {
        decided = MarkedNonUniform(inst);
        return decided;
    });
}

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (program.info->hw_stage != HwStage::cs || runtime_info.hw.cs_info.shared_memory_size == 0) {
        return;
    }
    const u32 workgroup_size = WorkgroupSize(runtime_info);
    // The true is the uses_shared_memory field: the return above has already dealt with shaders
    // that have no shared memory.
    const LdsKernelShape shape{workgroup_size, true, profile.subgroup_size,
                               profile.needs_lds_barriers()};
    switch (SelectLdsBarrierMode(shape, MultiwaveLdsBarrierOverride())) {
    case 1:
        for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
            if (node.type == NodeType::Block) {
                EmitBarrierInBlock(node.data.block, true);
            }
        }
        return;
    case 2:
        // Mode 2 is chosen only for 64 lanes or a larger multiple of 64, so any size other than 64
        // here means several waves.
        return AnalysedBarriers(program, workgroup_size != 64);
    default:
        return;
    }
}

void InsertSsboStoreLoadBarrier(IR::Program& program, const Profile& profile) {
    if (!profile.needs_buffer_store_load_barriers()) {
        return;
    }
    // A store needs a barrier if its binding is loaded or used atomically anywhere, an atomic only
    // if its binding is also loaded. A binding that is only written, or only used by atomics, gets
    // none. Position is ignored, since in a loop a load placed earlier can run after the store.
    std::unordered_set<u32> read_or_atomic;
    std::unordered_set<u32> loaded;
    const auto binding = [](const IR::Inst& inst) { return inst.Arg(0).U32(); };
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            const Opcode op = inst.GetOpcode();
            if (IsBufferLoad(op) || IsBufferAtomic(op)) {
                read_or_atomic.insert(binding(inst));
            }
            if (IsBufferLoad(op)) {
                loaded.insert(binding(inst));
            }
        }
    }
    // The instructions are gathered first and the barriers inserted afterwards, so the lists do
    // not change while they are walked.
    std::vector<IR::Inst*> after;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            const Opcode op = inst.GetOpcode();
            if ((IsBufferStore(op) && read_or_atomic.contains(binding(inst))) ||
                (IsBufferAtomic(op) && loaded.contains(binding(inst)))) {
                after.push_back(&inst);
            }
        }
    }
    for (IR::Inst* inst : after) {
        IR::Block* block = inst->GetParent();
        // The emitter inserts before its position, so the next instruction is given to land right
        // after the access.
        IR::IREmitter ir{*block, std::next(IR::Block::InstructionList::s_iterator_to(*inst))};
        ir.DeviceMemoryBarrier();
    }
}

} // namespace Shader::Optimization
