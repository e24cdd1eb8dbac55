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
    for (const char* p = text; p && *p; p = std::strchr(p, '\n'), p = p ? p + 1 : p) {
        if (std::strncmp(p, name, len) == 0 && p[len] == ':') {
            bytes = std::strtoull(p + len + 1, nullptr, 10) * 1024;
            return true;
        }
    }
    return false;
}

} // namespace

bool ParseMemoryStatus(const char* text, MemoryStatus& status) {
    uint64_t limit = 0, committed = 0;
    if (!Field(text, "MemAvailable", status.available_physical) ||
        !Field(text, "MemTotal", status.total_physical) || !Field(text, "CommitLimit", limit) ||
        !Field(text, "Committed_AS", committed)) {
        return false;
    }
    status.available_commit = limit > committed ? limit - committed : 0;
    return true;
}

bool ReadMemoryStatus(MemoryStatus& status) {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[8192];
    std::size_t len = 0;
    for (;;) {
        const ssize_t n = read(fd, text + len, sizeof(text) - 1 - len);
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
    return ParseMemoryStatus(text, status);
}

} // namespace Host
