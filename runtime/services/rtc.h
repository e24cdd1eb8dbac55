#pragma once
// The guest's real-time clock library: the current date and time, the
// console's tick (microseconds since 0001-01-01 in the proleptic Gregorian
// calendar), conversions to and from date records and time_t, the day of
// the week and an RFC 2822 date text. No state of its own.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

// The guest's date record (16 bytes, little-endian).
struct runtime_rtc_date {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(runtime_rtc_date) == 16);

// The tick of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kRtcEpochTick = 62'135'596'800'000'000ull;

void* runtime_rtc_resolve(const char* import_name);

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_rtc_exports[];
extern const std::size_t runtime_rtc_export_count;
