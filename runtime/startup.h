#pragma once
// The main program's start-up sequence.
int runtime_main(int argc, char** argv);
