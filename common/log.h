#pragma once
// GPU-side logging: one formatted line per call on standard error, filtered
// by the process-wide threshold from TARVEX_GPU_LOG.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spdlog {
// Only the level enumeration: no logging library is linked.
enum class level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };
} // namespace spdlog

namespace Common::Log {

// True when level is at or above the threshold (computed once).
bool ShouldLog(spdlog::level level);

// Writes "GPU [class] <Level> file:line function: message\n" to stderr.
// Does not consult the threshold.
void Write(std::string_view log_class, spdlog::level level, const char* file, int line,
           const char* function, std::string&& message);

// Printed name of a level ("Trace" ... "Critical").
std::string_view LevelName(spdlog::level level);

// The part of a path after its last '/'.
std::string_view FileName(const char* path);

} // namespace Common::Log

#define TARVEX_LOG_AT(lvl, log_class, ...)                                                         \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(lvl)) {                                                       \
            ::Common::Log::Write(log_class, lvl, __FILE__, __LINE__, __func__,                     \
                                 ::fmt::format(__VA_ARGS__));                                      \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...) TARVEX_LOG_AT(::spdlog::level::trace, log_class, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) TARVEX_LOG_AT(::spdlog::level::debug, log_class, __VA_ARGS__)
#define LOG_INFO(log_class, ...) TARVEX_LOG_AT(::spdlog::level::info, log_class, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) TARVEX_LOG_AT(::spdlog::level::warning, log_class, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) TARVEX_LOG_AT(::spdlog::level::error, log_class, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                               \
    TARVEX_LOG_AT(::spdlog::level::critical, log_class, __VA_ARGS__)
