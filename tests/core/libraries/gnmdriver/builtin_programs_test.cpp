// The built-in GCN programs: placed below 2^40, and every word a valid
// instruction by two independent readers: the assembler's encoding of the
// same program text, and our decoder. (The packaged llvm-mc cannot
// disassemble this GPU generation, so the assembler check runs the other
// way round.)
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builtin_programs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "shader_recompiler/frontend/decode.h"
#include "tests/support/asm_listing.h"

namespace {

using namespace Libraries::GnmDriver;

std::vector<u32> AllPrograms() {
    std::vector<u32> words;
    for (std::span<const u32> p : {std::span<const u32>{Builtin::PixelShader0Code},
                                   std::span<const u32>{Builtin::PixelShader1Code},
                                   std::span<const u32>{Builtin::VertexShaderCode}}) {
        words.insert(words.end(), p.begin(), p.end());
    }
    return words;
}

// The differences the assembler's choices allow (see builtin_programs.s):
// a scalar move of a literal 0..64 is written with the inline constant, and
// an export's disabled channels name source 0.
std::vector<u32> Normalised(std::span<const u32> words) {
    std::vector<u32> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const u32 w = words[i];
        const bool sop1_literal = (w >> 23) == 0x17D && (w & 0xFF) == 0xFF;
        if (sop1_literal && i + 1 < words.size() && words[i + 1] <= 64) {
            out.push_back((w & ~0xFFu) | (0x80 + words[i + 1]));
            ++i;
            continue;
        }
        const bool export_op = (w >> 26) == 0x3E && i + 1 < words.size();
        out.push_back(w);
        if (export_op) {
            const u32 enable = w & 0xF;
            const bool compressed = (w >> 10) & 1;
            u32 sources = words[i + 1];
            for (u32 c = 0; c < 4; ++c) {
                // Compressed exports pair the channels: sources 0 and 1 carry them.
                const bool used =
                    compressed ? c < 2 && (enable >> (2 * c) & 3) != 0 : (enable >> c & 1) != 0;
                if (!used) {
                    sources &= ~(0xFFu << (8 * c));
                }
            }
            out.push_back(sources);
            ++i;
        }
    }
    return out;
}

TEST(BuiltinPrograms, AssemblerEncodesTheSameProgramText) {
    bool ok = false;
    const auto lines = TestSupport::LoadAsmListing(BUILTIN_PROGRAMS_LISTING, &ok);
    ASSERT_TRUE(ok);
    std::vector<u32> assembled;
    for (const auto& line : lines) {
        assembled.insert(assembled.end(), line.words.begin(), line.words.end());
    }
    EXPECT_EQ(lines.size(), 6u + 4u + 13u);
    EXPECT_EQ(Normalised(AllPrograms()), assembled);
}

TEST(BuiltinPrograms, DecoderReadsEveryWord) {
    for (std::span<const u32> p : {std::span<const u32>{Builtin::PixelShader0Code},
                                   std::span<const u32>{Builtin::PixelShader1Code},
                                   std::span<const u32>{Builtin::VertexShaderCode}}) {
        Shader::Gcn::GcnDecodeContext decoder;
        Shader::Gcn::GcnCodeSlice code{p.data(), p.data() + p.size()};
        u32 count = 0;
        while (!code.atEnd()) {
            Shader::Gcn::GcnInst inst;
            ASSERT_EQ(decoder.tryDecodeInstruction(code, inst), Shader::Gcn::DecodeError::None)
                << "at word " << (code.cursor - p.data());
            ++count;
        }
        EXPECT_GT(count, 3u);
        EXPECT_EQ(p.back(), 0xBF810000u); // s_endpgm
    }
}

TEST(BuiltinPrograms, PlacedBelow2To40AndReadOnly) {
    const struct {
        u64 address;
        std::span<const u32> code;
    } programs[] = {{Builtin::PixelShaderAddress(0), Builtin::PixelShader0Code},
                    {Builtin::PixelShaderAddress(1), Builtin::PixelShader1Code},
                    {Builtin::VertexShaderAddress(), Builtin::VertexShaderCode}};
    for (const auto& p : programs) {
        EXPECT_NE(p.address, 0u);
        EXPECT_EQ(p.address % 256, 0u);
        EXPECT_LT(p.address + p.code.size_bytes(), Builtin::ProgramAddressLimit);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(p.address), p.code.data(),
                              p.code.size_bytes()),
                  0);
    }
    const auto& records = Builtin::GetRecords();
    EXPECT_EQ(u64{records.pixel[0][0]} << 8, Builtin::PixelShaderAddress(0));
    EXPECT_EQ(records.pixel[0][1], 0u);
    EXPECT_EQ(records.pixel[1][11], 0x3u);
    EXPECT_EQ(records.vertex[5], 0x4u);
    EXPECT_EQ(&Builtin::GetRecords(), &records);
}

// Placed without a trailer, every draw with a built-in program would be
// refused: each carries one where its prologue points, with its own hash.
TEST(BuiltinPrograms, PlacedWithTrailers) {
    const std::array<u64, 3> addresses{Builtin::PixelShaderAddress(0),
                                       Builtin::PixelShaderAddress(1),
                                       Builtin::VertexShaderAddress()};
    const std::array<u32, 3> announced{8, 8, 16};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto* program = reinterpret_cast<const u32*>(addresses[i]);
        const AmdGpu::ShaderBinaryTrailer* trailer = AmdGpu::FindBinaryInfo(program);
        ASSERT_NE(trailer, nullptr) << i;
        EXPECT_EQ(reinterpret_cast<const u32*>(trailer) - program, announced[i]) << i;
        EXPECT_EQ(trailer->Hash(), Builtin::ProgramHashes[i]);
        EXPECT_EQ(trailer->Length(), announced[i]);
    }
}

} // namespace
