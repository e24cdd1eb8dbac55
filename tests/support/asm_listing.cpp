/*
 * Turns an assembler listing into AsmLine records. LoadAsmListing hands each line to ParseAsmLine,
 * which cuts it at the encoding marker: the left part gives mnemonic, operands and modifiers, the
 * right part bytes and dwords. SplitTopLevel does the splitting on both sides and keeps bracketed
 * text whole.
 */
#include "tests/support/asm_listing.h"

#include <fstream>
#include <set>

#include "tests/support/regex_match.h"

namespace TestSupport {
namespace {

// Words the assembler prints after the operands (and key:value modifiers).
bool IsModifier(const std::string& token) {
    static const std::set<std::string> kWords = {"gds",    "offen", "idxen", "glc", "slc",  "tfe",
                                                 "addr64", "lds",   "unorm", "da",  "done", "vm",
                                                 "clamp",  "compr", "r128",  "lwe"};
    // offset:16 matches; s[0:3] does not, since its bracket comes before the colon, and so stays
    // an operand.
    constexpr std::string_view kKeyValue = R"(^[a-z][a-z0-9_]*:.*)";
    return kWords.contains(token) ||
           (RegexMatch(token, kKeyValue) && token.rfind("s[", 0) != 0 && token.rfind("v[", 0) != 0);
}

} // namespace

std::vector<std::string> SplitTopLevel(std::string_view s, char sep) {
    std::vector<std::string> parts;
    // Round and square brackets share one count, so "v0, s[0:3], f(a, b)" splits at ',' into three
    // parts.
    int depth = 0;
    std::string current;
    for (char c : s) {
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        }
        if (c == sep && depth == 0) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    for (auto& p : parts) {
        const auto b = p.find_first_not_of(' ');
        const auto e = p.find_last_not_of(' ');
        // A part of spaces alone becomes empty here and is erased below, so runs of separators
        // yield nothing.
        p = b == std::string::npos ? std::string{} : p.substr(b, e - b + 1);
    }
    std::erase(parts, std::string{});
    return parts;
}

std::optional<AsmLine> ParseAsmLine(const std::string& line) {
    const auto marker = line.find("; encoding: [");
    if (marker == std::string::npos) {
        return std::nullopt;
    }
    AsmLine out;
    std::string text = line.substr(0, marker);
    // For blank text both searches return npos: this erase clears it, and npos + 1 wraps to 0 in
    // the next.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    out.text = text;
    const auto space = text.find(' ');
    out.mnemonic = text.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
    // Operands are separated by commas; modifiers by spaces after the last
    // operand (and the export target before the first).
    for (const std::string& part : SplitTopLevel(rest, ',')) {
        // "mrt0 v0, v0 done vm" gives the operands mrt0, v0, v0 and the modifiers done, vm.
        for (const std::string& word : SplitTopLevel(part, ' ')) {
            (IsModifier(word) ? out.modifiers : out.operands).push_back(word);
        }
    }
    std::vector<uint8_t> bytes;
    // 13 is the length of the marker, so the list starts just after its '['.
    const std::string list = line.substr(marker + 13, line.find(']', marker) - marker - 13);
    for (const std::string& b : SplitTopLevel(list, ',')) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    }
    out.bytes = static_cast<uint32_t>(bytes.size());
    // Lowest byte first: 01 02 03 04 becomes 0x04030201. Bytes short of a full dword count in
    // out.bytes only.
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        out.words.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                            (uint32_t{bytes[i + 3]} << 24));
    }
    return out;
}

std::vector<AsmLine> LoadAsmListing(const std::string& path, bool* ok) {
    std::ifstream file(path);
    *ok = file.good();
    std::vector<AsmLine> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (auto parsed = ParseAsmLine(line)) {
            lines.push_back(std::move(*parsed));
        }
    }
    return lines;
}

} // namespace TestSupport
