// Phi simplification over the strongly connected components of the phi
// graph: a one-operand operation common to every value entering a component
// is applied once after the phis instead, and components of the same shape
// over the same inputs are merged.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/local_cse.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// The operation that all values entering a component share. Void means that none has been met yet;
// HasCommonOp takes it from the first entering value and holds the rest to it.
struct CommonOp {
    Opcode opcode = Opcode::Void;
    u32 index = 0; // extracts only
};

// Extracts have two operands but count as one-operand operations while the index is an immediate,
// since the index then becomes part of what must match.
bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// Operations whose operand can be carried by a phi: register numbers,
// attributes and the like must stay immediates of the operation.
bool CarriesValue(Opcode op) {
    switch (ArgTypeOf(op, 0)) {
    case Type::Opaque:
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::VirtualReg:
    case Type::Attribute:
    case Type::Patch:
    case Type::StringLiteral:
        return false;
    default:
        return true;
    }
}

// The insertion point for hoisted operations: phis must stay together at the head of their block,
// and the collecting loop of the pass stops at the first instruction that is not one.
Block::iterator AfterPhis(Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

u64 Combine(u64 h, u64 v) {
    return h ^ (v + 0x9E3779B9ull + (h << 12) + (h >> 4));
}

// One component of the phi graph. The scratch slot of each of its phis holds the component's index
// in the vector of components, so that vector must not be reordered while these methods are in
// use. The order of phis matters too, as two components are compared position by position.
struct PhiScc {
    bool in_worklist = false;
    bool merged = false;
    u64 hash = 0;
    boost::container::small_vector<Inst*, 4> phis;

    u32 Index() const { return phis.front()->Scratch(); }

    // The opcode is tested first because the scratch slot of another instruction need not hold a
    // component index.
    bool Owns(const Inst* phi) const {
        return phi->GetOpcode() == Opcode::Phi && phi->Scratch() == Index();
    }

    // Gives phis.size() for a phi that is not in the component, so callers check Owns first.
    std::size_t Position(const Inst* phi) const {
        return std::find(phis.begin(), phis.end(), phi) - phis.begin();
    }

    // True when every value entering the component from outside is produced by the same operation,
    // with the same index for an extract. Operands that are the component's own phis are skipped,
    // as they will carry the new value themselves. On false, op may be left half decided and must
    // not be used.
    bool HasCommonOp(CommonOp& op) const {
        op = {};
        for (const Inst* phi : phis) {
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                if (arg.IsImmediate()) {
                    return false;
                }
                const Inst* const producer = arg.Inst();
                if (producer->GetOpcode() == Opcode::Phi) {
                    // A phi of another component is no operation that could be hoisted. Once that
                    // component is folded, its users read the hoisted operation instead, and
                    // HoistCommonOps tries this one again.
                    if (!Owns(producer)) {
                        return false;
                    }
                    continue;
                }
                const Opcode opcode = producer->GetOpcode();
                const bool extract = IsExtract(opcode);
                if (extract && !producer->Arg(1).IsImmediate()) {
                    return false;
                }
                const u32 index = extract ? producer->Arg(1).U32() : 0;
                if (op.opcode == Opcode::Void) {
                    if (!extract && (NumArgsOf(opcode) != 1 || opcode == Opcode::InverseBallot)) {
                        return false;
                    }
                    if (!CarriesValue(opcode)) {
                        return false;
                    }
                    op = {opcode, index};
                } else if (opcode != op.opcode || index != op.index) {
                    return false;
                }
            }
        }
        // Fails for a component that no value enters from outside, as there would be no operation
        // to report.
        ASSERT(op.opcode != Opcode::Void);
        return true;
    }

    // Phis of other components that read this one, possibly listed more than once. It has to be
    // called before FoldCommonOp, which points those uses at the hoisted operation and so removes
    // them from the lists walked here.
    boost::container::small_vector<Inst*, 4> SccUses() const {
        boost::container::small_vector<Inst*, 4> users;
        for (const Inst* phi : phis) {
            for (const Use& use : phi->Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi && !Owns(use.user)) {
                    users.push_back(use.user);
                }
            }
        }
        return users;
    }

    // Turns phi(f(a), f(b)) into f(phi(a, b)). It requires that HasCommonOp has just returned true
    // for op, since it takes every operand to be an instruction and every producer that is not a
    // phi to be that operation.
    void FoldCommonOp(const CommonOp& op) {
        const Type new_type = ArgTypeOf(op.opcode, 0);
        for (Inst* phi : phis) {
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Inst* const producer = phi->Arg(i).Inst();
                if (producer->GetOpcode() != Opcode::Phi) {
                    phi->SetArg(i, producer->Arg(0));
                }
            }
            phi->SetRegTag({});
            // A phi keeps its type in its raw flags; it now carries the operation's operand, so
            // the type becomes that of the operand.
            phi->SetRawFlags(u64(new_type));
            // A copy, because SetArg below changes the use list. The copy also leaves out the
            // hoisted operation's own use of the phi, which would otherwise be pointed at itself.
            const std::vector<Use> uses(phi->Uses().begin(), phi->Uses().end());
            Inst* hoisted = nullptr;
            for (const Use& use : uses) {
                if (Owns(use.user)) {
                    continue;
                }
                // Created at the first use from outside and shared by the later ones, so a phi
                // that is read only within its component gets no operation.
                if (hoisted == nullptr) {
                    Block& block = *phi->GetParent();
                    hoisted =
                        IsExtract(op.opcode)
                            ? &*block.PrependNewInst(AfterPhis(block), op.opcode,
                                                     {Value{phi}, Value{op.index}})
                            : &*block.PrependNewInst(AfterPhis(block), op.opcode, {Value{phi}});
                }
                use.user->SetArg(use.operand, Value{hoisted});
            }
        }
    }

    // Outside instructions add only a marker, not their identity, because merging can later make
    // two different inputs the same one. Hashes are therefore computed once and still group the
    // components correctly after uses have been redirected; IsSameAs makes the exact comparison.
    void ComputeStructureHash() {
        u64 h = Combine(0, phis.size());
        for (const Inst* phi : phis) {
            h = Combine(h, reinterpret_cast<uintptr_t>(phi->GetParent()));
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                h = Combine(h, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    h = Combine(h, arg.Hash());
                } else if (arg.Inst()->GetOpcode() != Opcode::Phi) {
                    h = Combine(h, 0);
                } else {
                    const bool owned = Owns(arg.Inst());
                    h = Combine(h, owned ? 1 : 0);
                    if (owned) {
                        h = Combine(h, Position(arg.Inst()));
                    }
                }
            }
        }
        hash = h;
    }

    // Compares phi k with phi k, so components whose phis were collected in a different order
    // count as different.
    bool IsSameAs(const PhiScc& other) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        for (std::size_t k = 0; k < phis.size(); ++k) {
            const Inst* const a = phis[k];
            const Inst* const b = other.phis[k];
            if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
                return false;
            }
            for (std::size_t i = 0; i < a->NumArgs(); ++i) {
                if (!SameOperand(other, a->Arg(i), b->Arg(i))) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    bool SameOperand(const PhiScc& other, const Value& va, const Value& vb) const {
        if (va.IsImmediate() || vb.IsImmediate()) {
            return va.IsImmediate() && vb.IsImmediate() && va.Hash() == vb.Hash();
        }
        const Inst* const pa = va.Inst();
        const Inst* const pb = vb.Inst();
        if (pa->GetOpcode() != pb->GetOpcode()) {
            return false;
        }
        if (pa->GetOpcode() != Opcode::Phi) {
            return pa == pb;
        }
        if (pa->Type() != pb->Type()) {
            return false;
        }
        // References within each component match by position, not by identity: for a = phi(x, a)
        // and b = phi(x, b), the second operands are both position 0 of their own component.
        // Outside phis must be the very same one, and an inside phi never matches an outside one.
        const bool a_owned = Owns(pa);
        const bool b_owned = other.Owns(pb);
        if (a_owned && b_owned) {
            return Position(pa) == other.Position(pb);
        }
        return !a_owned && !b_owned && pa == pb;
    }
};

// Strongly connected components by the low-link search, without recursion.
// A phi's scratch slot holds its position in the search while it runs, then
// the index of its component.
class PhiSccFinder {
public:
    // Construction runs the whole search. All scratch slots are set before it starts, since
    // FindNode recognises a collected phi by its slot pointing back at it.
    explicit PhiSccFinder(std::span<Inst* const> phis_) : phis{phis_}, nodes(phis_.size()) {
        // At most one component per phi: no growth on the way.
        sccs.reserve(phis.size());
        for (u32 k = 0; k < phis.size(); ++k) {
            phis[k]->SetScratch(k);
        }
        for (Inst* phi : phis) {
            if (NodeOf(*phi).index == UNVISITED) {
                StrongConnect(phi);
            }
        }
        // Done only after the search, which needs the positions to the end. From here on the slots
        // hold component indices, as PhiScc expects.
        for (u32 k = 0; k < sccs.size(); ++k) {
            for (Inst* phi : sccs[k].phis) {
                phi->SetScratch(k);
            }
        }
    }

    // A component is added only after those its operands come from, because the search follows
    // operands and closes a component once everything reachable from it is done.
    std::vector<PhiScc> sccs;

private:
    static constexpr u32 UNVISITED = ~0u;
    // The index is the order of discovery and low_link the lowest index known to be reachable in
    // an open component; on_stack holds until the phi's component is closed.
    struct NodeInfo {
        u32 index = UNVISITED;
        u32 low_link = 0;
        bool on_stack = false;
    };
    // Stands in for a recursive call: next is the operand at which the scan resumes once a visited
    // producer is finished.
    struct Frame {
        Inst* phi;
        std::size_t next;
    };

    // The search's node of a collected phi, or null for any other value: a
    // scratch value not set here names no phi's position but its own.
    NodeInfo* FindNode(const Inst* inst) {
        if (inst == nullptr || inst->GetOpcode() != Opcode::Phi) {
            return nullptr;
        }
        const u32 position = inst->Scratch();
        return position < phis.size() && phis[position] == inst ? &nodes[position] : nullptr;
    }
    NodeInfo& NodeOf(const Inst& phi) { return nodes[phi.Scratch()]; }

    void Visit(Inst* phi) {
        NodeInfo& node = NodeOf(*phi);
        node.index = node.low_link = counter++;
        node.on_stack = true;
        stack.push_back(phi);
        frames.push_back({phi, 0});
    }

    // For a = phi(x, b) and b = phi(a, y) starting at a: a gets index 0, x is skipped, b gets
    // index 1 and then finds a on the stack, so its low_link drops to 0. It closes nothing and
    // passes 0 back to a, whose low_link equals its index, so b and a are popped as one component.
    void StrongConnect(Inst* root) {
        Visit(root);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            Inst* const phi = frame.phi;
            bool descended = false;
            while (frame.next < phi->NumArgs()) {
                Inst* const producer = phi->Arg(frame.next).TryInst();
                ++frame.next;
                NodeInfo* const found = FindNode(producer);
                if (found == nullptr) {
                    continue;
                }
                if (found->index == UNVISITED) {
                    // Visit can move the frames in memory, so the reference to the current frame
                    // must not be used after it; next was already advanced for the resumed scan.
                    Visit(producer);
                    descended = true;
                    break;
                }
                // A visited phi that has left the stack belongs to a closed component and must not
                // lower the link.
                if (found->on_stack) {
                    NodeInfo& node = NodeOf(*phi);
                    node.low_link = std::min(node.low_link, found->index);
                }
            }
            if (descended) {
                continue;
            }
            const NodeInfo node = NodeOf(*phi);
            if (node.low_link == node.index) {
                PhiScc& scc = sccs.emplace_back();
                Inst* popped = nullptr;
                do {
                    popped = stack.back();
                    stack.pop_back();
                    NodeOf(*popped).on_stack = false;
                    scc.phis.push_back(popped);
                } while (popped != phi);
            }
            frames.pop_back();
            // Harmless when the phi has just closed its own component: its low_link is then its
            // own index, which is higher than the parent's.
            if (!frames.empty()) {
                NodeInfo& parent = NodeOf(*frames.back().phi);
                parent.low_link = std::min(parent.low_link, node.low_link);
            }
        }
    }

    std::span<Inst* const> phis;
    boost::container::small_vector<NodeInfo, 32> nodes;
    // Separate from frames: a phi stays here after its frame is gone, until the root of its
    // component is reached.
    boost::container::small_vector<Inst*, 4> stack;
    boost::container::small_vector<Frame, 8> frames;
    u32 counter = 0;
};

// Folds until nothing changes. Every component is tried once, and those reading a folded one are
// queued again, because the hoisted operation they now see may be common to all their inputs.
void HoistCommonOps(std::vector<PhiScc>& sccs) {
    std::vector<u32> worklist;
    for (u32 k = 0; k < sccs.size(); ++k) {
        worklist.push_back(k);
        sccs[k].in_worklist = true;
    }
    while (!worklist.empty()) {
        PhiScc& scc = sccs[worklist.back()];
        worklist.pop_back();
        scc.in_worklist = false;
        CommonOp op;
        if (!scc.HasCommonOp(op)) {
            continue;
        }
        const auto users = scc.SccUses();
        // Repeats to peel nested operations: phi(f(g(a)), f(g(b))) first becomes f(phi(g(a),
        // g(b))) and then f(g(phi(a, b))). It stops at the latest when an immediate enters the
        // phis.
        do {
            scc.FoldCommonOp(op);
        } while (scc.HasCommonOp(op));
        for (const Inst* user : users) {
            PhiScc& used_by = sccs[user->Scratch()];
            if (!used_by.in_worklist) {
                used_by.in_worklist = true;
                worklist.push_back(user->Scratch());
            }
        }
    }
}

struct SccGroup {
    boost::container::small_vector<u32, 4> members;
    bool in_worklist = false;
};

// Points every outside use of member's phis at the phi in the same position of base, which is
// valid only after IsSameAs. Uses among member's own phis are left alone.
void Merge(PhiScc& base, PhiScc& member, std::vector<PhiScc>& sccs,
           std::unordered_map<u64, SccGroup>& groups, std::vector<u64>& worklist) {
    for (std::size_t k = 0; k < member.phis.size(); ++k) {
        Inst* const phi = member.phis[k];
        const std::vector<Use> uses(phi->Uses().begin(), phi->Uses().end());
        for (const Use& use : uses) {
            Inst* const user = use.user;
            if (member.Owns(user)) {
                continue;
            }
            if (user->GetOpcode() == Opcode::Phi) {
                // The lookup cannot miss, because DeduplicateSccs enters every component in a
                // group, including those alone with their hash.
                SccGroup& group = groups.at(sccs[user->Scratch()].hash);
                if (!group.in_worklist) {
                    group.in_worklist = true;
                    worklist.push_back(sccs[user->Scratch()].hash);
                }
            }
            // The copied list may name an instruction that an earlier round of this loop has
            // merged away; one whose opcode is now Void is skipped.
            if (user->GetOpcode() != Opcode::Void) {
                user->SetArg(use.operand, Value{base.phis[k]});
                // Casts of the two phis now have equal operands, and making them one instruction
                // lets phis that read them match, since SameOperand wants the same producer. The
                // walk borrows scratch slots but restores them when it returns, so the component
                // indices survive.
                MergeLocalDuplicates(*user->GetParent());
            }
        }
    }
}

// Whether two components share a structure hash: only then can any merge.
bool AnyHashShared(const std::vector<PhiScc>& sccs) {
    boost::container::small_vector<u64, 32> hashes;
    hashes.reserve(sccs.size());
    for (const PhiScc& scc : sccs) {
        hashes.push_back(scc.hash);
    }
    std::ranges::sort(hashes);
    return std::ranges::adjacent_find(hashes) != hashes.end();
}

// Runs after hoisting, as that changes the operands from which the hashes are computed.
void DeduplicateSccs(std::vector<PhiScc>& sccs) {
    for (PhiScc& scc : sccs) {
        scc.ComputeStructureHash();
    }
    // Mostly every component is alone with its hash: no groups to build.
    if (!AnyHashShared(sccs)) {
        return;
    }
    std::unordered_map<u64, SccGroup> groups;
    groups.max_load_factor(1.0f);
    groups.reserve(sccs.size());
    for (u32 k = 0; k < sccs.size(); ++k) {
        groups[sccs[k].hash].members.push_back(k);
    }
    std::vector<u64> worklist;
    for (const PhiScc& scc : sccs) {
        SccGroup& group = groups.at(scc.hash);
        if (group.members.size() > 1 && !group.in_worklist) {
            group.in_worklist = true;
            worklist.push_back(scc.hash);
        }
    }
    while (!worklist.empty()) {
        SccGroup& group = groups.at(worklist.back());
        worklist.pop_back();
        // Cleared before the members are compared, so that a merge which changes operands within
        // this same group can queue it again.
        group.in_worklist = false;
        const auto members = group.members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            PhiScc& base = sccs[members[i]];
            if (base.merged) {
                continue;
            }
            for (std::size_t j = i + 1; j < members.size(); ++j) {
                PhiScc& member = sccs[members[j]];
                // An equal hash is only a hint. A merged member stays in its group, so it has to
                // be skipped on later visits.
                if (member.merged || !base.IsSameAs(member)) {
                    continue;
                }
                Merge(base, member, sccs, groups, worklist);
                member.merged = true;
            }
        }
    }
}

} // namespace

void PhiSimplificationPass(IR::Program& program) {
    static constexpr std::array PHIS{Opcode::Phi};
    if (!MayHold(program, PHIS)) {
        return;
    }
    boost::container::small_vector<Inst*, 32> phis;
    for (Block* block : program.blocks) {
        for (Inst& inst : *block) {
            PrefetchFollowing(inst);
            // Phis stand at the head of their block, so the first other instruction ends the
            // search there.
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    PhiSccFinder finder{std::span<Inst* const>(phis.data(), phis.size())};
    HoistCommonOps(finder.sccs);
    DeduplicateSccs(finder.sccs);
}

} // namespace Shader::Optimization
