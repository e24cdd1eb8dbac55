/*
 * Checks that an IR program is well formed and returns its problems as text, with an empty list
 * for a program that passes. A run first numbers the instructions and computes dominators from the
 * entry block, then walks each instruction and checks its parent, its operands and the use lists
 * that link results to their users. The later checks read the tables of the first step, so that
 * order is fixed. Problems are collected and do not end the walk, so one call can report several.
 */
#include "ir_verifier.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

namespace {

// Good for a single run: it keeps a reference to the program, and the list of problems is moved
// out at the end.
class Verifier {
public:
    Verifier(Program& program_, VerifyOptions options_) : program{program_}, options{options_} {}

    std::vector<std::string> Run() {
        Number();
        for (Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                CheckInst(*block, inst);
            }
        }
        return std::move(problems);
    }

private:
    template <typename... Args>
    void Problem(fmt::format_string<Args...> format, Args&&... args) {
        problems.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // Positions within blocks, and dominators from the first block.
    void Number() {
        for (Block* block : program.blocks) {
            u32 index = 0;
            for (const Inst& inst : *block) {
                // Numbers restart at 0 in each block, so they can be compared only within one
                // block. Presence in the map also means that the instruction belongs to the
                // program.
                position[&inst] = index++;
            }
        }
        // The first block is taken as the entry, and an empty program has none to start from.
        if (!program.blocks.empty()) {
            const BlockList order = PostOrder(program.blocks.front());
            ComputeDominators(order);
            reachable.insert(reachable.end(), order.begin(), order.end());
        }
    }

    bool Reachable(const Block* block) const {
        return std::ranges::find(reachable, block) != reachable.end();
    }

    // Walks up from b through immediate dominators until it meets a, so a block dominates itself.
    // The walk ends at a root whose idom is either null or the root itself.
    bool Dominates(const Block* a, const Block* b) const {
        if (!Reachable(b)) {
            return true; // nothing to say about unreachable code
        }
        for (const Block* runner = b;; runner = runner->idom) {
            if (runner == a) {
                return true;
            }
            if (runner == nullptr || runner->idom == runner) {
                return false;
            }
        }
    }

    void CheckInst(const Block& block, const Inst& inst) {
        const std::string_view name = NameOf(inst.GetOpcode());
        if (inst.GetParent() != &block) {
            Problem("{} at {} has another parent block", name, position[&inst]);
        }
        if (options.forbid_void && inst.GetOpcode() == Opcode::Void) {
            Problem("Void instruction left at {}", position[&inst]);
        }
        // A phi reads its operands on the incoming edges, so a loop counter may use a value
        // defined further down. The ordinary order check would reject that.
        if (inst.GetOpcode() == Opcode::Phi) {
            CheckPhi(block, inst);
        } else {
            CheckOperands(block, inst);
        }
        CheckUses(inst);
    }

    // Image accesses leave absent optional operands (offset, LOD, bias,
    // sample) empty and size coordinate vectors to the image's dimensions.
    static bool IsImageAccess(Opcode op) {
        return NameOf(op).starts_with("Image") && op != Opcode::ImageHandle;
    }
    // True if actual comes before expected in the same family: F32 passes where F32x3 is wanted,
    // F32x4 does not. Equal types give false and are accepted by the caller's own test.
    static bool Narrower(Type actual, Type expected) {
        const auto fits = [&](std::initializer_list<Type> family) {
            const auto it = std::find(family.begin(), family.end(), expected);
            return it != family.end() && std::find(family.begin(), it, actual) != it;
        };
        return fits({Type::F32, Type::F32x2, Type::F32x3, Type::F32x4}) ||
               fits({Type::U32, Type::U32x2, Type::U32x3, Type::U32x4});
    }

    void CheckOperands(const Block& block, const Inst& inst) {
        const Opcode op = inst.GetOpcode();
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            const Value arg = inst.Arg(i);
            const Type expected = ArgTypeOf(op, i);
            if (arg.IsEmpty()) {
                // Even an image access needs its first operand.
                if (!IsImageAccess(op) || i == 0) {
                    Problem("{} operand {} is empty", NameOf(op), i);
                }
                continue;
            }
            if (arg.IsImmediate() || arg.Inst()->GetOpcode() != Opcode::Void) {
                const Type actual = arg.Type();
                // Types are compared as bit sets, so an operand fits if it shares a bit with what
                // the table allows. Opaque on either side matches anything.
                if (expected != Type::Opaque && !True(actual & expected) &&
                    actual != Type::Opaque && !(IsImageAccess(op) && Narrower(actual, expected))) {
                    Problem("{} operand {} is {}, the table wants {}", NameOf(op), i, actual,
                            expected);
                }
            }
            if (!arg.IsImmediate()) {
                CheckDominance(arg.Inst(), &block, &inst, NameOf(op), i);
            }
        }
    }

    void CheckPhi(const Block& block, const Inst& phi) {
        const auto preds = block.ImmPredecessors();
        if (phi.NumArgs() != preds.size()) {
            Problem("phi has {} operands for {} predecessors", phi.NumArgs(), preds.size());
        }
        for (size_t i = 0; i < phi.NumArgs(); ++i) {
            Block* from = phi.PhiBlock(i);
            if (std::ranges::find(preds, from) == preds.end()) {
                Problem("phi operand {} comes from a block that is no predecessor", i);
            }
            const Value arg = phi.Arg(i);
            if (arg.Type() != phi.Type() && arg.Type() != Type::Opaque) {
                Problem("phi of {} has operand {} of type {}", phi.Type(), i, arg.Type());
            }
            // The value has to be available at the end of the predecessor, not in the phi's own
            // block.
            if (!arg.IsImmediate() && !Dominates(arg.Inst()->GetParent(), from)) {
                Problem("phi operand {} is not defined on the edge it comes from", i);
            }
        }
    }

    void CheckDominance(const Inst* producer, const Block* block, const Inst* user,
                        std::string_view name, size_t operand) {
        const Block* home = producer->GetParent();
        // Must come first, because at() below throws for an instruction that was never numbered.
        if (!position.contains(producer)) {
            Problem("{} operand {} is defined outside the program", name, operand);
        } else if (home == block) {
            // Equality catches an instruction that uses its own result.
            if (position.at(producer) >= position.at(user)) {
                Problem("{} operand {} is used before its definition", name, operand);
            }
        } else if (!Dominates(home, block)) {
            Problem("{} operand {} is not dominated by its definition", name, operand);
        }
    }

    // Every use entry names a slot holding this result, and every slot that
    // holds it has exactly one entry.
    void CheckUses(const Inst& inst) {
        for (const Use& use : inst.Uses()) {
            // The bound is tested first so that Arg is not asked for a slot the user does not
            // have.
            if (use.operand >= use.user->NumArgs() ||
                use.user->Arg(use.operand).TryInst() != &inst) {
                Problem("{} lists a use by {} operand {} that does not hold it",
                        NameOf(inst.GetOpcode()), NameOf(use.user->GetOpcode()), use.operand);
            }
        }
        const Opcode op = inst.GetOpcode();
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            const Inst* producer = inst.Arg(i).TryInst();
            if (producer == nullptr) {
                continue;
            }
            const auto uses = producer->Uses();
            // The cast only builds a key to compare with; nothing is modified. An instruction that
            // takes one result in two slots needs two entries, told apart by operand number.
            const auto count = std::ranges::count(uses, Use{const_cast<Inst*>(&inst), u32(i)});
            if (count != 1) {
                Problem("{} operand {} appears {} times in its producer's uses", NameOf(op), i,
                        count);
            }
        }
    }

    Program& program;
    VerifyOptions options;
    std::vector<std::string> problems;
    std::unordered_map<const Inst*, u32> position;
    // Blocks found from the entry. Dominance is not enforced for uses in other blocks.
    std::vector<const Block*> reachable;
};

} // namespace

std::vector<std::string> Verify(Program& program, VerifyOptions options) {
    return Verifier{program, options}.Run();
}

} // namespace Shader::IR::Test
