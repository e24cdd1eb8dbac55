/*
 * Draws a gauge whose bar length stands for a frame number, checks a picture's gauge pixel by
 * pixel, and reads the frame number back from the bar. Track, bar and colours come from the demo
 * scene in target pixels and are scaled to the picture's size, so painting and checking work from
 * the same edges. The frame-wide check walks the output dumps in order, holds each one and any
 * generated frame beside it to the bar expected at that place, and stops at the first failure. The
 * frame number read back serves the failure message and does not decide a verdict.
 */
#include "tools/framecheck/hud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "demo/scene.h"
#include "demo/triangle.h"

namespace FrameCheck {

namespace {

// A target area where the picture shows it: the UI is drawn at the
// picture's size, the target stretched over it.
Box InPicture(const Picture& picture, const Box& target) {
    const float sx = float(picture.width) / float(DEMO_TRIANGLE_WIDTH);
    const float sy = float(picture.height) / float(DEMO_TRIANGLE_HEIGHT);
    return {target.x0 * sx, target.y0 * sy, target.x1 * sx, target.y1 * sy};
}

Rgba ToRgba(const unsigned char (&rgba)[4]) {
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

// The largest difference of a colour channel.
int Distance(const std::uint8_t* got, const Rgba& expected) {
    // Alpha is left out here; CheckHud tests it separately.
    int largest = 0;
    for (int c = 0; c < 3; ++c) {
        largest = std::max(largest, std::abs(int{got[c]} - int{expected[c]}));
    }
    return largest;
}

// No pixel held within this of an edge, in picture pixels: a pixel whose
// centre lies that far inside is wholly on its side, and the frame's
// sharpening leaves it as it is.
constexpr float Inset = 1.0f;

// A pixel nearer neither colour than this is not the gauge's.
constexpr int Loose = 40;

std::string ShownText(const Picture& picture) {
    // Measured afresh from the picture, so a failure can tell a bar of another frame from a gauge
    // that is missing altogether.
    const std::optional<int> shown = ShownHudFrame(picture);
    return shown ? "the picture shows frame " + std::to_string(*shown) + "'s bar"
                 : std::string{"the picture shows no bar"};
}

} // namespace

Box HudTrack() {
    return {demo_hud_track_xy[0][0], demo_hud_track_xy[0][1], demo_hud_track_xy[1][0],
            demo_hud_track_xy[1][1]};
}

Box HudBar(int frame) {
    Box bar = HudTrack();
    // Only the right end depends on the frame; the other three sides stay the track's.
    bar.x1 = demo_hud_bar_right(frame);
    return bar;
}

Rgba HudTrackColour() {
    return ToRgba(demo_hud_track_rgba);
}

Rgba HudBarColour() {
    return ToRgba(demo_hud_bar_rgba);
}

void PaintHud(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
              int frame) {
    // Carries just the size for InPicture, with no pixels of its own.
    const Picture size{width, height, {}};
    const Box track = InPicture(size, HudTrack());
    const float end = InPicture(size, HudBar(frame)).x1;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
            // Left and top bounds are inclusive, right and bottom exclusive, all tested at the
            // pixel's centre. Pixels outside the track keep what rgba already held.
            if (cx < track.x0 || cx >= track.x1 || cy < track.y0 || cy >= track.y1) {
                continue;
            }
            const Rgba colour = cx < end ? HudBarColour() : HudTrackColour();
            std::copy_n(colour.begin(), 4, &rgba[(std::size_t{y} * width + x) * 4]);
        }
    }
}

Verdict CheckHud(const Picture& picture, int frame, int tolerance) {
    Verdict verdict;
    verdict.tolerance = tolerance;
    // Every index below is computed from width and height, so the buffer has to match them exactly
    // before a pixel is read.
    if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
        verdict.reason = "no picture";
        return verdict;
    }
    const Box track = InPicture(picture, HudTrack());
    const float end = InPicture(picture, HudBar(frame)).x1;
    const Rgba bar = HudBarColour();
    const Rgba rest = HudTrackColour();
    // The first column or row whose centre is at or past the bound, which also serves as the
    // exclusive end of a range. A bound of 11.2 gives ceil(10.7) = 11, whose centre is 11.5. The
    // clamp comes before the conversion because a negative float must not be turned into an
    // unsigned number.
    const auto first = [](float bound, std::uint32_t limit) {
        return std::uint32_t(std::clamp(std::ceil(bound - 0.5f), 0.0f, float(limit)));
    };
    for (std::uint32_t y = first(track.y0 + Inset, picture.height);
         y < first(track.y1 - Inset, picture.height); ++y) {
        for (std::uint32_t x = first(track.x0 + Inset, picture.width);
             x < first(track.x1 - Inset, picture.width); ++x) {
            const float cx = float(x) + 0.5f;
            // Pixels around the bar's end may mix both colours, so neither is demanded of them.
            // With the end at 40.3, the centres 39.5 and 40.5 are skipped and 41.5 is held to the
            // track's colour.
            if (std::abs(cx - end) < Inset) {
                continue;
            }
            const bool on_bar = cx < end;
            const Rgba& expected = on_bar ? bar : rest;
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            ++verdict.points;
            if (got[3] == 255 && Distance(got, expected) <= tolerance) {
                continue;
            }
            char text[240];
            std::snprintf(text, sizeof(text),
                          "the HUD's gauge at frame pixel (%u, %u) is %u %u %u %u, expected the "
                          "%s %u %u %u 255: frame %d's bar ends at picture column %.2f, ",
                          x, y, got[0], got[1], got[2], got[3], on_bar ? "bar's" : "track's",
                          expected[0], expected[1], expected[2], frame, end);
            verdict.reason = text + ShownText(picture);
            // A failed picture counts no pixels, so CheckHudInFrames adds nothing for it to its
            // total.
            verdict.points = 0;
            return verdict;
        }
    }
    // In a small picture the inset can leave no pixel to compare; that is a failure, not a pass
    // with nothing checked.
    if (verdict.points == 0) {
        verdict.reason = "no pixel of the HUD's gauge to hold";
        return verdict;
    }
    verdict.passed = true;
    return verdict;
}

std::optional<int> ShownHudFrame(const Picture& picture) {
    if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
        return std::nullopt;
    }
    const Box track = InPicture(picture, HudTrack());
    const auto y = std::uint32_t(std::floor((track.y0 + track.y1) / 2.0f));
    const auto x0 = std::uint32_t(std::ceil(track.x0));
    const auto x1 = std::min(picture.width, std::uint32_t(std::floor(track.x1)));
    if (y >= picture.height || x0 >= x1) {
        return std::nullopt;
    }
    // Stands if no pixel turns to the track's colour: the bar then fills the whole row.
    float end = track.x1;
    for (std::uint32_t x = x0; x < x1; ++x) {
        const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
        const int to_bar = Distance(got, HudBarColour());
        const int to_track = Distance(got, HudTrackColour());
        // One pixel far from both colours means the row is not showing a gauge, so no frame is
        // guessed from it.
        if (std::min(to_bar, to_track) > Loose) {
            return std::nullopt;
        }
        // A pixel equally far from both colours still counts as the bar's.
        if (to_track < to_bar) {
            end = float(x);
            break;
        }
    }
    // The very first pixel is already the track's, so there is no bar to measure.
    if (end <= float(x0)) {
        return std::nullopt;
    }
    // Back from picture columns to target pixels, where the bar grows by a fixed step per frame.
    // One step reads as frame 0, so a length of 3.1 steps rounds to 3 and gives frame 2.
    const float length = end * float(DEMO_TRIANGLE_WIDTH) / float(picture.width) - HudTrack().x0;
    return int(std::lround(length / float(DEMO_HUD_BAR_STEP))) - 1;
}

HudVerdict CheckHudInFrames(std::span<const std::filesystem::path> dumps) {
    HudVerdict result;
    const Triangle triangle = DemoTriangle();
    // Holds one file to one frame's bar. An unreadable dump fails like a wrong one, and the reason
    // gets the file's name and its place in the run.
    const auto hold = [&](const std::filesystem::path& file, int frame, const std::string& what) {
        const auto picture = ReadPicture(file);
        const Verdict verdict =
            picture ? CheckHud(*picture, frame,
                               Tolerance(triangle, DumpName{0, picture->width, picture->height}))
                    : Verdict{false, "the dump could not be read"};
        if (!verdict.passed) {
            result.reason = file.filename().string() + " (" + what + "): " + verdict.reason;
        }
        result.points += verdict.points;
        return verdict.passed;
    };
    for (std::size_t i = 0; i < dumps.size(); ++i) {
        // The index is the frame number, so dumps must come in frame order. Those past the last
        // demo frame keep its bar.
        const int frame = std::min(int(i), LastDemoFrame);
        if (!hold(dumps[i], frame, "frame " + std::to_string(i))) {
            return result;
        }
        // Counted only once the dump has passed, so after a failure the counts tell how many
        // frames were held before it.
        ++result.real;
        const auto generated = GeneratedBeside(dumps[i]);
        // Held to this dump's frame and not the previous one's, although it is shown before it: a
        // generated frame must already carry the newer HUD.
        if (generated && !hold(*generated, frame, "before frame " + std::to_string(i))) {
            return result;
        }
        result.generated += generated ? 1 : 0;
    }
    result.passed = true;
    return result;
}

} // namespace FrameCheck
