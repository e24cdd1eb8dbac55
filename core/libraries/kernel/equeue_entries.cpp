/*
 * Translates the guest's event-queue calls into operations on EqueueInternal objects. An entry
 * point that works on a queue's events looks up the handle with GetEqueue, holds that reference
 * for the whole call, and turns the queue's bool or count into a result code. The sce functions
 * return the error itself, while the posix ones store an errno value and return -1. posix_kevent
 * packs adding, deleting, triggering and waiting into one call; the sce functions offer these
 * separately. RegisterEventQueue publishes all of them by id.
 */
#include "core/libraries/kernel/equeue_entries.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/symbols.h"

namespace Libraries::Kernel {

namespace {

// The kernel's error numbers, in the sce form and as POSIX errno values.
constexpr s32 kNoEntry = static_cast<s32>(0x80020002);
constexpr s32 kBadHandle = static_cast<s32>(0x80020009);
constexpr s32 kNoMemory = static_cast<s32>(0x8002000C);
constexpr s32 kFault = static_cast<s32>(0x8002000E);
constexpr s32 kInvalid = static_cast<s32>(0x80020016);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 kNameTooLong = static_cast<s32>(0x8002003F);
// Each errno value is the low byte of its sce counterpart: 0x80020016 ends in 0x16, which is 22. A
// timeout has none, because posix_kevent reports it as a count of 0.
constexpr int kErrnoNoEntry = 2;
constexpr int kErrnoBadHandle = 9;
constexpr int kErrnoNoMemory = 12;
constexpr int kErrnoFault = 14;
constexpr int kErrnoInvalid = 22;

constexpr std::size_t kNameBytes = 32;
// tv_sec x 10^9 + tv_nsec at or below this is polled, never a host timer.
constexpr s64 kSmallTimerNs = 1'199'999;
// 2^64 / 10^9, truncated: nanoseconds to a binary fraction of a second.
constexpr u64 kFractionPerNs = 18'446'744'073;

s32 PosixFail(int error) {
    *__Error() = error;
    return -1;
}

// Callers widen an s32 id through s64, so -1 becomes ident 0xFFFFFFFFFFFFFFFF. Adding, triggering
// and removing must all widen alike, or the ident comparison in the queue finds no match.
OrbisKernelEvent MakeEvent(u64 ident, Filter filter, u16 flags, u64 data, void* udata) {
    return {.ident = ident,
            .filter = filter,
            .flags = flags,
            .fflags = 0,
            .data = data,
            .udata = udata};
}

s32 AddUserEvent(SceKernelEqueue handle, s32 id, u16 flags) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    const OrbisKernelEvent event = MakeEvent(static_cast<s64>(id), Filter::User, flags, 0, nullptr);
    return queue->AddEvent(event) ? 0 : kNoMemory;
}

s32 RemoveEvent(SceKernelEqueue handle, s32 id, Filter filter) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    return queue->RemoveEvent(static_cast<s64>(id), filter) ? 0 : kNoEntry;
}

// Handed to CreateEqueue as a function because the handle is not known until the queue is made.
// The first handle, 0x40000, gives "kqueue262144".
std::string KqueueName(u32 handle) {
    return fmt::format("kqueue{}", handle);
}

// Microseconds of a timespec; negative spans poll.
u64 TimeoutMicroseconds(const OrbisKernelTimespec& span) {
    if (span.tv_sec < 0 || span.tv_nsec < 0) {
        return 0;
    }
    // The cap keeps seconds * 1'000'000 within half the u64 range, which leaves room for the
    // nanosecond part without wrapping. {2, 500'000'000} gives 2'500'000; {0, 999} truncates to 0
    // and so polls.
    const u64 seconds = std::min<u64>(span.tv_sec, UINT64_MAX / 2'000'000);
    return seconds * 1'000'000 + static_cast<u64>(span.tv_nsec) / 1000;
}

// One change of posix_kevent: 0, or the errno that ends the call.
int ApplyChange(EqueueInternal& queue, const OrbisKernelEvent& change) {
    // An unsupported filter is logged but counts as success, so the remaining changes of the list
    // are still applied.
    if (!SupportedEqueueFilter(change.filter)) {
        LOG_ERROR("Kernel.Event", "Unsupported event filter {}", FilterName(change.filter));
        return 0;
    }
    // The guest's data of a high-resolution timer is the address of its span.
    HrTimerSpan span;
    // This read is only a probe: it lets an unreadable address end the call with the fault errno,
    // since a false from AddEvent below is always reported as out of memory. The span itself is
    // not used here.
    if ((change.flags & EV_ADD) && change.filter == Filter::HrTimer && change.data != 0 &&
        !ReadHrTimerSpan(change.data, span)) {
        return kErrnoFault;
    }
    // The steps run in the order add, delete, trigger, so a single change with EV_ADD and
    // NOTE_TRIGGER can create a user event and fire it at once.
    if ((change.flags & EV_ADD) && !queue.AddEvent(change)) {
        return kErrnoNoMemory;
    }
    if ((change.flags & EV_DELETE) && !queue.RemoveEvent(change.ident, change.filter)) {
        return kErrnoNoEntry;
    }
    // The comparison is exact: NOTE_TRIGGER combined with any other fflags bit does not trigger
    // and ends at the log line below. The change's udata travels as the trigger data, as in
    // sceKernelTriggerUserEvent.
    if (change.filter == Filter::User && change.fflags == NOTE_TRIGGER) {
        const u64 udata = reinterpret_cast<u64>(change.udata);
        return queue.TriggerEvent(change.ident, Filter::User, udata) ? 0 : kErrnoNoEntry;
    }
    if (change.fflags != 0) {
        LOG_ERROR("Kernel.Event", "Unhandled fflags {:#x} for event filter {}", change.fflags,
                  FilterName(change.filter));
    }
    return 0;
}

} // namespace

GUEST_ABI s32 posix_kqueue() {
    const EqueueHandle queue = CreateEqueue(KqueueName);
    LOG_INFO("Kernel.Event", "kqueue created with name {}", queue->Name());
    return static_cast<s32>(queue->Handle());
}

GUEST_ABI s32 posix_kevent(s32 handle, const OrbisKernelEvent* changes, s32 change_count,
                           OrbisKernelEvent* events, s32 capacity,
                           const OrbisKernelTimespec* timeout) {
    LOG_INFO("Kernel.Event", "called, eq = {}, nchanges = {}, nevents = {}", handle, change_count,
             capacity);
    // Going through u32 zero-extends the handle, undoing the narrowing in posix_kqueue. A direct
    // conversion to u64 would sign-extend a handle with its top bit set, and the lookup would miss
    // it.
    const EqueueHandle queue = GetEqueue(static_cast<u32>(handle));
    if (!queue) {
        return PosixFail(kErrnoBadHandle);
    }
    if (change_count < 0 || capacity < 0) {
        return PosixFail(kErrnoInvalid);
    }
    if ((change_count > 0 && changes == nullptr) || (capacity > 0 && events == nullptr)) {
        return PosixFail(kErrnoFault);
    }
    for (s32 i = 0; i < change_count; ++i) {
        // The first failing change ends the call before any waiting; the changes before it stay in
        // effect.
        if (const int error = ApplyChange(*queue, changes[i])) {
            return PosixFail(error);
        }
    }
    // With no room for events the call only applies changes and returns without waiting, whatever
    // the timeout says.
    if (capacity == 0) {
        return 0;
    }
    std::optional<u64> timeout_us;
    if (timeout != nullptr) {
        timeout_us = TimeoutMicroseconds(*timeout);
    }
    return queue->WaitForEvents(events, capacity, timeout_us);
}

GUEST_ABI s32 sceKernelCreateEqueue(SceKernelEqueue* out, const char* name) {
    if (out == nullptr) {
        LOG_ERROR("Kernel.Event", "Event queue is null!");
        return kInvalid;
    }
    if (name == nullptr) {
        LOG_ERROR("Kernel.Event", "Event queue name is null!");
        return kInvalid;
    }
    // Looks at no more than 33 bytes of the guest's string: 32 characters before the terminator
    // are accepted, 33 are refused.
    if (strnlen(name, kNameBytes + 1) > kNameBytes) {
        LOG_ERROR("Kernel.Event", "Event queue name exceeds 32 bytes!");
        return kNameTooLong;
    }
    LOG_INFO("Kernel.Event", "name = {}", name);
    *out = CreateEqueue(std::string{name})->Handle();
    return 0;
}

GUEST_ABI s32 sceKernelDeleteEqueue(SceKernelEqueue handle) {
    return DeleteEqueue(handle) ? 0 : kBadHandle;
}

GUEST_ABI s32 sceKernelWaitEqueue(SceKernelEqueue handle, OrbisKernelEvent* events, s32 capacity,
                                  s32* count, const u32* timeout_us) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    LOG_TRACE("Kernel.Event", "equeue = {} num = {}", queue->Name(), capacity);
    // On a bad handle or a null pointer *count is left untouched; from the capacity check onwards
    // it is written on every path.
    if (events == nullptr || count == nullptr) {
        return kFault;
    }
    if (capacity < 1) {
        *count = 0;
        return kInvalid;
    }
    const u64 start = WaitBegin();
    std::optional<u64> timeout;
    if (timeout_us != nullptr) {
        timeout = *timeout_us;
    }
    *count = queue->WaitForEvents(events, capacity, timeout);
    WaitEnd("equeue wait", start, queue->Name().c_str(), *count);
    // WaitForEvents gives 0 both for a timeout and for a queue deleted during the wait, so
    // Closed() tells them apart. The reference held in queue keeps this check valid after the
    // handle is gone.
    if (*count == 0 && queue->Closed()) {
        return kBadHandle;
    }
    return *count == 0 ? kTimedOut : 0;
}

GUEST_ABI void* sceKernelGetEventUserData(const OrbisKernelEvent* event) {
    ASSERT(event != nullptr);
    return event->udata;
}

GUEST_ABI s32 sceKernelAddUserEvent(SceKernelEqueue handle, s32 id) {
    return AddUserEvent(handle, id, EV_ADD);
}

// Differs from sceKernelAddUserEvent only by EV_CLEAR, which in kqueue terms resets the event's
// state once it has been retrieved.
GUEST_ABI s32 sceKernelAddUserEventEdge(SceKernelEqueue handle, s32 id) {
    return AddUserEvent(handle, id, EV_ADD | EV_CLEAR);
}

// The nanoseconds become a binary fraction of a second by multiplication: 500'000'000 *
// 18'446'744'073 is just under 2^63, or half a second. The span's size then decides whether the
// queue polls the timer or schedules it.
GUEST_ABI s32 sceKernelAddHRTimerEvent(SceKernelEqueue handle, s32 id,
                                       const OrbisKernelTimespec* span, void* udata) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    if (span == nullptr) {
        return kInvalid;
    }
    // The queue reads the pair while adding; it is not kept.
    const HrTimerSpan pair{span->tv_sec, static_cast<u64>(span->tv_nsec) * kFractionPerNs};
    const OrbisKernelEvent event =
        MakeEvent(static_cast<s64>(id), Filter::HrTimer, EV_ADD | EV_ONESHOT,
                  reinterpret_cast<u64>(&pair), udata);
    // The sum is taken in 128 bits because a large tv_sec times 10^9 would overflow s64. {0,
    // 1'199'999} becomes a small timer, {0, 1'200'000} goes to AddEvent.
    if (__int128{span->tv_sec} * 1'000'000'000 + span->tv_nsec <= kSmallTimerNs) {
        queue->AddSmallTimer(event);
        return 0;
    }
    return queue->AddEvent(event) ? 0 : kNoMemory;
}

GUEST_ABI s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue handle, s32 id) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    if (queue->HasSmallTimers()) {
        return queue->RemoveSmallTimer(static_cast<s64>(id)) ? 0 : kNoEntry;
    }
    return queue->RemoveEvent(static_cast<s64>(id), Filter::HrTimer) ? 0 : kNoEntry;
}

GUEST_ABI s32 sceKernelAddTimerEvent(SceKernelEqueue handle, s32 id, u32 period_us, void* udata) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    const OrbisKernelEvent event =
        MakeEvent(static_cast<s64>(id), Filter::Timer, EV_ADD, period_us / 1000, udata);
    // The event's data holds whole milliseconds, so a period of 500 us is stored as 0 and the
    // exact 500'000 ns passed here stands in for it. Widening to s64 before multiplying matters:
    // periods above about 4.29 seconds would overflow 32 bits in nanoseconds.
    return queue->AddEvent(event, s64{period_us} * 1000) ? 0 : kNoMemory;
}

GUEST_ABI s32 sceKernelDeleteTimerEvent(SceKernelEqueue handle, s32 id) {
    return RemoveEvent(handle, id, Filter::Timer);
}

GUEST_ABI s32 sceKernelTriggerUserEvent(SceKernelEqueue handle, s32 id, void* udata) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue) {
        return kBadHandle;
    }
    const bool matched =
        queue->TriggerEvent(static_cast<s64>(id), Filter::User, reinterpret_cast<u64>(udata));
    return matched ? 0 : kNoEntry;
}

GUEST_ABI s32 sceKernelDeleteUserEvent(SceKernelEqueue handle, s32 id) {
    return RemoveEvent(handle, id, Filter::User);
}

GUEST_ABI u64 sceKernelGetEventId(const OrbisKernelEvent* event) {
    ASSERT(event != nullptr);
    return event->ident;
}

// Sign-extends the s16 filter, so a user event reads as -11 and not as 65525.
GUEST_ABI s32 sceKernelGetEventFilter(const OrbisKernelEvent* event) {
    ASSERT(event != nullptr);
    return static_cast<s32>(event->filter);
}

GUEST_ABI u64 sceKernelGetEventData(const OrbisKernelEvent* event) {
    ASSERT(event != nullptr);
    return event->data;
}

void RegisterEventQueue() {
    using Core::Loader::FunctionAddress;
    // A new entry point needs a row here besides its declaration. Only the two posix functions
    // name a library of their own in the third field.
    static const Core::Loader::FunctionEntry entries[] = {
        {"nh2IFMgKTv8", FunctionAddress(&posix_kqueue), "libScePosix"},
        {"RW-GEfpnsqg", FunctionAddress(&posix_kevent), "libScePosix"},
        {"D0OdFMjp46I", FunctionAddress(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", FunctionAddress(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", FunctionAddress(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", FunctionAddress(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", FunctionAddress(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", FunctionAddress(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", FunctionAddress(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", FunctionAddress(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", FunctionAddress(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", FunctionAddress(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", FunctionAddress(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", FunctionAddress(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", FunctionAddress(&sceKernelGetEventId)},
        {"23CPPI1tyBY", FunctionAddress(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", FunctionAddress(&sceKernelGetEventData)},
    };
    Core::Loader::AddFunctions(entries, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
