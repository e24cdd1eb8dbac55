#include "runtime/file.h"

// Placeholders until the file module lands.
void runtime_file_configure(const char*, const char*) {}
int runtime_file_mount(const char*, const char*) {
    return 0;
}
