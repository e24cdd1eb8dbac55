#include "host/switch_rules.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// More zeros than this after a digit other than 0 put a number past 64 bits;
// they are not written out.
constexpr std::size_t most_digits = 40;

// A decimal number as written with a fraction or an exponent, read exactly
// from its digits (no rounding through a double): whether it is whole, its
// whole part within 64 bits and the sign of what it has beyond that.
NumberText DecimalOf(std::string_view whole_digits, std::string_view fraction_digits,
                     int64_t exponent, bool negative, std::size_t length) {
    std::string digits{whole_digits};
    digits.append(fraction_digits);
    // Where the point stands among the digits once the exponent moved it.
    const int64_t point = static_cast<int64_t>(whole_digits.size()) + exponent;
    const auto at = static_cast<std::size_t>(std::clamp<int64_t>(point, 0, digits.size()));
    const bool fraction = digits.find_first_not_of('0', at) != std::string::npos;
    const std::size_t nonzero = digits.find_first_not_of('0');
    const bool zero_whole = nonzero == std::string::npos || nonzero >= at;
    // Zeros the exponent puts after the last digit.
    const int64_t padding = point - static_cast<int64_t>(at);
    int64_t value = 0;
    bool fits = true;
    if (!zero_whole) {
        if (padding > static_cast<int64_t>(most_digits)) {
            fits = false;
            value = negative ? INT64_MIN : INT64_MAX;
        } else {
            const std::string whole =
                digits.substr(0, at) + std::string(static_cast<std::size_t>(padding), '0');
            fits = Accumulate(whole, negative, value);
        }
    }
    const int sign = negative ? -1 : 1;
    if (!fits) {
        return {fraction ? NumberForm::NotWhole : NumberForm::TooLarge, value, sign, length};
    }
    if (fraction) {
        return {NumberForm::NotWhole, value, sign, length};
    }
    return {NumberForm::Whole, value, 0, length};
}

// An exponent's digits as a number, held far beyond any that matters.
int64_t ExponentOf(std::string_view digits, bool negative) {
    int64_t value = 0;
    for (const char c : digits) {
        value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 40);
    }
    return negative ? -value : value;
}

} // namespace

NumberText ReadNumber(std::string_view text) {
    // Blanks at either end are no part of the number: " 5" and "5 " are 5.
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    std::string_view rest = text;
    while (!rest.empty() && IsBlank(rest.front())) {
        rest.remove_prefix(1);
    }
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
    std::string_view fraction;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        fraction = TakeDigits(rest);
        length = !digits.empty() || !fraction.empty() ? taken() : length;
    }
    const bool is_number = !digits.empty() || !fraction.empty();
    int64_t exponent = 0;
    if (is_number && !rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
        std::string_view after = rest.substr(1);
        const bool below = !after.empty() && after.front() == '-';
        if (!after.empty() && (after.front() == '-' || after.front() == '+')) {
            after.remove_prefix(1);
        }
        if (const std::string_view exponent_digits = TakeDigits(after); !exponent_digits.empty()) {
            exponent = ExponentOf(exponent_digits, below);
            rest = after;
            length = taken();
        }
    }
    if (is_number && rest.empty()) {
        return DecimalOf(digits, fraction, exponent, negative, text.size());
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

std::string ShownValue(std::string_view value) {
    // A control byte shows as \xNN; a space, or a character outside ASCII
    // (which may be a space of its own), would not be seen.
    const bool plain = std::ranges::none_of(value, [](char c) { return c == ' ' || (c & 0x80); });
    if (plain) {
        return Shown(value);
    }
    std::string shown = "'";
    for (const char c : Shown(value)) {
        shown += c == '\'' ? std::string{"\\x27"} : std::string{c};
    }
    return shown + "'";
}

std::string BadValueLine(std::string_view name, std::string_view given, std::string_view problem,
                         std::string_view used) {
    std::string line = "Settings: ";
    line.append(name).append("=").append(ShownValue(given)).append(" ");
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

// How a line names the value a rule used; as_unset when the value read as
// if the switch were not given.
std::string UsedSaid(const NumberRule& rule, int64_t used, bool as_unset) {
    if (used == rule.fallback && !rule.fallback_said.empty()) {
        return std::string{rule.fallback_said};
    }
    std::string said = (as_unset ? "the default " : "") + std::to_string(used);
    return rule.zero_off && used <= 0 ? said + " (off)" : said;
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
    // Text that is no number reads as unset, never as its leading digits: a
    // typo must not push a switch to an extreme. A number out of range,
    // whole or not, gives what the rule gives out of range; one in range
    // that is not whole its whole part or the fallback.
    int64_t used = rule.fallback;
    if (number.IsNumber() && !within) {
        used = ValueBeyond(rule, number.Below(rule.lo));
    } else if (number.IsNumber() && rule.whole_part) {
        used = number.value;
    }
    return {used, BadValueLine(name, raw, number.ProblemIn(rule.lo, rule.hi),
                               UsedSaid(rule, used, !number.IsNumber()))};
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

int64_t NumberSwitchOr(std::string_view name, const char* raw, int64_t unset) {
    NumberRule rule = NumberSwitchRule(name);
    rule.fallback = unset;
    return ReadNumberSwitch(name, raw, rule);
}

SwitchReading GpuIdSwitch(const char* raw) {
    return ReadNumberRule("TARVEX_GPU_ID", raw, NumberSwitchRule("TARVEX_GPU_ID"));
}

int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond) {
    return ReadNumberSwitch(name, raw, {lo, hi, fallback, beyond});
}

} // namespace Host
