#pragma once
// Page numbers to small entries through second-level blocks that are made
// on first touch. Traits give Entry, AddressSpaceBits and PageBits.
//
// Blocks are made under one lock and published whole: a thread that sees a
// block pointer (Find, HasBlock) sees the block's initialised entries, so
// readers on other threads need no lock of their own.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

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
    // Pages past the table are ignored.
    void reserve(u64 first_page, u64 last_page) {
        if (last_page >= PageCount) {
            last_page = PageCount - 1;
        }
        for (u64 i = first_page >> BlockBits; i <= (last_page >> BlockBits); ++i) {
            BlockAt(i);
        }
    }

    Entry& operator[](u64 page) { return (*BlockAt(page >> BlockBits))[page & (BlockEntries - 1)]; }

    // The entry of a page whose block exists, or null; never makes a block.
    Entry* Find(u64 page) const {
        if (page >= PageCount) {
            return nullptr;
        }
        Block* block = Load(page >> BlockBits);
        return block ? &(*block)[page & (BlockEntries - 1)] : nullptr;
    }

    static constexpr u64 NumFirstLevelEntries() { return FirstLevelCount; }
    bool HasBlock(u64 index) const { return Load(index) != nullptr; }

private:
    Block* Load(u64 index) const {
        return std::atomic_ref<Block*>{first_level[index]}.load(std::memory_order_acquire);
    }

    Block* BlockAt(u64 index) {
        if (Block* block = Load(index)) {
            return block;
        }
        std::scoped_lock lock{create_mutex};
        std::atomic_ref<Block*> slot{first_level[index]};
        Block* block = slot.load(std::memory_order_relaxed);
        if (!block) {
            // Value-initialised: zero for plain entries.
            block = blocks.Create();
            slot.store(block, std::memory_order_release);
        }
        return block;
    }

    std::unique_ptr<Block*[]> first_level;
    std::mutex create_mutex;
    ObjectPool<Block> blocks{64};
};

} // namespace Common
