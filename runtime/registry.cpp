/*
 * Keeps two fixed tables of function pointers, one for module resolvers and one for module
 * reports, which modules fill by slot and the runtime reads back by slot. A separate helper
 * searches an export table by name.
 */
#include "runtime/resolver.h"

#include <cstring>

namespace {
// Function-local so that registrars in other files may run first.
runtime_resolver_fn* Resolvers() {
    // Zero-initialised, so a slot nobody registered reads as nullptr.
    static runtime_resolver_fn table[RESOLVER_COUNT] = {};
    return table;
}
runtime_report_fn* Reports() {
    static runtime_report_fn table[REPORT_COUNT] = {};
    return table;
}
} // namespace

void runtime_register_resolver(runtime_resolver_slot slot, runtime_resolver_fn fn) {
    // An out-of-range slot is ignored; registering a slot again replaces its function.
    if (slot >= 0 && slot < RESOLVER_COUNT) {
        Resolvers()[slot] = fn;
    }
}

void runtime_register_report(runtime_report_slot slot, runtime_report_fn fn) {
    if (slot >= 0 && slot < REPORT_COUNT) {
        Reports()[slot] = fn;
    }
}

runtime_resolver_fn runtime_module_resolver(runtime_resolver_slot slot) {
    return slot >= 0 && slot < RESOLVER_COUNT ? Resolvers()[slot] : nullptr;
}

runtime_report_fn runtime_module_report(runtime_report_slot slot) {
    return slot >= 0 && slot < REPORT_COUNT ? Reports()[slot] : nullptr;
}

void* runtime_find_import(const runtime_export* table, std::size_t count, const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    // The first entry with an equal name wins.
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, import_name) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}
