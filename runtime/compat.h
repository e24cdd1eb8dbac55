#pragma once
// The small set of POSIX-like services the runtime's modules are written
// against. Failures return -1 with the C library's errno set.
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// A Windows system error code -> C-library error number (this host's).
int compat_errno_from_win32(uint32_t code);

// Positioned transfers in chunks of at most 1 GiB; the file position never
// moves. Bytes transferred, or -1 when nothing was.
int64_t compat_pread(int descriptor, void* buffer, uint64_t length, int64_t offset);
int64_t compat_pwrite(int descriptor, const void* buffer, uint64_t length, int64_t offset);

// Local time minus UTC in seconds at that instant, daylight saving
// included; 0 when the conversion fails.
int64_t compat_utc_offset(time_t time);

// Random bytes from the system's secure generator: 0, or -1.
int compat_random(void* buffer, uint64_t length);

// Sleeps at least the duration rounded up to 100 ns; 0 only yields.
void compat_sleep_ns(uint64_t nanoseconds);

// 0 when the path is gone (or never was), -1 when anything failed.
int compat_remove_tree(const char* path);

// The calling thread's or the process's user and system time: 0, or -1.
int compat_cpu_times(int thread_only, uint64_t* user_us, uint64_t* system_us);
