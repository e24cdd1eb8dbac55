#pragma once
// The guest's kernel event queues: kqueue-style queues on which a game waits
// for GPU interrupts, video-out flips and vblanks, user events and timers.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

// The guest's record, copied to and from guest memory as is.
struct OrbisKernelEvent {
    enum class Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };

    u64 ident = 0;
    Filter filter = Filter::None;
    u16 flags = 0;
    u32 fflags = 0;
    u64 data = 0;
    void* udata = nullptr;
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, filter) == 8);
static_assert(offsetof(OrbisKernelEvent, fflags) == 12);
static_assert(offsetof(OrbisKernelEvent, data) == 16);
static_assert(offsetof(OrbisKernelEvent, udata) == 24);

using Filter = OrbisKernelEvent::Filter;

// The published kqueue flag values.
constexpr u16 EV_ADD = 0x0001;
constexpr u16 EV_DELETE = 0x0002;
constexpr u16 EV_ONESHOT = 0x0010;
constexpr u16 EV_CLEAR = 0x0020;
constexpr u32 NOTE_TRIGGER = 0x01000000;

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

// What a high-resolution timer's data points at: seconds and a 64-bit binary
// fraction of a second.
struct HrTimerSpan {
    s64 seconds;
    u64 fraction;
};

// The filters a queue accepts; the others are refused with a log line.
bool SupportedEqueueFilter(Filter filter);
// "Timer", "User", ... ("Unknown" for values outside the enumeration).
std::string_view FilterName(Filter filter);

// Reads the guest's {seconds, fraction} pair at address without faulting;
// false when it cannot be read (or the address is 0).
bool ReadHrTimerSpan(u64 address, HrTimerSpan& span);
// The span of a high-resolution timer's {seconds, fraction} pair, in ns.
s64 HrTimerIntervalNs(const HrTimerSpan& span);

struct EqueueEvent {
    OrbisKernelEvent event{};
    std::chrono::steady_clock::time_point time_added{};
    s64 interval_ns = 0;
    // Destroying it cancels its pending wait.
    std::unique_ptr<boost::asio::steady_timer> timer{};
    bool triggered = false;

    bool Matches(u64 ident, Filter filter) const {
        return event.ident == ident && event.filter == filter;
    }
};

class EqueueInternal {
public:
    using TimerHandler = void (*)(u64 handle, const OrbisKernelEvent& event);

    EqueueInternal(u32 handle, std::string name) : m_handle{handle}, m_name{std::move(name)} {}
    ~EqueueInternal();
    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    u64 Handle() const { return m_handle; }
    const std::string& Name() const { return m_name; }

    // Adds the event, or refreshes interval and udata of the one with the
    // same ident and filter. False when a timer could not be scheduled.
    // interval_floor_ns stands in for a timer interval that rounds to 0 ms.
    bool AddEvent(const OrbisKernelEvent& event, s64 interval_floor_ns = 0);
    bool RemoveEvent(u64 ident, Filter filter);
    // Marks every (ident, filter) event triggered; see the filters' rules.
    bool TriggerEvent(u64 ident, Filter filter, u64 trigger_data);
    bool EventExists(u64 ident, Filter filter);
    // Waits for triggered events; no timeout waits without limit. Gives the
    // count written to out (0: timed out, or the queue was deleted).
    int WaitForEvents(OrbisKernelEvent* out, int capacity, std::optional<u64> timeout_us);

    bool ScheduleEvent(u64 ident, Filter filter, TimerHandler callback);
    // High-resolution timers under 1.2 ms: polled by the waiters.
    bool AddSmallTimer(const OrbisKernelEvent& event);
    bool HasSmallTimers();
    bool RemoveSmallTimer(u64 ident);

    // Called when the queue's handle is deleted: drops every event (and
    // timer) and wakes every waiter; later adds and waits find it closed.
    void Close();
    bool Closed();

private:
    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point time_added;
        s64 interval_ns;
    };

    int GetTriggeredEvents(OrbisKernelEvent* out, int capacity);
    int WaitForSmallTimer(OrbisKernelEvent* out, int capacity, u64 timeout_us);
    std::vector<EqueueEvent>::iterator Find(u64 ident, Filter filter);
    void StartTimer(EqueueEvent& event, TimerHandler callback);

    const u64 m_handle;
    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<EqueueEvent> m_events;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    bool m_closed = false;
};

using EqueueHandle = std::shared_ptr<EqueueInternal>;

// The queue of a guest handle, or null. The caller's reference keeps the
// queue alive even if another thread deletes its handle meanwhile.
EqueueHandle GetEqueue(u64 handle);
// Makes a queue with the next handle (the first is 0x40000) and enters it.
EqueueHandle CreateEqueue(std::string name);
// Makes a queue whose name is built from its handle.
EqueueHandle CreateEqueue(std::string (*name_of)(u32 handle));
// Removes the handle and closes its queue; false when unknown.
bool DeleteEqueue(u64 handle);

// Run when a queue's handle is deleted, before it is closed (the graphics
// driver detaches the queue's interrupt handlers here).
using EqueueDeleteHook = void (*)(EqueueInternal* queue);
void SetEqueueDeleteHook(EqueueDeleteHook hook);

// Timer completions, run on the kernel service thread.
void TimerCallback(u64 handle, const OrbisKernelEvent& event);
void HrTimerCallback(u64 handle, const OrbisKernelEvent& event);

} // namespace Libraries::Kernel
