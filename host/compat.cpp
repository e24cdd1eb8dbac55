/*
 * Wraps a few POSIX calls for file transfer, tree removal, processor time and calendar time in
 * plain results. The functions are independent of each other, except that RemoveTree and its
 * callback share a per-thread failure flag.
 */
#include "host/compat.h"

#include <cerrno>
#include <ftw.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

// Retries only when a signal interrupts the call; a short count goes back to the caller as it is,
// and 0 means end of file.
ssize_t PositionedRead(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

ssize_t PositionedWrite(int fd, const void* buffer, std::size_t length, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = pwrite(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

namespace {

// nftw passes no user pointer to its callback, so the outcome travels here, separately for each
// thread.
thread_local bool remove_failed = false;

int RemoveEntry(const char* path, const struct stat*, int kind, FTW*) {
    // Depth first and physical: folders come after their contents, links
    // are removed as links.
    const int rc = (kind == FTW_DP || kind == FTW_DNR) ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT) {
        remove_failed = true;
    }
    // A nonzero return would stop the walk at the first failure and leave the remaining entries in
    // place.
    return 0;
}

} // namespace

int RemoveTree(const char* path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link is still found and removed.
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    remove_failed = false;
    if (nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        return -1;
    }
    return remove_failed ? -1 : 0;
}

int CpuTimes(bool thread_only, std::uint64_t* user_us, std::uint64_t* system_us) {
    rusage usage{};
    if (getrusage(thread_only ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        return -1;
    }
    *user_us = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1'000'000u +
               static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
    *system_us = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1'000'000u +
                 static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
    return 0;
}

bool LocalTime(std::time_t t, std::tm* out) {
    return localtime_r(&t, out) != nullptr;
}

bool UtcTime(std::time_t t, std::tm* out) {
    return gmtime_r(&t, out) != nullptr;
}

std::time_t FromLocalTime(std::tm* tm) {
    // mktime also normalises the caller's structure in place.
    return mktime(tm);
}

void YieldThread() {
    sched_yield();
}

} // namespace Host
