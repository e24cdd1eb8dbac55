/*
 * Runs a body on a replaceable host thread that can be stopped, joined or released from within
 * itself. The lock guards the members only briefly; joins happen on a jthread moved out of them,
 * so other callers are not blocked meanwhile.
 */
#include "core/libraries/kernel/thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "gpu/shim/kernel_shims.h"

namespace Libraries::Kernel {

Thread::~Thread() {
    // Join does not ask the body to stop, so the request has to come first.
    RequestStop();
    Join();
}

std::jthread Thread::Take() {
    std::lock_guard guard(lock);
    return std::move(thread);
}

void Thread::RequestStop() {
    std::lock_guard guard(lock);
    // The separate stop source still reaches the body after Join has moved the thread out.
    stopper.request_stop();
}

bool Thread::Joinable() const {
    std::lock_guard guard(lock);
    return thread.joinable();
}

void Thread::Run(Body body) {
    if (std::jthread previous = Take(); previous.joinable()) {
        previous.request_stop();
        // A thread cannot join itself, so a body that starts its successor is detached.
        if (previous.get_id() == std::this_thread::get_id()) {
            previous.detach();
        }
        // The jthread's destructor joins it.
    }
    // Made under the lock, so that a body releasing itself at once finds
    // itself held.
    std::lock_guard guard(lock);
    // Each run gets its own flag, shared with the body's thread so that it outlives this object
    // after a detach.
    finished = std::make_shared<std::atomic<bool>>(false);
    thread = std::jthread{[flag = finished, body = std::move(body)](std::stop_token stop) {
        AttachHostThread("port:hle");
        body(stop);
        flag->store(true, std::memory_order_release);
    }};
    stopper = thread.get_stop_source();
}

void Thread::Join() {
    std::shared_ptr<std::atomic<bool>> flag;
    std::jthread held;
    {
        std::lock_guard guard(lock);
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        held = std::move(thread);
        flag = finished;
    }
    try {
        held.join();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n", e.what());
        // Polls for roughly 5 seconds at most.
        for (int i = 0; i < 5000 && flag != nullptr && !flag->load(std::memory_order_acquire);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        // Left joinable, held would try to join again in its destructor.
        if (held.joinable()) {
            held.detach();
        }
    }
}

} // namespace Libraries::Kernel
