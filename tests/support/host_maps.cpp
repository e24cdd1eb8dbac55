/*
 * Finds the mapping that holds an address by scanning the process's own map line by line.
 */
#include "tests/support/host_maps.h"

#include <cstdio>

namespace TestSupport {

std::string HostPerms(uint64_t address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return "none";
    }
    char line[512];
    std::string result = "none";
    while (std::fgets(line, sizeof(line), maps)) {
        unsigned long long start, end;
        char perms[8];
        // The end is exclusive: 1000-3000 holds 0x2fff but not 0x3000. %7s leaves room for the
        // terminator in perms.
        if (std::sscanf(line, "%llx-%llx %7s", &start, &end, perms) == 3 && address >= start &&
            address < end) {
            result = std::string(perms).substr(0, 3);
            break;
        }
    }
    std::fclose(maps);
    return result;
}

} // namespace TestSupport
