#pragma once
// The system's memory status (from /proc/meminfo) and processor times
// (from /proc/stat).
#include <cstdint>

namespace Host {

struct MemoryStatus {
    uint64_t available_physical = 0; // bytes
    uint64_t total_physical = 0;
    uint64_t available_commit = 0; // commit limit minus what is committed
};

bool ReadMemoryStatus(MemoryStatus& status);
// Parses the text of /proc/meminfo; false when a field is missing.
bool ParseMemoryStatus(const char* text, MemoryStatus& status);

// Time all processors spent since boot, in nanoseconds. As the compile
// budget counts it, kernel includes idle: busy = kernel + user - idle.
// Time stolen by a hypervisor counts nowhere.
struct SystemTimes {
    uint64_t idle = 0;   // idle and waiting for I/O
    uint64_t kernel = 0; // system, interrupts and idle
    uint64_t user = 0;   // user and nice (guests included)
};

bool ReadSystemTimes(SystemTimes& times);
// Parses the text of /proc/stat with ticks_per_second; false without a
// complete "cpu " line.
bool ParseSystemTimes(const char* text, uint64_t ticks_per_second, SystemTimes& times);

} // namespace Host
