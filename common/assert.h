/*
 * The macros write the log message where they are used and then call a function that does not
 * return, so control never goes on past a failed check. ASSERT and ASSERT_MSG test a condition
 * first, while the UNREACHABLE pair fails whenever it is reached. No build switch in this header
 * turns them off.
 */
#pragma once
// Fatal checks of the GPU side: log at critical under "Debug", then end the
// process at once with exit code 23.

#include "common/log.h"

// The compiler relies on noreturn: a function with a result may end in UNREACHABLE() without a
// return statement. An implementation that did return would be undefined behaviour.
[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
[[noreturn]] void assert_fail_debug_msg(const char* msg);

// The condition is evaluated exactly once. The do/while (0) makes the macro a single statement, so
// it can stand in an if/else without braces.
#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            LOG_CRITICAL("Debug", "Assertion Failed!");                                            \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

// The format arguments are evaluated only when the condition is false, so they must not have side
// effects that the program needs.
#define ASSERT_MSG(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            LOG_CRITICAL("Debug", "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));            \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        LOG_CRITICAL("Debug", "Unreachable code!");                                                \
        unreachable_impl();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        LOG_CRITICAL("Debug", "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));                \
        unreachable_impl();                                                                        \
    } while (0)
