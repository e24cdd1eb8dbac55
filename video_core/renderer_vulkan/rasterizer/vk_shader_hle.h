#pragma once
// Host replacements of known guest compute shaders: the game's buffer-copy
// shader, which reads a list of copies from a buffer, is done as buffer
// copies, merged where they lie close, and large groups as one dispatch of
// a copy program of our own.

#include <cstddef>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu
namespace Shader {
struct Info;
}
namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Rasterizer;
class MultiCopyProgram;
struct MultiCopyProgramDeleter {
    void operator()(MultiCopyProgram* program) const;
};

// The program hash of the guest's buffer-copy shader.
inline constexpr u64 CopyShaderHash = 0xfefebf9f;
// Bytes of one copy-list entry: destination index, source index, count - 1.
inline constexpr u32 CopyListStride = 12;
// Groups of at least this many dword-aligned copies take the copy program.
inline constexpr std::size_t MultiCopyMinCopies = 8;
// Disabled-optimisations bit that keeps every group on buffer copies.
inline constexpr u64 NoMultiCopyBit = u64{1} << 43;

// True when the dispatch was done here; the caller then records nothing
// else for it.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer);
// The copy-shader replacement; false when the copy list cannot be served
// (strides the replacement does not know), so that the guest shader runs.
bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& program,
                          Rasterizer& rasterizer);
// One dispatch of the copy program for a group of copies between two
// buffers; offsets and sizes are multiples of 4.
void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* source,
               const VideoCore::Buffer* destination, std::span<const vk::BufferCopy> copies);

// ---- The pieces, for tests ----

// The merge distance in bytes: TARVEX_COPY_MERGE_KB KiB, 64 KiB when unset
// or not a decimal number; read once.
u64 MaxDistanceForMerge();
u64 ParseMergeDistance(const char* text);

// Copies of the first `count` list entries at `list` (read only from the
// `readable` bytes there), one element being `stride` bytes.
void ReadCopyList(std::span<const u8> readable, u32 count, u32 stride,
                  std::vector<vk::BufferCopy>& copies);

// Consecutive copies grouped while the span of their sources and that of
// their destinations both stay within `max_distance`; each group as
// {first, count}, every group holding at least one copy.
struct CopyGroup {
    std::size_t first = 0;
    std::size_t count = 0;
};
std::vector<CopyGroup> GroupCopies(std::span<const vk::BufferCopy> copies, u64 max_distance);

// Whether a group takes the copy program instead of buffer copies.
bool UseMultiCopy(std::span<const vk::BufferCopy> group, u64 disabled_optimizations);

// The copy program's table (4 dwords per copy) relative to the two aligned
// range starts.
void MultiCopyTable(std::span<const vk::BufferCopy> copies, u64 source_start, u64 destination_start,
                    std::vector<u32>& table);

// Multi-copy dispatches recorded by this process, for tests.
u64 MultiCopyDispatches();

} // namespace Vulkan
