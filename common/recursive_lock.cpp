/*
 * Counts, per thread and mutex address, how often a lock is held, and tells the caller when to
 * take or release the real mutex: at the first hold and after the last.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {
namespace {

struct HoldEntry {
    RecursiveLockType type = RecursiveLockType::None;
    u32 count = 0;
};

// Thread-local, so no locking is needed and one thread's holds are invisible to others.
thread_local std::unordered_map<void*, HoldEntry> held_locks;

} // namespace

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    HoldEntry& entry = held_locks[mutex];
    if (entry.count > 0) {
        ASSERT_MSG(entry.type == type, "Recursive lock taken again with another lock type");
        ++entry.count;
        return false;
    }
    ASSERT(entry.type == RecursiveLockType::None);
    entry.type = type;
    entry.count = 1;
    return true;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    const auto it = held_locks.find(mutex);
    ASSERT(it != held_locks.end() && it->second.type == type && it->second.count > 0);
    if (--it->second.count == 0) {
        // Erasing keeps a later mutex at this address from meeting stale state.
        held_locks.erase(it);
        return true;
    }
    return false;
}

} // namespace Common::Detail
