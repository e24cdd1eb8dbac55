// Read-lane elimination: a ReadLane of a constant lane is resolved through
// the WriteLane chains and phis that feed it. Inverse-ballot elimination:
// InverseBallot of mask logic becomes the same logic on per-lane booleans.

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/local_cse.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

using PhiMap = std::unordered_map<Inst*, Value>;

// The list is intrusive, so an instruction yields its own iterator without a search. It must still
// be linked in a block.
Block::iterator Iter(Inst& inst) {
    return Block::InstructionList::s_iterator_to(inst);
}

// Arg(0) of a WriteLane is the value before the write, Arg(1) the value written and Arg(2) the
// lane. A lane known only at run time counts as no match, so U32() is read from immediates only.
bool WritesLane(const Inst& inst, u32 lane) {
    const Value target = inst.Arg(2);
    return target.IsImmediate() && target.U32() == lane;
}

// A write to a lane known only at run time may hit any lane: a chain is
// not followed past it.
bool IsFollowableWrite(const Value& value) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == Opcode::WriteLane &&
           value.Inst()->Arg(2).IsImmediate();
}

// Follows a WriteLane chain: the written value when one writes the lane,
// otherwise the value the chain starts from (or the write it cannot pass).
Value FollowWrites(Value value, u32 lane) {
    // The walk runs from the newest write to the oldest, so the first match is the write still in
    // effect. In WriteLane(WriteLane(x, a, 3), b, 5), lane 5 gives b, lane 3 steps over the outer
    // write to a, and lane 7 gives x.
    while (IsFollowableWrite(value)) {
        const Inst& write = *value.Inst();
        if (WritesLane(write, lane)) {
            return write.Arg(1);
        }
        value = write.Arg(0);
    }
    return value;
}

// Repeats the walk of FollowWrites to tell whether it stopped at a write of the lane. The result
// of FollowWrites alone cannot show this: a written value may itself be a phi, and that phi is
// then the answer, not a further step of the chain.
bool IsWrittenValue(Value start, u32 lane) {
    while (IsFollowableWrite(start)) {
        if (WritesLane(*start.Inst(), lane)) {
            return true;
        }
        start = start.Inst()->Arg(0);
    }
    return false;
}

// Whether every path back from the phi ends at a write of the lane, an
// undefined value or another phi. A ReadLane node is refused: rebuilding
// its value has no rule.
bool IsValidTree(Inst* phi, u32 lane) {
    boost::container::small_vector<Inst*, 16> visited{phi};
    std::deque<Inst*> queue{phi};
    while (!queue.empty()) {
        Inst* const node = queue.front();
        queue.pop_front();
        if (IsWrittenValue(Value{node}, lane)) {
            continue;
        }
        const Value reached = FollowWrites(Value{node}, lane);
        // A chain that starts from a constant is refused because GetRealValue asserts that it
        // arrives at an instruction.
        if (reached.IsImmediate()) {
            return false;
        }
        Inst* const inst = reached.Inst();
        if (inst->GetOpcode() == Opcode::UndefU32) {
            continue;
        }
        if (inst->GetOpcode() != Opcode::Phi) {
            return false;
        }
        // Immediate operands need no check, as GetRealValue copies them into the new phi
        // unchanged. An operand is queued at most once, which ends the search on phi cycles.
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            Inst* const operand = inst->Arg(i).TryInst();
            if (operand != nullptr &&
                std::find(visited.begin(), visited.end(), operand) == visited.end()) {
                visited.push_back(operand);
                queue.push_back(operand);
            }
        }
    }
    return true;
}

// Rebuilds the phi tree as U32 phis that carry one lane's value. IsValidTree must have accepted
// the tree for the same lane, or the checks below fire. For lane 3 and p = phi(WriteLane(u, a, 3),
// WriteLane(p, b, 5)), the first operand gives a and the second leads back to p, so the result is
// q = phi(a, q), which RemoveTrivialPhis later reduces to a.
Value GetRealValue(PhiMap& map, Inst* inst, u32 lane) {
    const Value reached = FollowWrites(Value{inst}, lane);
    if (IsWrittenValue(Value{inst}, lane)) {
        return reached;
    }
    Inst* const node = reached.TryInst();
    ASSERT(node != nullptr);
    if (node->GetOpcode() == Opcode::UndefU32) {
        return Value{node};
    }
    if (node->GetOpcode() != Opcode::Phi) {
        UNREACHABLE();
    }
    if (const auto it = map.find(node); it != map.end()) {
        return it->second;
    }
    Block* const block = node->GetParent();
    // Placing the new phi directly before the old one keeps it among the phis at the head of the
    // block.
    Inst* const phi = &*block->PrependNewInst(Iter(*node), Opcode::Phi, {}, u32(Type::U32));
    // This entry must exist before the operands are visited. In a loop the recursion comes back to
    // this node and takes the new phi, still without operands, instead of descending forever.
    map.emplace(node, Value{phi});
    boost::container::small_vector<Value, 5> values;
    for (std::size_t i = 0; i < node->NumArgs(); ++i) {
        const Value arg = node->Arg(i);
        values.push_back(arg.IsImmediate() ? arg : GetRealValue(map, arg.Inst(), lane));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        phi->AddPhiOperand(node->PhiBlock(i), values[i]);
    }
    return Value{phi};
}

void PushPhiUsers(const Inst& inst, std::vector<Inst*>& worklist) {
    for (const Use& use : inst.Uses()) {
        if (use.user != &inst && use.user->GetOpcode() == Opcode::Phi) {
            worklist.push_back(use.user);
        }
    }
}

// A phi is trivial when its operands are one value or the phi itself: phi(a, self, a) becomes a,
// while phi(a, b) stays. Removing one can make the phis that used it trivial, so those are queued
// in turn.
void RemoveTrivialPhis(std::vector<Inst*>& worklist) {
    while (!worklist.empty()) {
        Inst* const phi = worklist.back();
        worklist.pop_back();
        // A phi can be queued several times; after its replacement the remaining entries find it
        // Void.
        if (phi->GetOpcode() == Opcode::Void) {
            continue;
        }
        Value candidate;
        bool trivial = true;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value arg = phi->Arg(i);
            if (arg == candidate || arg == Value{phi}) {
                continue;
            }
            if (!candidate.IsEmpty()) {
                trivial = false;
                break;
            }
            candidate = arg;
        }
        if (!trivial) {
            continue;
        }
        // A phi with no operand other than itself has no value to be replaced by and stops here.
        ASSERT(!candidate.IsEmpty());
        // The users have to be gathered before ReplaceUsesWith, which moves them over to the
        // candidate.
        PushPhiUsers(*phi, worklist);
        Block* const block = phi->GetParent();
        phi->ReplaceUsesWith(candidate);
        block->Instructions().erase(Iter(*phi));
    }
}

// An empty result means the lane could not be resolved and the read has to stay as it is. The tree
// is checked before GetRealValue creates any phi, so a refused read leaves no new instructions
// behind.
Value ResolveReadLane(Inst& read, PhiMap& map, std::vector<Inst*>& worklist) {
    const u32 lane = read.Arg(1).U32();
    const Value start = read.Arg(0);
    if (IsWrittenValue(start, lane)) {
        return FollowWrites(start, lane);
    }
    const Value reached = FollowWrites(start, lane);
    Inst* const phi = reached.TryInst();
    if (phi == nullptr || phi->GetOpcode() != Opcode::Phi || !IsValidTree(phi, lane)) {
        return {};
    }
    const Value result = GetRealValue(map, phi, lane);
    // The map is keyed by the old phi without the lane, so its entries hold for this read only and
    // are cleared before the next one. The new phis are queued first because some may be trivial.
    for (const auto& [old_phi, new_phi] : map) {
        worklist.push_back(new_phi.Inst());
    }
    map.clear();
    return result;
}

// Void stands for an opcode that is not one of these vector constructs; IsRebuild and FoldRebuilt
// both test for it.
Opcode ExtractFor(Opcode construct) {
    switch (construct) {
    case Opcode::CompositeConstructU32x2:
        return Opcode::CompositeExtractU32x2;
    case Opcode::CompositeConstructU32x3:
        return Opcode::CompositeExtractU32x3;
    case Opcode::CompositeConstructU32x4:
        return Opcode::CompositeExtractU32x4;
    default:
        return Opcode::Void;
    }
}

bool IsRebuild(Opcode opcode) {
    return opcode == Opcode::PackUint2x32 || ExtractFor(opcode) != Opcode::Void;
}

// A vector rebuilt from its own extracts, or a 64-bit value from its unpack.
void FoldRebuilt(Inst& inst) {
    if (inst.GetOpcode() == Opcode::PackUint2x32) {
        const Inst* const unpack = inst.Arg(0).TryInst();
        if (unpack != nullptr && unpack->GetOpcode() == Opcode::UnpackUint2x32) {
            inst.ReplaceUsesWith(unpack->Arg(0));
        }
        return;
    }
    const Opcode extract = ExtractFor(inst.GetOpcode());
    if (extract == Opcode::Void) {
        return;
    }
    Value source;
    // Part k must extract component k, and from the same vector as part 0. A construct of
    // components 0 and 1 of v folds to v; one of components 1 and 0 fails at k = 0 and stays.
    // Since the extract opcode matches the width of the construct, no wider vector can be taken
    // for the result.
    for (std::size_t k = 0; k < inst.NumArgs(); ++k) {
        const Inst* const part = inst.Arg(k).TryInst();
        if (part == nullptr || part->GetOpcode() != extract || !part->Arg(1).IsImmediate() ||
            part->Arg(1).U32() != k || (k > 0 && part->Arg(0) != source)) {
            return;
        }
        source = part->Arg(0);
    }
    inst.ReplaceUsesWith(source);
}

class InverseBallotEliminator {
public:
    void Run(Program& program) {
        // One walk per block: merging only voids the later copies, so the
        // rebuilt values and the inverse ballots are found on the way; the
        // rebuilt values are folded once the whole block is merged, as a
        // second walk would.
        boost::container::small_vector<Inst*, 32> rebuilt;
        for (Block* block : program.blocks) {
            rebuilt.clear();
            MergeLocalDuplicates(*block, [&](Inst& inst) {
                if (IsRebuild(inst.GetOpcode())) {
                    rebuilt.push_back(&inst);
                } else if (inst.GetOpcode() == Opcode::InverseBallot) {
                    worklist.push_back(&inst);
                }
            });
            // A mask that was unpacked and packed again now leads straight to its producer.
            // Eliminate has no case for PackUint2x32 and would stop there.
            for (Inst* const inst : rebuilt) {
                FoldRebuilt(*inst);
            }
        }
        // Build and BuildPhi queue new inverse ballots while this loop drains the list, so the
        // rewrite moves down the mask logic one level at a time. Entries replaced together with
        // another inverse of the same mask are Void by now.
        while (!worklist.empty()) {
            Inst* const inst = worklist.back();
            worklist.pop_back();
            if (inst->GetOpcode() != Opcode::Void) {
                Eliminate(*inst);
            }
        }
    }

private:
    U1 Inverse(IREmitter& ir, const Value& mask) {
        const U1 result = ir.InverseBallot(U64{mask});
        worklist.push_back(result.Inst());
        return result;
    }

    // An inverse ballot reads the current lane's bit, so bitwise logic on masks equals boolean
    // logic on their inverses. With masks 0b0110 and 0b0100, lane 1 has true and false, and their
    // AND is false, as is bit 1 of 0b0100. The code is emitted at the producer, where its operands
    // are available and from where the result reaches the producer's users.
    Value Build(Inst& producer) {
        IREmitter ir{producer};
        switch (producer.GetOpcode()) {
        case Opcode::SelectU64: {
            const U1 a = Inverse(ir, producer.Arg(1));
            const U1 b = Inverse(ir, producer.Arg(2));
            return ir.Select(U1{producer.Arg(0)}, a, b);
        }
        case Opcode::BitwiseAnd64: {
            // Two statements fix the order in which the inverses are emitted and queued; as
            // arguments of one call, their order would be unspecified.
            const U1 a = Inverse(ir, producer.Arg(0));
            const U1 b = Inverse(ir, producer.Arg(1));
            return ir.LogicalAnd(a, b);
        }
        case Opcode::BitwiseOr64: {
            const U1 a = Inverse(ir, producer.Arg(0));
            const U1 b = Inverse(ir, producer.Arg(1));
            return ir.LogicalOr(a, b);
        }
        case Opcode::BitwiseXor64: {
            const U1 a = Inverse(ir, producer.Arg(0));
            const U1 b = Inverse(ir, producer.Arg(1));
            return ir.LogicalXor(a, b);
        }
        case Opcode::BitwiseNot64:
            return ir.LogicalNot(Inverse(ir, producer.Arg(0)));
        default:
            UNREACHABLE();
        }
    }

    Value BuildPhi(Inst& producer) {
        Block* const block = producer.GetParent();
        Inst* const phi = &*block->PrependNewInst(Iter(producer), Opcode::Phi, {}, u32(Type::U1));
        // The operands are only queued here, not resolved. When one of them leads back around a
        // loop to this producer, Eliminate finds this phi in the memo and does not build another.
        memo.emplace(&producer, Value{phi});
        const boost::container::small_vector<PhiArg, 4> args(producer.PhiArgs().begin(),
                                                             producer.PhiArgs().end());
        for (const auto& [pred, value] : args) {
            // A phi operand must be available in its predecessor, so each inverse is emitted there
            // and not next to the phi.
            IREmitter ir{*pred};
            phi->AddPhiOperand(pred, Inverse(ir, value));
        }
        return Value{phi};
    }

    void Eliminate(Inst& inst) {
        const Value mask = inst.Arg(0);
        if (mask.IsImmediate()) {
            // Only masks with the same bit for all lanes become a constant. A mask such as 0x1
            // gives a different answer per lane, so its inverse stays.
            if (mask.U64() == ~u64{0}) {
                inst.ReplaceUsesWith(Value{true});
            } else if (mask.U64() == 0) {
                inst.ReplaceUsesWith(Value{false});
            } else {
                LOG_WARNING("Render.Recompiler",
                            "Unhandled immediate argument {:#x} for InverseBallot", mask.U64());
            }
            return;
        }
        Inst& producer = *mask.Inst();
        switch (producer.GetOpcode()) {
        // The current lane's bit of a ballot is the condition that lane put in, so the condition
        // replaces the round trip.
        case Opcode::Ballot:
            inst.ReplaceUsesWith(producer.Arg(0));
            return;
        case Opcode::UndefU64: {
            Block* const block = producer.GetParent();
            const Value undef{&*block->PrependNewInst(Iter(producer), Opcode::UndefU1)};
            inst.ReplaceUsesWith(undef);
            return;
        }
        case Opcode::Phi:
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
            break;
        default:
            return;
        }
        Value value;
        if (const auto it = memo.find(&producer); it != memo.end()) {
            value = it->second;
        } else if (producer.GetOpcode() == Opcode::Phi) {
            value = BuildPhi(producer);
        } else {
            value = Build(producer);
            memo.emplace(&producer, value);
        }
        // Gathered after the build, so that an inverse just emitted on the same producer, as for a
        // phi that is its own operand, is replaced too. The separate list is needed because
        // replacing an inverse can change the use list being walked.
        boost::container::small_vector<Inst*, 8> inverses;
        for (const Use& use : producer.Uses()) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                inverses.push_back(use.user);
            }
        }
        for (Inst* user : inverses) {
            user->ReplaceUsesWith(value);
        }
    }

    // One boolean per mask producer, shared by its inverse ballots.
    std::unordered_map<Inst*, Value> memo;
    boost::container::small_vector<Inst*, 16> worklist;
};

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    static constexpr std::array READS{Opcode::ReadLane};
    if (!MayHold(program, READS)) {
        return;
    }
    PhiMap map;
    std::vector<Inst*> worklist;
    for (Block* block : program.blocks) {
        for (Inst& inst : *block) {
            PrefetchFollowing(inst);
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate() ||
                inst.Arg(0).IsImmediate()) {
                continue;
            }
            const Value result = ResolveReadLane(inst, map, worklist);
            if (result.IsEmpty()) {
                continue;
            }
            // Phis that used the read may become trivial with the resolved value. They must be
            // collected while the read still has its uses.
            PushPhiUsers(inst, worklist);
            inst.ReplaceUsesWith(result);
        }
    }
    // Left until the walk is over, since it erases phis from the blocks' lists and replaces values
    // that resolved reads already passed on to their users.
    RemoveTrivialPhis(worklist);
}

void InverseBallotEliminationPass(IR::Program& program) {
    InverseBallotEliminator{}.Run(program);
}

} // namespace Shader::Optimization
