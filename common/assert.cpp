/*
 * Ends the process for failed checks: the other two functions both finish in assert_fail_impl,
 * which stops through Host::Stop and does not return.
 */
#include "common/assert.h"

#include <cstdio>
#include <unistd.h>

#include "host/stop.h"

void assert_fail_impl() {
    // No exit handlers or destructors: other threads may hold state they use.
    Host::Stop({Host::ExitCode::Assertion, Host::StopMode::Immediately},
               "STOP: GPU library assertion failed (see GPU log above)\n");
}

void unreachable_impl() {
    assert_fail_impl();
}

void assert_fail_debug_msg(const char* msg) {
    // The text is formatted only when critical messages are logged; the process stops either way.
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        Common::Log::Write("Debug", spdlog::level::critical, "assert.cpp", 20,
                           "assert_fail_debug_msg", fmt::format("Assertion Failed!\n{}", msg));
    }
    assert_fail_impl();
}
