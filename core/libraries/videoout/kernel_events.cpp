// Video-out events on the guest's kernel event queues.
#include "core/libraries/videoout/kernel_events.h"

#include "core/libraries/kernel/equeue.h"

namespace Libraries::VideoOut {

namespace {

using Libraries::Kernel::Filter;
using Libraries::Kernel::GetEqueue;

bool Exists(s64 queue) {
    return GetEqueue(static_cast<u64>(queue)) != nullptr;
}

// The port is not kept in the event: the lists of the port name the queues.
bool Add(s64 queue, u64 ident, void* udata, void*) {
    const auto q = GetEqueue(static_cast<u64>(queue));
    if (q == nullptr) {
        return false;
    }
    Libraries::Kernel::OrbisKernelEvent event{};
    event.ident = ident;
    event.filter = Filter::VideoOut;
    event.flags = Libraries::Kernel::EV_ADD;
    event.udata = udata;
    return q->AddEvent(event);
}

bool Remove(s64 queue, u64 ident) {
    const auto q = GetEqueue(static_cast<u64>(queue));
    if (q == nullptr) {
        return false;
    }
    q->RemoveEvent(ident, Filter::VideoOut);
    return true;
}

void Trigger(s64 queue, u64 ident, u64 data) {
    if (const auto q = GetEqueue(static_cast<u64>(queue))) {
        q->TriggerEvent(ident, Filter::VideoOut, data);
    }
}

constexpr EventQueueAccess kKernelQueues{Exists, Add, Remove, Trigger};

} // namespace

const EventQueueAccess* KernelEventQueues() {
    return &kKernelQueues;
}

} // namespace Libraries::VideoOut
