/*
 * Compares and hashes pipeline keys as raw bytes, turns the vertex output control register into
 * packed output vectors, and counts draws with stale vertex inputs. The counter and the time of
 * its last printed line are atomics, so threads can report without a lock.
 */
#include "video_core/renderer_vulkan/vk_graphics_key.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <xxhash.h>

#include "video_core/amdgpu/regs.h"

namespace Vulkan {

// The header asserts unique object representations, so there is no padding and equal bytes mean
// equal fields. Hash reads the same bytes, so equal keys hash alike.
bool GraphicsPipelineKey::operator==(const GraphicsPipelineKey& other) const {
    return std::memcmp(this, &other, sizeof(*this)) == 0;
}

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}

namespace {

constexpr u8 Out(Shader::Output o) {
    return static_cast<u8>(o);
}

bool Bit(u32 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Component j of a clip/cull vector: clip distance first+j, else cull
// distance first+j, else nothing.
std::array<u8, 4> DistanceVector(u32 word, u32 first) {
    std::array<u8, 4> v{};
    for (u32 j = 0; j < 4; ++j) {
        const u32 n = first + j;
        // With first = 4 and j = 1, n is 5: bit 5 gives ClipDist0 + 5, otherwise bit 13 gives
        // CullDist0 + 5. Clip wins when both are set.
        if (Bit(word, n)) {
            v[j] = Out(Shader::Output::ClipDist0) + n;
        } else if (Bit(word, 8 + n)) {
            v[j] = Out(Shader::Output::CullDist0) + n;
        }
    }
    return v;
}

} // namespace

u32 MapOutputs(std::span<std::array<u8, 4>, 3> outputs, const AmdGpu::VsOutputControl& control) {
    using Shader::Output;
    u32 word;
    static_assert(sizeof(word) == sizeof(control));
    // Copying the bytes reads the register as one word without breaking the aliasing rules.
    std::memcpy(&word, &control, sizeof(word));
    u32 count = 0;
    if (Bit(word, 21)) {
        // Vectors are packed without gaps: if bit 21 is clear and bit 22 set, distances 0 to 3
        // land in outputs[0]. Entries from the returned count on are left untouched. Where two
        // flags share a component, the edge flag goes before the cut flag and the kill flag before
        // the target index.
        outputs[count++] = {
            Out(Bit(word, 16) ? Output::PointSize : Output::None),
            Out(Bit(word, 17)   ? Output::EdgeFlag
                : Bit(word, 25) ? Output::GsCutFlag
                                : Output::None),
            Out(Bit(word, 20)   ? Output::KillFlag
                : Bit(word, 18) ? Output::RenderTargetIndex
                                : Output::None),
            Out(Bit(word, 19) ? Output::ViewportIndex : Output::None),
        };
    }
    if (Bit(word, 22)) {
        outputs[count++] = DistanceVector(word, 0);
    }
    if (Bit(word, 23)) {
        outputs[count++] = DistanceVector(word, 4);
    }
    return count;
}

namespace {
std::atomic<u64> stale_inputs{0};
// Milliseconds of the steady clock at the last line; -1 before the first.
std::atomic<s64> stale_line_ms{-1};
} // namespace

void NoteStaleVertexInputs() {
    // Each call counts even when it prints nothing, so the line shows a running total. fetch_add
    // returns the old value, hence the + 1.
    const u64 count = stale_inputs.fetch_add(1, std::memory_order_relaxed) + 1;
    const s64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    s64 last = stale_line_ms.load(std::memory_order_relaxed);
    // After a line at 1000 ms, a call at 5999 returns here and one at 6000 goes on.
    if (last >= 0 && now - last < 5000) {
        return;
    }
    // Only the thread whose swap succeeds prints for this interval.
    if (stale_line_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        std::printf("Vertex inputs: %llu prepared draws in all had stale V#s and read them again\n",
                    static_cast<unsigned long long>(count));
        std::fflush(stdout);
    }
}

u64 StaleVertexInputCount() {
    return stale_inputs.load(std::memory_order_relaxed);
}

} // namespace Vulkan
