/*
 * Keeps event queues that are reached by handle through one global table. AddEvent registers
 * records, TriggerEvent marks them and wakes a waiter, and WaitForEvents copies marked records out
 * and resets or erases them. Ordinary timers run on asio and come back through callbacks that look
 * the queue up again by handle, while small timers live in a separate map that the waiting thread
 * polls itself. The table has its own mutex, and each queue guards its records, small timers and
 * closed flag with m_mutex.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <x86intrin.h>

#include "common/assert.h"
#include "host/fault.h"
#include "common/log.h"
#include "gpu/shim/kernel_service.h"

namespace Libraries::Kernel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::pair<Filter, std::string_view>, 15> kFilterNames{{
    {Filter::None, "None"},
    {Filter::Read, "Read"},
    {Filter::Write, "Write"},
    {Filter::Aio, "Aio"},
    {Filter::Vnode, "Vnode"},
    {Filter::Proc, "Proc"},
    {Filter::Signal, "Signal"},
    {Filter::Timer, "Timer"},
    {Filter::Fs, "Fs"},
    {Filter::Lio, "Lio"},
    {Filter::User, "User"},
    {Filter::Polling, "Polling"},
    {Filter::VideoOut, "VideoOut"},
    {Filter::GraphicsCore, "GraphicsCore"},
    {Filter::HrTimer, "HrTimer"},
}};

constexpr std::array kSupportedFilters{Filter::HrTimer, Filter::GraphicsCore, Filter::VideoOut,
                                       Filter::User, Filter::Timer};

// A timer whose period rounds to 0 ms would expire again at once forever and
// keep the service thread busy; it fires at most this often.
constexpr s64 kShortestTimerNs = 100'000;

// Video-out data: bits 12-15 count the triggers since the record was last
// read and stay at 15 once there.
u64 VideoOutData(u64 previous, u64 trigger_data) {
    // A previous value of 0x3000 holds count 3 and yields 0x4000. The low 16 bits of the trigger
    // data are replaced by this count and 12 bits of the processor's time-stamp counter.
    const u64 counter = std::min<u64>(((previous >> 12) & 0xF) + 1, 0xF) << 12;
    return (trigger_data & ~u64{0xFFFF}) | counter | (__rdtsc() & 0xFFF);
}

// A deadline that far ahead; timeouts beyond about 31 years count as that
// long instead of overflowing the clock into the past.
Clock::time_point DeadlineAfter(u64 timeout_us) {
    constexpr u64 kLongestUs = 1'000'000'000'000'000;
    return Clock::now() + std::chrono::microseconds{std::min(timeout_us, kLongestUs)};
}

// For HrTimer the data field is the address of a span, and an unreadable one counts as 0; for
// Timer it is milliseconds, so 16 becomes 16,000,000 ns.
s64 IntervalOf(const OrbisKernelEvent& event) {
    if (event.filter == Filter::HrTimer) {
        HrTimerSpan span;
        return ReadHrTimerSpan(event.data, span) ? HrTimerIntervalNs(span) : 0;
    }
    if (event.filter == Filter::Timer) {
        return static_cast<s64>(event.data) * 1'000'000;
    }
    return 0;
}

} // namespace

bool SupportedEqueueFilter(Filter filter) {
    return std::ranges::find(kSupportedFilters, filter) != kSupportedFilters.end();
}

std::string_view FilterName(Filter filter) {
    for (const auto& [value, name] : kFilterNames) {
        if (value == filter) {
            return name;
        }
    }
    return "Unknown";
}

bool ReadHrTimerSpan(u64 address, HrTimerSpan& span) {
    return address != 0 && Host::ReadChecked(&span, address, sizeof(span));
}

s64 HrTimerIntervalNs(const HrTimerSpan& span) {
    const s64 upper = static_cast<s32>(span.fraction >> 32);
    // Computed in 128 bits so that a large seconds value cannot overflow before the clamp. One
    // second with 0x40000000 in the upper half of the fraction gives 1,000,000,000 + 250,000,000
    // ns.
    const __int128 ns = __int128{span.seconds} * 1'000'000'000 + ((upper * 1'000'000'000) >> 32);
    // Spans beyond about 292 years are clamped rather than wrapped.
    return static_cast<s64>(std::clamp<__int128>(ns, INT64_MIN, INT64_MAX));
}

EqueueInternal::~EqueueInternal() = default;

// Call with m_mutex held. The iterator is good only until m_events is next changed.
std::vector<EqueueEvent>::iterator EqueueInternal::Find(u64 ident, Filter filter) {
    return std::ranges::find_if(m_events,
                                [&](const EqueueEvent& e) { return e.Matches(ident, filter); });
}

bool EqueueInternal::AddEvent(const OrbisKernelEvent& event, s64 interval_floor_ns) {
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        EqueueEvent added{.event = event, .time_added = Clock::now()};
        added.interval_ns = IntervalOf(event);
        if (event.filter == Filter::Timer && added.interval_ns == 0) {
            // Applies only to a period of 0 ms; a caller's floor below 100,000 ns is raised to
            // that value.
            added.interval_ns = std::max(interval_floor_ns, kShortestTimerNs);
        }
        // Adding a known ident and filter updates the record instead of duplicating it. The
        // pending wait is left alone, so a repeating Timer takes up the new interval when
        // StartTimer next arms it.
        if (const auto it = Find(event.ident, event.filter); it != m_events.end()) {
            it->interval_ns = added.interval_ns;
            it->event.udata = event.udata;
            return true;
        }
        // The interval has been extracted by now, so data is free to carry results such as the
        // expiry count. EV_CLEAR makes delivery reset the record; a User event gets that only if
        // its own flags ask for it.
        added.event.data = 0;
        added.event.flags &= ~EV_ADD;
        if (event.filter != Filter::User) {
            added.event.flags |= EV_CLEAR;
        }
        m_events.push_back(std::move(added));
    }
    // ScheduleEvent locks m_mutex itself, so the scope above must have ended. If the record is
    // removed in between, it finds nothing and AddEvent returns false.
    if (event.filter == Filter::HrTimer) {
        return ScheduleEvent(event.ident, Filter::HrTimer, HrTimerCallback);
    }
    if (event.filter == Filter::Timer) {
        return ScheduleEvent(event.ident, Filter::Timer, TimerCallback);
    }
    return true;
}

bool EqueueInternal::RemoveEvent(u64 ident, Filter filter) {
    std::scoped_lock lock{m_mutex};
    const auto it = Find(ident, filter);
    if (it == m_events.end()) {
        return false;
    }
    // Erasing the record also destroys its timer, which cancels a pending wait. A handler already
    // queued as expired may still run, and then finds no matching record.
    m_events.erase(it);
    return true;
}

bool EqueueInternal::TriggerEvent(u64 ident, Filter filter, u64 trigger_data) {
    bool result = false;
    {
        std::scoped_lock lock{m_mutex};
        for (EqueueEvent& e : m_events) {
            if (!e.Matches(ident, filter)) {
                continue;
            }
            e.triggered = true;
            result = true;
            switch (filter) {
            case Filter::User:
                e.event.udata = reinterpret_cast<void*>(trigger_data);
                break;
            case Filter::VideoOut:
                // The record counts as triggered even when this test fails; only its data stays
                // unchanged.
                if (trigger_data != 0 && (trigger_data & 0xFF) == ident && ident != 254) {
                    e.event.data = VideoOutData(e.event.data, trigger_data);
                }
                break;
            case Filter::Timer:
            case Filter::HrTimer:
                // Counts expiries since the last delivery: three expiries before a wait are
                // reported as one event with data 3.
                ++e.event.data;
                break;
            default:
                e.event.data = trigger_data;
                break;
            }
        }
    }
    // Sent even without a match; a woken waiter tests its condition again and goes back to sleep
    // if nothing is ready.
    m_cond.notify_one();
    return result;
}

bool EqueueInternal::EventExists(u64 ident, Filter filter) {
    std::scoped_lock lock{m_mutex};
    return Find(ident, filter) != m_events.end();
}

// Takes no lock, so the caller must hold m_mutex. Records are copied out before they are reset,
// and triggered ones beyond the capacity stay marked for the next call.
int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* out, int capacity) {
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end() && count < capacity;) {
        if (!it->triggered) {
            ++it;
            continue;
        }
        out[count++] = it->event;
        if (it->event.flags & EV_CLEAR) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if (it->event.flags & EV_ONESHOT) {
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

int EqueueInternal::WaitForEvents(OrbisKernelEvent* out, int capacity,
                                  std::optional<u64> timeout_us) {
    // A zero timeout polls once without blocking. An empty optional does not equal 0 and means
    // waiting without limit.
    if (timeout_us == 0u) {
        std::scoped_lock lock{m_mutex};
        return GetTriggeredEvents(out, capacity);
    }
    if (HasSmallTimers()) {
        // Zero stands for no deadline in WaitForSmallTimer; a real zero timeout has already
        // returned above.
        return WaitForSmallTimer(out, capacity, timeout_us.value_or(0));
    }
    std::unique_lock lock{m_mutex};
    int count = 0;
    // This condition has a side effect: it consumes events into the output. Waiting ends as soon
    // as it returns true, so one batch is not overwritten by another. A closed queue also ends the
    // wait, with a count of 0.
    const auto collect = [&] {
        if (m_closed) {
            return true;
        }
        count = GetTriggeredEvents(out, capacity);
        return count > 0;
    };
    if (!timeout_us) {
        m_cond.wait(lock, collect);
        return count;
    }
    const auto deadline = DeadlineAfter(*timeout_us);
    // The condition is tested once more when the deadline passes, so an event that arrives just
    // then is still delivered.
    m_cond.wait_until(lock, deadline, collect);
    return count;
}

int EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* out, int capacity, u64 timeout_us) {
    // With no room for an event the loop could never deliver one, and without a deadline it would
    // spin on.
    ASSERT(capacity >= 1);
    const auto deadline = timeout_us != 0 ? DeadlineAfter(timeout_us) : Clock::time_point::max();
    for (;;) {
        const auto now = Clock::now();
        int count = 0;
        {
            std::scoped_lock lock{m_mutex};
            for (auto it = m_small_timers.begin();
                 it != m_small_timers.end() && count < capacity;) {
                const SmallTimer& timer = it->second;
                // Small timers have no asio timer behind them; expiry is found by comparing
                // elapsed time on each pass.
                if (now - timer.time_added < std::chrono::nanoseconds{timer.interval_ns}) {
                    ++it;
                    continue;
                }
                out[count] = timer.event;
                out[count].data = 1;
                ++count;
                // A small timer fires once: delivery removes it, and data is 1 for that single
                // expiry.
                it = m_small_timers.erase(it);
            }
            if (m_closed) {
                return count;
            }
        }
        if (count > 0) {
            return count;
        }
        // Runs outside the lock, so other threads can add or remove timers or close the queue
        // between passes.
        std::this_thread::yield();
        if (Clock::now() >= deadline) {
            return 0;
        }
    }
}

// A null span gives interval 0, which expires on the first pass. Adding an ident again replaces
// its timer and restarts the time from now.
bool EqueueInternal::AddSmallTimer(const OrbisKernelEvent& event) {
    const auto* span = reinterpret_cast<const HrTimerSpan*>(event.data);
    const s64 interval = span != nullptr ? HrTimerIntervalNs(*span) : 0;
    std::scoped_lock lock{m_mutex};
    if (m_closed) {
        return false;
    }
    m_small_timers.insert_or_assign(event.ident, SmallTimer{event, Clock::now(), interval});
    return true;
}

bool EqueueInternal::HasSmallTimers() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(ident) != 0;
}

// Call with m_mutex held, since it changes the record. The first wait counts from now; with a 16
// ms interval, later expiries fall at 32 and 48 ms even if a callback ran late.
void EqueueInternal::StartTimer(EqueueEvent& e, TimerHandler callback) {
    const auto interval = std::chrono::nanoseconds{e.interval_ns};
    if (!e.timer) {
        e.timer = std::make_unique<boost::asio::steady_timer>(io_context, interval);
    } else {
        // Counted from the previous expiry, so a periodic timer keeps its phase.
        e.timer->expires_at(e.timer->expiry() + interval);
    }
    e.timer->async_wait(
        [handle = m_handle, event = e.event, callback](const boost::system::error_code& error) {
            if (!error) {
                callback(handle, event);
            } else if (error == boost::asio::error::operation_aborted) {
                LOG_DEBUG("Kernel.Event", "Timer cancelled");
            } else {
                LOG_ERROR("Kernel.Event", "Timer callback error: {}", error.message());
            }
        });
}

bool EqueueInternal::ScheduleEvent(u64 ident, Filter filter, TimerHandler callback) {
    {
        std::scoped_lock lock{m_mutex};
        const auto it = Find(ident, filter);
        if (it == m_events.end()) {
            return false;
        }
        ASSERT(filter == Filter::Timer || filter == Filter::HrTimer);
        StartTimer(*it, callback);
    }
    KernelSignalRequest();
    return true;
}

void EqueueInternal::Close() {
    // Declared outside the locked scope so that the records and their timers are destroyed only
    // after m_mutex is released.
    std::vector<EqueueEvent> events;
    {
        std::scoped_lock lock{m_mutex};
        m_closed = true;
        events.swap(m_events);
        m_small_timers.clear();
    }
    // Every waiter has to see m_closed and leave, so waking just one would not do.
    m_cond.notify_all();
}

bool EqueueInternal::Closed() {
    std::scoped_lock lock{m_mutex};
    return m_closed;
}

namespace {

// Handles are never reused.
std::atomic<u32> NextEqueueHandle{0x40000};
std::atomic<EqueueDeleteHook> delete_hook{nullptr};

struct QueueTable {
    std::mutex mutex;
    std::unordered_map<u32, EqueueHandle> queues;
};

// Never destroyed: queues the game leaves open keep their timers past the
// exit handlers, which destroy the kernel service's context first.
QueueTable& Kqueues() {
    static QueueTable* const table = new QueueTable;
    return *table;
}

EqueueHandle Enter(u32 handle, std::string name) {
    // The table and the callers share ownership, so a queue outlives its deletion for as long as
    // someone still holds it.
    auto queue = std::make_shared<EqueueInternal>(handle, std::move(name));
    QueueTable& table = Kqueues();
    std::scoped_lock lock{table.mutex};
    table.queues.emplace(handle, queue);
    return queue;
}

} // namespace

EqueueHandle GetEqueue(u64 handle) {
    QueueTable& table = Kqueues();
    std::scoped_lock lock{table.mutex};
    const auto it = table.queues.find(static_cast<u32>(handle));
    // The lookup uses only the low 32 bits, so without the range test 0x100040000 would find queue
    // 0x40000.
    if (handle > UINT32_MAX || it == table.queues.end()) {
        return nullptr;
    }
    return it->second;
}

EqueueHandle CreateEqueue(std::string name) {
    return Enter(NextEqueueHandle.fetch_add(1), std::move(name));
}

// For names that depend on the handle, which is therefore drawn before the queue is built.
EqueueHandle CreateEqueue(std::string (*name_of)(u32 handle)) {
    const u32 handle = NextEqueueHandle.fetch_add(1);
    return Enter(handle, name_of(handle));
}

bool DeleteEqueue(u64 handle) {
    EqueueHandle queue;
    {
        QueueTable& table = Kqueues();
        std::scoped_lock lock{table.mutex};
        const auto it = table.queues.find(static_cast<u32>(handle));
        if (handle > UINT32_MAX || it == table.queues.end()) {
            return false;
        }
        queue = std::move(it->second);
        // Unlisted first, so new lookups and a second delete fail. The hook and Close then run
        // without the table lock.
        table.queues.erase(it);
    }
    if (const EqueueDeleteHook hook = delete_hook.load()) {
        // Runs before Close, while the queue still has its records; the local pointer keeps it
        // alive during the call.
        hook(queue.get());
    }
    queue->Close();
    return true;
}

void SetEqueueDeleteHook(EqueueDeleteHook hook) {
    delete_hook.store(hook);
}

// Looks everything up afresh, since the queue or the record may be gone by now. The expiry is
// recorded first, then the next wait is armed unless the event is one-shot.
void TimerCallback(u64 handle, const OrbisKernelEvent& event) {
    const EqueueHandle queue = GetEqueue(handle);
    if (!queue || !queue->EventExists(event.ident, Filter::Timer)) {
        return;
    }
    queue->TriggerEvent(event.ident, Filter::Timer, 0);
    if (!(event.flags & EV_ONESHOT)) {
        queue->ScheduleEvent(event.ident, Filter::Timer, TimerCallback);
    }
}

// Does not arm another wait, so one scheduling gives one expiry. If the record is gone,
// TriggerEvent matches nothing.
void HrTimerCallback(u64 handle, const OrbisKernelEvent& event) {
    if (const EqueueHandle queue = GetEqueue(handle)) {
        queue->TriggerEvent(event.ident, Filter::HrTimer, 0);
    }
}

} // namespace Libraries::Kernel
