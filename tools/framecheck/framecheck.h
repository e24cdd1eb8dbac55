#pragma once
// The frame check: the newest "output" raw dump of a run compared with the
// picture the demo's triangle should give, computed here by a plain
// rasteriser (vertex colours blended at the target's pixel centres,
// background elsewhere) and stretched over the frame the way the
// post-processing pass samples its input (bilinear in linear light, gamma
// 1.0, the display format's alpha forced to one); and the demo's textured
// rectangles beside it (the scene's and the UI draw's), each texel's block
// in the texel's own colour.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace FrameCheck {

using Rgba = std::array<std::uint8_t, 4>;

// An area in pixels: x0 <= x < x1, y0 <= y < y1.
struct Box {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};

// A flat square drawn over the triangle (the demo's moving object).
struct Square {
    Box target;
    Rgba rgba{};
};

struct Triangle {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::array<float, 2>, 3> xy{};
    std::array<Rgba, 3> rgba{};
    Rgba background{};
    // Target pixels drawn by something else (the demo's textured rectangles,
    // which CheckTexturedRectangle checks), grown by the sharpening's reach:
    // the triangle check takes no sample point there.
    std::vector<Box> set_aside;
    // Drawn over everything else, in this sequence.
    std::vector<Square> squares;
};

// The demo's triangle (demo/triangle.h), with the band its moving object
// crosses set aside.
Triangle DemoTriangle();

// The demo's moving object (demo/scene.h) in frame 0 to DemoFrames() - 1:
// where the projection of that frame puts it in the target, and its colour.
int DemoFrames();
Square DemoObject(int frame);
// The target pixels the object covers in any frame, grown by the
// sharpening's reach.
Box DemoObjectBand();
// The demo's picture in a frame: the triangle with the object over it.
Triangle DemoFrame(int frame);

// The target as the guest draws it: RGBA, rows top to bottom.
std::vector<std::uint8_t> Rasterise(const Triangle& triangle);

// The frame of width x height the presenter makes from that target: RGBA.
std::vector<std::uint8_t> ExpectedFrame(const Triangle& triangle, std::uint32_t width,
                                        std::uint32_t height);

struct DumpName {
    int index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool bgra = false;
};
// "output_<index>_<w>x<h>_<rgba|bgra>.raw"; nothing for other names.
std::optional<DumpName> ParseOutputName(const std::string& file_name);
// The output dump of the highest index in the folder.
std::optional<std::filesystem::path> NewestOutputDump(const std::filesystem::path& dir);

struct Verdict {
    bool passed = false;
    std::string reason;
    unsigned points = 0;
    unsigned near_edges = 0;
};

// Compares the frame at sample points: target pixels 3 or more pixels from
// every edge, inside and outside (but not set aside), some within 6; each
// channel within tolerance, alpha 255. The frame's sharpening (EASU and
// RCAS) reaches 3 pixels from an edge, so these points are the flat
// background and the gently blended interior, which it leaves as they are.
Verdict CheckFrame(const Triangle& triangle, const DumpName& name,
                   const std::vector<std::uint8_t>& bytes, int tolerance = 6);
// Within 3 per channel for a frame of the target's own size (the
// presenter only sharpens it, in half precision), else 6 (stretched).
int Tolerance(const Triangle& triangle, const DumpName& name);
// Reads the dump and checks its size first.
Verdict CheckDump(const Triangle& triangle, const std::filesystem::path& dump);

// The demo's textured rectangle (demo/textured_rectangle.h): where it lies
// in the target and its size x size texels, row by row from the top.
struct TexturedRectangle {
    Box target;
    std::uint32_t size = 0;
    std::vector<Rgba> texels;
};
TexturedRectangle DemoRectangle();
// The frame's UI draw (demo_ui_xy): the same texture, drawn after the scene.
TexturedRectangle DemoUi();
// Both, the scene's rectangle first.
std::vector<TexturedRectangle> DemoRectangles();

// A dump's pixels: RGBA, rows top to bottom.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
// The output (or generated) dump's pixels; nothing for another name or a
// size that does not match the name's.
std::optional<Picture> ReadPicture(const std::filesystem::path& dump);

// Where an area of the triangle's target lands in a frame of width x
// height: stretched the way the frame is made from the target.
Box ToFrame(const Triangle& triangle, const Box& target, std::uint32_t width, std::uint32_t height);

// Each texel's block of the rectangle, where it lands in the picture, at
// every picture pixel whose centre lies in the middle half of the block
// (a quarter of a block or more from its edges, far beyond the sharpening's
// reach): the texel's colour within tolerance per channel, alpha 255. Fails
// when a block has no such pixel.
Verdict CheckTexturedRectangle(const Picture& picture, const Box& in_picture,
                               const TexturedRectangle& rectangle, int tolerance);

// The same with every pixel whose centre lies inset picture pixels or more
// inside its block: a block drawn at the picture's size (the UI) is sharp
// up to the sharpening's reach.
Verdict CheckSharpTexturedRectangle(const Picture& picture, const Box& in_picture,
                                    const TexturedRectangle& rectangle, int tolerance, float inset);

// The object where it lands in the picture: the pixels of the object's
// band within 40 of its colour in each channel; their centroid within 1
// picture pixel of the square's centre, their count within a fifth of its
// area.
Verdict CheckObject(const Triangle& triangle, const Picture& picture, const Square& object);

// The count newest output dumps of the newest one's size, oldest first;
// fewer when the folder has fewer.
std::vector<std::filesystem::path> NewestOutputDumps(const std::filesystem::path& dir,
                                                     std::size_t count);

// The generated frame dumped under the same index as an output dump
// ("generated_<index>_<w>x<h>_<rgba|bgra>.raw"), shown before it.
std::optional<std::filesystem::path> GeneratedBeside(const std::filesystem::path& output_dump);

// A generated frame between the demo's frames frame - 1 and frame: the
// object's centroid within 1 picture pixel of halfway between its places
// in the two, and the UI (the HUD) a copy of the real frame's, byte for
// byte.
Verdict CheckGenerated(const Triangle& triangle, const Picture& generated, const Picture& real,
                       int frame);

// The lines that show each layer of the frame ran, missing from the
// program's output: camera motion's render size, the upscaler's context,
// the scene resolution when that context renders smaller than its output,
// and object motion's first draw with motion when object motion is on;
// with frame generation asked for (any "FG:" line), its context line.
std::vector<std::string> MissingLayerLines(const std::string& log);

// A screen as the X server keeps it (an XWD file, the format Xvfb writes
// its screens in with -fbdir), read as a picture. Reads 24- and 32-bit
// true-colour screens; nothing (and why) for others.
using Screen = Picture;
std::optional<Screen> ParseXwd(const std::vector<std::uint8_t>& bytes, std::string* why);
std::optional<Screen> ReadXwd(const std::filesystem::path& file, std::string* why);

struct Area {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// Where a frame of frame_width x frame_height lands in a window of
// window_width x window_height: as large as fits, its shape kept, centred
// (the presenter's letterbox).
Area Letterbox(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t window_width,
               std::uint32_t window_height);

// Checks a screen whose whole area is the program's window: the frame, of
// the target's shape, is letterboxed into it, the bars are black, and the
// picture matches the triangle and (when given) the textured rectangle as
// the frame check holds a dump of that size.
Verdict CheckWindow(const Triangle& triangle, const Screen& screen,
                    std::span<const TexturedRectangle> rectangles = {});
// Reads the screen file again until the window shows the frame or seconds
// pass (a window shows a frame some time after its flip); the last verdict.
Verdict WaitForWindow(const Triangle& triangle, std::span<const TexturedRectangle> rectangles,
                      const std::filesystem::path& screen_file, double seconds);

// True when the program's output says that the frame dumped under name
// went through the FSR pass, both EASU and RCAS, at the dump's size:
// "Frame dump <index>: FSR EASU and RCAS ran at <w>x<h>".
bool SharpenedInLog(const std::string& log, const DumpName& name);

} // namespace FrameCheck
