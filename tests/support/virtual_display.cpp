#include "tests/support/virtual_display.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

namespace {

pid_t server = 0;

void StopServer() {
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        server = 0;
    }
}

// SDL wants a private runtime folder.
void EnsureRuntimeDir() {
    if (std::getenv("XDG_RUNTIME_DIR") != nullptr) {
        return;
    }
    char folder[] = "/tmp/tarvex-xdg-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
        setenv("XDG_RUNTIME_DIR", folder, 1);
    }
}

// Xvfb writes its display number to the descriptor once it accepts clients.
// It must not reset: an X server resets whenever its last client leaves and
// drops every connection still being set up then.
bool StartServer() {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen",  "0",
                          "1280x720x24", "-nolisten",  "tcp",      "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int spawned =
        posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (spawned != 0 || number.empty()) {
        StopServer();
        return false;
    }
    std::atexit(StopServer);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

} // namespace

bool EnsureDisplay() {
    EnsureRuntimeDir();
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        return true;
    }
    return StartServer();
}

} // namespace TestSupport
