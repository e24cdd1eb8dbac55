/*
 * Turns a word list from the environment into a mask of diagnostic flags. Parse cuts the text into
 * lower-cased words and ORs together what FlagOf finds for them in kWords. Current does this on
 * its first call, prints the active names and keeps the mask, so a later change of the variable
 * has no effect.
 */
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace Vulkan::LightingTest {

namespace {

struct Word {
    std::string_view name;
    u32 flag;
};

// In the sequence the announcement lists them.
constexpr std::array kWords{
    Word{"shading", Shading},
    Word{"msdepth", MsDepth},
    Word{"dref", Dref},
    Word{"bias", Bias},
};
constexpr u32 kAll = Shading | MsDepth | Dref | Bias;

u32 FlagOf(const std::string& word) {
    if (word == "1" || word == "all") {
        return kAll;
    }
    for (const Word& known : kWords) {
        if (word == known.name) {
            return known.flag;
        }
    }
    return 0;
}

} // namespace

u32 Parse(const char* text) {
    u32 flags = 0;
    if (text == nullptr) {
        return flags;
    }
    std::string_view rest{text};
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(" ,");
        std::string word{rest.substr(0, end)};
        // With no separator left, end is npos and end + 1 would wrap to 0, handing back the same
        // text for ever; hence the explicit empty view. "a, b" yields "a", an empty word worth 0,
        // and "b".
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        for (char& c : word) {
            // std::tolower is undefined for negative values, which a plain char can hold.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        flags |= FlagOf(word);
    }
    return flags;
}

u32 Current() {
    static const u32 flags = [] {
        const u32 parsed = Parse(std::getenv("TARVEX_LIGHTING_TEST"));
        if (parsed != 0) {
            std::string line = "GPU: lighting test on:";
            for (const Word& known : kWords) {
                if ((parsed & known.flag) != 0) {
                    line += ' ';
                    line += known.name;
                }
            }
            std::printf("%s\n", line.c_str());
        }
        return parsed;
    }();
    return flags;
}

} // namespace Vulkan::LightingTest
