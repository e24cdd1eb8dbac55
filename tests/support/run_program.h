#pragma once
// Runs a program to its end with its output captured in files of a test's
// folder, for end-to-end tests.
#include <chrono>
#include <string>
#include <vector>

namespace TestSupport {

struct ProgramRun {
    int status = -1; // exit code, or -signal; -1 when it could not start (err says so)
    std::string out;
    std::string err; // empty when the streams were merged into out
};

enum class Streams { Separate, Merged };

// argv[0] is the program's path. The output files are made in folder. The
// program starts in working_folder when one is given, else in the caller's.
ProgramRun RunProgram(std::vector<std::string> argv, const std::string& folder,
                      Streams streams = Streams::Separate, const std::string& working_folder = {});

// A program left running while the test goes on: its standard input is a
// pipe the test holds, its output goes to files in folder, and it takes
// SIGINT and SIGTERM as a program a shell starts does (the test's own
// dispositions are not passed on). Killed and reaped when still running at
// the end of the scope.
class StartedProgram {
public:
    StartedProgram(std::vector<std::string> argv, const std::string& folder);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    int Pid() const { return pid_; }
    // Writes one byte to the program's standard input.
    bool Send(unsigned char byte);
    // The program reads the end of its input from here on.
    void CloseInput();
    // True while the program has not ended.
    bool Running();
    // True once its standard output holds text; false when it ended or the
    // limit passed first.
    bool AwaitOutput(const std::string& text, std::chrono::seconds limit);
    // True once it has ended, false when the limit passed first.
    bool EndsWithin(std::chrono::seconds limit);
    // Waits for the end (the input stays open) and reads the output.
    ProgramRun Wait();

private:
    int pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::string folder_, start_error_;
};

std::string ReadTextFile(const std::string& path);

} // namespace TestSupport
