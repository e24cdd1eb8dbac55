#pragma once
// The system's memory status (from /proc/meminfo).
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

} // namespace Host
