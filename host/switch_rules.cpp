#include "host/switch_rules.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The digits at the start of text, taken off it.
std::string_view TakeDigits(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && IsDigit(text[n])) {
        ++n;
    }
    const std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

// Digits as a signed number, held to 64 bits; false when they did not fit.
bool Accumulate(std::string_view digits, bool negative, int64_t& out) {
    int64_t value = 0;
    for (const char c : digits) {
        const int64_t digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            out = negative ? INT64_MIN : INT64_MAX;
            return false;
        }
    }
    out = value;
    return true;
}

// A number written with a fraction or an exponent: its whole part within
// 64 bits, and the sign of what the number has beyond that.
struct WholePart {
    int64_t value;
    int beyond;
};
WholePart WholePartOf(std::string_view number) {
    const double d = std::strtod(std::string{number}.c_str(), nullptr);
    // 2^63 is the first double past INT64_MAX; converting it (or anything
    // larger) to int64_t is undefined, and x86 gives INT64_MIN.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (d >= two_to_63) {
        return {INT64_MAX, 1};
    }
    if (d < -two_to_63) {
        return {INT64_MIN, -1};
    }
    // Below 2^63 a double's whole part is exact.
    const double whole = std::trunc(d);
    return {static_cast<int64_t>(whole), d > whole ? 1 : (d < whole ? -1 : 0)};
}

} // namespace

NumberText ReadNumber(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty() && IsBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    const std::size_t number_at = text.size() - rest.size();
    const bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        rest.remove_prefix(1);
    }
    const std::string_view digits = TakeDigits(rest);
    int64_t leading = 0;
    const bool fits = Accumulate(digits, negative, leading);
    if (rest.empty() && !digits.empty()) {
        return {fits ? NumberForm::Whole : NumberForm::TooLarge, leading,
                fits ? 0 : (negative ? -1 : 1), text.size()};
    }
    // A fraction and an exponent, as a decimal number is written (no
    // hexadecimal, no "inf" or "nan"). The number ends where the last
    // complete part does.
    const auto taken = [&] { return text.size() - rest.size(); };
    std::size_t length = digits.empty() ? 0 : taken();
    bool fraction_digits = false;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        fraction_digits = !TakeDigits(rest).empty();
        length = !digits.empty() || fraction_digits ? taken() : length;
    }
    const bool is_number = !digits.empty() || fraction_digits;
    if (is_number && !rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
        std::string_view exponent = rest.substr(1);
        if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
            exponent.remove_prefix(1);
        }
        if (!TakeDigits(exponent).empty()) {
            rest = exponent;
            length = taken();
        }
    }
    if (is_number && rest.empty()) {
        const WholePart whole = WholePartOf(text.substr(number_at));
        return {NumberForm::NotWhole, whole.value, whole.beyond, text.size()};
    }
    return {NumberForm::Text, leading, 0, length};
}

double LeadingReal(std::string_view text) {
    const NumberText number = ReadNumber(text);
    if (number.length == 0) {
        return 0.0;
    }
    return std::strtod(std::string{text.substr(0, number.length)}.c_str(), nullptr);
}

std::string_view NumberText::Problem() const {
    switch (form) {
    case NumberForm::Whole:
    case NumberForm::TooLarge:
        return {};
    case NumberForm::NotWhole:
        return NotAWholeNumber;
    case NumberForm::Text:
        return NotANumber;
    }
    return NotANumber;
}

std::string NumberText::ProblemIn(int64_t lo, int64_t hi) const {
    if (IsNumber() && Above(hi)) {
        return OutOfRange(lo, hi);
    }
    // Below a rule that takes any number up to its bound, "is more than"
    // would be false: the whole range is said.
    if (IsNumber() && Below(lo)) {
        return "is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
    }
    return std::string{Problem()};
}

std::optional<int64_t> SwitchNumber(const char* raw, SwitchDigits digits) {
    if (raw == nullptr) {
        return std::nullopt;
    }
    const NumberText number = ReadNumber(raw);
    if (digits == SwitchDigits::Leading) {
        return number.value;
    }
    if (number.form != NumberForm::Whole) {
        return std::nullopt;
    }
    return number.value;
}

bool SwitchIsWholeNumber(const char* raw) {
    return raw != nullptr && ReadNumber(raw).IsWhole();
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
// control character (C0, DEL, C1), a backslash or bytes that are no UTF-8.
std::size_t PrintableLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    // A backslash is escaped too, so that no shown byte reads as an escape.
    if (lead < 0x20 || lead == 0x7f || lead == '\\') {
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

std::string BadValueLine(std::string_view name, std::string_view given, std::string_view problem,
                         std::string_view used) {
    std::string line = "Settings: ";
    line.append(name).append("=").append(Shown(given)).append(" ");
    line.append(problem).append("; using ").append(used);
    return line;
}

void SayBadValue(std::string_view name, std::string_view given, std::string_view problem,
                 std::string_view used) {
    std::printf("%s\n", BadValueLine(name, given, problem, used).c_str());
}

std::string OutOfRange(int64_t lo, int64_t hi) {
    // A rule that takes any number up to a bound says only the bound.
    if (lo <= INT32_MIN) {
        return "is more than " + std::to_string(hi);
    }
    return "is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
}

namespace {

// The value a number outside the rule's range gives.
int64_t ValueBeyond(const NumberRule& rule, bool below) {
    switch (rule.beyond) {
    case Beyond::Fallback:
        return rule.fallback;
    case Beyond::Clamp:
        return below ? rule.lo : rule.hi;
    case Beyond::ClampAbove:
        return below ? rule.fallback : rule.hi;
    }
    return rule.fallback;
}

} // namespace

SwitchReading ReadNumberRule(std::string_view name, const char* raw, const NumberRule& rule) {
    // An empty variable is as good as unset, as for every switch.
    if (raw == nullptr || raw[0] == '\0') {
        return {rule.fallback, {}};
    }
    const NumberText number = ReadNumber(raw);
    const bool within = number.Within(rule.lo, rule.hi);
    if (number.form == NumberForm::Whole && within) {
        return {number.value, {}};
    }
    // A number out of range, whole or not, gives what the rule gives out of
    // range; text and a number in range that is not whole give the fallback,
    // or their leading number or whole part.
    int64_t used = rule.fallback;
    if ((number.IsNumber() || rule.leading) && !within) {
        used = ValueBeyond(rule, number.Below(rule.lo));
    } else if (rule.leading) {
        used = number.value;
    }
    const bool said_as_fallback = used == rule.fallback && !rule.fallback_said.empty();
    return {used, BadValueLine(name, raw, number.ProblemIn(rule.lo, rule.hi),
                               said_as_fallback ? std::string{rule.fallback_said}
                                                : std::to_string(used))};
}

int64_t ReadNumberSwitch(std::string_view name, const char* raw, const NumberRule& rule) {
    const SwitchReading reading = ReadNumberRule(name, raw, rule);
    if (!reading.line.empty()) {
        std::printf("%s\n", reading.line.c_str());
    }
    return reading.used;
}

int64_t NumberSwitch(std::string_view name, const char* raw, std::string_view shown) {
    return ReadNumberSwitch(shown.empty() ? name : shown, raw, NumberSwitchRule(name));
}

SwitchReading GpuIdSwitch(const char* raw) {
    return ReadNumberRule("TARVEX_GPU_ID", raw, NumberSwitchRule("TARVEX_GPU_ID"));
}

int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond) {
    return ReadNumberSwitch(name, raw, {lo, hi, fallback, beyond});
}

} // namespace Host
