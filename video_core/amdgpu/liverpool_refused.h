#pragma once
// A refused packet: the first few of each kind are logged, so that a broken
// stream in a loop cannot flood the log. Each use site counts on its own.
#include <atomic>

#include "common/log.h"

#define LOG_REFUSED(...)                                                                           \
    do {                                                                                           \
        static std::atomic<u32> seen{0};                                                           \
        if (seen.fetch_add(1, std::memory_order_relaxed) < 16) {                                   \
            LOG_ERROR("Render", __VA_ARGS__);                                                      \
        }                                                                                          \
    } while (0)
