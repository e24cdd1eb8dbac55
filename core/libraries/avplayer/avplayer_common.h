#pragma once
// Pieces the player's state machine and its media source share: the
// callback interface, the queue and the stop-aware signal.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

inline constexpr const char* kLogClass = "Lib.AvPlayer";

// What a source's threads report to its state machine.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 id) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

enum class AvEventType : u32 { WarningId = 22, AddSource = 40 };

struct AvPlayerEvent {
    AvEventType event;
    u32 payload;
};

template <typename T>
class AvPlayerQueue {
public:
    void Push(T&& value) {
        std::lock_guard guard(lock);
        queue.push_back(std::move(value));
    }
    void PushFront(T&& value) {
        std::lock_guard guard(lock);
        queue.push_front(std::move(value));
    }
    std::optional<T> Pop() {
        std::lock_guard guard(lock);
        if (queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> front{std::move(queue.front())};
        queue.pop_front();
        return front;
    }
    // Runs f on the front element under the lock; false when empty.
    template <typename F>
    bool PeekWith(F&& f) {
        std::lock_guard guard(lock);
        if (queue.empty()) {
            return false;
        }
        f(queue.front());
        return true;
    }
    std::size_t Size() const {
        std::lock_guard guard(lock);
        return queue.size();
    }
    void Clear() {
        std::deque<T> old;
        {
            std::lock_guard guard(lock);
            old.swap(queue);
        }
    }

private:
    mutable std::mutex lock;
    std::deque<T> queue;
};

class EventCV {
public:
    void Notify() {
        std::lock_guard guard(lock);
        cv.notify_all();
    }
    // True when pred holds, false when a stop was requested first.
    template <typename Pred>
    bool Wait(std::stop_token stop, Pred pred) {
        std::unique_lock guard(lock);
        return cv.wait(guard, stop, std::move(pred));
    }

private:
    std::mutex lock;
    std::condition_variable_any cv;
};

} // namespace Libraries::AvPlayer
