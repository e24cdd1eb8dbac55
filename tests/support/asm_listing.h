#pragma once
// The text llvm-mc prints with -show-encoding: each instruction line with
// its mnemonic, operands, modifiers and encoded bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

struct AsmLine {
    std::string text; // the instruction as the assembler prints it
    std::string mnemonic;
    std::vector<std::string> operands;
    std::vector<std::string> modifiers;
    std::vector<uint32_t> words; // the encoding as little-endian dwords
    uint32_t bytes = 0;
};

// Splits at sep outside brackets and parentheses; parts are trimmed and
// empty parts dropped.
std::vector<std::string> SplitTopLevel(std::string_view s, char sep);

// One line of the listing; nullopt for lines without an encoding.
std::optional<AsmLine> ParseAsmLine(const std::string& line);

// Every instruction line of a listing file. ok is false when the file
// cannot be read.
std::vector<AsmLine> LoadAsmListing(const std::string& path, bool* ok);

} // namespace TestSupport
