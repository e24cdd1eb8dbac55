#include "runtime/startup.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"

// Placeholder until the loader lands.
int runtime_main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fprintf(stderr, "Usage: %s boot.bin\n", argc > 0 ? argv[0] : "tarvex-probe");
    return 1;
}

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::exit(1);
}
