// The window's screen: an XWD file as Xvfb writes it, read as a picture and
// held to the frame the window letterboxes.

#include "tools/framecheck/framecheck.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tools/framecheck/geometry.h"

namespace FrameCheck {

namespace {

// XWD header fields, 32-bit words in big-endian order.
enum XwdField : std::size_t {
    // The values are word indexes, not byte offsets: BigEndianWord multiplies them by four, so
    // BitsPerPixel at 11 is read from bytes 44 to 47.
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
    // Not a field but the number of words ParseXwd asks for, so a file under 25 * 4 = 100 bytes is
    // refused before a field is read.
    XwdFieldCount = 25,
};
// In this format a pixel's bytes lie side by side in its row, which the decoding loop in ParseXwd
// relies on.
constexpr std::uint32_t ZPixmap = 2;
// The size of one colormap entry in the file. The table lies between the header and the pixels, so
// 256 entries put the pixels 3072 bytes further on.
constexpr std::size_t XwdColourBytes = 12;

// Does no bounds check of its own: ParseXwd makes sure of the header's length first. Putting the
// bytes together by shifts keeps the result the same on any host; 00 00 07 80 gives 1920.
std::uint32_t BigEndianWord(const std::vector<std::uint8_t>& bytes, std::size_t word) {
    const std::size_t at = word * 4;
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// Moves the masked bits down to bit 0 and scales them so that a full channel gives 255 whatever
// its width. Under the ten-bit mask 0x3ff a value of 512 gives 512 * 255 / 1023 = 127.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
    // __builtin_ctz is undefined for zero, so a channel without a mask has to be answered before
    // it.
    if (mask == 0) {
        return 0;
    }
    const int shift = __builtin_ctz(mask);
    const std::uint32_t top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / top);
}

} // namespace

// On failure why holds the reason and nothing is returned; on success why is left as it was. The
// rows come out tightly packed as RGBA, whatever padding, byte order and masks the file has.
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
    // Held in 64 bits so that the products with the height and the pixel size are not cut to 32.
    const std::uint64_t line = field(BytesPerLine);
    const std::uint64_t start =
        std::uint64_t{field(HeaderSize)} + std::uint64_t{field(ColormapEntries)} * XwdColourBytes;
    const std::uint64_t pixel_bytes = bits / 8;
    // A row longer than its pixels need is taken as padded, a shorter one is refused: 1280 pixels
    // of 32 bits need a line of at least 5120 bytes.
    if (screen.width == 0 || screen.height == 0 || line < screen.width * pixel_bytes ||
        start + line * screen.height > bytes.size()) {
        return fail("its pixels do not fit the file");
    }
    // This order is that of the pixel data alone; the header's words are big-endian either way.
    const bool lsb_first = field(ByteOrder) == 0;
    const std::uint32_t masks[3] = {field(RedMask), field(GreenMask), field(BlueMask)};
    screen.rgba.resize(std::size_t{screen.width} * screen.height * 4);
    for (std::uint32_t y = 0; y < screen.height; ++y) {
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const std::uint8_t* p = &bytes[start + y * line + x * pixel_bytes];
            std::uint32_t pixel = 0;
            for (std::uint64_t b = 0; b < pixel_bytes; ++b) {
                // The bytes 11 22 33 become 0x332211 with the least significant byte first and
                // 0x112233 otherwise. The masks apply to this value, not to the bytes as they lie
                // in the file.
                const std::uint64_t shift = lsb_first ? b * 8 : (pixel_bytes - 1 - b) * 8;
                pixel |= std::uint32_t{p[b]} << shift;
            }
            std::uint8_t* out = &screen.rgba[(std::size_t{y} * screen.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                out[c] = Channel(pixel, masks[c]);
            }
            // Made opaque because CheckWindow compares whole Rgba values, and its black has an
            // alpha of 255.
            out[3] = 255;
        }
    }
    return screen;
}

std::optional<Screen> ReadXwd(const std::filesystem::path& file, std::string* why) {
    const std::vector<std::uint8_t> bytes = ReadBytes(file);
    // An empty file is reported as unreadable too; one that is merely cut short gets ParseXwd's
    // own reason.
    if (bytes.empty()) {
        *why = "cannot read " + file.string();
        return std::nullopt;
    }
    return ParseXwd(bytes, why);
}

// One side fills the window and the other is cut down to keep the frame's shape. For 1920x1080 in
// a 1280x1024 window, 1.78 is above 1.25, so the height becomes 1280 / 1.78 = 720 and y is (1024 -
// 720) / 2 = 152. Neither height may be zero.
Area Letterbox(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t window_width,
               std::uint32_t window_height) {
    const float frame_shape = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float window_shape = static_cast<float>(window_width) / static_cast<float>(window_height);
    Area area{0, 0, window_width, window_height};
    if (frame_shape > window_shape) {
        // The cast drops the fraction: a 16:9 frame in a 1000x1000 window would be 562.5 high and
        // gets 562.
        area.height = static_cast<std::uint32_t>(static_cast<float>(window_width) / frame_shape);
    } else {
        area.width = static_cast<std::uint32_t>(static_cast<float>(window_height) * frame_shape);
    }
    area.x = (window_width - area.width) / 2;
    area.y = (window_height - area.height) / 2;
    return area;
}

namespace {

// The comparisons are strict, so boxes that only share an edge do not overlap: a block ending at x
// 100 stays in beside a box that starts there.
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
    // Each texel covers one block, so a rectangle of 8 texels a side drawn 64 pixels wide has
    // blocks 8 pixels wide.
    const float bw = (in_picture.x1 - in_picture.x0) / static_cast<float>(rectangle.size);
    const float bh = (in_picture.y1 - in_picture.y0) / static_cast<float>(rectangle.size);
    for (std::uint32_t ty = 0; ty < rectangle.size && verdict.passed; ++ty) {
        for (std::uint32_t tx = 0; tx < rectangle.size && verdict.passed; ++tx) {
            const Box block{in_picture.x0 + float(tx) * bw, in_picture.y0 + float(ty) * bh,
                            in_picture.x0 + float(tx + 1) * bw, in_picture.y0 + float(ty + 1) * bh};
            if (std::ranges::any_of(left_out,
                                    [&](const Box& box) { return Overlaps(box, block); })) {
                // A block that a box touches at all is skipped whole. When every block is skipped
                // the verdict stays passed, with no points.
                continue;
            }
            // The block is checked as a rectangle of its own with a single texel; the texels lie
            // row by row.
            const TexturedRectangle one{{}, 1, {rectangle.texels[ty * rectangle.size + tx]}};
            const Verdict checked = CheckTexturedRectangle(picture, block, one, tolerance);
            // Both loops stop at the first failed block. The reason has to name the texel here,
            // because the inner check saw only one.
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

// Checks the bars, then the triangle's picture, then the textured rectangles, and the first
// failure decides. The boxes left out are given in window pixels.
Verdict CheckWindow(const Triangle& window_triangle, const Screen& screen,
                    std::span<const TexturedRectangle> rectangles, FrameSize frame,
                    std::span<const Box> left_out) {
    // Letterbox needs only the proportions, but it divides by the height, so a frame with a zero
    // side gives way to the triangle's own target size.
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
        // The frame check works in the target's pixels: x 640 of a picture 1280 wide becomes 960
        // in a target 1920 wide. The boxes are added to the copy t, so the caller's triangle stays
        // unchanged.
        t.set_aside.push_back({shifted.x0 * sx, shifted.y0 * sy, shifted.x1 * sx, shifted.y1 * sy});
    }
    const auto left_out_at = [&](std::uint32_t x, std::uint32_t y) {
        // The pixel is taken as a box one unit a side, so it is left out even when a box covers
        // just a part of it.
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
            // The margin is added to x and y rather than taken from area.x and area.y, which are
            // unsigned and would wrap below zero when there is no bar on that side.
            const bool in_bar = x + 2 < area.x || x >= area.x + area.width + 2 || y + 2 < area.y ||
                                y >= area.y + area.height + 2;
            if (in_bar && !left_out_at(x, y) && pixel(x, y) != black) {
                return {false, "the window is not black at (" + std::to_string(x) + ", " +
                                   std::to_string(y) + ") beside the picture"};
            }
        }
    }
    // The picture is cut out row by row, so the checks below get packed rows that begin at the
    // picture's own corner.
    Picture picture{area.width, area.height, {}};
    picture.rgba.reserve(std::size_t{area.width} * area.height * 4);
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const auto row = screen.rgba.begin() +
                         static_cast<std::ptrdiff_t>((std::size_t{y} * screen.width + area.x) * 4);
        picture.rgba.insert(picture.rgba.end(), row,
                            row + static_cast<std::ptrdiff_t>(area.width) * 4);
    }
    // The checks for dumped frames want a dump's name beside the pixels, so the cut-out gets one
    // with its letterboxed size.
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

// Gives a frame only once the log holds both the hold line and that frame's present line. The hold
// line is matched with its closing newline, so a line still being written does not count.
std::optional<int> HeldLastFramePresented(const std::string& log) {
    const std::size_t held = log.find("\ndemo: holding the window for the window check\n");
    if (held == std::string::npos) {
        return std::nullopt;
    }
    // Every flip of the demo's was dumped before the demo held.
    static const std::regex dumped{R"((?:^|\n)Frame dump (\d+) at flip )"};
    std::optional<int> last;
    for (auto it = std::sregex_iterator(log.begin(), log.begin() + std::ptrdiff_t(held), dumped);
         it != std::sregex_iterator(); ++it) {
        // Each match replaces the one before, so the last dump in the log's order is kept, not the
        // highest number.
        last = std::stoi((*it)[1]);
    }
    // The present line may come after the hold line, so the whole log is searched. The colon after
    // the number keeps frame 1 from matching frame 12.
    if (!last || log.find("\nFrame dump " + std::to_string(*last) + ": frame presented at ") ==
                     std::string::npos) {
        return std::nullopt;
    }
    return last;
}

namespace {

// The output dump of frame index in the folder, when it is there.
std::optional<Picture> DumpOfFrame(int index, const std::filesystem::path& dumps) {
    // With an error code a folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dumps, error)) {
        const auto name = ParseOutputName(entry.path().filename().string());
        if (name && name->index == index) {
            return ReadPicture(entry.path());
        }
    }
    return std::nullopt;
}

// A held window whose screen stays the same this long after the last frame
// was presented shows what it will go on showing, even when that is not the
// dump (a presenter that copies something else into the window).
constexpr std::chrono::seconds kSettledScreen{20};

} // namespace

bool ShowsPicture(const Screen& screen, const Picture& picture, std::span<const Box> left_out) {
    const Area area = Letterbox(picture.width, picture.height, screen.width, screen.height);
    // The pixels are compared one to one, so a window that scales the picture gives false: a
    // 1920x1080 picture in a 1280x720 window is not compared at all.
    if (area.width != picture.width || area.height != picture.height) {
        return false;
    }
    for (std::uint32_t y = 0; y < area.height; ++y) {
        for (std::uint32_t x = 0; x < area.width; ++x) {
            const float wx = float(area.x + x);
            const float wy = float(area.y + y);
            const Box point{wx, wy, wx + 1.0f, wy + 1.0f};
            const std::uint8_t* shown =
                &screen.rgba[(std::size_t{area.y + y} * screen.width + area.x + x) * 4];
            const std::uint8_t* dumped = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            // A difference of up to 2 in a channel still counts as the same, and alpha is not
            // looked at.
            const bool differs = std::abs(shown[0] - dumped[0]) > 2 ||
                                 std::abs(shown[1] - dumped[1]) > 2 ||
                                 std::abs(shown[2] - dumped[2]) > 2;
            if (differs && std::ranges::none_of(
                               left_out, [&](const Box& box) { return Overlaps(box, point); })) {
                return false;
            }
        }
    }
    return true;
}

const WaitClock& SteadyClock() {
    static const WaitClock clock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
    return clock;
}

// Reads and checks the screen again and again until it passes, the time is up or a held window has
// nothing new to show, then returns the latest verdict. Without a held run only the first two
// apply. The screen is checked at least once, even with zero seconds.
Verdict WaitForWindow(const Triangle& t, std::span<const TexturedRectangle> rectangles,
                      const std::filesystem::path& screen_file, double seconds, FrameSize frame,
                      std::span<const Box> left_out, const HeldRun* held, const WaitClock& clock) {
    const auto deadline =
        clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
    // Once found, these two are kept, so the log and the dumps are not searched again on later
    // rounds.
    std::optional<int> presented;
    std::optional<Picture> last_frame;
    std::vector<std::uint8_t> settled;
    auto settled_since = clock.now();
    for (;;) {
        std::string why;
        const auto screen = ReadXwd(screen_file, &why);
        Verdict verdict = screen ? CheckWindow(t, *screen, rectangles, frame, left_out)
                                 : Verdict{false, "the screen: " + why};
        const auto now = clock.now();
        // The pass is asked first, so a screen that passes counts even when its check ran over the
        // deadline.
        if (verdict.passed || now >= deadline) {
            return verdict;
        }
        // The demo's last frame on the screen of a held window stays: the
        // verdict cannot change.
        if (held != nullptr && !presented) {
            const std::vector<std::uint8_t> log = ReadBytes(held->log);
            presented = HeldLastFramePresented({log.begin(), log.end()});
        }
        // Here held cannot be null, as presented is only set from a held run.
        if (presented && !last_frame) {
            last_frame = DumpOfFrame(*presented, held->dumps);
        }
        // The verdict is a failed one at this point. The window already shows the last frame, so
        // waiting longer would only delay the same answer.
        if (screen && last_frame && ShowsPicture(*screen, *last_frame, left_out)) {
            return verdict;
        }
        // Timed from the first screen read once the present is seen: a
        // screen that stayed the same before a late hold does not count.
        if (screen && presented) {
            // All pixels are compared, those in the boxes left out too, so a change anywhere
            // starts the twenty seconds anew. The empty start value makes the first screen count
            // as a change.
            if (screen->rgba != settled) {
                settled = screen->rgba;
                settled_since = now;
            } else if (now - settled_since >= kSettledScreen) {
                return verdict;
            }
        }
        clock.sleep(std::chrono::milliseconds(200));
    }
}

} // namespace FrameCheck
