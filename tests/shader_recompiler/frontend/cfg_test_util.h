#pragma once
// Loads the small GCN programs that the build assembled with llvm-mc and
// decodes them for the control-flow tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "tests/support/asm_listing.h"

namespace CfgTest {

using namespace Shader::Gcn;

// The code words of one fixture, in program order.
inline std::vector<u32> FixtureWords(const std::string& name) {
    bool ok = false;
    const auto lines =
        TestSupport::LoadAsmListing(std::string(CFG_FIXTURE_DIR) + "/" + name + ".enc", &ok);
    EXPECT_TRUE(ok) << "no listing for " << name;
    std::vector<u32> words;
    for (const auto& line : lines) {
        words.insert(words.end(), line.words.begin(), line.words.end());
    }
    return words;
}

inline std::vector<GcnInst> Decode(const std::vector<u32>& words) {
    GcnDecodeContext decoder;
    GcnCodeSlice slice(words.data(), words.data() + words.size());
    std::vector<GcnInst> insts;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

} // namespace CfgTest
