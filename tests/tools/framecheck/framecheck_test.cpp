// The frame check: its rasteriser at hand-computed points, its model of
// the stretched frame at the target's own size, and its verdicts on
// synthetic dumps.
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/framecheck/framecheck.h"

namespace FrameCheck {
namespace {

Rgba At(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x,
        std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// RGBA to the dump's BGRA bytes.
std::vector<std::uint8_t> Bgra(std::vector<std::uint8_t> rgba) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    return rgba;
}

TEST(FrameCheck, RasteriserBlendsCornerColoursInsideOnly) {
    const Triangle t = DemoTriangle();
    const auto target = Rasterise(t);
    ASSERT_EQ(target.size(), 64u * 64u * 4u);
    EXPECT_EQ(At(target, 64, 2, 2), t.background);
    EXPECT_EQ(At(target, 64, 62, 30), t.background);
    // Centre (32.5, 40.5): about a third of each corner.
    const Rgba centre = At(target, 64, 32, 40);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(centre[c], 85, 4) << c;
    }
    // (32.5, 9.5): (58 - 9.5) / 52 of the top corner's red.
    const Rgba top = At(target, 64, 32, 9);
    EXPECT_NEAR(top[0], 238, 1);
    EXPECT_LT(top[1], 12);
    EXPECT_LT(top[2], 12);
}

TEST(FrameCheck, FrameOfTheTargetSizeIsTheTarget) {
    const Triangle t = DemoTriangle();
    const auto target = Rasterise(t);
    const auto frame = ExpectedFrame(t, 64, 64);
    for (std::uint32_t y = 0; y < 64; y += 3) {
        for (std::uint32_t x = 0; x < 64; x += 3) {
            const Rgba a = At(target, 64, x, y);
            const Rgba b = At(frame, 64, x, y);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(a[c], b[c], 1) << x << "," << y;
            }
            EXPECT_EQ(b[3], 255);
        }
    }
}

TEST(FrameCheck, VerdictsOnSyntheticDumps) {
    const Triangle t = DemoTriangle();
    Triangle shifted = t;
    for (auto& corner : shifted.xy) {
        corner[0] += 8.0f;
    }
    Triangle swapped = t;
    std::swap(swapped.rgba[1], swapped.rgba[2]);
    const DumpName wide{0, 640, 360, true};
    const DumpName square{0, 1080, 1080, true};
    std::vector<std::uint8_t> transparent = Bgra(ExpectedFrame(t, 640, 360));
    for (std::size_t i = 3; i < transparent.size(); i += 4) {
        transparent[i] = 0;
    }
    struct Case {
        const char* what;
        DumpName name;
        std::vector<std::uint8_t> bytes;
        bool passes;
    };
    const Case cases[] = {
        {"matching", wide, Bgra(ExpectedFrame(t, 640, 360)), true},
        {"matching square", square, Bgra(ExpectedFrame(t, 1080, 1080)), true},
        {"blank", wide, std::vector<std::uint8_t>(640 * 360 * 4), false},
        {"shifted 8 target pixels", wide, Bgra(ExpectedFrame(shifted, 640, 360)), false},
        {"two corner colours swapped", wide, Bgra(ExpectedFrame(swapped, 640, 360)), false},
        {"alpha 0", wide, transparent, false},
        {"size of another frame", DumpName{0, 640, 361, true}, Bgra(ExpectedFrame(t, 640, 360)),
         false},
        {"empty", wide, {}, false},
    };
    for (const Case& c : cases) {
        const Verdict verdict = CheckFrame(t, c.name, c.bytes);
        EXPECT_EQ(verdict.passed, c.passes) << c.what << ": " << verdict.reason;
        if (c.passes) {
            EXPECT_GE(verdict.points, 24u) << c.what;
            EXPECT_GT(verdict.near_edges, 0u) << c.what;
        }
    }
}

TEST(FrameCheck, ProgramChecksTheNewestOutputDump) {
    TestSupport::TempDir dir;
    const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const auto run = [&] {
        std::string command = TARVEX_FRAMECHECK;
        command.append(" ").append(dir.path().string()).append(" > ").append(dir / "verdict.txt");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(), 1) << "no dump";
    const Triangle t = DemoTriangle();
    write("output_002_640x360_bgra.raw", Bgra(ExpectedFrame(t, 640, 360)));
    write("display_003_64x64_bgra.raw", std::vector<std::uint8_t>(64 * 64 * 4));
    EXPECT_EQ(run(), 0);
    write("output_010_640x360_bgra.raw", std::vector<std::uint8_t>(640 * 360 * 4));
    EXPECT_EQ(run(), 1) << "the newest is blank";
    EXPECT_FALSE(ParseOutputName("output_01_640x360_bgra.raw"));
    EXPECT_FALSE(ParseOutputName("output_001_640x360_argb.raw"));
}

} // namespace
} // namespace FrameCheck
