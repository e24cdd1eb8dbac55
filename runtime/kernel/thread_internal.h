#pragma once
// Shared between the thread module and the guest thread interface: the
// module lock, the thread list and the attribute list.
#include <cstddef>
#include <mutex>

#include "runtime/kernel/thread.h"

struct guest_thread_attr {
    guest_thread_attr_content content;
    guest_thread_attr* next;
};

namespace thread_internal {

// Guards the thread list and the attribute list.
std::mutex& Lock();
// The record of a handle in the thread list, or null; moves it to the head
// unless TARVEX_THREAD_FRONT turned that off. Lock() must be held.
guest_thread* FindLocked(const void* handle);
// The attribute object registered under the guest's variable, or null.
// Lock() must be held.
guest_thread_attr* FindAttrLocked(void* const* variable);
void PushAttrLocked(guest_thread_attr* attr);
bool RemoveAttrLocked(guest_thread_attr* attr);
void CountJoined(); // needs no lock
// The defaults of an attribute made by the init functions.
guest_thread_attr_content AttrInitDefaults();

} // namespace thread_internal
