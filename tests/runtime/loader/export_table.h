#pragma once
// Guest entries taken from a runtime module's export table, for tests that
// call a module's entries directly.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/loader/resolver.h"

namespace RuntimeTest {

// The entry called name, cast to its signature. A missing entry is a broken
// test, not a result to check: it stops the binary with the name.
template <typename F>
F Export(const runtime_export* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return reinterpret_cast<F>(table[i].function);
        }
    }
    std::fprintf(stderr, "no entry %s\n", name);
    std::abort();
}

// An entry looked up at each call, so that a test file's statics never
// depend on the order in which the module's table is initialised.
template <typename F, const runtime_export* Table, const std::size_t& Count>
struct LazyExport {
    const char* name;
    template <typename... A>
    auto operator()(A... arguments) const {
        return Export<F>(Table, Count, name)(arguments...);
    }
};

} // namespace RuntimeTest
