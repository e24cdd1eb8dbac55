/*
 * Hands out slots by index from one block of memory, tracking free ids in a stack and live ones in
 * a bitmap. Insert pops an id, constructs the object in place and sets its bit; Erase reverses
 * this. When the stack is empty, reserved mode commits another chunk, while fixed mode fails the
 * assertion. Destroy uses the bitmap to find the objects that still need their destructor.
 */
#pragma once
// Objects with stable addresses and 32-bit handles. Storage is a reserved
// address range committed in 2 MiB chunks, so growth never moves objects.
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// Reserved, inaccessible address space; failure is fatal.
void* ReserveMemoryPages(u64 size);
// Makes committed pages readable and writable (zero-filled); failure is fatal.
void CommitMemoryPages(void* address, u64 size);
// Returns a whole reservation; nothing for null; failure is fatal.
void ReleaseMemoryPages(void* address, u64 size);

using SlotId = u32;
// IsOccupied is false for this id, since no 32-bit capacity can exceed it.
inline constexpr SlotId NullSlotId = 0xFFFFFFFF;

template <typename T>
class SlotVector {
public:
    static constexpr u64 ChunkSize = 2ULL << 20;

    // Fixed mode: one zeroed heap block of `slots` objects that never grows.
    struct FixedCapacity {
        u32 slots;
    };

    SlotVector() = default;

    // Reserved mode: max_chunks x 2 MiB of address space, nothing committed.
    explicit SlotVector(u32 max_chunks) {
        // Widened to 64 bits before multiplying: 2048 chunks already make 4 GiB, which would wrap
        // to 0 in 32 bits.
        base = static_cast<T*>(ReserveMemoryPages(u64{max_chunks} * ChunkSize));
        max_chunk_count = max_chunks;
    }

    explicit SlotVector(FixedCapacity fixed) {
        const u64 bytes = u64{fixed.slots} * sizeof(T);
        base = static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
        std::memset(static_cast<void*>(base), 0, bytes);
        fixed_mode = true;
        capacity = fixed.slots;
        // One bit per slot, rounded up to whole words: 65 slots need (65 + 63) / 64 = 2 words.
        occupancy.resize((capacity + 63) / 64);
        // The free list cannot outgrow capacity, so Erase does not allocate in fixed mode.
        free_list.reserve(capacity);
        // Pushed from high to low so that the lowest id is on top and handed out first.
        for (u32 i = capacity; i > 0; --i) {
            free_list.push_back(i - 1);
        }
    }

    ~SlotVector() { Destroy(); }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    template <typename... Args>
    SlotId Insert(Args&&... args) {
        if (free_list.empty()) {
            AddChunk();
        }
        const SlotId id = free_list.back();
        free_list.pop_back();
        new (&base[id]) T(std::forward<Args>(args)...);
        occupancy[id / 64] |= u64{1} << (id % 64);
        return id;
    }

    // The id must be occupied: nothing checks it, and erasing twice would put the id on the free
    // list twice. The id goes out again at the next Insert, so an old handle then names the new
    // object.
    void Erase(SlotId id) {
        base[id].~T();
        occupancy[id / 64] &= ~(u64{1} << (id % 64));
        free_list.push_back(id);
    }

    T& operator[](SlotId id) { return base[id]; }
    const T& operator[](SlotId id) const { return base[id]; }

    bool IsOccupied(SlotId id) const {
        return id < capacity && ((occupancy[id / 64] >> (id % 64)) & 1) != 0;
    }

    u32 Capacity() const { return capacity; }

    // Safe to repeat: afterwards base is null and the bitmap empty, so the destructor finds
    // nothing left to do.
    void Destroy() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (u64 w = 0; w < occupancy.size(); ++w) {
                u64 bits = occupancy[w];
                while (bits != 0) {
                    const u32 bit = static_cast<u32>(std::countr_zero(bits));
                    base[w * 64 + bit].~T();
                    // Clears the lowest set bit, so the loop runs once per live object, not per
                    // slot.
                    bits &= bits - 1;
                }
            }
        }
        if (base) {
            if (fixed_mode) {
                ::operator delete (static_cast<void*>(base), std::align_val_t{alignof(T)});
            } else {
                ReleaseMemoryPages(base, u64{max_chunk_count} * ChunkSize);
            }
        }
        base = nullptr;
        free_list.clear();
        occupancy.clear();
        max_chunk_count = 0;
        committed_chunks = 0;
        capacity = 0;
    }

private:
    void AddChunk() {
        // A default-constructed vector has no chunks to commit, so its first Insert stops here.
        ASSERT_MSG(!fixed_mode && committed_chunks < max_chunk_count, "Run out of space");
        CommitMemoryPages(reinterpret_cast<u8*>(base) + u64{committed_chunks} * ChunkSize,
                          ChunkSize);
        ++committed_chunks;
        const u32 old_capacity = capacity;
        // Computed from all committed bytes, so an object may span two chunks. With 48-byte
        // objects one chunk gives 43690 slots and two give 87381: slot 43690 starts in the first
        // chunk and ends in the second.
        capacity = static_cast<u32>(u64{committed_chunks} * ChunkSize / sizeof(T));
        occupancy.resize((capacity + 63) / 64);
        for (u32 i = capacity; i > old_capacity; --i) {
            free_list.push_back(i - 1);
        }
    }

    T* base = nullptr;
    std::vector<u32> free_list;
    std::vector<u64> occupancy;
    u32 max_chunk_count = 0;
    u32 committed_chunks = 0;
    u32 capacity = 0;
    bool fixed_mode = false;
};

} // namespace Common
