#pragma once
// Page numbers to small entries through second-level blocks that are made
// on first touch. Traits give Entry, AddressSpaceBits and PageBits.
#include <array>
#include <memory>

#include "common/object_pool.h"
#include "common/types.h"

namespace Common {

template <typename Traits>
class MultiLevelPageTable {
    using Entry = typename Traits::Entry;
    static constexpr u64 BlockBits = 12;
    static constexpr u64 BlockEntries = u64{1} << BlockBits;
    static constexpr u64 PageCount = u64{1} << (Traits::AddressSpaceBits - Traits::PageBits);
    static constexpr u64 FirstLevelCount = (PageCount + BlockEntries - 1) / BlockEntries;
    using Block = std::array<Entry, BlockEntries>;

public:
    MultiLevelPageTable() : first_level{std::make_unique<Block*[]>(FirstLevelCount)} {}

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    // Makes sure the blocks of pages first_page..last_page (inclusive) exist.
    void reserve(u64 first_page, u64 last_page) {
        for (u64 i = first_page >> BlockBits; i <= (last_page >> BlockBits); ++i) {
            BlockAt(i);
        }
    }

    Entry& operator[](u64 page) { return (*BlockAt(page >> BlockBits))[page & (BlockEntries - 1)]; }

    static constexpr u64 NumFirstLevelEntries() { return FirstLevelCount; }
    bool HasBlock(u64 index) const { return first_level[index] != nullptr; }

private:
    Block* BlockAt(u64 index) {
        Block*& block = first_level[index];
        if (!block) {
            // Value-initialised: zero for plain entries.
            block = blocks.Create();
        }
        return block;
    }

    std::unique_ptr<Block*[]> first_level;
    ObjectPool<Block> blocks{64};
};

} // namespace Common
