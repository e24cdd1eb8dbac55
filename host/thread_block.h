#pragma once
// Per-thread slot block. Rewritten guest loads read a thread's slot with a
// GS-relative load at a fixed offset, so every thread that runs guest code
// gets its own block, laid out like an array of 64-bit slots from
// kThreadSlotBase, with its GS base pointing at it.
#include <cstddef>
#include <cstdint>

namespace Host {

inline constexpr uint64_t kThreadSlotBase = 0x1480;
inline constexpr unsigned kThreadSlotCount = 64;

// Takes the next free slot index (never returned). Indices only grow, so a
// value of kThreadSlotCount or more means none is left.
unsigned AllocThreadSlot();

// Stores value in the calling thread's slot, creating the thread's block and
// pointing its GS base at it first. False with errno set on failure. The
// block is released (and the GS base cleared) when the thread ends.
bool SetThreadSlot(unsigned slot, uint64_t value);

// Bytes of a slot block, and of its slots (the only part ever accessed).
inline constexpr std::size_t kThreadBlockBytes = kThreadSlotBase + 8 * kThreadSlotCount;
inline constexpr std::size_t kThreadSlotBytes = 8 * kThreadSlotCount;

// Makes block the calling thread's slot block, for a thread that keeps its
// slots (block + kThreadSlotBase, kThreadSlotBytes, zeroed) for its whole
// life; nothing below them is accessed, so block may point below the
// caller's storage. Not released at exit. False with errno set on failure.
bool UseThreadBlock(void* block);

// The calling thread's slot value; 0 when the thread has no block.
uint64_t GetThreadSlot(unsigned slot);

} // namespace Host
