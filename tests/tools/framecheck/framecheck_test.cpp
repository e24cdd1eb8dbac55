// The frame check: its rasteriser at hand-computed points, its model of
// the stretched frame at the target's own size, its verdicts on synthetic
// dumps (the triangle and the textured rectangle's blocks), its reading of
// the program's FSR line, and its reading of the window from an X server's
// screen file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/framecheck/framecheck.h"
#include "tools/framecheck/hud.h"
#include "tools/framecheck/still_scene.h"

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
    t.set_aside.clear(); // the demo's rectangles lie outside this target
    return t;
}

// RGBA to the dump's BGRA bytes.
std::vector<std::uint8_t> Bgra(std::vector<std::uint8_t> rgba) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    return rgba;
}

// Paints the rectangle where it lands in a frame: each pixel whose centre
// lies in it takes the texel its centre falls on, as point sampling does.
void PaintRectangle(std::vector<std::uint8_t>& rgba, std::uint32_t width, const Box& in_frame,
                    const TexturedRectangle& r) {
    const std::uint32_t height = static_cast<std::uint32_t>(rgba.size() / 4 / width);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float cx = static_cast<float>(x) + 0.5f;
            const float cy = static_cast<float>(y) + 0.5f;
            if (cx < in_frame.x0 || cx >= in_frame.x1 || cy < in_frame.y0 || cy >= in_frame.y1) {
                continue;
            }
            const auto tx = static_cast<std::uint32_t>((cx - in_frame.x0) /
                                                       (in_frame.x1 - in_frame.x0) * r.size);
            const auto ty = static_cast<std::uint32_t>((cy - in_frame.y0) /
                                                       (in_frame.y1 - in_frame.y0) * r.size);
            const Rgba& texel = r.texels[ty * r.size + tx];
            std::copy_n(texel.begin(), 4, &rgba[(std::size_t{y} * width + x) * 4]);
        }
    }
}

// The demo's frame: the triangle's expected picture with the moving object
// of that frame (the last one by default), the textured rectangle, the
// UI draw's and the HUD's gauge of that frame painted in, RGBA.
std::vector<std::uint8_t> DemoFrame(std::uint32_t width, std::uint32_t height,
                                    const TexturedRectangle& r = DemoRectangle(),
                                    int frame = DemoFrames() - 1) {
    const Triangle t = FrameCheck::DemoFrame(frame);
    std::vector<std::uint8_t> rgba = ExpectedFrame(t, width, height);
    PaintRectangle(rgba, width, ToFrame(t, r.target, width, height), r);
    const TexturedRectangle ui = DemoUi();
    PaintRectangle(rgba, width, ToFrame(t, ui.target, width, height), ui);
    PaintHud(rgba, width, height, frame);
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
    // The demo's frames, one dump each, the object moving on.
    const auto write_frames = [&](int first, std::uint32_t width, std::uint32_t height) {
        for (int frame = 0; frame < DemoFrames(); ++frame) {
            char name[64];
            std::snprintf(name, sizeof(name), "output_%03d_%ux%u_bgra.raw", first + frame, width,
                          height);
            write(name, Bgra(DemoFrame(width, height, DemoRectangle(), frame)));
        }
    };
    write("output_001_640x360_bgra.raw", Bgra(DemoFrame(640, 360)));
    EXPECT_EQ(run(), 1) << "one frame of the demo's eight";
    write_frames(2, 640, 360);
    write("display_003_64x64_bgra.raw", std::vector<std::uint8_t>(64 * 64 * 4));
    EXPECT_EQ(run(), 0);
    write("output_008_640x360_bgra.raw", Bgra(DemoFrame(640, 360, DemoRectangle(), 0)));
    EXPECT_EQ(run(), 1) << "a frame with the object where it was in the first";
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
    write_frames(11, 1920, 1080);
    // The triangle alone, without the rectangle's blocks.
    write("output_018_1920x1080_bgra.raw", Bgra(ExpectedFrame(DemoTriangle(), 1920, 1080)));
    EXPECT_EQ(run(), 1) << "no textured rectangle";
    write("output_018_1920x1080_bgra.raw", Bgra(DemoFrame(1920, 1080)));
    EXPECT_EQ(run(), 0);
    std::string layers = "Camera motion: scene render size 1920x1080\n"
                         "Upscaler: FSR 3 context 1920x1080 -> 1920x1080 (HDR scene "
                         "color), 33.2 MB\n";
    // The upscaled frames' dumps, the demo's first frame dumped as 11.
    for (const int frame : UpscaledFrames()) {
        layers += "Frame dump " + std::to_string(11 + frame) +
                  ": upscaled by FSR 3.1 1920x1080 -> 1920x1080\n";
    }
    const std::string sharpened =
        "Frame dump 18 at flip 19\nFrame dump 18: FSR EASU and RCAS ran at 1920x1080\n";
    EXPECT_EQ(run_with_log(layers + sharpened), 0);
    EXPECT_EQ(run_with_log(layers + "Frame dump 18 at flip 19\n"), 1) << "no FSR line";
    EXPECT_EQ(run_with_log(sharpened), 1) << "no line of the layers";
    EXPECT_EQ(run_with_log(layers.substr(0, layers.rfind("Frame dump")) + sharpened), 1)
        << "the last frame not upscaled";
    EXPECT_FALSE(ParseOutputName("output_01_640x360_bgra.raw"));
    EXPECT_FALSE(ParseOutputName("output_001_640x360_argb.raw"));
}

// Every verdict of the still scene counts in the run's: preset 3 at
// 1920x1080, jittered (rendered at 960x540, the output's 2x2 blocks made
// together), the demo's eight frames and two still ones. Still frames whose
// edge pixels show the scene drawn at the output size pass; with one place
// of each 2x2 block showing the next block's pixel the edges converge in
// the mean, but that place does not, and the run fails.
TEST(FrameCheck, ProgramCountsEachPlaceOfTheStillScenesBlocks) {
    TestSupport::TempDir dir;
    const std::string settings_text = "output_res=1920x1080\nupscaler=fsr3\npreset=3\njitter=1\n";
    ASSERT_EQ(RenderSize(ParseSettings(settings_text)), (std::array<std::uint32_t, 2>{960, 540}));
    std::ofstream(dir / "settings.ini") << settings_text;
    constexpr std::uint32_t W = 1920, H = 1080;
    constexpr int First = 1, Still = 2;
    const auto write = [&](int index, const std::vector<std::uint8_t>& rgba) {
        char name[64];
        std::snprintf(name, sizeof(name), "output_%03d_%ux%u_bgra.raw", index, W, H);
        const std::vector<std::uint8_t> bytes = Bgra(rgba);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        write(First + frame, DemoFrame(W, H, DemoRectangle(), frame));
    }
    std::string log = "Camera motion: scene render size 960x540\n"
                      "Upscaler: FSR 3 context 960x540 -> 1920x1080 (HDR scene color), 9.1 MB\n"
                      "Scene resolution: raster 960x540\n"
                      "demo: the scene holds still for 2 frames after frame 7\n";
    for (const int frame : UpscaledFrames()) {
        log += "Frame dump " + std::to_string(First + frame) +
               ": upscaled by FSR 3.1 960x540 -> 1920x1080\n";
    }
    const int newest = First + DemoFrames() + Still - 1;
    log += "Frame dump " + std::to_string(newest) + ": FSR EASU and RCAS ran at 1920x1080\n";
    std::ofstream(dir / "log.txt") << log;
    // The still frames: the last frame's picture, its edges as the scene
    // drawn at the output size shows them, the place (1, 0) of each block
    // from the pixel two to its right when `next_block`.
    const Triangle scene = DemoTriangle(EdgeReach(ParseSettings(settings_text)));
    const auto still = [&](bool next_block) {
        std::vector<std::uint8_t> rgba = DemoFrame(W, H);
        for (const auto& [x, y] : SceneEdgePixels(scene, W, H)) {
            const std::uint32_t from = next_block && x % 2 == 1 && y % 2 == 0 ? x + 2 : x;
            const std::array<float, 3> c = SupersampledPixel(scene, W, H, from, y);
            for (std::size_t i = 0; i < 3; ++i) {
                rgba[(std::size_t{y} * W + x) * 4 + i] =
                    std::uint8_t(std::clamp(c[i], 0.0f, 255.0f) + 0.5f);
            }
        }
        return rgba;
    };
    const auto run = [&](bool next_block) {
        const std::vector<std::uint8_t> picture = still(next_block);
        for (int i = 0; i < Still; ++i) {
            write(First + DemoFrames() + i, picture);
        }
        std::string command = TARVEX_FRAMECHECK;
        command.append(" ").append(dir.path().string()).append(" ").append(dir / "log.txt");
        command.append(" ").append(dir / "settings.ini");
        command.append(" > ").append(dir / "verdict.txt");
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "verdict.txt");
        const std::string verdict{std::istreambuf_iterator<char>(in), {}};
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, verdict};
    };
    const auto [converged, converged_verdict] = run(false);
    EXPECT_EQ(converged, 0) << converged_verdict;
    EXPECT_NE(converged_verdict.find("framecheck: each place of a 2x2 block converges: "),
              std::string::npos)
        << converged_verdict;
    const auto [one_place, one_place_verdict] = run(true);
    EXPECT_EQ(one_place, 1) << one_place_verdict;
    EXPECT_NE(one_place_verdict.find("framecheck: the still scene converges: "), std::string::npos)
        << one_place_verdict;
    EXPECT_NE(one_place_verdict.find("framecheck: FAILED: at the four places of the 2x2 output "
                                     "blocks"),
              std::string::npos)
        << one_place_verdict;
    EXPECT_EQ(one_place_verdict.find("framecheck: PASSED"), std::string::npos) << one_place_verdict;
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

// An XWD screen as Xvfb writes it: true colour, red in the high byte, a
// window name after the header, no colour map; pixels of 32 bits (a screen
// of depth 24 by default) or packed in 3 bytes (24 bits a pixel, each line
// padded to 4 bytes), the low byte first (byte order 0) or last (1).
std::vector<std::uint8_t> Xwd(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& rgba, std::uint32_t bits = 32,
                              std::uint32_t byte_order = 0) {
    const std::uint32_t pixel_bytes = bits / 8;
    const std::uint32_t line = (width * pixel_bytes + 3) / 4 * 4;
    const std::uint32_t header[25] = {104,        7,      2,          24, width, height, 0,
                                      byte_order, 32,     byte_order, 32, bits,  line,   4,
                                      0xFF0000,   0xFF00, 0xFF,       8,  0,     0,      width,
                                      height,     0,      0,          0};
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : header) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    bytes.insert(bytes.end(), {'s', 'c', 'r', 0});
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::size_t start = bytes.size();
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            const std::uint32_t pixel = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            for (std::uint32_t b = 0; b < pixel_bytes; ++b) {
                const std::uint32_t shift = byte_order == 0 ? b * 8 : (pixel_bytes - 1 - b) * 8;
                bytes.push_back(static_cast<std::uint8_t>(pixel >> shift));
            }
        }
        bytes.resize(start + line, 0xEE); // the padding is not a pixel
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
    // Every layout a server writes a true-colour screen in: 3 x 2 pixels,
    // so that a line of 3-byte pixels (9 bytes) is padded to 12.
    const std::vector<std::uint8_t> six = {10,  20,  30,  255, 200, 100, 50,  255, 1,  2,  3,  255,
                                           250, 251, 252, 255, 0,   128, 255, 255, 77, 66, 55, 255};
    for (const std::uint32_t bits : {32u, 24u}) {
        for (const std::uint32_t order : {0u, 1u}) {
            const auto read = ParseXwd(Xwd(3, 2, six, bits, order), &why);
            ASSERT_TRUE(read) << bits << " bits, byte order " << order << ": " << why;
            EXPECT_EQ(read->width, 3u);
            EXPECT_EQ(read->height, 2u);
            EXPECT_EQ(read->rgba, six) << bits << " bits, byte order " << order;
        }
    }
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
    TexturedRectangle swapped_texels = DemoRectangle();
    std::swap(swapped_texels.texels[5], swapped_texels.texels[6]);
    const Case cases[] = {
        {"letterboxed", Window(400, 300, area, DemoFrame(400, 225)), true},
        {"two texels swapped", Window(400, 300, area, DemoFrame(400, 225, swapped_texels)), false},
        {"black: nothing was copied to it", Window(400, 300, {}, {}), false},
        {"stretched over the window", Window(400, 300, stretched, ExpectedFrame(t, 400, 300)),
         false},
        {"another picture", Window(400, 300, area, ExpectedFrame(swapped, 400, 225)), false},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto screen = ParseXwd(Xwd(400, 300, c.window), &why);
        ASSERT_TRUE(screen) << why;
        const std::vector<TexturedRectangle> rectangles = DemoRectangles();
        const Verdict verdict = CheckWindow(t, *screen, rectangles);
        EXPECT_EQ(verdict.passed, c.passes) << c.what << ": " << verdict.reason;
    }
    // A frame of the window's shape (an output wider than the game's,
    // composed at its size) fills it, the game's picture stretched.
    std::string why;
    const auto filled =
        ParseXwd(Xwd(400, 300, Window(400, 300, stretched, DemoFrame(400, 300))), &why);
    ASSERT_TRUE(filled) << why;
    const Verdict wide = CheckWindow(t, *filled, DemoRectangles(), {400, 300});
    EXPECT_TRUE(wide.passed) << wide.reason;
    EXPECT_FALSE(CheckWindow(t, *filled, DemoRectangles()).passed);
}

TEST(FrameCheck, ProgramChecksTheWindowOnTheScreen) {
    TestSupport::TempDir dir;
    const Triangle t = DemoTriangle();
    const auto write_screen = [&](const std::vector<std::uint8_t>& window,
                                  std::uint32_t bits = 32) {
        const std::vector<std::uint8_t> bytes = Xwd(640, 480, window, bits);
        std::ofstream(dir / "screen.xwd", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    // The seconds, and the settings (none here) with what follows them.
    const auto run = [&](const std::string& seconds,
                         const std::vector<std::filesystem::path>& more = {}) {
        std::string command = TARVEX_FRAMECHECK;
        command.append(" --window ").append(dir / "screen.xwd").append(" ").append(seconds);
        if (!more.empty()) {
            command.append(" ").append(dir / "no-settings.ini");
        }
        for (const std::filesystem::path& path : more) {
            command.append(" ").append(path);
        }
        command.append(" > ").append(dir / "verdict.txt");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(""), 1) << "no screen file";
    const Area area = Letterbox(t.width, t.height, 640, 480);
    write_screen(Window(640, 480, area, DemoFrame(area.width, area.height)));
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("30"), 0) << "a window that already shows it is not waited for";
    write_screen(Window(640, 480, area, DemoFrame(area.width, area.height)), 24);
    EXPECT_EQ(run(""), 0) << "a screen of 3-byte pixels";
    write_screen(Window(640, 480, {}, {}));
    EXPECT_EQ(run("0.3"), 1) << "a black window, still black when the time is up";
    EXPECT_EQ(run("-1"), 2);

    // With the program's log and dumps, a window that does not show the
    // frame fails once the held demo's last frame (the last dumped before
    // the hold, presented) is on the screen as dumped, or once the screen
    // stayed the same for 20 s after that present, long before its 120 s;
    // before that (not held, not presented, another picture on the screen
    // for less than 20 s) it is read again until 2 s pass.
    const std::string held = "Frame dump 3 at flip 4\nFrame dump 4 at flip 5\n"
                             "demo: holding the window for the window check\n";
    const std::string presented = "Frame dump 4: frame presented at 100 us\n";
    const std::vector<std::uint8_t> black = Window(area.width, area.height, {}, {});
    const struct {
        const char* what;
        std::string log;
        std::vector<std::uint8_t> dump;
        bool judged_early;
    } cases[] = {
        {"the last frame on the screen",
         "Frame dump 2: frame presented at 9 us\n" + held + presented, black, true},
        {"not held", "Frame dump 4 at flip 5\n" + presented, black, false},
        {"its present not logged", held, black, false},
        {"the frame before it presented", held + "Frame dump 3: frame presented at 90 us\n", black,
         false},
        {"another picture on the screen", held + presented, DemoFrame(area.width, area.height),
         false},
        // A presenter that shows something other than the dump: the screen
        // that stays the same after the last present is the verdict.
        {"another picture that stays", held + presented, DemoFrame(area.width, area.height), true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "dumps");
        std::filesystem::create_directories(dir / "dumps");
        const std::string name = "output_004_" + std::to_string(area.width) + "x" +
                                 std::to_string(area.height) + "_rgba.raw";
        std::ofstream(std::filesystem::path(dir / "dumps") / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.dump.data()),
                   static_cast<std::streamsize>(c.dump.size()));
        std::ofstream(dir / "log.txt") << c.log;
        const auto start = std::chrono::steady_clock::now();
        const int status = run(c.judged_early ? "120" : "2", {dir / "log.txt", dir / "dumps"});
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, 1) << c.what;
        if (c.judged_early) {
            EXPECT_LT(took, 60.0) << c.what;
        } else {
            EXPECT_GE(took, 2.0) << c.what;
        }
    }
}

// The held window's wait on a clock of the test's: each sleep moves the
// time on by what was asked and then writes what the run shows by then
// (the log, the screen), so that a hold that comes late on a loaded
// machine is met the same on every machine. A wrong window ends at once
// when the screen shows the last frame's dump, and after 20 s of the same
// screen counted from the present being seen, never from the start; a
// window whose last present comes after that passes.
TEST(FrameCheck, HeldWindowWaitIsTimedFromTheHold) {
    using namespace std::chrono_literals;
    TestSupport::TempDir dir;
    const Triangle t = SmallTriangle(); // few points: hundreds of reads stay quick
    const Area area = Letterbox(t.width, t.height, 200, 150);
    const std::vector<std::uint8_t> black = Window(200, 150, {}, {});
    const std::vector<std::uint8_t> right =
        Window(200, 150, area, ExpectedFrame(t, area.width, area.height));
    const std::string held = "Frame dump 3 at flip 4\nFrame dump 4 at flip 5\n"
                             "demo: holding the window for the window check\n"
                             "Frame dump 4: frame presented at 100 us\n";
    // What the run shows from a time on: the log, and the screen when one is
    // given.
    struct Shown {
        std::chrono::milliseconds at;
        std::string log;
        std::vector<std::uint8_t> screen;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> dump; // of the last frame
        std::vector<Shown> shown;
        bool passes;
        std::chrono::milliseconds ends_from, ends_before;
    } cases[] = {
        {"the last frame's dump on the screen",
         Window(area.width, area.height, {}, {}),
         {{0ms, held, black}},
         false,
         0ms,
         1s},
        {"the hold 25 s late, the window right 2 s after it",
         ExpectedFrame(t, area.width, area.height),
         {{0ms, "Frame dump 3 at flip 4\n", black}, {25s, held, {}}, {27s, held, right}},
         true,
         27s,
         28s},
        {"the hold 25 s late, the window wrong and the same after it",
         ExpectedFrame(t, area.width, area.height),
         {{0ms, "Frame dump 3 at flip 4\n", black}, {25s, held, {}}},
         false,
         45s,
         46s},
    };
    const HeldRun run{dir / "log.txt", dir / "dumps"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(run.dumps);
        std::filesystem::create_directories(run.dumps);
        const std::string name = "output_004_" + std::to_string(area.width) + "x" +
                                 std::to_string(area.height) + "_rgba.raw";
        std::ofstream(run.dumps / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.dump.data()),
                   static_cast<std::streamsize>(c.dump.size()));
        std::chrono::milliseconds time{0};
        std::size_t next = 0;
        const auto show_until_now = [&] {
            for (; next < c.shown.size() && c.shown[next].at <= time; ++next) {
                std::ofstream(run.log) << c.shown[next].log;
                if (!c.shown[next].screen.empty()) {
                    const std::vector<std::uint8_t> bytes = Xwd(200, 150, c.shown[next].screen);
                    std::ofstream(dir / "screen.xwd", std::ios::binary)
                        .write(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<std::streamsize>(bytes.size()));
                }
            }
        };
        show_until_now();
        const WaitClock clock{[&] { return std::chrono::steady_clock::time_point{time}; },
                              [&](std::chrono::milliseconds pause) {
                                  time += pause;
                                  show_until_now();
                              }};
        const Verdict verdict = WaitForWindow(t, {}, dir / "screen.xwd", 120, {}, {}, &run, clock);
        EXPECT_EQ(verdict.passed, c.passes) << verdict.reason;
        EXPECT_GE(time, c.ends_from);
        EXPECT_LT(time, c.ends_before);
    }
}

// The demo's rectangle lies beside the triangle in every frame, clear of it
// by the sharpening's reach, in blocks of 64 target pixels in the first
// frame (the camera draws back after it: 256 x (1 - frame / 96) a side);
// its texels are opaque and far enough apart that no two could pass for
// each other.
TEST(FrameCheck, DemoRectangleLiesBesideTheTriangle) {
    EXPECT_EQ(DemoRectangle(0).target.x1 - DemoRectangle(0).target.x0, 256.0f);
    EXPECT_EQ(DemoRectangle(0).target.y0, 96.0f);
    const TexturedRectangle r = DemoRectangle();
    ASSERT_EQ(r.size, 4u);
    ASSERT_EQ(r.texels.size(), 16u);
    EXPECT_NEAR(r.target.x1 - r.target.x0, 256.0f * (1.0f - 7.0f / 96.0f), 1e-3f);
    EXPECT_NEAR(r.target.y0, 540.0f - 444.0f * (1.0f - 7.0f / 96.0f), 1e-3f);
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        const Triangle t = DemoTriangle(3.0f, frame);
        const Box rectangle = DemoRectangle(frame).target;
        ASSERT_EQ(t.set_aside.size(), 4u);
        const Box aside = t.set_aside[0];
        EXPECT_EQ(aside.x0, rectangle.x0 - 3.0f);
        EXPECT_EQ(aside.y1, rectangle.y1 + 3.0f);
        // The UI draw's rectangle too, clear of the triangle and of the other.
        EXPECT_EQ(t.set_aside[1].x0, DemoUi().target.x0 - 3.0f);
        EXPECT_TRUE(t.set_aside[1].x0 >= aside.x1 || t.set_aside[1].y0 >= aside.y1);
        // The HUD's gauge, below the UI's rectangle.
        EXPECT_EQ(t.set_aside[2].x0, HudTrack().x0 - 3.0f);
        EXPECT_GE(t.set_aside[2].y0, DemoUi().target.y1);
        const auto target = Rasterise(t);
        // The rectangles' and the gauge's (the object's band, set aside
        // last, takes the triangle's lower corner in some frames).
        for (const Box& box : std::span(t.set_aside).first(3)) {
            ASSERT_GE(box.x0, 0.0f);
            ASSERT_GE(box.y0, 0.0f);
            ASSERT_LE(box.x1, static_cast<float>(t.width));
            ASSERT_LE(box.y1, static_cast<float>(t.height));
            for (auto y = static_cast<std::uint32_t>(box.y0);
                 y < static_cast<std::uint32_t>(box.y1); ++y) {
                for (auto x = static_cast<std::uint32_t>(box.x0);
                     x < static_cast<std::uint32_t>(box.x1); ++x) {
                    ASSERT_EQ(At(target, t.width, x, y), t.background)
                        << x << "," << y << " in frame " << frame;
                }
            }
        }
    }
    for (std::size_t i = 0; i < r.texels.size(); ++i) {
        EXPECT_EQ(r.texels[i][3], 255) << i;
        for (std::size_t j = i + 1; j < r.texels.size(); ++j) {
            int apart = 0;
            for (int c = 0; c < 3; ++c) {
                apart = std::max(apart, std::abs(int{r.texels[i][c]} - int{r.texels[j][c]}));
            }
            EXPECT_GT(apart, 2 * 6) << i << " and " << j;
        }
    }
}

// The blocks' verdicts at the target's size, stretched to a square and
// shrunk, on pictures made here: each block's middle half must hold its
// texel's colour within the tolerance.
TEST(FrameCheck, TexturedRectangleVerdicts) {
    const Triangle t = DemoTriangle();
    const TexturedRectangle r = DemoRectangle();
    TexturedRectangle swapped = r;
    std::swap(swapped.texels[5], swapped.texels[6]);
    TexturedRectangle half_block = r;
    half_block.target.x0 += 32.0f;
    half_block.target.x1 += 32.0f;
    TexturedRectangle eighth_block = r;
    eighth_block.target.y0 += 8.0f;
    eighth_block.target.y1 += 8.0f;
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::vector<std::uint8_t> rgba;
        bool passes;
    };
    const auto off_by = [](std::vector<std::uint8_t> rgba, int step) {
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            if (i % 4 != 3) {
                rgba[i] =
                    static_cast<std::uint8_t>(rgba[i] < 128 ? rgba[i] + step : rgba[i] - step);
            }
        }
        return rgba;
    };
    std::vector<std::uint8_t> transparent = DemoFrame(1080, 1080);
    for (std::size_t i = 3; i < transparent.size(); i += 4) {
        transparent[i] = 0;
    }
    const Case cases[] = {
        {"matching", 1920, 1080, DemoFrame(1920, 1080), true},
        {"matching square", 1080, 1080, DemoFrame(1080, 1080), true},
        {"matching small", 640, 360, DemoFrame(640, 360), true},
        {"off by the tolerance", 1920, 1080, off_by(DemoFrame(1920, 1080), 3), true},
        {"off by more than the tolerance", 1920, 1080, off_by(DemoFrame(1920, 1080), 4), false},
        {"shifted an eighth of a block", 1080, 1080, DemoFrame(1080, 1080, eighth_block), true},
        {"shifted half a block", 1080, 1080, DemoFrame(1080, 1080, half_block), false},
        {"two texels swapped", 1080, 1080, DemoFrame(1080, 1080, swapped), false},
        {"no rectangle", 1920, 1080, ExpectedFrame(t, 1920, 1080), false},
        {"alpha 0", 1080, 1080, transparent, false},
        {"too small for a sample point", 16, 9, DemoFrame(16, 9), false},
        {"no pixels", 1920, 1080, {}, false},
    };
    for (const Case& c : cases) {
        const Picture picture{c.width, c.height, c.rgba};
        const int tolerance = Tolerance(t, DumpName{0, c.width, c.height, true});
        const Verdict verdict =
            CheckTexturedRectangle(picture, ToFrame(t, r.target, c.width, c.height), r, tolerance);
        EXPECT_EQ(verdict.passed, c.passes) << c.what << ": " << verdict.reason;
        if (c.passes) {
            // At least the middle half of every block, a pixel or more each.
            const float block = 64.0f * static_cast<float>(c.width) / 1920.0f *
                                (64.0f * static_cast<float>(c.height) / 1080.0f);
            EXPECT_GE(verdict.points, static_cast<unsigned>(16.0f * block / 4.0f * 0.8f)) << c.what;
        }
    }
}

// The demo's frame holds the rectangle where the triangle check would find
// background: the check leaves that area (grown by the sharpening's reach)
// to the rectangle's own check, and finds the frame wrong without it.
TEST(FrameCheck, TriangleCheckLeavesTheRectangleToItsOwnCheck) {
    Triangle t = DemoTriangle();
    for (const auto& [width, height] : {std::pair{1920u, 1080u}, std::pair{1080u, 1080u}}) {
        const DumpName name{0, width, height, true};
        const std::vector<std::uint8_t> frame = Bgra(DemoFrame(width, height));
        const Verdict verdict = CheckFrame(t, name, frame, Tolerance(t, name));
        EXPECT_TRUE(verdict.passed) << width << "x" << height << ": " << verdict.reason;
        Triangle without = t;
        without.set_aside.clear();
        EXPECT_FALSE(CheckFrame(without, name, frame, Tolerance(t, name)).passed)
            << width << "x" << height;
    }
}

// A dump read back as RGBA whatever its channel order; a size that is not
// the name's gives nothing.
TEST(FrameCheck, ReadPictureGivesRgba) {
    TestSupport::TempDir dir;
    const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto bgra = ReadPicture(write("output_001_2x1_bgra.raw", Bgra(rgba)));
    ASSERT_TRUE(bgra);
    EXPECT_EQ(bgra->width, 2u);
    EXPECT_EQ(bgra->height, 1u);
    EXPECT_EQ(bgra->rgba, rgba);
    const auto as_is = ReadPicture(write("output_002_2x1_rgba.raw", rgba));
    ASSERT_TRUE(as_is);
    EXPECT_EQ(as_is->rgba, rgba);
    EXPECT_FALSE(ReadPicture(write("output_003_2x2_rgba.raw", rgba)));
    EXPECT_FALSE(ReadPicture(write("display_004_2x1_rgba.raw", rgba)));
}

// The moving object's place in each frame comes from demo/scene.h: its top
// left moves 24 target pixels a frame from (200, 996), under a projection
// scale of 1 - frame / 96 about the target's centre, below the triangle
// of its own frame (which the same projection moves); the band it crosses
// is left to the object's own check.
TEST(FrameCheck, DemoObjectMovesByItsStep) {
    const Square first = DemoObject(0);
    EXPECT_EQ(first.target.x0, 200.0f);
    EXPECT_EQ(first.target.y0, 996.0f);
    EXPECT_EQ(first.target.x1, 264.0f);
    EXPECT_EQ(first.target.y1, 1060.0f);
    const float p = 1.0f - 3.0f / 96.0f;
    const Square fourth = DemoObject(3);
    EXPECT_FLOAT_EQ(fourth.target.x0, 960.0f + (272.0f / 960.0f - 1.0f) * p * 960.0f);
    EXPECT_FLOAT_EQ(fourth.target.y1, 540.0f + (1060.0f / 540.0f - 1.0f) * p * 540.0f);
    EXPECT_FLOAT_EQ(DemoLowerEdge(3), 540.0f + 438.75f * p);
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        EXPECT_GE(DemoObject(frame).target.y0, DemoLowerEdge(frame) + 6.0f)
            << "below the triangle in frame " << frame;
    }
    const Box band = DemoObjectBand();
    EXPECT_LE(band.y1, 1080.0f);
    EXPECT_LE(band.x0, first.target.x0 - 3.0f);
    EXPECT_GE(band.x1, DemoObject(DemoFrames() - 1).target.x1 + 3.0f);
}

// The lower edge's check: each frame's own picture holds the edge where the
// frame's camera puts it, at 1920x1080 and stretched to 2560x1440; the
// picture of the frame before (the camera one step back) and a flat
// background (no edge) fail; the same in the mask view.
TEST(FrameCheck, LowerEdgeFollowsTheCamera) {
    const Triangle t = DemoTriangle();
    for (const auto& [width, height] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
        for (const int frame : {1, DemoFrames() - 1}) {
            const Picture own{width, height,
                              ExpectedFrame(FrameCheck::DemoFrame(frame), width, height)};
            const Verdict verdict = CheckLowerEdge(t, own, RenderedLowerEdge(frame, 1080));
            EXPECT_TRUE(verdict.passed) << width << " frame " << frame << ": " << verdict.reason;
            const Picture before{width, height,
                                 ExpectedFrame(FrameCheck::DemoFrame(frame - 1), width, height)};
            EXPECT_FALSE(CheckLowerEdge(t, before, RenderedLowerEdge(frame, 1080)).passed)
                << width << " frame " << frame;
        }
        Triangle empty = DemoTriangle();
        empty.xy = {};
        const Picture flat{width, height, ExpectedFrame(empty, width, height)};
        EXPECT_FALSE(CheckLowerEdge(t, flat, RenderedLowerEdge(0, 1080)).passed);
    }
    // The mask view's dimmed picture: its quarter-sized step is an edge,
    // still at the frame's own place only, and a flat one is none.
    Triangle dimmed = DemoTriangle();
    dimmed.mask_view = true;
    const auto shown = [&](int frame) {
        Triangle picture = FrameCheck::DemoFrame(frame);
        picture.mask_view = true;
        return Picture{1920, 1080, ExpectedFrame(picture, 1920, 1080)};
    };
    const int last = DemoFrames() - 1;
    const Verdict verdict = CheckLowerEdge(dimmed, shown(last), RenderedLowerEdge(last, 1080));
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_FALSE(CheckLowerEdge(t, shown(last), RenderedLowerEdge(last, 1080)).passed)
        << "a full-bright step asked of the dimmed picture";
    EXPECT_FALSE(CheckLowerEdge(dimmed, shown(last - 1), RenderedLowerEdge(last, 1080)).passed);
    Triangle empty = dimmed;
    empty.xy = {};
    EXPECT_FALSE(CheckLowerEdge(dimmed, Picture{1920, 1080, ExpectedFrame(empty, 1920, 1080)},
                                RenderedLowerEdge(last, 1080))
                     .passed);
}

// The object check: the frame's own picture passes; the object of another
// frame (one step away), one two frame pixels off, or none at all fail.
TEST(FrameCheck, ObjectCheckHoldsTheObjectToItsPlace) {
    const Triangle t = DemoTriangle();
    for (const auto& [width, height] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
        const Picture picture{width, height,
                              ExpectedFrame(FrameCheck::DemoFrame(3), width, height)};
        const Verdict verdict = CheckObject(t, picture, DemoObject(3));
        EXPECT_TRUE(verdict.passed) << verdict.reason;
        EXPECT_FALSE(CheckObject(t, picture, DemoObject(4)).passed);
        Triangle shifted = FrameCheck::DemoFrame(3);
        const float two = 2.0f * 1920.0f / static_cast<float>(width);
        shifted.squares[0].target.x0 += two;
        shifted.squares[0].target.x1 += two;
        const Picture off{width, height, ExpectedFrame(shifted, width, height)};
        EXPECT_FALSE(CheckObject(t, off, DemoObject(3)).passed);
        const Picture none{width, height, ExpectedFrame(t, width, height)};
        EXPECT_FALSE(CheckObject(t, none, DemoObject(3)).passed);
    }
}

// The UI drawn at the frame's size is sharp to 4 pixels from each block's
// edges; the same blocks 6 pixels off are not.
TEST(FrameCheck, UiIsSharpAtTheFramesSize) {
    const Triangle t = DemoTriangle();
    const TexturedRectangle ui = DemoUi();
    Picture picture{2560, 1440, ExpectedFrame(t, 2560, 1440)};
    const Box in_frame = ToFrame(t, ui.target, 2560, 1440);
    PaintRectangle(picture.rgba, 2560, in_frame, ui);
    const Verdict sharp = CheckSharpTexturedRectangle(picture, in_frame, ui, 6, 0.5f);
    EXPECT_TRUE(sharp.passed) << sharp.reason;
    Picture moved{2560, 1440, ExpectedFrame(t, 2560, 1440)};
    const Box off{in_frame.x0 + 1.0f, in_frame.y0, in_frame.x1 + 1.0f, in_frame.y1};
    PaintRectangle(moved.rgba, 2560, off, ui);
    EXPECT_FALSE(CheckSharpTexturedRectangle(moved, in_frame, ui, 6, 0.5f).passed);
    // Drawn at 1920x1080 and stretched (bilinear) to 2560x1440: the edges
    // blur over more than a pixel.
    std::vector<std::uint8_t> small = ExpectedFrame(t, 1920, 1080);
    PaintRectangle(small, 1920, ui.target, ui);
    Picture stretched{2560, 1440, std::vector<std::uint8_t>(std::size_t{2560} * 1440 * 4)};
    for (std::uint32_t y = 0; y < 1440; ++y) {
        const float v = (float(y) + 0.5f) * 1080.0f / 1440.0f - 0.5f;
        const auto y0 = std::uint32_t(std::max(0.0f, std::floor(v)));
        const float fy = std::clamp(v - float(y0), 0.0f, 1.0f);
        for (std::uint32_t x = 0; x < 2560; ++x) {
            const float u = (float(x) + 0.5f) * 1920.0f / 2560.0f - 0.5f;
            const auto x0 = std::uint32_t(std::max(0.0f, std::floor(u)));
            const float fx = std::clamp(u - float(x0), 0.0f, 1.0f);
            for (std::uint32_t c = 0; c < 4; ++c) {
                const auto px = [&](std::uint32_t xx, std::uint32_t yy) {
                    return float(
                        small[(std::size_t{std::min(yy, 1079u)} * 1920 + std::min(xx, 1919u)) * 4 +
                              c]);
                };
                const float top = px(x0, y0) * (1 - fx) + px(x0 + 1, y0) * fx;
                const float bottom = px(x0, y0 + 1) * (1 - fx) + px(x0 + 1, y0 + 1) * fx;
                stretched.rgba[(std::size_t{y} * 2560 + x) * 4 + c] =
                    std::uint8_t(std::lround(top * (1 - fy) + bottom * fy));
            }
        }
    }
    EXPECT_FALSE(CheckSharpTexturedRectangle(stretched, in_frame, ui, 6, 0.5f).passed)
        << "a UI drawn at render size and stretched";
    EXPECT_TRUE(CheckSharpTexturedRectangle(stretched, in_frame, ui, 6, 4.0f).passed)
        << "4 pixels inside the blocks do not see the stretch";
    EXPECT_TRUE(CheckTexturedRectangle(moved, in_frame, ui, 6).passed)
        << "the middle halves alone do not see it";
}

// The veil of demo/scene.h blended over the background (alpha 128 of
// 255, white), and the mask view's picture worked by hand: before (16, 32,
// 64), after (136.0, 143.9, 159.9) of 255; the change 120.0 / 159.9 = 0.75
// is the mask, so red 4 x 0.75 (255 once stored) and green and blue a
// quarter of the veiled colour x (1 - 0.75): 9 and 10; a quarter of the background
// elsewhere. A picture without the mask fails the mask view's check, and
// the plain check fails the mask view.
TEST(FrameCheck, VeilIsBlendedAndTheMaskViewShowsIt) {
    Triangle t = DemoTriangle();
    ASSERT_EQ(t.veils.size(), 1u);
    const Box veil = t.veils.front().target;
    const auto x = static_cast<std::uint32_t>((veil.x0 + veil.x1) / 2.0f);
    const auto y = static_cast<std::uint32_t>((veil.y0 + veil.y1) / 2.0f);
    const auto plain = Rasterise(t);
    const Rgba veiled = At(plain, t.width, x, y);
    EXPECT_NEAR(veiled[0], 136, 1);
    EXPECT_NEAR(veiled[1], 144, 1);
    EXPECT_NEAR(veiled[2], 160, 1);
    EXPECT_EQ(veiled[3], 255);
    EXPECT_EQ(At(plain, t.width, x, std::uint32_t(veil.y1) + 4), t.background);
    t.mask_view = true;
    const auto view = Rasterise(t);
    const Rgba red = At(view, t.width, x, y);
    EXPECT_EQ(red[0], 255);
    EXPECT_NEAR(red[1], 9, 1);
    EXPECT_NEAR(red[2], 10, 1);
    EXPECT_EQ(At(view, t.width, x, std::uint32_t(veil.y1) + 4), (Rgba{4, 8, 16, 255}));
    EXPECT_EQ(MaskViewColour(t.background), (Rgba{4, 8, 16, 255}));
    const DumpName name{0, 1920, 1080, false};
    Triangle shown = FrameCheck::DemoFrame(DemoFrames() - 1);
    shown.mask_view = true;
    EXPECT_FALSE(
        CheckFrame(shown, name, ExpectedFrame(FrameCheck::DemoFrame(DemoFrames() - 1), 1920, 1080))
            .passed)
        << "no mask where the view asks for one";
    Triangle no_veil = shown;
    no_veil.veils.clear();
    no_veil.veils.push_back({{0.0f, 0.0f, 1.0f, 1.0f}, {255, 255, 255, 128}});
    EXPECT_FALSE(CheckFrame(shown, name, ExpectedFrame(no_veil, 1920, 1080)).passed)
        << "the scene dimmed, but no mask where the veil is";
    const Verdict right = CheckFrame(shown, name, ExpectedFrame(shown, 1920, 1080));
    EXPECT_TRUE(right.passed) << right.reason;
    // The settings' terms: a threshold above the veil's change leaves no
    // mask, so the veil is only dimmed; a maximum of 0.1 leaves it faint.
    const RunSettings high = ParseSettings("reactive_threshold=0.8\nreactive_max=0.1\n");
    EXPECT_EQ(high.reactive_terms, (std::array<float, 3>{1.0f, 0.8f, 0.1f}));
    // Text that is no number keeps the key's default, as the program reads it.
    EXPECT_EQ(ParseSettings("reactive_scale=nan\n").reactive_terms[0], 1.0f);
    EXPECT_EQ(ParseSettings("reactive_scale=40\n").reactive_terms[0], 16.0f);
    t.mask_terms = high.reactive_terms;
    EXPECT_EQ(At(Rasterise(t), t.width, x, y), MaskViewColour(veiled));
    t.mask_terms = {1.0f, 0.2f, 0.1f};
    EXPECT_NEAR(At(Rasterise(t), t.width, x, y)[0], 133, 1) << "red 4 x 0.1 + 0.9 x 136 / 4";
}

// The veil's draw does not read the camera block, so the camera moves the
// triangle under a veil that stays put, above the triangle's apex in every
// frame. Each frame's picture, veiled and in the mask view, passes as that
// frame and fails as the last (the triangle's edges moved), and its veil is
// red in the mask view whichever frame it is.
TEST(FrameCheck, VeilStaysPutWhileTheCameraMovesTheTriangle) {
    const DumpName name{0, 1920, 1080, false};
    Triangle last = FrameCheck::DemoFrame(LastDemoFrame);
    last.mask_view = true;
    ASSERT_EQ(last.veils.size(), 1u);
    const Box put = last.veils.front().target;
    EXPECT_EQ(put.x0, 600.0f);
    EXPECT_EQ(put.y1, 72.0f);
    for (const int frame : {0, 3, LastDemoFrame}) {
        Triangle t = FrameCheck::DemoFrame(frame);
        ASSERT_EQ(t.veils.size(), 1u);
        const Box veil = t.veils.front().target;
        EXPECT_EQ(veil.x0, put.x0);
        EXPECT_EQ(veil.y0, put.y0);
        EXPECT_EQ(veil.x1, put.x1);
        EXPECT_EQ(veil.y1, put.y1);
        EXPECT_LT(veil.y1 + t.reach, t.xy[0][1]) << "frame " << frame;
        t.mask_view = true;
        const auto picture = ExpectedFrame(t, 1920, 1080);
        const Rgba middle = At(picture, 1920, 960, 48);
        EXPECT_EQ(middle[0], 255) << "frame " << frame;
        EXPECT_NEAR(middle[1], 9, 1) << "frame " << frame;
        const Verdict own = CheckFrame(t, name, picture);
        EXPECT_TRUE(own.passed) << "frame " << frame << ": " << own.reason;
        if (frame != LastDemoFrame) {
            EXPECT_FALSE(CheckFrame(last, name, picture).passed)
                << "frame " << frame << " passes as the last";
        }
    }
    EXPECT_NE(DemoTriangle(3.0f, 0).xy[1][1], DemoTriangle().xy[1][1]);
}

// The settings file as run-demo.sh writes it, and what it makes the run
// show.
TEST(FrameCheck, SettingsDecideWhatRuns) {
    const RunSettings defaults = ParseSettings("");
    EXPECT_EQ(defaults.upscaler, 1);
    EXPECT_EQ(RenderSize(defaults), (std::array<std::uint32_t, 2>{1920, 1080}));
    EXPECT_FALSE(FrameGenerationRuns(ParseSettings("frame_generation=fsr\n")))
        << "no upscaled frame to capture at the game's own size";
    const RunSettings fg =
        ParseSettings("output_res=2560x1440\nupscaler=fsr3\npreset=1\nframe_generation=fsr\n");
    EXPECT_EQ(RenderSize(fg), (std::array<std::uint32_t, 2>{1706, 960}));
    EXPECT_TRUE(FrameGenerationRuns(fg));
    EXPECT_EQ(RenderSize(ParseSettings("output_res=1280x720\npreset=1\n")),
              (std::array<std::uint32_t, 2>{854, 480}));
    const RunSettings off = ParseSettings("output_res=2560x1440\nupscaler=off\npreset=3\n"
                                          "frame_generation=fsr\n");
    EXPECT_EQ(off.upscaler, 0);
    EXPECT_EQ(RenderSize(off), (std::array<std::uint32_t, 2>{2560, 1440}));
    EXPECT_FALSE(FrameGenerationRuns(off));
    EXPECT_EQ(RenderSize(ParseSettings("output_res=2560x1440\nupscaler=taa\npreset=1\n")),
              (std::array<std::uint32_t, 2>{2560, 1440}))
        << "TAA takes no preset";
    // The demo's frames: 0 (its camera dropped at the upscaler's start), 1
    // (no pair), 4 (bad camera) and 5 (no pair) are not upscaled; a
    // generated frame comes before each upscaled frame after an upscaled one.
    EXPECT_EQ(UpscaledFrames(), (std::vector<int>{2, 3, 6, 7}));
    EXPECT_EQ(GeneratedFrames(), (std::vector<int>{3, 7}));
    // The reactive mask is shown where the upscale is merged into the scene
    // (the game's own output size) by a mode that builds one.
    EXPECT_TRUE(ShowsReactiveMask(ParseSettings("reactive=1\ndebug_view=1\n")));
    EXPECT_TRUE(ShowsReactiveMask(ParseSettings("reactive=1\ndebug_view=1\npreset=2\n")));
    EXPECT_FALSE(ShowsReactiveMask(ParseSettings("debug_view=1\n"))) << "no mask built";
    EXPECT_FALSE(ShowsReactiveMask(ParseSettings("reactive=1\n"))) << "not asked to show it";
    EXPECT_FALSE(ShowsReactiveMask(ParseSettings("reactive=1\ndebug_view=2\n")));
    EXPECT_FALSE(ShowsReactiveMask(ParseSettings("reactive=1\ndebug_view=1\nupscaler=taa\n")));
    EXPECT_FALSE(ShowsReactiveMask(ParseSettings("reactive=1\ndebug_view=1\nupscaler=off\n")));
    EXPECT_FALSE(ShowsReactiveMask(
        ParseSettings("reactive=1\ndebug_view=1\noutput_res=2560x1440\npreset=1\n")))
        << "a scaled output merges nothing";
}

// A switch that overrides a setting, set for the scope; it was not set
// before.
class Switch {
public:
    Switch(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Switch() { unsetenv(name_); }
    Switch(const Switch&) = delete;
    Switch& operator=(const Switch&) = delete;

private:
    const char* name_;
};

// A run's settings are its file with the program's switches over it, as
// the program reads them: TARVEX_FRAME_GENERATION turns frame generation
// on at a scaled output, TARVEX_UPSCALER=off switches the upscaler (and so
// frame generation) off, TARVEX_UPSCALE_PRESET sets the render size.
TEST(FrameCheck, SwitchesOverrideTheSettingsFile) {
    for (const char* name : {"TARVEX_UPSCALER", "TARVEX_FRAME_GENERATION", "TARVEX_UPSCALE_PRESET",
                             "TARVEX_REACTIVE"}) {
        ASSERT_EQ(std::getenv(name), nullptr) << name << " is set in the test's environment";
    }
    TestSupport::TempDir dir;
    const std::string file = dir / "settings.ini";
    std::ofstream(file) << "output_res=2560x1440\nframe_generation=off\n";
    EXPECT_FALSE(FrameGenerationRuns(ReadRunSettings(file.c_str())));
    {
        const Switch fg{"TARVEX_FRAME_GENERATION", "fsr"};
        const RunSettings on = ReadRunSettings(file.c_str());
        EXPECT_TRUE(FrameGenerationRuns(on));
        EXPECT_EQ(RenderSize(on), (std::array<std::uint32_t, 2>{2560, 1440}));
        const Switch preset{"TARVEX_UPSCALE_PRESET", "1"};
        EXPECT_EQ(RenderSize(ReadRunSettings(file.c_str())),
                  (std::array<std::uint32_t, 2>{1706, 960}));
        const Switch off{"TARVEX_UPSCALER", "off"};
        const RunSettings upscaler_off = ReadRunSettings(file.c_str());
        EXPECT_EQ(upscaler_off.upscaler, 0);
        EXPECT_FALSE(FrameGenerationRuns(upscaler_off));
        EXPECT_TRUE(upscaler_off.frame_generation) << "asked for, so its status line is expected";
    }
    {
        // Without a file: the defaults and the switches.
        const Switch reactive{"TARVEX_REACTIVE", "1"};
        const RunSettings defaults = ReadRunSettings(nullptr);
        EXPECT_TRUE(defaults.reactive);
        EXPECT_EQ(defaults.output_width, 1920u);
    }
    // The program's own reading of values, not a second one: "true" is no
    // number, so it leaves reactive off; an output size the settings do not
    // offer leaves the default.
    EXPECT_FALSE(ParseSettings("reactive=true\n").reactive);
    EXPECT_EQ(ParseSettings("output_res=1234x567\n").output_width, 1920u);
}

// The lines that show each layer ran, as the program prints them, against
// what the settings ask for.
TEST(FrameCheck, LayerLinesFollowTheSettings) {
    const std::string camera = "Camera motion: scene render size 1920x1080\n";
    const std::string native = "Upscaler: FSR 3 context 1920x1080 -> 1920x1080 (HDR scene "
                               "color), 33.2 MB\n";
    const std::string scaled = "Upscaler: FSR 3 context 1706x960 -> 2560x1440 (LDR), 33.2 MB\n";
    const std::string raster = "Scene resolution: raster 1706x960, half-resolution targets "
                               "853x480, UI 2560x1440 (live)\n";
    const std::string motion_on = "Object motion: on (4194304 vertices per frame)\n";
    const std::string motion = "Object motion: first draw with motion (4 vertices, positions "
                               "of the previous frame found)\n";
    const auto upscaled = [](const std::string& pass, const std::string& sizes) {
        std::string lines;
        for (const int frame : UpscaledFrames()) {
            lines += "Frame dump " + std::to_string(100 + frame) + ": upscaled by " + pass + " " +
                     sizes + "\n";
        }
        return lines;
    };
    const std::string native_frames = upscaled("FSR 3.1", "1920x1080 -> 1920x1080");
    const std::string scaled_frames = upscaled("FSR 3.1", "1706x960 -> 2560x1440");
    const std::string fg_line = "FG: FSR 3.1 frame generation 1706x960 -> 2560x1440\n";
    const std::string no_upscaler = "FG: status FSR FG 2x, inactive (no upscaler)\n";
    const std::string at_game_size = "FG: status FSR FG 2x, inactive (output at the game's size)\n";
    const std::string at_1440 = "output_res=2560x1440\nupscaler=fsr3\npreset=1\n";
    const std::string in_force = "Output resolution: 2560x1440 (live)\n";
    const struct {
        std::string settings;
        std::string log;
        bool passes;
    } cases[] = {
        {"", camera + native + native_frames, true},
        {"", native + native_frames, false},
        {"", camera + native_frames, false},
        {"", camera + native, false},                               // no upscale line per frame
        {"", camera + native + native_frames + no_upscaler, false}, // FG off: no FG line
        {"upscaler=off\n", camera, true},
        {"upscaler=off\n", camera + native, false},
        {"upscaler=taa\n", camera + native + native_frames, false}, // FSR 3.1 ran, not TAA
        {"upscaler=taa\n",
         camera + "TAA: context 1920x1080 -> 1920x1080 (x), no FSR model\n" +
             upscaled("TAA", "1920x1080 -> 1920x1080"),
         true},
        // Asked for without an upscaled frame: a short run may end before
        // the status is said, but what is said says why, and no context.
        {"frame_generation=fsr\n", camera + native + native_frames, true},
        {"frame_generation=fsr\n", camera + native + native_frames + at_game_size, true},
        {"frame_generation=fsr\n", camera + native + native_frames + no_upscaler, false},
        {"upscaler=off\nframe_generation=fsr\n", camera + no_upscaler, true},
        {"upscaler=off\nframe_generation=fsr\n", camera + at_game_size, false},
        {"frame_generation=fsr\n",
         camera + native + native_frames + "FG: status FSR FG 2x, inactive (skipping)\n", false},
        {"frame_generation=fsr\n", camera + native + native_frames + no_upscaler + fg_line, false},
        // A value frame generation does not take: the warning (naming the
        // key or the switch), then no frame generation.
        {"frame_generation=maybe\n",
         camera + native + native_frames + "FG: invalid frame_generation=maybe, off\n", true},
        {"", camera + native + native_frames + "FG: invalid TARVEX_FRAME_GENERATION=yes, off\n",
         true},
        {"frame_generation=maybe\n",
         camera + native + native_frames + "FG: invalid frame_generation=maybe, off\n" +
             no_upscaler,
         false},
        {"frame_generation=maybe\n",
         camera + native + native_frames + "FG: invalid frame_generation=maybe, off\n" + fg_line,
         false},
        {at_1440, camera + scaled + scaled_frames, false}, // no scene resolution line
        {at_1440, camera + raster + scaled + scaled_frames, true},
        {at_1440, camera + raster + native + native_frames, false}, // wrong sizes
        {at_1440 + "upscaler=dlss\n", camera + raster + scaled + scaled_frames,
         true}, // DLSS falls back to FSR 3.1 here
        {at_1440 + "frame_generation=fsr\n", camera + raster + scaled + scaled_frames, false},
        {at_1440 + "frame_generation=fsr\n", camera + raster + scaled + scaled_frames + fg_line,
         true},
        {"output_res=3840x2160\npreset=3\n",
         camera + "Upscaler: FSR 3 context 1920x1080 -> 3840x2160 (x), 1 MB\n" +
             upscaled("FSR 3.1", "1920x1080 -> 3840x2160"),
         true}, // rendered at the game's own size: no proxies
        {"", motion_on + camera + native + native_frames, false},
        {"", motion_on + camera + native + native_frames + motion, true},
        {"object_motion=0\n", motion_on + camera + native + native_frames, true},
        // The reactive mask's first snapshot, in the frame drawn before the
        // settings come into force, makes a context at the game's own size;
        // the settings' context replaces it. Made later, or upscaling a
        // frame, it is wrong.
        {at_1440 + "reactive=1\n", camera + native + in_force + raster + scaled + scaled_frames,
         true},
        {at_1440 + "reactive=1\n", camera + in_force + native + raster + scaled + scaled_frames,
         false},
        {at_1440 + "reactive=1\n", camera + raster + scaled + in_force + native + scaled_frames,
         false}, // the settings' context replaced by the first frame's
        {at_1440 + "reactive=1\n",
         camera + native + in_force + raster + scaled + scaled_frames +
             "Frame dump 100: upscaled by FSR 3.1 1920x1080 -> 1920x1080\n",
         false}, // frame 0 is not upscaled
    };
    // The verdict names the passes that ran.
    EXPECT_EQ(PassesRun(ParseSettings("upscaler=taa\n"), ""),
              "TAA, then the presenter's sharpening (FSR EASU and RCAS)");
    EXPECT_EQ(PassesRun(ParseSettings(""), ""),
              "FSR 3.1, then the presenter's sharpening (FSR EASU and RCAS)");
    EXPECT_EQ(PassesRun(ParseSettings("upscaler=off\n"), ""),
              "the presenter's sharpening (FSR EASU and RCAS)");
    for (const auto& c : cases) {
        EXPECT_EQ(LayerProblem(c.log, ParseSettings(c.settings), 100).empty(), c.passes)
            << c.settings << "---\n"
            << c.log << "---\n"
            << LayerProblem(c.log, ParseSettings(c.settings), 100);
    }
}

// A generated frame between two of the demo's frames: the object and the
// triangle (which the camera moves) halfway, still parts as both real
// frames and the real frame's HUD pass; the object where the real frame has
// it, the triangle where either real frame has it, a 50/50 blend of the two
// real frames, a still part changed or a HUD one pixel off fail.
TEST(FrameCheck, GeneratedFrameHoldsTheObjectHalfwayAndTheHud) {
    const Triangle t = DemoTriangle();
    const TexturedRectangle ui = DemoUi();
    const std::uint32_t w = 2560, h = 1440;
    const Triangle camera_before = DemoTriangle(3.0f, 2);
    const Triangle camera_after = DemoTriangle(3.0f, 3);
    Triangle camera_halfway = camera_after;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 2; ++c) {
            camera_halfway.xy[i][c] = (camera_before.xy[i][c] + camera_after.xy[i][c]) / 2.0f;
        }
    }
    const auto picture = [&](const Box& object, const Triangle* triangle = nullptr) {
        const Box before = DemoObject(2).target;
        const Box after = DemoObject(3).target;
        const bool real_before = triangle == nullptr && object.x0 == before.x0;
        const bool real_after = triangle == nullptr && object.x0 == after.x0;
        Triangle scene = triangle != nullptr ? *triangle
                         : real_before       ? camera_before
                         : real_after        ? camera_after
                                             : camera_halfway;
        scene.squares.push_back({object, DemoObject(0).rgba});
        Picture p{w, h, ExpectedFrame(scene, w, h)};
        PaintRectangle(p.rgba, w, ToFrame(t, ui.target, w, h), ui);
        return p;
    };
    const Box before = DemoObject(2).target;
    const Box after = DemoObject(3).target;
    const Box halfway{(before.x0 + after.x0) / 2, (before.y0 + after.y0) / 2,
                      (before.x1 + after.x1) / 2, (before.y1 + after.y1) / 2};
    const Picture first = picture(before);
    const Picture real = picture(after);
    const Verdict verdict = CheckGenerated(t, picture(halfway), first, real, 3, 4.0f / 3.0f);
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_FALSE(CheckGenerated(t, picture(after), first, real, 3, 4.0f / 3.0f).passed);
    EXPECT_FALSE(CheckGenerated(t, picture(before), first, real, 3, 4.0f / 3.0f).passed);
    // At render pixels of 3 picture pixels the real frames' sides lie on
    // their lines, up to 1.5 off, and the generated frame is held as they are.
    const struct {
        float shift, edge;
        bool passes;
    } shifted[] = {{1.5f, 3.0f, true}, {1.5f, 4.0f / 3.0f, false}, {2.5f, 3.0f, false}};
    for (const auto& c : shifted) {
        const float by = c.shift * 1920.0f / float(w);
        const Box off{halfway.x0 + by, halfway.y0, halfway.x1 + by, halfway.y1};
        const Verdict v = CheckGenerated(t, picture(off), first, real, 3, c.edge);
        EXPECT_EQ(v.passed, c.passes) << c.shift << " at " << c.edge << ": " << v.reason;
    }
    // The object halfway, the static scene where a real frame has it (no
    // camera motion).
    for (const Triangle* still : {&camera_before, &camera_after}) {
        const Verdict unmoved =
            CheckGenerated(t, picture(halfway, still), first, real, 3, 4.0f / 3.0f);
        EXPECT_FALSE(unmoved.passed);
        EXPECT_NE(unmoved.reason.find("lower edge"), std::string::npos) << unmoved.reason;
    }
    Picture blend = first;
    for (std::size_t i = 0; i < blend.rgba.size(); ++i) {
        blend.rgba[i] = std::uint8_t((first.rgba[i] + real.rgba[i] + 1) / 2);
    }
    EXPECT_FALSE(CheckGenerated(t, blend, first, real, 3, 4.0f / 3.0f).passed);
    // A half-bright ghost beside the object, the size of a real frame's step.
    Picture ghost = picture(halfway);
    const Box square = ToFrame(t, halfway, w, h);
    for (std::uint32_t y = std::uint32_t(square.y0) + 8; y < std::uint32_t(square.y1) - 8; ++y) {
        for (std::uint32_t x = std::uint32_t(square.x1) + 4; x < std::uint32_t(square.x1) + 20;
             ++x) {
            std::copy_n(blend.rgba.begin() + std::ptrdiff_t((std::size_t{y} * w + x) * 4), 3,
                        ghost.rgba.begin() + std::ptrdiff_t((std::size_t{y} * w + x) * 4));
        }
    }
    const Verdict ghosted = CheckGenerated(t, ghost, first, real, 3, 4.0f / 3.0f);
    EXPECT_FALSE(ghosted.passed);
    EXPECT_NE(ghosted.reason.find("neither the object's colour nor the background's"),
              std::string::npos)
        << ghosted.reason;
    // A faint one: 20 from the background in each channel passes as
    // background, 30 does not.
    for (const auto& [lift, passes] : {std::pair{20, true}, std::pair{30, false}}) {
        Picture faint = picture(halfway);
        for (std::uint32_t y = std::uint32_t(square.y0) + 8; y < std::uint32_t(square.y1) - 8;
             ++y) {
            for (std::uint32_t x = std::uint32_t(square.x1) + 4; x < std::uint32_t(square.x1) + 20;
                 ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    faint.rgba[(std::size_t{y} * w + x) * 4 + c] =
                        std::uint8_t(t.background[c] + lift);
                }
            }
        }
        const Verdict verdict = CheckGenerated(t, faint, first, real, 3, 4.0f / 3.0f);
        EXPECT_EQ(verdict.passed, passes) << lift << ": " << verdict.reason;
    }
    // The UI's blocks and the HUD's gauge, one pixel off each.
    for (const Box& area : {ui.target, HudTrack()}) {
        Picture hud_off = picture(halfway);
        const Box in_frame = ToFrame(t, area, w, h);
        const std::size_t at =
            (std::size_t(in_frame.y0 + 2) * w + std::size_t(in_frame.x0 + 2)) * 4;
        hud_off.rgba[at] ^= 1;
        const Verdict v = CheckGenerated(t, hud_off, first, real, 3, 4.0f / 3.0f);
        EXPECT_FALSE(v.passed) << area.x0 << "," << area.y0;
        EXPECT_NE(v.reason.find("the HUD differs from the real frame's"), std::string::npos)
            << v.reason;
    }
    // The background is still: 3 off fails; inside the triangle, which the
    // camera moves, the stretched frame's 6 is allowed, 7 not.
    Picture still_off = picture(halfway);
    still_off.rgba[(std::size_t{1300} * w + 2400) * 4 + 1] += 3;
    EXPECT_FALSE(CheckGenerated(t, still_off, first, real, 3, 4.0f / 3.0f).passed);
    for (const auto& [off, passes] : {std::pair{6, true}, std::pair{7, false}}) {
        Picture moving_off = picture(halfway);
        moving_off.rgba[(std::size_t{700} * w + 1280) * 4 + 1] += std::uint8_t(off);
        EXPECT_EQ(CheckGenerated(t, moving_off, first, real, 3, 4.0f / 3.0f).passed, passes) << off;
    }
    // Frame generation moves the still veil with the background under it
    // (the veil writes no motion): its sides carried half the camera's step
    // pass; its inside 3 off does not.
    const float step = (camera_after.xy[1][1] - 540.0f) / (camera_before.xy[1][1] - 540.0f);
    const float ratio = (1.0f + step) / 2.0f;
    Triangle carried = camera_halfway;
    ASSERT_EQ(carried.veils.size(), 1u);
    Box& veil = carried.veils.front().target;
    veil = {960.0f + (veil.x0 - 960.0f) * ratio, 540.0f + (veil.y0 - 540.0f) * ratio,
            960.0f + (veil.x1 - 960.0f) * ratio, 540.0f + (veil.y1 - 540.0f) * ratio};
    const Verdict moved_veil =
        CheckGenerated(t, picture(halfway, &carried), first, real, 3, 4.0f / 3.0f);
    EXPECT_TRUE(moved_veil.passed) << moved_veil.reason;
    Picture veil_off = picture(halfway);
    veil_off.rgba[(std::size_t{64} * w + 1280) * 4 + 1] += 3;
    EXPECT_FALSE(CheckGenerated(t, veil_off, first, real, 3, 4.0f / 3.0f).passed);
    EXPECT_FALSE(CheckGenerated(t, picture(halfway), first, real, 0).passed) << "no frame before";
}

// With the jitter on, the real frames show the triangle's lower edge up to
// a render row from where the unjittered raster has it (their own check
// allows that), and the generated frame between them is held halfway
// between where they show it: real frames and the generated frame all 1.3
// picture rows low pass; the generated frame 1.3 rows from the real frames'
// halfway (at the unjittered halfway) or a copy of a real frame does not.
TEST(FrameCheck, GeneratedFrameFollowsTheEdgeTheRealFramesShow) {
    const Triangle t = DemoTriangle();
    const TexturedRectangle ui = DemoUi();
    const std::uint32_t w = 2560, h = 1440;
    const float low = 1.3f * 1080.0f / float(h);
    const auto lowered = [&](int frame_or_halfway, float by) {
        Triangle scene = DemoTriangle(3.0f, frame_or_halfway < 0 ? 3 : frame_or_halfway);
        if (frame_or_halfway < 0) {
            const Triangle before = DemoTriangle(3.0f, 2);
            for (int i = 0; i < 3; ++i) {
                for (int c = 0; c < 2; ++c) {
                    scene.xy[i][c] = (before.xy[i][c] + scene.xy[i][c]) / 2.0f;
                }
            }
        }
        for (auto& corner : scene.xy) {
            corner[1] += by;
        }
        const Box before = DemoObject(2).target;
        const Box after = DemoObject(3).target;
        const Box object = frame_or_halfway == 2 ? before
                           : frame_or_halfway == 3
                               ? after
                               : Box{(before.x0 + after.x0) / 2, (before.y0 + after.y0) / 2,
                                     (before.x1 + after.x1) / 2, (before.y1 + after.y1) / 2};
        scene.squares.push_back({object, DemoObject(0).rgba});
        Picture p{w, h, ExpectedFrame(scene, w, h)};
        PaintRectangle(p.rgba, w, ToFrame(t, ui.target, w, h), ui);
        return p;
    };
    const Picture first = lowered(2, low);
    const Picture real = lowered(3, low);
    const Verdict followed = CheckGenerated(t, lowered(-1, low), first, real, 3);
    EXPECT_TRUE(followed.passed) << followed.reason;
    const Verdict unjittered = CheckGenerated(t, lowered(-1, 0.0f), first, real, 3);
    EXPECT_FALSE(unjittered.passed);
    EXPECT_NE(unjittered.reason.find("lower edge"), std::string::npos) << unjittered.reason;
    EXPECT_FALSE(CheckGenerated(t, real, first, real, 3).passed);
    // Where the real frames show it, in target rows.
    const auto shown = ShownLowerEdge(t, real, RenderedLowerEdge(3, 1080));
    ASSERT_TRUE(shown.has_value());
    EXPECT_NEAR(*shown, DemoLowerEdge(3) + low, 0.1f);
}

// Each limit of the checks a step past it fails, and a step inside passes:
// the lower edge's place (1 picture pixel at the half-way row, 1.5 at the
// quarter rows), the object's (half a render pixel and a half) and the UI's
// corner pixels (only those within a pixel of two sides of a block are
// exempt).
TEST(FrameCheck, EachToleranceHoldsJustPastItsLimit) {
    const Triangle t = DemoTriangle();
    const int last = DemoFrames() - 1;
    const float edge = RenderedLowerEdge(last, 1080);
    // The edge's step drawn as a ramp centred shift rows below its place,
    // each quarter of the step rows_per_quarter rows long.
    const Picture sharp{1920, 1080, ExpectedFrame(FrameCheck::DemoFrame(last), 1920, 1080)};
    const auto ramp = [&](float shift, float rows_per_quarter) {
        Picture p = sharp;
        const int at = int(std::lround(edge));
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const Rgba inside = At(p.rgba, p.width, x, std::uint32_t(at - 8));
            const Rgba outside = At(p.rgba, p.width, x, std::uint32_t(at + 8));
            for (int y = at - 7; y < at + 8; ++y) {
                const float share = std::clamp(
                    0.5f - (float(y) + 0.5f - edge - shift) * 0.25f / rows_per_quarter, 0.0f, 1.0f);
                for (std::size_t c = 0; c < 3; ++c) {
                    p.rgba[(std::size_t(y) * p.width + x) * 4 + c] = std::uint8_t(
                        std::lround(float(inside[c]) * share + float(outside[c]) * (1 - share)));
                }
            }
        }
        return CheckLowerEdge(t, p, edge).passed;
    };
    // At its place, the quarter rows 1.25 from it pass, 2 from it do not.
    EXPECT_TRUE(ramp(0.0f, 1.25f));
    EXPECT_FALSE(ramp(0.0f, 2.0f));
    // A sharp step 1.2 rows low: the half-way row 1.125 from its place (the
    // quarter rows 0.81 and 1.44) does not pass; 0.8 rows low (0.875) does.
    EXPECT_FALSE(ramp(1.2f, 0.25f));
    EXPECT_TRUE(ramp(0.8f, 0.25f));

    // A render pixel of 2.4 picture pixels: the object 1 pixel off passes,
    // 2 off does not (a square on whole pixels, so its centre is exact).
    const Box place = DemoObject(3).target;
    const Box whole{std::round(place.x0), std::round(place.y0), std::round(place.x1),
                    std::round(place.y1)};
    for (const auto& [off, passes] : {std::pair{1.0f, true}, std::pair{2.0f, false}}) {
        Triangle scene = DemoTriangle();
        scene.squares.push_back(
            {{whole.x0 + off, whole.y0, whole.x1 + off, whole.y1}, DemoObject(3).rgba});
        const Picture picture{1920, 1080, ExpectedFrame(scene, 1920, 1080)};
        const Square object{whole, DemoObject(3).rgba};
        EXPECT_EQ(CheckObject(t, picture, object, ObjectTolerance(2.4f)).passed, passes) << off;
    }

    // The UI: a wrong pixel whose centre lies within a pixel of two sides
    // of a block is exempt, one between 1 and 2 pixels from them is not.
    const TexturedRectangle ui = DemoUi();
    const Box in_frame = ui.target;
    for (const auto& [off, passes] : {std::pair{0.0f, true}, std::pair{1.0f, false}}) {
        Picture picture{1920, 1080, ExpectedFrame(t, 1920, 1080)};
        PaintRectangle(picture.rgba, 1920, in_frame, ui);
        const float bw = (in_frame.x1 - in_frame.x0) / float(ui.size);
        const float bh = (in_frame.y1 - in_frame.y0) / float(ui.size);
        const auto x = std::uint32_t(std::ceil(in_frame.x0 + bw + off - 0.5f));
        const auto y = std::uint32_t(std::ceil(in_frame.y0 + bh + off - 0.5f));
        picture.rgba[(std::size_t{y} * 1920 + x) * 4 + 1] ^= 0x80;
        EXPECT_EQ(CheckSharpTexturedRectangle(picture, in_frame, ui, 6, 0.5f).passed, passes)
            << off;
    }
}

} // namespace
} // namespace FrameCheck
