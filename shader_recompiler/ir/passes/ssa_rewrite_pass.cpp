// SSA construction over register reads and writes, in the manner of
// on-the-fly construction with lazily completed phis, plus the two helper
// passes that undo phis before restructuring and repair dominance after it.

#include <algorithm>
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

// What a read or write instruction names, for the opcodes the pass handles.
std::optional<RegTag> ReadTag(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return RegTag{RegKind::ScalarReg, u32(inst.Arg(0).ScalarRegValue())};
    case Opcode::GetVectorRegister:
        return RegTag{RegKind::VectorReg, u32(inst.Arg(0).VectorRegValue())};
    case Opcode::GetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).VirtualRegValue();
        return RegTag{RegKind::VirtualReg, reg.index, u32(reg.type)};
    }
    case Opcode::GetGotoVariable:
        return RegTag{RegKind::GotoVariable, inst.Arg(0).U32()};
    case Opcode::GetScc:
        return RegTag{RegKind::Scc};
    case Opcode::GetExec:
        return RegTag{RegKind::Exec};
    case Opcode::GetVccLo:
        return RegTag{RegKind::VccLo};
    case Opcode::GetVccHi:
        return RegTag{RegKind::VccHi};
    case Opcode::GetM0:
        return RegTag{RegKind::M0};
    default:
        return std::nullopt;
    }
}

// The register and the value operand of a write.
std::optional<std::pair<RegTag, Value>> WriteOf(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::SetScalarRegister:
        return std::pair{RegTag{RegKind::ScalarReg, u32(inst.Arg(0).ScalarRegValue())},
                         inst.Arg(1)};
    case Opcode::SetVectorRegister:
        return std::pair{RegTag{RegKind::VectorReg, u32(inst.Arg(0).VectorRegValue())},
                         inst.Arg(1)};
    case Opcode::SetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).VirtualRegValue();
        return std::pair{RegTag{RegKind::VirtualReg, reg.index, u32(reg.type)}, inst.Arg(1)};
    }
    case Opcode::SetGotoVariable:
        return std::pair{RegTag{RegKind::GotoVariable, inst.Arg(0).U32()}, inst.Arg(1)};
    case Opcode::SetScc:
        return std::pair{RegTag{RegKind::Scc}, inst.Arg(0)};
    case Opcode::SetExec:
        return std::pair{RegTag{RegKind::Exec}, inst.Arg(0)};
    case Opcode::SetVccLo:
        return std::pair{RegTag{RegKind::VccLo}, inst.Arg(0)};
    case Opcode::SetVccHi:
        return std::pair{RegTag{RegKind::VccHi}, inst.Arg(0)};
    case Opcode::SetM0:
        return std::pair{RegTag{RegKind::M0}, inst.Arg(0)};
    default:
        return std::nullopt;
    }
}

Block::iterator AfterPhis(Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

class Rewriter {
public:
    void WriteVariable(const RegTag& reg, Block* block, const Value& value) {
        if (IsTableKind(reg.kind)) {
            block->ssa_reg_values[u32(reg.kind) + reg.index] = value;
        } else if (reg.kind == RegKind::GotoVariable) {
            goto_vars[reg.index][block] = value;
        } else if (reg.kind == RegKind::VirtualReg) {
            virtual_regs[VirtualKey(reg)][block] = value;
        } else {
            UNREACHABLE();
        }
    }

    Value ReadVariable(const RegTag& reg, Block* block) {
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
            if (preds.size() >= 2) {
                Inst* const phi = &*current->PrependNewInst(current->begin(), Opcode::Phi, {},
                                                            u32(TypeOfReg(reg)));
                phi->SetRegTag(reg);
                phis.push_back(phi);
                result = Value{phi};
            } else {
                result = Value{&*current->PrependNewInst(current->begin(), UndefOpcode(reg))};
            }
            WriteVariable(reg, current, result);
            break;
        }
        for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
            WriteVariable(reg, *it, result);
        }
        return result;
    }

    void Run(Program& program) {
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            Block* const block = *it;
            for (Inst& inst : *block) {
                if (const auto tag = ReadTag(inst)) {
                    inst.ReplaceUsesWith(ReadVariable(*tag, block));
                } else if (const auto write = WriteOf(inst)) {
                    WriteVariable(write->first, block, write->second);
                }
            }
        }
        CompletePhis();
        RemoveTrivialPhis();
    }

private:
    static u64 VirtualKey(const RegTag& reg) { return u64(reg.index) | (u64(reg.type) << 32); }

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
            return block->ssa_reg_values[u32(reg.kind) + reg.index];
        }
        auto& map = reg.kind == RegKind::GotoVariable ? goto_vars[reg.index]
                                                      : virtual_regs[VirtualKey(reg)];
        const auto it = map.find(block);
        return it == map.end() ? Value{} : it->second;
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

    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_vars;
    std::unordered_map<u64, std::unordered_map<Block*, Value>> virtual_regs;
    std::vector<Inst*> phis;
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

bool Dominates(const Block* dominator, const Block* block) {
    for (const Block* runner = block; runner != nullptr; runner = runner->idom) {
        if (runner == dominator) {
            return true;
        }
        if (runner->idom == runner) {
            return false;
        }
    }
    return false;
}

} // namespace

void SsaRewritePass(IR::Program& program) {
    Rewriter{}.Run(program);
}

void LowerPhisToRegsPass(IR::Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block* const block = *it;
        for (Inst& inst : *block) {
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

void SsaRepairPass(IR::Program& program) {
    ComputeDominators(program.post_order_blocks);
    ComputeDominanceFrontiers(program.post_order_blocks);
    for (Block* block : program.post_order_blocks) {
        for (Inst& inst : *block) {
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<Use, 2> outside;
            for (const Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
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
