// SSA construction over register reads and writes, in the manner of
// on-the-fly construction with lazily completed phis, plus the two helper
// passes that undo phis before restructuring and repair dominance after it.

#include <algorithm>
#include <array>
#include <bitset>
#include <span>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

Type TypeOfReg(const RegTag& reg) {
    switch (reg.kind) {
    case RegKind::ScalarReg:
    case RegKind::VectorReg:
    case RegKind::VccLo:
    case RegKind::VccHi:
    case RegKind::M0:
        return Type::U32;
    case RegKind::Scc:
    case RegKind::Exec:
    case RegKind::GotoVariable:
        return Type::U1;
    case RegKind::VirtualReg:
        return Type(reg.type);
    default:
        UNREACHABLE();
    }
}

Opcode UndefOpcode(const RegTag& reg) {
    switch (reg.kind) {
    case RegKind::ScalarReg:
    case RegKind::VectorReg:
    case RegKind::VccLo:
    case RegKind::VccHi:
    case RegKind::M0:
        return Opcode::UndefU32;
    case RegKind::Scc:
    case RegKind::Exec:
    case RegKind::GotoVariable:
        return Opcode::UndefU1;
    case RegKind::VirtualReg:
        switch (Type(reg.type)) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", Type(reg.type));
        }
    default:
        UNREACHABLE_MSG("Unknown reg type {}", u32(reg.kind));
    }
}

bool IsTableKind(RegKind kind) {
    return u32(kind) <= u32(RegKind::M0);
}

// The register a read or write instruction names; only for the opcodes the
// pass handles. Returned by value and inline, the tag stays in registers
// (built in memory field by field and read back whole, it would wait on the
// stores).
[[gnu::always_inline]] inline RegTag AccessedReg(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
    case Opcode::SetScalarRegister:
        return RegTag{RegKind::ScalarReg, u32(inst.Arg(0).ScalarRegValue())};
    case Opcode::GetVectorRegister:
    case Opcode::SetVectorRegister:
        return RegTag{RegKind::VectorReg, u32(inst.Arg(0).VectorRegValue())};
    case Opcode::GetVirtualRegister:
    case Opcode::SetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).VirtualRegValue();
        return RegTag{RegKind::VirtualReg, reg.index, u32(reg.type)};
    }
    case Opcode::GetGotoVariable:
    case Opcode::SetGotoVariable:
        return RegTag{RegKind::GotoVariable, inst.Arg(0).U32()};
    case Opcode::GetScc:
    case Opcode::SetScc:
        return RegTag{RegKind::Scc};
    case Opcode::GetExec:
    case Opcode::SetExec:
        return RegTag{RegKind::Exec};
    case Opcode::GetVccLo:
    case Opcode::SetVccLo:
        return RegTag{RegKind::VccLo};
    case Opcode::GetVccHi:
    case Opcode::SetVccHi:
        return RegTag{RegKind::VccHi};
    case Opcode::GetM0:
    case Opcode::SetM0:
        return RegTag{RegKind::M0};
    default:
        UNREACHABLE();
    }
}

// The value operand of a write: after the register for the named kinds.
[[gnu::always_inline]] inline Value WrittenValue(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::SetGotoVariable:
        return inst.Arg(1);
    default:
        return inst.Arg(0);
    }
}

// Whether an opcode reads or writes register state, from one table lookup:
// most instructions do neither, and a switch per instruction over every
// opcode costs an indirect jump that rarely predicts.
enum class RegAccess : u8 { None, Read, Write };

constexpr RegAccess AccessOfOpcode(Opcode op) {
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
        return RegAccess::Read;
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::SetGotoVariable:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
        return RegAccess::Write;
    default:
        return RegAccess::None;
    }
}

constexpr auto REG_ACCESS = [] {
    std::array<RegAccess, Detail::META_TABLE.size()> table{};
    for (std::size_t op = 0; op < table.size(); ++op) {
        table[op] = AccessOfOpcode(Opcode(op));
    }
    return table;
}();

RegAccess AccessOf(const Inst& inst) {
    return REG_ACCESS[std::size_t(inst.GetOpcode())];
}

Block::iterator AfterPhis(Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

// Dominance answered from the dominator tree's depth-first intervals: a
// block dominates another when its interval contains the other's.
class DominatorIntervals {
    // Blocks of most programs: their arrays need no allocation.
    static constexpr std::size_t SMALL_PROGRAM = 32;

public:
    DominatorIntervals() = default;

    // The blocks are numbered by their position in the post order, as
    // PostOrder numbers them.
    explicit DominatorIntervals(std::span<Block* const> post_order)
        : blocks(post_order), intervals(post_order.size()) {
        const u32 n = u32(blocks.size());
        if (n == 0) {
            return;
        }
        // Children of each block in the dominator tree, in one array; with
        // the fill positions, all in one small array.
        boost::container::small_vector<u32, 3 * SMALL_PROGRAM + 1> numbers(3 * n + 1, 0);
        const std::span<u32> all{numbers.data(), numbers.size()};
        const std::span<u32> first = all.first(n + 1);
        const std::span<u32> kids = all.subspan(n + 1, n);
        const std::span<u32> fill = all.subspan(2 * n + 1, n);
        for (u32 i = 0; i + 1 < n; ++i) {
            if (const auto parent = Index(blocks[i]->idom)) {
                ++first[*parent + 1];
            }
        }
        for (u32 i = 0; i < n; ++i) {
            first[i + 1] += first[i];
        }
        std::copy_n(first.begin(), n, fill.begin());
        for (u32 i = 0; i + 1 < n; ++i) {
            if (const auto parent = Index(blocks[i]->idom)) {
                kids[fill[*parent]++] = i;
            }
        }
        u32 clock = 0;
        boost::container::small_vector<std::pair<u32, u32>, SMALL_PROGRAM> stack{
            {n - 1, first[n - 1]}};
        intervals[n - 1].first = clock++;
        while (!stack.empty()) {
            auto& [block, next] = stack.back();
            if (next < first[block + 1]) {
                const u32 child = kids[next++];
                intervals[child].first = clock++;
                stack.emplace_back(child, first[child]);
            } else {
                intervals[block].second = clock++;
                stack.pop_back();
            }
        }
    }

    bool Contains(const Block* block) const { return Index(block).has_value(); }
    // Preorder number on entry and the clock on leaving the subtree.
    std::pair<u32, u32> Interval(const Block* block) const { return intervals[*Index(block)]; }

    // Blocks outside the tree (unreachable ones) are dominated by nothing.
    bool Dominates(const Block* dominator, const Block* block) const {
        const auto a = Index(dominator);
        const auto b = Index(block);
        if (!a || !b) {
            return false;
        }
        return intervals[*a].first <= intervals[*b].first &&
               intervals[*b].second <= intervals[*a].second;
    }

private:
    std::optional<u32> Index(const Block* block) const {
        if (block == nullptr || block->post_order_index >= blocks.size() ||
            blocks[block->post_order_index] != block) {
            return std::nullopt;
        }
        return block->post_order_index;
    }

    // The post order outlives the intervals: the passes keep it unchanged.
    std::span<Block* const> blocks;
    boost::container::small_vector<std::pair<u32, u32>, SMALL_PROGRAM> intervals;
};

class Rewriter {
public:
    void WriteVariable(const RegTag& reg, Block* block, const Value& value) {
        if (IsTableKind(reg.kind)) {
            block->ssa_reg_values.Set(u32(reg.kind) + reg.index, value);
        } else if (reg.kind == RegKind::GotoVariable || reg.kind == RegKind::VirtualReg) {
            if (plain) {
                named[{KeyOf(reg), block}] = value;
            } else if (Candidate* candidate = ExactCandidate(DefinitionsOf(reg), block)) {
                candidate->value = value;
            } else {
                named[{KeyOf(reg), block}] = value;
            }
        } else {
            UNREACHABLE();
        }
    }

    Value ReadVariable(const RegTag& reg, Block* block) {
        if (!IsTableKind(reg.kind) && dominators.Contains(block)) {
            return ReadFromDominators(reg, block);
        }
        boost::container::small_vector<Block*, 16> passed;
        // Only a cycle of single-predecessor blocks, which nothing reaches,
        // makes the walk come back to a block; noticed once the walk is long.
        std::unordered_set<Block*> seen;
        Block* current = block;
        Value result;
        while (true) {
            result = Local(reg, current);
            if (!result.IsEmpty()) {
                break;
            }
            const auto preds = current->ImmPredecessors();
            if (preds.size() == 1 && !Revisits(passed, seen, preds[0])) {
                passed.push_back(current);
                current = preds[0];
                continue;
            }
            // A join that no write reaches except through its dominator
            // would get a phi of one value: take that value directly.
            if (preds.size() >= 2 && !NeedsPhi(reg, current)) {
                passed.push_back(current);
                current = current->idom;
                continue;
            }
            result = MakeDefinition(reg, current);
            break;
        }
        for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
            WriteVariable(reg, *it, result);
        }
        return result;
    }

    void Run(Program& program) {
        // Without joins every read finds its value walking up single
        // predecessors, as the plain walk does; the writes need no index
        // (nor the instructions a walk to find them).
        plain = std::ranges::none_of(program.post_order_blocks, [](const Block* block) {
            return block->ImmPredecessors().size() >= 2;
        });
        if (plain) {
            // No walk ahead to find the reads: a long straight program would
            // pay for walking it twice once it no longer fits the cache.
            read_slots.set();
        } else {
            FindDefinitions(program.post_order_blocks);
        }
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            Block* const block = *it;
            for (auto at = block->begin(); at != block->end();) {
                Inst& inst = *at;
                PrefetchFollowing(inst);
                const RegAccess access = AccessOf(inst);
                if (access == RegAccess::Read) {
                    inst.ReplaceUsesWith(ReadVariable(AccessedReg(inst), block));
                }
                // Phis the reads add go before the instruction at hand.
                if (drop_void && inst.GetOpcode() == Opcode::Void) {
                    at = block->Instructions().erase(at);
                    continue;
                }
                ++at;
                if (access == RegAccess::Write) {
                    // A table register nothing reads is never looked up (with
                    // joins, where the reads are known).
                    const RegTag reg = AccessedReg(inst);
                    if (!IsTableKind(reg.kind) || read_slots.test(u32(reg.kind) + reg.index)) {
                        WriteVariable(reg, block, WrittenValue(inst));
                    }
                }
            }
        }
        CompletePhis();
        RemoveTrivialPhis();
    }

private:
    static constexpr u32 NONE = ~0u;

    // A block that writes a variable or joins its writes (the iterated
    // dominance frontier of the writes), with its place in the dominator
    // tree and, for goto variables and virtual registers, the variable's
    // value at the block's end once known.
    struct Candidate {
        u32 first = 0; // preorder number in the dominator tree
        u32 last = 0;  // the clock on leaving its subtree
        Block* block = nullptr;
        u32 parent = NONE; // the nearest candidate that dominates this one
        bool join = false;
        Value value;
    };

    struct Write {
        u64 key;
        u32 order; // position among all writes in post order
        Block* block;
    };

    // Per variable: where its writing blocks lie in the grouped writes, and
    // once asked for, where its candidates, sorted by preorder, lie in the
    // candidate arrays all variables share.
    struct Definitions {
        std::size_t blocks_begin = 0;
        std::size_t blocks_end = 0;
        bool indexed = false;
        u32 candidates_begin = 0;
        u32 candidates_end = 0;
    };

    // Goto variables by number; a virtual register's key has its type in the
    // high half, which is never 0, so the two kinds never share a key. Table
    // kinds carry their slot.
    static u64 KeyOf(const RegTag& reg) {
        switch (reg.kind) {
        case RegKind::GotoVariable:
            return u64(reg.index);
        case RegKind::VirtualReg:
            return u64(reg.index) | (u64(reg.type) << 32);
        default:
            return (u64(1) << 63) | (u32(reg.kind) + reg.index);
        }
    }

    static bool IsTableKey(u64 key) { return (key >> 63) != 0; }

    Definitions& DefinitionsOf(const RegTag& reg) {
        if (!writes_grouped) {
            GroupWrites();
        }
        const u64 key = KeyOf(reg);
        const auto it = std::ranges::lower_bound(keys, key);
        if (it == keys.end() || *it != key) {
            // Nothing writes it: no candidates, the same for every such key.
            return unwritten;
        }
        Definitions& defs = definitions[std::distance(keys.begin(), it)];
        if (!defs.indexed) {
            IndexCandidates(defs);
        }
        return defs;
    }

    // The blocks that write each register, and the dominator tree and
    // frontiers, so that phis are only made at the joins the writes reach
    // (the iterated dominance frontier). Elsewhere a phi would only ever
    // merge one value and be removed as trivial; making and removing those
    // costs time in proportion to the joins times the registers, which goto
    // variables make quadratic.
    void FindDefinitions(std::span<Block* const> post_order) {
        ComputeDominators(post_order);
        for (Block* block : post_order) {
            block->dominance_frontier.clear();
        }
        ComputeDominanceFrontiers(post_order);
        dominators = DominatorIntervals{post_order};
        entry = post_order.empty() ? nullptr : post_order.back();
        marks.assign(post_order.size(), 0);
        // Only reads ask for a register's candidates (phis are made for
        // reads too), so the writes of table registers nothing reads need
        // no index.
        for (Block* block : post_order) {
            for (const Inst& inst : *block) {
                PrefetchFollowing(inst);
                const RegAccess access = AccessOf(inst);
                if (access == RegAccess::Write) {
                    writes.push_back({KeyOf(AccessedReg(inst)), u32(writes.size()), block});
                } else if (access == RegAccess::Read) {
                    const RegTag reg = AccessedReg(inst);
                    if (IsTableKind(reg.kind)) {
                        read_slots.set(u32(reg.kind) + reg.index);
                    }
                }
            }
        }
        std::erase_if(writes, [&](const Write& write) {
            return IsTableKey(write.key) && !read_slots.test(u32(write.key));
        });
    }

    // The writing blocks by register, made when a read first needs them:
    // programs without joins or named variables never do.
    void GroupWrites() {
        writes_grouped = true;
        // By register, each register's blocks still in post order, once each.
        std::ranges::sort(writes, [](const Write& a, const Write& b) {
            return a.key != b.key ? a.key < b.key : a.order < b.order;
        });
        const auto repeated = std::ranges::unique(writes, [](const Write& a, const Write& b) {
            return a.key == b.key && a.block == b.block;
        });
        writes.erase(repeated.begin(), repeated.end());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (keys.empty() || keys.back() != writes[i].key) {
                keys.push_back(writes[i].key);
                definitions.emplace_back().blocks_begin = i;
            }
            definitions.back().blocks_end = i + 1;
        }
    }

    std::span<const Write> WritesOf(const Definitions& defs) const {
        return std::span(writes).subspan(defs.blocks_begin, defs.blocks_end - defs.blocks_begin);
    }

    // Writing blocks and their iterated dominance frontier, sorted by
    // preorder, each with its nearest dominating candidate.
    void IndexCandidates(Definitions& defs) {
        defs.indexed = true;
        const u32 begin = u32(candidates.size());
        const u32 stamp = ++mark_stamp;
        const auto add = [&](Block* block, bool join) {
            const auto [first, last] = dominators.Interval(block);
            // Field by field in place: a whole temporary copied in would be
            // read back before its stores land.
            Candidate& candidate = candidates.emplace_back();
            candidate.first = first;
            candidate.last = last;
            candidate.block = block;
            candidate.parent = NONE;
            candidate.join = join;
        };
        worklist.clear();
        for (const Write& write : WritesOf(defs)) {
            if (dominators.Contains(write.block)) {
                worklist.push_back(write.block);
            }
        }
        while (!worklist.empty()) {
            Block* const block = worklist.back();
            worklist.pop_back();
            for (Block* frontier : block->dominance_frontier) {
                u32& mark = marks[frontier->post_order_index];
                if (mark != stamp) {
                    mark = stamp;
                    add(frontier, true);
                    worklist.push_back(frontier);
                }
            }
        }
        for (const Write& write : WritesOf(defs)) {
            if (dominators.Contains(write.block) && marks[write.block->post_order_index] != stamp) {
                add(write.block, false);
            }
        }
        defs.candidates_begin = begin;
        defs.candidates_end = u32(candidates.size());
        const std::span<Candidate> sorted = Sorted(defs);
        std::ranges::sort(sorted, {}, &Candidate::first);
        for (const Candidate& candidate : sorted) {
            firsts.push_back(candidate.first);
        }
        open.clear();
        for (u32 i = 0; i < sorted.size(); ++i) {
            while (!open.empty() && sorted[open.back()].last < sorted[i].first) {
                open.pop_back();
            }
            sorted[i].parent = open.empty() ? NONE : open.back();
            open.push_back(i);
        }
    }

    // The deepest candidate that dominates (or is) block; NONE when there
    // is none. The candidates that dominate block all dominate the one that
    // comes last in preorder before it; climb from there until one
    // contains block.
    // The position of the last number not above value in a sorted list, or
    // NONE. Searched without branches on the data (they would not predict)
    // in a compact list of the preorder numbers, as goto variables can have
    // many candidates.
    static u32 LastAtOrBefore(std::span<const u32> sorted, u32 value) {
        if (sorted.empty() || sorted[0] > value) {
            return NONE;
        }
        const u32* base = sorted.data();
        std::size_t n = sorted.size();
        while (n > 1) {
            const std::size_t half = n / 2;
            base = base[half] <= value ? base + half : base;
            n -= half;
        }
        return u32(base - sorted.data());
    }

    // A variable's candidates by preorder and their preorder numbers.
    std::span<Candidate> Sorted(const Definitions& defs) {
        return std::span(candidates)
            .subspan(defs.candidates_begin, defs.candidates_end - defs.candidates_begin);
    }
    std::span<const u32> Firsts(const Definitions& defs) const {
        return std::span(firsts).subspan(defs.candidates_begin,
                                         defs.candidates_end - defs.candidates_begin);
    }

    u32 Nearest(const Definitions& defs, const std::pair<u32, u32>& interval) {
        const auto [first, last] = interval;
        const std::span<const Candidate> sorted = Sorted(defs);
        u32 index = LastAtOrBefore(Firsts(defs), first);
        while (index != NONE && !(sorted[index].first <= first && last <= sorted[index].last)) {
            index = sorted[index].parent;
        }
        return index;
    }

    Candidate* ExactCandidate(Definitions& defs, const Block* block) {
        if (!dominators.Contains(block)) {
            return nullptr;
        }
        const u32 index = Nearest(defs, dominators.Interval(block));
        return index != NONE && Sorted(defs)[index].block == block ? &Sorted(defs)[index] : nullptr;
    }

    bool NeedsPhi(const RegTag& reg, Block* join) {
        if (join->idom == nullptr || join->idom == join || !dominators.Contains(join)) {
            return true;
        }
        const Candidate* candidate = ExactCandidate(DefinitionsOf(reg), join);
        return candidate != nullptr && candidate->join;
    }

    // Goto variables and virtual registers are many, each written in a few
    // places: instead of walking up block by block (and recording the value
    // in every block passed, once per variable), go straight to the nearest
    // dominating block that writes the variable or joins its writes. The
    // value found is the same.
    Value ReadFromDominators(const RegTag& reg, Block* block) {
        Definitions& defs = DefinitionsOf(reg);
        u32 index = Nearest(defs, dominators.Interval(block));
        if (index != NONE && Sorted(defs)[index].block == block) {
            // A join without its phi yet, or a write later in this block.
            Candidate& candidate = Sorted(defs)[index];
            if (!candidate.value.IsEmpty()) {
                return candidate.value;
            }
            if (candidate.join) {
                return MakeDefinition(reg, block);
            }
            if (block->ImmPredecessors().empty()) {
                return EntryValue(reg, defs, block);
            }
            index = Nearest(defs, dominators.Interval(block->idom));
        } else if (block->ImmPredecessors().empty()) {
            return EntryValue(reg, defs, block);
        }
        while (true) {
            if (index == NONE) {
                // Nothing writes it on the way down from the entry.
                return EntryValue(reg, defs, entry);
            }
            Candidate& candidate = Sorted(defs)[index];
            if (!candidate.value.IsEmpty()) {
                return candidate.value;
            }
            if (candidate.join) {
                return MakeDefinition(reg, candidate.block);
            }
            if (candidate.block->ImmPredecessors().empty()) {
                return EntryValue(reg, defs, candidate.block);
            }
            index = Nearest(defs, dominators.Interval(candidate.block->idom));
        }
    }

    // The value of a variable at the entry when no candidate gives one.
    Value EntryValue(const RegTag& reg, Definitions& defs, Block* block) {
        if (Candidate* candidate = ExactCandidate(defs, block)) {
            if (candidate->value.IsEmpty()) {
                candidate->value = MakeDefinition(reg, block);
            }
            return candidate->value;
        }
        const Value local = Local(reg, block);
        return local.IsEmpty() ? MakeDefinition(reg, block) : local;
    }

    // A phi at a join or an undefined value at the entry, recorded in the
    // block.
    Value MakeDefinition(const RegTag& reg, Block* block) {
        Value result;
        if (block->ImmPredecessors().size() >= 2) {
            Inst* const phi =
                &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, u32(TypeOfReg(reg)));
            phi->SetRegTag(reg);
            phis.push_back(phi);
            result = Value{phi};
        } else {
            result = Value{&*block->PrependNewInst(block->begin(), UndefOpcode(reg))};
        }
        WriteVariable(reg, block, result);
        return result;
    }

    static bool Revisits(const boost::container::small_vector<Block*, 16>& passed,
                         std::unordered_set<Block*>& seen, Block* next) {
        if (passed.size() < 64) {
            return std::find(passed.begin(), passed.end(), next) != passed.end();
        }
        if (seen.empty()) {
            seen.insert(passed.begin(), passed.end());
        }
        return !seen.insert(next).second;
    }

    Value Local(const RegTag& reg, Block* block) {
        if (IsTableKind(reg.kind)) {
            return block->ssa_reg_values.Get(u32(reg.kind) + reg.index);
        }
        if (plain) {
            const auto it = named.find({KeyOf(reg), block});
            return it == named.end() ? Value{} : it->second;
        }
        if (const Candidate* candidate = ExactCandidate(DefinitionsOf(reg), block)) {
            return candidate->value;
        }
        const auto it = named.find({KeyOf(reg), block});
        return it == named.end() ? Value{} : it->second;
    }

    void CompletePhis() {
        for (std::size_t i = 0; i < phis.size(); ++i) {
            Inst* const phi = phis[i];
            Block* const block = phi->GetParent();
            for (Block* pred : block->ImmPredecessors()) {
                phi->AddPhiOperand(pred, ReadVariable(phi->GetRegTag(), pred));
            }
        }
    }

    void RemoveTrivialPhis() {
        while (!phis.empty()) {
            Inst* const phi = phis.back();
            phis.pop_back();
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            Value same;
            bool trivial = true;
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value v = phi->Arg(i);
                if (v == same || v == Value{phi}) {
                    continue;
                }
                if (!same.IsEmpty()) {
                    trivial = false;
                    break;
                }
                same = v;
            }
            if (!trivial) {
                continue;
            }
            Block* const block = phi->GetParent();
            if (same.IsEmpty()) {
                same = Value{
                    &*block->PrependNewInst(AfterPhis(*block), UndefOpcode(phi->GetRegTag()))};
            }
            for (const Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                    phis.push_back(use.user);
                }
            }
            phi->ReplaceUsesWith(same);
            block->Instructions().erase(Block::InstructionList::s_iterator_to(*phi));
        }
    }

public:
    // Reads resolved, and Void instructions met, leave their lists in the
    // walk; trivial phis leave theirs anyway.
    bool drop_void = false;

private:
    bool plain = false;
    // The table registers some instruction reads (all, without joins).
    std::bitset<NUM_REG_SLOTS> read_slots;
    DominatorIntervals dominators;
    Block* entry = nullptr;
    // Definitions of goto variables and virtual registers in blocks that are
    // not candidates (the entry's undefined value, unreachable blocks).
    struct NamedKeyHash {
        std::size_t operator()(const std::pair<u64, Block*>& key) const noexcept {
            return std::hash<u64>{}(key.first * 0x9E3779B97F4A7C15ull ^
                                    reinterpret_cast<uintptr_t>(key.second));
        }
    };
    using NamedMap = std::unordered_map<std::pair<u64, Block*>, Value, NamedKeyHash>;

    // The rewriter's lists, kept per thread from one program to the next so
    // that a small program makes no allocations for them.
    struct Scratch {
        std::vector<Write> writes;
        std::vector<u64> keys;
        std::vector<Definitions> definitions;
        std::vector<Candidate> candidates;
        std::vector<u32> firsts;
        std::vector<u32> marks;
        std::vector<Block*> worklist;
        std::vector<u32> open;
        NamedMap named;
        std::vector<Inst*> phis;
    };

    static Scratch& ClearedScratch() {
        // A map left large by a big program would cost its buckets' clearing
        // on every later one.
        constexpr std::size_t KEPT_BUCKETS = 256;
        thread_local Scratch scratch;
        scratch.writes.clear();
        scratch.keys.clear();
        scratch.definitions.clear();
        scratch.candidates.clear();
        scratch.firsts.clear();
        scratch.marks.clear();
        scratch.worklist.clear();
        scratch.open.clear();
        if (scratch.named.bucket_count() > KEPT_BUCKETS) {
            scratch.named = NamedMap{};
        } else {
            scratch.named.clear();
        }
        scratch.phis.clear();
        return scratch;
    }

    Scratch& scratch = ClearedScratch();
    // Every write as (register key, position, block): in post order, then
    // grouped by register. The keys written, sorted, and their definitions
    // beside them; registers read but never written share one without
    // candidates.
    std::vector<Write>& writes = scratch.writes;
    std::vector<u64>& keys = scratch.keys;
    std::vector<Definitions>& definitions = scratch.definitions;
    Definitions unwritten{.indexed = true};
    bool writes_grouped = false;
    // Every variable's candidates and their preorder numbers, a range each.
    std::vector<Candidate>& candidates = scratch.candidates;
    std::vector<u32>& firsts = scratch.firsts;
    // Marks of the frontier walk by post-order index, one stamp per walk.
    std::vector<u32>& marks = scratch.marks;
    u32 mark_stamp = 0;
    std::vector<Block*>& worklist = scratch.worklist;
    std::vector<u32>& open = scratch.open;
    NamedMap& named = scratch.named;
    std::vector<Inst*>& phis = scratch.phis;
};

// The read of the register a phi was made for, emitted before the phi.
Value ReadRegister(IREmitter& ir, const RegTag& tag) {
    switch (tag.kind) {
    case RegKind::ScalarReg:
        return ir.GetScalarReg(ScalarReg(tag.index));
    case RegKind::VectorReg:
        return ir.GetVectorReg(VectorReg(tag.index));
    case RegKind::Scc:
        return ir.GetScc();
    case RegKind::Exec:
        return ir.GetExec();
    case RegKind::VccLo:
        return ir.GetVccLo();
    case RegKind::VccHi:
        return ir.GetVccHi();
    case RegKind::M0:
        return ir.GetM0();
    case RegKind::VirtualReg:
        return ir.GetVirtualReg(VirtualReg(tag.index, Type(tag.type)));
    default:
        UNREACHABLE_MSG("Unknown reg type {}", u32(tag.kind));
    }
}

} // namespace

void SsaRewritePass(IR::Program& program) {
    Rewriter{}.Run(program);
}

void SsaRewriteDroppingVoid(IR::Program& program) {
    Rewriter rewriter;
    rewriter.drop_void = true;
    rewriter.Run(program);
    // Blocks nothing reaches are not walked.
    if (program.post_order_blocks.size() != program.blocks.size()) {
        DropVoidInstructions(program.blocks);
    }
}

void LowerPhisToRegsPass(IR::Program& program) {
    static constexpr std::array PHIS{Opcode::Phi};
    if (!MayHold(program, PHIS)) {
        return;
    }
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block* const block = *it;
        for (Inst& inst : *block) {
            PrefetchFollowing(inst);
            if (inst.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            IREmitter ir{*block, Block::InstructionList::s_iterator_to(inst)};
            const RegTag tag = inst.GetRegTag();
            Value read;
            if (tag.kind == RegKind::None) {
                const VirtualReg reg{program.next_virtual_reg++, inst.Type()};
                const std::vector<PhiArg> args(inst.PhiArgs().begin(), inst.PhiArgs().end());
                for (const auto& [pred, value] : args) {
                    IREmitter{*pred}.SetVirtualReg(reg, value);
                }
                read = ir.GetVirtualReg(reg);
            } else {
                read = ReadRegister(ir, tag);
            }
            inst.ReplaceUsesWith(read);
        }
    }
}

// A block dominates all after it, where the program's order puts the uses of
// its values, so no value needs repair.
bool IsStraightLine(const IR::Program& program) {
    const BlockList& order = program.post_order_blocks;
    if (order.size() != program.blocks.size() || order.empty() ||
        !order.back()->ImmPredecessors().empty()) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const std::span<Block* const> predecessors = order[i]->ImmPredecessors();
        if (predecessors.size() != 1 || predecessors[0] != order[i + 1]) {
            return false;
        }
    }
    return true;
}

void SsaRepairPass(IR::Program& program) {
    if (IsStraightLine(program)) {
        return;
    }
    // Only dominance is asked here; the rewrite after it finds the frontiers
    // anew when it needs them.
    ComputeDominators(program.post_order_blocks);
    const DominatorIntervals dominators{program.post_order_blocks};
    for (Block* block : program.post_order_blocks) {
        // The use lists lie in the pool's storage, apart from the
        // instructions: each is asked for a few instructions ahead, so that
        // it has arrived when the walk gets there on a long block.
        constexpr int USES_LOOKAHEAD = 6;
        auto ahead = block->begin();
        for (int k = 0; k < USES_LOOKAHEAD && ahead != block->end(); ++k) {
            ++ahead;
        }
        for (Inst& inst : *block) {
            PrefetchFollowing(inst);
            if (ahead != block->end()) {
                __builtin_prefetch(ahead->Uses().data());
                ++ahead;
            }
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<Use, 2> outside;
            for (const Use& use : inst.Uses()) {
                // Most uses are in the block itself, which every block of
                // the post order dominates.
                Block* const user_block = use.user->GetParent();
                if (user_block != block && !dominators.Dominates(block, user_block)) {
                    outside.push_back(use);
                }
            }
            if (outside.empty()) {
                continue;
            }
            const VirtualReg reg{program.next_virtual_reg++, inst.Type()};
            IREmitter{*block, std::next(Block::InstructionList::s_iterator_to(inst))}.SetVirtualReg(
                reg, Value{&inst});
            for (const Use& use : outside) {
                Block* const user_block = use.user->GetParent();
                IREmitter ir{*user_block, Block::InstructionList::s_iterator_to(*use.user)};
                use.user->SetArg(use.operand, ir.GetVirtualReg(reg));
            }
        }
    }
}

} // namespace Shader::Optimization
