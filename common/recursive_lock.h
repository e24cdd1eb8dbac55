#pragma once
// Shared locks that one thread may take again while it holds them: the real
// lock is taken once, later holds only count.
#include <optional>
#include <shared_mutex>

#include "common/types.h"

namespace Common {

namespace Detail {

enum class RecursiveLockType : u32 {
    None = 0,
    Shared = 1,
};

// True when the calling thread did not hold mutex before (the caller locks).
bool IncrementRecursiveLock(void* mutex, RecursiveLockType type);
// True when the calling thread's last hold ended (the caller unlocks).
bool DecrementRecursiveLock(void* mutex, RecursiveLockType type);

} // namespace Detail

template <typename Mutex>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(Mutex& mutex_) : mutex{mutex_} {
        if (Detail::IncrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared)) {
            lock.emplace(mutex);
            locked_here = true;
        }
    }
    ~RecursiveSharedLock() {
        Detail::DecrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared);
        lock.reset();
    }
    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    Mutex& mutex;
    std::optional<std::shared_lock<Mutex>> lock;
    bool locked_here = false;
};

} // namespace Common
