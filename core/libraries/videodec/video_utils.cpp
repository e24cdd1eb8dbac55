#include "core/libraries/videodec/video_utils.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace Libraries::Videodec {

namespace {

constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

const u8* Row(const u8* plane, int linesize, u64 row) {
    return plane + static_cast<std::ptrdiff_t>(row) * linesize;
}

// `rows` rows of `bytes` bytes from a plane, then copies of its last row up
// to `out_rows`.
void CopyPlane(u8* dst, u64 pitch, u64 out_rows, const u8* src, int linesize, u64 rows, u64 bytes) {
    if (pitch == bytes && static_cast<u64>(linesize) == bytes) {
        std::memcpy(dst, src, bytes * rows);
    } else {
        for (u64 y = 0; y < rows; ++y) {
            std::memcpy(dst + y * pitch, Row(src, linesize, y), bytes);
        }
    }
    for (u64 y = rows; y < out_rows; ++y) {
        std::memcpy(dst + y * pitch, dst + (rows - 1) * pitch, bytes);
    }
}

void InterleaveRow(u8* row, const u8* u, const u8* v, u64 pairs) {
    u64 x = 0;
    for (; x + 16 <= pairs; x += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
    }
    for (; x < pairs; ++x) {
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
    }
}

// Planar 4:2:0 chroma interleaved into NV12 rows, last row repeated.
void InterleaveChroma(u8* dst, u64 pitch, u64 out_rows, const AVFrame& f, u64 rows, u64 pairs) {
    for (u64 y = 0; y < rows; ++y) {
        InterleaveRow(dst + y * pitch, Row(f.data[1], f.linesize[1], y),
                      Row(f.data[2], f.linesize[2], y), pairs);
    }
    for (u64 y = rows; y < out_rows; ++y) {
        std::memcpy(dst + y * pitch, dst + (rows - 1) * pitch, 2 * pairs);
    }
}

bool Planar420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

} // namespace

std::optional<Nv12Layout> Nv12LayoutFor(u64 width, u64 height) {
    if (width == 0 || height == 0 || width > kMaxPictureDimension ||
        height > kMaxPictureDimension) {
        return std::nullopt;
    }
    const u64 pitch = AlignUp(width, 64);
    const u64 aligned_height = AlignUp(height, 16);
    return Nv12Layout{pitch, aligned_height, pitch * aligned_height * 3 / 2};
}

bool CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame) {
    const bool planar = Planar420(frame.format);
    if ((!planar && frame.format != AV_PIX_FMT_NV12) || frame.width <= 0 || frame.height <= 0) {
        return false;
    }
    const u64 width = static_cast<u64>(frame.width);
    const u64 height = static_cast<u64>(frame.height);
    const auto layout = Nv12LayoutFor(width, height);
    if (!layout || destination == nullptr || destination_size < layout->size) {
        return false;
    }
    const u64 pitch = layout->pitch;
    const u64 rows = layout->aligned_height;
    CopyPlane(destination, pitch, rows, frame.data[0], frame.linesize[0], height, width);
    // An odd height still has (h + 1) / 2 chroma rows, and an odd width
    // (w + 1) / 2 chroma pairs.
    u8* chroma = destination + pitch * rows;
    const u64 chroma_rows = (height + 1) / 2;
    const u64 chroma_bytes = AlignUp(width, 2);
    if (planar) {
        InterleaveChroma(chroma, pitch, rows / 2, frame, chroma_rows, chroma_bytes / 2);
    } else {
        CopyPlane(chroma, pitch, rows / 2, frame.data[1], frame.linesize[1], chroma_rows,
                  chroma_bytes);
    }
    return true;
}

} // namespace Libraries::Videodec
