/*
 * Runs SPIRV-Tools on a module in memory, with a new tool object per call whose messages are
 * collected in a local string. ValidateSpirv returns that string; DisassembleSpirv returns the
 * text, or the messages behind a prefix.
 */
#include "tests/support/vulkan/spirv_check.h"

#include <spirv-tools/libspirv.hpp>

namespace TestSupport {

namespace {
// The consumer keeps a reference to messages, so the string must outlive every use of tools; both
// callers declare it first.
void CollectMessages(spvtools::SpirvTools& tools, std::string& messages) {
    tools.SetMessageConsumer([&messages](spv_message_level_t, const char*,
                                         const spv_position_t& position, const char* message) {
        messages += "word " + std::to_string(position.index) + ": " + message + "\n";
    });
}
} // namespace

std::string ValidateSpirv(std::span<const std::uint32_t> words) {
    std::string messages;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    CollectMessages(tools, messages);
    // An empty result means valid, so a failure without a message gets a text of its own.
    if (!tools.Validate(words.data(), words.size()) && messages.empty()) {
        messages = "invalid module (no message)";
    }
    return messages;
}

std::string DisassembleSpirv(std::span<const std::uint32_t> words) {
    std::string messages;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    CollectMessages(tools, messages);
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text,
                           SPV_BINARY_TO_TEXT_OPTION_NO_HEADER |
                               SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
        return "disassembly failed: " + messages;
    }
    return text;
}

} // namespace TestSupport
