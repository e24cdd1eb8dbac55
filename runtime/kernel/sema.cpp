// The guest's kernel counting semaphores: small integer ids, a FIFO waiter
// queue under one module mutex, and one host condition per waiter so that
// the signaller decides who gets the units.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "host/stop.h"
#include "common/guest_abi.h"
#include "runtime/loader/resolver.h"
#include "runtime/switches.h"
#include "runtime/kernel/sync.h"
#include "runtime/kernel/sync_common.h"
#include "runtime/kernel/thread.h"

namespace {

using namespace sync_common;

// The node lives on the blocked thread's own stack. It stays valid for wakers because they unlink
// and signal it with the lock held, and its owner cannot leave WaitCount without retaking that
// lock.
struct waiter {
    int32_t need;
    int32_t result;
    int32_t done;
    pthread_cond_t cond;
    waiter* next;
};

// Here users counts the threads that queued and have not yet left WaitCount. While it is above
// zero, a deleted semaphore stays allocated, since those threads still read it after waking. The
// count stays within 0 to maximum.
struct semaphore {
    uint32_t id;
    uint32_t attribute;
    int32_t count;
    int32_t initial;
    int32_t maximum;
    int32_t users;
    int32_t deleted;
    waiter* queue;
    semaphore* next;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
semaphore* registry = nullptr;
uint32_t next_id = 1;
std::size_t created = 0, deleted = 0, acquired = 0, signaled = 0, timed_out = 0;

struct Guard {
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
};

[[noreturn]] void HostFailure(int error) {
    Host::Stop({Host::ExitCode::Limit}, "STOP: semaphore host error %d\n", error);
}

constinit Switches::Flag trace_waits{"TARVEX_TRACE_SEMA", Switches::Rule::AnyValue};
constinit Switches::Flag move_to_front{"TARVEX_SEMA_FRONT", Switches::Rule::OffOnZero};

bool MoveToFront() {
    return move_to_front.On();
}

// lock held.
semaphore* FindLocked(uint32_t id, bool move) {
    semaphore* previous = nullptr;
    for (semaphore* s = registry; s != nullptr; previous = s, s = s->next) {
        if (s->id == id) {
            if (move && previous != nullptr && MoveToFront()) {
                previous->next = s->next;
                s->next = registry;
                registry = s;
            }
            return s;
        }
    }
    return nullptr;
}

// lock held: hands the waiter its result and wakes it.
void Wake(waiter* w, int32_t result) {
    w->result = result;
    w->done = 1;
    if (const int r = pthread_cond_signal(&w->cond)) {
        HostFailure(r);
    }
}

// lock held: wakes and unlinks every queued waiter; returns their number.
int32_t WakeAll(semaphore* s, int32_t result) {
    int32_t n = 0;
    // Each node is unlinked before it is woken, so the loop ends with an empty queue.
    while (waiter* w = s->queue) {
        s->queue = w->next;
        Wake(w, result);
        ++n;
    }
    return n;
}

// Walking the links rather than the nodes lets the head be removed like any other entry. A waiter
// that is no longer queued is ignored.
void Unlink(semaphore* s, waiter* w) {
    for (waiter** link = &s->queue; *link != nullptr; link = &(*link)->next) {
        if (*link == w) {
            *link = w->next;
            return;
        }
    }
}

int32_t WaitCount(uint32_t id, int32_t units, uint32_t* timeout, bool blocking) {
    Guard guard;
    semaphore* s = FindLocked(id, true);
    if (s == nullptr) {
        return kNoSuch;
    }
    // The count never exceeds maximum, so a larger request could never be met and would block
    // forever.
    if (units <= 0 || units > s->maximum) {
        return kInval;
    }
    // The queue is not consulted here: with count 2 and a queued waiter needing 3, a new request
    // for 1 succeeds at once and leaves 1.
    if (s->count >= units) {
        s->count -= units;
        ++acquired;
        return 0;
    }
    if (!blocking) {
        return kBusy;
    }
    if (timeout != nullptr && *timeout == 0) {
        ++timed_out;
        return kTimedOut;
    }
    if (trace_waits.On()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     units, s->count);
    }
    waiter w{};
    w.need = units;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition must use the same clock as DeadlineAfterUs, which builds the absolute deadline
    // from CLOCK_REALTIME.
    pthread_condattr_setclock(&attr, CLOCK_REALTIME);
    pthread_cond_init(&w.cond, &attr);
    pthread_condattr_destroy(&attr);
    timespec deadline{};
    if (timeout != nullptr && !DeadlineAfterUs(*timeout, &deadline)) {
        Host::Stop({Host::ExitCode::Failure}, "clock_gettime: %s\n", std::strerror(errno));
    }
    waiter** tail = &s->queue;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = &w;
    // Counted before the wait releases the lock, so a sem_delete running meanwhile leaves the
    // object for this thread to free.
    ++s->users;
    // A spurious wakeup finds done still 0 and waits again. The deadline is absolute, so that does
    // not lengthen the timeout.
    while (!w.done) {
        const int r = timeout != nullptr ? pthread_cond_timedwait(&w.cond, &lock, &deadline)
                                         : pthread_cond_wait(&w.cond, &lock);
        // A timeout can coincide with a wake. If done is already set, the waker has unlinked the
        // node and chosen the result, perhaps with units already taken, so that result stands.
        if (r == ETIMEDOUT && !w.done) {
            Unlink(s, &w);
            w.result = kTimedOut;
            w.done = 1;
            ++timed_out;
        } else if (r != 0 && r != ETIMEDOUT) {
            HostFailure(r);
        }
    }
    if (w.result == 0) {
        ++acquired;
    }
    // The caller gets back the unused time in whole microseconds: 2,999,999 ns left becomes 2999.
    // Any failed wait stores 0.
    if (timeout != nullptr) {
        uint32_t left = 0;
        timespec now{};
        if (w.result == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0) {
            const int64_t ns =
                (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
            left = ns > 0 ? static_cast<uint32_t>(ns / 1000) : 0;
        }
        *timeout = left;
    }
    pthread_cond_destroy(&w.cond);
    // After a delete, the last thread to leave frees the semaphore; nobody new can find it, as it
    // is off the registry.
    if (--s->users == 0 && s->deleted) {
        delete s;
    }
    return w.result;
}

GUEST_ABI int32_t sem_create(uint32_t* id, const char* name, uint32_t attribute, int32_t initial,
                             int32_t maximum, const void* options) {
    if (initial > maximum || id == nullptr || name == nullptr || attribute > 2 || initial < 0 ||
        maximum <= 0) {
        return kInval;
    }
    if (options != nullptr) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: semaphore options are not implemented\n");
    }
    auto* s = new (std::nothrow) semaphore{};
    if (s == nullptr) {
        return kNoMem;
    }
    Guard guard;
    // Ids start at 1 and are not reused, so a stale id cannot reach a newer semaphore. Creation is
    // refused before the counter could wrap to 0.
    if (next_id == 0xFFFFFFFFu) {
        delete s;
        return kTooMany;
    }
    s->id = next_id++;
    s->attribute = attribute;
    s->count = initial;
    s->initial = initial;
    s->maximum = maximum;
    s->next = registry;
    registry = s;
    *id = s->id;
    ++created;
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", s->id, attribute,
                initial, maximum);
    return 0;
}

GUEST_ABI int32_t sem_wait(uint32_t id, int32_t units, uint32_t* timeout) {
    const uint64_t stamp = runtime_wait_begin();
    const int32_t r = WaitCount(id, units, timeout, true);
    runtime_wait_end("semaphore wait", stamp, "id", id);
    return r;
}

GUEST_ABI int32_t sem_poll(uint32_t id, int32_t units) {
    return WaitCount(id, units, nullptr, false);
}

GUEST_ABI int32_t sem_signal(uint32_t id, int32_t units) {
    Guard guard;
    semaphore* s = FindLocked(id, true);
    if (s == nullptr) {
        return kNoSuch;
    }
    // Subtracting avoids the overflow that count + units could cause. With maximum 10 and count 8,
    // 2 units are accepted and 3 refused with nothing changed.
    if (units < 1 || units > s->maximum - s->count) {
        return kInval;
    }
    s->count += units;
    ++signaled;
    // The units are taken here on the waiter's behalf, so the woken thread does not touch the
    // count. A waiter needing too much is passed over, not waited for: with count 2 and needs of 3
    // then 1, the second is woken and 1 unit remains.
    for (waiter** link = &s->queue; *link != nullptr;) {
        waiter* w = *link;
        if (w->need <= s->count) {
            s->count -= w->need;
            *link = w->next;
            Wake(w, 0);
        } else {
            link = &w->next;
        }
    }
    return 0;
}

GUEST_ABI int32_t sem_cancel(uint32_t id, int32_t count, int32_t* woken) {
    Guard guard;
    semaphore* s = FindLocked(id, true);
    if (s == nullptr) {
        return kNoSuch;
    }
    if (count > s->maximum) {
        return kInval;
    }
    // Cancelled waiters receive no units. The lock is held until the new count is set, so none of
    // them returns before that.
    const int32_t n = WakeAll(s, kCanceled);
    if (woken != nullptr) {
        *woken = n;
    }
    s->count = count < 0 ? s->initial : count;
    return 0;
}

GUEST_ABI int32_t sem_delete(uint32_t id) {
    Guard guard;
    semaphore* s = FindLocked(id, false);
    if (s == nullptr) {
        return kNoSuch;
    }
    // Leaving the registry first makes later lookups of the id fail, while threads already waiting
    // keep their own pointer.
    for (semaphore** link = &registry; *link != nullptr; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    s->deleted = 1;
    ++deleted;
    WakeAll(s, kAccess);
    // Woken waiters still count as users, because they need the lock to leave. The object is freed
    // here only when nobody was inside.
    if (s->users == 0) {
        delete s;
    }
    return 0;
}

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export kTable[] = {
    {"188x57JYp0g#libkernel", H(sem_create)}, {"Zxa0VhQVTsk#libkernel", H(sem_wait)},
    {"4czppHBiriw#libkernel", H(sem_signal)}, {"12wOHk8ywb0#libkernel", H(sem_poll)},
    {"4DM06U2BNEY#libkernel", H(sem_cancel)}, {"R1Jvn8bSCW8#libkernel", H(sem_delete)},
};
#undef H

} // namespace

void* runtime_sema_resolve(const char* import_name) {
    return runtime_find_import(kTable, sizeof(kTable) / sizeof(kTable[0]), import_name);
}

// The lookup leaves the registry order alone, so asking does not disturb it.
int runtime_sema_waiters(uint32_t id) {
    Guard guard;
    semaphore* s = FindLocked(id, false);
    int n = 0;
    for (waiter* w = s != nullptr ? s->queue : nullptr; w != nullptr; w = w->next) {
        ++n;
    }
    return n;
}

void runtime_sema_report() {
    Guard guard;
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, "
                "timeouts=%zu\n",
                created, deleted, acquired, signaled, timed_out);
}
