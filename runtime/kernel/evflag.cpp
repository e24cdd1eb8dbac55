// Event flags: 64-bit patterns that threads set, clear and wait on. A flag
// is shared by its slot and by every thread inside a wait, so deleting it
// while threads wait never frees what they still use.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/guest_abi.h"
#include "runtime/kernel/kernel.h"
#include "runtime/loader/resolver.h"

namespace {

// The low bits carry the guest error numbers: 0x16 is 22, 0x23 is 35 and 0x3C is 60, the last two
// being what runtime_guest_errno gives for EAGAIN and ETIMEDOUT.
constexpr int32_t kInval = static_cast<int32_t>(0x80020016);
constexpr int32_t kAgain = static_cast<int32_t>(0x80020023);
constexpr int32_t kTimedOut = static_cast<int32_t>(0x8002003C);
// Id 0 is never handed out, so at most 255 flags exist at a time.
constexpr unsigned kFlags = 256;

// The mutex guards the pattern and the deleted mark; the table slots have their own lock.
struct event_flag {
    uint32_t attributes = 0;
    uint64_t pattern = 0;
    bool deleted = false;
    std::mutex mutex;
    std::condition_variable cond;
};

// Guards only the slots. It is always released before a flag's mutex is taken, so the two locks
// are never held together and cannot deadlock.
std::mutex ef_table_lock;
std::shared_ptr<event_flag> event_flags[kFlags];

// The returned reference keeps the flag alive even if another thread deletes it right afterwards.
std::shared_ptr<event_flag> Find(uint64_t id) {
    if (id < 1 || id >= kFlags) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(ef_table_lock);
    return event_flags[id];
}

// flag mutex held: applies the wait mode when the condition is met.
bool Take(event_flag& f, uint64_t bits, uint32_t mode, uint64_t* result) {
    const uint64_t hit = f.pattern & bits;
    // Mode bit 0x01 accepts any of the bits; without it all are required. With pattern 0x6 and
    // bits 0x3 the hit is 0x2, which meets the first form but not the second.
    const bool met = (mode & 0x01) ? hit != 0 : hit == bits;
    if (!met) {
        return false;
    }
    // The caller receives the pattern as it was before any clearing below.
    if (result != nullptr) {
        *result = f.pattern;
    }
    // 0x02 clears the whole pattern and wins over 0x10, which clears only the bits waited for:
    // pattern 0x7 with bits 0x3 leaves 0x4.
    if (mode & 0x02) {
        f.pattern = 0;
    } else if (mode & 0x10) {
        f.pattern &= ~bits;
    }
    return true;
}

// Takes the lowest free slot, so the id of a deleted flag can be given out again. When the table
// is full, *id stays unwritten.
GUEST_ABI int32_t create_event_flag(uint64_t* id, const char*, uint32_t attributes,
                                    uint64_t initial, const void*) {
    if (id == nullptr) {
        return kInval;
    }
    auto flag = std::make_shared<event_flag>();
    flag->attributes = attributes;
    flag->pattern = initial;
    std::lock_guard<std::mutex> guard(ef_table_lock);
    for (uint64_t i = 1; i < kFlags; ++i) {
        if (!event_flags[i]) {
            event_flags[i] = std::move(flag);
            *id = i;
            return 0;
        }
    }
    return kAgain;
}

// The slot is emptied first, so later calls with this id fail; then the threads already waiting
// are woken and return kInval.
GUEST_ABI int32_t delete_event_flag(uint64_t id) {
    std::shared_ptr<event_flag> flag;
    {
        std::lock_guard<std::mutex> guard(ef_table_lock);
        if (id < 1 || id >= kFlags || !event_flags[id]) {
            return kInval;
        }
        flag = std::move(event_flags[id]);
    }
    std::lock_guard<std::mutex> guard(flag->mutex);
    flag->deleted = true;
    flag->cond.notify_all();
    return 0;
}

GUEST_ABI int32_t set_event_flag(uint64_t id, uint64_t bits) {
    std::shared_ptr<event_flag> flag = Find(id);
    if (!flag) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(flag->mutex);
    flag->pattern |= bits;
    // Waiters may want different bits, so all are woken and each checks its own condition.
    flag->cond.notify_all();
    return 0;
}

// The argument is the mask of bits to keep: pattern 0xF with bits 0x5 leaves 0x5. Nobody is woken,
// because removing bits cannot satisfy a wait.
GUEST_ABI int32_t clear_event_flag(uint64_t id, uint64_t bits) {
    std::shared_ptr<event_flag> flag = Find(id);
    if (!flag) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(flag->mutex);
    flag->pattern &= bits;
    return 0;
}

// The condition is tested before any sleep, so a zero timeout still succeeds when the bits are
// already set. The deadline is fixed once, so early wake-ups do not extend the wait.
GUEST_ABI int32_t wait_event_flag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t* result,
                                  const uint32_t* timeout) {
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::microseconds(timeout != nullptr ? *timeout : 0);
    std::shared_ptr<event_flag> flag = Find(id);
    if (!flag) {
        return kInval;
    }
    std::unique_lock<std::mutex> lock(flag->mutex);
    for (;;) {
        if (flag->deleted) {
            return kInval;
        }
        if (Take(*flag, bits, mode, result)) {
            return 0;
        }
        if (timeout == nullptr) {
            // Sleeping releases the mutex. After a wake-up the loop tests again, since another
            // waiter may have cleared the bits first.
            flag->cond.wait(lock);
        } else if (flag->cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (flag->deleted) {
                return kInval;
            }
            // A last test catches bits that were set just as the deadline passed.
            return Take(*flag, bits, mode, result) ? 0 : kTimedOut;
        }
    }
}

GUEST_ABI int32_t poll_event_flag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t* result) {
    std::shared_ptr<event_flag> flag = Find(id);
    if (!flag) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(flag->mutex);
    return Take(*flag, bits, mode, result) ? 0 : kAgain;
}

} // namespace

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export runtime_evflag_exports[] = {
    {"sceKernelCreateEventFlag", H(create_event_flag)},
    {"sceKernelDeleteEventFlag", H(delete_event_flag)},
    {"sceKernelSetEventFlag", H(set_event_flag)},
    {"sceKernelClearEventFlag", H(clear_event_flag)},
    {"sceKernelWaitEventFlag", H(wait_event_flag)},
    {"sceKernelPollEventFlag", H(poll_event_flag)},
};
#undef H
const unsigned runtime_evflag_export_count =
    sizeof(runtime_evflag_exports) / sizeof(runtime_evflag_exports[0]);
