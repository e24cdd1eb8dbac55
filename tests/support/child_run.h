#pragma once
// A body run in a forked child, for what must stay the child's own: a
// file-size limit, an ignored signal, a process-wide state.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

struct ChildRun {
    int status = -1; // the body's result, or -1 when the child did not exit
    std::string out; // what the child wrote on standard output
};

// Runs body() in a child whose standard output goes through a pipe (no file
// grows in it); the child exits with body's result.
template <typename Body>
ChildRun InChild(Body body) {
    std::fflush(stdout);
    ChildRun run;
    int lines[2];
    if (::pipe(lines) != 0) {
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(lines[1], STDOUT_FILENO);
        const int status = body();
        std::fflush(stdout);
        std::_Exit(status);
    }
    ::close(lines[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(lines[0], buffer, sizeof buffer)) > 0;) {
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(lines[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// In a child: no file may grow past bytes, as on a full disk; a write past
// it fails with EFBIG instead of the signal. False when it cannot be set.
inline bool LimitFileSize(rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace TestSupport
