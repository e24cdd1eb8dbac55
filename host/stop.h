#pragma once
// The one way the program stops with an exit code of its own.
#include <csignal>
#include <cstdio>

namespace Host {

// The program's exit codes; anything else is the game's own exit status.
enum class ExitCode : int {
    Ok = 0,           // probe modes, clean --check-imports, watchdog expiry, restart
    Failure = 1,      // usage, options, mounts, boot file, start-up failures
    FatalFault = 3,   // fatal fault report, RAM guard
    Unsupported = 20, // missing processor features, unusable rewrite, unsupported import called
    Limit = 21,       // unsupported guest request or internal/host limit
    StackSmash = 22,  // the guest's stack protector
    Assertion = 23,   // GPU-side assertion, guest debug exception or unwinding
    // Stopped by a stop signal: 128 + its number, as a shell reports it.
    Interrupted = 128 + SIGINT,
    Terminated = 128 + SIGTERM,
};

// How the process ends: through exit() with the exit handlers, or at once
// (_exit) when other threads may hold state those handlers would touch.
// ImmediatelyWithoutWaiting is for reports written while other threads are
// stopped and may hold the stream locks: only free streams are flushed.
enum class StopMode { RunExitHandlers, Immediately, ImmediatelyWithoutWaiting };

struct StopHow {
    ExitCode code;
    StopMode mode = StopMode::RunExitHandlers;
    FILE* stream = stderr; // where the message goes
};

// Flushes standard output (so that earlier lines come first), writes the
// formatted message (if any) to how.stream, flushes standard output and
// error, and ends the process.
[[noreturn]] void Stop(StopHow how, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Ends the process with no message.
[[noreturn]] void Exit(ExitCode code, StopMode mode = StopMode::RunExitHandlers);

// The signals that ask the program to stop (Ctrl-C, kill).
struct StopSignal {
    int number;
    const char* name;
    ExitCode code;
};

// Catches each stop signal whose disposition is the default (one a parent
// left ignored stays ignored): the first one caught hands itself to `end`
// on a thread of its own, which must end the process; any later one ends
// it at once with its code. False when that thread cannot start; the
// signals then keep their default.
bool CatchStopSignals(void (*end)(const StopSignal& signal));

} // namespace Host
