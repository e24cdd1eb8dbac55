#include "host/stop.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

namespace Host {

namespace {

// Flushes the stream unless another thread holds it.
void FlushIfFree(FILE* f) {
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

} // namespace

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
