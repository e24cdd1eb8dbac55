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

void StopXvfb(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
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
// drops every connection still being set up then. The server's process, or
// 0 when none started. With end_at_reset, it ends instead of resetting.
pid_t StartXvfb(std::string& name, bool end_at_reset = false) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",      "-displayfd", fd.c_str(),
                          "-screen",   "0",          "1280x720x24",
                          "-nolisten", "tcp",        end_at_reset ? "-terminate" : "-noreset",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (spawned != 0) {
        return 0;
    }
    if (number.empty()) {
        StopXvfb(pid);
        return 0;
    }
    name = ":" + number;
    return pid;
}

void StopServer() {
    StopXvfb(server);
}

bool StartServer() {
    std::string name;
    server = StartXvfb(name);
    if (server == 0) {
        return false;
    }
    std::atexit(StopServer);
    setenv("DISPLAY", name.c_str(), 1);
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

PrivateDisplay::PrivateDisplay(Lifetime lifetime) {
    EnsureRuntimeDir();
    pid_ = StartXvfb(name_, lifetime == Lifetime::EndsWithLastClient);
}

PrivateDisplay::~PrivateDisplay() {
    Stop();
}

void PrivateDisplay::Stop() {
    StopXvfb(pid_);
}

} // namespace TestSupport
