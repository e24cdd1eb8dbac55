/*
 * Turns argument vectors into child processes through posix_spawn. Both launchers pass a pointer
 * array built over the caller's strings; Spawn returns the process id without waiting, while
 * RunAndWait waits and folds the wait status into one number. Splitting a command line and finding
 * the running executable are separate helpers that share no state with them.
 */
#include "host/process.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

extern char** environ;

namespace Host {
namespace {

// The pointers borrow the strings' own storage, so argv must outlive the result and stay unchanged
// while it is used.
std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // The exec family finds the end of the arguments by this null entry.
    args.push_back(nullptr);
    return args;
}

int ExitStatus(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        // A signal handled by this process can interrupt the wait while the child still runs, so
        // EINTR waits again.
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return 0;
    }
    if (WIFSIGNALED(status)) {
        // The shell's convention, so that a crash never reads as success.
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

} // namespace

std::vector<std::string> SplitCommandLine(const char* command_line) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = command_line; p != nullptr && *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            // Skips empty pieces: "a  b" with two blanks gives "a" and "b", and leading or
            // trailing blanks add nothing.
            if (!current.empty()) {
                out.push_back(std::move(current));
                // A moved-from string has unspecified contents, so it is cleared before the next
                // piece.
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
    std::vector<char*> args = ArgumentPointers(argv);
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

int RunAndWait(const std::vector<std::string>& argv, const std::string& folder, int* error) {
    if (argv.empty()) {
        *error = EINVAL;
        return -1;
    }
    std::vector<char*> args = ArgumentPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    // posix_spawn (not posix_spawnp) runs the file itself: no search and no
    // fallback to a shell for a file that is not executable.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *error = rc;
        return -1;
    }
    return ExitStatus(pid);
}

std::optional<std::string> OwnExecutablePath() {
    constexpr std::size_t capacity = 32768;
    const auto buffer = std::make_unique<char[]>(capacity);
    const ssize_t length = readlink("/proc/self/exe", buffer.get(), capacity);
    // readlink cuts a long path silently and adds no terminator; a completely filled buffer may
    // therefore hold a cut path and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= capacity) {
        return std::nullopt;
    }
    return std::string(buffer.get(), static_cast<std::size_t>(length));
}

} // namespace Host
