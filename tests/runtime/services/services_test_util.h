#pragma once
// Shared helpers of the services, dialog and trophy tests: guest entries by
// console name through the import-name table, and a fresh module state.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/loader/import_names.h"
#include "runtime/services/services.h"
#include "runtime/switches.h"

namespace services_test {

constexpr int32_t E(uint32_t v) {
    return static_cast<int32_t>(v);
}

// The import name the game uses for a console function name.
inline const char* ImportOf(const char* function) {
    for (std::size_t i = 0; i < import_names_count; ++i) {
        if (std::strcmp(import_names[i].function, function) == 0) {
            return import_names[i].import_name;
        }
    }
    return nullptr;
}

// A services entry as the game links it, cast to its signature.
template <typename F>
F Guest(const char* function) {
    const char* import = ImportOf(function);
    void* f = import != nullptr ? runtime_services_resolve(import) : nullptr;
    if (f == nullptr) {
        ADD_FAILURE() << "no entry " << function;
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

// Every test starts from the state at process start, with the switches it
// sets read afresh.
class Fresh : public testing::Test {
protected:
    void SetUp() override {
        // The switches these modules read start unset, whatever the
        // environment the tests run in.
        for (const char* name : {"TARVEX_USER_NAME", "TARVEX_LANGUAGE", "TARVEX_IME_TEXT",
                                 "TARVEX_TROPHY_PREVIEW", "TARVEX_USER_DIR"}) {
            unsetenv(name);
        }
        Reset();
    }
    void TearDown() override {
        for (const std::string& name : set_) {
            unsetenv(name.c_str());
        }
        Reset();
    }
    void SetEnv(const char* name, const char* value) {
        setenv(name, value, 1);
        set_.push_back(name);
        Switches::ResetForTests();
    }
    static void Reset() {
        runtime_services_reset();
        Switches::ResetForTests();
    }

private:
    std::vector<std::string> set_;
};

} // namespace services_test
