/*
 * Ends the process, either on request or after a stop signal. Stop writes its message and hands
 * over to Exit, which flushes the streams and picks the way out by mode. For signals, the handler
 * only records the number and posts a semaphore; a waiting thread then calls the registered end
 * function, where ordinary code may run.
 */
#include "host/stop.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <semaphore.h>
#include <unistd.h>

#include "host/thread_snapshot.h"

namespace Host {

namespace {

// Flushes the stream unless another thread holds it.
void FlushIfFree(FILE* f) {
    // Trying the lock keeps a stopped thread that holds it from blocking the exit; its buffered
    // text is then left unwritten.
    if (ftrylockfile(f) == 0) {
        fflush_unlocked(f);
        funlockfile(f);
    }
}

void FlushOutput(StopMode mode) {
    if (mode == StopMode::ImmediatelyWithoutWaiting) {
        FlushIfFree(stdout);
    } else {
        std::fflush(stdout);
    }
}

constexpr StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT", ExitCode::Interrupted},
    {SIGTERM, "SIGTERM", ExitCode::Terminated},
};

// Zero means none caught yet, as no signal has that number. It is never reset.
std::atomic<int> g_caught{0};
sem_t g_caught_ready;
void (*g_end)(const StopSignal&) = nullptr;

const StopSignal& StopSignalOf(int number) {
    for (const StopSignal& signal : kStopSignals) {
        if (signal.number == number) {
            return signal;
        }
    }
    return kStopSignals[0];
}

// Only async-signal-safe calls: the orderly end runs on its own thread.
void OnStopSignal(int number) {
    int none = 0;
    // Only the first signal swaps the zero out. If SIGTERM (15) follows it, the process exits at
    // once with 128 + 15 = 143.
    if (!g_caught.compare_exchange_strong(none, number)) {
        _exit(static_cast<int>(StopSignalOf(number).code));
    }
    // The interrupted code may be about to read errno, which sem_post can change.
    const int saved = errno;
    sem_post(&g_caught_ready);
    errno = saved;
}

void EndOnStopSignal(void*) {
    // A handled signal can interrupt the wait, so only a successful one goes on.
    while (sem_wait(&g_caught_ready) != 0) {
    }
    g_end(StopSignalOf(g_caught.load()));
}

} // namespace

bool CatchStopSignals(void (*end)(const StopSignal& signal)) {
    // The callback, semaphore and thread are set up before any handler is installed, since a
    // signal may arrive right after that.
    g_end = end;
    if (sem_init(&g_caught_ready, 0, 0) != 0 ||
        StartThread(EndOnStopSignal, nullptr, 0, "stop-signals") != 0) {
        return false;
    }
    for (const StopSignal& signal : kStopSignals) {
        struct sigaction action {};
        if (sigaction(signal.number, nullptr, &action) != 0 ||
            (action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL) {
            continue;
        }
        action = {};
        action.sa_handler = OnStopSignal;
        action.sa_flags = SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal.number, &action, nullptr);
    }
    return true;
}

void Exit(ExitCode code, StopMode mode) {
    if (mode == StopMode::ImmediatelyWithoutWaiting) {
        FlushIfFree(stdout);
        FlushIfFree(stderr);
        _exit(static_cast<int>(code));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (mode == StopMode::Immediately) {
        _exit(static_cast<int>(code));
    }
    std::exit(static_cast<int>(code));
}

void Stop(StopHow how, const char* format, ...) {
    if (how.stream != stdout) {
        FlushOutput(how.mode);
    }
    if (format && *format) {
        std::va_list args;
        va_start(args, format);
        std::vfprintf(how.stream, format, args);
        va_end(args);
    }
    Exit(how.code, how.mode);
}

} // namespace Host
