#pragma once
// Runs a program to its end with its output captured in files of a test's
// folder, for end-to-end tests.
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

std::string ReadTextFile(const std::string& path);

} // namespace TestSupport
