// The face-depth rewrite on hand-written vertex modules (assembled here):
// what it inserts, that the result validates, what it refuses; the draw
// trace's file handling; and mutated modules, built under AddressSanitizer,
// never read outside their words.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/spirv_check.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"

namespace {

// The bit pattern of the float 1e-5, kept as an integer because the test compares it with a raw
// word of the module.
constexpr u32 OneEMinus5 = 0x3727C5AC;

// Kept apart from the types because SPIR-V fixes the order of its sections: the entry point has to
// stand after the memory model and before the decorations, so each test puts its own between the
// two strings.
const char* Header = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
)";

// A standalone Position variable with z and w stored in the entry block.
const char* Types = R"(
OpDecorate %pos BuiltIn Position
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%out_v4 = OpTypePointer Output %v4
%out_f = OpTypePointer Output %float
%pos = OpVariable %out_v4 Output
%uint = OpTypeInt 32 0
%c2 = OpConstant %uint 2
%c3 = OpConstant %uint 3
%z = OpConstant %float 0.5
%w = OpConstant %float 2
%main = OpFunction %void None %fn
%entry = OpLabel
%pz = OpAccessChain %out_f %pos %c2
%pw = OpAccessChain %out_f %pos %c3
)";

// A text that does not assemble fails the test with its source but does not stop it, and the words
// come back as the assembler left them.
std::vector<u32> Assemble(const std::string& text) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_0};
    std::vector<u32> words;
    EXPECT_TRUE(tools.Assemble(text, &words)) << text;
    return words;
}

// The module that the rewrite accepts: a vertex entry point that stores z and then w in one block.
// The other tests start from it and break it.
std::vector<u32> Accepted() {
    return Assemble(std::string{Header} + "OpEntryPoint Vertex %main \"main\" %pos\n" + Types +
                    "OpStore %pz %z\nOpStore %pw %w\nOpReturn\nOpFunctionEnd\n");
}

// Steps through the instructions from word 5, just behind the module header. The high half of an
// instruction's first word is its length in words and the low half its opcode, where 54 is
// OpFunction. It returns 0 if there is none, which the caller has to check, and it needs a
// well-formed module, since a length of zero would never advance.
std::size_t FirstFunction(const std::vector<u32>& w) {
    for (std::size_t at = 5; at < w.size(); at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 54) {
            return at;
        }
    }
    return 0;
}

// Compares the output word by word. The factor is the 1e-5 constant above, so this module's z of
// 0.5 and w of 2 give 0.5 - 2 * 0.00001 = 0.49998.
TEST(FaceDepth, TheRewriteSubtractsATenThousandthOfWFromZAndValidates) {
    const std::vector<u32> in = Accepted();
    const std::optional<std::vector<u32>> out = WyFaceDepth::Adjust(in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(TestSupport::ValidateSpirv(*out), "");
    // Word 3 of the header is the id bound, one more than the highest id allowed. The new ids are
    // therefore b, b + 1 and b + 2, and the bound has to grow by three to cover them.
    const u32 b = in[3];
    EXPECT_EQ((*out)[3], b + 3);
    // Four words for the constant, five each for the multiplication and the subtraction, and three
    // for the store.
    ASSERT_EQ(out->size(), in.size() + 17);
    // The constant stands right before the first function.
    const std::size_t function = FirstFunction(*out);
    ASSERT_GE(function, 4u);
    // Length 4 and opcode 0x2B, OpConstant. Its words are the header, the type, the new id and the
    // value, hence the id two words before the function and the value one word before.
    EXPECT_EQ((*out)[function - 4], 0x0004002Bu);
    EXPECT_EQ((*out)[function - 2], b);
    EXPECT_EQ((*out)[function - 1], OneEMinus5);
    // The three instructions follow the w store (the later of the two).
    std::size_t store_w = 0;
    for (std::size_t at = 5; at < in.size(); at += in[at] >> 16) {
        if ((in[at] & 0xFFFF) == 62) {
            // Opcode 62 is OpStore, three words long, so this is the position just behind it. The
            // loop keeps the last match, which is the store of w.
            store_w = at + 3;
        }
    }
    // The position was found in the input; in the output everything behind the new constant has
    // moved on by its four words.
    const std::size_t inserted = store_w + 4;
    // OpFMul in five words: its result id b + 1 stands at +2 and the constant b is the second
    // factor at +4.
    EXPECT_EQ((*out)[inserted], 0x00050085u);
    EXPECT_EQ((*out)[inserted + 2], b + 1);
    EXPECT_EQ((*out)[inserted + 4], b);
    // OpFSub, with its result at +7. The product is the second operand at +9, so it is taken from
    // z and not the other way round.
    EXPECT_EQ((*out)[inserted + 5], 0x00050083u);
    EXPECT_EQ((*out)[inserted + 7], b + 2);
    EXPECT_EQ((*out)[inserted + 9], b + 1);
    // OpStore, which puts the difference b + 2 into the variable after both original stores, so it
    // is the value that remains.
    EXPECT_EQ((*out)[inserted + 10], 0x0003003Eu);
    EXPECT_EQ((*out)[inserted + 12], b + 2);
    const std::string text = TestSupport::DisassembleSpirv(*out);
    EXPECT_NE(text.find("OpFSub"), std::string::npos) << text;
}

// A refusal is an empty result. The cases cover broken framing as well as modules that are valid
// but have another shape, such as a fragment stage or Position inside a block.
TEST(FaceDepth, ModulesItDoesNotUnderstandAreRefused) {
    const std::string entry = "OpEntryPoint Vertex %main \"main\" %pos\n";
    const std::string tail = "OpReturn\nOpFunctionEnd\n";
    struct Case {
        const char* name;
        std::vector<u32> words;
    };
    std::vector<u32> bad_magic = Accepted();
    bad_magic[0] = 0x07230204;
    std::vector<u32> truncated = Accepted();
    // The last instruction is the one-word OpFunctionEnd. With a length of 2 it would reach one
    // word past the end.
    truncated.back() = (2u << 16) | (truncated.back() & 0xFFFF);
    std::vector<u32> zero_count = Accepted();
    // Clears the first instruction word, length included. A walk that steps by this length would
    // stay in place for ever.
    zero_count[5] = 0;
    const std::vector<Case> cases{
        {"bad magic", bad_magic},
        {"last instruction runs past the end", truncated},
        {"zero word count", zero_count},
        {"too short", {0x07230203, 0x10000, 0, 10}},
        {"z and w in different blocks",
         Assemble(std::string{Header} + entry + Types +
                  "OpStore %pz %z\nOpBranch %next\n%next = OpLabel\nOpStore %pw %w\n" + tail)},
        {"no w store", Assemble(std::string{Header} + entry + Types + "OpStore %pz %z\n" + tail)},
        {"a fragment entry point",
         Assemble(std::string{Header} + "OpEntryPoint Fragment %main \"main\" %pos\n" +
                  "OpExecutionMode %main OriginUpperLeft\n" + Types +
                  "OpStore %pz %z\nOpStore %pw %w\n" + tail)},
        {"Position as a member of an output block", Assemble(std::string{Header} + entry + R"(
OpMemberDecorate %block 0 BuiltIn Position
OpDecorate %block Block
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%block = OpTypeStruct %v4
%out_block = OpTypePointer Output %block
%out_f = OpTypePointer Output %float
%pos = OpVariable %out_block Output
%uint = OpTypeInt 32 0
%c0 = OpConstant %uint 0
%c2 = OpConstant %uint 2
%c3 = OpConstant %uint 3
%z = OpConstant %float 0.5
%main = OpFunction %void None %fn
%entry = OpLabel
%pz = OpAccessChain %out_f %pos %c0 %c2
OpStore %pz %z
%pw = OpAccessChain %out_f %pos %c0 %c3
OpStore %pw %z
)" + tail)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(WyFaceDepth::Adjust(c.words).has_value()) << c.name;
    }
}

// Every mutated module is copied into a buffer of exactly its size, so a
// read past its words is caught by the sanitizer; an accepted one still
// validates as a copy of a rewrite (its structure, not its semantics).
TEST(FaceDepth, MutatedModulesAreReadOnlyWithinTheirWords) {
    // The mutations start from an accepted module because random words would hardly get beyond the
    // first checks.
    const std::vector<u32> seed = Accepted();
    std::mt19937 random{0xFACE};
    u32 accepted = 0;
    for (u32 round = 0; round < 100000; ++round) {
        std::vector<u32> words = seed;
        const u32 edits = 1 + random() % 4;
        for (u32 e = 0; e < edits; ++e) {
            // Cutting below leaves one word or more, so this remainder never divides by zero.
            const std::size_t at = random() % words.size();
            switch (random() % 4) {
            case 0:
                words[at] ^= 1u << (random() % 32);
                break;
            case 1:
                words[at] = random();
                break;
            case 2:
                words.resize(std::max<std::size_t>(1, at));
                break;
            default:
                // Keeps the opcode and gives the instruction a length from 0 to 7, which aims at
                // the stepping from one instruction to the next.
                words[at] = (words[at] & 0xFFFF) | ((random() % 8) << 16);
                break;
            }
        }
        const std::unique_ptr<u32[]> exact{new u32[words.size()]};
        std::copy(words.begin(), words.end(), exact.get());
        const auto out = WyFaceDepth::Adjust({exact.get(), words.size()});
        if (out) {
            ++accepted;
            // An accepted module grows by the same 17 words whatever was changed in it.
            EXPECT_EQ(out->size(), words.size() + 17);
        }
    }
    // Some edits hit words the rewrite need not care about, such as the value of a constant. If
    // none were accepted, only the refusals would have been tested.
    EXPECT_GT(accepted, 0u);
}

// The trace file is written only to a regular file, never through a link.
TEST(FaceDepth, TheTraceIsNeverWrittenThroughASymlink) {
    // Needs an environment prepared from outside. The value of FACE_TRACE_CHILD also picks the
    // expectation: "file" for a regular file, anything else for a link.
    if (std::getenv("FACE_TRACE_CHILD") == nullptr) {
        GTEST_SKIP() << "run with TARVEX_FACE_DRAW_TRACE_FILE set by ctest";
    }
    const char* path = std::getenv("TARVEX_FACE_DRAW_TRACE_FILE");
    ASSERT_NE(path, nullptr);
    const std::string expect = std::getenv("FACE_TRACE_CHILD");
    // The second call repeats the first, and the third is another draw that differs in its ps
    // value and several arguments. Only the first is expected to leave a line.
    WyFaceDepth::LogDraw(0xE4FEE1C, 0xF5C17EEC, true, 38166, 1, 1, 1, true, false, 3, true, 0x1000,
                         false);
    WyFaceDepth::LogDraw(0xE4FEE1C, 0xF5C17EEC, true, 38166, 1, 1, 1, true, false, 3, true, 0x1000,
                         false);
    WyFaceDepth::LogDraw(0xE4FEE1C, 0x12345678, true, 1, 1, 1, 1, true, false, 3, false, 0, false);
    if (expect == "file") {
        // Read while the process is still running, so the line must have reached the file by the
        // time LogDraw returned.
        std::ifstream in{path};
        std::string header, line, extra;
        std::getline(in, header);
        std::getline(in, line);
        EXPECT_EQ(header.rfind("epoch_ms,vs,ps,", 0), 0u);
        // The search begins at the comma after the time stamp, which changes from run to run. The
        // hashes are padded to eight digits, so 0xE4FEE1C appears as 0e4fee1c.
        EXPECT_NE(line.find(",0e4fee1c,f5c17eec,1,38166,1,1,1,1,0,3,1,direct,1000"),
                  std::string::npos)
            << line;
        EXPECT_FALSE(std::getline(in, extra)) << "one line per distinct draw";
    } else {
        // A link to a file: the target is left as it was.
        struct stat st {};
        // lstat looks at the link itself where stat would follow it, so this also shows that the
        // link was not replaced by a regular file.
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        std::ifstream in{path};
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "target");
    }
}

} // namespace
