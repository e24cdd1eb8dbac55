#pragma once
// The graphics driver's end-of-pipe events: a game attaches its kernel event
// queue to a GPU interrupt, and every time the command processor raises it a
// GraphicsCore event becomes triggered in that queue.
#include "common/types.h"
#include "core/libraries/kernel/equeue.h"
#include "common/guest_abi.h"

namespace Libraries::GnmDriver {

GUEST_ABI s32 sceGnmAddEqEvent(u64 handle, u64 id, void* udata);
GUEST_ABI s32 sceGnmDeleteEqEvent(u64 handle, u64 id);
GUEST_ABI u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* event);

// Adds the three functions to the GPU side's symbol table under
// "libSceGnmDriver"; part of the graphics driver's registration.
void RegisterEqEventFunctions();

} // namespace Libraries::GnmDriver
