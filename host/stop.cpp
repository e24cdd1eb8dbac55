#include "host/stop.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

namespace Host {

void Exit(ExitCode code, StopMode mode) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (mode == StopMode::Immediately) {
        _exit(static_cast<int>(code));
    }
    std::exit(static_cast<int>(code));
}

void Stop(StopHow how, const char* format, ...) {
    if (format && *format) {
        std::va_list args;
        va_start(args, format);
        std::vfprintf(how.stream, format, args);
        va_end(args);
    }
    Exit(how.code, how.mode);
}

} // namespace Host
