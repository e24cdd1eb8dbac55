// Kernel clocks, sleeps and process services: the kernel exports table.
#include "runtime/kernel/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include "host/sleep.h"
#include "host/stop.h"
#include "runtime/compat.h"
#include "runtime/kernel/errno.h"
#include "common/guest_abi.h"
#include "runtime/loader/resolver.h"
#include "runtime/loader/runtime.h"

namespace {

// Serves guest imports for time, sleeping, process information, signals and a few system queries
// on top of host calls. runtime_kernel_resolve turns an import name into an entry of kExports or
// of the key and event-flag tables. Several calls come in two forms over one helper: the kernel
// form returns a 0x8002xxxx code, the posix form stores a guest errno and returns -1. Elapsed time
// counts from process_start, while the argument vector, recorded signal handlers and per-thread
// signal masks are kept here and handed back to the guest.
constexpr int32_t kInval = static_cast<int32_t>(0x80020016);

int64_t RememberStart() {
    return Host::MonotonicNs();
}
// Zero point for the process-time calls. It is set once by its initialiser, so later readings are
// plain differences and do not jump when the wall clock is changed.
const int64_t process_start = RememberStart();

int guest_argc_storage = 0;
// 63 arguments at most, since the last slot is reserved for the terminating null pointer.
char* guest_argv_storage[64] = {};

// Indexed directly by signal number, so slot 0 stays unused. Handlers are shared by the whole
// process, while the mask below belongs to each thread.
std::atomic<uint64_t> handlers[128] = {};
thread_local uint64_t signal_mask[2] = {};

// Fixed-width fields pin the layout the guest reads: 16 bytes here and 8 for the timezone,
// whatever the host's own timeval looks like.
struct guest_timeval {
    int64_t seconds;
    int64_t microseconds;
};
struct guest_timezone {
    int32_t minutes_west;
    int32_t dst;
};

uint64_t SinceStartNs() {
    const int64_t d = Host::MonotonicNs() - process_start;
    // A negative difference is cut to 0, because cast to unsigned it would become a huge time: -1
    // would read as 18446744073709551615 ns.
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Guest clock id -> host clock; -1 for ids that have none.
clockid_t HostClock(int32_t id, bool* whole_seconds) {
    *whole_seconds = false;
    // Several guest ids share one host clock. Ids without a case, such as 1, 3 and 6, reach the
    // default, and callers must test for -1 before using the result.
    switch (id) {
    case 0:
    case 9:
    case 10:
        return CLOCK_REALTIME;
    case 2:
    case 15:
        return CLOCK_PROCESS_CPUTIME_ID;
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
    case 16:
    case 17:
    case 18:
    case 19:
        return CLOCK_MONOTONIC;
    // The one id that asks for whole seconds. clock_read acts on the flag by clearing tv_nsec, so
    // 12.7 s is reported as 12 s.
    case 13:
        *whole_seconds = true;
        return CLOCK_REALTIME_COARSE;
    case 14:
        return CLOCK_THREAD_CPUTIME_ID;
    default:
        return -1;
    }
}

int32_t Sce(int host_error) {
    return runtime_sce_error(host_error);
}
// Stores the error and returns -1, so a posix entry can fail in one return statement. It takes a
// guest error number; host numbers must go through runtime_guest_errno first. The 22 used here is
// the low half of kInval (0x16).
int PosixFail(int guest_error) {
    *runtime_errno() = guest_error;
    return -1;
}

GUEST_ABI int32_t kernel_clock_gettime(int32_t id, timespec* out) {
    // clock_read hands back a host error number instead of setting errno, which lets this form and
    // the posix one each translate it in their own way.
    const int r = clock_read(id, out);
    return r == 0 ? 0 : Sce(r);
}
GUEST_ABI int posix_clock_gettime(int32_t id, timespec* out) {
    const int r = clock_read(id, out);
    return r == 0 ? 0 : PosixFail(runtime_guest_errno(r));
}
GUEST_ABI int posix_clock_getres(int32_t id, timespec* out) {
    bool whole = false;
    // The range is tested before the lookup, so whole is left false for ids outside 0 to 19 and
    // the result falls into the common -1 path.
    const clockid_t clock = id >= 0 && id <= 19 ? HostClock(id, &whole) : -1;
    if (clock == -1) {
        return PosixFail(22);
    }
    // A null out is accepted: a valid clock id then succeeds without anything being written.
    if (out != nullptr && clock_getres(clock, out) != 0) {
        return PosixFail(runtime_guest_errno(errno));
    }
    return 0;
}

GUEST_ABI uint64_t process_time() {
    return runtime_process_time_us();
}
GUEST_ABI uint64_t process_time_counter() {
    return runtime_process_time_counter();
}
GUEST_ABI uint64_t read_tsc() {
    return runtime_read_tsc();
}
GUEST_ABI uint64_t process_time_frequency() {
    return runtime_tsc_frequency();
}
GUEST_ABI uint64_t tsc_frequency() {
    return runtime_tsc_frequency();
}

GUEST_ABI int32_t kernel_usleep(uint32_t microseconds) {
    // Widened to 64 bits before multiplying. 5,000,000 microseconds become 5,000,000,000 ns, which
    // no longer fits in 32 bits.
    compat_sleep_ns(uint64_t{microseconds} * 1000);
    return 0;
}
GUEST_ABI int posix_usleep(uint32_t microseconds) {
    compat_sleep_ns(uint64_t{microseconds} * 1000);
    return 0;
}
GUEST_ABI uint32_t posix_sleep(uint32_t seconds) {
    compat_sleep_ns(uint64_t{seconds} * 1000000000);
    return 0;
}

// 0, or false for a request the console refuses.
bool Nanosleep(const timespec* request, timespec* remainder) {
    // Refuses a null request, negative seconds and nanoseconds outside 0 to 999,999,999. Each
    // caller turns the false into its own error form.
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000 ||
        request->tv_sec < 0) {
        return false;
    }
    const uint64_t seconds = static_cast<uint64_t>(request->tv_sec);
    // Largest second count whose nanosecond total still fits in 64 bits after adding up to
    // 999,999,999: 18446744072. Longer requests are cut to it, where the product would otherwise
    // wrap round to a short sleep.
    const uint64_t limit = (UINT64_MAX - 999999999) / 1000000000;
    compat_sleep_ns((seconds > limit ? limit : seconds) * 1000000000 +
                    static_cast<uint64_t>(request->tv_nsec));
    // The remainder is reported as zero, so the guest sees the sleep as having run in full.
    if (remainder != nullptr) {
        remainder->tv_sec = 0;
        remainder->tv_nsec = 0;
    }
    return true;
}
GUEST_ABI int posix_nanosleep(const timespec* request, timespec* remainder) {
    return Nanosleep(request, remainder) ? 0 : PosixFail(22);
}
GUEST_ABI int32_t kernel_nanosleep(const timespec* request, timespec* remainder) {
    return Nanosleep(request, remainder) ? 0 : kInval;
}

void FillTimezone(guest_timezone* tz) {
    // The guest field counts minutes west of UTC, hence the sign change. An offset of 7200 seconds
    // gives -(7200 / 60) = -120.
    tz->minutes_west = static_cast<int32_t>(-(compat_utc_offset(std::time(nullptr)) / 60));
    tz->dst = 0;
}
bool FillTimeval(guest_timeval* tv) {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return false;
    }
    tv->seconds = static_cast<int64_t>(now.tv_sec);
    tv->microseconds = static_cast<int64_t>(now.tv_usec);
    return true;
}

GUEST_ABI int32_t kernel_gettimezone(guest_timezone* tz) {
    if (tz == nullptr) {
        return kInval;
    }
    FillTimezone(tz);
    return 0;
}
GUEST_ABI int posix_gettimeofday(guest_timeval* tv, guest_timezone* tz) {
    if (tv != nullptr) {
        FillTimeval(tv);
    }
    if (tz != nullptr) {
        FillTimezone(tz);
    }
    return 0;
}
GUEST_ABI int guest_gettimeofday(guest_timeval* tv, guest_timezone* tz) {
    // Unlike the other time-of-day entries, this one ends the run when the host call fails. It is
    // reached through runtime_time_resolve and has no row in kExports.
    if (tv != nullptr && !FillTimeval(tv)) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: host gettimeofday failed: %s\n",
                   std::strerror(errno));
    }
    if (tz != nullptr) {
        FillTimezone(tz);
    }
    return 0;
}
GUEST_ABI int32_t kernel_gettimeofday(guest_timeval* tv) {
    if (tv == nullptr) {
        return kInval;
    }
    FillTimeval(tv);
    return 0;
}
GUEST_ABI int64_t posix_time(int64_t* out) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

GUEST_ABI int get_pagesize() {
    // Must agree with the 16384 that guest_sysctl answers for the pair 6, 7.
    return 16384;
}
GUEST_ABI int get_pid() {
    return 1000;
}
GUEST_ABI int yield() {
    sched_yield();
    return 0;
}

[[noreturn]] GUEST_ABI void hard_exit(int status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    runtime_report();
    // _exit does not flush stdio buffers, so without this the message and the report could be
    // lost. The guest's status is passed on unchanged.
    std::fflush(stdout);
    _exit(status);
}

[[noreturn]] GUEST_ABI void raise_exception(uint32_t code, uint64_t argument) {
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    runtime_report();
    // A null argument flushes every open output stream, so the report is out before the process
    // ends with the assertion exit code.
    std::fflush(nullptr);
    Host::Exit(Host::ExitCode::Assertion);
}

GUEST_ABI int32_t print_backtrace() {
    std::fprintf(stderr, "Runtime: guest requested a backtrace (not available)\n");
    return 0;
}

GUEST_ABI int get_argc() {
    return guest_argc_storage;
}
GUEST_ABI char** get_argv() {
    return guest_argv_storage;
}

GUEST_ABI int32_t stop_unload_module(int32_t handle) {
    std::printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", handle);
    return static_cast<int32_t>(0x80020003);
}

GUEST_ABI int32_t module_info_from_addr(uint64_t, int32_t flags, void* record) {
    // The flags are checked before the record, so a call wrong in both gets the flags error. A
    // well-formed call still ends in 0x80020003 and leaves the record untouched.
    if (flags >= 3) {
        return kInval;
    }
    if (record == nullptr) {
        return static_cast<int32_t>(0x8002000E);
    }
    return static_cast<int32_t>(0x80020003);
}

// Shared by several rows of the table: the caller sees success, but nothing is done and no output
// argument is filled.
GUEST_ABI int32_t returns_zero() {
    return 0;
}
GUEST_ABI void does_nothing() {
}

// Both context-restoring imports lead here. Neither can return to the guest with a sensible
// result, so the run ends with a message naming the cause.
[[noreturn]] GUEST_ABI void unwind_resume() {
    std::fprintf(stderr, "STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) "
                         "is not supported\n");
    runtime_report();
    std::fflush(nullptr);
    Host::Exit(Host::ExitCode::Assertion);
}

GUEST_ABI uint64_t guest_signal(int32_t signal, uint64_t handler) {
    // The bounds keep the index inside the 128 slots. Failure returns -1 cast to 64 bits, because
    // the normal result is the previous handler address, 0 if none was set.
    if (signal < 1 || signal > 127) {
        PosixFail(22);
        return static_cast<uint64_t>(-1);
    }
    // The exchange swaps and reads in one step, so two threads setting the same signal each get a
    // distinct predecessor.
    const uint64_t previous = handlers[signal].exchange(handler, std::memory_order_relaxed);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n",
                signal);
    return previous;
}

GUEST_ABI int guest_sigprocmask(int32_t how, const uint64_t* set, uint64_t* old) {
    // The old mask is copied before any change, and also when set is null, which makes a pure
    // query possible. It is written even if how later proves invalid.
    if (old != nullptr) {
        old[0] = signal_mask[0];
        old[1] = signal_mask[1];
    }
    if (set == nullptr) {
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        // 1 adds the given bits, 2 removes them, 3 replaces the mask. With mask 0b0110 and set
        // 0b0011 the results are 0b0111, 0b0100 and 0b0011. An unknown value fails in the first
        // round, before either word is changed.
        switch (how) {
        case 1:
            signal_mask[i] |= set[i];
            break;
        case 2:
            signal_mask[i] &= ~set[i];
            break;
        case 3:
            signal_mask[i] = set[i];
            break;
        default:
            return PosixFail(22);
        }
    }
    return 0;
}

GUEST_ABI int guest_sigfillset(uint64_t* set) {
    if (set == nullptr) {
        return PosixFail(22);
    }
    set[0] = set[1] = ~uint64_t{0};
    return 0;
}
GUEST_ABI int guest_sigemptyset(uint64_t* set) {
    if (set == nullptr) {
        return PosixFail(22);
    }
    set[0] = set[1] = 0;
    return 0;
}

GUEST_ABI int guest_getrusage(int32_t who, uint64_t* record) {
    if ((who != 0 && who != 1) || record == nullptr) {
        return PosixFail(22);
    }
    // The record must hold 144 bytes, that is 18 words. Clearing it first makes every field beyond
    // the four times read as zero.
    std::memset(record, 0, 144);
    uint64_t user = 0, system = 0;
    compat_cpu_times(who == 1, &user, &system);
    // The times are split from microseconds into seconds and a rest: 2,345,678 becomes 2 and
    // 345,678.
    record[0] = user / 1000000;
    record[1] = user % 1000000;
    record[2] = system / 1000000;
    record[3] = system % 1000000;
    return 0;
}

GUEST_ABI int guest_sysctl(const int32_t* name, uint32_t name_length, void* old_value,
                           uint64_t* old_length, const void* new_value, uint64_t) {
    // Read-only service: a call that carries a new value is refused, as is a name with fewer than
    // two parts.
    if (name == nullptr || name_length < 2 || new_value != nullptr) {
        return PosixFail(22);
    }
    if (name[0] == 6 && (name[1] == 3 || name[1] == 7)) {
        if (old_length == nullptr) {
            return PosixFail(22);
        }
        // With no buffer the call is a size query: it succeeds and reports 4 bytes. With a buffer,
        // a length below 4 fails with 12 and nothing is written.
        if (old_value != nullptr) {
            if (*old_length < 4) {
                return PosixFail(12);
            }
            const uint32_t answer = name[1] == 3 ? 7 : 16384;
            std::memcpy(old_value, &answer, 4);
        }
        *old_length = 4;
        return 0;
    }
    if (name[0] == 1 && name[1] == 37) {
        if (old_value == nullptr || old_length == nullptr) {
            return PosixFail(22);
        }
        // Fills the guest's buffer with as many random bytes as it asked for, leaving the length
        // as it was.
        if (compat_random(old_value, *old_length) != 0) {
            return PosixFail(5);
        }
        return 0;
    }
    std::fprintf(stderr, "STOP: unsupported sysctl mib");
    // Prints at most eight parts of the name, so a large name_length cannot flood the message.
    // Host::Stop then ends the line and the run.
    for (uint32_t i = 0; i < name_length && i < 8; ++i) {
        std::fprintf(stderr, " %d", name[i]);
    }
    Host::Stop({Host::ExitCode::Limit}, "\n");
}

// Reports policy 0 and priority value 0 whatever thread is passed; either output may be null.
GUEST_ABI int32_t pthread_get_sched_param(void*, int32_t* policy, int32_t* param) {
    if (policy != nullptr) {
        *policy = 0;
    }
    if (param != nullptr) {
        *param = 0;
    }
    return 0;
}

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export kExports[] = {
    {"sceKernelClockGettime", H(kernel_clock_gettime)},
    {"clock_gettime", H(posix_clock_gettime)},
    {"clock_getres", H(posix_clock_getres)},
    {"sceKernelGetProcessTime", H(process_time)},
    {"sceKernelGetProcessTimeCounter", H(process_time_counter)},
    {"sceKernelReadTsc", H(read_tsc)},
    {"sceKernelGetProcessTimeCounterFrequency", H(process_time_frequency)},
    {"sceKernelGetTscFrequency", H(tsc_frequency)},
    {"sceKernelUsleep", H(kernel_usleep)},
    {"usleep", H(posix_usleep)},
    {"sleep", H(posix_sleep)},
    {"nanosleep", H(posix_nanosleep)},
    {"sceKernelNanosleep", H(kernel_nanosleep)},
    {"sceKernelGettimezone", H(kernel_gettimezone)},
    {"gettimeofday", H(posix_gettimeofday)},
    {"sceKernelGettimeofday", H(kernel_gettimeofday)},
    {"time", H(posix_time)},
    {"getpagesize", H(get_pagesize)},
    {"getpid", H(get_pid)},
    {"sched_yield", H(yield)},
    {"_exit", H(hard_exit)},
    {"sceKernelDebugRaiseException", H(raise_exception)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", H(raise_exception)},
    {"sceKernelPrintBacktraceWithModuleInfo", H(print_backtrace)},
    {"getargc", H(get_argc)},
    {"getargv", H(get_argv)},
    {"sceKernelStopUnloadModule", H(stop_unload_module)},
    {"sceKernelGetModuleInfoFromAddr", H(module_info_from_addr)},
    {"sceKernelMlock", H(returns_zero)},
    {"__elf_phdr_match_addr", H(returns_zero)},
    {"_is_signal_return", H(returns_zero)},
    {"sceKernelChmod", H(returns_zero)},
    {"sceKernelUtimes", H(returns_zero)},
    {"sceKernelGetdents", H(returns_zero)},
    {"scePthreadSetschedparam", H(returns_zero)},
    {"tarvex_stub_NLq2b1jOaN0", H(returns_zero)},
    {"__pthread_cxa_finalize", H(does_nothing)},
    {"sigreturn", H(unwind_resume)},
    {"__Ux86_64_setcontext", H(unwind_resume)},
    {"signal", H(guest_signal)},
    {"sigprocmask", H(guest_sigprocmask)},
    {"_sigprocmask", H(guest_sigprocmask)},
    {"sigfillset", H(guest_sigfillset)},
    {"sigemptyset", H(guest_sigemptyset)},
    {"getrusage", H(guest_getrusage)},
    {"sysctl", H(guest_sysctl)},
    {"scePthreadGetschedparam", H(pthread_get_sched_param)},
};
#undef H
constexpr std::size_t kOwnRows = sizeof(kExports) / sizeof(kExports[0]);
// Guards against a row being added or dropped by accident; change the number together with the
// table.
static_assert(kOwnRows == 47);

} // namespace

void runtime_set_guest_args(int count, char** vector) {
    if (count <= 0 || vector == nullptr) {
        return;
    }
    // Keeps one slot for the null: with count 70, 63 pointers are stored and slot 63 ends the
    // list. The strings are not copied, so they must outlive the guest's use of them.
    const int n = count > 63 ? 63 : count;
    for (int i = 0; i < n; ++i) {
        guest_argv_storage[i] = vector[i];
    }
    guest_argv_storage[n] = nullptr;
    guest_argc_storage = n;
}

uint64_t runtime_process_time_us() {
    return SinceStartNs() / 1000;
}
uint64_t runtime_process_time_counter() {
    return SinceStartNs();
}
uint64_t runtime_read_tsc() {
    return SinceStartNs();
}
uint64_t runtime_tsc_frequency() {
    // Matches counters that tick in nanoseconds: 2,500,000,000 ticks divided by this give 2.5 s.
    // Changing the unit of either counter means changing this as well.
    return 1000000000;
}

int clock_read(int32_t id, timespec* out) {
    if (out == nullptr || id < 0 || id > 19) {
        return EINVAL;
    }
    bool whole = false;
    const clockid_t clock = HostClock(id, &whole);
    if (clock == -1) {
        return EINVAL;
    }
    if (clock_gettime(clock, out) != 0) {
        return errno;
    }
    if (whole) {
        out->tv_nsec = 0;
    }
    return 0;
}

// The tables are searched in a fixed order, so a name present in two of them resolves to the
// earlier one. Null means that none has it.
void* runtime_kernel_resolve(const char* import_name) {
    if (void* f = runtime_lookup(kExports, kOwnRows, import_name)) {
        return f;
    }
    if (void* f = runtime_lookup(runtime_key_exports, runtime_key_export_count, import_name)) {
        return f;
    }
    return runtime_lookup(runtime_evflag_exports, runtime_evflag_export_count, import_name);
}

void* runtime_time_resolve(const char* import_name) {
    // Matches the full import string, library suffix included; any other name, or null, gives
    // nullptr.
    if (import_name != nullptr && std::strcmp(import_name, "n88vx3C5nW8#libkernel") == 0) {
        return reinterpret_cast<void*>(&guest_gettimeofday);
    }
    return nullptr;
}
