// Local, hull and domain stages from GCN text through the whole recompiler:
// their data-share traffic ends as attribute, control-point and patch access.

#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

#include "stage_test_util.h"

namespace StageTest {
namespace {

using IR::Opcode;

// Feeds short GCN shaders to StageRun::Run, which assembles, translates and verifies them, then
// compares the instructions listed after DumpProgram with the expected ones. The shared-memory
// opcodes are listed too, so a load or write left in place would show up as an extra entry. The
// hull and domain tests go through TessRun, whose mapped constants must be filled before Run,
// since strides and base addresses are taken from them.
constexpr auto OPS = {Opcode::SetAttribute,
                      Opcode::ReadTcsGenericOuputAttribute,
                      Opcode::GetTessGenericAttribute,
                      Opcode::SetTcsGenericAttribute,
                      Opcode::GetPatch,
                      Opcode::SetPatch,
                      Opcode::LoadSharedU32,
                      Opcode::WriteSharedU32,
                      Opcode::WriteSharedU64};

// Each parameter takes 16 bytes. The 64-bit write covers bytes 28 and 32: 28 / 16 = 1 with
// component 3, then Param2 component 0. The second write lands on 28 + 4 = 32 again.
TEST(StagePipeline, LocalStageWritesBecomeParameters) {
    StageRun run{SwStage::Vertex, HwStage::ls};
    const Listing listing = run.Run(
        {"v_mov_b32 v2, 28", "ds_write_b64 v2, v[4:5]", "ds_write_b32 v2, v6 offset:4", "s_endpgm"},
        "DumpProgram", OPS);
    EXPECT_EQ(listing, (Listing{"SetAttribute(Param1, %, 3)", "SetAttribute(Param2, %, 0)",
                                "SetAttribute(Param2, %, 0)"}));
}

// The constants, and a V# of them in user data 8..11.
struct TessRun : StageRun {
    TessRun(SwStage sw, HwStage hw, std::array<u32, 9> constants) : StageRun{sw, hw} {
        // MAP_FIXED_NOREPLACE makes mmap fail rather than replace a mapping already there. The
        // address fits the 40 bits that the descriptor below keeps.
        memory = static_cast<u32*>(mmap(reinterpret_cast<void*>(0x7100000000), 0x1000,
                                        PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
        EXPECT_NE(memory, MAP_FAILED);
        std::memcpy(memory, constants.data(), sizeof(constants));
        const u64 address = reinterpret_cast<u64>(memory);
        user_data[8] = u32(address);
        user_data[9] = u32(address >> 32) & 0xFF;
        // The size in bytes of the nine dwords.
        user_data[10] = 36;
        info.user_data = user_data;
    }
    // The next TessRun asks for the same fixed address, so this mapping has to go first.
    ~TessRun() { munmap(memory, 0x1000); }
    u32* memory;
    std::array<u32, 16> user_data{};
};

// v3 is v0 * 32 + 0x100, an output control point. Offset 20 is attribute 20 / 16 = 1, component 1;
// offset 8 is attribute 0, component 2. The store at byte 16 is factor 4, the first after the four
// edges.
TEST(StagePipeline, HullSharedMemoryAndFactors) {
    TessRun run{SwStage::TessellationControl, HwStage::hs, {32, 32, 0, 0x100, 0, 0x200, 0, 0, 0}};
    run.runtime_info.sw.tc_info.output_cp_count = 4;
    run.runtime_info.sw.tc_info.tess_type = 2;
    const Listing listing = run.Run(
        {
            "s_buffer_load_dword s20, s[8:11], 0x3",
            "s_buffer_load_dword s21, s[8:11], 0x1",
            "s_waitcnt lgkmcnt(0)",
            "v_mul_lo_u32 v3, v0, s21",
            "v_add_i32 v3, vcc, s20, v3",
            "ds_read_b32 v4, v3 offset:20",
            "ds_write_b32 v3, v4 offset:8",
            "buffer_store_dword v4, off, s[12:15], s16 offset:16",
            "s_endpgm",
        },
        "DumpProgram", OPS);
    EXPECT_EQ(run.runtime_info.sw.tc_info.output_cp_base, 0x100u);
    EXPECT_EQ(listing,
              (Listing{"ReadTcsGenericOuputAttribute(%, 1, 1)", "SetTcsGenericAttribute(%, 0, 2)",
                       "SetPatch(TessellationLodInteriorU, %)"}));
}

// Constant 5 is the patch base, so offset 12 is Component3. Offset 36 exceeds the 32-byte stride:
// 36 % 32 = 4 gives attribute 0, component 1, of the following control point.
TEST(StagePipeline, DomainReadsPatchConstantsAndControlPoints) {
    TessRun run{SwStage::TessellationEval, HwStage::vs, {32, 32, 0, 0x100, 0, 0x200, 0, 0, 0}};
    run.runtime_info.hw.vs_info.num_outputs = 0;
    const Listing listing = run.Run(
        {
            "s_buffer_load_dword s20, s[8:11], 0x5",
            "s_buffer_load_dword s21, s[8:11], 0x1",
            "s_buffer_load_dword s22, s[8:11], 0x3",
            "s_waitcnt lgkmcnt(0)",
            "v_mov_b32 v5, s20",
            "ds_read_b32 v6, v5 offset:12",
            "v_mul_lo_u32 v7, v3, s21",
            "v_add_i32 v7, vcc, s22, v7",
            "ds_read_b32 v8, v7 offset:36",
            "exp param0 v6, v8, off, off",
            "s_endpgm",
        },
        "DumpProgram", OPS);
    EXPECT_EQ(run.runtime_info.sw.te_info.output_cp_stride, 32u);
    EXPECT_EQ(listing, (Listing{"GetPatch(Component3)", "GetTessGenericAttribute(%, 0, 1)",
                                "SetAttribute(Param0, %, 0)", "SetAttribute(Param0, %, 1)"}));
}

} // namespace
} // namespace StageTest
