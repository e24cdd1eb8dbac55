/*
 * Turns lines of GCN assembly into IR that a test can inspect or evaluate. Assemble gives the
 * words of each line, Join flattens them into one stream, and that stream goes either to the whole
 * recompiler or to BlockFixture. The fixture decodes it and runs the translator over a single
 * block, using the stage records set up by Stage. Running the assembler needs llvm-mc at
 * LLVM_MC_PATH.
 */
#pragma once
// Assembles GCN text with llvm-mc and translates straight-line code into one
// IR block, for tests that evaluate the result with IrEval.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/pools.h"
#include "tests/support/asm_listing.h"
#include "tests/support/temp_dir.h"

namespace TranslateTest {

using namespace Shader;
using Gcn::GcnInst;

// The encoding of every line, in order; one assembler run for all of them.
inline std::vector<std::vector<u32>> Assemble(const std::vector<std::string>& lines) {
    TestSupport::TempDir dir;
    const std::string source = dir / "code.s";
    {
        // The inner scope closes the stream, so the text is flushed to disk before the assembler
        // opens it.
        std::ofstream out(source);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
    }
    const std::string command =
        std::string(LLVM_MC_PATH) + " -arch=amdgcn -mcpu=bonaire -show-encoding " + source;
    std::vector<std::vector<u32>> result;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT_NE only records the failure, and an ASSERT cannot be used in a function that returns
    // a value, hence the explicit return.
    if (!pipe) {
        return result;
    }
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) {
        text.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << "llvm-mc failed on " << command;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        end = end == std::string::npos ? text.size() : end;
        if (const auto line = TestSupport::ParseAsmLine(text.substr(start, end - start))) {
            result.push_back(line->words);
        }
        start = end + 1;
    }
    // Output lines without an encoding are skipped above, so this catches a source line that
    // produced none.
    EXPECT_EQ(result.size(), lines.size()) << "one encoding per line expected";
    return result;
}

inline std::vector<u32> Join(const std::vector<std::vector<u32>>& parts) {
    std::vector<u32> words;
    for (const auto& part : parts) {
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

inline std::vector<GcnInst> Decode(const std::vector<u32>& words) {
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice(words.data(), words.data() + words.size());
    std::vector<GcnInst> insts;
    while (!slice.atEnd()) {
        // Decoding moves the slice past the instruction, which may take more than one word; that
        // is what ends the loop.
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

// A compute stage with 16 user-data registers and no workgroup ids.
struct Stage {
    Stage() {
        info.sw_stage = SwStage::Compute;
        info.hw_stage = HwStage::cs;
        runtime_info.sw_stage = SwStage::Compute;
        runtime_info.hw_stage = HwStage::cs;
        runtime_info.SetNumUserData(16);
        runtime_info.SetNumAllocatedVgprs(8);
    }
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
};

// Straight-line code translated into one block, without the prologue.
struct BlockFixture {
    explicit BlockFixture(const std::vector<u32>& words, SwStage sw_stage = SwStage::Compute)
        : insts{Decode(words)} {
        // Only the software stage follows the argument; the hardware stage stays cs.
        stage.info.sw_stage = sw_stage;
        stage.runtime_info.sw_stage = sw_stage;
        block = pools.block_pool.Create(pools.inst_pool);
        Gcn::Translator translator{stage.info, stage.runtime_info, stage.profile};
        translator.Translate(block, 0, IR::Condition::True, insts);
    }
    // Owns the block, so the block pointer is valid only as long as the fixture lives.
    Pools pools;
    Stage stage;
    std::vector<GcnInst> insts;
    IR::Block* block = nullptr;
};

} // namespace TranslateTest
