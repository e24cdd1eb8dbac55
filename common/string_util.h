#pragma once
// Text helpers shared by the GPU side.
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Common {

// ASCII letters only, as the C library folds them.
std::string ToLower(std::string_view text);
void ToLowerInPlace(std::string& text);

// Parts between delimiters, read like a line reader: "a,,b" gives a, "", b;
// a final delimiter adds no empty part; an empty text gives no part.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// Appends value as "{:#018x}" writes it: 0x and 16 lower-case digits.
// Used where names are formed per object, so without the formatter.
void AppendHex64(std::string& out, u64 value);

std::string_view U8stringToString(std::u8string_view text);

// Empty result for an empty input or one that does not convert completely.
// Linux has no 16-bit wchar_t, so UTF-16 travels as char16_t here.
std::string UTF16ToUTF8(std::u16string_view text);
std::u16string UTF8ToUTF16W(std::string_view text);
// The same text as wchar_t (one code point per character on Linux).
std::wstring UTF8ToWide(std::string_view text);

} // namespace Common
