#pragma once
// The seam between the loader's import linking and the runtime's modules:
// each module has one resolver at its fixed place in the chain, and one
// report function at its fixed place in the end-of-run report (both tables
// live in registry.cpp). A module not built yet has no slot; it gets one at
// its place when it is added.
#include <cstddef>
#include <cstdint>

// A console error number as the signed result a guest entry returns.
constexpr int32_t runtime_error(uint32_t code) {
    return static_cast<int32_t>(code);
}

// A host function as the untyped address an export table holds.
template <typename F>
void* runtime_export_fn(F function) {
    return reinterpret_cast<void*>(function);
}

struct runtime_export {
    const char* name; // the console's function name
    void* function;   // the host implementation
};

// Chain order of the module resolvers (asked after the libc/kernel glue).
enum runtime_resolver_slot {
    RESOLVER_MUTEX,
    RESOLVER_THREAD,
    RESOLVER_CONTENT,
    RESOLVER_TIME,
    RESOLVER_SEMA,
    RESOLVER_RWLOCK,
    RESOLVER_MEMORY,
    RESOLVER_KERNEL,
    RESOLVER_SERVICES,
    RESOLVER_AJM,
    RESOLVER_VIDEODEC,
    RESOLVER_AUDIOOUT,
    RESOLVER_PAD,
    RESOLVER_RTC,
    RESOLVER_SAVEDATA,
    RESOLVER_FILE,
    RESOLVER_COUNT
};

// Order of the module reports printed by runtime_report.
enum runtime_report_slot {
    REPORT_THREAD,
    REPORT_MUTEX,
    REPORT_RWLOCK,
    REPORT_SEMA,
    REPORT_CONTENT,
    REPORT_MEMORY,
    REPORT_AJM,
    REPORT_AUDIOOUT,
    REPORT_PAD,
    REPORT_SAVEDATA,
    REPORT_FILE,
    REPORT_TASK_IDLE,
    REPORT_COUNT
};

// import name ("NID#library") -> host address, or null.
using runtime_resolver_fn = void* (*)(const char* import_name);
using runtime_report_fn = void (*)();

// The resolver or report of a slot (null outside the slots).
runtime_resolver_fn runtime_module_resolver(runtime_resolver_slot slot);
runtime_report_fn runtime_module_report(runtime_report_slot slot);

// Name-keyed lookup: import name -> console function name (import_names
// table) -> host function in the module's table. Null when either misses.
void* runtime_lookup(const runtime_export* table, std::size_t count, const char* import_name);

// Exact lookup of an import name ("NID#library") in a table keyed by import
// names rather than function names. Null when absent or import_name is null.
void* runtime_find_import(const runtime_export* table, std::size_t count, const char* import_name);
