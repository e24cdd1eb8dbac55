// Decisions about per-vertex interpolation without device support, and the
// locations the fragment stage and the generated geometry stage share.

#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"

namespace Shader::Backend::SPIRV {
namespace {

// Bit 21 of the fragment flags has to be set for per-vertex interpolation: with it clear, the rows
// below expect both decisions to be false and a mode-3 input to take a single location.
constexpr u32 ALLOWED = 1U << 21;
constexpr u32 CLIP_PLANES = 1U << 18;

// The defaults describe a setup in which the pair is made, so a row names just what differs.
// Designated initializers must follow declaration order, so reordering these fields can break the
// rows.
struct Inputs {
    u32 flags = ALLOWED;
    // Bit 1 is the center. Adding bit 0 (0x3) or bit 5 (0x22) turns both decisions false.
    u32 addr = 1U << 1;
    u32 count = 3;
    std::vector<u32> per_vertex{}; // inputs in mode 3
    std::vector<u32> skipped{};
    bool barycentric_device = false;
};

struct Made {
    Profile profile;
    Info info;
    RuntimeInfo runtime;
};

Made Make(const Inputs& s) {
    Made m;
    m.profile.support_fragment_shader_barycentric = s.barycentric_device;
    m.runtime.hw.fs_info.flags = s.flags;
    m.runtime.hw.fs_info.ps_input_addr = s.addr;
    m.runtime.hw.fs_info.num_inputs = s.count;
    // Fills 32 entries whatever num_inputs says, so the rows with a count of 63 can check the
    // clamping. Input i refers to parameter i, so a bit in an expected mask can be read as an
    // input number.
    for (u32 i = 0; i < 32; ++i) {
        m.runtime.hw.fs_info.inputs[i] = u16(i);
    }
    for (const u32 i : s.per_vertex) {
        m.info.fs_interpolation[i].kind = 3;
    }
    for (const u32 i : s.skipped) {
        // Bit 5 marks the input as skipped while the low bits keep its index: input 1 becomes
        // 0x21. This has to follow the numbering loop, which would otherwise overwrite the mark.
        m.runtime.hw.fs_info.inputs[i] = u16(0x20 | i);
    }
    return m;
}

TEST(PerVertexLocations, Table) {
    struct Row {
        const char* name;
        Inputs setup;
        std::vector<u32> expected; // locations of the first inputs
        u32 next;
    };
    // In the first row input 0 sits at 0, input 1 holds 1 to 3 and input 2 follows at 4, leaving 5
    // as the next. In the clip-plane row the planes hold 0, inputs 0 and 1 move to 1 and 2, and
    // input 2 no longer fits in the three counted locations, so it reads 0.
    const std::vector<Row> rows{
        {"mode-3 input takes three", {.per_vertex = {1}}, {0, 1, 4}, 5},
        {"skipped input takes none", {.count = 3, .skipped = {1}}, {0, 0, 1}, 2},
        {"clip planes start at 1, no packing",
         {.flags = ALLOWED | CLIP_PLANES, .count = 3, .per_vertex = {0}},
         {1, 2, 0},
         3},
        {"not allowed: one location each", {.flags = 0, .per_vertex = {1}}, {0, 1, 2}, 3},
        {"count past the tables is clamped", {.count = 63}, {0, 1, 2}, 32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Made m = Make(row.setup);
        const PerVertexLocationMap map = ComputePerVertexLocations(m.profile, m.info, m.runtime);
        for (size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(map.locations[i], row.expected[i]) << "input " << i;
        }
        EXPECT_EQ(map.next_location, row.next);
    }
}

TEST(PerVertexLocations, Decisions) {
    struct Row {
        const char* name;
        Inputs setup;
        bool can;
        bool needs;
    };
    // In these rows a stage is needed when it is possible and either the center bit is set or an
    // input is in mode 3.
    const std::vector<Row> rows{
        {"center only: stage made for the pair", {}, true, true},
        {"mode-3 input without center", {.addr = 0, .per_vertex = {2}}, true, true},
        {"nothing to do", {.addr = 0}, true, false},
        {"flag 21 clear", {.flags = 0}, false, false},
        {"device has barycentrics", {.barycentric_device = true}, false, false},
        {"perspective sample", {.addr = 0x3}, false, false},
        {"linear center", {.addr = 0x22}, false, false},
        {"clip planes in the fragment stage", {.flags = ALLOWED | CLIP_PLANES}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Made m = Make(row.setup);
        EXPECT_EQ(CanPerVertexInterp(m.profile, m.runtime), row.can);
        EXPECT_EQ(NeedsPerVertexAuxGS(m.profile, m.info, m.runtime), row.needs);
    }
}

// The motion pair stays at 30 and 31 unless the vertex stage's runtime
// information moves it past the parameters written.
TEST(PerVertexLocations, MotionOutputs) {
    struct Row {
        const char* name;
        std::vector<u32> params; // written
        bool past_params;
        u32 location;
    };
    const std::vector<Row> rows{
        {"default", {0, 3}, false, 30},  {"past the highest", {0, 3}, true, 4},
        {"past a gap", {7}, true, 8},    {"no parameters", {}, true, 0},
        {"all of them", {31}, true, 32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Info info;
        for (const u32 p : row.params) {
            // A nonzero store mask marks parameter p as written. The highest one decides, not how
            // many there are: {7} alone gives 8.
            info.stores[std::size_t(IR::Attribute::Param0 + int(p))] = 0xF;
        }
        RuntimeInfo runtime;
        runtime.hw_stage = HwStage::vs;
        runtime.hw.vs_info = {};
        runtime.hw.vs_info.object_motion = 1;
        runtime.hw.vs_info.motion_past_params = row.past_params;
        EXPECT_EQ(MotionOutputLocation(info, runtime), row.location);
    }
}

// Packed, a parameter travels at the number of handed-on parameters below
// it and the motion pair just past them all; unpacked, at its own index.
TEST(PerVertexLocations, HopLocations) {
    struct Row {
        const char* name;
        bool packed;
        u32 params; // handed on when packed
        u32 param;
        u32 location;
        u32 motion;
    };
    const std::vector<Row> rows{
        {"unpacked", false, 0, 18, 18, 30},
        {"lowest packed", true, 1U << 16 | 1U << 18, 16, 0, 2},
        {"next packed", true, 1U << 16 | 1U << 18, 18, 1, 2},
        {"the last of all", true, ~0U, 31, 31, 32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeInfo runtime;
        runtime.hw_stage = HwStage::vs;
        runtime.hw.vs_info = {};
        runtime.hw.vs_info.object_motion = 1;
        runtime.hw.vs_info.motion_past_params = row.packed;
        runtime.hw.vs_info.params_packed = row.packed;
        runtime.hw.vs_info.packed_params = row.params;
        EXPECT_EQ(HopLocation(HopParams(runtime), row.param), row.location);
        // The empty Info writes no parameters, so in the packed rows the location has to come from
        // packed_params: two bits set give 2.
        EXPECT_EQ(MotionOutputLocation(Info{}, runtime), row.motion);
    }
}

// The parameters the fallback stage carries: one bit per input that is not
// skipped; with the clip planes in the fragment stage its first location
// holds them, so the last of the counted inputs is none.
TEST(PerVertexLocations, FallbackParameters) {
    struct Row {
        const char* name;
        Inputs setup;
        u32 params;
    };
    // A skipped input leaves a gap in the mask: without input 1 of three, bits 0 and 2 remain.
    // Sixteen counted with the clip planes leave fifteen, bits 0 to 14.
    const std::vector<Row> rows{
        {"three inputs", {.count = 3}, 0b111},
        {"a skipped one", {.count = 3, .skipped = {1}}, 0b101},
        {"clip planes take the first location", {.flags = ALLOWED | CLIP_PLANES, .count = 3}, 0b11},
        {"sixteen", {.count = 16}, 0xFFFF},
        {"sixteen counted with the clip planes",
         {.flags = ALLOWED | CLIP_PLANES, .count = 16},
         0x7FFF},
        {"count past the tables is clamped", {.count = 63}, ~0U},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FallbackParams(Make(row.setup).runtime), row.params);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
