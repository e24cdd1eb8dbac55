// Work queued on a shader program whose memory the guest has freed: the
// command processor reaches the dispatch or draw, which is skipped with one
// line naming the stage and the address instead of a host fault on the
// program's first word, and the stream goes on to its end-of-pipe event.
// Real command processor, rasterizer and guest memory, on lavapipe.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/copy_dispatch.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

constexpr u64 Guest = 0x10'9C00'0000ull;
// The programs' own mapping, beyond the fixture's window: freed before the
// work that names it runs.
constexpr u64 ProgramsAt = Guest + 0x40'0000;
constexpr u64 ProgramsSize = 0x10000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 InAt = Guest + 0x10000;
constexpr u64 OutAt = Guest + 0x20000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u64 TargetAt = Guest + 0x80000;
constexpr u32 Threads = 64;
constexpr u32 Bytes = Threads * 4;
constexpr u32 TargetSize = 64;
constexpr u32 EopValue = 0x600D;

// The lines a run printed that contain `text`.
std::vector<std::string> LinesWith(const std::string& output, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

class UnmappedProgramTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    UnmappedProgramTest() : RasterizerGuestTest(Guest, "unmapped program test") {
        // The count of refused draws is the process's: each test starts it
        // again, so that a repeated run meets the same lines.
        Vulkan::GraphicsKeyBuilder::ResetRefusedDraws();
    }

    void MapPrograms() {
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, ProgramsSize, 0, 0, &programs_offset),
                  0);
        u64 address = ProgramsAt;
        ASSERT_EQ(guest_memory::direct_map(&address, ProgramsSize, 0x33, 0x10,
                                           static_cast<s64>(programs_offset), 0),
                  0);
        mapped = true;
    }
    void FreePrograms() {
        ASSERT_EQ(guest_memory::direct_unmap(ProgramsAt, ProgramsSize), 0);
        ASSERT_EQ(guest_memory::direct_release(static_cast<s64>(programs_offset), ProgramsSize), 0);
        mapped = false;
    }
    void TearDown() override {
        if (mapped) {
            FreePrograms();
        }
        RasterizerGuestTest::TearDown();
    }

    // cs_copy at `code` reads InAt and writes each dword plus one to OutAt.
    static Pm4 DispatchStream(u64 code) {
        Pm4 stream;
        CopyDispatch::Append(stream, code, {InAt, OutAt, Bytes}, Threads, 1);
        stream.Eop(EopAt, 1, 2, EopValue);
        return stream;
    }

    // `draws` triangles of vs_passthrough at `vs` and ps_interp_export into
    // a linear colour target.
    static Pm4 DrawStream(u64 vs, u32 draws = 1) {
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, vs);
        ColorTargetState(s, TargetAt, TargetSize);
        InterpolatedPassState(s, TargetSize);
        for (u32 i = 0; i < draws; ++i) {
            s.Op(0x2D, {3, 2}); // DRAW_INDEX_AUTO
        }
        s.Eop(EopAt, 1, 2, EopValue);
        return s;
    }

    // The stream run to its end-of-pipe event with stderr captured; the
    // lines naming a skipped program.
    std::vector<std::string> RunCapturingSkips(const Pm4& stream) {
        *At<u32>(EopAt) = 0;
        testing::internal::CaptureStderr();
        Run(stream);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(*At<u32>(EopAt), EopValue) << "the stream did not reach its end";
        return LinesWith(printed, " skipped: ");
    }

    void ResetBuffers() {
        u32* input = At<u32>(InAt);
        for (u32 i = 0; i < Bytes / 4; ++i) {
            input[i] = i * 2654435761u + 17;
        }
        std::memset(At<void>(OutAt), 0, Bytes);
    }
    static bool CopiedPlusOne() {
        for (u32 i = 0; i < Bytes / 4; ++i) {
            if (At<u32>(OutAt)[i] != At<u32>(InAt)[i] + 1) {
                return false;
            }
        }
        return true;
    }

    u64 programs_offset = 0;
    bool mapped = false;
};

// The dispatch runs while its program is mapped; once the memory is freed
// the same stream's dispatch is skipped with one line, and a dispatch of a
// mapped program after it runs again.
TEST_F(UnmappedProgramTest, ADispatchOfAFreedProgramIsSkippedWithOneLine) {
    MapPrograms();
    ProgramPlacement::WriteWithTrailer(At<void>(ProgramsAt), "cs_copy", 0xC0DE64);
    ResetBuffers();
    EXPECT_TRUE(RunCapturingSkips(DispatchStream(ProgramsAt)).empty());
    ASSERT_TRUE(CopiedPlusOne()) << "the mapped program's dispatch did not run";

    FreePrograms();
    ResetBuffers();
    const std::vector<std::string> skips = RunCapturingSkips(DispatchStream(ProgramsAt));
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_NE(skips[0].find(fmt::format("Dispatch skipped: its cs program at {:#x} is not mapped",
                                        ProgramsAt)),
              std::string::npos)
        << skips[0];
    EXPECT_EQ(At<u32>(OutAt)[0], 0u) << "the skipped dispatch wrote its output";

    constexpr u64 MappedCode = Guest + 0x1000;
    ProgramPlacement::WriteWithTrailer(At<void>(MappedCode), "cs_copy", 0xC0DE65);
    ResetBuffers();
    EXPECT_TRUE(RunCapturingSkips(DispatchStream(MappedCode)).empty());
    EXPECT_TRUE(CopiedPlusOne()) << "the program did not go on after the skipped dispatch";
}

// A draw whose vertex program's memory was freed before the command
// processor reached it: skipped with one line that counts it, and the
// stream goes on.
TEST_F(UnmappedProgramTest, ADrawOfAFreedVertexProgramIsSkippedWithOneLine) {
    ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
    MapPrograms();
    ProgramPlacement::WriteWithTrailer(At<void>(ProgramsAt), "vs_passthrough", 0x75);
    FreePrograms();
    const u64 before = Vulkan::GraphicsKeyBuilder::RefusedDraws();
    const std::vector<std::string> skips = RunCapturingSkips(DrawStream(ProgramsAt));
    ASSERT_EQ(skips.size(), 1u);
    const std::string line = fmt::format(
        "Draw skipped: its vs program at {:#x} is not mapped ({} so far)", ProgramsAt, before + 1);
    EXPECT_NE(skips[0].find(line), std::string::npos) << skips[0];
}

// Draws of a freed program one after another: each one counts, and a line
// with the count so far is printed for the first five and then at every
// power of two.
TEST_F(UnmappedProgramTest, DrawSkipLinesSayTheCountSoFar) {
    constexpr u32 Draws = 9;
    constexpr u64 Logged[] = {1, 2, 3, 4, 5, 8};
    ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
    MapPrograms();
    ProgramPlacement::WriteWithTrailer(At<void>(ProgramsAt), "vs_passthrough", 0x75);
    FreePrograms();
    // The count is the process's: draws refused by earlier tests count too,
    // but not so many that the fifth line is behind.
    const u64 before = Vulkan::GraphicsKeyBuilder::RefusedDraws();
    ASSERT_LT(before, 5u);
    const std::vector<std::string> skips = RunCapturingSkips(DrawStream(ProgramsAt, Draws));
    EXPECT_EQ(Vulkan::GraphicsKeyBuilder::RefusedDraws(), before + Draws);
    std::vector<std::string> expected;
    for (const u64 n : Logged) {
        if (n > before && n <= before + Draws) {
            expected.push_back(fmt::format(
                "Draw skipped: its vs program at {:#x} is not mapped ({} so far)", ProgramsAt, n));
        }
    }
    ASSERT_EQ(skips.size(), expected.size()) << testing::PrintToString(skips);
    for (std::size_t i = 0; i < skips.size(); ++i) {
        EXPECT_NE(skips[i].find(expected[i]), std::string::npos)
            << skips[i] << "\nexpected: " << expected[i];
    }
}

} // namespace
