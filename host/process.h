#pragma once
// Starting other programs.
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

} // namespace Host
