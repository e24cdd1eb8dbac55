#pragma once
// Per-thread slot block. Rewritten guest loads read a thread's slot with a
// GS-relative load at a fixed offset, so every thread that runs guest code
// gets its own block, laid out like an array of 64-bit slots from
// kThreadSlotBase, with its GS base pointing at it.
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

// The calling thread's slot value; 0 when the thread has no block.
uint64_t GetThreadSlot(unsigned slot);

} // namespace Host
