#pragma once
// The NID-to-name table, generated at build time from import_names.txt.
#include <cstddef>

struct runtime_import_row {
    const char* import_name; // "NID#library"
    const char* function;    // the console's function name
};

extern const runtime_import_row import_names[];
extern const std::size_t import_names_count;
