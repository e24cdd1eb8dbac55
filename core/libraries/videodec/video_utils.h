#pragma once
// Decoded pictures copied into guest picture buffers as NV12: a luma plane of
// A rows of P bytes, then interleaved chroma of A/2 rows of P bytes, with P
// the width rounded up to 64 and A the height rounded up to 16. Rows past the
// picture repeat its last row; bytes past the width of a row are not written.
#include <optional>

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

// Pictures wider or taller than this are refused: media files are outside
// input and decide the sizes.
inline constexpr u32 kMaxPictureDimension = 8192;

struct Nv12Layout {
    u64 pitch;          // bytes per row of either plane
    u64 aligned_height; // luma rows
    u64 size;           // bytes of the whole image
};

// None for an empty picture or one beyond kMaxPictureDimension.
std::optional<Nv12Layout> Nv12LayoutFor(u64 width, u64 height);

// Copies an NV12 picture (or planar 4:2:0, interleaved on the way) into
// destination. False, writing nothing, when the format is neither, the
// picture is out of range or the image does not fit in destination_size.
bool CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame);

} // namespace Libraries::Videodec
