#pragma once
// The host thread that library code runs when its work calls back into guest
// code: a stoppable thread attached to the runtime before its body runs.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    using Body = std::function<void(std::stop_token)>;

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A held thread is asked to stop and joined.
    ~Thread();

    // Starts body on a new thread; a thread still held is asked to stop and
    // joined first. Throws when no thread can be made.
    void Run(Body body);
    // Waits for the held thread. Called from that thread itself, it releases
    // its own handle instead. Either way the wrapper holds nothing after.
    void Join();
    void RequestStop();
    bool Joinable() const;

private:
    // Takes the thread out under the lock, so that a body releasing itself
    // and its owner joining never act on the same object.
    std::jthread Take();

    mutable std::mutex lock;
    std::jthread thread;
    // Kept apart from the thread, so that a stop request reaches a thread
    // that another caller has taken out to join.
    std::stop_source stopper{std::nostopstate};
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace Libraries::Kernel
