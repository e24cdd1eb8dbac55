#pragma once
// What turns an environment switch on, and how a number switch is read:
// the parsing shared by the runtime's switch reader and the GPU side's.
#include <cstdint>
#include <optional>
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
// A hexadecimal switch value (shader hashes, addresses): an optional 0x,
// then the leading hexadecimal digits; 0 when there are none.
uint64_t SwitchHex(std::string_view text);

} // namespace Host
