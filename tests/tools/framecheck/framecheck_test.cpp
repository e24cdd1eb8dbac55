// The frame check: its rasteriser at hand-computed points, its model of
// the stretched frame at the target's own size, its verdicts on synthetic
// dumps, its reading of the program's FSR line, and its reading of the
// window from an X server's screen file.
#include <algorithm>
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

// A 64 x 64 target with the demo's colours: small enough to check by hand.
Triangle SmallTriangle() {
    Triangle t = DemoTriangle();
    t.width = 64;
    t.height = 64;
    t.xy = {{{32.0f, 6.0f}, {6.0f, 58.0f}, {58.0f, 58.0f}}};
    return t;
}

// RGBA to the dump's BGRA bytes.
std::vector<std::uint8_t> Bgra(std::vector<std::uint8_t> rgba) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    return rgba;
}

TEST(FrameCheck, RasteriserBlendsCornerColoursInsideOnly) {
    const Triangle t = SmallTriangle();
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
    const Triangle t = SmallTriangle();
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
    const Triangle t = SmallTriangle();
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
        const Verdict verdict = CheckFrame(t, c.name, c.bytes, Tolerance(t, c.name));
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
    // With the program's output: only a frame the FSR pass sharpened.
    const auto run_with_log = [&](const std::string& log) {
        std::ofstream(dir / "log.txt", std::ios::binary) << log;
        std::string command = TARVEX_FRAMECHECK;
        command.append(" ").append(dir.path().string()).append(" ").append(dir / "log.txt");
        command.append(" > ").append(dir / "verdict.txt");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    write("output_011_1920x1080_bgra.raw", Bgra(ExpectedFrame(t, 1920, 1080)));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(run_with_log("Frame dump 11 at flip 12\nFrame dump 11: FSR EASU and RCAS ran at "
                           "1920x1080\n"),
              0);
    EXPECT_EQ(run_with_log("Frame dump 11 at flip 12\n"), 1) << "no FSR line";
    EXPECT_FALSE(ParseOutputName("output_01_640x360_bgra.raw"));
    EXPECT_FALSE(ParseOutputName("output_001_640x360_argb.raw"));
}

// The demo's own target is the frame's size: the presenter only sharpens
// it, so the check asks for 3 per channel, and a frame off by more fails.
TEST(FrameCheck, FrameOfTheDemoTargetsSizeIsHeldToThree) {
    const Triangle t = DemoTriangle();
    const DumpName name{11, t.width, t.height, true};
    ASSERT_EQ(Tolerance(t, name), 3);
    EXPECT_EQ(Tolerance(t, DumpName{0, 1080, 1080, true}), 6);
    const std::vector<std::uint8_t> exact = Bgra(ExpectedFrame(t, t.width, t.height));
    EXPECT_TRUE(CheckFrame(t, name, exact, 3).passed);
    std::vector<std::uint8_t> off = exact;
    for (std::size_t i = 0; i < off.size(); i += 4) {
        off[i] = static_cast<std::uint8_t>(std::min(255, off[i] + 4));
        off[i + 1] = static_cast<std::uint8_t>(std::min(255, off[i + 1] + 4));
        off[i + 2] = static_cast<std::uint8_t>(std::min(255, off[i + 2] + 4));
    }
    EXPECT_FALSE(CheckFrame(t, name, off, 3).passed);
}

TEST(FrameCheck, FsrLineNamesTheDumpAndItsSize) {
    const DumpName name{11, 1920, 1080, true};
    const struct {
        const char* log;
        bool found;
    } cases[] = {
        {"Frame dump 11: FSR EASU and RCAS ran at 1920x1080\n", true},
        {"x\nFrame dump 11: FSR EASU and RCAS ran at 1920x1080\ny\n", true},
        {"Frame dump 11: FSR EASU ran at 1920x1080\n", false},
        {"Frame dump 10: FSR EASU and RCAS ran at 1920x1080\n", false},
        {"Frame dump 111: FSR EASU and RCAS ran at 1920x1080\n", false},
        {"Frame dump 11: FSR EASU and RCAS ran at 1920x1081\n", false},
        {"Frame dump 11: FSR EASU and RCAS ran at 1920x1080", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharpenedInLog(c.log, name), c.found) << c.log;
    }
}

// An XWD screen as Xvfb writes it: 32-bit pixels, little-endian, red in
// the high byte, a window name after the header, no colour map.
std::vector<std::uint8_t> Xwd(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& rgba) {
    const std::uint32_t header[25] = {104, 7,  2,     24,        width, height,   0,      0,    32,
                                      0,   32, 32,    width * 4, 4,     0xFF0000, 0xFF00, 0xFF, 8,
                                      0,   0,  width, height,    0,     0,        0};
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : header) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    bytes.insert(bytes.end(), {'s', 'c', 'r', 0});
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        bytes.insert(bytes.end(), {rgba[i + 2], rgba[i + 1], rgba[i], 0});
    }
    return bytes;
}

// The frame (RGBA) placed into a black window at area.
std::vector<std::uint8_t> Window(std::uint32_t width, std::uint32_t height, const Area& area,
                                 const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> window(std::size_t{width} * height * 4, 0);
    for (std::size_t i = 3; i < window.size(); i += 4) {
        window[i] = 255;
    }
    for (std::uint32_t y = 0; y < area.height; ++y) {
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * area.width * 4),
                    area.width * 4,
                    window.begin() + static_cast<std::ptrdiff_t>(
                                         ((std::size_t{area.y} + y) * width + area.x) * 4));
    }
    return window;
}

TEST(FrameCheck, ScreenFileIsReadAsTheServerKeepsIt) {
    std::vector<std::uint8_t> rgba = {10, 20, 30, 255, 200, 100, 50, 255};
    std::string why;
    const auto screen = ParseXwd(Xwd(2, 1, rgba), &why);
    ASSERT_TRUE(screen) << why;
    EXPECT_EQ(screen->width, 2u);
    EXPECT_EQ(screen->height, 1u);
    EXPECT_EQ(screen->rgba, rgba);
    std::vector<std::uint8_t> cut = Xwd(2, 1, rgba);
    cut.pop_back();
    EXPECT_FALSE(ParseXwd(cut, &why));
    EXPECT_FALSE(ParseXwd(std::vector<std::uint8_t>(40), &why));
}

// A 16:9 frame in a 4:3 window: bars above and below; the picture inside
// is the frame at the size it was blitted to.
TEST(FrameCheck, WindowShowsTheFrameLetterboxed) {
    const Triangle t = DemoTriangle();
    const Area area = Letterbox(640, 360, 400, 300);
    EXPECT_EQ(area.x, 0u);
    EXPECT_EQ(area.width, 400u);
    EXPECT_EQ(area.height, 225u);
    EXPECT_EQ(area.y, 37u);
    Triangle swapped = t;
    std::swap(swapped.rgba[1], swapped.rgba[2]);
    const Area stretched{0, 0, 400, 300};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> window;
        bool passes;
    };
    const Case cases[] = {
        {"letterboxed", Window(400, 300, area, ExpectedFrame(t, 400, 225)), true},
        {"black: nothing was copied to it", Window(400, 300, {}, {}), false},
        {"stretched over the window", Window(400, 300, stretched, ExpectedFrame(t, 400, 300)),
         false},
        {"another picture", Window(400, 300, area, ExpectedFrame(swapped, 400, 225)), false},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto screen = ParseXwd(Xwd(400, 300, c.window), &why);
        ASSERT_TRUE(screen) << why;
        const Verdict verdict = CheckWindow(t, *screen);
        EXPECT_EQ(verdict.passed, c.passes) << c.what << ": " << verdict.reason;
    }
}

TEST(FrameCheck, ProgramChecksTheWindowOnTheScreen) {
    TestSupport::TempDir dir;
    const Triangle t = DemoTriangle();
    const auto write_screen = [&](const std::vector<std::uint8_t>& window) {
        const std::vector<std::uint8_t> bytes = Xwd(640, 480, window);
        std::ofstream(dir / "screen.xwd", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const auto run = [&](const std::string& seconds) {
        std::string command = TARVEX_FRAMECHECK;
        command.append(" --window ").append(dir / "screen.xwd").append(" ").append(seconds);
        command.append(" > ").append(dir / "verdict.txt");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(""), 1) << "no screen file";
    const Area area = Letterbox(t.width, t.height, 640, 480);
    write_screen(Window(640, 480, area, ExpectedFrame(t, area.width, area.height)));
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("30"), 0) << "a window that already shows it is not waited for";
    write_screen(Window(640, 480, {}, {}));
    EXPECT_EQ(run("0.3"), 1) << "a black window, still black when the time is up";
    EXPECT_EQ(run("-1"), 2);
}

} // namespace
} // namespace FrameCheck
