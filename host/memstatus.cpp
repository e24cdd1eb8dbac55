/*
 * Turns two /proc text files into byte counts and processor times. Each reader loads the text into
 * a stack buffer and hands it to a parser that touches no files, so the parsers also work on text
 * from elsewhere. A failed read or an incomplete text gives false.
 */
#include "host/memstatus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Host {
namespace {

// The value of "Name:   N kB" in bytes.
bool Field(const char* text, const char* name, uint64_t& bytes) {
    const std::size_t len = std::strlen(name);
    // After the last line strchr gives null, which p keeps, ending the loop.
    for (const char* p = text; p && *p; p = std::strchr(p, '\n'), p = p ? p + 1 : p) {
        // The colon check rejects a longer field name that merely starts with name.
        if (std::strncmp(p, name, len) == 0 && p[len] == ':') {
            bytes = std::strtoull(p + len + 1, nullptr, 10) * 1024;
            return true;
        }
    }
    return false;
}

// Reads a small /proc file whole into text (NUL-terminated).
bool ReadProcText(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t len = 0;
    for (;;) {
        // One byte stays free for the terminator. Once the buffer is full the read asks for zero
        // bytes, returns 0 and ends the loop, so longer files are cut.
        const ssize_t n = read(fd, text + len, size - 1 - len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    close(fd);
    text[len] = 0;
    return len > 0;
}

} // namespace

bool ParseMemoryStatus(const char* text, MemoryStatus& status) {
    uint64_t limit = 0, committed = 0;
    // Fields are stored as they are found, so status may be partly filled when this returns false.
    if (!Field(text, "MemAvailable", status.available_physical) ||
        !Field(text, "MemTotal", status.total_physical) || !Field(text, "CommitLimit", limit) ||
        !Field(text, "Committed_AS", committed)) {
        return false;
    }
    // Overcommit can push the committed amount above the limit; the unsigned difference would then
    // wrap to a huge number.
    status.available_commit = limit > committed ? limit - committed : 0;
    return true;
}

bool ReadMemoryStatus(MemoryStatus& status) {
    char text[8192];
    return ReadProcText("/proc/meminfo", text, sizeof(text)) && ParseMemoryStatus(text, status);
}

bool ParseSystemTimes(const char* text, uint64_t ticks_per_second, SystemTimes& times) {
    // The first line sums every processor: "cpu  user nice system idle
    // iowait irq softirq steal ...". Older kernels stop after idle.
    if (std::strncmp(text, "cpu ", 4) != 0 || ticks_per_second == 0) {
        return false;
    }
    uint64_t field[8] = {};
    const char* p = text + 4;
    int count = 0;
    for (; count < 8; ++count) {
        while (*p == ' ') {
            ++p;
        }
        if (*p < '0' || *p > '9') {
            break;
        }
        char* end = nullptr;
        field[count] = std::strtoull(p, &end, 10);
        p = end;
    }
    // Columns missing after idle stay zero and add nothing to the sums.
    if (count < 4) {
        return false;
    }
    // At 100 ticks per second a tick is 10,000,000 ns. "cpu 10 0 5 80 5" then gives idle 850 ms,
    // kernel 900 ms and user 100 ms, so 150 ms busy.
    const uint64_t ns_per_tick = 1'000'000'000ull / ticks_per_second;
    const uint64_t idle = field[3] + field[4];
    times.idle = idle * ns_per_tick;
    times.kernel = (field[2] + field[5] + field[6] + idle) * ns_per_tick;
    times.user = (field[0] + field[1]) * ns_per_tick;
    return true;
}

bool ReadSystemTimes(SystemTimes& times) {
    // The summary line comes first; the per-processor lines may be many.
    char text[512];
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 && ReadProcText("/proc/stat", text, sizeof(text)) &&
           ParseSystemTimes(text, static_cast<uint64_t>(ticks), times);
}

} // namespace Host
