// Ring and local-memory outputs of the stages that feed geometry and hull
// stages become attribute writes; geometry ring reads become attribute reads.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "stage_test_util.h"

namespace StageTest {
namespace {

using IR::Opcode;

// Each listing is filtered to these opcodes. The buffer and shared-memory opcodes stand beside the
// attribute ones so that an access the pass leaves alone still shows up in the expected list.
constexpr auto ATTRIBUTE_OPS = {Opcode::SetAttribute,   Opcode::GetAttribute,
                                Opcode::StoreBufferU32, Opcode::LoadBufferU32,
                                Opcode::WriteSharedU32, Opcode::WriteSharedU64};
constexpr std::string_view STEP = "RingAccessElimination";

// Byte offsets map to vec4 slots that start at Position0. Offset 20 is dword 5, so slot 1
// component 1 (Param0), and offset 8 is dword 2, so Position0 component 2. The third store lacks
// slc and has to stay a buffer store, which shows that glc alone does not mark a ring access.
TEST(RingAccess, ExportStageStores) {
    StageRun run{SwStage::Vertex, HwStage::es};
    run.runtime_info.hw.es_info.value = 8;
    const Listing listing =
        run.Run({"buffer_store_dword v1, off, s[0:3], 0 offset:20 glc slc",
                 "buffer_store_dword v1, off, s[0:3], 0 offset:8 glc slc",
                 "buffer_store_dword v1, off, s[0:3], 0 offset:8 glc", "s_endpgm"},
                STEP, ATTRIBUTE_OPS);
    EXPECT_EQ(listing, (Listing{"SetAttribute(Param0, %, 1)", "SetAttribute(Position0, %, 2)",
                                "StoreBufferU32(%, %, %)"}));
}

// Local-stage writes come from data-share translation; here they are built
// directly.
TEST(RingAccess, LocalStageWrites) {
    // The local stage's slots start at Param0, not Position0. The 64-bit write splits into dwords
    // at 28 and 32 and so crosses a slot boundary: 28 / 4 = 7 gives Param1 component 3, and 32 / 4
    // = 8 gives Param2 component 0. Address 4 gives Param0 component 1.
    HandBuilt hand{HwStage::ls};
    IR::IREmitter ir{*hand.block};
    ir.WriteShared(64, ir.Imm64(u64{0x0000000200000001}), ir.Imm32(28u));
    ir.WriteShared(32, ir.Imm32(3u), ir.Imm32(4u));
    Optimization::RingAccessElimination(hand.program, hand.runtime_info);
    EXPECT_EQ(Select(hand.program, ATTRIBUTE_OPS),
              (Listing{"SetAttribute(Param1, %, 3)", "SetAttribute(Param2, %, 0)",
                       "SetAttribute(Param0, %, 1)"}));
    EXPECT_TRUE(IR::Test::Verify(hand.program).empty());
}

// The attribute and component are picked from the address while the pass runs, so an address that
// is known only at run time, here a vertex id, has to end in the assertion.
TEST(RingAccessDeathTest, LocalStageWriteNeedsImmediateAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HandBuilt hand{HwStage::ls};
    IR::IREmitter ir{*hand.block};
    ir.WriteShared(32, ir.Imm32(3u), ir.GetAttributeU32(IR::Attribute::VertexId));
    EXPECT_EXIT(Optimization::RingAccessElimination(hand.program, hand.runtime_info),
                testing::ExitedWithCode(23), "LocalStageWrite: Assertion Failed!");
}

// The copy shader below reads four dwords per vertex, the vertices 0x100
// bytes apart (four output vertices); ring offsets are 16 times the
// geometry stage's store offsets.
const std::vector<std::string> COPY_SHADER = {
    "s_mov_b32 vcc_hi, 0x1234",
    "s_movk_i32 s0, 0x100",
    "s_movk_i32 s1, 0x200",
    "s_movk_i32 s2, 0x300",
    "buffer_load_dword v0, off, s[4:7], 0 glc slc",
    "buffer_load_dword v1, off, s[4:7], s0 glc slc",
    "buffer_load_dword v2, off, s[4:7], s1 glc slc",
    "buffer_load_dword v3, off, s[4:7], s2 glc slc",
    "exp pos0 v3, off, off, off done",
    "exp param0 v0, v1, off, off",
    "exp param1 off, off, v2, off",
    "s_endpgm",
};

// A geometry stage run with COPY_SHADER attached. The base is built first, then the body assembles
// the copy shader into the member and fills gs_info. A test that replaces copy must assign
// copy_shader_code again before Run.
struct GeometryRun : StageRun {
    explicit GeometryRun(u32 item_size) : StageRun{SwStage::Geometry, HwStage::gs} {
        copy = TranslateTest::Join(TranslateTest::Assemble(COPY_SHADER));
        auto& gs = runtime_info.hw.gs_info;
        gs.copy_shader_code = copy;
        gs.max_output_vertices = 4;
        // Counted in dwords: item size 4 with four output vertices makes stores wrap at 4 x 4 x 4
        // = 64 bytes.
        gs.vertex_item_size = item_size;
    }
    std::vector<u32> copy;
};

// A store offset is rounded down to a dword, wrapped, multiplied by 16 and looked up among the
// copy shader's ring reads; the export of the loaded register names the attribute. Offset 35
// becomes ring 512, which is read through s1 into v2 and exported as the third component of
// param1.
TEST(RingAccess, GeometryStoresFollowTheCopyShader) {
    GeometryRun run{4};
    const Listing listing =
        run.Run({"buffer_store_dword v1, off, s[0:3], 0 offset:35 glc slc",
                 "buffer_store_dword v1, off, s[0:3], 0 offset:16 glc slc",
                 "buffer_store_dword v1, off, s[0:3], 0 offset:51 glc slc",
                 "buffer_store_dword v1, off, s[0:3], 0 offset:64 glc slc", "s_endpgm"},
                STEP, ATTRIBUTE_OPS);
    // 35 -> 32 -> ring 512; 51 -> 48 -> ring 768; 64 wraps at 4 x 4 x 4 to 0.
    EXPECT_EQ(listing, (Listing{"SetAttribute(Param1, %, 2)", "SetAttribute(Param0, %, 1)",
                                "SetAttribute(Position0, %, 0)", "SetAttribute(Param0, %, 0)"}));
    EXPECT_EQ(run.info.gs_copy_data.output_vertices, 4u);
    EXPECT_EQ(run.info.gs_copy_data.num_dwords, 4u);
    // Two matches the param exports; pos0 is not counted.
    EXPECT_EQ(run.info.gs_copy_data.num_attrs, 2u);
}

TEST(RingAccess, SmallItemSizeIsCorrected) {
    const std::vector<std::string> code = {
        "buffer_store_dword v1, off, s[0:3], 0 offset:48 glc slc", "s_endpgm"};
    // Item size 2 would wrap offset 48 at 32 (ring 256); the copy shader's four
    // dwords per vertex keep it at ring 768.
    GeometryRun small{2};
    // Capture has to start before Run, and fetching the text ends it, so each half of the test
    // opens its own capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(small.Run(code, STEP, ATTRIBUTE_OPS), Listing{"SetAttribute(Position0, %, 0)"});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "VERT_ITEMSIZE 2 is different than actual number of dwords per vertex 4"),
              std::string::npos);
    // A larger item size stays, without a message.
    GeometryRun large{12};
    testing::internal::CaptureStderr();
    // With item size 12 the wrap is at 12 x 4 x 4 = 192 bytes, so offset 16 maps to ring 256 as
    // before.
    EXPECT_EQ(large.Run({"buffer_store_dword v1, off, s[0:3], 0 offset:16 glc slc", "s_endpgm"},
                        STEP, ATTRIBUTE_OPS),
              Listing{"SetAttribute(Param0, %, 1)"});
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("VERT_ITEMSIZE"), std::string::npos);
}

// A copy shader with one ring read gives no vertex stride to map stores by.
TEST(RingAccessDeathTest, GeometryStoreNeedsVertexStride) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GeometryRun run{4};
    run.copy = TranslateTest::Join(TranslateTest::Assemble(
        {"s_mov_b32 vcc_hi, 0x1234", "buffer_load_dword v0, off, s[4:7], 0 glc slc",
         "exp param0 v0, off, off, off", "s_endpgm"}));
    run.runtime_info.hw.gs_info.copy_shader_code = run.copy;
    const std::vector<std::string> code = {"buffer_store_dword v1, off, s[0:3], 0 offset:4 glc slc",
                                           "s_endpgm"};
    EXPECT_EXIT(run.Run(code, STEP, ATTRIBUTE_OPS), testing::ExitedWithCode(23),
                "Copy shader reads fewer than two ring dwords");
}

// The scalar offset selects the attribute at 256 bytes per dword: 0x500 / 256 = 5, so Param0
// component 1. The vector register selects the vertex, 8 / 4 = 2, with offen and idxen alike.
// Attributes are read as floats, hence the bit cast after each. The last load lacks glc and slc
// and stays a buffer load.
TEST(RingAccess, GeometryLoadsReadInputVertices) {
    GeometryRun run{4};
    const Listing listing =
        run.Run({"s_movk_i32 s12, 0x500", "v_mov_b32 v9, 8",
                 "buffer_load_dword v5, v9, s[8:11], s12 offen glc slc",
                 "buffer_load_dword v6, v9, s[8:11], 0 idxen glc slc",
                 "buffer_load_dword v7, v9, s[8:11], s12 offen", "s_endpgm"},
                STEP, {Opcode::GetAttribute, Opcode::LoadBufferU32, Opcode::BitCastU32F32});
    EXPECT_EQ(listing, (Listing{"GetAttribute(Param0, 1, 2)", "BitCastU32F32(%)",
                                "GetAttribute(Position0, 0, 2)", "BitCastU32F32(%)",
                                "LoadBufferU32(%, %)"}));
}

} // namespace
} // namespace StageTest
