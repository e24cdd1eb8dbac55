#pragma once
// The process-wide dispatcher through which the command processor reports
// GPU interrupts to the guest-facing libraries: one slot per interrupt
// number, each with persistent handlers by owner and a queue of one-shot
// handlers, under its own mutex.
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};

// The enumerator's name; empty for the unnamed numbers.
std::string_view InterruptName(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

class IrqController {
public:
    static constexpr u32 NumSlots = 65;

    // At most one persistent handler per (id, owner); a second one ends the
    // process. A null owner is a valid key.
    void Register(InterruptId id, IrqHandler handler, void* owner);
    // The same, but false (and nothing stored) when the pair has a handler.
    bool TryRegister(InterruptId id, IrqHandler handler, void* owner);
    void Unregister(InterruptId id, void* owner);
    // Removes the owner's persistent handlers from every slot.
    void UnregisterOwner(void* owner);
    // Runs once, at the first signal of id that finds it first in line.
    void RegisterOneShot(InterruptId id, IrqHandler handler);
    // Runs the slot's persistent handlers, then its oldest one-shot handler,
    // on the calling thread with the slot locked.
    void Signal(InterruptId id);

private:
    struct Slot {
        std::unordered_map<void*, IrqHandler> persistent;
        std::deque<IrqHandler> one_shot;
        std::mutex mutex;
    };

    Slot& CheckedSlot(InterruptId id, const char* message);

    std::array<Slot, NumSlots> m_slots;
};

} // namespace Platform
