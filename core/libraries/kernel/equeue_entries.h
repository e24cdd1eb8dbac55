/*
 * Declares the guest-callable side of the event queues, in two styles that share the same handles.
 * A queue is created first, events are then added to it by id, and a wait copies the triggered
 * ones into the caller's array, where the getters read single fields. Deleting the queue ends
 * waits still in progress.
 */
#pragma once
// The kernel library's event-queue functions as the game calls them.
#include "common/types.h"
#include "core/libraries/kernel/equeue.h"
#include "common/guest_abi.h"

namespace Libraries::Kernel {

using SceKernelEqueue = u64;

GUEST_ABI s32 posix_kqueue();
GUEST_ABI s32 posix_kevent(s32 handle, const OrbisKernelEvent* changes, s32 change_count,
                           OrbisKernelEvent* events, s32 capacity,
                           const OrbisKernelTimespec* timeout);
GUEST_ABI s32 sceKernelCreateEqueue(SceKernelEqueue* out, const char* name);
GUEST_ABI s32 sceKernelDeleteEqueue(SceKernelEqueue handle);
// A null timeout_us waits without limit. A successful return means that at least one event was
// written and *count says how many.
GUEST_ABI s32 sceKernelWaitEqueue(SceKernelEqueue handle, OrbisKernelEvent* events, s32 capacity,
                                  s32* count, const u32* timeout_us);
GUEST_ABI void* sceKernelGetEventUserData(const OrbisKernelEvent* event);
GUEST_ABI s32 sceKernelAddUserEvent(SceKernelEqueue handle, s32 id);
GUEST_ABI s32 sceKernelAddUserEventEdge(SceKernelEqueue handle, s32 id);
GUEST_ABI s32 sceKernelAddHRTimerEvent(SceKernelEqueue handle, s32 id,
                                       const OrbisKernelTimespec* span, void* udata);
GUEST_ABI s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue handle, s32 id);
// period_us is in microseconds, though the stored event keeps whole milliseconds.
GUEST_ABI s32 sceKernelAddTimerEvent(SceKernelEqueue handle, s32 id, u32 period_us, void* udata);
GUEST_ABI s32 sceKernelDeleteTimerEvent(SceKernelEqueue handle, s32 id);
GUEST_ABI s32 sceKernelTriggerUserEvent(SceKernelEqueue handle, s32 id, void* udata);
GUEST_ABI s32 sceKernelDeleteUserEvent(SceKernelEqueue handle, s32 id);
GUEST_ABI u64 sceKernelGetEventId(const OrbisKernelEvent* event);
GUEST_ABI s32 sceKernelGetEventFilter(const OrbisKernelEvent* event);
GUEST_ABI u64 sceKernelGetEventData(const OrbisKernelEvent* event);

// Adds the 17 functions to the GPU side's symbol table.
void RegisterEventQueue();

} // namespace Libraries::Kernel
