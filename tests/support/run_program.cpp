#include "tests/support/run_program.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace TestSupport {

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// A signal the test process takes must not end the wait early: the status
// would then read as a clean exit.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace

ProgramRun RunProgram(std::vector<std::string> args, const std::string& folder, Streams streams,
                      const std::string& working_folder) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = folder + "/stdout", err = folder + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (streams == Streams::Merged) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    // After the output files are open: their folder may be a relative one.
    if (!working_folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    }
    ProgramRun run;
    pid_t pid;
    const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (spawn_error == 0) {
        run.status = WaitForExit(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadTextFile(out);
    if (streams == Streams::Separate) {
        run.err = ReadTextFile(err);
    }
    if (spawn_error != 0) {
        // Said in the output a test prints, so that a run that never started
        // is not mistaken for one ended by a signal.
        (streams == Streams::Merged ? run.out : run.err) +=
            "could not start " + args[0] + ": " + std::strerror(spawn_error) + "\n";
    }
    return run;
}

} // namespace TestSupport
