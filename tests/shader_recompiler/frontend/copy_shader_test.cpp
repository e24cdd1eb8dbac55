// Copy-shader parsing against copy shaders assembled by llvm-mc; the ring
// offsets expected below follow the ISA's definitions of the scalar
// operations (S_MOVK/S_ADDK sign-extend, S_BFM builds a mask, S_LSHL shifts).

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/copy_shader.h"
#include "translate_test_util.h"

namespace Shader {
namespace {

using IR::Attribute;
using Map = std::map<u32, std::pair<Attribute, u32>>;

// Small copy-shader bodies are assembled, wrapped and parsed, and the result is compared with
// expected ring offsets and counts. CopyShader puts the s_mov_b32 to vcc_hi that the parser
// demands in front of a body and s_endpgm behind it, so a case lists just the instructions it is
// about. One test checks the parsed data; the other expects the process to exit on input the
// parser cannot follow.
std::vector<u32> CopyShader(std::vector<std::string> body) {
    body.insert(body.begin(), "s_mov_b32 vcc_hi, 0x1234");
    body.push_back("s_endpgm");
    return TranslateTest::Join(TranslateTest::Assemble(body));
}

struct Case {
    const char* name;
    std::vector<std::string> body;
    // Maps the full load offset to the export and component that receives the value. In the third
    // case s2 is (3 << 4) - 16 = 32, and the instruction offset 8 makes the key 40.
    Map attr_map;
    // One more than the highest param index, not a count of exports: param2 alone gives 3, and
    // pos0 alone gives 0.
    u32 num_attrs;
    // The distance between the two loaded offsets divided by 64: (0x400 - 0) >> 6 = 16. With a
    // single load it is 0.
    u32 output_vertices;
    u32 num_dwords;
};

TEST(CopyShader, Cases) {
    // In the last case v1 goes to param0 and then to param1, and the expected map keeps the later
    // export.
    const Case cases[] = {
        {"soffset constant plus instruction offset",
         {"s_movk_i32 s0, 0x100", "buffer_load_dword v2, off, s[4:7], s0 offset:4 glc slc",
          "exp param0 v2, off, off, off"},
         {{0x104, {Attribute::Param0, 0}}},
         1,
         0,
         1},
        {"bit-field mask as soffset",
         {"s_bfm_b32 s1, 4, 8", "buffer_load_dword v0, off, s[4:7], s1",
          "exp param2 off, v0, off, off"},
         {{0xF00, {Attribute::Param2, 1}}},
         3,
         0,
         1},
        {"shift, negative add and 32-bit move",
         {"s_lshl_b32 s2, 3, 4", "s_addk_i32 s2, 0xfff0", "s_mov_b32 s3, 0x2000",
          "buffer_load_dword v1, off, s[4:7], s2 offset:8", "buffer_load_dword v5, off, s[4:7], s3",
          "exp pos0 v1, v5, off, off done"},
         {{40, {Attribute::Position0, 0}}, {0x2000, {Attribute::Position0, 1}}},
         0,
         (0x2000 - 40) >> 6,
         2},
        {"two vertices apart, unloaded and high registers skipped",
         {"s_movk_i32 s0, 0x400", "buffer_load_dword v0, off, s[4:7], 0",
          "buffer_load_dword v1, off, s[4:7], s0", "exp param0 v0, v1, v9, v70",
          "exp param1 v1, off, off, off"},
         {{0, {Attribute::Param0, 0}}, {0x400, {Attribute::Param1, 0}}},
         2,
         16,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CopyShaderData data = ParseCopyShader(CopyShader(c.body));
        EXPECT_EQ(data.attr_map, c.attr_map);
        EXPECT_EQ(data.num_attrs, c.num_attrs);
        EXPECT_EQ(data.output_vertices, c.output_vertices);
        EXPECT_EQ(data.num_dwords, c.num_dwords);
    }
}

TEST(CopyShaderDeathTest, RefusesWhatItCannotFollow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<u32> no_opening =
        TranslateTest::Join(TranslateTest::Assemble({"s_mov_b32 vcc_lo, 0x1234", "s_endpgm"}));
    EXPECT_EXIT(ParseCopyShader(no_opening), testing::ExitedWithCode(23),
                "First instruction is not s_mov_b32 vcc_hi, #imm");
    // A load into v64 is fatal, whereas an export that merely names v70 is skipped in the cases
    // above.
    EXPECT_EXIT(ParseCopyShader(CopyShader({"buffer_load_dword v64, off, s[4:7], 0"})),
                testing::ExitedWithCode(23), "offsets array for geometry shaders is too short");
    // s9 is never written by this shader, so the load has no known offset.
    EXPECT_EXIT(ParseCopyShader(CopyShader({"buffer_load_dword v1, off, s[4:7], s9"})),
                testing::ExitedWithCode(23), "LoadDword: Assertion Failed!");
    EXPECT_EXIT(ParseCopyShader(CopyShader({"s_lshl_b32 s2, s3, 4"})), testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(ParseCopyShader(CopyShader({"s_bfm_b32 s2, 4, -1"})), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader
