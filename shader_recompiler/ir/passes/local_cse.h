#pragma once
// One block's bit casts, 64-bit unpacks and ballots of equal operands are
// one value: later copies are replaced by the first.

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <type_traits>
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

// A growing array of trivial objects: a few in place, more in the program's
// pool, so a long block's array costs no allocation of its own nor fresh
// pages; a grown array leaves the old one to the pool until it is released.
template <typename T, std::size_t IN_PLACE>
class PoolArray {
public:
    static_assert(std::is_trivially_copyable_v<T>);

    explicit PoolArray(IR::InstPool& pool_) : pool{pool_} {}
    PoolArray(const PoolArray&) = delete;
    PoolArray& operator=(const PoolArray&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return count; }
    [[nodiscard]] T& operator[](std::size_t index) noexcept { return items[index]; }
    [[nodiscard]] std::span<const T> View() const noexcept { return {items, count}; }

    T& push_back(const T& value) {
        if (count == capacity) {
            Grow();
        }
        items[count] = value;
        return items[count++];
    }

private:
    void Grow() {
        capacity *= 2;
        T* const bigger = pool.Allocate<T>(capacity);
        std::copy_n(items, count, bigger);
        items = bigger;
    }

    IR::InstPool& pool;
    std::array<T, IN_PLACE> in_place;
    T* items = in_place.data();
    std::size_t count = 0;
    std::size_t capacity = IN_PLACE;
};

// The first instruction of each kind seen in a block per instruction operand,
// found through the operand itself: its scratch slot holds the position of
// its entry while the block is walked, and gets its old value back after.
// The producer is mostly at hand already, so the lookup costs no table probe.
class FirstOfKindByProducer {
public:
    // The kinds merged; a producer's entry has one first per kind.
    static constexpr std::size_t NUM_KINDS = 4;

    explicit FirstOfKindByProducer(IR::InstPool& pool) : entries{pool} {}
    FirstOfKindByProducer(const FirstOfKindByProducer&) = delete;
    FirstOfKindByProducer& operator=(const FirstOfKindByProducer&) = delete;

    ~FirstOfKindByProducer() {
        for (const Entry& entry : entries.View()) {
            entry.producer->SetScratch(entry.saved_scratch);
        }
    }

    // The recorded instruction of kind with the same producer, or null
    // after recording inst as the first of its kind.
    IR::Inst* FindOrAdd(IR::Inst& inst, std::size_t kind, IR::Inst& producer) {
        Entry& entry = EntryOf(producer);
        IR::Inst* const first = entry.firsts[kind];
        if (first == nullptr) {
            entry.firsts[kind] = &inst;
        }
        return first;
    }

private:
    struct Entry {
        IR::Inst* producer;
        u32 saved_scratch;
        std::array<IR::Inst*, NUM_KINDS> firsts;
    };

    // A scratch value not set here may point at any entry or none; only an
    // entry naming this producer is its own.
    Entry& EntryOf(IR::Inst& producer) {
        const u32 position = producer.Scratch();
        if (position < entries.size() && entries[position].producer == &producer) {
            return entries[position];
        }
        producer.SetScratch(u32(entries.size()));
        return entries.push_back({&producer, position, {}});
    }

    PoolArray<Entry, 8> entries;
};

// The firsts of one walk over a block: bit casts, 64-bit unpacks and ballots
// of an equal operand are one value, later copies are replaced by the first.
// Operands are looked up by identity (instructions) or by their hash
// (immediates), so long blocks with many constants stay linear.
class LocalDuplicates {
public:
    explicit LocalDuplicates(IR::InstPool& pool) : by_producer{pool}, by_immediate{pool} {}

    // Replaces inst by the first of its kind with an equal operand seen so
    // far, or records it as that first.
    void MergeIfRepeated(IR::Inst& inst) {
        const std::size_t kind = KindOf(inst.GetOpcode());
        if (kind == NOT_MERGED) {
            return;
        }
        const IR::Value arg = inst.Arg(0);
        IR::Inst* first;
        if (!arg.IsImmediate()) {
            first = by_producer.FindOrAdd(inst, kind, *arg.Inst());
        } else if (IsHashableImmediate(arg.Type())) {
            first = by_immediate.FindOrAdd(inst, arg);
        } else {
            first = FindOrAddOtherImmediate(inst, arg);
        }
        if (first != nullptr) {
            inst.ReplaceUsesWith(IR::Value{first});
        }
    }

    static bool IsMerged(IR::Opcode opcode) { return KindOf(opcode) != NOT_MERGED; }

private:
    static constexpr std::size_t NOT_MERGED = FirstOfKindByProducer::NUM_KINDS;

    static std::size_t KindOf(IR::Opcode opcode) {
        switch (opcode) {
        case IR::Opcode::BitCastU32F32:
            return 0;
        case IR::Opcode::BitCastF32U32:
            return 1;
        case IR::Opcode::UnpackUint2x32:
            return 2;
        case IR::Opcode::Ballot:
            return 3;
        default:
            return NOT_MERGED;
        }
    }

    IR::Inst* FindOrAddOtherImmediate(IR::Inst& inst, const IR::Value& arg) {
        const auto same_as = [&](const IR::Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && other->Arg(0) == arg;
        };
        const auto same = std::find_if(other_immediates.begin(), other_immediates.end(), same_as);
        if (same != other_immediates.end()) {
            return *same;
        }
        other_immediates.push_back(&inst);
        return nullptr;
    }

    FirstOfKindByProducer by_producer;
    FirstOfKind by_immediate;
    boost::container::small_vector<IR::Inst*, 8> other_immediates;
};

// Calls visit on every instruction of the block, in order, after merging it
// when it repeats an earlier one: a pass with work of its own on the block
// walks it once.
template <typename Visit>
void MergeLocalDuplicates(IR::Block& block, Visit&& visit) {
    // A cast's operand lies in the pool's storage, apart from the cast: it
    // is asked for this many instructions ahead, so that it has arrived when
    // the walk gets there even when a long block no longer fits the cache.
    constexpr int OPERAND_LOOKAHEAD = 6;
    LocalDuplicates duplicates{block.Pool()};
    auto ahead = block.begin();
    for (int k = 0; k < OPERAND_LOOKAHEAD && ahead != block.end(); ++k) {
        ++ahead;
    }
    for (IR::Inst& inst : block) {
        IR::PrefetchFollowing(inst);
        if (ahead != block.end()) {
            if (LocalDuplicates::IsMerged(ahead->GetOpcode())) {
                ahead->PrefetchArgs();
            }
            ++ahead;
        }
        duplicates.MergeIfRepeated(inst);
        visit(inst);
    }
}

inline void MergeLocalDuplicates(IR::Block& block) {
    MergeLocalDuplicates(block, [](IR::Inst&) {});
}

} // namespace Shader::Optimization
