#include "host/process.h"

#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace Host {

std::vector<std::string> SplitCommandLine(const char* command_line) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = command_line; p != nullptr && *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!current.empty()) {
                out.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) {
        out.push_back(std::move(current));
    }
    return out;
}

int Spawn(const std::vector<std::string>& argv, int* error) {
    if (argv.empty()) {
        if (error) {
            *error = 22; // EINVAL
        }
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        if (error) {
            *error = rc;
        }
        return -1;
    }
    return static_cast<int>(pid);
}

} // namespace Host
