/*
 * Small text helpers: lower-casing, splitting, hex output and conversion between UTF-8, UTF-16 and
 * wide text. Both conversions from UTF-8 share DecodeUTF8, which validates and hands code points
 * to a callback that encodes them. Conversions are all or nothing: malformed input gives an empty
 * result, the same as empty input, so callers that care must check the input themselves.
 */
#include "common/string_util.h"

#include <cctype>
#include <sstream>

namespace Common {

std::string ToLower(std::string_view text) {
    std::string out(text);
    ToLowerInPlace(out);
    return out;
}

void ToLowerInPlace(std::string& text) {
    for (char& c : text) {
        // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80
        // up become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

// Empty parts between delimiters are kept, but a trailing delimiter adds none: "a,,b," gives "a",
// "" and "b". Empty text gives no parts.
std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, delimiter)) {
        parts.push_back(std::move(part));
    }
    return parts;
}

void AppendHex64(std::string& out, u64 value) {
    constexpr std::string_view Digits = "0123456789abcdef";
    out += "0x";
    // Starts at the top four bits and writes all 16 digits, zeros included: 255 becomes
    // 0x00000000000000ff.
    for (int shift = 60; shift >= 0; shift -= 4) {
        out += Digits[(value >> shift) & 0xF];
    }
}

// Copies nothing: the view is valid only as long as the text behind it.
std::string_view U8stringToString(std::u8string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::string UTF16ToUTF8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the bounds test comes first so that
            // text[i + 1] exists.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return {};
            }
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, written below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

// Calls emit with each code point of a UTF-8 text; false (after emitting a
// prefix) for a text that does not decode completely.
template <typename Emit>
bool DecodeUTF8(std::string_view text, Emit&& emit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t extra;
        // The lead byte's high bits tell how many continuation bytes follow, and the mask keeps
        // its payload. A stray continuation byte or a lead of F8 and above matches no case.
        if (lead < 0x80) {
            cp = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The last byte needed is at i + extra. For E2 82 alone extra is 2 and the size is 2, so
        // the text is refused before reading past its end.
        if (i + extra >= text.size()) {
            return false; // truncated sequence
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF do not convert.
        static constexpr char32_t min_value[] = {0, 0x80, 0x800, 0x10000};
        // min_value is indexed by the number of continuation bytes. C0 80 decodes to 0, which is
        // below 0x80 for a two-byte form, so it is refused.
        if (cp < min_value[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        emit(cp);
        i += extra + 1;
    }
    return true;
}

} // namespace

std::u16string UTF8ToUTF16W(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const bool complete = DecodeUTF8(text, [&out](char32_t cp) {
        if (cp >= 0x10000) {
            // The reverse of the pair formula: 0x1F600 leaves 0xF600, whose upper bits 0x3D give
            // D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    });
    // The callback may already have appended a valid prefix, which is dropped here when decoding
    // failed later on.
    return complete ? out : std::u16string{};
}

std::wstring UTF8ToWide(std::string_view text) {
    // The callback stores each code point in one wchar_t without surrogates, so a 16-bit wchar_t
    // would cut off values above 0xFFFF.
    static_assert(sizeof(wchar_t) == 4, "wide texts hold one code point per character here");
    std::wstring out;
    out.reserve(text.size());
    const bool complete =
        DecodeUTF8(text, [&out](char32_t cp) { out += static_cast<wchar_t>(cp); });
    return complete ? out : std::wstring{};
}

} // namespace Common
