/*
 * Gives callers POSIX-style results on top of the Host layer: errno values, positioned file
 * transfers, a UTC offset, random bytes, sleeping, tree removal and CPU times. Reads and writes
 * share one loop that splits large transfers; the other functions stand alone. No state is kept
 * here between calls.
 */
#include "runtime/compat.h"

#include <cerrno>

#include "host/compat.h"
#include "host/random.h"
#include "host/sleep.h"

// Several codes fold into one errno, so the mapping can't be reversed. End of file gives 0, as
// success does, and a code not listed becomes EIO.
int compat_errno_from_win32(uint32_t code) {
    switch (code) {
    case 0:
    case 38: // end of file
        return 0;
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
    case 123:
        return ENOENT;
    case 4:
        return EMFILE;
    case 5:
    case 19:
    case 32:
    case 33:
        return EACCES;
    case 6:
        return EBADF;
    case 8:
    case 14:
    case 1455:
        return ENOMEM;
    case 39:
    case 112:
        return ENOSPC;
    case 80:
    case 183:
        return EEXIST;
    case 87:
    case 131:
        return EINVAL;
    case 111:
    case 206:
        return ENAMETOOLONG;
    case 145:
        return ENOTEMPTY;
    case 267:
        return ENOTDIR;
    case 998:
        return EFAULT;
    default:
        return EIO;
    }
}

namespace {

constexpr uint64_t kChunk = 0x40000000; // 1 GiB per host call

// The host's own positioned calls: two threads on one descriptor never
// disturb each other's position.
int64_t positioned(int descriptor, void* buffer, uint64_t length, int64_t offset, bool write) {
    // Checked before the cast below, which would turn a negative offset into a huge one.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t want = length - done < kChunk ? length - done : kChunk;
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        const ssize_t n = write ? Host::PositionedWrite(descriptor, p + done, want, at)
                                : Host::PositionedRead(descriptor, p + done, want, at);
        if (n < 0) {
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        done += static_cast<uint64_t>(n);
        // A transfer of 0 bytes also ends here, so the loop can't spin at end of file.
        if (static_cast<uint64_t>(n) < want) {
            break; // end of file or a short transfer
        }
    }
    if (length == 0) {
        // Still tell a bad descriptor apart.
        const ssize_t n =
            write ? Host::PositionedWrite(descriptor, p, 0, static_cast<uint64_t>(offset))
                  : Host::PositionedRead(descriptor, p, 0, static_cast<uint64_t>(offset));
        if (n < 0) {
            return -1;
        }
    }
    return static_cast<int64_t>(done);
}

} // namespace

int64_t compat_pread(int descriptor, void* buffer, uint64_t length, int64_t offset) {
    return positioned(descriptor, buffer, length, offset, false);
}

int64_t compat_pwrite(int descriptor, const void* buffer, uint64_t length, int64_t offset) {
    return positioned(descriptor, const_cast<void*>(buffer), length, offset, true);
}

// Seconds east of UTC, found by reading the UTC fields as if they were local time: at UTC+2 that
// lands 7200 s early, so the difference is +7200. A failed conversion gives 0, the same as UTC
// itself.
int64_t compat_utc_offset(time_t time) {
    std::tm local{};
    std::tm utc{};
    if (!Host::LocalTime(time, &local) || !Host::UtcTime(time, &utc)) {
        return 0;
    }
    // Without the same daylight-saving flag, the offset could be an hour out in summer.
    utc.tm_isdst = local.tm_isdst;
    const time_t back = Host::FromLocalTime(&utc);
    if (back == static_cast<time_t>(-1)) {
        return 0;
    }
    return static_cast<int64_t>(time) - static_cast<int64_t>(back);
}

// On failure, earlier pieces may already be in the buffer.
int compat_random(void* buffer, uint64_t length) {
    constexpr uint64_t kRequest = 0x10000000; // 256 MiB per request
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = length - done < kRequest ? length - done : kRequest;
        if (!Host::SecureRandom(p + done, n)) {
            return -1;
        }
        done += n;
    }
    return 0;
}

void compat_sleep_ns(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        Host::YieldThread();
        return;
    }
    // Rounds up to whole 100 ns units, so 250 becomes 300; adding 99 first could wrap for huge
    // values.
    const uint64_t units = nanoseconds / 100 + (nanoseconds % 100 != 0);
    const uint64_t duration = units > INT64_MAX / 100 ? INT64_MAX : units * 100;
    const int64_t now = Host::MonotonicNs();
    // Compares with the room left, because the sum itself could overflow.
    const int64_t deadline = static_cast<uint64_t>(INT64_MAX - now) < duration
                                 ? INT64_MAX
                                 : now + static_cast<int64_t>(duration);
    Host::SleepUntilNs(deadline, false);
}

int compat_remove_tree(const char* path) {
    return Host::RemoveTree(path);
}

int compat_cpu_times(int thread_only, uint64_t* user_us, uint64_t* system_us) {
    if (!user_us || !system_us) {
        errno = EINVAL;
        return -1;
    }
    return Host::CpuTimes(thread_only != 0, user_us, system_us);
}
