#include "core/libraries/gnmdriver/gnm_eq_events.h"

#include <algorithm>
#include <memory>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/irq_controller.h"
#include "gpu/shim/symbols.h"

namespace Libraries::GnmDriver {

namespace {

using Kernel::Filter;
using Platform::InterruptId;

constexpr s32 kBadHandle = static_cast<s32>(0x80020009);

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// Ids past the last slot stay past it (the controller refuses them) rather
// than wrapping into a valid slot.
InterruptId IrqOf(u64 id) {
    return static_cast<InterruptId>(std::min<u64>(id, UINT32_MAX));
}

// Compute releases and end of pipe trigger the queue; other interrupts
// attached this way (a flip, say) deliver nothing.
bool Triggers(u64 id) {
    return id < 7 || id == static_cast<u64>(InterruptId::GfxEop);
}

// A deleted queue takes its attachments with it, so no later signal can reach
// it and a new queue at the same address can attach again.
void DetachQueue(Kernel::EqueueInternal* queue) {
    Irq().UnregisterOwner(queue);
}

Platform::IrqHandler MakeHandler(u64 id, std::weak_ptr<Kernel::EqueueInternal> queue) {
    return [id, queue](InterruptId irq) {
        ASSERT_MSG(static_cast<u32>(irq) == static_cast<u32>(id), "An unexpected IRQ occured");
        if (!Triggers(id)) {
            return;
        }
        if (const auto target = queue.lock()) {
            target->TriggerEvent(id, Filter::GraphicsCore, id);
        }
    };
}

} // namespace

GUEST_ABI s32 sceGnmAddEqEvent(u64 handle, u64 id, void* udata) {
    LOG_TRACE("Lib.GnmDriver", "called");
    const Kernel::EqueueHandle queue = Kernel::GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    Kernel::SetEqueueDeleteHook(DetachQueue);
    const Kernel::OrbisKernelEvent event{.ident = id,
                                         .filter = Filter::GraphicsCore,
                                         .flags = Kernel::EV_ADD,
                                         .fflags = 0,
                                         .data = id,
                                         .udata = udata};
    queue->AddEvent(event);
    // Attaching the same queue to the same id again only refreshed udata.
    Irq().TryRegister(IrqOf(id), MakeHandler(id, queue), queue.get());
    return 0;
}

GUEST_ABI s32 sceGnmDeleteEqEvent(u64 handle, u64 id) {
    LOG_TRACE("Lib.GnmDriver", "called");
    const Kernel::EqueueHandle queue = Kernel::GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    queue->RemoveEvent(id, Filter::GraphicsCore);
    Irq().Unregister(IrqOf(id), queue.get());
    return 0;
}

GUEST_ABI u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* event) {
    LOG_TRACE("Lib.GnmDriver", "called");
    ASSERT(event != nullptr);
    return event->data;
}

void RegisterEqEventFunctions() {
    using Core::Loader::FunctionAddress;
    static const Core::Loader::FunctionEntry entries[] = {
        {"b0xyllnVY-I", FunctionAddress(&sceGnmAddEqEvent)},
        {"PVT+fuoS9gU", FunctionAddress(&sceGnmDeleteEqEvent)},
        {"UoYY0DWMC0U", FunctionAddress(&sceGnmGetEqEventType)},
    };
    Core::Loader::AddFunctions(entries, "libSceGnmDriver", "libSceGnmDriver");
}

} // namespace Libraries::GnmDriver
