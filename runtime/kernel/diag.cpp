/*
 * Runs up to three background threads: one ends the process when free physical memory stays low,
 * one ends it at a time limit after printing thread stacks, and one counts the stacks of chosen
 * threads and writes them to a file. The start functions read the settings and hand them over
 * through the thread's single pointer argument; a failed start is reported on stderr and the run
 * continues. The sampler waits, chooses its threads once, then repeatedly suspends, unwinds and
 * resumes each, and adds the stack to a hash table that is written out at the end. While another
 * thread is suspended it may hold a lock, which dictates the order of many steps here.
 */
#include "runtime/kernel/diag.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <unistd.h>

#include "host/fault.h"
#include "host/memstatus.h"
#include "host/sleep.h"
#include "host/stop.h"
#include "host/thread_name.h"
#include "host/thread_snapshot.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/resolver.h"
#include "runtime/services/file.h"
#include "runtime/switches.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr std::size_t kMaxThreads = 4096;
constexpr std::size_t kMaxSampled = 256;

// Sleeps towards an absolute monotonic deadline: 250 ms becomes now plus 250,000,000 ns.
void SleepMs(int64_t ms) {
    Host::SleepUntilNs(Host::MonotonicNs() + ms * kMs, false);
}

// RAM guard ---------------------------------------------------------------

void ram_guard(void* arg) {
    // The limit in MiB is carried in the pointer value itself, so there is nothing to allocate or
    // free.
    const uint64_t guard = reinterpret_cast<uintptr_t>(arg);
    // A higher priority helps the guard get its turn while other threads keep the processors busy.
    Host::RaiseThreadPriority();
    runtime_ramguard_state state;
    unsigned long long readings = 0;
    for (;;) {
        SleepMs(250);
        Host::MemoryStatus status;
        if (!Host::ReadMemoryStatus(status)) {
            // A failed reading neither counts as low nor resets the series of low readings.
            continue;
        }
        const uint64_t avail = status.available_physical >> 20;
        // With 250 ms between readings, 120 successful ones put about 30 seconds between two of
        // these lines.
        if (++readings % 120 == 0) {
            std::printf("Memory: system RAM %llu MiB free of %llu, commit %llu MiB free\n",
                        static_cast<unsigned long long>(avail),
                        static_cast<unsigned long long>(status.total_physical >> 20),
                        static_cast<unsigned long long>(status.available_commit >> 20));
        }
        if (runtime_ramguard_reading(state, avail, guard)) {
            Host::Stop({Host::ExitCode::FatalFault, Host::StopMode::Immediately},
                       "STOP: system RAM almost exhausted (%llu MiB free, guard %llu MiB); "
                       "quitting before the system stops responding (TARVEX_RAM_GUARD_MB=0: off)\n",
                       static_cast<unsigned long long>(avail),
                       static_cast<unsigned long long>(guard));
        }
    }
}

// Watchdog ----------------------------------------------------------------

void win_watchdog_thread(void* arg) {
    const auto seconds = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    SleepMs(static_cast<int64_t>(seconds) * 1000);
    if (runtime_report_fn memory_report = runtime_module_report(REPORT_MEMORY)) {
        memory_report();
    }
    // All buffered output is written and flushed before the first thread is suspended. A suspended
    // thread could own the lock of stdout, and a printf after that point might wait for it
    // forever.
    runtime_fault_rewrite_report(stdout);
    std::fflush(stdout);
    Host::ReportPrintf("\nSTOP: watchdog timeout after %u seconds; thread stacks:\n", seconds);
    // Other threads stay stopped from here on, possibly holding locks: only
    // static storage and unbuffered writes below.
    static Host::ModuleMap modules;
    static uint32_t tids[kMaxThreads];
    // Loaded while the other threads still run, so any lock it needs can still be released.
    modules.Load();
    const uint32_t self = Host::CurrentThreadId();
    const std::size_t count = Host::ListThreads(tids, kMaxThreads);
    for (std::size_t i = 0; i < count; ++i) {
        // Suspending the reporting thread would halt the report and leave the process hanging.
        if (tids[i] == self) {
            continue;
        }
        char name[80];
        Host::DescribeThread(tids[i], name, sizeof(name));
        Host::ThreadContext context;
        Host::SuspendedThread token;
        // A thread that cannot be suspended, for instance because it ended since the listing, is
        // left out of the report.
        if (!Host::SuspendThread(tids[i], context, token)) {
            continue;
        }
        Host::ReportPrintf("thread %lu %s\n", static_cast<unsigned long>(tids[i]), name);
        print_unwound_stack(context.Get(Host::Reg::Rip), context.Get(Host::Reg::Rsp),
                            context.Get(Host::Reg::Rbp), modules);
    }
    // The suspended threads are never resumed, so an exit that waited for them could not finish.
    // The time limit ends the run with the Ok code, unlike the RAM guard's FatalFault.
    Host::Exit(Host::ExitCode::Ok, Host::StopMode::ImmediatelyWithoutWaiting);
}

// Sampler -----------------------------------------------------------------

struct SamplerArgs {
    // Holds 256 characters and the terminator; snprintf cuts a longer filter.
    char filter[257];
    unsigned start_seconds;
    unsigned seconds;
    char path[4096];
};

// Takes ownership of the argument block and deletes it once the sampler run has ended.
void win_sampler_thread(void* arg) {
    auto* args = static_cast<SamplerArgs*>(arg);
    runtime_sampler_run(args->filter, args->start_seconds, args->seconds, args->path);
    delete args;
}

// Without the clamp, a setting of -1 would become 4294967295 seconds when converted to unsigned.
unsigned NonNegative(int value) {
    return value > 0 ? static_cast<unsigned>(value) : 0;
}

// A number switch read by its own rule (every rule's range fits an int).
int NumberOf(const Switches::Text& text) {
    return static_cast<int>(Host::NumberSwitch(text.Name(), text.CString()));
}

// A diagnostic thread that cannot start is said once; the run goes on
// without it.
void SayIfNotStarted(int error, const char* thread, const char* without) {
    if (error != 0) {
        std::fprintf(stderr, "Runtime: the %s cannot start: %s; %s\n", thread, std::strerror(error),
                     without);
    }
}

// Free memory never reaches a guard above the machine's whole memory: the
// run it guards is sure to stop, which is said at start.
void SayIfAboveTheMachine(uint64_t guard_mib) {
    // When the reading fails the total is 0, which suppresses the warning. A guard of 16384 MiB on
    // a machine with 8192 MiB triggers it.
    Host::MemoryStatus status;
    const uint64_t total = Host::ReadMemoryStatus(status) ? status.total_physical >> 20 : 0;
    if (total != 0 && guard_mib > total) {
        std::fprintf(stderr,
                     "Runtime: the RAM guard (TARVEX_RAM_GUARD_MB) of %llu MiB is above the "
                     "machine's memory of %llu MiB: it will stop this run within about a "
                     "second (TARVEX_RAM_GUARD_MB=0: off)\n",
                     static_cast<unsigned long long>(guard_mib),
                     static_cast<unsigned long long>(total));
    }
}

constinit Switches::Text ram_guard_mb{"TARVEX_RAM_GUARD_MB"};
constinit Switches::Text sample_start{"TARVEX_SAMPLE_START"};
constinit Switches::Text sample_secs{"TARVEX_SAMPLE_SECS"};

} // namespace

// With a guard of 512, the readings 500, 500, 600, 500, 500, 500, 500 return true only at the last
// one, because 600 resets the count. A reading equal to the guard counts as enough memory.
bool runtime_ramguard_reading(runtime_ramguard_state& state, uint64_t available_mib,
                              uint64_t guard_mib) {
    if (available_mib < guard_mib) {
        return ++state.low >= 4;
    }
    state.low = 0;
    return false;
}

// Zero or a negative setting leaves the guard off without a message.
void runtime_ramguard_start() {
    const int guard = NumberOf(ram_guard_mb);
    if (guard <= 0) {
        return;
    }
    const int error =
        Host::StartThread(ram_guard, reinterpret_cast<void*>(static_cast<uintptr_t>(guard)),
                          64 * 1024, "tarvex:RamGuard");
    // The warning predicts a stop by the guard, so it is printed only when the guard thread really
    // started.
    if (error == 0) {
        SayIfAboveTheMachine(static_cast<uint64_t>(guard));
    }
    SayIfNotStarted(error, "RAM guard",
                    "nothing ends the run before the system runs out of memory");
}

void runtime_watchdog_start(unsigned seconds) {
    if (seconds == 0) {
        return;
    }
    SayIfNotStarted(Host::StartThread(win_watchdog_thread,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(seconds)), 0,
                                      nullptr),
                    "watchdog", "the run has no time limit");
}

void runtime_sampler_start() {
    static constinit Switches::Text sample{"TARVEX_SAMPLE"};
    static constinit Switches::Text sample_out{"TARVEX_SAMPLE_OUT"};
    const char* filter = sample.CString();
    if (!filter || !filter[0]) {
        return;
    }
    // Allocated on the heap because the thread goes on using it after this function has returned.
    auto* args = new SamplerArgs{};
    std::snprintf(args->filter, sizeof(args->filter), "%s", filter);
    args->start_seconds = NonNegative(NumberOf(sample_start));
    args->seconds = NonNegative(NumberOf(sample_secs));
    const char* out = sample_out.CString();
    // Without a path, in the user folder: never in the working folder.
    if (out != nullptr) {
        std::snprintf(args->path, sizeof(args->path), "%s", out);
    } else {
        std::snprintf(args->path, sizeof(args->path), "%s/sample.txt", runtime_file_user_dir());
    }
    const int error = Host::StartThread(win_sampler_thread, args, 0, nullptr);
    // A thread that never started cannot delete its arguments, so they are deleted here. After a
    // successful start they belong to the thread and must not be touched.
    if (error != 0) {
        delete args;
    }
    SayIfNotStarted(error, "sampler", "no samples are taken");
}

// The "*" test comes before the empty-description test, so that it also takes threads without a
// description. The comparison is case-sensitive: "Render|Audio" takes "AudioOut" through its
// second part but not "audio".
bool runtime_sampler_matches(const char* filter, const char* description) {
    if (std::strcmp(filter, "*") == 0) {
        return true;
    }
    if (!description[0]) {
        return false;
    }
    const char* part = filter;
    for (;;) {
        const char* bar = std::strchr(part, '|');
        const std::size_t len = bar ? static_cast<std::size_t>(bar - part) : std::strlen(part);
        // A zero-length strncmp reports equality, so without this test a filter such as "Audio|"
        // would match every described thread.
        if (len > 0) {
            for (const char* d = description; *d; ++d) {
                if (std::strncmp(d, part, len) == 0) {
                    return true;
                }
            }
        }
        if (!bar) {
            return false;
        }
        part = bar + 1;
    }
}

// The zeroed memory from calloc makes each slot free, since a count of 0 marks a free slot. One
// slot takes 72 bytes, so the table takes 4.5 MiB. Returns null when that memory is not available.
runtime_sample_table* runtime_sample_table_create() {
    auto* slots = static_cast<runtime_sample_slot*>(
        std::calloc(runtime_sample_table::kSlots, sizeof(runtime_sample_slot)));
    if (!slots) {
        return nullptr;
    }
    auto* table = new runtime_sample_table{};
    table->slots = slots;
    return table;
}

void runtime_sample_table_destroy(runtime_sample_table* table) {
    if (table) {
        std::free(table->slots);
        delete table;
    }
}

// Finds the slot by hashing all eight frames and the thread index, then probing linearly. The
// unused frames must be zero, because both the hash and the comparison cover the whole array.
void runtime_sample_add(runtime_sample_table& table, const uint64_t frames[8], uint32_t thread) {
    if (frames[0] == 0) {
        return;
    }
    // Counts dropped stacks too, so the stored samples are samples minus dropped.
    ++table.samples;
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t h = (frames[0] ^ thread ^ 0x14650FB0739D0383ull) * kPrime;
    for (int i = 1; i < 8; ++i) {
        h = (h ^ frames[i]) * kPrime;
    }
    for (std::size_t i = 0; i < runtime_sample_table::kSlots; ++i) {
        // The probe wraps around: a hash ending at slot 65535 continues at slot 0. An overflow of
        // h + i does no harm, because the slot count is a power of two.
        runtime_sample_slot& slot = table.slots[(h + i) % runtime_sample_table::kSlots];
        // Entries are never removed, so a free slot proves that this stack is not stored further
        // along the probe path.
        if (slot.count == 0) {
            std::memcpy(slot.frames, frames, sizeof(slot.frames));
            slot.thread = thread;
            slot.count = 1;
            return;
        }
        if (slot.thread == thread && std::memcmp(slot.frames, frames, sizeof(slot.frames)) == 0) {
            ++slot.count;
            return;
        }
    }
    // Reached only when all 65536 slots hold other stacks. Stacks already in the table are still
    // counted after that.
    ++table.dropped;
}

// Lines come in slot order, not sorted by count, with the innermost frame first. Each thread index
// stored in the table needs an entry in names.
bool runtime_sample_write(const runtime_sample_table& table, const char* path,
                          const char (*names)[64]) {
    std::FILE* file = std::fopen(path, "w");
    if (!file) {
        return false;
    }
    static Host::ModuleMap modules;
    modules.Load();
    char text[kDescribeSize];
    for (std::size_t i = 0; i < runtime_sample_table::kSlots; ++i) {
        const runtime_sample_slot& slot = table.slots[i];
        if (slot.count == 0) {
            continue;
        }
        std::fprintf(file, "%u;thread=%s", slot.count, names[slot.thread]);
        for (int f = 0; f < 8 && slot.frames[f]; ++f) {
            describe_address(text, slot.frames[f], modules);
            std::fprintf(file, ";%s", text);
        }
        std::fputc('\n', file);
    }
    std::fclose(file);
    return true;
}

// Threads are chosen once, after the start delay, so one created later is not sampled. The thread
// list and the names are static buffers, so two runs must not overlap.
void runtime_sampler_run(const char* filter, unsigned start_seconds, unsigned seconds,
                         const char* path) {
    SleepMs(static_cast<int64_t>(start_seconds) * 1000);
    char wanted[257];
    std::snprintf(wanted, sizeof(wanted), "%s", filter);

    static uint32_t tids[kMaxThreads];
    uint32_t chosen[kMaxSampled];
    static char names[kMaxSampled][64];
    int chosen_count = 0;
    const uint32_t self = Host::CurrentThreadId();
    const std::size_t count = Host::ListThreads(tids, kMaxThreads);
    for (std::size_t i = 0; i < count && chosen_count < static_cast<int>(kMaxSampled); ++i) {
        char name[64];
        // A thread whose description cannot be read is skipped here, even when the filter is "*".
        if (tids[i] == self || !Host::ThreadDescription(tids[i], name, sizeof(name)) ||
            !runtime_sampler_matches(wanted, name)) {
            continue;
        }
        chosen[chosen_count] = tids[i];
        // The position in chosen is also the thread index in the table and in names, so the three
        // must stay in step.
        std::memcpy(names[chosen_count], name, sizeof(name));
        ++chosen_count;
    }

    runtime_sample_table* table = runtime_sample_table_create();
    if (!table) {
        return;
    }
    static Host::ModuleMap modules;
    modules.Load();
    // With 0 seconds the loop is never entered and the file is written without any stacks.
    const int64_t end = Host::MonotonicNs() + static_cast<int64_t>(seconds) * 1'000'000'000;
    while (Host::MonotonicNs() < end) {
        for (int t = 0; t < chosen_count; ++t) {
            Host::ThreadContext context;
            Host::SuspendedThread token;
            if (!Host::SuspendThread(chosen[t], context, token)) {
                continue;
            }
            // Cleared for each sample: runtime_unwind fills only the frames it finds, and a
            // leftover value would make equal stacks look different.
            uint64_t frames[8] = {};
            runtime_unwind(context.Get(Host::Reg::Rip), context.Get(Host::Reg::Rsp),
                           context.Get(Host::Reg::Rbp), modules, frames, 8);
            // Resumed before the table is touched, so the thread is stopped only for the
            // unwinding.
            Host::ResumeThread(token);
            runtime_sample_add(*table, frames, static_cast<uint32_t>(t));
        }
        SleepMs(1);
    }
    runtime_sample_write(*table, path, names);
    std::fprintf(stderr, "Sampler: %d threads matching \"%s\", %llu samples (%llu dropped) in %s\n",
                 chosen_count, wanted, table->samples, table->dropped, path);
    runtime_sample_table_destroy(table);
}
