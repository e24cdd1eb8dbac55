#include "common/assert.h"

#include <cstdio>
#include <unistd.h>

void assert_fail_impl() {
    std::fflush(stdout);
    static constexpr char stop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    std::fwrite(stop, 1, sizeof(stop) - 1, stderr);
    // No exit handlers or destructors: other threads may hold state they use.
    _exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

void assert_fail_debug_msg(const char* msg) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        Common::Log::Write("Debug", spdlog::level::critical, "assert.cpp", 20,
                           "assert_fail_debug_msg", fmt::format("Assertion Failed!\n{}", msg));
    }
    assert_fail_impl();
}
