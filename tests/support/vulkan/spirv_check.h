// In-process SPIR-V validation and disassembly for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace TestSupport {

// Validates for Vulkan 1.3 (SPIR-V up to 1.6). Returns an empty string when
// the module is valid, otherwise the validator's messages.
std::string ValidateSpirv(std::span<const std::uint32_t> words);

// Text form of a module (no header comment), or the disassembler's error.
std::string DisassembleSpirv(std::span<const std::uint32_t> words);

} // namespace TestSupport
