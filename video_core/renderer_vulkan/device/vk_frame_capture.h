#pragma once
// One-frame capture: a plain-text account of what the renderer records for
// one displayed frame (passes, their targets and shaders, sampled images,
// the first constant buffers, notes, compute runs), armed by a request or a
// trigger file and written to a captures folder. Also the display buffers
// that video out registered: the rasterizer and the temporal upscaler ask,
// per draw, whether a target is one of them (a draw into one closes the
// frame's scene).

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

// 0 idle, 1 armed, 2 capturing.
inline std::atomic<u32> state{0};
// Flips seen by OnFlip; images show the value in their names.
inline std::atomic<u64> flips{0};
// Per-frame numbers of draws and dispatches; Poll restarts both.
inline std::atomic<u64> draw_seq{0};
inline std::atomic<u64> dispatch_seq{0};

// Video out: every buffer registered for display (any thread), and each flip.
void AddDisplayBuffer(u64 address);
// Takes no lock while at most 16 buffers are registered.
bool IsDisplayBuffer(u64 address);
void OnFlip(u64 address);

// Asks for a capture of the next frame; LastResult is the latest status text.
void Request();
std::string LastResult();

// The rasterizer's recording path, one call at a time.
void Poll();
void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
               const std::array<u64, 8>& color_ids, u32 color_count,
               const VideoCore::ImageInfo* depth, u64 depth_id, std::string label);
void Draw(u64 frame, u64 sequence, u64 vs_hash, u64 ps_hash, u32 index_count, u32 instances);
void Dispatch(u64 frame, u64 sequence, u64 cs_hash, u32 groups_x, u32 groups_y, u32 groups_z);
void Sampled(const VideoCore::ImageInfo& info, u64 image_number, bool written);
// With TARVEX_DIAG_SAMPLED: the images sampled while capturing, each once in
// the sequence first sampled; emptied when a capture starts.
void DiagSampled(u64 image_number);
std::vector<u64> DiagSampledImages();
// The most bytes of a buffer a capture shows.
inline constexpr u64 MaxBufferBytes = 1024;
// Reads min(size, MaxBufferBytes) bytes at data; null data adds nothing.
void Buffer(u64 stage_hash, u32 slot, u64 address, const void* data, u64 size);
void Note(const char* text);
// A draw whose pipeline was still building: SKIPPED (not stalled) or
// STALLED (waited for). Printed only.
void LogSkipStall(u64 frame, u64 draw, u64 image_number, u64 vs_hash, u64 ps_hash, bool stalled);

// Tests watch the pass descriptions the rasterizer hands to BeginPass.
class PassSink {
public:
    virtual ~PassSink() = default;
    virtual void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
                           const std::array<u64, 8>& color_ids, u32 color_count,
                           const VideoCore::ImageInfo* depth, u64 depth_id,
                           const std::string& label) = 0;
};
inline PassSink* pass_sink = nullptr;

// Tests open the capture file their own way (a stream whose writes fail);
// null, the default, writes the file under its temporary name (see
// common/whole_file.h), which the opener is given.
using FileOpener = std::FILE* (*)(const char* path);
inline FileOpener file_opener = nullptr;

} // namespace Vulkan::FrameCapture
