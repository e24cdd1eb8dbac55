// The NV12 copy against a plain reference: rows at the pitch, padding rows
// repeating the last real row, bytes past the width untouched, and refusals.
#include <gtest/gtest.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/videodec/video_utils.h"

namespace {

using Libraries::Videodec::CopyNV12Data;
using Libraries::Videodec::Nv12LayoutFor;

// Builds libav frames with a computable byte pattern, runs the NV12 copy on them and compares the
// output byte by byte with a plain calculation. FrameOwner allocates and fills a frame and frees
// it at the end of its scope; Chroma gives the expected interleaved byte for either input format.
// The first test walks the whole output, padding included, and the second covers inputs that must
// be refused.
struct FrameOwner {
    AVFrame* frame = av_frame_alloc();
    FrameOwner(int width, int height, AVPixelFormat format) {
        frame->width = width;
        frame->height = height;
        frame->format = format;
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        // Stops at the first missing plane, so it fills two planes for NV12, three for YUV420P and
        // one for RGBA.
        for (int plane = 0; plane < 3 && frame->data[plane] != nullptr; ++plane) {
            // Chroma height rounds up: 101 luma rows have 51 chroma rows.
            const int rows = plane == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < rows; ++y) {
                // Runs to linesize, not width, so the frame's own row padding holds pattern bytes
                // too and a copy that reads past the width would show in the output.
                for (int x = 0; x < frame->linesize[plane]; ++x) {
                    frame->data[plane][y * frame->linesize[plane] + x] =
                        static_cast<uint8_t>(plane * 71 + y * 7 + x);
                }
            }
        }
    }
    ~FrameOwner() { av_frame_free(&frame); }
};

struct Case {
    int width;
    int height;
    AVPixelFormat format;
    uint64_t pitch;
    uint64_t rows;
    uint64_t size;
};

// Expected chroma byte at (x, y) of the NV12 output.
uint8_t Chroma(const AVFrame& f, uint64_t x, uint64_t y) {
    if (f.format == AV_PIX_FMT_NV12) {
        return f.data[1][y * f.linesize[1] + x];
    }
    // Even positions come from plane 1 and odd ones from plane 2: x = 5 reads sample 2 of plane 2.
    const int plane = 1 + static_cast<int>(x % 2);
    return f.data[plane][y * f.linesize[plane] + x / 2];
}

TEST(CopyNV12Data, LayoutPaddingAndUntouchedBytes) {
    const Case cases[]{
        {720, 480, AV_PIX_FMT_NV12, 768, 480, 552960},
        {1920, 1080, AV_PIX_FMT_NV12, 1920, 1088, 3133440},
        {1920, 1079, AV_PIX_FMT_NV12, 1920, 1088, 3133440},
        {320, 180, AV_PIX_FMT_YUV420P, 320, 192, 92160},
        {200, 101, AV_PIX_FMT_YUV420P, 256, 112, 43008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        FrameOwner owner{c.width, c.height, c.format};
        const AVFrame& f = *owner.frame;
        const auto layout = Nv12LayoutFor(c.width, c.height);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->pitch, c.pitch);
        EXPECT_EQ(layout->aligned_height, c.rows);
        EXPECT_EQ(layout->size, c.size);
        // The fill value marks bytes the copy must leave alone, those between the width and the
        // pitch.
        std::vector<uint8_t> out(c.size, 0xEE);
        ASSERT_TRUE(CopyNV12Data(out.data(), out.size(), f));
        const uint64_t w = c.width;
        const uint64_t h = c.height;
        const uint64_t chroma_rows = (h + 1) / 2;
        for (uint64_t y = 0; y < c.rows; ++y) {
            // Rows past the picture repeat its last row: at height 180 with 192 output rows, rows
            // 180 to 191 expect row 179.
            const uint64_t from = std::min(y, h - 1);
            for (uint64_t x = 0; x < c.pitch; ++x) {
                const uint8_t expected = x < w ? f.data[0][from * f.linesize[0] + x] : 0xEE;
                ASSERT_EQ(out[y * c.pitch + x], expected) << "luma " << x << "," << y;
            }
        }
        // Chroma starts after the aligned rows, not the real ones: for 200x101 that is 256 * 112 =
        // 28672 bytes in, and half as much again gives the size 43008.
        const uint8_t* chroma = out.data() + c.pitch * c.rows;
        for (uint64_t y = 0; y < c.rows / 2; ++y) {
            const uint64_t from = std::min(y, chroma_rows - 1);
            for (uint64_t x = 0; x < c.pitch; ++x) {
                const uint8_t expected = x < (w + 1) / 2 * 2 ? Chroma(f, x, from) : 0xEE;
                ASSERT_EQ(chroma[y * c.pitch + x], expected) << "chroma " << x << "," << y;
            }
        }
    }
}

TEST(CopyNV12Data, RefusesWhatDoesNotFit) {
    FrameOwner owner{720, 480, AV_PIX_FMT_NV12};
    // One byte less than the 720x480 layout needs. The first byte is checked afterwards to show
    // that the refusal comes before any writing.
    std::vector<uint8_t> out(552960 - 1, 0xEE);
    EXPECT_FALSE(CopyNV12Data(out.data(), out.size(), *owner.frame));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_FALSE(CopyNV12Data(nullptr, 1 << 30, *owner.frame));
    FrameOwner rgb{16, 16, AV_PIX_FMT_RGBA};
    // Ample room for a 16x16 picture, so the refusal can only come from the pixel format.
    std::vector<uint8_t> big(1 << 16);
    EXPECT_FALSE(CopyNV12Data(big.data(), big.size(), *rgb.frame));
    // Sizes whose 32-bit product would wrap are refused outright.
    EXPECT_FALSE(Nv12LayoutFor(65536, 65536));
    EXPECT_FALSE(Nv12LayoutFor(0, 16));
    EXPECT_TRUE(Nv12LayoutFor(8192, 8192));
}

} // namespace
