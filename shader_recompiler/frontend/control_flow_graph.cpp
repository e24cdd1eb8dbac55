/*
 * Turns a flat list of decoded instructions into basic blocks linked by their branches, then gives
 * vector work that follows an EXEC write a block of its own. The constructor runs the passes in a
 * fixed order over shared state: labels mark the block boundaries, index_to_pc translates between
 * instruction indexes and byte offsets, and the block set is ordered by start offset. Linking
 * counts predecessors, scope splitting keeps those counts correct, and the final pass uses them to
 * drop unreachable blocks. Targets that cannot be resolved or do not begin a block stop the build
 * with an assertion.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {

namespace {

constexpr const char* LOG_CLASS = "Render.Recompiler";

// The True default covers unconditional branches and blocks that end in an ordinary instruction.
// The result is provisional: LinkBlocks sets True again where control can only fall through, and
// SplitScope replaces it with Execnz on a block it cuts.
IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

// Any write of EXEC narrows (or restores) the lanes of the vector work after
// it: a destination register, the save-exec family, or a V_CMPX compare.
bool WritesExec(const GcnInst& inst) {
    if (inst.IsCmpx() || InstClass(inst.inst_class) == InstClass::ScalarExecMask) {
        return true;
    }
    // Both slots, whatever the count: a compare's mask destination is the
    // second, and the decoder resets unused slots.
    for (const InstOperand& dst : inst.dst) {
        const OperandKind kind = dst.kind();
        if (kind == OperandKind::ExecLo || kind == OperandKind::ExecHi) {
            return true;
        }
    }
    return false;
}

// An EXEC write ends the scope before it and opens its own; a restore thus
// guards what follows with the restored mask, which costs nothing when all
// lanes are on.
bool OpensScope(const GcnInst& inst) {
    return WritesExec(inst);
}

// S_ENDPGM and S_CBRANCH_EXECZ end a scope without opening another, so they stay outside the
// guarded body and are reached even when no lane is on.
bool ClosesScope(const GcnInst& inst) {
    return WritesExec(inst) || inst.opcode == Opcode::S_ENDPGM ||
           inst.opcode == Opcode::S_CBRANCH_EXECZ;
}

bool IsVectorWork(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return false;
    default:
        break;
    }
    // Lane reads and writes pick their lane without regard to EXEC, and V_READFIRSTLANE_B32 still
    // delivers a scalar result when EXEC is zero, so none of them justifies a guarded block.
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

} // namespace

std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> insts, u32 n,
                                      std::span<const u32> index_to_pc) {
    // The n < 3 test comes first because n - 3 would wrap around. EmitLabels calls this while
    // index_to_pc is still being filled, which works because the only entry read is n - 3, already
    // written by then.
    if (n < 3 || n >= insts.size() || n - 3 >= index_to_pc.size()) {
        return std::nullopt;
    }
    const GcnInst& getpc = insts[n - 3];
    const GcnInst& arith = insts[n - 2];
    const GcnInst& setpc = insts[n];
    const bool is_sub = arith.opcode == Opcode::S_SUB_U32;
    if (getpc.opcode != Opcode::S_GETPC_B64 || (arith.opcode != Opcode::S_ADD_U32 && !is_sub) ||
        setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    const u32 reg = getpc.dst[0].code;
    if (arith.dst[0].code != reg || setpc.src[0].code != reg) {
        return std::nullopt;
    }
    if (arith.src_count < 2 || arith.src[1].kind() != OperandKind::Literal) {
        return std::nullopt;
    }
    // S_GETPC_B64 yields the address of the instruction after it. With the getpc at 0x40 and 4
    // bytes long, the base is 0x44; adding a literal 0x20 leads to 0x64, subtracting it to 0x24.
    const u32 base = index_to_pc[n - 3] + getpc.length;
    // Unsigned wraparound lets one addition serve both directions: an added literal of 0xFFFFFFF0
    // moves the target back by 16 bytes.
    const u32 offset = is_sub ? 0u - arith.src[1].code : arith.src[1].code;
    const u32 sum = base + offset;
    LOG_DEBUG(LOG_CLASS, "SetPC target: {} + {} = {}", base, offset, sum);
    return sum & ~3u;
}

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> insts)
    : block_pool{block_pool_}, inst_list{insts} {
    // The extra entry holds the end of the code, so index_to_pc[last + 1] is valid even for the
    // last instruction.
    index_to_pc.resize(insts.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    // Runs after linking because a split hands the finished links and condition on to the new
    // blocks, and before the removal pass, which reads the predecessor counts.
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

CFG::~CFG() {
    // The blocks belong to the pool; only unlink them.
    blocks.clear();
}

// Relies on index_to_pc being complete and ascending. An offset inside an instruction rounds up:
// with instructions at 0, 4 and 12, both 8 and 12 give index 2, so callers that need an exact hit
// must compare the entry found.
u32 CFG::GetIndex(u32 pc) const {
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), pc);
    return u32(it - index_to_pc.begin());
}

void CFG::AddLabel(u32 pc) {
    if (std::ranges::find(labels, pc) == labels.end()) {
        labels.push_back(pc);
    }
}

// EmitLabels and LinkBlocks both resolve through here, so the block a jump is linked to begins at
// the very label made for it.
u32 CFG::SetPcTarget(u32 index, u32 pc) const {
    const auto target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    ASSERT_MSG(target.has_value(),
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               pc, index);
    return *target;
}

// Puts a label at each branch target and after each instruction that ends a block. The label after
// the closing S_ENDPGM or branch equals the code size and serves as the end of the last block.
void CFG::EmitLabels() {
    AddLabel(0);
    // Every target must begin an instruction inside the code; checked once
    // all instruction offsets are known.
    boost::container::small_vector<std::pair<u32, u32>, 16> targets; // (target, pc of the branch)
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const GcnInst& inst = inst_list[i];
        const u32 next = pc + inst.length;
        if (inst.IsUnconditionalBranch()) {
            const u32 target =
                inst.opcode == Opcode::S_BRANCH ? inst.BranchTarget(pc) : SetPcTarget(i, pc);
            targets.emplace_back(target, pc);
            AddLabel(target);
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            // A conditional branch to the very next instruction arrives at the same place either
            // way, so it needs no block boundary.
            if (target != next) {
                targets.emplace_back(target, pc);
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        }
        pc = next;
    }
    index_to_pc[inst_list.size()] = pc;
    std::ranges::sort(labels);
    for (const auto& [target, from] : targets) {
        ASSERT_MSG(target < pc, "Branch at PC {:#x} targets {:#x}, outside the {:#x} bytes of code",
                   from, target, pc);
        ASSERT_MSG(index_to_pc[GetIndex(target)] == target,
                   "Branch at PC {:#x} targets {:#x}, inside an instruction", from, target);
    }
}

void CFG::EmitBlocks() {
    // Neighbouring sorted labels bound one block: 0, 8 and 20 give the blocks 0 to 8 and 8 to 20.
    // The last label only ends a block and never starts one.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const u32 start = labels[i];
        const u32 end = labels[i + 1];
        const u32 first = GetIndex(start);
        const u32 last = GetIndex(end) - 1;
        if (blocks.find(start) != blocks.end() || last < first) {
            continue;
        }
        Block* const block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = first;
        block->end_index = last;
        block->end_inst = inst_list[last];
        block->cond = MakeCondition(block->end_inst);
        blocks.insert(*block);
    }
}

// No block begins at the last label, so a final block that can fall through ends up in this
// assertion.
Block* CFG::BlockAt(u32 pc) {
    const auto it = blocks.find(pc);
    ASSERT_MSG(it != blocks.end(),
               "No block begins at {:#x}: control runs past the end of the code", pc);
    return &*it;
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& last = block.end_inst;
        const auto link = [](Block*& slot, Block* target) {
            slot = target;
            // The count must grow with every link, since it decides which blocks survive
            // RemoveUnreachableBlocks.
            ++target->num_predecessors;
        };
        if (!last.IsTerminateInstruction()) {
            link(block.branch_true, BlockAt(block.end));
            block.cond = IR::Condition::True;
            block.end_class = EndClass::Branch;
        } else if (last.IsUnconditionalBranch()) {
            // Branch targets are relative to the branch itself, so its offset is recovered from
            // the block's end.
            const u32 pc = block.end - last.length;
            const u32 target = last.opcode == Opcode::S_BRANCH ? last.BranchTarget(pc)
                                                               : SetPcTarget(block.end_index, pc);
            link(block.branch_true, BlockAt(target));
            block.end_class = EndClass::Branch;
        } else if (last.IsConditionalBranch()) {
            const u32 target = last.BranchTarget(block.end - last.length);
            block.end_class = EndClass::Branch;
            // Such a branch still ends a block when another label happens to follow it. It becomes
            // a single unconditional edge, so the successor is counted once.
            if (target == block.end) {
                block.cond = IR::Condition::True;
                link(block.branch_true, BlockAt(block.end));
            } else {
                link(block.branch_true, BlockAt(target));
                link(block.branch_false, BlockAt(block.end));
            }
        } else if (last.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
        } else {
            UNREACHABLE();
        }
    }
}

// Cuts instructions first to last out of the block into a body entered only under Execnz. Cutting
// 13 to 15 out of 10 to 20 leaves 10 to 12 in the block, 13 to 15 in the body and 16 to 20 in a
// tail that both paths reach. At least one instruction must precede first, because the block keeps
// everything before it.
void CFG::SplitScope(Block* block, u32 first, u32 last) {
    const u32 old_last = block->end_index;
    Block* const body = block_pool.Create();
    body->begin = index_to_pc[first];
    body->end = index_to_pc[last + 1];
    body->begin_index = first;
    body->end_index = last;
    body->end_inst = inst_list[last];
    body->num_predecessors = 1;
    // Nothing is left for a tail, so body and block both continue to the old successor. The body
    // takes over the existing edge and the block's skip edge is new, hence one more predecessor.
    // This only works if the block ended unconditionally.
    if (last == old_last) {
        ASSERT(block->cond == IR::Condition::True && block->branch_true != nullptr);
        body->branch_true = block->branch_true;
        block->branch_false = block->branch_true;
        ++block->branch_true->num_predecessors;
    } else {
        Block* const tail = block_pool.Create();
        tail->begin = index_to_pc[last + 1];
        tail->end = block->end;
        tail->begin_index = last + 1;
        tail->end_index = old_last;
        tail->end_inst = block->end_inst;
        tail->cond = block->cond;
        tail->end_class = block->end_class;
        tail->branch_true = block->branch_true;
        tail->branch_false = block->branch_false;
        // The skip edge and the body both lead here. The old successors keep their counts, because
        // the tail merely takes over the block's edges.
        tail->num_predecessors = 2;
        blocks.insert(*tail);
        body->branch_true = tail;
        block->branch_false = tail;
    }
    blocks.insert(*body);
    // The block is shrunk last, since the tail above copies its old end, condition and links. Its
    // begin, the key of the set, stays the same.
    block->end_index = first - 1;
    block->end = index_to_pc[first];
    block->end_inst = inst_list[first - 1];
    block->cond = IR::Condition::Execnz;
    block->end_class = EndClass::Branch;
    block->branch_true = body;
}

// Inserting while iterating is intended: the set's iterators stay valid, and the new blocks sort
// after the current one and are visited next. A split shortens the block, which ends the inner
// loop; the tail then starts no later than the closing instruction and picks up the next scope
// from there.
void CFG::SplitDivergenceScopes() {
    for (Block& block : blocks) {
        std::optional<u32> scope;
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            const bool closes = ClosesScope(inst);
            if (scope && (closes || i == block.end_index)) {
                const u32 body_first = *scope + 1;
                // The closing instruction stays out of the body: an EXEC restore has to run even
                // when no lane is on.
                const u32 body_last = closes ? i - 1 : i;
                std::optional<u32> first, last;
                // Trims the scope to its first and last vector instruction. With an EXEC write at
                // 4, scalar work at 5, vector work at 6 and 8, and the next write at 9, the body
                // is 6 to 8. Without vector work there is no split.
                for (u32 j = body_first; j <= body_last && body_first <= body_last; ++j) {
                    if (IsVectorWork(inst_list[j])) {
                        first = first.value_or(j);
                        last = j;
                    }
                }
                scope.reset();
                if (first) {
                    SplitScope(&block, *first, *last);
                }
            }
            if (OpensScope(inst)) {
                scope = i;
            } else if (closes) {
                scope.reset();
            }
        }
    }
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // The first block is the program's entry and is kept although nothing may branch to it.
    // Erasing only unlinks a block; its storage stays with the pool.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (it->num_predecessors == 0) {
            LOG_WARNING(LOG_CLASS, "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Every exit block gets a numbered node of its own, so the drawing does not pull all ends
// together. Only the taken edge of a conditional block carries the condition as its label.
std::string CFG::Dot() const {
    const auto name = [](const Block* block) { return fmt::format("\"{:#x}\"", block->begin); };
    std::string dot = "digraph shader {\n";
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    u32 exits = 0;
    for (const Block& block : blocks) {
        const std::string block_name = name(&block);
        dot += fmt::format("\t\t{};\n", block_name);
        if (block.end_class == EndClass::Exit) {
            dot += fmt::format("\t\t{}->N{};\n", block_name, exits);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n", exits);
            ++exits;
            continue;
        }
        if (block.cond != IR::Condition::False && block.branch_true != nullptr) {
            dot += fmt::format("\t\t{}->{}", block_name, name(block.branch_true));
            if (block.cond != IR::Condition::True) {
                dot += fmt::format(" [label=\"{}\"]", block.cond);
            }
            dot += "\n";
        }
        if (block.cond != IR::Condition::True && block.branch_false != nullptr) {
            dot += fmt::format("\t\t{}->{}\n", block_name, name(block.branch_false));
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", name(&*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n";
    dot += "}\n";
    return dot;
}

} // namespace Shader::Gcn
