/*
 * Converts one moment between three forms, the host's Unix time, the guest's tick and the date
 * record, and hands the results to the guest through the export table. A date becomes a tick
 * through check_date, tick_of and days_from_civil; a tick becomes a date through date_of and
 * civil_from_days. The helpers trust their arguments, so the entries that take a date must
 * validate it before converting. Local time is the UTC tick plus the offset compat_utc_offset
 * gives for that second.
 */
#include "runtime/services/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "runtime/compat.h"
#include "common/guest_abi.h"

namespace {

constexpr int32_t kNullPointer = runtime_error(0x80B50002);
constexpr int32_t kNegativeTime = runtime_error(0x80B50003);
constexpr int32_t kBadYear = runtime_error(0x80B50008);
constexpr int32_t kBadMonth = runtime_error(0x80B50009);
constexpr int32_t kBadDay = runtime_error(0x80B5000A);
constexpr int32_t kBadHour = runtime_error(0x80B5000B);
constexpr int32_t kBadMinute = runtime_error(0x80B5000C);
constexpr int32_t kBadSecond = runtime_error(0x80B5000D);
constexpr int32_t kBadMicrosecond = runtime_error(0x80B5000E);

constexpr uint64_t kPerSecond = 1'000'000;
constexpr uint64_t kPerDay = 86'400 * kPerSecond;
// Day number (from 0001-01-01) of 1970-01-01.
constexpr int64_t kEpochDay = 719'162;

// Starts at Sunday because the index is (day number + 1) % 7, and day 0, 0001-01-01, is a Monday.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A century year is leap just when 400 divides it: 2000 is, 1900 is not.
bool leap(uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table unchecked, so it must be 1 to 12; check_day tests it before calling
// here.
uint32_t month_length(uint32_t year, uint32_t month) {
    constexpr uint8_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kLengths[month - 1];
}

// Days since 1970-01-01 of a civil date, and back (the proleptic Gregorian
// calendar counted in 400-year eras of 146097 days).
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
    // January and February count as the end of the year before. The leap day then falls last in
    // the year and cannot shift the months before it.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down: year -1
    // lands in era -1, not era 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1970-01-01 January counts as month 10, giving (1530
    // + 2) / 5 = 306; with y = 1969, era is 4, yoe 369 and doe 135080, so the result is 584388 +
    // 135080 - 719468 = 0.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct civil {
    int64_t year;
    uint32_t month;
    uint32_t day;
};

civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days already passed before dividing by 365. Day 135080 gives (135080 - 92
    // + 3 - 0) / 365 = 369. The last term matters on day 146096 alone, the final day of an era,
    // which would otherwise come out as year 400 instead of 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0. Values 10 and 11 are January and February, which belong to
    // the next civil year, hence the added (m <= 2) in the result.
    const int64_t mp = (5 * doy + 2) / 153;
    const uint32_t d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const uint32_t m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {era * 400 + yoe + (m <= 2), m, d};
}

// Counts from 0001-01-01 as day 0, so a date that passed check_day never gives a negative number
// and tick_of can cast it to unsigned.
int64_t day_number(uint32_t year, uint32_t month, uint32_t day) {
    return days_from_civil(year, month, day) + kEpochDay;
}

// The first failing check of a date's calendar part (0 when valid).
int32_t check_day(uint32_t year, uint32_t month, uint32_t day) {
    if (year < 1 || year > 9999) {
        return kBadYear;
    }
    if (month < 1 || month > 12) {
        return kBadMonth;
    }
    if (day < 1 || day > month_length(year, month)) {
        return kBadDay;
    }
    return 0;
}

// Fields are tested from the largest unit to the smallest, and the first bad one decides the
// error. They are unsigned, so the time fields need an upper bound only.
int32_t check_date(const runtime_rtc_date& d) {
    if (const int32_t e = check_day(d.year, d.month, d.day)) {
        return e;
    }
    if (d.hour >= 24) {
        return kBadHour;
    }
    if (d.minute >= 60) {
        return kBadMinute;
    }
    // A leap second written as 60 is refused too.
    if (d.second >= 60) {
        return kBadSecond;
    }
    return d.microsecond >= kPerSecond ? kBadMicrosecond : 0;
}

// The date must have passed check_date. 1970-01-01 00:00:00 gives 719162 * 86400 * 1000000, which
// equals kRtcEpochTick.
uint64_t tick_of(const runtime_rtc_date& d) {
    const uint64_t seconds = d.hour * 3600ull + d.minute * 60ull + d.second;
    return static_cast<uint64_t>(day_number(d.year, d.month, d.day)) * kPerDay +
           seconds * kPerSecond + d.microsecond;
}

// No range check: a tick past year 65535 wraps in the 16-bit year field.
void date_of(uint64_t tick, runtime_rtc_date* out) {
    const civil c = civil_from_days(static_cast<int64_t>(tick / kPerDay) - kEpochDay);
    const uint64_t rest = tick % kPerDay;
    const uint64_t seconds = rest / kPerSecond;
    out->year = static_cast<uint16_t>(c.year);
    out->month = static_cast<uint16_t>(c.month);
    out->day = static_cast<uint16_t>(c.day);
    out->hour = static_cast<uint16_t>(seconds / 3600);
    out->minute = static_cast<uint16_t>(seconds / 60 % 60);
    out->second = static_cast<uint16_t>(seconds % 60);
    out->microsecond = static_cast<uint32_t>(rest % kPerSecond);
}

// Microseconds since the Unix epoch, from the host's wall clock.
uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kPerSecond + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// compat_utc_offset of the second a tick falls in, in microseconds.
int64_t offset_us(uint64_t tick) {
    // Subtracted as signed numbers, so a tick before 1970 gives a negative second count and not a
    // huge one.
    const int64_t seconds = (static_cast<int64_t>(tick) - static_cast<int64_t>(kRtcEpochTick)) /
                            static_cast<int64_t>(kPerSecond);
    return compat_utc_offset(static_cast<time_t>(seconds)) * static_cast<int64_t>(kPerSecond);
}

GUEST_ABI int32_t rtc_current_local(runtime_rtc_date* out) {
    if (out == nullptr) {
        return kNullPointer;
    }
    const uint64_t now = now_us();
    const int64_t offset = compat_utc_offset(static_cast<time_t>(now / kPerSecond));
    // A negative offset wraps when cast to unsigned, and the wrapped addition then comes out as
    // the plain subtraction.
    date_of(now + static_cast<uint64_t>(offset * static_cast<int64_t>(kPerSecond)) + kRtcEpochTick,
            out);
    return 0;
}

GUEST_ABI int32_t rtc_current_clock(runtime_rtc_date* out, int32_t zone_minutes) {
    if (out == nullptr) {
        return kNullPointer;
    }
    // Widened before multiplying: 540 minutes are 32400000000 microseconds, more than 32 bits
    // hold.
    const int64_t zone = static_cast<int64_t>(zone_minutes) * 60 * static_cast<int64_t>(kPerSecond);
    date_of(now_us() + kRtcEpochTick + static_cast<uint64_t>(zone), out);
    return 0;
}

GUEST_ABI int32_t rtc_current_tick(uint64_t* tick) {
    if (tick == nullptr) {
        return kNullPointer;
    }
    *tick = now_us() + kRtcEpochTick;
    return 0;
}

// The source is read before the destination is written, so both may point to the same tick.
GUEST_ABI int32_t rtc_utc_to_local(const uint64_t* source, uint64_t* destination) {
    if (source == nullptr || destination == nullptr) {
        return kNullPointer;
    }
    *destination = *source + static_cast<uint64_t>(offset_us(*source));
    return 0;
}

// The local tick is taken as if it were UTC to find the offset.
GUEST_ABI int32_t rtc_local_to_utc(const uint64_t* source, uint64_t* destination) {
    if (source == nullptr || destination == nullptr) {
        return kNullPointer;
    }
    *destination = *source - static_cast<uint64_t>(offset_us(*source));
    return 0;
}

// Negative values fail as out of range (they compare as huge).
GUEST_ABI int32_t rtc_day_of_week(int32_t year, int32_t month, int32_t day) {
    const auto y = static_cast<uint32_t>(year);
    const auto m = static_cast<uint32_t>(month);
    const auto d = static_cast<uint32_t>(day);
    if (const int32_t e = check_day(y, m, d)) {
        return e;
    }
    // 0 is Sunday. 1970-01-01 is day 719162, and 719163 % 7 = 4, a Thursday.
    return static_cast<int32_t>((day_number(y, m, d) + 1) % 7);
}

// The tick is written only after the whole date passes, so a refused date leaves it as it was.
GUEST_ABI int32_t rtc_get_tick(const runtime_rtc_date* date, uint64_t* tick) {
    if (date == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    if (const int32_t e = check_date(*date)) {
        return e;
    }
    *tick = tick_of(*date);
    return 0;
}

GUEST_ABI int32_t rtc_set_tick(runtime_rtc_date* date, const uint64_t* tick) {
    if (date == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    date_of(*tick, date);
    return 0;
}

GUEST_ABI int32_t rtc_tick_resolution() {
    return static_cast<int32_t>(kPerSecond);
}

// Works in whole seconds, so the microsecond field comes out as 0: 86400 gives 1970-01-02
// 00:00:00.
GUEST_ABI int32_t rtc_set_time_t(runtime_rtc_date* date, int64_t seconds) {
    if (date == nullptr) {
        return kNullPointer;
    }
    if (seconds < 0) {
        return kNegativeTime;
    }
    date_of(static_cast<uint64_t>(seconds) * kPerSecond + kRtcEpochTick, date);
    return 0;
}

GUEST_ABI int32_t rtc_get_time_t(const runtime_rtc_date* date, int64_t* seconds) {
    if (date == nullptr || seconds == nullptr) {
        return kNullPointer;
    }
    if (const int32_t e = check_date(*date)) {
        return e;
    }
    // A date before 1970 gives 0, because the unsigned subtraction would wrap. Microseconds are
    // dropped.
    const uint64_t tick = tick_of(*date);
    *seconds = tick < kRtcEpochTick ? 0 : static_cast<int64_t>((tick - kRtcEpochTick) / kPerSecond);
    return 0;
}

// No size is passed, so out must have room for the whole text: 31 characters and the terminator
// for a four-digit year, one more for a five-digit one. A null tick_in means the current time.
GUEST_ABI int32_t rtc_rfc2822_local(char* out, const uint64_t* tick_in) {
    if (out == nullptr) {
        return kNullPointer;
    }
    const uint64_t tick = tick_in != nullptr ? *tick_in : now_us() + kRtcEpochTick;
    const int64_t offset = offset_us(tick) / static_cast<int64_t>(kPerSecond);
    const uint64_t local = tick + static_cast<uint64_t>(offset * static_cast<int64_t>(kPerSecond));
    runtime_rtc_date d{};
    date_of(local, &d);
    // The names come from the day number and the civil month, so a tick
    // beyond year 9999 still names a real day and month.
    const int64_t day = static_cast<int64_t>(local / kPerDay);
    // The sign is printed apart from the digits, so they come from the absolute offset: -19800
    // seconds are 330 minutes, printed as -0530. An offset less than a minute below zero prints as
    // +0000, which is why the sign tests against -59.
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d",
                  kDayNames[(day + 1) % 7], d.day, kMonthNames[d.month - 1], d.year, d.hour,
                  d.minute, d.second, offset < -59 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

} // namespace

// The network tick shares the entry of the current tick, so both read the host clock.
const runtime_export runtime_rtc_exports[] = {
    {"sceRtcGetCurrentClockLocalTime", runtime_export_fn(rtc_current_local)},
    {"sceRtcGetCurrentClock", runtime_export_fn(rtc_current_clock)},
    {"sceRtcGetCurrentTick", runtime_export_fn(rtc_current_tick)},
    {"sceRtcGetCurrentNetworkTick", runtime_export_fn(rtc_current_tick)},
    {"sceRtcConvertUtcToLocalTime", runtime_export_fn(rtc_utc_to_local)},
    {"sceRtcConvertLocalTimeToUtc", runtime_export_fn(rtc_local_to_utc)},
    {"sceRtcGetDayOfWeek", runtime_export_fn(rtc_day_of_week)},
    {"sceRtcGetTick", runtime_export_fn(rtc_get_tick)},
    {"sceRtcSetTick", runtime_export_fn(rtc_set_tick)},
    {"sceRtcGetTickResolution", runtime_export_fn(rtc_tick_resolution)},
    {"sceRtcSetTime_t", runtime_export_fn(rtc_set_time_t)},
    {"sceRtcGetTime_t", runtime_export_fn(rtc_get_time_t)},
    {"sceRtcFormatRFC2822LocalTime", runtime_export_fn(rtc_rfc2822_local)},
};
const std::size_t runtime_rtc_export_count = std::size(runtime_rtc_exports);

void* runtime_rtc_resolve(const char* import_name) {
    return runtime_lookup(runtime_rtc_exports, runtime_rtc_export_count, import_name);
}
