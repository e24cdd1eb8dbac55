#pragma once
// The GPU side's access-fault handlers, asked in ascending priority while
// the runtime's fault path hands a fault over. One process-wide instance
// through Common::Singleton<Core::SignalDispatch>.
#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

// context: the ucontext_t of the fault (what Common::GetRip and
// Common::IsWriteError read); fault_address: the data address that faulted.
// True when the handler dealt with the fault.
using AccessViolationHandler = bool (*)(void* context, void* fault_address);

class SignalDispatch {
public:
    static constexpr u32 MaxHandlers = 16;

    // Adds the handler unless an entry of that priority is already present
    // (then nothing changes). Entries are never removed. False when the
    // entry was not added.
    bool InsertAccessViolationHandler(AccessViolationHandler handler, u32 priority);

    // Calls the handlers from the lowest priority up until one returns true.
    // Takes no lock and allocates nothing, so it may run in a signal
    // handler while another thread inserts.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

private:
    struct Entry {
        AccessViolationHandler handler;
        u32 priority;
    };
    struct Snapshot {
        u32 count = 0;
        Entry entries[MaxHandlers]{};
    };

    std::mutex insert_mutex;
    // Readers walk a complete, sorted snapshot. Each insertion fills the
    // next one and publishes it; replaced ones stay intact for readers that
    // may still walk them.
    Snapshot snapshots[MaxHandlers];
    std::atomic<const Snapshot*> current{nullptr};
};

} // namespace Core
