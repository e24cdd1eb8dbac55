#include "host/switch_rules.h"

#include <cerrno>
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

} // namespace Host
