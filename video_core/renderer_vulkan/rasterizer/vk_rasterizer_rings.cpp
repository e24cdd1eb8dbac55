// Constant-ring copies of a posted draw's small constant buffers, and the
// user-data note of a frame capture.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_ring_bindings.h"

namespace Vulkan {

namespace {
// Read-only guest buffers up to this size are copied.
constexpr u64 MaxRingCopy = 16384;
// When DisabledOptimizations() carries this bit, CollectRingBindings ignores the prepared stage
// and reads every guest sharp through GetSharp.
constexpr u64 NoPreparedStagesBit = u64{1} << 12;
} // namespace

std::string FormatUserData(const Shader::Info& info) {
    std::string text = fmt::format("ud {:016x}:", info.pgm_hash);
    const std::span<const u32> words = info.CurrentUserData();
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += fmt::format(" s{}={:#x}", i, words[i]);
    }
    return text;
}

// The state is tested before the text is built, so outside capture state 2 a call costs one
// relaxed load and no formatting.
void NoteUserData(const Shader::Info& info) {
    if (FrameCapture::state.load(std::memory_order_relaxed) != 2) {
        return;
    }
    FrameCapture::Note(FormatUserData(info).c_str());
}

void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedStage* stage,
                                     RingBindingList& out, ConstantRingSpace& ring) {
    out.clear();
    // stage->buffers is indexed by the shader's own slot numbers, so a stage whose count differs
    // from info.buffers is dropped rather than read out of step.
    if ((DisabledOptimizations() & NoPreparedStagesBit) != 0 ||
        (stage != nullptr && stage->buffer_count != info.buffers.size())) {
        stage = nullptr;
    }
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // The larger of the two limits is used for every reservation, so an offset suits a uniform as
    // well as a storage binding. With limits of 64 and 16, offsets are asked for at 64.
    const u64 alignment = std::max<u64>(limits.minUniformBufferOffsetAlignment,
                                        limits.minStorageBufferOffsetAlignment);
    for (u32 slot = 0; slot < info.buffers.size() && out.size() < out.capacity(); ++slot) {
        const Shader::BufferResource& resource = info.buffers[slot];
        u64 address = 0;
        u64 size = 0;
        const u8* host = nullptr;
        if (resource.buffer_kind == Shader::BufferKind::Guest) {
            const AmdGpu::Buffer sharp = stage != nullptr && stage->buffers != nullptr
                                             ? stage->buffers[slot]
                                             : resource.GetSharp(info);
            address = sharp.Address();
            // A null address and a range that clamps to nothing both end as size 0 and leave the
            // slot without an entry.
            size = address != 0 ? memory->ClampRangeSize(address, sharp.GetSize()) : 0;
            if (size == 0) {
                continue;
            }
            // Written buffers get no ring copy, since shader writes would land in the copy and not
            // in guest memory. The range is noted so that the overlap test below can take it into
            // account.
            if (resource.is_written != 0) {
                NotePendingGpuWrite(address, size);
                continue;
            }
            // The copy is made by the CPU while recording, so it would miss bytes that the GPU has
            // produced or is about to produce.
            if (size > MaxRingCopy || buffer_cache.IsRegionGpuModified(address, size) ||
                PendingWriteOverlaps(address, size)) {
                continue;
            }
        } else if (resource.buffer_kind == Shader::BufferKind::Flatbuf) {
            if (info.flat_buffer.empty()) {
                continue;
            }
            size = info.flat_buffer.size() * sizeof(u32);
            host = reinterpret_cast<const u8*>(info.flat_buffer.data());
        } else {
            continue;
        }
        const std::optional<u64> reserved = ring.Reserve(size, alignment);
        if (!reserved) {
            // No room: the buffer is bound from the buffer cache instead.
            continue;
        }
        const u64 offset = *reserved;
        u8* destination = ring.Mapped() + offset;
        if (host != nullptr) {
            std::memcpy(destination, host, size);
        } else {
            memory->CopySparseMemory(address, destination, size);
        }
        ring.Flush(offset, size);
        // A flat buffer has no guest address and is listed with address 0.
        out.push_back({slot, u32(size), offset, address});
    }
}

} // namespace Vulkan
