#include "host/switch_rules.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace Host {

bool SwitchOn(const char* raw, SwitchRule rule) {
    switch (rule) {
    case SwitchRule::AnyValue:
        return raw != nullptr;
    case SwitchRule::NotEmpty:
        return raw != nullptr && raw[0] != '\0';
    case SwitchRule::BeginsWithOne:
        return raw != nullptr && raw[0] == '1';
    case SwitchRule::OffOnZero:
        return raw == nullptr || raw[0] != '0';
    case SwitchRule::BeginsWithOneTY:
        return raw != nullptr && (raw[0] == '1' || raw[0] == 't' || raw[0] == 'y');
    }
    return false;
}

std::optional<int64_t> SwitchNumber(const char* raw, SwitchDigits digits) {
    if (raw == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(raw, &end, 10);
    if (digits == SwitchDigits::Leading) {
        return static_cast<int64_t>(value);
    }
    if (errno != 0 || end == raw || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

uint64_t SwitchHex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

void SayBadValue(std::string_view name, std::string_view given, std::string_view problem,
                 std::string_view used) {
    std::printf("Settings: %.*s=%.*s %.*s; using %.*s\n", int(name.size()), name.data(),
                int(given.size()), given.data(), int(problem.size()), problem.data(),
                int(used.size()), used.data());
}

std::string OutOfRange(int64_t lo, int64_t hi) {
    return "is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
}

int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond) {
    if (raw == nullptr || raw[0] == '\0') {
        return fallback;
    }
    const std::optional<int64_t> number = SwitchNumber(raw, SwitchDigits::Whole);
    if (number && *number >= lo && *number <= hi) {
        return *number;
    }
    int64_t used = fallback;
    if (number && beyond == Beyond::Clamp) {
        used = *number < lo ? lo : hi;
    }
    const std::string problem = number ? OutOfRange(lo, hi) : std::string{NotANumber};
    SayBadValue(name, raw, problem, std::to_string(used));
    return used;
}

} // namespace Host
