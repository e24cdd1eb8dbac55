#pragma once
// One block's bit casts, 64-bit unpacks and ballots of equal operands are
// one value: later copies are replaced by the first.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

inline void MergeLocalDuplicates(IR::Block& block) {
    using IR::Opcode;
    boost::container::small_vector<IR::Inst*, 8> seen;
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
        const auto same = std::find_if(seen.begin(), seen.end(), [&](const IR::Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && other->Arg(0) == inst.Arg(0);
        });
        if (same != seen.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            seen.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
