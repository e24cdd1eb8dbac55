/*
 * Measures how far a triangle moves between render-size frames of a still scene and checks that
 * the movement follows a Halton jitter sequence in bases 2 and 3. The upscaler's input dumps are
 * read in frame order, and each picture's triangle is reduced to its left and right columns per
 * row. Comparing those columns with the first frame's gives a sub-pixel shift. Since only shifts
 * relative to the first frame can be measured, the check tries every phase the first frame could
 * have had and keeps the best fit.
 */
#include "tools/framecheck/jittered_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace FrameCheck {

namespace {

// Per row, the first and one past the last column the triangle covers.
using Sides = std::map<std::uint32_t, std::array<double, 2>>;

// Largest difference per channel at which a pixel still counts as background.
constexpr int BackgroundReach = 24;

bool IsBackground(const Picture& p, std::uint32_t x, std::uint32_t y, const std::uint8_t* bg) {
    const std::uint8_t* c = &p.rgba[(std::size_t{y} * p.width + x) * 4];
    for (int i = 0; i < 3; ++i) {
        if (std::abs(int(c[i]) - int(bg[i])) > BackgroundReach) {
            return false;
        }
    }
    return true;
}

// Rows of the picture's middle whose centre column the triangle covers,
// scanned outwards to the background (the left border's colour).
Sides TriangleSides(const Picture& p) {
    Sides sides;
    // Keeps the fixed sample column and the scans below inside the picture; the caller sees a
    // picture without rows.
    if (p.width < 16 || p.height < 16) {
        return sides;
    }
    // Sampled at column 1 of the middle row, which the triangle must leave uncovered.
    const std::uint8_t* bg = &p.rgba[(std::size_t{p.height / 2} * p.width + 1) * 4];
    const std::uint32_t cx = p.width / 2;
    for (std::uint32_t y = p.height * 3 / 10; y < p.height * 8 / 10; ++y) {
        if (IsBackground(p, cx, y, bg)) {
            continue;
        }
        // Both scans stop short of the picture's border. They end with left on the first covered
        // column and right one past the last, as Sides stores them.
        std::uint32_t left = cx;
        while (left > 1 && !IsBackground(p, left - 1, y, bg)) {
            --left;
        }
        std::uint32_t right = cx + 1;
        while (right + 1 < p.width && !IsBackground(p, right, y, bg)) {
            ++right;
        }
        sides[y] = {double(left), double(right)};
    }
    return sides;
}

// The side's columns per row, fitted by a line: its slope.
double Slope(const Sides& sides, int side) {
    // Least squares of column against row, so the result is in columns per row. At least one row
    // is needed, as the means divide by the count; TriangleShift makes sure of that before
    // calling.
    double my = 0.0, mx = 0.0;
    for (const auto& [y, columns] : sides) {
        my += double(y);
        mx += columns[std::size_t(side)];
    }
    my /= double(sides.size());
    mx /= double(sides.size());
    double num = 0.0, den = 0.0;
    for (const auto& [y, columns] : sides) {
        num += (double(y) - my) * (columns[std::size_t(side)] - mx);
        den += (double(y) - my) * (double(y) - my);
    }
    return den > 0.0 ? num / den : 0.0;
}

// Computed here, not taken from the upscaler: the check holds the program's
// sequence against one of its own.
double RadicalInverse(unsigned index, unsigned base) {
    // Mirrors the index's digits behind the point. Index 6 in base 2 is 110, read from its lowest
    // digit as 0, 1, 1, which gives 0/2 + 1/4 + 1/8 = 0.375.
    double result = 0.0;
    double weight = 1.0 / double(base);
    for (; index != 0; index /= base) {
        result += double(index % base) * weight;
        weight /= double(base);
    }
    return result;
}

} // namespace

std::vector<Picture> ReadUpscalerInputs(const std::filesystem::path& dir) {
    // Ordered by frame number, since a directory is listed in no particular order.
    std::map<int, std::filesystem::path> found;
    std::error_code error;
    // With the error code, a directory that cannot be opened lists nothing, and the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        int frame = 0;
        unsigned w = 0, h = 0;
        char tail[16] = {};
        // Takes names such as f3_input_640x360_rgba.raw. The tail is compared as well, so other
        // dumps of the same frame are passed over.
        if (std::sscanf(name.c_str(), "f%d_input_%ux%u_%15s", &frame, &w, &h, tail) == 4 &&
            std::string_view{tail} == "rgba.raw") {
            found[frame] = entry.path();
        }
    }
    std::vector<Picture> pictures;
    for (const auto& [frame, path] : found) {
        unsigned w = 0, h = 0;
        std::sscanf(path.filename().c_str(), "f%*d_input_%ux%u", &w, &h);
        Picture picture{w, h, ReadBytes(path)};
        // Picture i must be frame i, because the jitter check counts phases by position. Reading
        // stops at the first gap or wrong size: frames 0, 1 and 3 give two pictures.
        if (int(pictures.size()) != frame || picture.rgba.size() != std::size_t{w} * h * 4) {
            break;
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

std::optional<std::array<double, 2>> TriangleShift(const Picture& first, const Picture& later) {
    constexpr std::size_t LeastRows = 32;
    const Sides a = TriangleSides(first);
    const Sides b = TriangleSides(later);
    double left = 0.0, right = 0.0;
    std::size_t rows = 0;
    for (const auto& [y, columns] : a) {
        const auto other = b.find(y);
        // Only rows covered in both pictures are compared, as a shift can add or drop rows at the
        // ends.
        if (other != b.end()) {
            left += other->second[0] - columns[0];
            right += other->second[1] - columns[1];
            ++rows;
        }
    }
    // Each row's columns are whole pixels; the sub-pixel shift comes only from averaging over many
    // rows.
    if (rows < LeastRows || a.size() < LeastRows) {
        return std::nullopt;
    }
    left /= double(rows);
    right /= double(rows);
    // A shift (x, y) moves a side of slope s (columns per row) by x - s y.
    const double left_slope = Slope(a, 0);
    const double right_slope = Slope(a, 1);
    // Nearly parallel sides would move alike under a vertical shift, and the division below would
    // blow up small errors. The triangle also has to widen downwards.
    if (right_slope - left_slope < 0.1) {
        return std::nullopt;
    }
    // Subtracting the two sides' equations cancels x. With slopes -0.5 and 0.5 and mean moves of
    // 0.1 and 0.3, y is (0.1 - 0.3) / 1 = -0.2 and x is 0.1 + (-0.5)(-0.2) = 0.2.
    const double y = (left - right) / (right_slope - left_slope);
    return std::array<double, 2>{left + left_slope * y, y};
}

unsigned JitterPhases(unsigned output_width, unsigned render_width) {
    if (output_width == 0 || render_width == 0) {
        return 8;
    }
    // The count grows with the area each render pixel covers: 1920 over 1280 is 1.5, and 8 * 2.25
    // gives 18 phases.
    const double ratio = double(output_width) / double(render_width);
    return unsigned(std::clamp(std::ceil(8.0 * ratio * ratio), 8.0, 256.0));
}

std::array<double, 2> JitterAt(unsigned index) {
    // Offsets in render pixels from the pixel's centre, from -0.5 up to but not including 0.5.
    // Indices start at 1, which gives (0, -0.167).
    return {RadicalInverse(index, 2) - 0.5, RadicalInverse(index, 3) - 0.5};
}

std::array<double, 2> DemoFrameJitter(int frame, unsigned phases) {
    // Frame 1 takes index 1, and with 8 phases frame 9 takes it again. phases must not be 0.
    return JitterAt(unsigned(frame - 1) % phases + 1);
}

Verdict CheckJitteredScene(std::span<const Picture> frames, unsigned phases, double tolerance) {
    if (frames.size() < 4 || phases == 0) {
        return {false, "fewer than 4 render-size frames of the still scene", 0, 0};
    }
    std::vector<std::array<double, 2>> shifts;
    for (const Picture& frame : frames) {
        // The first frame is also compared with itself, giving a zero shift, so shifts[f] belongs
        // to frames[f].
        const auto shift = TriangleShift(frames.front(), frame);
        if (!shift) {
            return {false, "the triangle's sides are not found in a render-size frame", 0, 0};
        }
        shifts.push_back(*shift);
    }
    // The phase the first frame was drawn at is the one whose sequence
    // fits best.
    double best = 1e9;
    unsigned best_phase = 1;
    for (unsigned phase = 1; phase <= phases; ++phase) {
        const std::array<double, 2> start = JitterAt(phase);
        double worst = 0.0;
        for (std::size_t f = 0; f < shifts.size(); ++f) {
            // Phases run from 1 and wrap: with 8 phases and a start at 7, the frame at f = 3 has
            // phase (6 + 3) % 8 + 1 = 2.
            const std::array<double, 2> at = JitterAt(unsigned((phase - 1 + f) % phases) + 1);
            for (int axis = 0; axis < 2; ++axis) {
                // The start's offset is subtracted because the measured shifts are relative to the
                // first frame. A phase is judged by its worst axis in its worst frame, so one
                // frame out of place cannot be averaged away.
                worst =
                    std::max(worst, std::abs(shifts[f][std::size_t(axis)] -
                                             (at[std::size_t(axis)] - start[std::size_t(axis)])));
            }
        }
        if (worst < best) {
            best = worst;
            best_phase = phase;
        }
    }
    // Only reported in the text; the verdict rests on best alone.
    double spread = 0.0;
    for (const auto& shift : shifts) {
        spread = std::max({spread, std::abs(shift[0]), std::abs(shift[1])});
    }
    char text[320];
    std::snprintf(text, sizeof text,
                  "the triangle in %zu render-size frames (%ux%u) lies where the jitter sequence "
                  "of %u phases puts it from phase %u on, within %.3f render pixels (aim at most "
                  "%.2f); it moves up to %.3f from the first frame",
                  frames.size(), frames.front().width, frames.front().height, phases, best_phase,
                  best, tolerance, spread);
    return {best <= tolerance, text, unsigned(shifts.size()), 0};
}

} // namespace FrameCheck
