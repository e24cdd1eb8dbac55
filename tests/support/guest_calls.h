#pragma once
// Calling the runtime's guest functions from a test: resolve the function
// as the game imports it and cast it to its guest signature.
#include <gtest/gtest.h>

#include "runtime/loader/resolver.h"
#include "runtime/loader/runtime.h"
#include "tools/bootwriter/bootwriter.h"

namespace TestSupport {

// A libkernel function by name.
template <typename F>
F Fn(const char* function) {
    // Once: guest threads resolve through here too, so later calls only read.
    if (runtime_state::capabilities != 1) {
        runtime_start(1);
    }
    void* f = runtime_resolve(BootWriter::ImportName(function, "libkernel").c_str(), false);
    EXPECT_NE(f, nullptr) << function;
    return reinterpret_cast<F>(f);
}

} // namespace TestSupport
