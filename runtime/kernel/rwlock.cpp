// The guest's reader-writer locks over host ones, with per-lock, per-thread
// holder records so that misuse the host lock cannot see is refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>

#include "host/stop.h"
#include "common/guest_abi.h"
#include "runtime/memory/lowmem.h"
#include "runtime/loader/resolver.h"
#include "runtime/switches.h"
#include "runtime/kernel/sync.h"
#include "runtime/kernel/sync_common.h"

namespace {

using namespace sync_common;

// Gives the guest reader-writer locks whose words name registered objects, each wrapping a host
// rwlock plus a list of per-thread holder records. Lock calls go through Acquire, which checks the
// caller's record under registry_lock, makes the host call with that lock dropped, then takes it
// again to book the result. Unlock and destroy do all their work under registry_lock and consult
// the same records. A word of 0 becomes a real lock on its first acquire, and a destroyed one is
// refused until it is initialised again.
constexpr uint64_t kDestroyed = 1;
constexpr const char* kStop = "STOP: unmapped rwlock error %d\n";

// One thread's standing on one lock. It exists only while reads, write or pending is nonzero, so a
// non-empty list means the lock is held or being acquired.
struct holder {
    pthread_t thread;
    int32_t reads;
    int32_t write;
    // Acquire calls of this thread between their two locked sections; nonzero keeps the record
    // from being freed while Acquire still points to it.
    int32_t pending;
    holder* next;
};

struct rw_object {
    pthread_rwlock_t host;
    holder* holders;
    int32_t pending;
    rw_object* next;
};

std::mutex registry_lock;
// Guest words are compared with the addresses in this list and never followed first, so a stale or
// made-up value is refused without being read. registry_lock guards the list, the holder records
// and the counters below.
rw_object* registry = nullptr;
std::size_t created = 0, reads = 0, writes = 0, unlocks = 0;

enum Mode { kRead, kWrite, kTryRead, kTryWrite, kTimedRead, kTimedWrite };

constinit Switches::Flag move_to_front{"TARVEX_RWLOCK_FRONT", Switches::Rule::OffOnZero};

bool MoveToFront() {
    return move_to_front.On();
}

// Acquire and rw_unlock pass their result through here on success too, so host_error may be 0.
int32_t Err(int host_error) {
    if (host_error == ETIMEDOUT) {
        return kTimedOut;
    }
    return HostError(host_error, kStop);
}

uint64_t Load(const uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
void Store(uint64_t* word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// registry_lock held.
rw_object* FindLocked(uint64_t value) {
    rw_object* previous = nullptr;
    for (rw_object* o = registry; o != nullptr; previous = o, o = o->next) {
        if (reinterpret_cast<uint64_t>(o) == value) {
            if (previous != nullptr && MoveToFront()) {
                // With a list A, B, C, finding C links B to the end, C to A and makes C the head:
                // C, A, B. A hit on the head has no previous entry and needs no move.
                previous->next = o->next;
                o->next = registry;
                registry = o;
            }
            return o;
        }
    }
    return nullptr;
}

// registry_lock held.
int32_t CreateLocked(uint64_t* word) {
    void* memory = runtime_low_alloc(sizeof(rw_object));
    if (memory == nullptr) {
        return kNoMem;
    }
    auto* o = new (memory) rw_object{};
    // On failure the object is freed before it was linked or stored, so the guest word keeps its
    // old value.
    const int r = pthread_rwlock_init(&o->host, nullptr);
    if (r != 0) {
        runtime_low_free(o);
        return Err(r);
    }
    o->next = registry;
    registry = o;
    Store(word, reinterpret_cast<uint64_t>(o));
    ++created;
    return 0;
}

holder* FindHolder(rw_object* o, pthread_t self, holder*** link_out = nullptr) {
    for (holder** link = &o->holders; *link != nullptr; link = &(*link)->next) {
        if (pthread_equal((*link)->thread, self)) {
            if (link_out != nullptr) {
                *link_out = link;
            }
            return *link;
        }
    }
    return nullptr;
}

// registry_lock held. The record may be gone on return, so callers must not touch h afterwards.
void FreeIfEmpty(rw_object* o, holder* h) {
    if (h->reads != 0 || h->write != 0 || h->pending != 0) {
        return;
    }
    for (holder** link = &o->holders; *link != nullptr; link = &(*link)->next) {
        if (*link == h) {
            *link = h->next;
            std::free(h);
            return;
        }
    }
}

int32_t Acquire(uint64_t* word, Mode mode, const timespec* time) {
    if (word == nullptr) {
        return kInval;
    }
    const bool want_read = mode == kRead || mode == kTryRead || mode == kTimedRead;
    const bool is_try = mode == kTryRead || mode == kTryWrite;
    const pthread_t self = pthread_self();
    rw_object* o = nullptr;
    holder* h = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        // Tested under registry_lock, so two threads racing on a fresh word end up with one
        // object. A destroyed word is not 0 and fails the lookup below.
        if (Load(word) == 0) {
            if (const int32_t r = CreateLocked(word)) {
                return r;
            }
        }
        o = FindLocked(Load(word));
        if (o == nullptr) {
            return kInval;
        }
        h = FindHolder(o, self);
        // A request that the caller's own hold would block is refused at once, even a timed one. A
        // thread with two reads that asks to write gets kDeadlock, or kBusy from a try; another
        // read is let through.
        const int32_t fail = is_try ? kBusy : kDeadlock;
        if (h == nullptr) {
            h = static_cast<holder*>(std::calloc(1, sizeof(holder)));
            if (h == nullptr) {
                return kNoMem;
            }
            h->thread = self;
            h->next = o->holders;
            o->holders = h;
        } else if (h->write) {
            return fail;
        } else if (want_read && h->reads == INT32_MAX) {
            return kAgain;
        } else if (!want_read && h->reads > 0) {
            return fail;
        }
        // Counted before the registry lock is dropped: the object's count makes rw_destroy answer
        // busy, and the holder's count keeps h alive. The host call must run unlocked, because a
        // waiter holding registry_lock would keep the owner from ever reaching its unlock.
        ++o->pending;
        ++h->pending;
    }
    int r = 0;
    switch (mode) {
    case kRead:
        r = pthread_rwlock_rdlock(&o->host);
        break;
    case kWrite:
        r = pthread_rwlock_wrlock(&o->host);
        break;
    case kTryRead:
        r = pthread_rwlock_tryrdlock(&o->host);
        break;
    case kTryWrite:
        r = pthread_rwlock_trywrlock(&o->host);
        break;
    case kTimedRead:
    case kTimedWrite:
        // Trying first means a free lock is taken whatever the time says; a null or malformed time
        // is an error only when the call would have to wait. The deadline is absolute, as the
        // host's timed calls expect.
        r = want_read ? pthread_rwlock_tryrdlock(&o->host) : pthread_rwlock_trywrlock(&o->host);
        if (r == EBUSY) {
            if (time == nullptr || time->tv_nsec < 0 || time->tv_nsec > 999999999) {
                r = EINVAL;
            } else {
                r = want_read ? pthread_rwlock_timedrdlock(&o->host, time)
                              : pthread_rwlock_timedwrlock(&o->host, time);
            }
        }
        break;
    }
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        --o->pending;
        --h->pending;
        if (r == 0) {
            if (want_read) {
                ++h->reads;
                ++reads;
            } else {
                h->write = 1;
                ++writes;
            }
        }
        // After a failed attempt by a thread that holds nothing, all three counts are back at 0
        // and the record goes away.
        FreeIfEmpty(o, h);
    }
    return Err(r);
}

GUEST_ABI int32_t rw_init(uint64_t* lock, void* const* attr, const char*) {
    if (lock == nullptr) {
        return kInval;
    }
    if (attr != nullptr) {
        // A null attr means defaults; a variable holding null is an invalid argument, and any
        // other attribute object goes to Host::Stop.
        if (*attr == nullptr) {
            return kInval;
        }
        Host::Stop({Host::ExitCode::Limit},
                   "STOP: non-default PS4 rwlock attributes are not implemented\n");
    }
    std::lock_guard<std::mutex> guard(registry_lock);
    return CreateLocked(lock);
}

GUEST_ABI int32_t rw_destroy(uint64_t* lock) {
    if (lock == nullptr) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(registry_lock);
    const uint64_t value = Load(lock);
    // A word never used has no object to free and stays 0, so it can still be locked later.
    if (value == 0) {
        return 0;
    }
    rw_object* o = FindLocked(value);
    if (o == nullptr) {
        return kInval;
    }
    if (o->pending != 0 || o->holders != nullptr) {
        return kBusy;
    }
    const int r = pthread_rwlock_destroy(&o->host);
    if (r != 0) {
        return Err(r);
    }
    // Unlinked before it is freed, since FindLocked reads the next pointer of the entries it
    // passes.
    for (rw_object** link = &registry; *link != nullptr; link = &(*link)->next) {
        if (*link == o) {
            *link = o->next;
            break;
        }
    }
    runtime_low_free(o);
    Store(lock, kDestroyed);
    return 0;
}

GUEST_ABI int32_t rw_unlock(uint64_t* lock) {
    if (lock == nullptr) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(registry_lock);
    const uint64_t value = Load(lock);
    if (value <= kDestroyed) {
        return kInval;
    }
    rw_object* o = FindLocked(value);
    if (o == nullptr) {
        return kInval;
    }
    holder* h = FindHolder(o, pthread_self());
    // The host unlock does not report a caller that holds nothing, so the record decides.
    if (h == nullptr || (h->reads == 0 && h->write == 0)) {
        return kPerm;
    }
    // Unlocking never waits, so it may run under the registry lock.
    const int r = pthread_rwlock_unlock(&o->host);
    if (r == 0) {
        // Acquire never lets one thread have reads and a write together, so the write flag alone
        // tells which kind was released.
        if (h->write) {
            h->write = 0;
        } else {
            --h->reads;
        }
        ++unlocks;
        FreeIfEmpty(o, h);
    }
    return Err(r);
}

GUEST_ABI int32_t rw_read(uint64_t* lock) {
    return Acquire(lock, kRead, nullptr);
}
GUEST_ABI int32_t rw_write(uint64_t* lock) {
    return Acquire(lock, kWrite, nullptr);
}
GUEST_ABI int32_t rw_tryread(uint64_t* lock) {
    return Acquire(lock, kTryRead, nullptr);
}
GUEST_ABI int32_t rw_trywrite(uint64_t* lock) {
    return Acquire(lock, kTryWrite, nullptr);
}
GUEST_ABI int32_t rw_timedread(uint64_t* lock, const timespec* time) {
    return Acquire(lock, kTimedRead, time);
}
GUEST_ABI int32_t rw_timedwrite(uint64_t* lock, const timespec* time) {
    return Acquire(lock, kTimedWrite, time);
}

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export kTable[] = {
    {"6ULAa0fq4jA#libkernel", H(rw_init)},       {"BB+kb08Tl9A#libkernel", H(rw_destroy)},
    {"Ox9i0c7L5w0#libkernel", H(rw_read)},       {"mqdNorrB+gI#libkernel", H(rw_write)},
    {"XD3mDeybCnk#libkernel", H(rw_tryread)},    {"bIHoZCTomsI#libkernel", H(rw_trywrite)},
    {"+L98PIbGttk#libkernel", H(rw_unlock)},     {"iPtZRWICjrM#libkernel", H(rw_timedread)},
    {"adh--6nIqTk#libkernel", H(rw_timedwrite)},
};
#undef H

} // namespace

void* runtime_rwlock_resolve(const char* import_name) {
    return runtime_find_import(kTable, sizeof(kTable) / sizeof(kTable[0]), import_name);
}

void runtime_rwlock_report() {
    // The counters are plain integers, so they are read under the lock that guards their updates.
    std::lock_guard<std::mutex> guard(registry_lock);
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created,
                reads, writes, unlocks);
}
