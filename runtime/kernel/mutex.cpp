// The guest's mutexes and condition variables over futex words.
// Guest words hold 0 or 1 (static initializers), 2 (a destroyed mutex) or the
// address of one of our objects below 64 GiB.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/guest_abi.h"
#include "runtime/memory/lowmem.h"
#include "runtime/loader/resolver.h"
#include "runtime/kernel/sync.h"
#include "runtime/kernel/sync_common.h"
#include "runtime/kernel/thread.h"

namespace {

using namespace sync_common;

constexpr uint32_t kMutexMagic = 0x4D555458; // objects are recognised by it
constexpr uint32_t kCondMagic = 0x434F4E44;
constexpr uint64_t kDestroyed = 2;
constexpr const char* kStop = "STOP: unmapped host pthread error %d\n";

// The lock word counts every thread that holds the mutex or is trying to
// take it (from the first atomic step of a lock attempt), so destroy can
// refuse while anyone is inside an acquisition, and it is also the lock
// itself: an uncontended lock or unlock is one locked instruction. Bit 0 is
// set while held, bit 1 while a thread may sleep on the word, the rest is
// the count in steps of kOne. Who holds a mutex is kept in the object,
// written only by the holder, so the kinds differ only in what that record
// allows: a recursive mutex counts an owner's relock, the error-checking and
// adaptive kinds refuse it and refuse other threads' unlocks, a normal
// mutex waits for ever on its owner's relock and lets anyone unlock it.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kSleepers = 2;
constexpr uint32_t kOne = 4;
// A destroyed object: held, and a bit no count reaches, so that lockers
// that read the word before it changed see it whatever they add.
constexpr uint32_t kDeadBit = 0x80000000u;
constexpr uint32_t kDead = kDeadBit | kHeld;

struct mutex_object {
    std::atomic<uint32_t> magic;
    int32_t type;                  // 1 error checking, 2 recursive, 3 normal, 4 adaptive
    std::atomic<uint32_t> relocks; // a recursive holder's locks beyond the first
    std::atomic<uint32_t> state;
    std::atomic<const void*> owner; // the holder's tag, null while free
    mutex_object* next_retired;
    uint8_t unused[32];
};

// Destroyed objects are kept for new mutexes instead of going back to low
// memory: a locker that read a word just before its mutex was destroyed
// still touches a mutex object, and its checks turn it away.
std::mutex retired_lock;
mutex_object* retired = nullptr;

// Waiters sleep on a sequence number that every signal and broadcast bumps.
struct cond_object {
    uint32_t magic;
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> waiters;
};

int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
    if (deadline != nullptr && deadline->tv_sec < 0) {
        return ETIMEDOUT; // long past (the kernel refuses negative times)
    }
    // Absolute real-time deadlines, as the guest's timed waits give them.
    const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                           FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, expected, deadline,
                           nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}
void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count);
}

bool TryUncontended(mutex_object* m) {
    uint32_t expected = 0;
    return m->state.compare_exchange_strong(expected, kOne | kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// The caller is counted; takes the held bit, sleeping while another thread
// has it. A thread that slept sets the sleepers bit when it takes the
// mutex, as others may still sleep. 0, kTimedOut at the deadline (the
// caller stays counted) or a host error.
int32_t TakeCounted(mutex_object* m, const timespec* deadline) {
    uint32_t s = m->state.load(std::memory_order_relaxed);
    uint32_t mark = 0;
    bool late = false;
    for (;;) {
        if ((s & kHeld) == 0) {
            if (m->state.compare_exchange_weak(s, s | kHeld | mark, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                return 0;
            }
            continue;
        }
        if (late) {
            return kTimedOut;
        }
        if ((s & kSleepers) == 0 &&
            !m->state.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed)) {
            continue;
        }
        mark = kSleepers;
        const int r = FutexWait(&m->state, s | kSleepers, deadline);
        if (r == ETIMEDOUT) {
            late = true; // one more look: a free mutex is still taken
        } else if (r != 0 && r != EAGAIN && r != EINTR) {
            return HostError(r, kStop);
        }
        s = m->state.load(std::memory_order_relaxed);
    }
}

// Lets the held bit go, and the caller's count unless it stays (a condition
// wait); wakes a sleeper if there may be one.
void LetGo(mutex_object* m, bool stay_counted) {
    const uint32_t prev =
        m->state.fetch_sub(stay_counted ? kHeld : kHeld | kOne, std::memory_order_release);
    if ((prev & kSleepers) != 0) {
        m->state.fetch_and(~kSleepers, std::memory_order_relaxed);
        FutexWake(&m->state, 1);
    }
}

// Attribute objects carry a magic too, cleared by destroy.
constexpr uint32_t kMutexAttrMagic = 0x4D415452;
constexpr uint32_t kCondAttrMagic = 0x43415452;
struct mutex_attr_object {
    uint32_t magic;
    int32_t type;
};
struct cond_attr_object {
    uint32_t magic;
    uint8_t zero[12];
};

std::mutex static_init;
Stat created, locks, unlocks, conds, waits, wakeups;

// One per thread; its address identifies the thread.
thread_local __attribute__((tls_model("initial-exec"))) char self_tag;
const void* Self() {
    return &self_tag;
}

void Acquired(mutex_object* m) {
    m->owner.store(Self(), std::memory_order_relaxed);
}

// A lock by the thread that holds the mutex already: a recursive mutex
// counts it, the error-checking kinds refuse it, a normal mutex goes on to
// on to wait like any other locker (kGoOn).
constexpr int32_t kGoOn = 1;
int32_t OwnerRelock(mutex_object* m, int32_t refusal) {
    if (m->type == 2) {
        const uint32_t relocks = m->relocks.load(std::memory_order_relaxed);
        if (relocks == UINT32_MAX - 1) {
            return kAgain;
        }
        m->relocks.store(relocks + 1, std::memory_order_relaxed);
        return 0;
    }
    return m->type == 3 ? kGoOn : refusal;
}

bool HeldByCaller(const mutex_object* m) {
    return m->owner.load(std::memory_order_relaxed) == Self();
}

int32_t Err(int host_error) {
    return HostError(host_error, kStop);
}
int32_t Posix(int32_t sce) {
    return sce & 0xFFFF;
}

uint64_t Load(const uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
void Store(uint64_t* word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// A word value that names one of our live mutexes, or null. A value that
// does not point into memory low memory handed out is not read.
mutex_object* AsMutex(uint64_t value) {
    if (value <= kDestroyed || (value & 7) != 0 ||
        !runtime_low_owns(reinterpret_cast<void*>(value), sizeof(mutex_object))) {
        return nullptr;
    }
    auto* m = reinterpret_cast<mutex_object*>(value);
    return m->magic == kMutexMagic ? m : nullptr;
}
// The lock paths' shortcut: a live mutex in the handle range (objects are
// 64-byte blocks at 64-byte boundaries, so one page holds each), else null
// and the general routine decides.
static_assert(sizeof(mutex_object) == 64);
inline mutex_object* FastMutex(const uint64_t* word) {
    const uint64_t value = word != nullptr ? Load(word) : 0;
    if ((value & 63) != 0 || !runtime_low_handle_page(value)) {
        return nullptr;
    }
    auto* m = reinterpret_cast<mutex_object*>(value);
    return m->magic == kMutexMagic ? m : nullptr;
}
cond_object* AsCond(uint64_t value) {
    if (value <= 1 || (value & 7) != 0 ||
        !runtime_low_owns(reinterpret_cast<void*>(value), sizeof(cond_object))) {
        return nullptr;
    }
    auto* c = reinterpret_cast<cond_object*>(value);
    return c->magic == kCondMagic ? c : nullptr;
}

mutex_object* Reuse() {
    std::lock_guard<std::mutex> guard(retired_lock);
    mutex_object* m = retired;
    if (m != nullptr) {
        retired = m->next_retired;
        m->relocks.store(0, std::memory_order_relaxed);
        m->owner.store(nullptr, std::memory_order_relaxed);
        // Late lockers may still count themselves in and out: keep their
        // counts, drop only the dead mark.
        m->state.fetch_and(~kDead, std::memory_order_relaxed);
    }
    return m;
}

int32_t NewMutex(int32_t type, mutex_object** out) {
    mutex_object* m = Reuse();
    if (m == nullptr) {
        void* memory = runtime_low_alloc(sizeof(mutex_object));
        if (memory == nullptr) {
            return kNoMem;
        }
        m = new (memory) mutex_object{};
    }
    m->type = type;
    m->magic = kMutexMagic;
    created.Add();
    *out = m;
    return 0;
}

// A static initializer's word gets its mutex (kept out of the lock path).
__attribute__((noinline)) int32_t CreateStatic(uint64_t* word, mutex_object** out) {
    std::lock_guard<std::mutex> guard(static_init);
    const uint64_t value = Load(word); // again, under the lock
    if (value <= 1) {
        mutex_object* m = nullptr;
        const int32_t r = NewMutex(1, &m);
        if (r != 0) {
            return r;
        }
        Store(word, reinterpret_cast<uint64_t>(m));
        *out = m;
        return 0;
    }
    *out = AsMutex(value);
    return *out != nullptr ? 0 : kInval;
}

// The mutex of a word, creating it from a static initializer.
inline int32_t ResolveMutex(uint64_t* word, mutex_object** out) {
    if (word == nullptr) {
        return kInval;
    }
    const uint64_t value = Load(word);
    if (value > kDestroyed) {
        *out = AsMutex(value);
        return *out != nullptr ? 0 : kInval;
    }
    return value == kDestroyed ? kInval : CreateStatic(word, out);
}

// Mutex attributes.

// The live attribute object a guest variable holds, or null; what is not
// ours is not read.
template <typename T>
T* AsAttr(T* const* attr, uint32_t magic) {
    if (attr == nullptr || *attr == nullptr || !runtime_low_owns(*attr, sizeof(T))) {
        return nullptr;
    }
    return (*attr)->magic == magic ? *attr : nullptr;
}

// Clears the magic so that a stale handle is refused, then frees the object.
template <typename T>
int32_t DestroyAttr(T** attr, uint32_t magic) {
    T* a = AsAttr(attr, magic);
    if (a == nullptr) {
        return kInval;
    }
    a->magic = 0;
    runtime_low_free(a);
    *attr = nullptr;
    return 0;
}

GUEST_ABI int32_t attr_init(mutex_attr_object** attr) {
    if (attr == nullptr) {
        return kInval;
    }
    auto* a = static_cast<mutex_attr_object*>(runtime_low_alloc(sizeof(mutex_attr_object)));
    if (a == nullptr) {
        return kNoMem;
    }
    a->magic = kMutexAttrMagic;
    a->type = 1;
    *attr = a;
    return 0;
}
GUEST_ABI int32_t attr_type(mutex_attr_object** attr, int32_t type) {
    mutex_attr_object* a = AsAttr(attr, kMutexAttrMagic);
    if (a == nullptr || type < 1 || type > 4) {
        return kInval;
    }
    a->type = type;
    return 0;
}
GUEST_ABI int32_t attr_protocol(mutex_attr_object** attr, int32_t protocol) {
    if (AsAttr(attr, kMutexAttrMagic) == nullptr || protocol < 0 || protocol > 2) {
        return kInval;
    }
    return 0;
}
GUEST_ABI int32_t attr_destroy(mutex_attr_object** attr) {
    return DestroyAttr(attr, kMutexAttrMagic);
}
GUEST_ABI int32_t posix_attr_init(mutex_attr_object** attr) {
    return Posix(attr_init(attr));
}
GUEST_ABI int32_t posix_attr_type(mutex_attr_object** attr, int32_t type) {
    return Posix(attr_type(attr, type));
}
GUEST_ABI int32_t posix_attr_destroy(mutex_attr_object** attr) {
    return Posix(attr_destroy(attr));
}

// Mutexes.

GUEST_ABI int32_t mutex_init(uint64_t* mutex, mutex_attr_object* const* attr, const char*) {
    if (mutex == nullptr) {
        return kInval;
    }
    int32_t type = 1;
    if (attr != nullptr) {
        const mutex_attr_object* a = AsAttr(attr, kMutexAttrMagic);
        if (a == nullptr || a->type < 1 || a->type > 4) {
            return kInval;
        }
        type = a->type;
    }
    mutex_object* m = nullptr;
    const int32_t r = NewMutex(type, &m);
    if (r != 0) {
        return r;
    }
    Store(mutex, reinterpret_cast<uint64_t>(m));
    return 0;
}

// Counts the caller in, unless the object was destroyed since its word
// was read, or already serves another mutex (then invalid argument).
bool CountIn(const uint64_t* word, mutex_object* m) {
    const uint32_t prev = m->state.fetch_add(kOne, std::memory_order_acquire);
    if ((prev & kDeadBit) != 0 || Load(word) != reinterpret_cast<uint64_t>(m)) {
        m->state.fetch_sub(kOne, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// After taking a mutex through a word read before: false (and the mutex let
// go again) when the word no longer names it.
bool StillNamed(const uint64_t* word, mutex_object* m) {
    if (Load(word) == reinterpret_cast<uint64_t>(m)) {
        return true;
    }
    LetGo(m, false);
    return false;
}

// An owner's relock, as its kind wants it; kGoOn: wait like anyone else.
int32_t Relock(mutex_object* m, int32_t refusal) {
    const int32_t r = OwnerRelock(m, refusal);
    if (r == 0) {
        locks.Add();
    }
    return r;
}

// The general lock routine; mutex_lock takes it for everything but the
// untraced lock of a free mutex.
__attribute__((noinline, cold)) int32_t Lock(uint64_t* mutex) {
    mutex_object* m = nullptr;
    if (const int32_t r = ResolveMutex(mutex, &m)) {
        return r;
    }
    if (HeldByCaller(m)) {
        if (const int32_t r = Relock(m, kDeadlock); r != kGoOn) {
            return r;
        }
    }
    if (!CountIn(mutex, m)) {
        return kInval;
    }
    const uint64_t stamp = runtime_wait_begin();
    const int32_t r = TakeCounted(m, nullptr);
    runtime_wait_end("mutex lock", stamp, "mutex",
                     static_cast<long long>(reinterpret_cast<uint64_t>(m)));
    if (r != 0) {
        m->state.fetch_sub(kOne, std::memory_order_relaxed);
        return r;
    }
    Acquired(m);
    locks.Add();
    return 0;
}

GUEST_ABI int32_t mutex_lock(uint64_t* mutex) {
    mutex_object* m = FastMutex(mutex);
    if (m == nullptr || runtime_slow_wait_ms > 0 || !TryUncontended(m)) {
        return Lock(mutex);
    }
    if (!StillNamed(mutex, m)) {
        return kInval;
    }
    Acquired(m);
    locks.Add();
    return 0;
}

GUEST_ABI int32_t mutex_trylock(uint64_t* mutex) {
    mutex_object* m = nullptr;
    if (const int32_t r = ResolveMutex(mutex, &m)) {
        return r;
    }
    if (HeldByCaller(m)) {
        if (const int32_t r = Relock(m, kBusy); r != kGoOn) {
            return r;
        }
    }
    uint32_t s = m->state.load(std::memory_order_relaxed);
    do {
        if ((s & kDeadBit) != 0) {
            return kInval;
        }
        if ((s & kHeld) != 0) {
            return kBusy;
        }
    } while (!m->state.compare_exchange_weak(s, (s + kOne) | kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed));
    if (!StillNamed(mutex, m)) {
        return kInval;
    }
    Acquired(m);
    locks.Add();
    return 0;
}

GUEST_ABI int32_t mutex_timedlock(uint64_t* mutex, uint32_t microseconds) {
    mutex_object* m = nullptr;
    if (const int32_t r = ResolveMutex(mutex, &m)) {
        return r;
    }
    timespec deadline{};
    if (!DeadlineAfterUs(microseconds, &deadline)) {
        return kInval;
    }
    if (HeldByCaller(m)) {
        if (const int32_t r = Relock(m, kDeadlock); r != kGoOn) {
            return r;
        }
    }
    if (!CountIn(mutex, m)) {
        return kInval;
    }
    if (const int32_t r = TakeCounted(m, &deadline)) {
        m->state.fetch_sub(kOne, std::memory_order_relaxed);
        return r;
    }
    Acquired(m);
    locks.Add();
    return 0;
}

// The last unlock by the holder (or a normal mutex's unlock by anyone).
int32_t Release(mutex_object* m) {
    // Bookkeeping first: once the mutex is free the next holder writes it.
    m->owner.store(nullptr, std::memory_order_relaxed);
    LetGo(m, false);
    unlocks.Add();
    return 0;
}

__attribute__((noinline, cold)) int32_t Unlock(uint64_t* mutex) {
    if (mutex == nullptr) {
        return kInval;
    }
    const uint64_t value = Load(mutex);
    if (value == kDestroyed) {
        return kInval;
    }
    if (value <= 1) {
        return kPerm;
    }
    mutex_object* m = AsMutex(value);
    if (m == nullptr) {
        return kInval;
    }
    const void* owner = m->owner.load(std::memory_order_relaxed);
    if (owner == nullptr) {
        return kPerm; // nobody holds it
    }
    if (owner != Self() && m->type != 3) {
        return kPerm; // only a normal mutex lets another thread unlock it
    }
    if (const uint32_t relocks = m->relocks.load(std::memory_order_relaxed)) {
        m->relocks.store(relocks - 1, std::memory_order_relaxed); // an inner unlock
        unlocks.Add();
        return 0;
    }
    return Release(m);
}

GUEST_ABI int32_t mutex_unlock(uint64_t* mutex) {
    mutex_object* m = FastMutex(mutex);
    if (m == nullptr || m->owner.load(std::memory_order_relaxed) != Self() ||
        m->relocks.load(std::memory_order_relaxed) != 0) {
        return Unlock(mutex);
    }
    return Release(m);
}

GUEST_ABI int32_t mutex_destroy(uint64_t* mutex) {
    if (mutex == nullptr) {
        return kInval;
    }
    const uint64_t value = Load(mutex);
    if (value == kDestroyed) {
        return kInval;
    }
    if (value <= 1) {
        return 0;
    }
    mutex_object* m = AsMutex(value);
    if (m == nullptr) {
        return kInval;
    }
    // Refused while anyone holds it or is inside a lock attempt; the dead
    // mark turns away a locker that read the word before it changed.
    uint32_t idle = 0;
    if (!m->state.compare_exchange_strong(idle, kDead, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return kBusy;
    }
    m->magic = 0;
    Store(mutex, kDestroyed);
    std::lock_guard<std::mutex> guard(retired_lock);
    m->next_retired = retired;
    retired = m;
    return 0;
}

GUEST_ABI int32_t posix_mutex_init(uint64_t* mutex, mutex_attr_object* const* attr) {
    return Posix(mutex_init(mutex, attr, nullptr));
}
GUEST_ABI int32_t posix_mutex_lock(uint64_t* mutex) {
    return Posix(mutex_lock(mutex));
}
GUEST_ABI int32_t posix_mutex_trylock(uint64_t* mutex) {
    return Posix(mutex_trylock(mutex));
}
GUEST_ABI int32_t posix_mutex_unlock(uint64_t* mutex) {
    return Posix(mutex_unlock(mutex));
}
GUEST_ABI int32_t posix_mutex_destroy(uint64_t* mutex) {
    return Posix(mutex_destroy(mutex));
}

// Condition variables.

int32_t NewCond(cond_object** out) {
    void* memory = runtime_low_alloc(sizeof(cond_object));
    if (memory == nullptr) {
        return kNoMem;
    }
    auto* c = new (memory) cond_object{};
    c->magic = kCondMagic;
    conds.Add();
    *out = c;
    return 0;
}

int32_t EnsureCond(uint64_t* cond, cond_object** out) {
    if (cond == nullptr) {
        return kInval;
    }
    uint64_t value = Load(cond);
    if (value <= 1) {
        std::lock_guard<std::mutex> guard(static_init);
        value = Load(cond);
        if (value <= 1) {
            cond_object* c = nullptr;
            if (const int32_t r = NewCond(&c)) {
                return r;
            }
            Store(cond, reinterpret_cast<uint64_t>(c));
            *out = c;
            return 0;
        }
    }
    *out = AsCond(value);
    return *out != nullptr ? 0 : kInval;
}

// The mutex a condition wait uses: an existing mutex (word at least 3).
mutex_object* WaitMutex(const uint64_t* mutex) {
    return mutex != nullptr ? AsMutex(Load(mutex)) : nullptr;
}

// Condition attributes hold nothing that is read; they come from low
// memory (not the host heap) so that destroy can tell ours from anything else.
GUEST_ABI int32_t condattr_init(cond_attr_object** attr) {
    if (attr == nullptr) {
        return kInval;
    }
    auto* a = static_cast<cond_attr_object*>(runtime_low_alloc(sizeof(cond_attr_object)));
    if (a == nullptr) {
        return kNoMem;
    }
    a->magic = kCondAttrMagic;
    *attr = a;
    return 0;
}
GUEST_ABI int32_t condattr_destroy(cond_attr_object** attr) {
    return DestroyAttr(attr, kCondAttrMagic);
}

GUEST_ABI int32_t cond_init(uint64_t* cond, void*, const char*) {
    if (cond == nullptr) {
        return kInval;
    }
    cond_object* c = nullptr;
    if (const int32_t r = NewCond(&c)) {
        return r;
    }
    Store(cond, reinterpret_cast<uint64_t>(c));
    return 0;
}

// Bumps the sequence (a waiter that read it before sees the change) and
// wakes up to count sleepers; no system call when nobody waits.
void Wake(cond_object* c, int count) {
    c->sequence.fetch_add(1);
    if (c->waiters.load() != 0) {
        FutexWake(&c->sequence, count);
    }
}

int32_t Wait(uint64_t* cond, uint64_t* mutex, const timespec* deadline) {
    cond_object* c = nullptr;
    if (const int32_t r = EnsureCond(cond, &c)) {
        return r;
    }
    mutex_object* m = WaitMutex(mutex);
    if (m == nullptr) {
        return kInval;
    }
    waits.Add();
    const bool holder = HeldByCaller(m);
    if (!holder && m->type != 3) {
        return kPerm; // the mutex must be the caller's, except a normal one
    }
    // The waiter lets the mutex go but stays counted, which keeps destroy
    // away, and takes it back as it was. A normal mutex waited on by a
    // thread that does not hold it is left alone and taken after the wait.
    c->waiters.fetch_add(1);
    const uint32_t seen = c->sequence.load();
    const uint32_t relocks = holder ? m->relocks.load(std::memory_order_relaxed) : 0;
    if (holder) {
        m->owner.store(nullptr, std::memory_order_relaxed);
        m->relocks.store(0, std::memory_order_relaxed);
        LetGo(m, true);
    } else if (!CountIn(mutex, m)) {
        c->waiters.fetch_sub(1, std::memory_order_relaxed);
        return kInval;
    }
    const uint64_t stamp = runtime_wait_begin();
    const int r = FutexWait(&c->sequence, seen, deadline);
    runtime_wait_end("cond wait", stamp, "cond", static_cast<long long>(Load(cond)));
    c->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (const int32_t taken = TakeCounted(m, nullptr)) {
        m->state.fetch_sub(kOne, std::memory_order_relaxed);
        return taken;
    }
    m->owner.store(Self(), std::memory_order_relaxed);
    m->relocks.store(relocks, std::memory_order_relaxed);
    if (r == ETIMEDOUT) {
        return kTimedOut;
    }
    return r == EAGAIN || r == EINTR ? 0 : Err(r); // a wake-up may be spurious
}

GUEST_ABI int32_t cond_wait(uint64_t* cond, uint64_t* mutex) {
    return Wait(cond, mutex, nullptr);
}

GUEST_ABI int32_t cond_timedwait(uint64_t* cond, uint64_t* mutex, uint32_t microseconds) {
    timespec deadline{};
    if (!DeadlineAfterUs(microseconds, &deadline)) {
        return kInval;
    }
    return Wait(cond, mutex, &deadline);
}

GUEST_ABI int32_t cond_signal(uint64_t* cond) {
    cond_object* c = nullptr;
    if (const int32_t r = EnsureCond(cond, &c)) {
        return r;
    }
    wakeups.Add();
    Wake(c, 1);
    return 0;
}

GUEST_ABI int32_t cond_broadcast(uint64_t* cond) {
    cond_object* c = nullptr;
    if (const int32_t r = EnsureCond(cond, &c)) {
        return r;
    }
    wakeups.Add();
    Wake(c, INT32_MAX);
    return 0;
}

GUEST_ABI int32_t cond_destroy(uint64_t* cond) {
    if (cond == nullptr) {
        return kInval;
    }
    const uint64_t value = Load(cond);
    if (value <= 1) {
        return 0;
    }
    cond_object* c = AsCond(value);
    if (c == nullptr) {
        return kInval;
    }
    c->magic = 0;
    runtime_low_free(c);
    Store(cond, 0);
    return 0;
}

GUEST_ABI int32_t posix_cond_init(uint64_t* cond, void* attr) {
    return Posix(cond_init(cond, attr, nullptr));
}
GUEST_ABI int32_t posix_cond_destroy(uint64_t* cond) {
    return Posix(cond_destroy(cond));
}
GUEST_ABI int32_t posix_cond_wait(uint64_t* cond, uint64_t* mutex) {
    return Posix(cond_wait(cond, mutex));
}
GUEST_ABI int32_t posix_cond_timedwait(uint64_t* cond, uint64_t* mutex, const timespec* time) {
    if (time == nullptr || time->tv_nsec < 0 || time->tv_nsec > 999999999) {
        return 22;
    }
    return Posix(Wait(cond, mutex, time));
}
GUEST_ABI int32_t posix_cond_signal(uint64_t* cond) {
    return Posix(cond_signal(cond));
}
GUEST_ABI int32_t posix_cond_broadcast(uint64_t* cond) {
    return Posix(cond_broadcast(cond));
}

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export kTable[] = {
    {"m5-2bsNfv7s#libkernel", H(condattr_init)},
    {"waPcxYiR3WA#libkernel", H(condattr_destroy)},
    {"0TyVk4MSLt0#libkernel", H(posix_cond_init)},
    {"RXXqi4CtF8w#libkernel", H(posix_cond_destroy)},
    {"Op8TBGY5KHg#libkernel", H(posix_cond_wait)},
    {"27bAgiJmOh0#libkernel", H(posix_cond_timedwait)},
    {"2MOy+rUfuhQ#libkernel", H(posix_cond_signal)},
    {"mkx2fVhNMsg#libkernel", H(posix_cond_broadcast)},
    {"2Tb92quprl0#libkernel", H(cond_init)},
    {"g+PZd2hiacg#libkernel", H(cond_destroy)},
    {"WKAXJ4XBPQ4#libkernel", H(cond_wait)},
    {"BmMjYxmew1w#libkernel", H(cond_timedwait)},
    {"kDh-NfxgMtE#libkernel", H(cond_signal)},
    {"JGgj7Uvrl+A#libkernel", H(cond_broadcast)},
    {"IafI2PxcPnQ#libkernel", H(mutex_timedlock)},
    {"dQHWEsJtoE4#libkernel", H(posix_attr_init)},
    {"mDmgMOGVUqg#libkernel", H(posix_attr_type)},
    {"HF7lK46xzjY#libkernel", H(posix_attr_destroy)},
    {"ttHNfU+qDBU#libkernel", H(posix_mutex_init)},
    {"ltCfaGr2JGE#libkernel", H(posix_mutex_destroy)},
    {"7H0iTOciTLo#libkernel", H(posix_mutex_lock)},
    {"K-jXhbt2gn4#libkernel", H(posix_mutex_trylock)},
    {"2Z+PpY6CaJg#libkernel", H(posix_mutex_unlock)},
    {"F8bUHwAG284#libkernel", H(attr_init)},
    {"iMp8QpE+XO4#libkernel", H(attr_type)},
    {"smWEktiyyG0#libkernel", H(attr_destroy)},
    {"1FGvU0i9saQ#libkernel", H(attr_protocol)},
    {"cmo1RIYva9o#libkernel", H(mutex_init)},
    {"9UK1vLZQft4#libkernel", H(mutex_lock)},
    {"upoVrzMHFeE#libkernel", H(mutex_trylock)},
    {"tn3VlD0hG60#libkernel", H(mutex_unlock)},
    {"2Of0f+3mhhE#libkernel", H(mutex_destroy)},
};
#undef H
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 32);

} // namespace

void* runtime_mutex_resolve(const char* import_name) {
    return runtime_find_import(kTable, sizeof(kTable) / sizeof(kTable[0]), import_name);
}

void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", created.Get(),
                locks.Get(), unlocks.Get());
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", conds.Get(),
                waits.Get(), wakeups.Get());
}
