#pragma once
// Small POSIX services behind the runtime's compatibility layer. Failures
// return -1 with errno set.
#include <cstdint>
#include <ctime>
#include <sys/types.h>

namespace Host {

// One positioned transfer; the descriptor's file position never moves.
ssize_t PositionedRead(int fd, void* buffer, std::size_t length, std::uint64_t offset);
ssize_t PositionedWrite(int fd, const void* buffer, std::size_t length, std::uint64_t offset);

// Removes a file, a symbolic link (never followed) or a folder tree; what
// can be removed is removed even when some entry fails. 0 when the path is
// gone, also when it never existed.
int RemoveTree(const char* path);

// User and system processor time of the calling thread or the process.
int CpuTimes(bool thread_only, std::uint64_t* user_us, std::uint64_t* system_us);

// Broken-down local and UTC time of an instant; false on failure.
bool LocalTime(std::time_t t, std::tm* out);
bool UtcTime(std::time_t t, std::tm* out);
// Local broken-down time back to an instant; -1 on failure.
std::time_t FromLocalTime(std::tm* tm);

// Gives up the rest of the time slice.
void YieldThread();

} // namespace Host
