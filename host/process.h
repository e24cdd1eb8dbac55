#pragma once
// Starting other programs.
#include <optional>
#include <string>
#include <vector>

namespace Host {

// Splits a command line at blanks and tabs into an argument vector (no
// shell, no quoting, no expansion).
std::vector<std::string> SplitCommandLine(const char* command_line);

// Starts argv[0] (searched on PATH when it has no '/') with the given
// arguments; the child inherits standard input, output and error. Returns
// the child's process id, or -1 with the error number in *error.
int Spawn(const std::vector<std::string>& argv, int* error);

// Runs the program at path argv[0] (no PATH search, no shell) with the given
// arguments and folder as its working directory, and waits for it. Returns
// its exit code, 128 + the signal number when a signal ended it, 0 when its
// end cannot be read; -1 with the error number in *error when it cannot be
// started (missing, not executable, no such folder).
int RunAndWait(const std::vector<std::string>& argv, const std::string& folder, int* error);

// The path of the running program's own executable, nullopt when it cannot
// be read or is 32768 characters or longer.
std::optional<std::string> OwnExecutablePath();

} // namespace Host
