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

bool SwitchIsWholeNumber(const char* raw) {
    if (raw == nullptr) {
        return false;
    }
    char* end = nullptr;
    std::strtoll(raw, &end, 10);
    return end != raw && *end == '\0';
}

uint64_t SwitchHex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

namespace {

// The length of the printable UTF-8 character at the start of text; 0 for a
// control character (C0, DEL, C1) or bytes that are no UTF-8.
std::size_t PrintableLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x20 || lead == 0x7f) {
        return 0;
    }
    if (lead < 0x80) {
        return 1;
    }
    // Sequence length and the range of the second byte (no overlong forms,
    // no surrogates, nothing past U+10FFFF, no C1 controls).
    struct Form {
        unsigned char first, last, length, second_lo, second_hi;
    };
    static constexpr Form forms[] = {
        {0xc2, 0xc2, 2, 0xa0, 0xbf}, {0xc3, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
        {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
        {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    for (const Form& form : forms) {
        if (lead < form.first || lead > form.last) {
            continue;
        }
        if (text.size() < form.length || byte(1) < form.second_lo || byte(1) > form.second_hi) {
            return 0;
        }
        for (std::size_t i = 2; i < form.length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xbf) {
                return 0;
            }
        }
        return form.length;
    }
    return 0;
}

} // namespace

std::string Shown(std::string_view text) {
    constexpr std::size_t shown_bytes = 80;
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && at < shown_bytes) {
        const std::size_t length = PrintableLength(text.substr(at));
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x",
                          static_cast<unsigned char>(text[at]));
            out += escaped;
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    if (at < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

void SayBadValue(std::string_view name, std::string_view given, std::string_view problem,
                 std::string_view used) {
    const std::string shown = Shown(given);
    std::printf("Settings: %.*s=%s %.*s; using %.*s\n", int(name.size()), name.data(),
                shown.c_str(), int(problem.size()), problem.data(), int(used.size()), used.data());
}

std::string OutOfRange(int64_t lo, int64_t hi) {
    return "is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
}

void SayNumberNotTaken(const char* name, const char* raw, int64_t used, int64_t lo, int64_t hi) {
    if (raw == nullptr) {
        return;
    }
    if (!SwitchIsWholeNumber(raw)) {
        SayBadValue(name, raw, NotANumber, std::to_string(used));
    } else if (*SwitchNumber(raw, SwitchDigits::Leading) != used) {
        SayBadValue(name, raw, OutOfRange(lo, hi), std::to_string(used));
    }
}

int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond) {
    if (raw == nullptr || raw[0] == '\0') {
        return fallback;
    }
    std::optional<int64_t> number = SwitchNumber(raw, SwitchDigits::Whole);
    if (!number && SwitchIsWholeNumber(raw)) {
        number = SwitchNumber(raw, SwitchDigits::Leading); // saturated: beyond either bound
    }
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
