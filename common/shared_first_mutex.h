#pragma once
// A reader-writer mutex that favours readers: readers wait only for an
// active writer, never for writers that are waiting.
#include <condition_variable>
#include <mutex>

namespace Common {

class SharedFirstMutex {
public:
    void lock_shared() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !writer_active; });
        ++readers;
    }
    void unlock_shared() {
        std::scoped_lock lock{mutex};
        if (--readers == 0) {
            cv.notify_all();
        }
    }
    void lock() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !writer_active && readers == 0; });
        writer_active = true;
    }
    void unlock() {
        std::scoped_lock lock{mutex};
        writer_active = false;
        cv.notify_all();
    }

    // Readers holding the mutex now (for diagnostics and tests).
    int ReaderCount() {
        std::scoped_lock lock{mutex};
        return readers;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int readers = 0;
    bool writer_active = false;
};

} // namespace Common
