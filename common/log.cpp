/*
 * Turns a log call into one line on standard error. The macros ask ShouldLog first and format the
 * message only when it passes; Write then adds the class, level and source position without
 * filtering again.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

// Names must match exactly and in lower case; unset or other text such as "Warning" gives the
// warning threshold.
spdlog::level ParseThreshold() {
    const char* value = std::getenv("TARVEX_GPU_LOG");
    if (!value) {
        return spdlog::level::warning;
    }
    static constexpr std::pair<const char*, spdlog::level> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warning", spdlog::level::warning},
        {"error", spdlog::level::error}, {"critical", spdlog::level::critical},
    };
    for (const auto& [name, level] : names) {
        if (std::strcmp(value, name) == 0) {
            return level;
        }
    }
    return spdlog::level::warning;
}

} // namespace

bool ShouldLog(spdlog::level level) {
    // Initialised once, even with several threads calling, so later changes to the environment
    // have no effect. With the warning threshold (3), info (2) is dropped and error (4) passes.
    static const spdlog::level threshold = ParseThreshold();
    return static_cast<int>(level) >= static_cast<int>(threshold);
}

std::string_view LevelName(spdlog::level level) {
    switch (level) {
    case spdlog::level::trace:
        return "Trace";
    case spdlog::level::debug:
        return "Debug";
    case spdlog::level::info:
        return "Info";
    case spdlog::level::warning:
        return "Warning";
    case spdlog::level::error:
        return "Error";
    case spdlog::level::critical:
        return "Critical";
    }
    return "Unknown";
}

std::string_view FileName(const char* path) {
    std::string_view view{path ? path : ""};
    const auto slash = view.rfind('/');
    // "common/log.cpp" gives "log.cpp"; the view points into the caller's string.
    return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

void Write(std::string_view log_class, spdlog::level level, const char* file, int line,
           const char* function, std::string&& message) {
    const std::string text =
        fmt::format("GPU [{}] <{}> {}:{} {}: {}\n", log_class, LevelName(level), FileName(file),
                    line, function ? function : "", message);
    // Log lines serialise on stdout's lock so they never interleave with
    // status lines another thread prints there.
    flockfile(stdout);
    // The line is built before the lock is taken and goes out in one call.
    std::fwrite(text.data(), 1, text.size(), stderr);
    funlockfile(stdout);
}

} // namespace Common::Log
