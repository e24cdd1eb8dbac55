#pragma once
// One block's bit casts, 64-bit unpacks and ballots of equal operands are
// one value: later copies are replaced by the first.

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

inline void MergeLocalDuplicates(IR::Block& block) {
    using IR::Opcode;
    // Operands that are instructions are looked up by identity, so long
    // blocks stay linear; immediate operands are rare and compared in turn.
    struct KeyHash {
        std::size_t operator()(const std::pair<Opcode, const IR::Inst*>& key) const {
            return std::hash<const IR::Inst*>{}(key.second) ^ std::size_t(key.first);
        }
    };
    std::unordered_map<std::pair<Opcode, const IR::Inst*>, IR::Inst*, KeyHash> by_operand;
    boost::container::small_vector<IR::Inst*, 8> immediates;
    for (IR::Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF32U32:
        case Opcode::UnpackUint2x32:
        case Opcode::Ballot:
            break;
        default:
            continue;
        }
        const IR::Value arg = inst.Arg(0);
        if (const IR::Inst* operand = arg.TryInst()) {
            const auto [it, inserted] = by_operand.try_emplace({inst.GetOpcode(), operand}, &inst);
            if (!inserted) {
                inst.ReplaceUsesWith(IR::Value{it->second});
            }
            continue;
        }
        const auto same =
            std::find_if(immediates.begin(), immediates.end(), [&](const IR::Inst* other) {
                return other->GetOpcode() == inst.GetOpcode() && other->Arg(0) == arg;
            });
        if (same != immediates.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            immediates.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
