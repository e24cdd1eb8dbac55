/*
 * Starts programs with posix_spawn, their output sent to the files stdout and stderr in a folder,
 * and reads those files back. RunProgram does it all in one call. StartedProgram keeps the process
 * and the write end of its input pipe; Running and Wait both reap the process and share ended_ and
 * status_, so it is reaped once and its status kept for later calls.
 */
#include "tests/support/run_program.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace TestSupport {

// A file that cannot be opened reads as an empty string.
std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Exit code 3 gives 3; an end by SIGKILL gives -9.
int StatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A signal the test process takes must not end the wait early: the status
// would then read as a clean exit.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return StatusOf(status);
}

// The pointers lead into args, which must stay alive and unchanged until the spawn. The closing
// null is what ends an argv.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

ProgramRun RunProgram(std::vector<std::string> args, const std::string& folder, Streams streams,
                      const std::string& working_folder) {
    std::vector<char*> argv = Argv(args);
    const std::string out = folder + "/stdout", err = folder + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (streams == Streams::Merged) {
        // Comes after descriptor 1 is opened: the copy shares its file offset, so the two streams
        // append to one file instead of overwriting each other.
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
    // posix_spawn returns its error number rather than setting errno, and does not search PATH.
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

// A failed start does not throw: the reason is kept in start_error_, which Wait appends to err.
StartedProgram::StartedProgram(std::vector<std::string> args, const std::string& folder)
    : folder_(folder) {
    // A program that ended early fails the test's write, not the test.
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv = Argv(args);
    int fds[2];
    // With close-on-exec the program keeps only its copy on descriptor 0. If it inherited the
    // write end too, it would never see the end of its input after CloseInput.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        start_error_ = std::string("no pipe: ") + std::strerror(errno) + "\n";
        return;
    }
    const std::string out = folder + "/stdout", err = folder + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Ignored signals stay ignored across exec, so these two are reset to default; the set takes
    // effect only with the flag below.
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int spawn_error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Without a reader left in this process, a write after the program ends fails with EPIPE.
    close(fds[0]);
    input_ = fds[1];
    if (spawn_error != 0) {
        start_error_ = "could not start " + args[0] + ": " + std::strerror(spawn_error) + "\n";
        ended_ = true;
        return;
    }
    pid_ = pid;
}

StartedProgram::~StartedProgram() {
    // Running also reaps a program that has already ended, so the signal cannot go to a process id
    // that is no longer ours.
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait();
    }
    CloseInput();
}

bool StartedProgram::Send(unsigned char byte) {
    return input_ >= 0 && write(input_, &byte, 1) == 1;
}

bool StartedProgram::Running() {
    if (ended_ || pid_ < 0) {
        return false;
    }
    int status = 0;
    // Returns 0 while the program still runs. Once it returns the pid the process is reaped, so
    // the status must be stored here.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        status_ = StatusOf(status);
    }
    return !ended_;
}

namespace {

// How often a wait below looks again: it waits on what the program does,
// which no event announces to the test.
constexpr std::chrono::milliseconds kPoll{20};

} // namespace

// Reads the whole file anew each round, and at least once even with a limit of zero, so text
// already there is found.
bool StartedProgram::AwaitOutput(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Read before the end is seen: the last lines come before it.
        const bool running = Running();
        if (ReadTextFile(folder_ + "/stdout").find(text) != std::string::npos) {
            return true;
        }
        if (!running || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// The status collected by Running stays stored, so a later Wait returns it at once.
bool StartedProgram::EndsWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

void StartedProgram::CloseInput() {
    if (input_ >= 0) {
        close(input_);
        // Marks the pipe closed: a second call does nothing and Send returns false.
        input_ = -1;
    }
}

// Has no time limit: a program that reads to the end of its input needs CloseInput first. Can be
// called again; the stored status is returned and the files are read anew.
ProgramRun StartedProgram::Wait() {
    if (!ended_ && pid_ >= 0) {
        status_ = WaitForExit(pid_);
        ended_ = true;
    }
    ProgramRun run;
    run.status = status_;
    run.out = ReadTextFile(folder_ + "/stdout");
    run.err = ReadTextFile(folder_ + "/stderr") + start_error_;
    return run;
}

} // namespace TestSupport
