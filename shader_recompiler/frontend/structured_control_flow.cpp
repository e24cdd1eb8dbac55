/*
 * Turns a control flow graph into a structured syntax list of blocks, ifs, loops and breaks.
 * GotoPass first lays the blocks out as a flat statement tree with labels and gotos, then removes
 * the gotos one by one, nesting statements and passing jump conditions through one boolean
 * variable per label. If that takes too many moves, it builds a dispatch loop instead.
 * TranslatePass then walks the goto-free tree, emits the variable accesses and conditions into IR
 * blocks, links the blocks and appends the syntax nodes. Run must finish before Visit starts, and
 * the statements stay in a thread-local pool shared by successive passes.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Gcn {

namespace {

// The statement tree of goto elimination. Code, labels, gotos and control
// statements stand in child lists; the expression kinds only hang off them.
enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    // A statement that stands in child lists, although its number lies among the expression kinds.
    SetVariable = 12,
    Variable = 13,
};

// Relies on the numbering: If to Function must stay one unbroken run of values. Code, Label and
// SetVariable fall outside it, which is what lets MergeBlock look past labels and variable writes.
bool IsControl(StatementType type) {
    return type >= StatementType::If && type <= StatementType::Function;
}

// Siblings are linked through a hook inside the statement itself, so Iter can get a list position
// from a bare pointer, and splicing or erasing neither allocates nor frees. An erased statement
// stays readable until the pool is released.
struct Statement;
using ListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<ListHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

struct Statement : ListHook {
    explicit Statement(StatementType type_, Statement* up_ = nullptr) : up{up_}, type{type_} {}

    Block* code = nullptr;      // Code
    Statement* label = nullptr; // Goto: its target
    Tree children;              // If, Loop, Function
    IR::U1 guest_cond;          // Identity
    Statement* op_a = nullptr;  // Not, Or (first), SetVariable (value)
    Statement* op_b = nullptr;  // Or (second)
    Statement* cond = nullptr;  // Goto, If, Loop, Break
    u32 id = 0;                 // Label, SetVariable, Variable
    // The statement whose children hold this one, null for the root and for expressions. Level and
    // the relation tests walk this chain, so it must be updated whenever a statement changes
    // lists.
    Statement* up = nullptr;
    StatementType type;
};

Node Iter(Statement* stmt) {
    return Tree::s_iterator_to(*stmt);
}

// Counts the steps up to the root: the function is level 0, its direct children level 1, a
// statement inside a top-level If level 2.
std::size_t Level(const Statement* stmt) {
    std::size_t level = 0;
    for (const Statement* it = stmt->up; it != nullptr; it = it->up) {
        ++level;
    }
    return level;
}

Statement* AncestorAtLevel(Statement* stmt, std::size_t level) {
    for (std::size_t n = Level(stmt); n > level; --n) {
        stmt = stmt->up;
    }
    return stmt;
}

// True when one of the two stands in the same child list as the other or as an ancestor of the
// other. The deeper one is first raised to the level of the shallower, then the parents are
// compared. Siblings count as directly related too.
bool IsDirectlyRelated(Statement* goto_stmt, Statement* label) {
    const std::size_t goto_level = Level(goto_stmt);
    const std::size_t label_level = Level(label);
    if (goto_level > label_level) {
        return AncestorAtLevel(goto_stmt, label_level)->up == label->up;
    }
    return goto_stmt->up == AncestorAtLevel(label, goto_level)->up;
}

bool IsIndirectlyRelated(Statement* goto_stmt, Statement* label) {
    return goto_stmt->up != label->up && !IsDirectlyRelated(goto_stmt, label);
}

// The ancestor of nephew (or nephew itself) that is a sibling of uncle.
Statement* SiblingFromNephew(Statement* uncle, Statement* nephew) {
    // Uncle's parent must be an ancestor of nephew. Otherwise the climb runs off the root and the
    // assertion stops it.
    Statement* it = nephew;
    while (it->up != uncle->up) {
        it = it->up;
        ASSERT(it != nullptr);
    }
    return it;
}

// For two siblings: true when a stands before b. Searches both ways at once,
// so the cost is the distance between them, not the length of the list.
bool ComesBefore(Statement* a, Statement* b) {
    const Tree& list = a->up->children;
    // With a at position 3 and b at 5, the first round looks at 4 and 2, and the second finds b at
    // 5 going forward. Equal arguments run both ends out and give false.
    auto forward = std::next(Iter(a));
    auto backward = Iter(a);
    while (true) {
        if (forward != list.end()) {
            if (&*forward == b) {
                return true;
            }
            ++forward;
        }
        if (backward != list.begin()) {
            --backward;
            if (&*backward == b) {
                return false;
            }
        } else if (forward == list.end()) {
            return false;
        }
    }
}

// Statements live until the thread's next goto elimination; the pool's room
// stays for it.
Common::ObjectPool<Statement>& ReleasedStatementPool() {
    thread_local Common::ObjectPool<Statement> pool{64};
    // Releasing here means that constructing a GotoPass ends the life of all statements of the
    // previous one on this thread, so two passes must not be in use together on a thread.
    pool.ReleaseContents();
    return pool;
}

class GotoPass {
public:
    GotoPass(CFG& cfg_, std::size_t move_budget_) : cfg{cfg_}, move_budget{move_budget_} {}

    Statement& Run() {
        BuildTree();
        // Moving one goto replaces that goto's statement but only relinks the others, so the
        // pointers still waiting in the vector remain good while the tree changes around them.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            // Checked between gotos, so a single goto may overrun the budget. The half-reduced
            // tree is then dropped whole, because the dispatch tree gets a new root and is built
            // from exits alone. A budget of 0 takes this path as soon as there is one goto.
            if (moves >= move_budget) {
                BuildDispatchTree();
                break;
            }
            RemoveGoto(*it);
        }
        return *root;
    }

    Statement* New(StatementType type, Statement* up = nullptr) { return pool.Create(type, up); }

private:
    Statement* NewSetVariable(u32 id, Statement* value, Statement* up) {
        Statement* const stmt = New(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->op_a = value;
        return stmt;
    }
    // Writes a goto's condition to its variable before the goto moves; a
    // condition that already is that variable needs no write.
    void SaveCondition(Tree& body, Node before, Statement* goto_stmt, Statement* up) {
        // After its first move a goto carries the label's variable as its condition, so further
        // moves find the value already stored and add no second write.
        Statement* const cond = goto_stmt->cond;
        const u32 id = goto_stmt->label->id;
        if (cond->type == StatementType::Variable && cond->id == id) {
            return;
        }
        body.insert(before, *NewSetVariable(id, cond, up));
    }
    Statement* NewVariable(u32 id) {
        Statement* const stmt = New(StatementType::Variable);
        stmt->id = id;
        return stmt;
    }
    Statement* NewNot(Statement* operand) {
        Statement* const stmt = New(StatementType::Not);
        stmt->op_a = operand;
        return stmt;
    }
    Statement* NewIdentity(IR::U1 value) {
        Statement* const stmt = New(StatementType::Identity);
        stmt->guest_cond = value;
        return stmt;
    }
    Statement* NewGoto(Statement* label, Statement* cond, Statement* up) {
        Statement* const stmt = New(StatementType::Goto, up);
        stmt->label = label;
        stmt->cond = cond;
        return stmt;
    }
    Statement* NewControl(StatementType type, Statement* cond, Statement* up) {
        Statement* const stmt = New(type, up);
        stmt->cond = cond;
        return stmt;
    }

    // Moves [first, last) of from's children to the end of to's children.
    static void Adopt(Statement* to, Tree& from, Node first, Node last) {
        // The splice relinks the statements but leaves their parent pointers alone, so these are
        // set afterwards. Deeper descendants need no update: they reach the new parent through
        // their own, unchanged parents.
        to->children.splice(to->children.end(), from, first, last);
        for (Statement& child : to->children) {
            child.up = to;
        }
    }

    void BuildTree();
    void BuildDispatchTree();
    void RemoveGoto(Statement* goto_stmt);
    Statement* MoveOutward(Statement* goto_stmt);
    Statement* MoveOutwardLoop(Statement* goto_stmt);
    Statement* MoveOutwardIf(Statement* goto_stmt);
    Statement* MoveInward(Statement* goto_stmt);
    Statement* Lift(Statement* goto_stmt);
    void EliminateAsConditional(Statement* goto_stmt, Statement* label);
    void EliminateAsLoop(Statement* goto_stmt, Statement* label);

    // How a block leaves, kept for the dispatch tree: the taken and the
    // fall-through label with the condition of the taken one (none for exits).
    struct Exit {
        Block* block;
        u32 id;
        Statement* taken = nullptr;
        Statement* fallthrough = nullptr;
        Statement* cond = nullptr;
    };

    CFG& cfg;
    const std::size_t move_budget;
    std::size_t moves = 0;
    Common::ObjectPool<Statement>& pool = ReleasedStatementPool();
    Statement* root = nullptr;
    std::vector<Statement*> gotos;
    std::vector<Exit> exits;
};

void GotoPass::BuildTree() {
    root = New(StatementType::Function);
    Tree& top = root->children;
    // Each block leaves once, by at most two gotos.
    exits.reserve(cfg.blocks.size());
    gotos.reserve(2 * cfg.blocks.size());
    Statement* const false_stmt = NewIdentity(IR::U1{IR::Value{false}});
    // Each block's label, by the block's address.
    std::vector<std::pair<const Block*, Statement*>> label_of;
    label_of.reserve(cfg.blocks.size());
    // Ids follow the order of the graph's block list. The first block gets 0, which
    // BuildDispatchTree takes as the place where execution starts.
    u32 next_id = 0;
    for (Block& block : cfg.blocks) {
        Statement* const label = New(StatementType::Label, root);
        label->id = next_id++;
        top.push_back(*label);
        label_of.emplace_back(&block, label);
    }
    std::ranges::sort(label_of, {}, &std::pair<const Block*, Statement*>::first);
    // Binary search by address, which needs label_of sorted as above. A target that is not one of
    // the graph's blocks stops the program instead of returning a neighbour's label.
    const auto labels_at = [&](const Block* block) {
        const auto it = std::ranges::lower_bound(label_of, block, {},
                                                 &std::pair<const Block*, Statement*>::first);
        ASSERT_MSG(it != label_of.end() && it->first == block,
                   "Branch to a block not in the graph");
        return it->second;
    };
    for (Block& block : cfg.blocks) {
        Statement* const label = labels_at(&block);
        // The position before the next label, or the list's end for the last block. Inserting
        // before it repeatedly keeps the order: label, variable reset, code, then gotos or return.
        const Node ip = std::next(Iter(label));
        // The variable is cleared once at the start of the function and again on arrival at its
        // label. Moved gotos test it in places that are also reached without the jump, so an
        // unwritten or leftover true value would send control to the label wrongly.
        top.push_front(*NewSetVariable(label->id, false_stmt, root));
        top.insert(ip, *NewSetVariable(label->id, false_stmt, root));
        Statement* const code = New(StatementType::Code, root);
        code->code = &block;
        top.insert(ip, *code);
        const auto add_goto = [&](const Block* target, Statement* cond) {
            Statement* const target_label = labels_at(target);
            if (ip != top.end() && &*ip == target_label) {
                // Falls through to the next label anyway; keeping it would only
                // make it cross every construct later built around that label.
                return;
            }
            Statement* const goto_stmt = NewGoto(target_label, cond, root);
            top.insert(ip, *goto_stmt);
            gotos.push_back(goto_stmt);
        };
        Exit& exit = exits.emplace_back(&block, label->id);
        if (block.end_class == EndClass::Exit) {
            top.insert(ip, *New(StatementType::Return, root));
            continue;
        }
        Statement* const true_stmt = NewIdentity(IR::U1{IR::Value{true}});
        switch (block.cond) {
        case IR::Condition::True:
            exit.taken = labels_at(block.branch_true);
            add_goto(block.branch_true, true_stmt);
            break;
        case IR::Condition::False:
            exit.taken = labels_at(block.branch_false);
            add_goto(block.branch_false, true_stmt);
            break;
        default: {
            ASSERT(block.ir != nullptr && !block.ir->cond.IsEmpty());
            // Only the argument of the ConditionRef is kept, and the reference itself is retired.
            // VisitIf, VisitLoop and VisitBreak emit a new one wherever the test ends up. The
            // value is also saved in the exit, since the dispatch tree can no longer get it from
            // the block.
            IR::Inst* const ref = block.ir->cond.Inst();
            ASSERT(ref->GetOpcode() == IR::Opcode::ConditionRef);
            Statement* const guest = NewIdentity(IR::U1{ref->Arg(0)});
            ref->Invalidate();
            exit.taken = labels_at(block.branch_true);
            exit.fallthrough = labels_at(block.branch_false);
            exit.cond = guest;
            // The taken branch is followed by the fall-through goto, so it is
            // never directly before its label.
            Statement* const goto_stmt = NewGoto(labels_at(block.branch_true), guest, root);
            top.insert(ip, *goto_stmt);
            gotos.push_back(goto_stmt);
            // Its condition can be plain true, because the goto before it has already left when
            // the guest condition held.
            add_goto(block.branch_false, true_stmt);
            break;
        }
        }
    }
}

// Goto elimination moves a goto through every construct between it and its
// label. Jumps that cross each other at random nest those constructs ever
// deeper, and the tree then grows with the square of the program. Past the
// budget the program becomes one loop that runs the block whose variable is
// set, each block setting the variable of its successor: as many statements
// as the graph has edges, whatever its shape.
void GotoPass::BuildDispatchTree() {
    root = New(StatementType::Function);
    Tree& top = root->children;
    Statement* const false_stmt = NewIdentity(IR::U1{IR::Value{false}});
    Statement* const true_stmt = NewIdentity(IR::U1{IR::Value{true}});
    for (const Exit& exit : exits) {
        top.push_back(*NewSetVariable(exit.id, exit.id == 0 ? true_stmt : false_stmt, root));
    }
    // The loop condition is constant, so the loop is left through the Return statements of the
    // exit blocks.
    Statement* const loop = NewControl(StatementType::Loop, true_stmt, root);
    top.push_back(*loop);
    // Suppose block 0 jumps to 2 and 2 jumps back to 1. In the first pass guard 0 runs and sets
    // variable 2, guard 1 is skipped, and guard 2 runs and sets variable 1. The second pass then
    // enters at guard 1. Forward jumps are thus served in the same pass and backward ones in the
    // next.
    for (const Exit& exit : exits) {
        Statement* const variable = NewVariable(exit.id);
        Statement* const guard = NewControl(StatementType::If, variable, loop);
        loop->children.push_back(*guard);
        Tree& body = guard->children;
        // Cleared before the successor is written further down, so that a block branching to
        // itself can set its own variable again.
        body.push_back(*NewSetVariable(exit.id, false_stmt, guard));
        Statement* const code = New(StatementType::Code, guard);
        code->code = exit.block;
        body.push_back(*code);
        if (exit.taken == nullptr) {
            body.push_back(*New(StatementType::Return, guard));
            continue;
        }
        body.push_back(*NewSetVariable(exit.taken->id, exit.cond ? exit.cond : true_stmt, guard));
        if (exit.fallthrough != nullptr) {
            body.push_back(*NewSetVariable(exit.fallthrough->id, NewNot(exit.cond), guard));
        }
    }
}

// Brings the goto into the label's child list, then replaces it. An unrelated goto first moves
// outward until some ancestor of the label is its sibling. After that a deeper goto keeps moving
// out, while a shallower one moves in, one construct at a time. With the goto at level 1 and the
// label at level 3, two inward moves make them siblings.
void GotoPass::RemoveGoto(Statement* goto_stmt) {
    Statement* const label = goto_stmt->label;
    if (IsIndirectlyRelated(goto_stmt, label)) {
        while (!IsDirectlyRelated(goto_stmt, label)) {
            goto_stmt = MoveOutward(goto_stmt);
        }
    }
    if (IsDirectlyRelated(goto_stmt, label)) {
        const std::size_t label_level = Level(label);
        std::size_t goto_level = Level(goto_stmt);
        if (goto_level > label_level) {
            for (; goto_level > label_level; --goto_level) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        } else {
            // MoveInward needs the goto in front of the construct that holds the label. If the
            // label's side comes first, Lift wraps the stretch in a loop and puts the goto at its
            // head. This also covers a backward goto that is already a sibling of its label.
            if (ComesBefore(SiblingFromNephew(goto_stmt, label), goto_stmt)) {
                // Lifting puts the goto and the label one level deeper alike.
                goto_stmt = Lift(goto_stmt);
            }
            for (; goto_level < label_level; ++goto_level) {
                goto_stmt = MoveInward(goto_stmt);
            }
        }
    }
    ASSERT(goto_stmt->up == label->up);
    Tree& body = goto_stmt->up->children;
    const Node next = std::next(Iter(goto_stmt));
    // A goto directly before its label jumps nowhere and can just be dropped. This is the usual
    // end for a lifted sibling goto.
    if (next != body.end() && &*next == label) {
        body.erase(Iter(goto_stmt));
    } else if (ComesBefore(goto_stmt, label)) {
        EliminateAsConditional(goto_stmt, label);
    } else {
        // Reached by gotos that moved outward and came to rest behind their label; backward gotos
        // that started at the label's level or above were lifted instead.
        EliminateAsLoop(goto_stmt, label);
    }
}

Statement* GotoPass::MoveOutward(Statement* goto_stmt) {
    ++moves;
    switch (goto_stmt->up->type) {
    case StatementType::Loop:
        return MoveOutwardLoop(goto_stmt);
    case StatementType::If:
        return MoveOutwardIf(goto_stmt);
    default:
        UNREACHABLE_MSG("Invalid outward movement");
    }
}

// Inside the loop the goto becomes a variable write and a Break on that variable; a new goto on
// the same variable stands right after the loop. A normal loop exit finds the variable false and
// passes the new goto by.
Statement* GotoPass::MoveOutwardLoop(Statement* goto_stmt) {
    Statement* const loop = goto_stmt->up;
    Tree& body = loop->children;
    const Node it = Iter(goto_stmt);
    const u32 id = goto_stmt->label->id;
    Statement* const variable = NewVariable(id);
    SaveCondition(body, it, goto_stmt, loop);
    body.insert(it, *NewControl(StatementType::Break, variable, loop));
    body.erase(it);
    Statement* const new_goto = NewGoto(goto_stmt->label, variable, loop->up);
    loop->up->children.insert(std::next(Iter(loop)), *new_goto);
    return new_goto;
}

// There is no break out of an If, so the statements behind the goto are wrapped in a nested If on
// the negated variable. A taken jump thereby skips them and reaches the new goto placed after the
// outer If.
Statement* GotoPass::MoveOutwardIf(Statement* goto_stmt) {
    Statement* const if_stmt = goto_stmt->up;
    Tree& body = if_stmt->children;
    const Node it = Iter(goto_stmt);
    const u32 id = goto_stmt->label->id;
    Statement* const variable = NewVariable(id);
    SaveCondition(body, it, goto_stmt, if_stmt);
    // A goto at the end of the body has nothing to skip, so no empty If is made.
    if (std::next(it) != body.end()) {
        Statement* const rest = NewControl(StatementType::If, NewNot(variable), if_stmt);
        Adopt(rest, body, std::next(it), body.end());
        body.insert(it, *rest);
    }
    body.erase(it);
    Statement* const new_goto = NewGoto(goto_stmt->label, variable, if_stmt->up);
    if_stmt->up->children.insert(std::next(Iter(if_stmt)), *new_goto);
    return new_goto;
}

// Takes the goto into the sibling construct that contains the label. Statements between goto and
// sibling go under an If on the negated variable, and the new goto becomes the first child of the
// sibling. The goto must stand before the sibling, which RemoveGoto ensures by lifting.
Statement* GotoPass::MoveInward(Statement* goto_stmt) {
    ++moves;
    Statement* const parent = goto_stmt->up;
    Tree& body = parent->children;
    Statement* const label = goto_stmt->label;
    Statement* const sibling = SiblingFromNephew(goto_stmt, label);
    const Node it = Iter(goto_stmt);
    const u32 id = label->id;
    Statement* const variable = NewVariable(id);
    SaveCondition(body, it, goto_stmt, parent);
    const Node first = std::next(it);
    const Node last = Iter(sibling);
    if (first != last) {
        Statement* const skip = NewControl(StatementType::If, NewNot(variable), parent);
        Adopt(skip, body, first, last);
        body.insert(it, *skip);
    }
    body.erase(it);
    switch (sibling->type) {
    case StatementType::If: {
        // A pending jump must get into the If even when its own condition is false, so the
        // variable is joined to it. A Loop needs no such change: its condition is tested after the
        // body, so the first pass is entered anyway.
        Statement* const either = New(StatementType::Or);
        either->op_a = variable;
        either->op_b = sibling->cond;
        sibling->cond = either;
        break;
    }
    case StatementType::Loop:
        break;
    default:
        UNREACHABLE_MSG("Invalid inward movement");
    }
    Statement* const new_goto = NewGoto(label, variable, sibling);
    sibling->children.push_front(*new_goto);
    return new_goto;
}

// Turns a backward jump into a forward one. The statements from the label's side up to the goto
// become the body of a loop that repeats while the variable is set. "L, A, goto L if c" becomes a
// loop of "goto L if v, L, A, v = c", repeated while v.
Statement* GotoPass::Lift(Statement* goto_stmt) {
    ++moves;
    Statement* const parent = goto_stmt->up;
    Tree& body = parent->children;
    Statement* const label = goto_stmt->label;
    Statement* const sibling = SiblingFromNephew(goto_stmt, label);
    const Node first = Iter(sibling);
    const Node last = Iter(goto_stmt);
    for (Node it = first; it != last; ++it) {
        // A Break standing in this range would leave the new loop rather than the one it was made
        // for, hence the stop.
        if (it->type == StatementType::Break) {
            UNREACHABLE_MSG("Capturing statement with break nodes");
        }
    }
    const u32 id = label->id;
    Statement* const variable = NewVariable(id);
    Statement* const loop = NewControl(StatementType::Loop, variable, parent);
    Adopt(loop, body, first, last);
    body.insert(last, *loop);
    Statement* const new_goto = NewGoto(label, variable, loop);
    loop->children.push_front(*new_goto);
    loop->children.push_back(*NewSetVariable(id, goto_stmt->cond, loop));
    body.erase(last);
    return new_goto;
}

// A forward jump over the statements up to the label means they run when the condition is false.
// The condition is tested in the goto's own place, so it needs no variable.
void GotoPass::EliminateAsConditional(Statement* goto_stmt, Statement* label) {
    Tree& body = goto_stmt->up->children;
    const Node it = Iter(goto_stmt);
    Statement* const if_stmt =
        NewControl(StatementType::If, NewNot(goto_stmt->cond), goto_stmt->up);
    Adopt(if_stmt, body, std::next(it), Iter(label));
    body.insert(it, *if_stmt);
    body.erase(it);
}

// A backward jump repeats everything from the label up to the goto. The loop tests its condition
// at the end, exactly where the goto stood, so the body runs at least once.
void GotoPass::EliminateAsLoop(Statement* goto_stmt, Statement* label) {
    Tree& body = goto_stmt->up->children;
    const Node it = Iter(goto_stmt);
    Statement* const loop = NewControl(StatementType::Loop, goto_stmt->cond, goto_stmt->up);
    Adopt(loop, body, Iter(label), it);
    body.insert(it, *loop);
    body.erase(it);
}

// Walks the goto-free tree and writes the syntax list, linking IR blocks.
class TranslatePass {
public:
    TranslatePass(Pools& pools_, CFG& cfg_, GotoPass& tree_, IR::AbstractSyntaxList& list_)
        : pools{pools_}, cfg{cfg_}, tree{tree_}, list{list_} {}

    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough);

private:
    // The block being written and the place in it where new instructions go. At the beginning they
    // come before the block's existing code, at the end after it. A null block means that control
    // does not reach this point.
    struct Cursor {
        IR::Block* block = nullptr;
        IR::Block::iterator ip{};

        void Set(IR::Block* b, bool at_begin) {
            block = b;
            ip = at_begin ? b->begin() : b->end();
        }
        IR::IREmitter Emitter() const { return IR::IREmitter(*block, ip); }
    };

    IR::Block* NewBlock() { return pools.block_pool.Create(pools.inst_pool); }

    void AppendBlockNode(IR::Block* block) {
        auto& node = list.emplace_back();
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }

    // A block to emit into after a Return or Unreachable left none current.
    void EnsureBlock(Cursor& cursor) {
        if (cursor.block == nullptr) {
            IR::Block* const block = NewBlock();
            AppendBlockNode(block);
            cursor.Set(block, false);
        }
    }

    IR::Block* MergeBlock(Statement& parent, Statement& stmt);
    IR::U1 VisitExpr(const Statement& expr, IR::IREmitter& ir);

    void VisitIf(Statement& parent, Statement& stmt, Cursor& cursor, IR::Block* break_block);
    void VisitLoop(Statement& parent, Statement& stmt, Cursor& cursor);
    void VisitBreak(Statement& parent, Statement& stmt, Cursor& cursor, IR::Block* break_block);

    Pools& pools;
    CFG& cfg;
    GotoPass& tree;
    IR::AbstractSyntaxList& list;
};

// A block listed twice would be emitted twice; checked once over the whole
// list rather than with a set grown node by node.
void CheckBlocksListedOnce(const IR::AbstractSyntaxList& list) {
    boost::container::small_vector<const IR::Block*, 32> listed;
    for (const IR::AbstractSyntaxNode& node : list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            listed.push_back(node.data.block);
        }
    }
    std::ranges::sort(listed);
    ASSERT_MSG(std::ranges::adjacent_find(listed) == listed.end(),
               "Block listed twice in the syntax list");
}

// Finds the block where control goes on after a construct. The next Code statement serves if no
// control statement comes first, so a real block is reused where possible. Otherwise an empty
// dummy block is made and put into the tree right behind the construct, where the walk in Visit
// meets it next and lists it.
IR::Block* TranslatePass::MergeBlock(Statement& parent, Statement& stmt) {
    for (auto it = std::next(Iter(&stmt)); it != parent.children.end(); ++it) {
        if (it->type == StatementType::Code) {
            return it->code->ir;
        }
        if (IsControl(it->type)) {
            break;
        }
    }
    Block* const dummy = cfg.block_pool.Create();
    dummy->is_dummy = true;
    IR::Block* const block = NewBlock();
    block->cfg_block = dummy;
    dummy->ir = block;
    Statement* const code = tree.New(StatementType::Code, &parent);
    code->code = dummy;
    parent.children.insert(std::next(Iter(&stmt)), *code);
    return block;
}

// Emits the expression afresh at the emitter's position for each use. Variables are therefore read
// there, with the value they hold at that point, while an Identity returns the value kept from the
// guest branch.
IR::U1 TranslatePass::VisitExpr(const Statement& expr, IR::IREmitter& ir) {
    switch (expr.type) {
    case StatementType::Identity:
        return expr.guest_cond;
    case StatementType::Not:
        return ir.LogicalNot(VisitExpr(*expr.op_a, ir));
    case StatementType::Or: {
        const IR::U1 a = VisitExpr(*expr.op_a, ir);
        const IR::U1 b = VisitExpr(*expr.op_b, ir);
        return ir.LogicalOr(a, b);
    }
    case StatementType::Variable:
        return ir.GetGotoVariable(expr.id);
    default:
        UNREACHABLE_MSG("Statement type {}", u32(expr.type));
    }
}

// Writes one child list. Break statements go to break_block, and control that runs off the end
// goes to fallthrough. The first node appended is a Block node in every case, even for an empty
// list; VisitIf and VisitLoop depend on that to find the body's entry.
void TranslatePass::Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough) {
    Cursor cursor;
    const auto first = std::ranges::find_if(parent.children, [](const Statement& s) {
        return s.type == StatementType::Code || IsControl(s.type);
    });
    if (first != parent.children.end() && first->type == StatementType::Code) {
        // Variable writes ahead of the first Code go to the front of its block, so they take
        // effect before its instructions and need no block of their own.
        cursor.Set(first->code->ir, true);
    } else {
        EnsureBlock(cursor);
    }
    for (auto it = parent.children.begin(); it != parent.children.end(); ++it) {
        Statement& stmt = *it;
        switch (stmt.type) {
        case StatementType::Label:
            break;
        case StatementType::Code: {
            IR::Block* const block = stmt.code->ir;
            // After a construct the cursor may already stand in this block, as its merge block. It
            // then needs its list node but no branch to itself.
            if (cursor.block != nullptr && cursor.block != block) {
                cursor.block->AddBranch(block);
            }
            cursor.Set(block, false);
            AppendBlockNode(block);
            break;
        }
        case StatementType::SetVariable: {
            EnsureBlock(cursor);
            IR::IREmitter ir = cursor.Emitter();
            ir.SetGotoVariable(stmt.id, VisitExpr(*stmt.op_a, ir));
            break;
        }
        case StatementType::If:
            VisitIf(parent, stmt, cursor, break_block);
            break;
        case StatementType::Loop:
            VisitLoop(parent, stmt, cursor);
            break;
        case StatementType::Break:
            VisitBreak(parent, stmt, cursor, break_block);
            break;
        case StatementType::Return: {
            IR::Block* const block = NewBlock();
            IR::IREmitter{*block}.Epilogue();
            if (cursor.block != nullptr) {
                cursor.block->AddBranch(block);
            }
            AppendBlockNode(block);
            list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
            // With no current block, the end of the list adds no branch, and a following Code
            // statement gets none from here.
            cursor.block = nullptr;
            break;
        }
        case StatementType::Unreachable:
            list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            cursor.block = nullptr;
            break;
        default:
            UNREACHABLE_MSG("Statement type {}", u32(stmt.type));
        }
    }
    if (cursor.block != nullptr) {
        // The walk of the root passes no fallthrough, so running off the end of the function is
        // marked Unreachable. Bodies of ifs go on to the merge block and bodies of loops to the
        // continue block.
        if (fallthrough != nullptr) {
            cursor.block->AddBranch(fallthrough);
        } else {
            list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
        }
    }
}

void TranslatePass::VisitIf(Statement& parent, Statement& stmt, Cursor& cursor,
                            IR::Block* break_block) {
    EnsureBlock(cursor);
    IR::Block* const merge = MergeBlock(parent, stmt);
    IR::IREmitter ir = cursor.Emitter();
    const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
    // The If node must precede the nodes of its body, but its contents are known only after the
    // body is written. A slot is reserved and found again by index, which stays right however much
    // the nested Visit appends.
    const std::size_t index = list.size();
    list.emplace_back();
    Visit(stmt, break_block, merge);
    IR::Block* const body = list[index + 1].data.block;
    auto& node = list[index];
    node.type = IR::AbstractSyntaxNode::Type::If;
    node.data.if_node = {cond, body, merge};
    // The successor for a true condition is added first, then the one for false; VisitLoop and
    // VisitBreak keep the same order.
    cursor.block->AddBranch(body);
    cursor.block->AddBranch(merge);
    cursor.block->cond = cond;
    auto& end_if = list.emplace_back();
    end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
    end_if.data.end_if.merge = merge;
    // The merge block may already hold guest code, so writes between the If and that code have to
    // go in front of it.
    cursor.Set(merge, true);
}

void TranslatePass::VisitLoop(Statement& parent, Statement& stmt, Cursor& cursor) {
    // The header is a fresh block because the back edge returns to it. The nodes come out as
    // header, Loop, body, continue block, Repeat; the merge block is listed later, when the walk
    // reaches its Code statement.
    IR::Block* const header = NewBlock();
    if (cursor.block != nullptr) {
        cursor.block->AddBranch(header);
    }
    AppendBlockNode(header);
    IR::Block* const continue_block = NewBlock();
    IR::Block* const merge = MergeBlock(parent, stmt);
    const std::size_t index = list.size();
    list.emplace_back();
    Visit(stmt, merge, continue_block);
    // Emitted after the body and into the continue block, so variables set during this pass are
    // what the repeat test reads.
    IR::IREmitter ir{*continue_block};
    const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
    IR::Block* const body = list[index + 1].data.block;
    header->AddBranch(body);
    continue_block->AddBranch(header);
    continue_block->AddBranch(merge);
    continue_block->cond = cond;
    auto& node = list[index];
    node.type = IR::AbstractSyntaxNode::Type::Loop;
    node.data.loop = {body, continue_block, merge};
    AppendBlockNode(continue_block);
    auto& repeat = list.emplace_back();
    repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
    repeat.data.repeat = {cond, header, merge};
    cursor.Set(merge, true);
}

void TranslatePass::VisitBreak(Statement& parent, Statement& stmt, Cursor& cursor,
                               IR::Block* break_block) {
    // VisitLoop hands its merge block down and VisitIf passes it on unchanged, so a Break inside
    // nested ifs leaves the innermost loop around it.
    ASSERT_MSG(break_block != nullptr, "Break outside a loop");
    EnsureBlock(cursor);
    IR::Block* const skip = MergeBlock(parent, stmt);
    IR::IREmitter ir = cursor.Emitter();
    const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
    cursor.block->AddBranch(break_block);
    cursor.block->AddBranch(skip);
    cursor.block->cond = cond;
    auto& node = list.emplace_back();
    node.type = IR::AbstractSyntaxNode::Type::Break;
    node.data.break_node = {cond, break_block, skip};
    cursor.Set(skip, false);
}

} // namespace

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg) {
    return BuildASL(pools, cfg, DefaultMoveBudget(cfg.blocks.size()));
}

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, std::size_t move_budget) {
    // The graph is changed on the way: BuildTree invalidates the ConditionRefs of its blocks and
    // MergeBlock adds dummy blocks to its pool. The pass object must outlive the walk, which still
    // creates statements through it.
    GotoPass goto_pass{cfg, move_budget};
    Statement& root = goto_pass.Run();
    IR::AbstractSyntaxList list;
    // Mostly a block node per block and a construct node for a few of them.
    list.reserve(2 * cfg.blocks.size() + 8);
    // For a graph without blocks this yields one new block followed by an Unreachable node.
    TranslatePass{pools, cfg, goto_pass, list}.Visit(root, nullptr, nullptr);
    CheckBlocksListedOnce(list);
    return list;
}

} // namespace Shader::Gcn
