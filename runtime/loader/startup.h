#pragma once
// The main program's start-up sequence.

int runtime_main(int argc, char** argv);

// The --timeout value: whole decimal seconds (digits only, at most
// 4294967295); false when the text is anything else.
bool runtime_parse_timeout(const char* text, unsigned* seconds);

// Raises the soft limit on open files (up to the hard limit) so that the
// guest's 1020 descriptors fit beside the program's own; false, after a
// line on standard error, when the hard limit leaves too few.
bool runtime_raise_file_limit();
