// The tests link the modules alone: import names are given here as the
// console's function names, so lookup is by name only.
#include <cstring>

#include "runtime/resolver.h"

void* runtime_lookup(const runtime_export* table, std::size_t count, const char* import_name) {
    for (std::size_t i = 0; i < count && import_name != nullptr; ++i) {
        if (std::strcmp(table[i].name, import_name) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}
