#pragma once
// Thread priorities, best effort: raising a priority needs rights that an
// ordinary user lacks, and a refusal is ignored.

namespace Host {

// 0 below normal, 1 normal, 2 above normal, 3 highest, 4 time critical.
// Returns whether the host accepted it.
bool SetCurrentThreadPriority(int level);

// The calling thread's nice value.
int CurrentThreadNice();

} // namespace Host
