#pragma once
// One block's bit casts, 64-bit unpacks and ballots of equal operands are
// one value: later copies are replaced by the first.

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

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

// The first instruction of each (opcode, operand) seen in a block: open
// addressing over one array taken from the program's pool, so a long block
// costs no allocation of its own (nor fresh pages) per growth, and its probes
// stay in that array instead of in a node per entry.
class FirstOfKind {
public:
    explicit FirstOfKind(IR::InstPool& pool_) : pool{pool_} {}

    // The recorded instruction with inst's opcode and an operand equal to
    // arg, or null after recording inst as the first of its kind.
    IR::Inst* FindOrAdd(IR::Inst& inst, const IR::Value& arg) {
        if (2 * (count + 1) > capacity) {
            Grow();
        }
        const u64 key = Key(inst.GetOpcode(), arg);
        for (std::size_t i = Home(key);; i = (i + 1) & (capacity - 1)) {
            Slot& slot = slots[i];
            if (slot.inst == nullptr) {
                slot = {key, &inst};
                ++count;
                return nullptr;
            }
            if (slot.key == key && slot.inst->GetOpcode() == inst.GetOpcode() &&
                slot.inst->Arg(0) == arg) {
                return slot.inst;
            }
        }
    }

private:
    struct Slot {
        u64 key = 0;
        IR::Inst* inst = nullptr;
    };

    static u64 Key(IR::Opcode opcode, const IR::Value& arg) {
        return (arg.Hash() ^ u64(opcode)) * 0x9E3779B97F4A7C15ull;
    }
    std::size_t Home(u64 key) const { return std::size_t(key >> shift); }

    // The old array stays with the pool until it is released.
    void Grow() {
        const Slot* const old = slots;
        const std::size_t old_capacity = capacity;
        capacity = capacity == 0 ? 64 : 2 * capacity;
        slots = pool.Allocate<Slot>(capacity);
        std::fill_n(slots, capacity, Slot{});
        shift = 64 - std::countr_zero(capacity);
        for (std::size_t k = 0; k < old_capacity; ++k) {
            const Slot& slot = old[k];
            if (slot.inst == nullptr) {
                continue;
            }
            std::size_t i = Home(slot.key);
            while (slots[i].inst != nullptr) {
                i = (i + 1) & (capacity - 1);
            }
            slots[i] = slot;
        }
    }

    IR::InstPool& pool;
    Slot* slots = nullptr;
    std::size_t capacity = 0;
    std::size_t count = 0;
    int shift = 64;
};

inline void MergeLocalDuplicates(IR::Block& block) {
    using IR::Opcode;
    // Operands are looked up by identity (instructions) or by their hash
    // (immediates), so long blocks with many constants stay linear.
    FirstOfKind firsts{block.Pool()};
    boost::container::small_vector<IR::Inst*, 8> other_immediates;
    for (IR::Inst& inst : block) {
        IR::PrefetchFollowing(inst);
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
        if (!arg.IsImmediate() || IsHashableImmediate(arg.Type())) {
            if (IR::Inst* const first = firsts.FindOrAdd(inst, arg)) {
                inst.ReplaceUsesWith(IR::Value{first});
            }
            continue;
        }
        const auto same_as = [&](const IR::Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && other->Arg(0) == arg;
        };
        const auto same = std::find_if(other_immediates.begin(), other_immediates.end(), same_as);
        if (same != other_immediates.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            other_immediates.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
