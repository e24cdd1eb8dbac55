#pragma once
// What turns an environment switch on, and how a number switch is read:
// the parsing shared by the runtime's switch reader and the GPU side's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
    Whole,   // a whole number (a sign, digits, blanks around; 1e3 and 2.0 too); else unset
    Leading, // like strtoll: the leading digits, 0 when there are none, clamped;
             // a number that is not whole gives its whole part (1.5: 1)
};

// For one raw value (nullptr when the switch is unset), read by ReadNumber.
// SwitchNumber gives nullopt when unset, and for Whole also when empty,
// with trailing characters or out of range.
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
// ShownValue shows it. Every reader of a setting or a switch names its bad
// values through this.
void SayBadValue(std::string_view name, std::string_view given, std::string_view problem,
                 std::string_view used);
// That line, without its end, for a program that prints it elsewhere.
std::string BadValueLine(std::string_view name, std::string_view given, std::string_view problem,
                         std::string_view used);

// Text from a user (a value, a key, a line) as a line shows it: control
// bytes, bytes that are no UTF-8 and a backslash as \xNN (so that no byte
// shown reads as an escape), and text past 80 bytes cut,
// with its length, so that no line echoes terminal controls or a megabyte.
std::string Shown(std::string_view text);
// A value as a line names it: as Shown shows it, in single quotes when it
// holds a space or a character outside ASCII (which may be a space one
// cannot see), with a quote in it then as \x27.
std::string ShownValue(std::string_view value);

// The problems a value can have, as SayBadValue prints them.
inline constexpr std::string_view NotANumber = "is not a number";
inline constexpr std::string_view NotAWholeNumber = "is not a whole number";
inline constexpr std::string_view IsEmpty = "is empty";
std::string OutOfRange(int64_t lo, int64_t hi);

// How a text reads as a number: the one reading behind every number switch
// and every number of the settings file.
enum class NumberForm {
    Whole,    // an optional sign and digits, blanks at either end; or a
              // number with a fraction or an exponent whose value is whole
              // (1e9, 2.0, 1.5e1)
    TooLarge, // a whole number past 64 bits; the value is the nearer bound
    NotWhole, // a number with a fraction (1.5, 1e-5); the value is its whole
              // part (within 64 bits)
    Text,     // anything else; the value is its leading digits as atoi reads
              // them (none: 0), which no reader of a setting takes
};
struct NumberText {
    NumberForm form;
    int64_t value;
    // The sign of what the number as written has beyond value: 1.5 is 1 and
    // more, -0.5 is 0 and less, a number past 64 bits lies beyond its
    // bound; 0 when value is the number itself. 0 for text.
    int beyond = 0;
    // The bytes the leading decimal number takes (blanks and sign
    // included): all of a number, the start of text, 0 with no digits.
    std::size_t length = 0;

    bool IsWhole() const { return form == NumberForm::Whole || form == NumberForm::TooLarge; }
    bool IsNumber() const { return form != NumberForm::Text; }
    // Where the number as written lies against a range, fraction and all.
    bool Below(int64_t lo) const { return value < lo || (value == lo && beyond < 0); }
    bool Above(int64_t hi) const { return value > hi || (value == hi && beyond > 0); }
    bool Within(int64_t lo, int64_t hi) const { return !Below(lo) && !Above(hi); }
    // Why the text is not one whole number, as a line says it; empty when it is.
    std::string_view Problem() const;
    // Why the text is not a whole number in [lo, hi], as a line says it;
    // empty when it is one. The range comes first: a number outside it is
    // named by the range whether or not it is whole (1e9, 300.5); a number
    // inside it that is not whole is named as such; text is no number.
    std::string ProblemIn(int64_t lo, int64_t hi) const;
};
NumberText ReadNumber(std::string_view text);
// The leading decimal number of text as ReadNumber finds it, with its
// fraction (1.5x: 1.5); 0 when there is none, so that "inf", "nan" and
// hexadecimal read as no number, as they do for every other number.
double LeadingReal(std::string_view text);

enum class Beyond {
    Fallback,   // a number outside the range gives the fallback
    Clamp,      // a number outside the range takes the nearer bound
    ClampAbove, // below the range the fallback, above it the upper bound
};

// What a number switch takes: the range, the value when it is unset (or
// empty), and what a value that is not one whole number in it gives. Text
// that is no number (abc, 12abc, inf, 0x10) reads as if the switch were
// unset: the fallback, which a line calls "the default".
struct NumberRule {
    int64_t lo;
    int64_t hi;
    int64_t fallback;
    Beyond beyond = Beyond::Fallback;
    // True: a number in range that is not whole gives its whole part (1.5:
    // 1); false: the fallback. A number out of range, whole or not, gives
    // what beyond says either way.
    bool whole_part = false;
    // How a line names the fallback when it is no number a user would set
    // ("the device's budget"); empty: "the default" and the number.
    std::string_view fallback_said = {};
    // True when 0 (and, for a range below it, less) turns the thing off: a
    // line that uses such a value says so ("using 0 (off)").
    bool zero_off = false;
};

// What the one reader makes of a value: the value used, and the line
// (without its end) that names a value not taken as given; empty when it
// was taken as given.
struct SwitchReading {
    int64_t used;
    std::string line;
};
// The one reader of a number switch: the value raw gives under the rule.
// Unset and empty alike give the fallback, silently.
SwitchReading ReadNumberRule(std::string_view name, const char* raw, const NumberRule& rule);
// The same, every value not taken as given named on standard output.
int64_t ReadNumberSwitch(std::string_view name, const char* raw, const NumberRule& rule);

// The rule of each number switch the program reads, by name (aliases read
// under their main name's rule). Unknown names stop the program: a reader
// without a row is a fault of the build.
const NumberRule& NumberSwitchRule(std::string_view name);
// Every name with a rule, for the tests that hold the table to the docs.
std::span<const std::string_view> NumberSwitchNames();
// ReadNumberSwitch with the switch's own rule; shown is the name the line
// gives (an alias when that was set), default the switch's own name.
int64_t NumberSwitch(std::string_view name, const char* raw, std::string_view shown = {});
// The same for a switch whose value when unset the reader works out (from
// the processors, say): unset, empty and text that is no number give it.
int64_t NumberSwitchOr(std::string_view name, const char* raw, int64_t unset);

// TARVEX_GPU_ID under its own rule: the Vulkan device to use, -1 for the
// automatic choice. The program and scaleprobe both read it here and print
// the line where their messages go.
SwitchReading GpuIdSwitch(const char* raw);

// A whole decimal number switch in [lo, hi] (null or empty: unset, which
// gives the fallback), read by ReadNumberSwitch.
int64_t SwitchInRange(const char* name, const char* raw, int64_t lo, int64_t hi, int64_t fallback,
                      Beyond beyond = Beyond::Fallback);

} // namespace Host
