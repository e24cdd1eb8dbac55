#pragma once
// Raw dumps of a colour image for offline inspection: a headerless file of
// width x height 4-byte pixels, rows top to bottom, in the byte order its
// name gives ("rgba" or "bgra"). The copy joins the caller's command
// buffer; the file is written on the scheduler's priority thread once the
// GPU has passed that submission, so a dump never stalls the frame.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// "rgba" or "bgra" for the four 8-bit formats the dumps write; null for
// every other format.
const char* RawDumpFormatName(vk::Format format);

// The folder of the dumps for a TARVEX_DUMP_DIR value (null when unset):
// without one, "dump" in the GPU side's user folder.
std::string RawDumpDirectory(const char* env_value);
// The folder of this process's dumps: TARVEX_DUMP_DIR, read once.
const std::string& RawDumpFolder();

// Paths longer than this are refused rather than cut short.
inline constexpr std::size_t RawDumpMaxPath = 511;

// "<dir>/<name>_<index, at least 3 digits>_<w>x<h>_<format>.raw"; nothing
// when the path is longer than 511 characters (it is never cut short).
std::optional<std::string> RawDumpPath(std::string_view dir, std::string_view name, s32 index,
                                       u32 width, u32 height, std::string_view format_name);

// Consumes a dump trigger file: true when path names a regular file (not a
// link, folder or device) and deleting it succeeded.
bool ConsumeDumpTrigger(const char* path);

// One image to copy out: mip 0, layer 0 of the given aspect, tightly packed.
struct RawImage {
    vk::Image image;
    vk::ImageLayout layout;
    vk::ImageAspectFlags aspect;
    u32 width;
    u32 height;
    u32 texel_bytes;
};

// Records the copy of image (already in layout and visible to transfer
// reads) into cmd, which belongs to scheduler's current submission, and has
// the bytes written to path on the priority thread once the GPU has run it.
// False, with nothing recorded, when no mapped host buffer could be had.
bool DumpRawImage(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                  const RawImage& image, std::string path);

// Records a copy of mip 0, layer 0 of image (already in layout and visible
// to transfer reads) into cmd, which belongs to scheduler's current
// submission, and has the file written after the GPU has run it.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, vk::Image image,
             vk::ImageLayout layout, u32 width, u32 height, const char* name, s32 index,
             vk::Format format);

} // namespace Vulkan
