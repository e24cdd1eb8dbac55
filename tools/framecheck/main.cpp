// tarvex-framecheck DUMP_DIR [LOG [SETTINGS]]: checks the newest "output"
// dump in the folder against the demo's triangle and textured rectangles,
// the demo's frames before it and the generated frames beside them and,
// given the program's output LOG, that the layers the run's settings ask
// for ran. The run's settings: the SETTINGS file (the defaults without one)
// with the switches in the environment that override settings over it, as
// the program run in the same environment reads them.
// tarvex-framecheck --output-sizes: prints the output sizes the settings
// take, one WxH a line.
// tarvex-framecheck --window SCREEN [SECONDS [SETTINGS [LOG DUMP_DIR]]]: checks that the X
// server's screen (an XWD file) whose whole area is the program's window
// shows the frame letterboxed; with SECONDS, reads it again until it does
// or they pass; with the program's LOG and its DUMP_DIR, a window that
// does not show the frame fails sooner, once the demo holds its window and
// its last frame is on the screen. Exit 0 when the checks hold, 1 when not,
// 2 on wrong use.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/framecheck/framecheck.h"
#include "tools/framecheck/hud.h"
#include "tools/framecheck/jittered_scene.h"
#include "tools/framecheck/overlay_box.h"
#include "tools/framecheck/pacing.h"
#include "tools/framecheck/reactive.h"
#include "tools/framecheck/still_scene.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: tarvex-framecheck DUMP_DIR [LOG [SETTINGS]]\n"
                         "       tarvex-framecheck --window SCREEN [SECONDS [SETTINGS [LOG "
                         "DUMP_DIR]]]\n"
                         "       tarvex-framecheck --output-sizes\n");
    return 2;
}

std::string ReadText(const char* path) {
    const std::vector<std::uint8_t> bytes = FrameCheck::ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

// The frame shows the reactive mask (the newest is the demo's last).
bool MaskShown(const FrameCheck::RunSettings& settings, int frame = FrameCheck::LastDemoFrame) {
    const std::vector<int> upscaled = FrameCheck::UpscaledFrames();
    return FrameCheck::ShowsReactiveMask(settings) &&
           std::ranges::find(upscaled, frame) != upscaled.end();
}

// The textured rectangles as a frame shows them: in the mask view the
// scene's at a quarter of its brightness, the UI's (drawn after the
// merge) as it is.
std::vector<FrameCheck::TexturedRectangle> RectanglesShown(bool mask_view) {
    std::vector<FrameCheck::TexturedRectangle> rectangles = FrameCheck::DemoRectangles();
    if (mask_view) {
        for (FrameCheck::Rgba& texel : rectangles.front().texels) {
            texel = FrameCheck::MaskViewColour(texel);
        }
    }
    return rectangles;
}

int CheckWindow(int argc, char** argv) {
    if (argc < 3 || argc > 7 || argc == 6) {
        return Usage();
    }
    char* end = nullptr;
    const double seconds = argc >= 4 ? std::strtod(argv[3], &end) : 0.0;
    if (argc >= 4 && (end == argv[3] || *end != '\0' || seconds < 0.0)) {
        return Usage();
    }
    const FrameCheck::RunSettings settings =
        FrameCheck::ReadRunSettings(argc >= 5 ? argv[4] : nullptr);
    FrameCheck::Triangle triangle = FrameCheck::DemoTriangle(FrameCheck::EdgeReach(settings));
    triangle.mask_view = MaskShown(settings);
    triangle.mask_terms = settings.reactive_terms;
    const std::vector<FrameCheck::TexturedRectangle> rectangles =
        RectanglesShown(triangle.mask_view);
    // The window has the output's size (the script's screen has it); the
    // overlay's performance line is drawn over the frame there.
    const std::optional<FrameCheck::Box> overlay =
        FrameCheck::OverlayBox(settings, settings.output_width, settings.output_height);
    std::string left_out;
    if (overlay) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      ", leaving out the performance line's corner (%.0f, %.0f)-(%.0f, %.0f)",
                      overlay->x0, overlay->y0, overlay->x1, overlay->y1);
        left_out = text;
    }
    // The last frame is composed at the output's size, whose shape it has
    // (an ultrawide output stretches the game's picture to it).
    const std::optional<FrameCheck::HeldRun> held =
        argc == 7 ? std::optional<FrameCheck::HeldRun>{{argv[5], argv[6]}} : std::nullopt;
    const FrameCheck::Verdict verdict = FrameCheck::WaitForWindow(
        triangle, rectangles, argv[2], seconds, {settings.output_width, settings.output_height},
        overlay ? std::span<const FrameCheck::Box>{&*overlay, 1}
                : std::span<const FrameCheck::Box>{},
        held ? &*held : nullptr);
    if (!verdict.passed) {
        std::printf("framecheck: FAILED: the window does not show the frame%s: %s\n",
                    left_out.c_str(), verdict.reason.c_str());
        return 1;
    }
    std::printf("framecheck: PASSED: the window shows the frame letterboxed, the triangle and "
                "the textures' blocks within %d at %u points%s\n",
                verdict.tolerance, verdict.points, left_out.c_str());
    return 0;
}

// The flip from which frame generation is off because it gave its memory
// back for a frame image that failed (the presenter's give-way road), or
// none when it did not.
std::optional<int> FrameGenerationGaveWayAt(const std::string& log) {
    static constexpr std::string_view kFailed = "GPU: the frame image of flip ";
    const std::size_t at = log.find(kFailed);
    if (at == std::string::npos || log.find("FG: off (gave its") == std::string::npos) {
        return std::nullopt;
    }
    return std::atoi(log.c_str() + at + kFailed.size());
}

// With frame generation running, a generated frame is dumped beside each
// of the demo's frames the decision gives one to, and beside no other; each
// holds the object halfway, still parts as both real frames show them and
// the real frame's HUD. Without it, none is dumped; after it gave way at a
// flip, none from that flip on.
bool CheckGeneratedFrames(const std::vector<std::filesystem::path>& dumps,
                          const FrameCheck::Triangle& triangle, bool runs, float edge,
                          std::uint32_t render_height, std::optional<int> gave_way_at,
                          int& checked) {
    const std::vector<int> expected = runs ? FrameCheck::GeneratedFrames() : std::vector<int>{};
    std::vector<int> held;
    float worst = 0.0f;
    for (std::size_t frame = 0; frame < dumps.size(); ++frame) {
        const auto generated = FrameCheck::GeneratedBeside(dumps[frame]);
        const int dump_index = FrameCheck::ParseOutputName(dumps[frame].filename().string())->index;
        const bool wanted = std::ranges::find(expected, int(frame)) != expected.end() &&
                            (!gave_way_at || dump_index < *gave_way_at);
        if (!generated) {
            if (wanted) {
                std::printf("framecheck: FAILED: no generated frame before the demo's frame %zu "
                            "(%s)\n",
                            frame, dumps[frame].filename().c_str());
                return false;
            }
            continue;
        }
        if (!wanted) {
            std::printf("framecheck: FAILED: %s: a generated frame before the demo's frame %zu, "
                        "which %s\n",
                        generated->filename().c_str(), frame,
                        runs ? "the frame-generation decision does not give one"
                             : "frame generation does not run with these settings");
            return false;
        }
        const auto picture = FrameCheck::ReadPicture(*generated);
        const auto before = FrameCheck::ReadPicture(dumps[frame - 1]);
        const auto after = FrameCheck::ReadPicture(dumps[frame]);
        const FrameCheck::Verdict verdict =
            picture && before && after
                ? FrameCheck::CheckGenerated(triangle, *picture, *before, *after, int(frame), edge,
                                             render_height)
                : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
        if (!verdict.passed) {
            std::printf("framecheck: FAILED: %s (before frame %zu): %s\n",
                        generated->filename().c_str(), frame, verdict.reason.c_str());
            return false;
        }
        ++checked;
        worst = std::max(worst, verdict.worst);
        held.push_back(int(frame));
    }
    if (checked != 0) {
        std::printf("framecheck: %d generated frames (before the demo's frames", checked);
        for (const int frame : held) {
            std::printf(" %d", frame);
        }
        std::printf(") hold the object and the triangle's lower edge halfway (the edge within "
                    "%.2f px), the still parts of both real frames and the real frame's HUD\n",
                    worst);
    }
    return true;
}

// The still frames the demo drew after its own (guest argument "still=N"),
// as it says.
int StillFrames(const std::string& log) {
    static constexpr std::string_view kStill = "demo: the scene holds still for ";
    const std::size_t at = log.find(kStill);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + kStill.size());
}

// The newest still frame of a jittered upscale against the scene drawn at
// the output size, and against the still frame before it.
bool CheckStillScene(const std::vector<std::filesystem::path>& still,
                     const FrameCheck::RunSettings& settings) {
    if (!FrameCheck::StepsFor(settings, int(still.size()), 0).still_scene) {
        return true;
    }
    const auto last = FrameCheck::ReadPicture(still.back());
    const auto before = FrameCheck::ReadPicture(still[still.size() - 2]);
    if (!last || !before) {
        std::printf("framecheck: FAILED: %s: the still frames' dumps could not be read\n",
                    still.back().filename().c_str());
        return false;
    }
    const auto [rw, rh] = FrameCheck::RenderSize(settings);
    const FrameCheck::Triangle triangle = FrameCheck::DemoTriangle(FrameCheck::EdgeReach(settings));
    // The second still frame: the history gathered while the camera moved
    // counts only where the upscaler was told the camera's motion.
    const double after_motion_aim = FrameCheck::AfterMotionAim(settings);
    const auto second = FrameCheck::ReadPicture(still[1]);
    const FrameCheck::Verdict after_motion =
        second ? FrameCheck::CheckAfterMotion(triangle, *second, rw, rh, after_motion_aim)
               : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
    if (!after_motion.passed) {
        std::printf("framecheck: FAILED: %s: %s\n", still[1].filename().c_str(),
                    after_motion.reason.c_str());
        return false;
    }
    std::printf("framecheck: the camera's motion reached the upscale: %s\n",
                after_motion.reason.c_str());
    const FrameCheck::Verdict verdict =
        FrameCheck::CheckStillScene(triangle, *last, *before, rw, rh);
    std::printf("framecheck: %s: %s (%zu still frames)\n",
                verdict.passed ? "the still scene converges" : "FAILED", verdict.reason.c_str(),
                still.size());
    if (!FrameCheck::StepsFor(settings, int(still.size()), 0).block_places) {
        return verdict.passed;
    }
    // Each place of the 2x2 output blocks on its own: a fault in one pixel
    // of each block hides in the mean over all edge pixels.
    const FrameCheck::Verdict places = FrameCheck::CheckBlockPlaces(triangle, *last, rw, rh);
    std::printf("framecheck: %s: %s\n",
                places.passed ? "each place of a 2x2 block converges" : "FAILED",
                places.reason.c_str());
    return verdict.passed && places.passed;
}

// The render-size scene the upscaler took in, dumped over a burst of still
// frames (the trigger file of the upscaler's dumps, consumed at a 30th
// scaled upscale): with the jitter on, the scene moves by the jitter.
bool CheckJitteredInputs(const char* dir, const FrameCheck::RunSettings& settings, int still) {
    if (!FrameCheck::StepsFor(settings, still, 0).jittered_inputs) {
        return true;
    }
    const std::vector<FrameCheck::Picture> inputs = FrameCheck::ReadUpscalerInputs(dir);
    if (inputs.empty()) {
        return true;
    }
    const unsigned phases =
        FrameCheck::JitterPhases(settings.output_width, FrameCheck::RenderSize(settings)[0]);
    const FrameCheck::Verdict verdict = FrameCheck::CheckJitteredScene(inputs, phases);
    std::printf("framecheck: %s: %s\n", verdict.passed ? "the scene moves by the jitter" : "FAILED",
                verdict.reason.c_str());
    return verdict.passed;
}

// With the reactive mask taken by the upscaler, each upscaled frame with
// history (the frame before upscaled too) shows the veil as it fades in
// just inside its sides, where the history of the fainter veil would stay
// without the mask.
bool CheckReactiveVeil(const std::vector<std::filesystem::path>& dumps,
                       const FrameCheck::RunSettings& settings) {
    if (!FrameCheck::StepsFor(settings, 0, 0).reactive_veil) {
        return true;
    }
    const double least = FrameCheck::VeilAim(settings);
    double lowest = 1.0;
    std::string frames;
    for (const int frame : FrameCheck::VeilFrames()) {
        const auto picture = FrameCheck::ReadPicture(dumps[std::size_t(frame)]);
        const FrameCheck::Verdict verdict =
            picture ? FrameCheck::CheckVeilSides(
                          FrameCheck::DemoTriangle(FrameCheck::EdgeReach(settings), frame),
                          *picture, least)
                    : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
        if (!verdict.passed) {
            std::printf("framecheck: FAILED: %s (frame %d): %s\n",
                        dumps[std::size_t(frame)].filename().c_str(), frame,
                        verdict.reason.c_str());
            return false;
        }
        lowest = std::min(lowest, double(verdict.worst));
        frames += (frames.empty() ? "" : " and ") + std::to_string(frame);
    }
    std::printf("framecheck: the reactive mask reaches the upscale: just inside the veil's side "
                "that shows more, frames %s (with history) show at least %.2f of the veil as it "
                "fades in (aim %.2f)\n",
                frames.c_str(), lowest, least);
    return true;
}

// The moving object's sides in the upscaled frames whose history came
// through the object's motion (the frame before upscaled too), in a jittered
// FSR 3.1 upscale at a scaled output: its history there follows the object
// where the upscaler took the nearest surface's motion at the sides (its
// depth sense right), and drags the background's over them where not.
// Only where the scene is rendered smaller than the output.
bool CheckObjectSides(const std::vector<std::filesystem::path>& dumps,
                      const FrameCheck::RunSettings& settings) {
    if (!FrameCheck::StepsFor(settings, 0, 0).object_sides) {
        return true;
    }
    // Held against a stretch of the frame's own raster, drawn with its
    // jitter and each sample read where it was taken: what the frame alone
    // gives, which the history through the motion must improve on. (A
    // stretch of the unjittered raster is luckier wherever the jitter steps
    // cancel the object's sub-pixel motion: the two frames then sample its
    // sides at one phase, as at 1280x720 from 854x480, where no
    // reconstruction of those samples comes as close as it.)
    const double Aim = FrameCheck::ObjectSideAim(settings);
    const auto [rw, rh] = FrameCheck::RenderSize(settings);
    const unsigned phases = FrameCheck::JitterPhases(settings.output_width, rw);
    std::vector<std::array<float, 2>> jitters;
    const std::vector<int> upscaled = FrameCheck::UpscaledFrames();
    std::vector<FrameCheck::Triangle> scenes;
    std::vector<FrameCheck::Picture> pictures;
    std::vector<std::vector<std::array<std::uint32_t, 2>>> pixels;
    std::string frames;
    for (const int frame : upscaled) {
        if (std::ranges::find(upscaled, frame - 1) == upscaled.end()) {
            continue;
        }
        auto picture = FrameCheck::ReadPicture(dumps[std::size_t(frame)]);
        if (!picture) {
            std::printf("framecheck: FAILED: %s: the dump could not be read\n",
                        dumps[std::size_t(frame)].filename().c_str());
            return false;
        }
        scenes.push_back(FrameCheck::DemoFrame(frame));
        const FrameCheck::Box object = FrameCheck::ToFrame(
            scenes.back(), FrameCheck::DemoObject(frame).target, picture->width, picture->height);
        pixels.push_back(FrameCheck::ObjectSidePixels(object, picture->width, picture->height,
                                                      FrameCheck::ObjectSideReach));
        pictures.push_back(std::move(*picture));
        const std::array<double, 2> jitter = FrameCheck::DemoFrameJitter(frame, phases);
        jitters.push_back({float(jitter[0]), float(jitter[1])});
        frames += (frames.empty() ? "" : " and ") + std::to_string(frame);
    }
    const FrameCheck::EdgeErrors errors =
        FrameCheck::PooledErrors(scenes, pictures, pixels, rw, rh, jitters);
    const double ratio = errors.stretched > 0.0 ? errors.upscaled / errors.stretched : 0.0;
    const bool passed = errors.pixels >= 100 && ratio <= Aim;
    std::printf("framecheck: %s: at the moving object's sides in frames %s (%u pixels) the "
                "upscaled frames are %.2f per channel from the scene drawn at %ux%u, a linear "
                "stretch of their jittered rasters %.2f (ratio %.2f, aim at most %.2f)\n",
                passed ? "the object's motion at its sides reached the upscale" : "FAILED",
                frames.c_str(), errors.pixels, errors.upscaled, settings.output_width,
                settings.output_height, errors.stretched, ratio, Aim);
    return passed;
}

// The demo's frames are the newest dumps but for the
// still ones after them: the moving object at its place in each.
bool CheckObjectInEveryFrame(const char* dir, const FrameCheck::Triangle& triangle,
                             const FrameCheck::RunSettings* settings,
                             std::optional<int> fg_gave_way_at, int still, int& first_dump,
                             int& generated) {
    const int frames = FrameCheck::DemoFrames();
    auto dumps = FrameCheck::NewestOutputDumps(dir, std::size_t(frames + still));
    if (dumps.size() != std::size_t(frames + still)) {
        std::printf("framecheck: FAILED: %zu output dumps, the demo draws %d "
                    "frames\n",
                    dumps.size(), frames + still);
        return false;
    }
    const FrameCheck::HudVerdict hud = FrameCheck::CheckHudInFrames(dumps);
    if (!hud.passed) {
        std::printf("framecheck: FAILED: %s\n", hud.reason.c_str());
        return false;
    }
    std::printf("framecheck: the HUD's bar follows the frame: %u real frames show their own "
                "frame's bar and %u generated frames the bar of the real frame after them "
                "(%u pixels)\n",
                hud.real, hud.generated, hud.points);
    const std::vector<std::filesystem::path> still_dumps(dumps.begin() + frames, dumps.end());
    dumps.resize(std::size_t(frames));
    if (settings != nullptr &&
        (!CheckStillScene(still_dumps, *settings) || !CheckReactiveVeil(dumps, *settings) ||
         !CheckObjectSides(dumps, *settings))) {
        return false;
    }
    first_dump = FrameCheck::ParseOutputName(dumps.front().filename().string())->index;
    unsigned points = 0;
    float edge_worst = 0.0f;
    const std::uint32_t render_height =
        settings != nullptr ? FrameCheck::RenderSize(*settings)[1] : 1080u;
    const float render_pixel = settings != nullptr ? float(settings->output_height) /
                                                         float(FrameCheck::RenderSize(*settings)[1])
                                                   : 1.0f;
    const float object_tolerance = FrameCheck::ObjectTolerance(render_pixel);
    for (int frame = 0; frame < frames; ++frame) {
        const auto picture = FrameCheck::ReadPicture(dumps[std::size_t(frame)]);
        // Only the upscaled frames show the mask view.
        FrameCheck::Triangle shown = triangle;
        shown.mask_view = settings != nullptr && MaskShown(*settings, frame);
        FrameCheck::Square object = FrameCheck::DemoObject(frame);
        if (shown.mask_view) {
            object.rgba = FrameCheck::MaskViewColour(object.rgba);
        }
        // A frame the upscaler skipped (no camera data) shows the jittered
        // raster as it is: the object up to half a render pixel further.
        const bool jittered_raster =
            settings != nullptr && FrameCheck::JitteredRaster(*settings, frame);
        const float tolerance = object_tolerance + (jittered_raster ? render_pixel / 2.0f : 0.0f);
        FrameCheck::Verdict verdict =
            picture ? FrameCheck::CheckObject(shown, *picture, object, tolerance)
                    : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
        if (verdict.passed) {
            // The static scene where the camera of that frame puts it, as
            // a raster at the render size draws it, or at the game's own
            // (the first frame is drawn before the settings come into force).
            // As the object's; in the jittered raster its edge a render
            // row off more where the jitter crosses a pixel's centre.
            const float edge_tolerance = object_tolerance + (jittered_raster ? render_pixel : 0.0f);
            FrameCheck::Verdict edge = FrameCheck::CheckLowerEdge(
                shown, *picture, FrameCheck::RenderedLowerEdge(frame, render_height),
                edge_tolerance);
            if (!edge.passed) {
                const FrameCheck::Verdict at_game_size = FrameCheck::CheckLowerEdge(
                    shown, *picture, FrameCheck::RenderedLowerEdge(frame, 1080u), edge_tolerance);
                edge = at_game_size.passed ? at_game_size : edge;
            }
            edge_worst = std::max(edge_worst, edge.worst);
            if (!edge.passed) {
                verdict = edge;
            }
        }
        if (!verdict.passed) {
            std::printf("framecheck: FAILED: %s (frame %d): %s\n",
                        dumps[std::size_t(frame)].filename().c_str(), frame,
                        verdict.reason.c_str());
            return false;
        }
        points += verdict.points;
    }
    std::printf("framecheck: the moving object and the triangle's lower edge (within %.2f px) "
                "are at their places in each of the %d frames (%u pixels)\n",
                edge_worst, frames, points);
    const bool fg_runs = settings != nullptr && FrameCheck::FrameGenerationRuns(*settings);
    const float edge = settings != nullptr ? float(settings->output_width) /
                                                 float(FrameCheck::RenderSize(*settings)[0])
                                           : 1.0f;
    return CheckGeneratedFrames(dumps, triangle, fg_runs, edge, render_height, fg_gave_way_at,
                                generated);
}

// Every generated frame on the screen between its real frames, and paced
// halfway where the real frames come steadily.
bool CheckPacing(const char* dir, const std::string& log) {
    std::vector<int> generated;
    for (const auto& dump : FrameCheck::NewestOutputDumps(dir, 1000)) {
        if (FrameCheck::GeneratedBeside(dump)) {
            generated.push_back(FrameCheck::ParseOutputName(dump.filename().string())->index);
        }
    }
    const FrameCheck::Verdict verdict =
        FrameCheck::CheckPacing(FrameCheck::ParsePresentTimes(log), generated);
    std::printf("framecheck: %s: %s\n",
                verdict.passed ? "frame generation's frames are in order" : "FAILED",
                verdict.reason.c_str());
    return verdict.passed;
}

int CheckDumps(int argc, char** argv) {
    const auto dump = FrameCheck::NewestOutputDump(argv[1]);
    if (!dump) {
        std::printf("framecheck: FAILED: no output dump in %s\n", argv[1]);
        return 1;
    }
    const FrameCheck::RunSettings settings =
        FrameCheck::ReadRunSettings(argc == 4 ? argv[3] : nullptr);
    FrameCheck::Triangle triangle = FrameCheck::DemoTriangle(FrameCheck::EdgeReach(settings));
    triangle.mask_view = MaskShown(settings);
    triangle.mask_terms = settings.reactive_terms;
    const FrameCheck::Verdict verdict = FrameCheck::CheckDump(triangle, *dump);
    if (!verdict.passed) {
        std::printf("framecheck: FAILED: %s: %s\n", dump->filename().c_str(),
                    verdict.reason.c_str());
        return 1;
    }
    const auto name = FrameCheck::ParseOutputName(dump->filename().string());
    const int tolerance = FrameCheck::Tolerance(triangle, *name);
    const auto picture = FrameCheck::ReadPicture(*dump);
    if (!picture) {
        std::printf("framecheck: FAILED: %s: the dump could not be read again\n",
                    dump->filename().c_str());
        return 1;
    }
    // The scene's textured rectangle and the UI draw's.
    FrameCheck::Verdict blocks{true, {}, 0, 0};
    std::size_t texels = 0;
    for (const FrameCheck::TexturedRectangle& rectangle : RectanglesShown(triangle.mask_view)) {
        const FrameCheck::Verdict one = FrameCheck::CheckTexturedRectangle(
            *picture,
            FrameCheck::ToFrame(triangle, rectangle.target, picture->width, picture->height),
            rectangle, tolerance);
        if (!one.passed) {
            std::printf("framecheck: FAILED: %s: textured rectangle at (%.0f, %.0f): %s\n",
                        dump->filename().c_str(), rectangle.target.x0, rectangle.target.y0,
                        one.reason.c_str());
            return 1;
        }
        blocks.points += one.points;
        texels += rectangle.texels.size();
    }
    // The UI is drawn at the frame's own size: each block's colour steps to
    // the next within a pixel.
    const FrameCheck::TexturedRectangle ui = FrameCheck::DemoUi();
    const FrameCheck::Verdict sharp = FrameCheck::CheckSharpTexturedRectangle(
        *picture, FrameCheck::ToFrame(triangle, ui.target, picture->width, picture->height), ui,
        tolerance, 0.5f);
    if (!sharp.passed) {
        std::printf("framecheck: FAILED: %s: the UI is not sharp at %ux%u: %s\n",
                    dump->filename().c_str(), picture->width, picture->height,
                    sharp.reason.c_str());
        return 1;
    }
    int generated = 0;
    int first_dump = 0;
    const std::optional<int> fg_gave_way_at =
        argc >= 3 ? FrameGenerationGaveWayAt(ReadText(argv[2])) : std::nullopt;
    const int still = argc >= 3 ? StillFrames(ReadText(argv[2])) : 0;
    if (!CheckObjectInEveryFrame(argv[1], triangle, argc >= 3 ? &settings : nullptr, fg_gave_way_at,
                                 still, first_dump, generated) ||
        (argc >= 3 && !CheckJitteredInputs(argv[1], settings, still))) {
        return 1;
    }
    if (argc >= 3) {
        const std::string log = ReadText(argv[2]);
        if (!FrameCheck::SharpenedInLog(log, *name)) {
            std::printf("framecheck: FAILED: %s: the log does not say that the presenter's "
                        "sharpening (FSR EASU and RCAS) ran on frame dump %d at %ux%u\n",
                        dump->filename().c_str(), name->index, name->width, name->height);
            return 1;
        }
        if (FrameCheck::StepsFor(settings, still, generated).pacing && !CheckPacing(argv[1], log)) {
            return 1;
        }
        const std::string problem = FrameCheck::LayerProblem(log, settings, first_dump);
        if (!problem.empty()) {
            std::printf("framecheck: FAILED: the log does not show what the settings ask for: "
                        "%s\n",
                        problem.c_str());
            return 1;
        }
        std::printf("framecheck: PASSED: %s went through %s and matches the "
                    "triangle within %d at %u points (%u near its edges) and the textures' %zu "
                    "blocks at %u points, the UI sharp at %ux%u%s; the log shows camera motion, "
                    "%s%s%s\n",
                    dump->filename().c_str(), FrameCheck::PassesRun(settings, log).c_str(),
                    tolerance, verdict.points, verdict.near_edges, texels, blocks.points,
                    picture->width, picture->height,
                    triangle.mask_view ? ", the merge's view of the mask the veil gives" : "",
                    settings.upscaler == 0 ? "no upscaler (off)"
                                           : "the upscaler's context and each upscaled frame",
                    log.find("Object motion: first draw with motion") != std::string::npos
                        ? ", object motion"
                        : " (object motion off)",
                    FrameCheck::FrameGenerationRuns(settings) ? " and frame generation"
                    : settings.frame_generation ? " and why frame generation does not run"
                                                : "");
        return 0;
    }
    std::printf("framecheck: PASSED: %s matches the triangle within %d at %u points (%u near its "
                "edges) and the textures' %zu blocks at %u points, the UI sharp at %ux%u\n",
                dump->filename().c_str(), tolerance, verdict.points, verdict.near_edges, texels,
                blocks.points, picture->width, picture->height);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--window") == 0) {
        return CheckWindow(argc, argv);
    }
    if (argc == 2 && std::strcmp(argv[1], "--output-sizes") == 0) {
        for (const auto& [width, height] : FrameCheck::OutputSizes()) {
            std::printf("%ux%u\n", width, height);
        }
        return 0;
    }
    if (argc < 2 || argc > 4) {
        return Usage();
    }
    return CheckDumps(argc, argv);
}
