/*
 * Keeps a priority-sorted list of fault handlers that can be walked without a lock. Insertion,
 * serialized by a mutex, copies the current snapshot into the next one with the new entry in place
 * and publishes it atomically; dispatch loads one snapshot and stays on it.
 */
#include "common/signal_dispatch.h"

namespace Core {

bool SignalDispatch::InsertAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    std::scoped_lock lock{insert_mutex};
    const Snapshot* old = current.load(std::memory_order_acquire);
    const u32 count = old ? old->count : 0;
    u32 at = 0;
    for (; at < count; ++at) {
        if (old->entries[at].priority == priority) {
            return false;
        }
        if (old->entries[at].priority > priority) {
            break;
        }
    }
    if (!handler || count == MaxHandlers) {
        return false;
    }
    // Entries are never removed, so each count occurs once and this snapshot has not been
    // published yet.
    Snapshot* next = &snapshots[count];
    for (u32 i = 0; i < at; ++i) {
        next->entries[i] = old->entries[i];
    }
    next->entries[at] = {handler, priority};
    for (u32 i = at; i < count; ++i) {
        next->entries[i + 1] = old->entries[i];
    }
    next->count = count + 1;
    // Release pairs with the acquire in dispatch: readers see the filled entries.
    current.store(next, std::memory_order_release);
    return true;
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const Snapshot* snapshot = current.load(std::memory_order_acquire);
    if (!snapshot) {
        return false;
    }
    for (u32 i = 0; i < snapshot->count; ++i) {
        if (snapshot->entries[i].handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
