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
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace FrameCheck {

// The demo's last frame, whose picture the newest dump and the window show.
inline constexpr int LastDemoFrame = 7;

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

// A flat box blended over the scene: colour x alpha + what is under it x
// (1 - alpha), alpha (the share it covers) out of 255 (the demo's veil).
struct Veil {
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
    // Blended over all of that, in this sequence; no sample point lies
    // within reach of their edges.
    std::vector<Veil> veils;
    // The merge's view of the reactive mask (debug_view 1 with the mask
    // built): the scene at a quarter of its brightness, mixed towards red by
    // the mask the veils give (each pixel's change from the scene before
    // them, times the scale, zero below the threshold, at most the maximum).
    bool mask_view = false;
    std::array<float, 3> mask_terms{1.0f, 0.2f, 0.9f}; // scale, threshold, maximum
    // How far from an edge the frame's filters change the picture, in
    // target pixels: no sample point lies nearer.
    float reach = 3.0f;
};

// The demo's frames: 0 to DemoFrames() - 1.
int DemoFrames();

// The demo's triangle (demo/triangle.h) where the projection of the frame
// puts it (the last frame's, the newest dump, by default), with the veil of
// demo/scene.h (which the camera does not move), the band its moving object
// crosses and the textured rectangles set aside; reach as EdgeReach gives
// it.
Triangle DemoTriangle(float reach = 3.0f, int frame = LastDemoFrame);
// A colour of the scene as the mask view shows it where the mask is zero:
// a quarter of its brightness.
Rgba MaskViewColour(const Rgba& rgba);

// The demo's moving object (demo/scene.h) in a frame: where the projection
// of that frame puts it in the target, and its colour.
Square DemoObject(int frame);
// The target pixels the object covers in any frame, grown by the
// sharpening's reach.
Box DemoObjectBand();
// The demo's picture in a frame: the triangle with the object over it.
Triangle DemoFrame(int frame);

// The scene's colour at a target point (x, y): the squares, the triangle or
// the background, the veils blended over them.
Rgba SceneColour(const Triangle& t, float x, float y);
// A target point's distance from the triangle's sides, in target pixels.
float DistanceToEdges(const Triangle& t, float x, float y);
// The point is left to other checks: set aside, or within reach of a veil's
// sides.
bool LeftToOthers(const Triangle& t, float x, float y);

// The target as the guest draws it: RGBA, rows top to bottom.
std::vector<std::uint8_t> Rasterise(const Triangle& triangle);

// The frame of width x height the presenter makes from that target: RGBA.
std::vector<std::uint8_t> ExpectedFrame(const Triangle& triangle, std::uint32_t width,
                                        std::uint32_t height);

// A file's bytes read whole (empty when it cannot be read).
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);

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
    // The tolerance per channel the picture was held to.
    int tolerance = 0;
    // For an edge check: the largest distance from the edge's place found,
    // in picture pixels.
    float worst = 0.0f;
};

// Compares the frame at sample points: target pixels the triangle's reach
// or more from every edge, inside and outside (but not set aside), some
// within 3 more; each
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

// The demo's textured rectangle (demo/textured_rectangle.h): where the
// frame's projection puts it in the target and its size x size texels, row
// by row from the top.
struct TexturedRectangle {
    Box target;
    std::uint32_t size = 0;
    std::vector<Rgba> texels;
};
TexturedRectangle DemoRectangle(int frame = LastDemoFrame);
// The frame's UI draw (demo_ui_xy): the same texture, drawn after the scene,
// where the camera does not move it.
TexturedRectangle DemoUi();
// Both, the scene's rectangle first.
std::vector<TexturedRectangle> DemoRectangles(int frame = LastDemoFrame);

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
// inside its block: a block drawn at the picture's size (the UI) steps from
// one colour to the next within a pixel (inset 0.5: every pixel wholly
// inside a block has its colour, but for those within a pixel of two sides,
// where four blocks meet and the sharpening mixes them).
Verdict CheckSharpTexturedRectangle(const Picture& picture, const Box& in_picture,
                                    const TexturedRectangle& rectangle, int tolerance, float inset);

// The object where it lands in the picture: the pixels of the object's
// band within 40 of its colour in each channel; their centroid within 1
// picture pixel of the square's centre, their count within a fifth of its
// area.
// A scene rendered with render pixels of 2 output pixels or more places
// the object's sides on their lines: tolerance is then half a render pixel
// and a half (ObjectTolerance).
Verdict CheckObject(const Triangle& triangle, const Picture& picture, const Square& object,
                    float tolerance = 1.0f);
float ObjectTolerance(float render_pixel);

// The count newest output dumps, oldest first; fewer when the folder has
// fewer. Their sizes may differ: at an output of another shape than the
// game's the first frame, shown before the upscaler composes at the
// output's size, is the game's picture fitted to the window.
std::vector<std::filesystem::path> NewestOutputDumps(const std::filesystem::path& dir,
                                                     std::size_t count);

// The generated frame dumped under the same index as an output dump
// ("generated_<index>_<w>x<h>_<rgba|bgra>.raw"), shown before it.
std::optional<std::filesystem::path> GeneratedBeside(const std::filesystem::path& output_dump);

// A generated frame between the demo's frames frame - 1 and frame (the real
// pictures before and after it):
// - the object's centroid halfway between its places in the two, its
//   pixels covering its square within a fifth, as in a real frame (within
//   ObjectTolerance(edge));
// - the triangle's lower edge (which the camera moves) halfway between
//   where the two show it (ShownLowerEdge), held as in a real frame: with
//   the jitter on each shows it where its jittered raster put it;
// - every pixel of the object's band the object's colour or the
//   background's, but for an edge pixels wide along the lines of the sides
//   of the halfway square and of the real frames' squares (edge: a render
//   pixel in picture pixels, at least 1); a blend of the two real frames
//   leaves half-bright ghosts between them;
// - every still pixel (outside the band, the HUD, the reach of the edges
//   the camera moves and of the veils' sides where the camera's step
//   carries them: a veil writes no motion, so frame generation moves it
//   with the background) within the range the two real frames span,
//   widened by 2 per channel: where they agree, within 2 of both (the
//   first upscale after a history reset differs from the next near edges,
//   and the generated frame may follow either);
// - the UI (the HUD) a copy of the real frame's, byte for byte.
// render_height: the rows the scene is rendered at, which place the
// triangle's edges (RenderedLowerEdge).
Verdict CheckGenerated(const Triangle& triangle, const Picture& generated, const Picture& before,
                       const Picture& after, int frame, float edge = 1.0f,
                       std::uint32_t render_height = 1080);

// The triangle's lower edge in the demo's frame, in target rows: the
// camera's projection moves it by several pixels a frame.
float DemoLowerEdge(int frame);
// The same as a raster of render_height rows draws it (a pixel is covered
// when its centre is): on the nearest line between render pixels.
float RenderedLowerEdge(int frame, std::uint32_t render_height);

// The triangle's lower edge in a picture at eight columns clear of the
// object's band, the rectangles and the triangle's corners: the rows where
// the colour, going down, passes three quarters, half and a quarter of the
// way from the triangle's colour 8 picture pixels above the edge to the
// background's 8 below it. The half-way row lies within tolerance picture
// pixels of edge (a target row), the others within tolerance + 0.5: a
// sharp edge at its place. A frame whose edge stayed where the frame before
// had it, or a blend of two places, misses. A picture in the mask view
// (t.mask_view) shows the edge's step at a quarter of its size.
Verdict CheckLowerEdge(const Triangle& t, const Picture& picture, float edge,
                       float tolerance = 1.0f);
// Where the picture shows that edge, in target rows: the mean over the same
// columns of the rows where it passes half way, looked for within 8 picture
// rows of edge; nothing when that lies outside the picture.
std::optional<float> ShownLowerEdge(const Triangle& t, const Picture& picture, float edge);

// What a run's settings ask for, as far as they decide what the frame must
// show, read as the program reads them (its defaults for the keys not set).
struct RunSettings {
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    int upscaler = 1; // 0 off, 1 fsr3, 2 fsr4, 3 fsr411, 4 taa, 5 dlss
    int preset = 0;   // 0 to 4: the render scale 1, 1.5, 1.7, 2 or 3
    bool frame_generation = false;
    bool object_motion = true;
    bool reactive = false;
    bool jitter = false;
    std::array<float, 3> reactive_terms{1.0f, 0.2f, 0.9f}; // scale, threshold, maximum
    int debug_view = 0; // 1 the reactive mask, 2 the motion vectors
    // The overlay's performance line and its layout.
    bool show_fps = false;
    int overlay_items = 7; // PortPerfStats::Item bits
    int overlay_scale = 100;
    int overlay_corner = 1;
    bool overlay_one_line = true;
    bool overlay_advanced = false;
};
// A settings file's text (key=value lines, as run-demo.sh writes it).
RunSettings ParseSettings(const std::string& text);
// A run's settings file (none when null) with the switches in this
// process's environment that override settings (TARVEX_UPSCALER,
// TARVEX_FRAME_GENERATION, ...) over it: what the program started in the
// same environment runs with.
RunSettings ReadRunSettings(const char* settings_file);
// The output sizes the settings take (output_res), in the program's order.
std::vector<std::array<std::uint32_t, 2>> OutputSizes();
// The size the scene is rendered at: the output divided by the preset's
// scale, rounded to an even size (the output itself with the upscaler off
// or TAA, which takes no preset).
std::array<std::uint32_t, 2> RenderSize(const RunSettings& settings);
// The output is another than the game's own 1920x1080: the upscale runs at
// the UI draw, into a host buffer of the output's size.
bool ScaledOutput(const RunSettings& settings);
// Frame generation runs: asked for, with an upscaler on a scaled output
// (it interpolates between upscaled frames captured before the UI).
bool FrameGenerationRuns(const RunSettings& settings);
// The upscaled frames show the reactive mask (Triangle::mask_view): asked
// for with debug_view 1, a mask built (reactive on, for FSR 3.1 or a mode
// that falls back to it here: not TAA, not off) and the upscale merged
// into the scene colour, which happens at the game's own output size.
bool ShowsReactiveMask(const RunSettings& settings);
// The upscaler builds the reactive mask and takes it: reactive on, for
// FSR 3.1 or a mode that falls back to it here.
bool BuildsReactiveMask(const RunSettings& settings);
// How far from an edge the frame's filters reach, in target pixels: the
// presenter's sharpening (EASU and RCAS) 3 at the game's own size; a scene
// rendered smaller, and upscaled, 3 render pixels (the raster's pixel and
// the upscale kernel's 2), which are more target pixels.
float EdgeReach(const RunSettings& settings);

// The demo's frames that the upscaler upscales with the upscaler on: a
// frame with a usable camera block whose frame before had one too. The
// first frame's block is dropped with the upscaler's start (its settings
// come into force at the end of that frame, which starts camera motion's
// history again); the bad frame and the one after it have no pair.
std::vector<int> UpscaledFrames();
// The demo's frames shown after a generated frame when frame generation
// runs: an upscaled frame whose frame before was upscaled too. A capture
// after a frame without upscale restarts the history (the decision says
// "reset"), so that frame is shown alone: frame 2 (the first upscale),
// frame 6 (after the bad frame 4 and frame 5); frames 0, 1, 4 and 5 have no
// capture ("no upscaler image").
std::vector<int> GeneratedFrames();

// The frame shows the scene as drawn at the render size, jittered, without
// an upscale: a frame the upscaler skipped with the jitter on. Frame 0 is
// drawn before the settings come into force, unjittered.
bool JitteredRaster(const RunSettings& settings, int frame);

// Where the upscale's history was measured to part the right motions from
// wrong ones by a clear margin: a scaled output of the game's shape, at
// least 2560x1440, from presets 1 and 2 (an output pixel at most 1.75 render
// pixels across).
bool MeasuredGeometry(const RunSettings& settings);
// How close to the scene the still frame right after the camera stopped
// must be, as a share of a linear stretch's error.
double AfterMotionAim(const RunSettings& settings);
// How close the upscale must come to the scene at the moving object's
// sides, as a share of the error of a stretch of the frames' own jittered
// rasters: measured at 2560x1440 from 1706x960, 0.70 with the depth sense
// right and 1.09 told the inverted one; from coarser render sizes the
// sides keep little history through the motion, and the upscale must come
// at least as close as the stretch.
double ObjectSideAim(const RunSettings& settings);

// The dump check's steps beyond the newest frame's and the moving object's
// in each frame, with the run's log: which run for the run's settings, the
// still frames the demo drew after its own and the generated frames dumped.
struct DumpSteps {
    bool still_scene = false;     // the still frames of a jittered upscale converge
    bool jittered_inputs = false; // the upscaler's inputs move by the jitter
    bool reactive_veil = false;   // the mask, taken but not shown, reaches the upscale
    // The moving object's sides of a jittered FSR 3.1 upscale from a render
    // size smaller than the output: its history there follows the object.
    bool object_sides = false;
    bool pacing = false; // the generated frames on the screen between their real frames
    // The still scene at each place of the 2x2 output blocks of a jittered
    // FSR 3.1 upscale to twice the render size, whose blocks are made
    // together.
    bool block_places = false;
};
DumpSteps StepsFor(const RunSettings& settings, int still, int generated);

// What the program's output must show for the run's settings, and the
// first thing it does not (empty when it all holds):
// - camera motion's render size;
// - the upscaler on: its context from the render size to the output, the
//   scene resolution when that differs from the output and from the game's
//   own size, and, for each
//   upscaled frame's dump, "Frame dump <i>: upscaled by <pass>"; the
//   upscaler off: no context;
// - object motion's first draw with motion when object motion is on;
// - frame generation running: its context at the render and output size;
//   asked for but not running: the menu's status line saying why; not asked
//   for: no "FG:" line.
// first_dump is the index of the demo's first frame's dump.
std::string LayerProblem(const std::string& log, const RunSettings& settings, int first_dump);

// The passes the newest frame went through, as the log names them: the
// upscaler's (the settings' mode, or FSR 3.1 where that mode falls back to
// it here), then the presenter's sharpening; the sharpening alone with the
// upscaler off.
std::string PassesRun(const RunSettings& settings, const std::string& log);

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
// the shape of frame (its size; none: the target's), is letterboxed into
// it, the bars are black, and the picture matches the triangle and (when
// given) the textured rectangle as the frame check holds a dump of that
// size. The boxes left_out (window pixels: what the overlay draws over the
// frame) are left out: no sample point and no block that meets one.
using FrameSize = std::array<std::uint32_t, 2>;
Verdict CheckWindow(const Triangle& triangle, const Screen& screen,
                    std::span<const TexturedRectangle> rectangles = {}, FrameSize frame = {},
                    std::span<const Box> left_out = {});
// What says the demo's last frame is on the screen: the program's output
// (its log, as it grows) and its frame dumps.
struct HeldRun {
    std::filesystem::path log;
    std::filesystem::path dumps;
};
// The index of the demo's last frame once the log shows the demo holding its
// window ("demo: holding the window for the window check") and the last
// frame dumped before that line ("Frame dump <i> at flip …") presented
// ("Frame dump <i>: frame presented at …"). Nothing before.
std::optional<int> HeldLastFramePresented(const std::string& log);
// True when the screen shows the picture letterboxed at its own size, each
// channel of every pixel within 2 (the presenter's copy into the window)
// but in the boxes left out (window pixels).
bool ShowsPicture(const Screen& screen, const Picture& picture, std::span<const Box> left_out = {});
// The clock a window wait reads and sleeps by between its reads: the
// steady clock, or a test's, whose sleep moves its time on and may change
// the files read.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
const WaitClock& SteadyClock();
// Reads the screen file again until the window shows the frame or seconds
// pass (a window shows a frame some time after its flip); the last verdict.
// With held, it ends sooner on a window that does not show the frame: once
// the demo holds its window and its last frame is on the screen (its dump's
// picture), which nothing changes any more; or, after that frame was
// presented, once the screen stayed the same for 20 s (a window that shows
// something other than the dump), timed from that present being seen.
Verdict WaitForWindow(const Triangle& triangle, std::span<const TexturedRectangle> rectangles,
                      const std::filesystem::path& screen_file, double seconds,
                      FrameSize frame = {}, std::span<const Box> left_out = {},
                      const HeldRun* held = nullptr, const WaitClock& clock = SteadyClock());

// True when the program's output says that the frame dumped under name
// went through the FSR pass, both EASU and RCAS, at the dump's size:
// "Frame dump <index>: FSR EASU and RCAS ran at <w>x<h>".
bool SharpenedInLog(const std::string& log, const DumpName& name);

} // namespace FrameCheck
