/*
 * Judges frame dumps of the demo by their pixels: a dump's file name gives its number, size and
 * channel order, its bytes become a picture in RGBA order, and the checks compare that with the
 * demo's known geometry. Shapes are given in the demo target's pixels and scaled to the picture's
 * size, so one description serves outputs of different sizes. Most checks return a verdict that
 * passes when no reason for failure was recorded. The second half works from the run settings
 * alone: which size is rendered, which frames are upscaled or generated, and which checks and
 * limits suit the run.
 */
#include "tools/framecheck/framecheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

#include "demo/scene.h"
#include "demo/textured_rectangle.h"
#include "demo/triangle.h"
#include "tools/framecheck/geometry.h"

namespace FrameCheck {

// The whole name must match, so output_012_1920x1080_bgra.raw gives index 12, while a generated_
// name gives nothing. The digit limits keep the conversions in range: nine digits fit an int, and
// five-digit sides fit 32 bits.
std::optional<DumpName> ParseOutputName(const std::string& file_name) {
    static const std::regex pattern{R"(output_(\d{3,9})_(\d{1,5})x(\d{1,5})_(rgba|bgra)\.raw)"};
    std::smatch match;
    if (!std::regex_match(file_name, match, pattern)) {
        return std::nullopt;
    }
    DumpName name;
    name.index = std::stoi(match[1]);
    name.width = static_cast<std::uint32_t>(std::stoul(match[2]));
    name.height = static_cast<std::uint32_t>(std::stoul(match[3]));
    name.bgra = match[4] == "bgra";
    return name;
}

// Newest means the highest index in the name, not the latest file time. A folder that cannot be
// opened yields an empty walk through the error code, and so no result.
std::optional<std::filesystem::path> NewestOutputDump(const std::filesystem::path& dir) {
    std::optional<std::filesystem::path> newest;
    int newest_index = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const auto name = ParseOutputName(entry.path().filename().string());
        if (name && entry.is_regular_file() && name->index > newest_index) {
            newest_index = name->index;
            newest = entry.path();
        }
    }
    return newest;
}

// Samples the frame at points of the target and compares each with the frame ExpectedFrame draws
// at the same size. The size test comes first because every index below relies on width * height *
// 4 bytes being there.
Verdict CheckFrame(const Triangle& t, const DumpName& name, const std::vector<std::uint8_t>& bytes,
                   int tolerance) {
    Verdict verdict;
    if (name.width == 0 || name.height == 0 ||
        bytes.size() != std::size_t{name.width} * name.height * 4) {
        verdict.reason = "size: " + std::to_string(bytes.size()) + " bytes for " +
                         std::to_string(name.width) + "x" + std::to_string(name.height);
        return verdict;
    }
    const std::vector<std::uint8_t> expected = ExpectedFrame(t, name.width, name.height);
    unsigned inside = 0;
    // Every second target pixel on each axis is tried, about a quarter of them, whatever the size
    // of the frame.
    for (std::uint32_t ty = 0; ty < t.height; ty += 2) {
        for (std::uint32_t tx = 0; tx < t.width; tx += 2) {
            const Point p{static_cast<float>(tx) + 0.5f, static_cast<float>(ty) + 0.5f};
            const float distance = EdgeDistance(t, p);
            // Points closer to an edge than the reach are left out, since their colour may be a
            // blend, and so are those LeftToOthers claims.
            if (distance < t.reach || LeftToOthers(t, p.x, p.y)) {
                continue;
            }
            // Maps the pixel's centre, not its corner, by its share of the target's width. With a
            // target 1024 wide and a frame 2048 wide, tx 100 gives 100.5 / 1024 * 2048 = 201.
            const auto fx = static_cast<std::uint32_t>(p.x / static_cast<float>(t.width) *
                                                       static_cast<float>(name.width));
            const auto fy = static_cast<std::uint32_t>(p.y / static_cast<float>(t.height) *
                                                       static_cast<float>(name.height));
            const std::size_t at = (std::size_t{fy} * name.width + fx) * 4;
            // A bgra dump is reordered here so that channel c of got lines up with channel c of
            // expected, which is read in RGBA order.
            const Rgba got = name.bgra
                                 ? Rgba{bytes[at + 2], bytes[at + 1], bytes[at], bytes[at + 3]}
                                 : Rgba{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
            ++verdict.points;
            // Counts the samples in the 3 pixels just beyond the reach; the test after the loops
            // needs at least one, or an edge in the wrong place could go unnoticed.
            verdict.near_edges += distance <= t.reach + 3.0f ? 1 : 0;
            inside += Inside(t, p) ? 1 : 0;
            // Alpha must be exactly 255; the tolerance applies to the three colours only.
            bool same = got[3] == 255;
            for (int c = 0; c < 3; ++c) {
                same &= std::abs(int{got[c]} - int{expected[at + static_cast<std::size_t>(c)]}) <=
                        tolerance;
            }
            // Only the first mismatch is described, but the loops run on so that the counts cover
            // the whole frame.
            if (!same && verdict.reason.empty()) {
                char text[160];
                std::snprintf(text, sizeof(text),
                              "target pixel (%u, %u), frame pixel (%u, %u): got %u %u %u %u, "
                              "expected %u %u %u 255",
                              tx, ty, fx, fy, got[0], got[1], got[2], got[3], expected[at],
                              expected[at + 1], expected[at + 2]);
                verdict.reason = text;
            }
        }
    }
    // Without a mismatch, the verdict still needs evidence: at least 24 points, some inside the
    // triangle, some outside, and some near its edges. Otherwise a frame that was hardly sampled
    // would pass.
    if (verdict.reason.empty() && (verdict.points < 24 || inside == 0 || inside == verdict.points ||
                                   verdict.near_edges == 0)) {
        verdict.reason = "too few sample points";
    }
    verdict.passed = verdict.reason.empty();
    return verdict;
}

// Sized once and read in one call: the window check rereads a whole screen
// five times a second while the demo runs.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file's size. A file that did not open counts as -1 and,
    // like an empty one, returns no bytes.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, so a file that shrank after it was measured comes back
    // short and fails the callers' size tests instead of ending in zeros.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A file that cannot be read reaches CheckFrame as no bytes and is reported there as a wrong size.
Verdict CheckDump(const Triangle& t, const std::filesystem::path& dump) {
    const auto name = ParseOutputName(dump.filename().string());
    if (!name) {
        return {false, "not an output dump: " + dump.string()};
    }
    return CheckFrame(t, *name, ReadBytes(dump), Tolerance(t, *name));
}

// The result is in RGBA order whichever order the dump used, so the checks that take a Picture
// need not know. A byte count that does not fit the size in the name gives nothing.
std::optional<Picture> ReadPicture(const std::filesystem::path& dump) {
    // A generated frame's dump is named as the output dump beside it.
    std::string file = dump.filename().string();
    if (file.starts_with("generated_")) {
        file = "output_" + file.substr(std::string("generated_").size());
    }
    const auto name = ParseOutputName(file);
    if (!name) {
        return std::nullopt;
    }
    Picture picture{name->width, name->height, ReadBytes(dump)};
    if (picture.rgba.size() != std::size_t{name->width} * name->height * 4) {
        return std::nullopt;
    }
    if (name->bgra) {
        for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
            std::swap(picture.rgba[i], picture.rgba[i + 2]);
        }
    }
    return picture;
}

// Each axis has its own scale, so a picture of another shape stretches the box. In a picture twice
// the target's width, x 100 to 200 becomes 200 to 400.
Box ToFrame(const Triangle& t, const Box& target, std::uint32_t width, std::uint32_t height) {
    const float sx = static_cast<float>(width) / static_cast<float>(t.width);
    const float sy = static_cast<float>(height) / static_cast<float>(t.height);
    return {target.x0 * sx, target.y0 * sy, target.x1 * sx, target.y1 * sy};
}

namespace {

Verdict CheckBlocks(const Picture& picture, const Box& in_picture,
                    const TexturedRectangle& rectangle, int tolerance, float inset) {
    Verdict verdict;
    if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4 ||
        rectangle.size == 0 ||
        rectangle.texels.size() != std::size_t{rectangle.size} * rectangle.size) {
        verdict.reason = "no picture or no texture";
        return verdict;
    }
    // The box is cut into size by size equal blocks, one per texel: 8 texels across 400 pixels
    // make blocks 50 wide. The sizes stay fractional, so rounding does not add up across the row.
    const float bw = (in_picture.x1 - in_picture.x0) / static_cast<float>(rectangle.size);
    const float bh = (in_picture.y1 - in_picture.y0) / static_cast<float>(rectangle.size);
    // Both loops stop once CheckBlock has put a reason in the verdict, so the first bad texel in
    // row order is the one reported.
    for (std::uint32_t ty = 0; ty < rectangle.size && verdict.reason.empty(); ++ty) {
        for (std::uint32_t tx = 0; tx < rectangle.size && verdict.reason.empty(); ++tx) {
            const Box block{in_picture.x0 + static_cast<float>(tx) * bw,
                            in_picture.y0 + static_cast<float>(ty) * bh,
                            in_picture.x0 + static_cast<float>(tx + 1) * bw,
                            in_picture.y0 + static_cast<float>(ty + 1) * bh};
            CheckBlock(picture, block, rectangle.texels[ty * rectangle.size + tx], tolerance, inset,
                       "texel (" + std::to_string(tx) + ", " + std::to_string(ty) + ")", verdict);
        }
    }
    verdict.passed = verdict.reason.empty();
    return verdict;
}

} // namespace

// Differs from the sharp check only in the inset handed down to CheckBlock, fixed here at -1.
Verdict CheckTexturedRectangle(const Picture& picture, const Box& in_picture,
                               const TexturedRectangle& rectangle, int tolerance) {
    return CheckBlocks(picture, in_picture, rectangle, tolerance, -1.0f);
}

Verdict CheckSharpTexturedRectangle(const Picture& picture, const Box& in_picture,
                                    const TexturedRectangle& rectangle, int tolerance,
                                    float inset) {
    return CheckBlocks(picture, in_picture, rectangle, tolerance, inset);
}

namespace {

// Mean position of the matched pixels, in picture pixels; it stays at 0, 0 when count is 0, so
// count must be looked at first.
struct Centroid {
    double x = 0.0, y = 0.0;
    unsigned count = 0;
};

// The band's pixels within 40 of the object's colour in each channel.
Centroid ObjectPixels(const Triangle& t, const Picture& picture, const Rgba& rgba) {
    constexpr int Near = 40;
    const Box band = ToFrame(t, DemoObjectBand(), picture.width, picture.height);
    // Clamping to the picture keeps the loops within its bytes when the band reaches past a side.
    // The end bounds are exclusive.
    const auto bound = [](float b, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::clamp(std::floor(b), 0.0f, float(limit)));
    };
    Centroid c;
    for (std::uint32_t y = bound(band.y0, picture.height); y < bound(band.y1, picture.height);
         ++y) {
        for (std::uint32_t x = bound(band.x0, picture.width); x < bound(band.x1, picture.width);
             ++x) {
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            bool near = true;
            for (int k = 0; k < 3; ++k) {
                near &= std::abs(int{got[k]} - int{rgba[k]}) <= Near;
            }
            if (near) {
                // Adding a half takes the pixel's centre, which makes the mean agree with box
                // coordinates: pixels 10 to 13 average 12, the middle of a box from 10 to 14.
                c.x += x + 0.5;
                c.y += y + 0.5;
                ++c.count;
            }
        }
    }
    if (c.count != 0) {
        c.x /= c.count;
        c.y /= c.count;
    }
    return c;
}

} // namespace

// From 2 picture pixels per rendered pixel upwards, the object may be off by half a rendered pixel
// plus a half: 3 gives 2.0. Below 2 the limit is a flat 1.
float ObjectTolerance(float render_pixel) {
    return render_pixel >= 2.0f ? render_pixel / 2.0f + 0.5f : 1.0f;
}

// The y of the triangle's second corner, in target pixels. The edge checks use this one height at
// all their columns, so they rely on the edge being level.
float DemoLowerEdge(int frame) {
    return DemoTriangle(SharpeningReach, frame).xy[1][1];
}

// Snaps the edge to a whole rendered row and returns it in target pixels. At half the target's
// height, an edge at 801 falls on 400.5, rounds to 401 and comes back as 802.
float RenderedLowerEdge(int frame, std::uint32_t render_height) {
    const float scale = float(render_height) / float(DEMO_TRIANGLE_HEIGHT);
    return std::round(DemoLowerEdge(frame) * scale) / scale;
}

namespace {

// How far a picture pixel lies from outside towards inside: 0 at outside's
// colour, 1 at inside's, along the line between them.
float Between(const std::uint8_t* got, const std::uint8_t* outside, const std::uint8_t* inside) {
    // Projects the pixel's colour onto the line between the two colours. With outside 10, inside
    // 110 and the pixel 60 in all channels, along is 15000 and length 30000, giving 0.5. Colours
    // beyond either end fall outside 0 to 1.
    float along = 0.0f, length = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float span = float(inside[c]) - float(outside[c]);
        along += (float(got[c]) - float(outside[c])) * span;
        length += span * span;
    }
    return length > 0.0f ? along / length : 0.0f;
}

} // namespace

namespace {

// Columns in target pixels, scaled to the picture before use. They must lie where the lower edge
// has the triangle above it and the background below.
constexpr float EdgeColumns[] = {560, 660, 760, 860, 1000, 1100, 1200, 1300};
// Ordered as they are met going down. Index 1, the halfway level, is the edge's position for
// CheckLowerEdge and ShownLowerEdge.
constexpr float EdgeLevels[] = {0.75f, 0.5f, 0.25f};

// The rows at which the picture's column x passes each of EdgeLevels of the
// way from inside (row first) to outside (row last), going down.
std::array<float, 3> EdgeRows(const Picture& picture, std::uint32_t x, int first, int last) {
    const auto pixel = [&](int y) {
        return &picture.rgba[(std::size_t(y) * picture.width + x) * 4];
    };
    const std::uint8_t* inside = pixel(first);
    const std::uint8_t* outside = pixel(last);
    std::array<float, 3> rows{};
    for (std::size_t level = 0; level < std::size(EdgeLevels); ++level) {
        rows[level] = float(last) + 0.5f;
        float above = Between(pixel(first), outside, inside);
        for (int y = first + 1; y <= last; ++y) {
            const float here = Between(pixel(y), outside, inside);
            if (here < EdgeLevels[level]) {
                // Interpolates between the centres of rows y - 1 and y, which lie at y - 0.5 and y
                // + 0.5. For a hard step from 1 at row 99 to 0 at row 100, the three levels give
                // 99.75, 100.00 and 100.25.
                rows[level] = float(y) - 0.5f + (above - EdgeLevels[level]) / (above - here);
                break;
            }
            above = here;
        }
    }
    return rows;
}

} // namespace

// The edge comes in target pixels, the tolerance in picture rows. The colours 8 rows above and
// below the expected row serve as inside and outside: edge 800 of a 1080-high target in a
// 2160-high picture is row 1600, measured from 1592 to 1608.
Verdict CheckLowerEdge(const Triangle& t, const Picture& picture, float edge, float tolerance) {
    constexpr int Reference = 8;
    const float expected = edge * float(picture.height) / float(t.height);
    const int first = int(std::lround(expected)) - Reference;
    const int last = int(std::lround(expected)) + Reference;
    Verdict verdict;
    if (first < 1 || last >= int(picture.height)) {
        verdict.reason = "the lower edge lies outside the picture";
        return verdict;
    }
    const auto pixel = [&](std::uint32_t x, int y) {
        return &picture.rgba[(std::size_t(y) * picture.width + x) * 4];
    };
    // The mask view shows the scene, the edge's step too, at a quarter of
    // its brightness.
    const int flat = t.mask_view ? 24 / 4 : 24;
    for (const float column : EdgeColumns) {
        const auto x = std::uint32_t(column * float(picture.width) / float(t.width));
        const std::uint8_t* inside = pixel(x, first);
        const std::uint8_t* outside = pixel(x, last);
        // When the two reference rows look alike there is no step to measure, and EdgeRows needs
        // two different colours to measure between.
        if (Near(inside, {outside[0], outside[1], outside[2], 255}, flat)) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "no edge at picture column %u between rows %d and %d, where the "
                          "triangle's lower edge should be",
                          x, first, last);
            return {false, text};
        }
        const std::array<float, 3> rows = EdgeRows(picture, x, first, last);
        for (std::size_t level = 0; level < std::size(EdgeLevels); ++level) {
            const float off = std::abs(rows[level] - expected);
            verdict.worst = std::max(verdict.worst, off);
            // The outer levels get half a row more, because even a hard step puts them a quarter
            // of a row to either side and a soft one spreads them further. The worst distance is
            // kept over all levels and columns, also after a failure.
            if (off > (level == 1 ? tolerance : tolerance + 0.5f) && verdict.reason.empty()) {
                char text[200];
                std::snprintf(text, sizeof(text),
                              "the triangle's lower edge at picture column %u passes 3/4, 1/2 "
                              "and 1/4 of the way to the background at rows %.2f %.2f %.2f, "
                              "expected %.2f",
                              x, rows[0], rows[1], rows[2], expected);
                verdict.reason = text;
            }
        }
        ++verdict.points;
    }
    verdict.passed = verdict.reason.empty();
    return verdict;
}

// Measures where the edge is instead of judging it: the mean halfway row over the columns, turned
// back into target pixels. The edge passed in only places the search window, so the real one must
// lie within 8 picture rows of it.
std::optional<float> ShownLowerEdge(const Triangle& t, const Picture& picture, float edge) {
    constexpr int Reference = 8;
    const float expected = edge * float(picture.height) / float(t.height);
    const int first = int(std::lround(expected)) - Reference;
    const int last = int(std::lround(expected)) + Reference;
    if (first < 1 || last >= int(picture.height)) {
        return std::nullopt;
    }
    float sum = 0.0f;
    for (const float column : EdgeColumns) {
        const auto x = std::uint32_t(column * float(picture.width) / float(t.width));
        sum += EdgeRows(picture, x, first, last)[1];
    }
    return sum / float(std::size(EdgeColumns)) * float(t.height) / float(picture.height);
}

// The reverse of the renaming in ReadPicture: the prefix is swapped and the number, size and order
// are kept, so both dumps must agree in those. A file that is absent or not regular gives nothing.
std::optional<std::filesystem::path> GeneratedBeside(const std::filesystem::path& output_dump) {
    const std::string name = output_dump.filename().string();
    if (!name.starts_with("output_")) {
        return std::nullopt;
    }
    std::filesystem::path generated =
        output_dump.parent_path() / ("generated_" + name.substr(std::string("output_").size()));
    std::error_code error;
    if (!std::filesystem::is_regular_file(generated, error)) {
        return std::nullopt;
    }
    return generated;
}

Verdict CheckObject(const Triangle& t, const Picture& picture, const Square& object,
                    float tolerance) {
    const Box square = ToFrame(t, object.target, picture.width, picture.height);
    const Centroid found = ObjectPixels(t, picture, object.rgba);
    const unsigned count = found.count;
    const double area = double(square.x1 - square.x0) * double(square.y1 - square.y0);
    const double cx = (square.x0 + square.x1) / 2.0;
    const double cy = (square.y0 + square.y1) / 2.0;
    char text[200];
    // The count is tested before the centre, since the mean of too few or too many pixels says
    // little about the object's place. A 40 by 40 square, area 1600, may cover 1280 to 1920
    // pixels.
    if (count < area * 0.8 || count > area * 1.2) {
        std::snprintf(text, sizeof(text), "the object covers %u pixels, expected about %.0f", count,
                      area);
        return {false, text};
    }
    const double gx = found.x, gy = found.y;
    if (std::abs(gx - cx) > tolerance || std::abs(gy - cy) > tolerance) {
        std::snprintf(text, sizeof(text),
                      "the object's centre is at (%.2f, %.2f), expected (%.2f, %.2f)", gx, gy, cx,
                      cy);
        return {false, text};
    }
    return {true, {}, count, 0};
}

// Returns the dumps oldest first, ordered by index and then by path. With 10 found and 3 wanted,
// positions 7 to 9 are kept; with fewer than wanted, all are returned.
std::vector<std::filesystem::path> NewestOutputDumps(const std::filesystem::path& dir,
                                                     std::size_t count) {
    std::vector<std::pair<int, std::filesystem::path>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const auto name = ParseOutputName(entry.path().filename().string());
        if (name && entry.is_regular_file()) {
            found.emplace_back(name->index, entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    const std::size_t first = found.size() > count ? found.size() - count : 0;
    std::vector<std::filesystem::path> dumps;
    for (std::size_t i = first; i < found.size(); ++i) {
        dumps.push_back(found[i].second);
    }
    return dumps;
}

// The preset indexes the scales and must be 0 to 4 unless the run is native.
std::array<std::uint32_t, 2> RenderSize(const RunSettings& settings) {
    static constexpr double scales[] = {1.0, 1.5, 1.7, 2.0, 3.0};
    // Off, or TAA (which works at the output's size), renders at the output.
    const bool native = settings.upscaler == 0 || settings.upscaler == 4;
    const double scale = native ? 1.0 : scales[settings.preset];
    const auto axis = [scale](std::uint32_t length) {
        // Rounds each side to the nearest even number, at least 2. For 2560x1440 at scale 1.7 the
        // halves are 752.9 and 423.5, giving 1506x848.
        return std::uint32_t(2 * std::max(std::lround(double(length) / scale / 2.0), 1L));
    };
    return {axis(settings.output_width), axis(settings.output_height)};
}

// Widens the reach in target pixels when rendering is coarser than the target: half the width
// doubles it. Finer rendering does not narrow it.
float EdgeReach(const RunSettings& settings) {
    const float render_width = float(RenderSize(settings)[0]);
    return SharpeningReach * std::max(1.0f, float(DEMO_TRIANGLE_WIDTH) / render_width);
}

bool ScaledOutput(const RunSettings& settings) {
    return settings.output_width != DEMO_TRIANGLE_WIDTH ||
           settings.output_height != DEMO_TRIANGLE_HEIGHT;
}

bool BuildsReactiveMask(const RunSettings& settings) {
    return settings.reactive && settings.upscaler != 0 && settings.upscaler != 4;
}

// The mask view counts only when a mask is built and the output has the target's own size;
// otherwise the picture is judged as the ordinary scene.
bool ShowsReactiveMask(const RunSettings& settings) {
    return settings.debug_view == 1 && BuildsReactiveMask(settings) && !ScaledOutput(settings);
}

// Unlike the reactive mask, this does not exclude upscaler 4; it needs some upscaler and a scaled
// output.
bool FrameGenerationRuns(const RunSettings& settings) {
    return settings.frame_generation && settings.upscaler != 0 && ScaledOutput(settings);
}

namespace {

bool CameraUsable(int frame) {
    return frame >= 1 && frame != DEMO_BAD_CAMERA_FRAME;
}

// A frame needs a usable camera of its own and one before it, so the first is frame 2, and a bad
// camera at frame 10 rules out 10 and 11.
bool Upscaled(int frame) {
    return CameraUsable(frame) && CameraUsable(frame - 1);
}

} // namespace

std::vector<int> UpscaledFrames() {
    std::vector<int> frames;
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        if (Upscaled(frame)) {
            frames.push_back(frame);
        }
    }
    return frames;
}

// Two upscaled frames in a row are needed, hence three usable cameras: the first is frame 3, and a
// bad camera at frame 10 rules out 10, 11 and 12.
std::vector<int> GeneratedFrames() {
    std::vector<int> frames;
    for (int frame = 1; frame < DemoFrames(); ++frame) {
        if (Upscaled(frame) && Upscaled(frame - 1)) {
            frames.push_back(frame);
        }
    }
    return frames;
}

// True for frames drawn with jitter that no upscaler resolves: frame 1, the bad camera frame and
// the one after it. Frame 0 is excluded.
bool JitteredRaster(const RunSettings& settings, int frame) {
    return settings.jitter && settings.upscaler != 0 && frame > 0 && !Upscaled(frame);
}

bool MeasuredGeometry(const RunSettings& settings) {
    // Cross-multiplying tests for exactly 16:9 without rounding: 2560 * 9 and 1440 * 16 are both
    // 23040.
    const bool game_shape = settings.output_width * 9 == settings.output_height * 16;
    // Takes the real render width, after rounding: 2560 from 1506 passes, as 1.75 * 1506 is
    // 2635.5, while 2560 from 1280 does not.
    const bool fine = double(settings.output_width) <= 1.75 * double(RenderSize(settings)[0]);
    return ScaledOutput(settings) && game_shape && fine && settings.output_width >= 2560;
}

// TAA keeps less of its history through motion than FSR 3.1 (measured: 0.62
// to 0.77 with the camera's motion, 4.12 with none). FSR 3.1 in the
// measured geometry keeps most of it (2560x1440 from presets 1 and 2: 0.35
// and 0.38, with none 0.68; 3840x2160 from preset 2: 0.51); at the game's
// own size, at other shapes and at coarser render sizes less (0.66 to 0.76,
// with none 0.83 to 0.94), and there it must beat the stretch by a tenth.
double AfterMotionAim(const RunSettings& settings) {
    if (settings.upscaler == 4) {
        return 1.0;
    }
    // 0.55 sits just above the 0.51 measured with motion and below the 0.68 without, so it still
    // tells the two apart.
    return MeasuredGeometry(settings) ? 0.55 : 0.9;
}

// Depends on MeasuredGeometry as AfterMotionAim does, so a change to that test moves both limits.
double ObjectSideAim(const RunSettings& settings) {
    return MeasuredGeometry(settings) ? 0.9 : 1.0;
}

DumpSteps StepsFor(const RunSettings& settings, int still, int generated) {
    const bool jittered = settings.upscaler != 0 && settings.jitter;
    DumpSteps steps;
    // Comparing still frames takes at least two of them, while one is enough for the jittered
    // inputs.
    steps.still_scene = jittered && still >= 2;
    steps.jittered_inputs = jittered && still != 0;
    steps.reactive_veil = BuildsReactiveMask(settings) && !ShowsReactiveMask(settings);
    // At its own size (preset 0) the frame the upscaler is held against is
    // the scene itself, one sample a pixel, and little history is needed to
    // come close to it.
    steps.object_sides = settings.upscaler == 1 && settings.jitter && ScaledOutput(settings) &&
                         !ShowsReactiveMask(settings) &&
                         RenderSize(settings)[0] < settings.output_width;
    steps.pacing = generated != 0;
    const auto [rw, rh] = RenderSize(settings);
    // Needs exactly two output pixels per rendered pixel on both axes. Even rounding can break
    // this: an output 1282 wide at scale 2 renders 642, and 2 * 642 is 1284.
    steps.block_places = steps.still_scene && settings.upscaler == 1 &&
                         settings.output_width == 2 * rw && settings.output_height == 2 * rh;
    return steps;
}

// A frame at another size than the target's gets twice the allowance per colour channel.
int Tolerance(const Triangle& t, const DumpName& name) {
    return name.width == t.width && name.height == t.height ? 3 : 6;
}

} // namespace FrameCheck
