// The guest's thread interface: attribute objects, create, join, detach,
// exit, yield, priority, affinity, rename and equality, in the console's
// form and (where imported) the POSIX form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "host/stop.h"
#include "host/thread_name.h"
#include "runtime/kernel/errno.h"
#include "common/guest_abi.h"
#include "runtime/memory/lowmem.h"
#include "runtime/loader/resolver.h"
#include "runtime/kernel/thread.h"
#include "runtime/kernel/thread_internal.h"

namespace {

using namespace thread_internal;
using guard_t = std::lock_guard<std::mutex>;

// The low 16 bits of each code are the plain error number that Posix() returns: 0x16 is 22, 0x0C
// is 12, 3 is 3 and 0x0B is 11. They are the console's numbers, so the host's errno macros must
// not replace them; Linux, for one, has 35 for a deadlock.
constexpr int32_t kInval = static_cast<int32_t>(0x80020016);
constexpr int32_t kNoMem = static_cast<int32_t>(0x8002000C);
constexpr int32_t kNoThread = static_cast<int32_t>(0x80020003);
constexpr int32_t kDeadlock = static_cast<int32_t>(0x8002000B);

// Turns 0x80020016 into 0x16, that is 22, and leaves 0 as 0, so one implementation serves both
// forms of a call.
int32_t Posix(int32_t sce) {
    return sce & 0xFFFF;
}

// Runs f(attr object) under the lock after the attribute lookup.
template <typename F>
int32_t WithAttr(void* const* attr, F&& f) {
    // The lock stays held while f runs, so attr_destroy cannot unlink and free the object under
    // it. The mutex is not recursive: f must not call WithAttr, WithThread or anything else that
    // takes Lock().
    guard_t guard(Lock());
    guest_thread_attr* a = FindAttrLocked(attr);
    if (a == nullptr) {
        return kInval;
    }
    return f(a->content);
}

template <typename F>
int32_t WithThread(const void* thread, F&& f) {
    // Even a plain getter needs the lock, because FindLocked may move the record to the head of
    // the list. Records are never freed, so f may keep the address of its argument for use after
    // the lock is gone; thread_detach does so.
    guard_t guard(Lock());
    guest_thread* t = FindLocked(thread);
    if (t == nullptr) {
        return kNoThread;
    }
    return f(*t);
}

GUEST_ABI void* thread_self() {
    // On a thread that has no record yet this call makes and attaches one, so host threads get a
    // handle too.
    return runtime_thread_current();
}

GUEST_ABI int* guest_error() {
    return runtime_errno();
}

GUEST_ABI int32_t attr_init(void** attr) {
    if (attr == nullptr) {
        return kInval;
    }
    auto* a = static_cast<guest_thread_attr*>(runtime_low_alloc(sizeof(guest_thread_attr)));
    if (a == nullptr) {
        return kNoMem;
    }
    // The content is filled in before the object goes on the list, so a lookup from another thread
    // cannot meet a half-made one.
    a->content = AttrInitDefaults();
    {
        guard_t guard(Lock());
        PushAttrLocked(a);
    }
    *attr = a;
    return 0;
}

// Unlinks the object and clears its magic under the lock, then frees it outside. By then no lookup
// can hand it out, and a WithAttr call that was using it has finished.
GUEST_ABI int32_t attr_destroy(void** attr) {
    guest_thread_attr* a = nullptr;
    {
        guard_t guard(Lock());
        a = FindAttrLocked(attr);
        if (a == nullptr) {
            return kInval;
        }
        RemoveAttrLocked(a);
        a->content.magic = 0;
    }
    runtime_low_free(a);
    *attr = nullptr;
    return 0;
}

// Copies a thread's attributes into an existing attribute object. Both lookups share one lock, and
// the attribute is looked up first, so two bad arguments give kInval and not kNoThread.
GUEST_ABI int32_t attr_get(void* thread, void** attr) {
    guard_t guard(Lock());
    guest_thread_attr* a = FindAttrLocked(attr);
    if (a == nullptr) {
        return kInval;
    }
    guest_thread* t = FindLocked(thread);
    if (t == nullptr) {
        return kNoThread;
    }
    // The copy brings the record's own magic and detach state with it, so both are set again.
    // thread_detach changes only the record's detached field: a thread created joinable and
    // detached later still has detach_state 0 in its attributes, but must be reported as 1.
    a->content = t->attributes;
    a->content.magic = kThreadAttrMagic;
    a->content.detach_state = t->detached;
    return 0;
}

GUEST_ABI int32_t attr_affinity(void** attr, uint64_t* mask) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (mask == nullptr) {
            return kInval;
        }
        *mask = c.affinity;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_stack(void** attr, uint64_t size) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        // The minimum is 16 KiB: 16383 is refused and 16384 is stored as given, without rounding.
        if (size < 16 * 1024) {
            return kInval;
        }
        c.stack_size = size;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_detach(void** attr, int32_t state) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        // 0 is joinable and 1 is detached, the same values as the record's detached field, which
        // attr_get copies here.
        if (state != 0 && state != 1) {
            return kInval;
        }
        c.detach_state = state;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_policy(void** attr, int32_t policy) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (policy < 1 || policy > 3) {
            return kInval;
        }
        c.policy = policy;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_param(void** attr, const int32_t* param) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (param == nullptr) {
            return kInval;
        }
        // Only the first 32-bit value behind param is read, and the number is stored without a
        // range check.
        c.priority = *param;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_affinity(void** attr, uint64_t mask) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        c.affinity = mask;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_inherit(void** attr, int32_t value) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        // Just these two values are accepted; 1 to 3 are refused although they lie between them.
        if (value != 0 && value != 4) {
            return kInval;
        }
        c.inherit = value;
        return 0;
    });
}

GUEST_ABI int32_t attr_get_detach(void** attr, int32_t* state) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (state == nullptr) {
            return kInval;
        }
        *state = c.detach_state;
        return 0;
    });
}

GUEST_ABI int32_t attr_get_stack(void** attr, uint64_t* size) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (size == nullptr) {
            return kInval;
        }
        *size = c.stack_size;
        return 0;
    });
}

GUEST_ABI int32_t attr_get_param(void** attr, int32_t* param) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        if (param == nullptr) {
            return kInval;
        }
        *param = c.priority;
        return 0;
    });
}

GUEST_ABI int32_t attr_set_guard(void** attr, uint64_t size) {
    return WithAttr(attr, [&](guest_thread_attr_content& c) {
        c.guard_size = size;
        return 0;
    });
}

GUEST_ABI int32_t thread_create(guest_thread** out, void* const* attr, uint64_t entry,
                                uint64_t argument, const char* name) {
    return runtime_thread_create(out, attr, entry, argument, name);
}

GUEST_ABI int32_t thread_join(void* thread, uint64_t* value) {
    // Fetched before the lock is taken, since first use makes and attaches a record, and that is
    // no work to do while holding the mutex that guards the thread list.
    guest_thread* self = runtime_thread_current();
    guest_thread* t = nullptr;
    pthread_t host;
    {
        guard_t guard(Lock());
        t = FindLocked(thread);
        // A host-owned thread counts as unknown here: the guest did not create it and cannot wait
        // for its end.
        if (t == nullptr || t->host_thread) {
            return kNoThread;
        }
        if (t == self) {
            return kDeadlock;
        }
        if (t->detached || t->joined) {
            return kInval;
        }
        // Setting the flag under the lock claims the join. A second joiner finds it set and gets
        // kInval, so pthread_join runs once for each host thread, as POSIX demands. The lock is
        // dropped before the wait; otherwise a target that itself calls into this interface could
        // never finish.
        t->joined = 1;
    }
    // The new thread can be known to the guest while its creator is still inside the host's thread
    // creation, so host must not be read before this wait returns.
    runtime_thread_wait_host(t);
    host = t->host;
    const uint64_t stamp = runtime_wait_begin();
    const int r = pthread_join(host, nullptr);
    if (r != 0) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: host pthread_join failed: %d\n", r);
    }
    runtime_wait_end("thread join", stamp, t->name, 0);
    // pthread_join orders the thread's last writes before this read, so result is final and needs
    // no lock. The record outlives the thread.
    if (value != nullptr) {
        *value = t->result;
    }
    CountJoined();
    return 0;
}

// Marks the record under the lock and detaches the host thread after it, because waiting for the
// host handle may block. A second detach gets kInval, as does a join that comes after the flag is
// set.
GUEST_ABI int32_t thread_detach(void* thread) {
    guest_thread* record = nullptr;
    const int32_t r = WithThread(thread, [&](guest_thread& t) {
        if (t.detached) {
            return kInval;
        }
        t.detached = 1;
        record = &t;
        return 0;
    });
    // record is set only when the lookup and the check succeed, so r must be tested first.
    // Host-owned threads get the flag alone; their pthread is left as it is.
    if (r == 0 && !record->host_thread) {
        runtime_thread_wait_host(record);
        pthread_detach(record->host);
    }
    return r;
}

[[noreturn]] GUEST_ABI void thread_exit(uint64_t value) {
    guest_thread* self = runtime_thread_current();
    if (self->host_thread) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: pthread_exit on host-owned/main thread\n");
    }
    // The result is stored first because the jump does not come back; thread_join hands it out
    // later. The jump runs no destructors of the frames it leaves, so no lock guard may be alive
    // here.
    self->result = value;
    port_longjmp(&self->exit_jump, 1);
}

GUEST_ABI int32_t thread_yield() {
    sched_yield();
    return 0;
}

GUEST_ABI int32_t thread_get_prio(void* thread, int32_t* priority) {
    return WithThread(thread, [&](guest_thread& t) {
        if (priority == nullptr) {
            return kInval;
        }
        *priority = t.attributes.priority;
        return 0;
    });
}

GUEST_ABI int32_t thread_set_prio(void* thread, int32_t priority) {
    return WithThread(thread, [&](guest_thread& t) {
        // Changes the record only. No host scheduling call follows; thread_get_prio and attr_get
        // report the value back.
        t.attributes.priority = priority;
        return 0;
    });
}

GUEST_ABI int32_t thread_get_affinity(void* thread, uint64_t* mask) {
    return WithThread(thread, [&](guest_thread& t) {
        if (mask == nullptr) {
            return kInval;
        }
        *mask = t.attributes.affinity;
        return 0;
    });
}

GUEST_ABI int32_t thread_set_affinity(void* thread, uint64_t mask) {
    return WithThread(thread, [&](guest_thread& t) {
        // As with the priority, the mask is recorded for later queries and not applied to the host
        // thread here.
        t.attributes.affinity = mask;
        return 0;
    });
}

GUEST_ABI int32_t thread_rename(void* thread, const char* name) {
    guest_thread* self = runtime_thread_current();
    bool own = false;
    const int32_t r = WithThread(thread, [&](guest_thread& t) {
        if (name == nullptr) {
            return kInval;
        }
        // The field holds 32 bytes, so a 40-character name keeps its first 31. strncpy writes no
        // terminator when the name fills the space, hence the next line.
        std::strncpy(t.name, name, sizeof(t.name) - 1);
        t.name[sizeof(t.name) - 1] = '\0';
        own = &t == self;
        return 0;
    });
    // Both calls below act on the calling thread, so they run only when a thread renames itself.
    // Renaming another thread changes just its record's name.
    if (r == 0 && own) {
        Host::SetCurrentThreadName(self->name); // the kernel keeps 15 bytes of it
        runtime_thread_describe_self();
    }
    return r;
}

GUEST_ABI int32_t thread_equal(void* a, void* b) {
    // Compares the handles without a lookup, so no lock is needed and unknown handles can be
    // compared too.
    return a == b ? 1 : 0;
}

GUEST_ABI int32_t posix_attr_init(void** attr) {
    return Posix(attr_init(attr));
}
GUEST_ABI int32_t posix_attr_destroy(void** attr) {
    return Posix(attr_destroy(attr));
}
GUEST_ABI int32_t posix_attr_set_detach(void** attr, int32_t state) {
    return Posix(attr_set_detach(attr, state));
}
GUEST_ABI int32_t posix_attr_set_stack(void** attr, uint64_t size) {
    return Posix(attr_set_stack(attr, size));
}
GUEST_ABI int32_t posix_attr_set_param(void** attr, const int32_t* param) {
    return Posix(attr_set_param(attr, param));
}
GUEST_ABI int32_t posix_create(guest_thread** out, void* const* attr, uint64_t entry,
                               uint64_t argument) {
    // This form has no name argument. A null name would make the thread "guest", so a name of its
    // own is passed.
    return Posix(runtime_thread_create(out, attr, entry, argument, "posix"));
}
GUEST_ABI int32_t posix_create_name(guest_thread** out, void* const* attr, uint64_t entry,
                                    uint64_t argument, const char* name) {
    return Posix(runtime_thread_create(out, attr, entry, argument, name));
}
GUEST_ABI int32_t posix_join(void* thread, uint64_t* value) {
    return Posix(thread_join(thread, value));
}

#define H(f) reinterpret_cast<void*>(&f)
// The casts drop the handlers' types, so nothing checks that a signature fits what the guest
// passes; each handler must be GUEST_ABI and take the guest's arguments. thread_exit serves two
// names unchanged, since it never returns a code to convert.
const runtime_export kTable[] = {
    {"aI+OeCz8xrQ#libkernel", H(thread_self)},
    {"EotR8a3ASf4#libkernel", H(thread_self)},
    {"9BcDykPmo1I#libkernel", H(guest_error)},
    {"nsYoNRywwNg#libkernel", H(attr_init)},
    {"62KCwEMmzcM#libkernel", H(attr_destroy)},
    {"x1X76arYMxU#libkernel", H(attr_get)},
    {"8+s5BzZjxSg#libkernel", H(attr_affinity)},
    {"UTXzJbWhhTE#libkernel", H(attr_set_stack)},
    {"-Wreprtu0Qs#libkernel", H(attr_set_detach)},
    {"4+h9EzwKF4I#libkernel", H(attr_set_policy)},
    {"DzES9hQF4f4#libkernel", H(attr_set_param)},
    {"3qxgM4ezETA#libkernel", H(attr_set_affinity)},
    {"eXbUSpEaTsA#libkernel", H(attr_set_inherit)},
    {"JaRMy+QcpeU#libkernel", H(attr_get_detach)},
    {"-fA+7ZlGDQs#libkernel", H(attr_get_stack)},
    {"FXPWHNk8Of0#libkernel", H(attr_get_param)},
    {"El+cQ20DynU#libkernel", H(attr_set_guard)},
    {"6UgtwV+0zb4#libkernel", H(thread_create)},
    {"onNY9Byn-W8#libkernel", H(thread_join)},
    {"4qGrR6eoP9Y#libkernel", H(thread_detach)},
    {"3kg7rT0NQIs#libkernel", H(thread_exit)},
    {"T72hz6ffq08#libkernel", H(thread_yield)},
    {"1tKyG7RlMJo#libkernel", H(thread_get_prio)},
    {"W0Hpm2X0uPE#libkernel", H(thread_set_prio)},
    {"bt3CTBKmGyI#libkernel", H(thread_set_affinity)},
    {"rcrVFJsQWRY#libkernel", H(thread_get_affinity)},
    {"GBUY7ywdULE#libkernel", H(thread_rename)},
    {"3PtV6p3QNX4#libkernel", H(thread_equal)},
    {"wtkt-teR1so#libkernel", H(posix_attr_init)},
    {"zHchY8ft5pk#libkernel", H(posix_attr_destroy)},
    {"E+tyo3lp5Lw#libkernel", H(posix_attr_set_detach)},
    {"2Q0z6rnBrTE#libkernel", H(posix_attr_set_stack)},
    {"euKRgm0Vn2M#libkernel", H(posix_attr_set_param)},
    {"OxhIB8LB-PQ#libkernel", H(posix_create)},
    {"Jmi+9w9u0E4#libkernel", H(posix_create_name)},
    {"h9CcP3J0oVM#libkernel", H(posix_join)},
    {"FJrT5LuUBAU#libkernel", H(thread_exit)},
};
#undef H
// Catches an entry lost or added by accident; change the count together with the table.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 37);

} // namespace

void* runtime_thread_resolve(const char* import_name) {
    return runtime_find_import(kTable, sizeof(kTable) / sizeof(kTable[0]), import_name);
}
