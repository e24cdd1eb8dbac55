#pragma once
// The main program's start-up sequence.

int runtime_main(int argc, char** argv);

// Raises the soft limit on open files (up to the hard limit) so that the
// guest's 1020 descriptors fit beside the program's own; false, after a
// line on standard error, when the hard limit leaves too few.
bool runtime_raise_file_limit();
