#pragma once
// What turns an environment switch on, and how a number switch is read:
// the parsing shared by the runtime's switch reader and the GPU side's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Host {

enum class SwitchRule {
    AnyValue,        // on when set, even to the empty string
    NotEmpty,        // on when set and not empty
    BeginsWithOne,   // on when the value begins with '1'
    OffOnZero,       // on unless the value begins with '0' (unset is on)
    BeginsWithOneTY, // on when the value begins with '1', 't' or 'y'
};

enum class SwitchDigits {
    Whole,   // optional blanks and sign, then digits and nothing after; else unset
    Leading, // like strtoll: the leading digits, 0 when there are none, clamped
};

// For one raw value (nullptr when the switch is unset). SwitchNumber gives
// nullopt when unset, and for Whole also when empty, with trailing
// characters or out of range.
bool SwitchOn(const char* raw, SwitchRule rule);
std::optional<int64_t> SwitchNumber(const char* raw, SwitchDigits digits);
// True when raw is Whole's form, however large: a number past 64 bits is
// out of range, not "no number".
bool SwitchIsWholeNumber(const char* raw);
// A hexadecimal switch value (shader hashes, addresses): an optional 0x,
// then the leading hexadecimal digits; 0 when there are none.
uint64_t SwitchHex(std::string_view text);

// A value not taken as given says so on one line of standard output:
// "Settings: <name>=<given> <problem>; using <used>", the given value as
// Shown shows it. Every reader of a
// setting or a switch names its bad values through this.
void SayBadValue(std::string_view name, std::string_view given, std::string_view problem,
                 std::string_view used);

// Text from a user (a value, a key, a line) as a line shows it: control
// bytes and bytes that are no UTF-8 as \xNN, and text past 80 bytes cut,
// with its length, so that no line echoes terminal controls or a megabyte.
std::string Shown(std::string_view text);

// The problems a number can have, as SayBadValue prints them.
inline constexpr std::string_view NotANumber = "is not a number";
std::string OutOfRange(int64_t lo, int64_t hi);

// For a number switch read by its own rule (its leading digits, held to a
// range): names the value used when the text is no whole number, or when
// the number became another; lo..hi is the range the line names.
void SayNumberNotTaken(const char* name, const char* raw, int64_t used, int64_t lo, int64_t hi);

enum class Beyond {
    Fallback, // a number outside the range gives the fallback
    Clamp,    // a number outside the range takes the nearer bound
};

// A whole decimal number switch in [lo, hi] (null or empty: unset, which
// gives the fallback). A value with other text than the number gives the
// fallback; one outside the range (past 64 bits too) the fallback or the
// nearer bound. Both are named by SayBadValue with the value used.
int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond = Beyond::Fallback);

} // namespace Host
