/*
 * Hands the process arguments to runtime_main and returns its result.
 */
#include "runtime/loader/startup.h"

int main(int argc, char** argv) {
    return runtime_main(argc, argv);
}
