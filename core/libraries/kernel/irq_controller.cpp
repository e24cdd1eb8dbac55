/*
 * Routes each interrupt number to its slot and runs the handlers stored there on the signalling
 * thread. Registration and signalling of one number exclude each other through the slot's mutex,
 * while different numbers proceed independently. Because that mutex is not recursive and stays
 * locked while handlers run, a handler must not register, unregister or signal on its own number.
 */
#include "core/libraries/kernel/irq_controller.h"

#include <utility>

#include "common/assert.h"
#include "common/log.h"

namespace Platform {

namespace {

// Numbers 7 and 10 to 63 have slots but no name, so InterruptName gives an empty view for them.
constexpr std::pair<InterruptId, std::string_view> kNames[] = {
    {InterruptId::Compute0RelMem, "Compute0RelMem"},
    {InterruptId::Compute1RelMem, "Compute1RelMem"},
    {InterruptId::Compute2RelMem, "Compute2RelMem"},
    {InterruptId::Compute3RelMem, "Compute3RelMem"},
    {InterruptId::Compute4RelMem, "Compute4RelMem"},
    {InterruptId::Compute5RelMem, "Compute5RelMem"},
    {InterruptId::Compute6RelMem, "Compute6RelMem"},
    {InterruptId::GfxFlip, "GfxFlip"},
    {InterruptId::GpuIdle, "GpuIdle"},
    {InterruptId::GfxEop, "GfxEop"},
};

} // namespace

std::string_view InterruptName(InterruptId id) {
    for (const auto& [value, name] : kNames) {
        if (value == id) {
            return name;
        }
    }
    return {};
}

// The check has to come before the indexing. With 65 slots, GfxEop (64) is the last number that
// passes.
IrqController::Slot& IrqController::CheckedSlot(InterruptId id, const char* message) {
    ASSERT_MSG(static_cast<u32>(id) < NumSlots, "{}", message);
    return m_slots[static_cast<u32>(id)];
}

void IrqController::Register(InterruptId id, IrqHandler handler, void* owner) {
    Slot& slot = CheckedSlot(id, "Invalid IRQ number");
    std::scoped_lock lock{slot.mutex};
    const bool added = slot.persistent.try_emplace(owner, std::move(handler)).second;
    ASSERT_MSG(added, "The handler is already registered!");
}

bool IrqController::TryRegister(InterruptId id, IrqHandler handler, void* owner) {
    Slot& slot = CheckedSlot(id, "Invalid IRQ number");
    std::scoped_lock lock{slot.mutex};
    // When the owner already has a handler, try_emplace keeps the old one and the new one is
    // dropped.
    return slot.persistent.try_emplace(owner, std::move(handler)).second;
}

// Waits for a Signal in progress on this number, so once it returns the owner's handler is no
// longer running there. An owner without a handler is no error.
void IrqController::Unregister(InterruptId id, void* owner) {
    Slot& slot = CheckedSlot(id, "Invalid IRQ number");
    std::scoped_lock lock{slot.mutex};
    slot.persistent.erase(owner);
}

void IrqController::UnregisterOwner(void* owner) {
    // Locks one slot at a time, so signals on the other numbers are not held up.
    for (Slot& slot : m_slots) {
        std::scoped_lock lock{slot.mutex};
        slot.persistent.erase(owner);
    }
}

void IrqController::RegisterOneShot(InterruptId id, IrqHandler handler) {
    // Checked like the others: an id past the last slot would write outside
    // the slot array.
    Slot& slot = CheckedSlot(id, "Invalid IRQ number");
    std::scoped_lock lock{slot.mutex};
    slot.one_shot.push_back(std::move(handler));
}

void IrqController::Signal(InterruptId id) {
    Slot& slot = CheckedSlot(id, "Unexpected IRQ signaled");
    std::scoped_lock lock{slot.mutex};
    LOG_TRACE("Core", "IRQ signaled: {}", InterruptName(id));
    // The map is unordered, so handlers of different owners must not rely on running in a
    // particular order.
    for (const auto& [owner, handler] : slot.persistent) {
        handler(id);
    }
    // One signal uses up one one-shot handler: three queued handlers need three signals.
    if (!slot.one_shot.empty()) {
        // Destroyed right after it has run.
        const IrqHandler handler = std::move(slot.one_shot.front());
        slot.one_shot.pop_front();
        handler(id);
    }
}

} // namespace Platform
