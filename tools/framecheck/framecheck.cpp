#include "tools/framecheck/framecheck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string_view>
#include <thread>
#include <utility>

#include "demo/scene.h"
#include "demo/textured_rectangle.h"
#include "demo/triangle.h"
#include "tools/framecheck/hud.h"

namespace FrameCheck {

namespace {

struct Point {
    float x, y;
};

float Cross(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

Point Corner(const Triangle& t, int i) {
    return {t.xy[i][0], t.xy[i][1]};
}

// Barycentric weights of p; all non-negative inside.
std::array<float, 3> Weights(const Triangle& t, Point p) {
    const Point a = Corner(t, 0);
    const Point b = Corner(t, 1);
    const Point c = Corner(t, 2);
    const float area = Cross(a, b, c);
    return {Cross(b, c, p) / area, Cross(c, a, p) / area, Cross(a, b, p) / area};
}

float SegmentDistance(Point a, Point b, Point p) {
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float t =
        std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

float EdgeDistance(const Triangle& t, Point p) {
    return std::min({SegmentDistance(Corner(t, 0), Corner(t, 1), p),
                     SegmentDistance(Corner(t, 1), Corner(t, 2), p),
                     SegmentDistance(Corner(t, 2), Corner(t, 0), p)});
}

bool Inside(const Triangle& t, Point p) {
    const auto w = Weights(t, p);
    return w[0] >= 0.0f && w[1] >= 0.0f && w[2] >= 0.0f;
}

bool Inside(const Box& box, Point p) {
    return p.x >= box.x0 && p.x < box.x1 && p.y >= box.y0 && p.y < box.y1;
}

// Within reach of a side of the box, inside or outside.
bool NearSides(const Box& box, Point p, float reach) {
    return Inside(Box{box.x0 - reach, box.y0 - reach, box.x1 + reach, box.y1 + reach}, p) &&
           !Inside(Box{box.x0 + reach, box.y0 + reach, box.x1 - reach, box.y1 - reach}, p);
}

// How far the frame's sharpening (EASU and RCAS) reaches from an edge, in
// target pixels.
constexpr float SharpeningReach = 3.0f;

// The picture pixels x0 <= x < x1, y0 <= y < y1.
struct PixelSpan {
    std::uint32_t x0, y0, x1, y1;
};

// The pixels whose centres (x + 0.5, y + 0.5) lie qx and qy or more inside
// the block: the first at or past a bound b is ceil(b - 0.5).
PixelSpan InsetSpan(const Box& block, float qx, float qy, std::uint32_t width,
                    std::uint32_t height) {
    const auto first = [](float bound, std::uint32_t limit) {
        return static_cast<std::uint32_t>(
            std::clamp(std::ceil(bound - 0.5f), 0.0f, static_cast<float>(limit)));
    };
    return {first(block.x0 + qx, width), first(block.y0 + qy, height), first(block.x1 - qx, width),
            first(block.y1 - qy, height)};
}

// The middle half of the block: a quarter of it or more from its edges.
PixelSpan MiddleHalf(const Box& block, std::uint32_t width, std::uint32_t height) {
    return InsetSpan(block, (block.x1 - block.x0) / 4.0f, (block.y1 - block.y0) / 4.0f, width,
                     height);
}

// The middle half (inset < 0) or the part inset or more inside of one
// block against its colour; the first difference (or a block with no pixel
// there) becomes the verdict's reason.
void CheckBlock(const Picture& picture, const Box& block, const Rgba& expected, int tolerance,
                float inset, const std::string& what, Verdict& verdict) {
    const PixelSpan span = inset < 0.0f
                               ? MiddleHalf(block, picture.width, picture.height)
                               : InsetSpan(block, inset, inset, picture.width, picture.height);
    if (span.x0 >= span.x1 || span.y0 >= span.y1) {
        verdict.reason = "no sample point in the block of " + what;
        return;
    }
    // A pixel within a pixel of two sides (a corner where blocks meet, which
    // the sharpening mixes) is not held to the block's colour.
    const auto corner = [&](std::uint32_t x, std::uint32_t y) {
        const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
        return inset >= 0.0f && std::min(cx - block.x0, block.x1 - cx) < 1.0f &&
               std::min(cy - block.y0, block.y1 - cy) < 1.0f;
    };
    for (std::uint32_t y = span.y0; y < span.y1; ++y) {
        for (std::uint32_t x = span.x0; x < span.x1; ++x) {
            if (corner(x, y)) {
                continue;
            }
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            ++verdict.points;
            bool same = got[3] == 255;
            for (int c = 0; c < 3; ++c) {
                same &= std::abs(int{got[c]} - int{expected[c]}) <= tolerance;
            }
            if (!same) {
                char text[160];
                std::snprintf(text, sizeof(text),
                              "%s, frame pixel (%u, %u): got %u %u %u %u, expected %u %u %u 255",
                              what.c_str(), x, y, got[0], got[1], got[2], got[3], expected[0],
                              expected[1], expected[2]);
                verdict.reason = text;
                return;
            }
        }
    }
}

float Decode(float x) {
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float Encode(float x) {
    return x < 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

std::uint8_t Unorm(float x) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f));
}

} // namespace

namespace {

// A target point of the static scene where the frame's projection puts it.
std::array<float, 2> Projected(float x, float y, int frame) {
    const float p = demo_projection_scale(frame);
    return {demo_projected(x, DEMO_TRIANGLE_WIDTH, p), demo_projected(y, DEMO_TRIANGLE_HEIGHT, p)};
}

} // namespace

Triangle DemoTriangle(float reach, int frame) {
    Triangle t;
    t.reach = reach;
    t.width = DEMO_TRIANGLE_WIDTH;
    t.height = DEMO_TRIANGLE_HEIGHT;
    for (int i = 0; i < 3; ++i) {
        t.xy[i] = Projected(demo_triangle_xy[i][0], demo_triangle_xy[i][1], frame);
        std::copy_n(demo_triangle_rgba[i], 4, t.rgba[i].begin());
    }
    std::copy_n(demo_triangle_background, 4, t.background.begin());
    // The HUD's gauge too, which hud.cpp holds.
    for (const Box& b : {DemoRectangle(frame).target, DemoUi().target, HudTrack()}) {
        t.set_aside.push_back(Box{b.x0 - reach, b.y0 - reach, b.x1 + reach, b.y1 + reach});
    }
    // The veil's draw does not read the camera block: it stays put, and
    // fades in over the frames.
    t.veils.push_back(
        {{demo_veil_xy[0][0], demo_veil_xy[0][1], demo_veil_xy[1][0], demo_veil_xy[1][1]},
         {demo_veil_rgba[0], demo_veil_rgba[1], demo_veil_rgba[2],
          static_cast<std::uint8_t>(demo_veil_alpha(frame))}});
    const Box band = DemoObjectBand();
    const float more = std::max(0.0f, reach - SharpeningReach);
    t.set_aside.push_back(Box{band.x0 - more, band.y0 - more, band.x1 + more, band.y1 + more});
    return t;
}

static_assert(LastDemoFrame == DEMO_SCENE_FRAMES - 1);

int DemoFrames() {
    return DEMO_SCENE_FRAMES;
}

Square DemoObject(int frame) {
    const float p = demo_projection_scale(frame);
    const float x = demo_object_x(frame);
    const float y = DEMO_OBJECT_Y;
    const float w = DEMO_TRIANGLE_WIDTH;
    const float h = DEMO_TRIANGLE_HEIGHT;
    Square square;
    square.target = {demo_projected(x, w, p), demo_projected(y, h, p),
                     demo_projected(x + DEMO_OBJECT_SIZE, w, p),
                     demo_projected(y + DEMO_OBJECT_SIZE, h, p)};
    std::copy_n(demo_object_rgba, 4, square.rgba.begin());
    return square;
}

Box DemoObjectBand() {
    Box band = DemoObject(0).target;
    for (int frame = 1; frame < DemoFrames(); ++frame) {
        const Box b = DemoObject(frame).target;
        band = {std::min(band.x0, b.x0), std::min(band.y0, b.y0), std::max(band.x1, b.x1),
                std::max(band.y1, b.y1)};
    }
    return {band.x0 - SharpeningReach, band.y0 - SharpeningReach, band.x1 + SharpeningReach,
            band.y1 + SharpeningReach};
}

Triangle DemoFrame(int frame) {
    Triangle t = DemoTriangle(SharpeningReach, frame);
    t.squares.push_back(DemoObject(frame));
    return t;
}

namespace {

TexturedRectangle DemoTexturedAt(const float (&corners)[2][2]) {
    TexturedRectangle r;
    r.target = {corners[0][0], corners[0][1], corners[1][0], corners[1][1]};
    r.size = DEMO_TEXTURE_SIZE;
    for (const auto& texel : demo_texture_rgba) {
        r.texels.push_back({texel[0], texel[1], texel[2], texel[3]});
    }
    return r;
}

} // namespace

TexturedRectangle DemoRectangle(int frame) {
    TexturedRectangle r = DemoTexturedAt(demo_rectangle_xy);
    const auto [x0, y0] = Projected(r.target.x0, r.target.y0, frame);
    const auto [x1, y1] = Projected(r.target.x1, r.target.y1, frame);
    r.target = {x0, y0, x1, y1};
    return r;
}

TexturedRectangle DemoUi() {
    return DemoTexturedAt(demo_ui_xy);
}

std::vector<TexturedRectangle> DemoRectangles(int frame) {
    return {DemoRectangle(frame), DemoUi()};
}

namespace {

// The opaque scene at a pixel centre: the last square over it, else the
// triangle's blended corners, else the background.
void OpaquePixel(const Triangle& t, Point p, std::uint8_t* pixel) {
    const auto square = std::find_if(t.squares.rbegin(), t.squares.rend(),
                                     [&](const Square& s) { return Inside(s.target, p); });
    if (square != t.squares.rend()) {
        std::copy_n(square->rgba.begin(), 4, pixel);
        return;
    }
    if (!Inside(t, p)) {
        std::copy_n(t.background.begin(), 4, pixel);
        return;
    }
    const auto w = Weights(t, p);
    for (int c = 0; c < 4; ++c) {
        float v = 0.0f;
        for (int i = 0; i < 3; ++i) {
            v += w[i] * static_cast<float>(t.rgba[i][c]) / 255.0f;
        }
        pixel[c] = Unorm(v);
    }
}

// The reactive mask of a pixel whose colour went from before to after
// (the scene's float values): its largest change against its largest
// value, times the scale, zero below the threshold, at most the maximum.
float ReactiveMask(const std::array<float, 3>& before, const std::array<float, 3>& after,
                   const std::array<float, 3>& terms) {
    const auto [Scale, Threshold, Maximum] = terms;
    float change = 0.0f, largest = 0.001f;
    for (int c = 0; c < 3; ++c) {
        change = std::max(change, std::abs(after[c] - before[c]));
        largest = std::max({largest, before[c], after[c]});
    }
    const float value = change / largest * Scale;
    return value < Threshold ? 0.0f : std::min(value, Maximum);
}

// The veils blended over the opaque pixel (in the scene colour's floats,
// alpha kept), then written as the frame stores it: as it is, or in the
// mask view.
void VeiledPixel(const Triangle& t, Point p, std::uint8_t* pixel) {
    std::array<float, 3> before{}, after{};
    for (int c = 0; c < 3; ++c) {
        before[c] = after[c] = static_cast<float>(pixel[c]) / 255.0f;
    }
    for (const Veil& veil : t.veils) {
        if (!Inside(veil.target, p)) {
            continue;
        }
        const float alpha = static_cast<float>(veil.rgba[3]) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            after[c] = static_cast<float>(veil.rgba[c]) / 255.0f * alpha + after[c] * (1 - alpha);
        }
    }
    const float mask = t.mask_view ? ReactiveMask(before, after, t.mask_terms) : 0.0f;
    const std::array<float, 3> red{4.0f, 0.0f, 0.0f};
    for (int c = 0; c < 3; ++c) {
        const float shown = t.mask_view ? after[c] * 0.25f : after[c];
        pixel[c] = Unorm(shown * (1 - mask) + red[c] * mask);
    }
}

} // namespace

Rgba SceneColour(const Triangle& t, float x, float y) {
    Rgba pixel{};
    OpaquePixel(t, {x, y}, pixel.data());
    VeiledPixel(t, {x, y}, pixel.data());
    return pixel;
}

float DistanceToEdges(const Triangle& t, float x, float y) {
    return EdgeDistance(t, {x, y});
}

bool LeftToOthers(const Triangle& t, float x, float y) {
    const Point p{x, y};
    return std::ranges::any_of(t.set_aside, [&](const Box& box) { return Inside(box, p); }) ||
           std::ranges::any_of(
               t.veils, [&](const Veil& veil) { return NearSides(veil.target, p, t.reach); });
}

Rgba MaskViewColour(const Rgba& rgba) {
    return {Unorm(static_cast<float>(rgba[0]) / 255.0f * 0.25f),
            Unorm(static_cast<float>(rgba[1]) / 255.0f * 0.25f),
            Unorm(static_cast<float>(rgba[2]) / 255.0f * 0.25f), rgba[3]};
}

std::vector<std::uint8_t> Rasterise(const Triangle& t) {
    std::vector<std::uint8_t> out(std::size_t{t.width} * t.height * 4);
    for (std::uint32_t y = 0; y < t.height; ++y) {
        for (std::uint32_t x = 0; x < t.width; ++x) {
            const Point p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
            std::uint8_t* pixel = &out[(std::size_t{y} * t.width + x) * 4];
            OpaquePixel(t, p, pixel);
            VeiledPixel(t, p, pixel);
        }
    }
    return out;
}

std::vector<std::uint8_t> ExpectedFrame(const Triangle& t, std::uint32_t width,
                                        std::uint32_t height) {
    const std::vector<std::uint8_t> target = Rasterise(t);
    // Linear light of each 8-bit value, once.
    std::array<float, 256> linear{};
    for (std::size_t v = 0; v < linear.size(); ++v) {
        linear[v] = Decode(static_cast<float>(v) / 255.0f);
    }
    const auto texel = [&](std::int64_t x, std::int64_t y, int c) {
        x = std::clamp<std::int64_t>(x, 0, t.width - 1);
        y = std::clamp<std::int64_t>(y, 0, t.height - 1);
        return linear[target[(static_cast<std::size_t>(y) * t.width + static_cast<std::size_t>(x)) *
                                 4 +
                             static_cast<std::size_t>(c)]];
    };
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    for (std::uint32_t fy = 0; fy < height; ++fy) {
        const float v = (static_cast<float>(fy) + 0.5f) / static_cast<float>(height) *
                            static_cast<float>(t.height) -
                        0.5f;
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(v));
        const float by = v - static_cast<float>(y0);
        for (std::uint32_t fx = 0; fx < width; ++fx) {
            const float u = (static_cast<float>(fx) + 0.5f) / static_cast<float>(width) *
                                static_cast<float>(t.width) -
                            0.5f;
            const std::int64_t x0 = static_cast<std::int64_t>(std::floor(u));
            const float bx = u - static_cast<float>(x0);
            std::uint8_t* pixel = &out[(std::size_t{fy} * width + fx) * 4];
            for (int c = 0; c < 3; ++c) {
                const float top = texel(x0, y0, c) * (1 - bx) + texel(x0 + 1, y0, c) * bx;
                const float bottom =
                    texel(x0, y0 + 1, c) * (1 - bx) + texel(x0 + 1, y0 + 1, c) * bx;
                pixel[c] = Unorm(Encode(top * (1 - by) + bottom * by));
            }
            pixel[3] = 255;
        }
    }
    return out;
}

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
    for (std::uint32_t ty = 0; ty < t.height; ty += 2) {
        for (std::uint32_t tx = 0; tx < t.width; tx += 2) {
            const Point p{static_cast<float>(tx) + 0.5f, static_cast<float>(ty) + 0.5f};
            const float distance = EdgeDistance(t, p);
            if (distance < t.reach || LeftToOthers(t, p.x, p.y)) {
                continue;
            }
            const auto fx = static_cast<std::uint32_t>(p.x / static_cast<float>(t.width) *
                                                       static_cast<float>(name.width));
            const auto fy = static_cast<std::uint32_t>(p.y / static_cast<float>(t.height) *
                                                       static_cast<float>(name.height));
            const std::size_t at = (std::size_t{fy} * name.width + fx) * 4;
            const Rgba got = name.bgra
                                 ? Rgba{bytes[at + 2], bytes[at + 1], bytes[at], bytes[at + 3]}
                                 : Rgba{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
            ++verdict.points;
            verdict.near_edges += distance <= t.reach + 3.0f ? 1 : 0;
            inside += Inside(t, p) ? 1 : 0;
            bool same = got[3] == 255;
            for (int c = 0; c < 3; ++c) {
                same &= std::abs(int{got[c]} - int{expected[at + static_cast<std::size_t>(c)]}) <=
                        tolerance;
            }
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
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

Verdict CheckDump(const Triangle& t, const std::filesystem::path& dump) {
    const auto name = ParseOutputName(dump.filename().string());
    if (!name) {
        return {false, "not an output dump: " + dump.string()};
    }
    return CheckFrame(t, *name, ReadBytes(dump), Tolerance(t, *name));
}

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
    const float bw = (in_picture.x1 - in_picture.x0) / static_cast<float>(rectangle.size);
    const float bh = (in_picture.y1 - in_picture.y0) / static_cast<float>(rectangle.size);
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

struct Centroid {
    double x = 0.0, y = 0.0;
    unsigned count = 0;
};

// The band's pixels within 40 of the object's colour in each channel.
Centroid ObjectPixels(const Triangle& t, const Picture& picture, const Rgba& rgba) {
    constexpr int Near = 40;
    const Box band = ToFrame(t, DemoObjectBand(), picture.width, picture.height);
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

namespace {

bool Near(const std::uint8_t* got, const Rgba& rgba, int tolerance) {
    for (int k = 0; k < 3; ++k) {
        if (std::abs(int{got[k]} - int{rgba[k]}) > tolerance) {
            return false;
        }
    }
    return true;
}

// A picture pixel's centre in target pixels.
Point ToTarget(const Triangle& t, const Picture& picture, std::uint32_t x, std::uint32_t y) {
    return {(float(x) + 0.5f) * float(t.width) / float(picture.width),
            (float(y) + 0.5f) * float(t.height) / float(picture.height)};
}

// Inside one of the triangles or within its reach of an edge: the camera
// moves the static triangle into the object's band.
bool NearTriangle(std::span<const Triangle> triangles, Point p) {
    return std::ranges::any_of(triangles, [&](const Triangle& triangle) {
        return Inside(triangle, p) || EdgeDistance(triangle, p) < triangle.reach;
    });
}

// The band's pixels that are neither the object's colour nor the
// background's, more than edge pixels from the lines of the squares' sides
// (the halfway square's and the real frames': an upscaled edge is about a
// render pixel wide, and a real frame's partly covered edge row or column
// may stay as a trace); the first one.
std::optional<std::array<std::uint32_t, 2>> Ghost(const Triangle& t, const Picture& picture,
                                                  std::span<const Box> squares, const Rgba& rgba,
                                                  float edge, std::span<const Triangle> still) {
    constexpr int Flat = 24;
    const Box band = ToFrame(t, DemoObjectBand(), picture.width, picture.height);
    const auto bound = [](float b, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::clamp(std::floor(b), 0.0f, float(limit)));
    };
    const auto near_side = [&](float x, float y) {
        return std::ranges::any_of(squares, [&](const Box& square) {
            const bool beside = y > square.y0 - edge && y < square.y1 + edge;
            return (beside &&
                    (std::abs(x - square.x0) <= edge || std::abs(x - square.x1) <= edge)) ||
                   std::abs(y - square.y0) <= edge || std::abs(y - square.y1) <= edge;
        });
    };
    for (std::uint32_t y = bound(band.y0, picture.height); y < bound(band.y1, picture.height);
         ++y) {
        for (std::uint32_t x = bound(band.x0, picture.width); x < bound(band.x1, picture.width);
             ++x) {
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            if (!Near(got, rgba, Flat) && !Near(got, t.background, Flat) &&
                !near_side(float(x) + 0.5f, float(y) + 0.5f) &&
                !NearTriangle(still, ToTarget(t, picture, x, y))) {
                return std::array<std::uint32_t, 2>{x, y};
            }
        }
    }
    return std::nullopt;
}

// The first pixel outside the object's band and the HUD where the generated
// picture leaves the range the two real pictures span by more than 2 in a
// channel: where they agree, within 2 of both.
// Within reach of the band a line sweeps from a to b.
bool NearSwept(float p, float a, float b, float reach) {
    return p > std::min(a, b) - reach && p < std::max(a, b) + reach;
}

// Within reach of where an edge of the static scene lies in either real
// frame or passes between them (the triangle's sides, the textured
// rectangle's outline and the lines between its blocks): the camera moves
// those, and the lower edge's check holds their places.
bool NearMovingEdge(const std::array<Triangle, 2>& still,
                    const std::array<TexturedRectangle, 2>& blocks, Point p) {
    const float reach = still[0].reach;
    if (Inside(still[0], p) != Inside(still[1], p) || EdgeDistance(still[0], p) < reach ||
        EdgeDistance(still[1], p) < reach) {
        return true;
    }
    const Box& a = blocks[0].target;
    const Box& b = blocks[1].target;
    const Box both{std::min(a.x0, b.x0) - reach, std::min(a.y0, b.y0) - reach,
                   std::max(a.x1, b.x1) + reach, std::max(a.y1, b.y1) + reach};
    if (!Inside(both, p)) {
        return false;
    }
    for (std::uint32_t i = 0; i <= blocks[0].size; ++i) {
        const float at = float(i) / float(blocks[0].size);
        if (NearSwept(p.x, a.x0 + at * (a.x1 - a.x0), b.x0 + at * (b.x1 - b.x0), reach) ||
            NearSwept(p.y, a.y0 + at * (a.y1 - a.y0), b.y0 + at * (b.y1 - b.y0), reach)) {
            return true;
        }
    }
    return false;
}

// Within reach of a veil's sides where they lie or where the camera's step
// between the frames carries them, either way: a veil writes no depth or
// motion, so frame generation moves it with the background under it,
// which the camera moves, while the real frames show it still.
bool NearCarriedVeil(const Triangle& t, int frame, Point p) {
    const float step = demo_projection_scale(frame) / demo_projection_scale(frame - 1);
    const float cx = float(t.width) / 2.0f, cy = float(t.height) / 2.0f;
    const auto carried = [&](const Box& box, float ratio) {
        return Box{cx + (box.x0 - cx) * ratio, cy + (box.y0 - cy) * ratio,
                   cx + (box.x1 - cx) * ratio, cy + (box.y1 - cy) * ratio};
    };
    return std::ranges::any_of(t.veils, [&](const Veil& veil) {
        const std::array<Box, 3> places{veil.target, carried(veil.target, step),
                                        carried(veil.target, 1.0f / step)};
        Box outer = places[0], inner = places[0];
        for (const Box& box : places) {
            outer = {std::min(outer.x0, box.x0), std::min(outer.y0, box.y0),
                     std::max(outer.x1, box.x1), std::max(outer.y1, box.y1)};
            inner = {std::max(inner.x0, box.x0), std::max(inner.y0, box.y0),
                     std::min(inner.x1, box.x1), std::min(inner.y1, box.y1)};
        }
        const float r = t.reach;
        return Inside(Box{outer.x0 - r, outer.y0 - r, outer.x1 + r, outer.y1 + r}, p) &&
               !Inside(Box{inner.x0 + r, inner.y0 + r, inner.x1 - r, inner.y1 - r}, p);
    });
}

std::optional<std::array<std::uint32_t, 3>> StillDifference(const Triangle& t, const Picture& g,
                                                            const Picture& a, const Picture& b,
                                                            int frame) {
    const std::array<Triangle, 2> still{DemoTriangle(t.reach, frame - 1),
                                        DemoTriangle(t.reach, frame)};
    const std::array<TexturedRectangle, 2> blocks{DemoRectangle(frame - 1), DemoRectangle(frame)};
    constexpr int Still = 2;
    constexpr int Moving = 6;
    const Box band = ToFrame(t, DemoObjectBand(), g.width, g.height);
    const Box hud = ToFrame(t, DemoUi().target, g.width, g.height);
    const Box gauge = ToFrame(t, HudTrack(), g.width, g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            const Point p{float(x) + 0.5f, float(y) + 0.5f};
            if (Inside(band, p) || Inside(hud, p) || Inside(gauge, p) ||
                NearMovingEdge(still, blocks, ToTarget(t, g, x, y)) ||
                NearCarriedVeil(t, frame, ToTarget(t, g, x, y))) {
                continue;
            }
            const std::size_t at = (std::size_t{y} * g.width + x) * 4;
            // Inside the scene the camera moves (the triangle's blended
            // colours, the blocks), the interpolation is held as a
            // stretched frame is.
            const Point in_target = ToTarget(t, g, x, y);
            const int widen =
                Inside(still[1], in_target) || Inside(blocks[1].target, in_target) ? Moving : Still;
            for (std::size_t c = 0; c < 3; ++c) {
                const int low = std::min(a.rgba[at + c], b.rgba[at + c]) - widen;
                const int high = std::max(a.rgba[at + c], b.rgba[at + c]) + widen;
                const int got = g.rgba[at + c];
                if (got < low || got > high) {
                    return std::array<std::uint32_t, 3>{
                        x, y, std::uint32_t(std::max(low - got, got - high) + widen)};
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

Verdict CheckGenerated(const Triangle& t, const Picture& generated, const Picture& before,
                       const Picture& after, int frame, float edge, std::uint32_t render_height) {
    const auto same_size = [&](const Picture& real) {
        return generated.width == real.width && generated.height == real.height;
    };
    if (!same_size(before) || !same_size(after) || frame < 1) {
        return {false, "the generated frame's size differs from its real frames'"};
    }
    const Box a = DemoObject(frame - 1).target;
    const Box b = DemoObject(frame).target;
    const Square halfway{
        {(a.x0 + b.x0) / 2, (a.y0 + b.y0) / 2, (a.x1 + b.x1) / 2, (a.y1 + b.y1) / 2},
        DemoObject(frame).rgba};
    // Interpolated between two frames whose sides lie on render pixels'
    // lines, it is held as they are.
    Verdict verdict = CheckObject(t, generated, halfway, ObjectTolerance(edge));
    if (!verdict.passed) {
        verdict.reason += " (halfway between the real frames)";
        return verdict;
    }
    // The static scene halfway too: the camera moved it between the frames.
    // Halfway between where the real frames show it: with the jitter on each
    // shows it where its jittered raster put it, up to a render row from the
    // unjittered raster's place (as their own check allows).
    const float edge_before = RenderedLowerEdge(frame - 1, render_height);
    const float edge_after = RenderedLowerEdge(frame, render_height);
    const std::optional<float> shown_before = ShownLowerEdge(t, before, edge_before);
    const std::optional<float> shown_after = ShownLowerEdge(t, after, edge_after);
    const Verdict lower =
        CheckLowerEdge(t, generated,
                       shown_before && shown_after ? (*shown_before + *shown_after) / 2.0f
                                                   : (edge_before + edge_after) / 2.0f);
    if (!lower.passed) {
        return {false, lower.reason + " (halfway between the real frames)"};
    }
    char text[200];
    const std::array<Box, 3> squares{ToFrame(t, halfway.target, generated.width, generated.height),
                                     ToFrame(t, a, generated.width, generated.height),
                                     ToFrame(t, b, generated.width, generated.height)};
    const std::array<Triangle, 2> still{DemoTriangle(t.reach, frame - 1),
                                        DemoTriangle(t.reach, frame)};
    if (const auto ghost =
            Ghost(t, generated, squares, halfway.rgba, std::max(1.0f, edge) + 1.0f, still)) {
        const std::uint8_t* got =
            &generated.rgba[(std::size_t{(*ghost)[1]} * generated.width + (*ghost)[0]) * 4];
        std::snprintf(text, sizeof(text),
                      "pixel (%u, %u) of the object's band is %u %u %u, neither the object's "
                      "colour nor the background's",
                      (*ghost)[0], (*ghost)[1], got[0], got[1], got[2]);
        return {false, text};
    }
    if (const auto d = StillDifference(t, generated, before, after, frame)) {
        std::snprintf(text, sizeof(text),
                      "still pixel (%u, %u) lies %u outside what the real frames before and "
                      "after it show",
                      (*d)[0], (*d)[1], (*d)[2]);
        return {false, text};
    }
    unsigned points = verdict.points;
    for (const Box& area : {DemoUi().target, HudTrack()}) {
        const Box ui = ToFrame(t, area, generated.width, generated.height);
        for (auto y = std::uint32_t(ui.y0); y < std::uint32_t(ui.y1); ++y) {
            for (auto x = std::uint32_t(ui.x0); x < std::uint32_t(ui.x1); ++x) {
                const std::size_t at = (std::size_t{y} * generated.width + x) * 4;
                if (!std::equal(&generated.rgba[at], &generated.rgba[at] + 4, &after.rgba[at])) {
                    std::snprintf(text, sizeof(text),
                                  "the HUD differs from the real frame's at (%u, %u)", x, y);
                    return {false, text};
                }
                ++points;
            }
        }
    }
    return {true, {}, points, 0, 0, lower.worst};
}

float ObjectTolerance(float render_pixel) {
    return render_pixel >= 2.0f ? render_pixel / 2.0f + 0.5f : 1.0f;
}

float DemoLowerEdge(int frame) {
    return DemoTriangle(SharpeningReach, frame).xy[1][1];
}

float RenderedLowerEdge(int frame, std::uint32_t render_height) {
    const float scale = float(render_height) / float(DEMO_TRIANGLE_HEIGHT);
    return std::round(DemoLowerEdge(frame) * scale) / scale;
}

namespace {

// How far a picture pixel lies from outside towards inside: 0 at outside's
// colour, 1 at inside's, along the line between them.
float Between(const std::uint8_t* got, const std::uint8_t* outside, const std::uint8_t* inside) {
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

constexpr float EdgeColumns[] = {560, 660, 760, 860, 1000, 1100, 1200, 1300};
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
                rows[level] = float(y) - 0.5f + (above - EdgeLevels[level]) / (above - here);
                break;
            }
            above = here;
        }
    }
    return rows;
}

} // namespace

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

namespace {

bool HasLine(const std::string& log, const std::string& start) {
    const std::size_t at = log.find(start);
    return at != std::string::npos && (at == 0 || log[at - 1] == '\n');
}

} // namespace

std::array<std::uint32_t, 2> RenderSize(const RunSettings& settings) {
    static constexpr double scales[] = {1.0, 1.5, 1.7, 2.0, 3.0};
    // Off, or TAA (which works at the output's size), renders at the output.
    const bool native = settings.upscaler == 0 || settings.upscaler == 4;
    const double scale = native ? 1.0 : scales[settings.preset];
    const auto axis = [scale](std::uint32_t length) {
        return std::uint32_t(2 * std::max(std::lround(double(length) / scale / 2.0), 1L));
    };
    return {axis(settings.output_width), axis(settings.output_height)};
}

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

bool ShowsReactiveMask(const RunSettings& settings) {
    return settings.debug_view == 1 && BuildsReactiveMask(settings) && !ScaledOutput(settings);
}

bool FrameGenerationRuns(const RunSettings& settings) {
    return settings.frame_generation && settings.upscaler != 0 && ScaledOutput(settings);
}

namespace {

bool CameraUsable(int frame) {
    return frame >= 1 && frame != DEMO_BAD_CAMERA_FRAME;
}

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

std::vector<int> GeneratedFrames() {
    std::vector<int> frames;
    for (int frame = 1; frame < DemoFrames(); ++frame) {
        if (Upscaled(frame) && Upscaled(frame - 1)) {
            frames.push_back(frame);
        }
    }
    return frames;
}

bool JitteredRaster(const RunSettings& settings, int frame) {
    return settings.jitter && settings.upscaler != 0 && frame > 0 && !Upscaled(frame);
}

bool MeasuredGeometry(const RunSettings& settings) {
    const bool game_shape = settings.output_width * 9 == settings.output_height * 16;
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
    return MeasuredGeometry(settings) ? 0.55 : 0.9;
}

double ObjectSideAim(const RunSettings& settings) {
    return MeasuredGeometry(settings) ? 0.9 : 1.0;
}

DumpSteps StepsFor(const RunSettings& settings, int still, int generated) {
    const bool jittered = settings.upscaler != 0 && settings.jitter;
    DumpSteps steps;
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
    return steps;
}

namespace {

std::string Size(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The pass that upscales with this mode here: FSR 4, FSR 4.1.1 and DLSS
// need what this machine lacks (model assets, the bridge library) and fall
// back to FSR 3.1.
std::string PassFor(const RunSettings& settings, const std::string& log) {
    if (settings.upscaler == 4) {
        return "TAA";
    }
    if ((settings.upscaler == 2 || settings.upscaler == 3) &&
        HasLine(log, "Upscaler: FSR 4 inputs ")) {
        return "FSR 4";
    }
    return "FSR 3.1";
}

// An upscaler context's line: its render and output sizes.
const std::regex& ContextLine() {
    static const std::regex line{
        R"((?:^|\n)(?:Upscaler: FSR 3 context|TAA: context|Upscaler: FSR 4 inputs) (\d+x\d+) -> (\d+x\d+))"};
    return line;
}

// The upscaler's contexts as the program made them, one at a time (a new
// one replaces the one before and gives its memory back): the last must be
// the settings' (render -> output), and so must every other, but for one
// made at the game's own size in the frame drawn before the settings come
// into force (before the first "Output resolution:" line), e.g. by the
// reactive mask's first snapshot.
std::string ContextProblem(const std::string& log, const std::string& render,
                           const std::string& output) {
    static constexpr std::string_view kInForce = "Output resolution: ";
    const std::size_t in_force =
        log.starts_with(kInForce) ? 0 : log.find("\n" + std::string{kInForce});
    const std::string game = Size(DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT);
    const std::string wanted = render + " -> " + output;
    std::string last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), ContextLine());
         it != std::sregex_iterator(); ++it) {
        last = (*it)[1].str() + " -> " + (*it)[2].str();
        const bool before_settings = std::size_t(it->position(0)) < in_force;
        if (last != wanted && !(before_settings && last == game + " -> " + game)) {
            return "the upscaler's context is " + last + ", the settings give " + wanted;
        }
    }
    if (last.empty()) {
        return "no line \"Upscaler: FSR 3 context " + wanted + "\"";
    }
    return last == wanted ? ""
                          : "the upscaler's context " + last +
                                ", made before the settings came into force, was never replaced "
                                "by theirs, " +
                                wanted;
}

std::string UpscalerProblem(const std::string& log, const RunSettings& settings, int first_dump) {
    std::smatch match;
    if (settings.upscaler == 0) {
        return std::regex_search(log, match, ContextLine())
                   ? "an upscaler's context with the upscaler off: \"" + match[0].str() + "\""
                   : "";
    }
    const auto [rw, rh] = RenderSize(settings);
    const std::string render = Size(rw, rh);
    const std::string output = Size(settings.output_width, settings.output_height);
    if (std::string problem = ContextProblem(log, render, output); !problem.empty()) {
        return problem;
    }
    // Scene proxies of another size than the game's own, smaller than the
    // output.
    const std::string game = Size(DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT);
    if (render != output && render != game && !HasLine(log, "Scene resolution: raster " + render)) {
        return "no line \"Scene resolution: raster " + render + "...\"";
    }
    // Each upscaled frame by the settings' pass and sizes, and no other
    // frame (the one drawn before the settings come into force is not).
    const std::string pass = PassFor(settings, log);
    const std::vector<int> upscaled = UpscaledFrames();
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        const std::string start =
            "Frame dump " + std::to_string(first_dump + frame) + ": upscaled by ";
        if (std::ranges::find(upscaled, frame) == upscaled.end()) {
            if (HasLine(log, start)) {
                return "a line \"" + start + "...\" for the demo's frame " + std::to_string(frame) +
                       ", which is not upscaled";
            }
            continue;
        }
        const std::string line = start + pass + " " + render + " -> " + output + "\n";
        if (!HasLine(log, line)) {
            return "no line \"" + line.substr(0, line.size() - 1) + "\" (the demo's frame " +
                   std::to_string(frame) + ")";
        }
    }
    return "";
}

// A line of frame generation's other than the warning that its setting or
// switch had a value it does not take (and so runs without it).
std::string FrameGenerationLine(const std::string& log) {
    static const std::regex line{R"((?:^|\n)(FG: [^\n]*))"};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        if (!(*it)[1].str().starts_with("FG: invalid")) {
            return (*it)[1].str();
        }
    }
    return "";
}

std::string FrameGenerationProblem(const std::string& log, const RunSettings& settings) {
    if (!settings.frame_generation) {
        const std::string line = FrameGenerationLine(log);
        return line.empty() ? "" : "the line \"" + line + "\" with frame generation off";
    }
    if (FrameGenerationRuns(settings)) {
        const auto [rw, rh] = RenderSize(settings);
        const std::string line = "FG: FSR 3.1 frame generation " + Size(rw, rh) + " -> " +
                                 Size(settings.output_width, settings.output_height);
        return HasLine(log, line) ? "" : "no line \"" + line + "\"";
    }
    // Without an upscaled frame to capture there is nothing to interpolate:
    // no context. The menu's status says why once a second of frames has
    // passed, which a short run may not reach; where it is said, it says so.
    if (HasLine(log, "FG: FSR 3.1 frame generation ")) {
        return "frame generation's context where it cannot run";
    }
    // With the upscaler on, only the game's own output size keeps it off.
    const std::string reason = settings.upscaler == 0 ? "no upscaler" : "output at the game's size";
    static const std::regex status{R"((?:^|\n)(FG: status [^\n]*))"};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), status);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] != "FG: status FSR FG 2x, inactive (" + reason + ")") {
            return "the line \"" + (*it)[1].str() + "\" where frame generation has " + reason;
        }
    }
    return "";
}

} // namespace

std::string LayerProblem(const std::string& log, const RunSettings& settings, int first_dump) {
    if (!HasLine(log, "Camera motion: scene render size ")) {
        return "no line \"Camera motion: scene render size ...\"";
    }
    if (std::string problem = UpscalerProblem(log, settings, first_dump); !problem.empty()) {
        return problem;
    }
    if (settings.object_motion && HasLine(log, "Object motion: on (") &&
        !HasLine(log, "Object motion: first draw with motion ")) {
        return "no line \"Object motion: first draw with motion ...\"";
    }
    return FrameGenerationProblem(log, settings);
}

std::string PassesRun(const RunSettings& settings, const std::string& log) {
    static constexpr std::string_view kSharpening =
        "the presenter's sharpening (FSR EASU and RCAS)";
    if (settings.upscaler == 0) {
        return std::string{kSharpening};
    }
    return PassFor(settings, log) + ", then " + std::string{kSharpening};
}

int Tolerance(const Triangle& t, const DumpName& name) {
    return name.width == t.width && name.height == t.height ? 3 : 6;
}

namespace {

// XWD header fields, 32-bit words in big-endian order.
enum XwdField : std::size_t {
    HeaderSize = 0,
    PixmapFormat = 2,
    PixmapWidth = 4,
    PixmapHeight = 5,
    ByteOrder = 7,
    BitsPerPixel = 11,
    BytesPerLine = 12,
    RedMask = 14,
    GreenMask = 15,
    BlueMask = 16,
    ColormapEntries = 19,
    XwdFieldCount = 25,
};
constexpr std::uint32_t ZPixmap = 2;
constexpr std::size_t XwdColourBytes = 12;

std::uint32_t BigEndianWord(const std::vector<std::uint8_t>& bytes, std::size_t word) {
    const std::size_t at = word * 4;
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = __builtin_ctz(mask);
    const std::uint32_t top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / top);
}

} // namespace

std::optional<Screen> ParseXwd(const std::vector<std::uint8_t>& bytes, std::string* why) {
    const auto fail = [why](const std::string& reason) -> std::optional<Screen> {
        *why = reason;
        return std::nullopt;
    };
    if (bytes.size() < XwdFieldCount * 4) {
        return fail("shorter than an XWD header");
    }
    const auto field = [&](XwdField f) { return BigEndianWord(bytes, f); };
    const std::uint32_t bits = field(BitsPerPixel);
    if (field(PixmapFormat) != ZPixmap || (bits != 32 && bits != 24)) {
        return fail("not a true-colour screen of 24 or 32 bits a pixel");
    }
    Screen screen;
    screen.width = field(PixmapWidth);
    screen.height = field(PixmapHeight);
    const std::uint64_t line = field(BytesPerLine);
    const std::uint64_t start =
        std::uint64_t{field(HeaderSize)} + std::uint64_t{field(ColormapEntries)} * XwdColourBytes;
    const std::uint64_t pixel_bytes = bits / 8;
    if (screen.width == 0 || screen.height == 0 || line < screen.width * pixel_bytes ||
        start + line * screen.height > bytes.size()) {
        return fail("its pixels do not fit the file");
    }
    const bool lsb_first = field(ByteOrder) == 0;
    const std::uint32_t masks[3] = {field(RedMask), field(GreenMask), field(BlueMask)};
    screen.rgba.resize(std::size_t{screen.width} * screen.height * 4);
    for (std::uint32_t y = 0; y < screen.height; ++y) {
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const std::uint8_t* p = &bytes[start + y * line + x * pixel_bytes];
            std::uint32_t pixel = 0;
            for (std::uint64_t b = 0; b < pixel_bytes; ++b) {
                const std::uint64_t shift = lsb_first ? b * 8 : (pixel_bytes - 1 - b) * 8;
                pixel |= std::uint32_t{p[b]} << shift;
            }
            std::uint8_t* out = &screen.rgba[(std::size_t{y} * screen.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                out[c] = Channel(pixel, masks[c]);
            }
            out[3] = 255;
        }
    }
    return screen;
}

std::optional<Screen> ReadXwd(const std::filesystem::path& file, std::string* why) {
    const std::vector<std::uint8_t> bytes = ReadBytes(file);
    if (bytes.empty()) {
        *why = "cannot read " + file.string();
        return std::nullopt;
    }
    return ParseXwd(bytes, why);
}

Area Letterbox(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t window_width,
               std::uint32_t window_height) {
    const float frame_shape = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float window_shape = static_cast<float>(window_width) / static_cast<float>(window_height);
    Area area{0, 0, window_width, window_height};
    if (frame_shape > window_shape) {
        area.height = static_cast<std::uint32_t>(static_cast<float>(window_width) / frame_shape);
    } else {
        area.width = static_cast<std::uint32_t>(static_cast<float>(window_height) * frame_shape);
    }
    area.x = (window_width - area.width) / 2;
    area.y = (window_height - area.height) / 2;
    return area;
}

namespace {

bool Overlaps(const Box& a, const Box& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// A rectangle's blocks in the picture but those that meet a box left out.
Verdict CheckBlocksLeftIn(const Picture& picture, const Box& in_picture,
                          const TexturedRectangle& rectangle, int tolerance,
                          std::span<const Box> left_out) {
    const bool whole =
        std::ranges::none_of(left_out, [&](const Box& box) { return Overlaps(box, in_picture); });
    if (whole) {
        return CheckTexturedRectangle(picture, in_picture, rectangle, tolerance);
    }
    Verdict verdict{true, {}, 0, 0};
    const float bw = (in_picture.x1 - in_picture.x0) / static_cast<float>(rectangle.size);
    const float bh = (in_picture.y1 - in_picture.y0) / static_cast<float>(rectangle.size);
    for (std::uint32_t ty = 0; ty < rectangle.size && verdict.passed; ++ty) {
        for (std::uint32_t tx = 0; tx < rectangle.size && verdict.passed; ++tx) {
            const Box block{in_picture.x0 + float(tx) * bw, in_picture.y0 + float(ty) * bh,
                            in_picture.x0 + float(tx + 1) * bw, in_picture.y0 + float(ty + 1) * bh};
            if (std::ranges::any_of(left_out,
                                    [&](const Box& box) { return Overlaps(box, block); })) {
                continue;
            }
            const TexturedRectangle one{{}, 1, {rectangle.texels[ty * rectangle.size + tx]}};
            const Verdict checked = CheckTexturedRectangle(picture, block, one, tolerance);
            verdict.passed = checked.passed;
            verdict.reason = checked.passed ? ""
                                            : "texel (" + std::to_string(tx) + ", " +
                                                  std::to_string(ty) + "): " + checked.reason;
            verdict.points += checked.points;
        }
    }
    return verdict;
}

} // namespace

Verdict CheckWindow(const Triangle& window_triangle, const Screen& screen,
                    std::span<const TexturedRectangle> rectangles, FrameSize frame,
                    std::span<const Box> left_out) {
    const FrameSize shape = frame[0] != 0 && frame[1] != 0
                                ? frame
                                : FrameSize{window_triangle.width, window_triangle.height};
    const Area area = Letterbox(shape[0], shape[1], screen.width, screen.height);
    // The boxes left out, in the picture's pixels and in the target's.
    Triangle t = window_triangle;
    std::vector<Box> in_picture;
    for (const Box& box : left_out) {
        const Box shifted{box.x0 - float(area.x), box.y0 - float(area.y), box.x1 - float(area.x),
                          box.y1 - float(area.y)};
        in_picture.push_back(shifted);
        const float sx = float(t.width) / float(area.width);
        const float sy = float(t.height) / float(area.height);
        t.set_aside.push_back({shifted.x0 * sx, shifted.y0 * sy, shifted.x1 * sx, shifted.y1 * sy});
    }
    const auto left_out_at = [&](std::uint32_t x, std::uint32_t y) {
        const Box point{float(x), float(y), float(x) + 1.0f, float(y) + 1.0f};
        return std::ranges::any_of(left_out, [&](const Box& box) { return Overlaps(box, point); });
    };
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &screen.rgba[(std::size_t{y} * screen.width + x) * 4];
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    // The bars, two pixels clear of the picture's edge.
    const Rgba black{0, 0, 0, 255};
    for (std::uint32_t y = 0; y < screen.height; y += 7) {
        for (std::uint32_t x = 0; x < screen.width; x += 7) {
            const bool in_bar = x + 2 < area.x || x >= area.x + area.width + 2 || y + 2 < area.y ||
                                y >= area.y + area.height + 2;
            if (in_bar && !left_out_at(x, y) && pixel(x, y) != black) {
                return {false, "the window is not black at (" + std::to_string(x) + ", " +
                                   std::to_string(y) + ") beside the picture"};
            }
        }
    }
    Picture picture{area.width, area.height, {}};
    picture.rgba.reserve(std::size_t{area.width} * area.height * 4);
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const auto row = screen.rgba.begin() +
                         static_cast<std::ptrdiff_t>((std::size_t{y} * screen.width + area.x) * 4);
        picture.rgba.insert(picture.rgba.end(), row,
                            row + static_cast<std::ptrdiff_t>(area.width) * 4);
    }
    const DumpName shown{0, area.width, area.height, false};
    const int tolerance = Tolerance(t, shown);
    Verdict verdict = CheckFrame(t, shown, picture.rgba, tolerance);
    verdict.tolerance = tolerance;
    for (const TexturedRectangle& rectangle : rectangles) {
        if (!verdict.passed) {
            break;
        }
        const Verdict blocks =
            CheckBlocksLeftIn(picture, ToFrame(t, rectangle.target, area.width, area.height),
                              rectangle, tolerance, in_picture);
        if (!blocks.passed) {
            return {false, "textured rectangle: " + blocks.reason};
        }
        verdict.points += blocks.points;
    }
    return verdict;
}

Verdict WaitForWindow(const Triangle& t, std::span<const TexturedRectangle> rectangles,
                      const std::filesystem::path& screen_file, double seconds, FrameSize frame,
                      std::span<const Box> left_out) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        std::string why;
        const auto screen = ReadXwd(screen_file, &why);
        Verdict verdict = screen ? CheckWindow(t, *screen, rectangles, frame, left_out)
                                 : Verdict{false, "the screen: " + why};
        if (verdict.passed || std::chrono::steady_clock::now() >= deadline) {
            return verdict;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool SharpenedInLog(const std::string& log, const DumpName& name) {
    const std::string line = "Frame dump " + std::to_string(name.index) +
                             ": FSR EASU and RCAS ran at " + std::to_string(name.width) + "x" +
                             std::to_string(name.height) + "\n";
    const std::size_t at = log.find(line);
    return at != std::string::npos && (at == 0 || log[at - 1] == '\n');
}

} // namespace FrameCheck
