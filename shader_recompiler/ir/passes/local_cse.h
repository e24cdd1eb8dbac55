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

// Whether Value::Hash and operator== are defined for an immediate operand.
inline bool IsHashableImmediate(IR::Type type) {
    using IR::Type;
    switch (type) {
    case Type::U1:
    case Type::U8:
    case Type::U16:
    case Type::U32:
    case Type::U64:
    case Type::F16:
    case Type::F32:
    case Type::F64:
        return true;
    default:
        return false;
    }
}

inline void MergeLocalDuplicates(IR::Block& block) {
    using IR::Opcode;
    // Operands are looked up by identity (instructions) or by their hash
    // (immediates), so long blocks with many constants stay linear.
    struct KeyHash {
        std::size_t operator()(const std::pair<Opcode, const IR::Inst*>& key) const {
            return std::hash<const IR::Inst*>{}(key.second) ^ std::size_t(key.first);
        }
    };
    std::unordered_map<std::pair<Opcode, const IR::Inst*>, IR::Inst*, KeyHash> by_operand;
    std::unordered_multimap<u64, IR::Inst*> by_immediate;
    boost::container::small_vector<IR::Inst*, 8> other_immediates;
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
        const auto same_as = [&](const IR::Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && other->Arg(0) == arg;
        };
        if (IsHashableImmediate(arg.Type())) {
            const u64 key = arg.Hash() * 0x9E3779B97F4A7C15ull ^ u64(inst.GetOpcode());
            const auto [first, last] = by_immediate.equal_range(key);
            const auto same =
                std::find_if(first, last, [&](const auto& entry) { return same_as(entry.second); });
            if (same != last) {
                inst.ReplaceUsesWith(IR::Value{same->second});
            } else {
                by_immediate.emplace(key, &inst);
            }
            continue;
        }
        const auto same = std::find_if(other_immediates.begin(), other_immediates.end(), same_as);
        if (same != other_immediates.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            other_immediates.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
