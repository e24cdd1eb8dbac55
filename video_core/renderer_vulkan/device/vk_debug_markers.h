#pragma once
// Diagnostics of recorded work, all off by default: the colours of debug
// labels, the render-target signature that tells passes apart, the image
// dumps at pass boundaries, and the GPU-lag histogram of frame starts.
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

// {R, G, B, A} of a colour with alpha in bits 24-31, red 16-23, green 8-15
// and blue 0-7.
std::array<float, 4> LabelColor(u32 argb);

// Per colour target: its guest address (with the low view bits of a
// linear-general target), or 0 when the slot is off.
using TargetSignature = std::array<u64, 8>;
TargetSignature MakeTargetSignature(const AmdGpu::Regs& regs);

// On when images is "1..." and cs is unset or empty.
bool PassDumpsWanted(const char* images, const char* cs);
// TARVEX_DIAG_DRAW_TARGET as hexadecimal; 0 when unset or empty.
u64 PerDrawTarget(const char* value);

// The images of the current pass and the textures bound since the last
// boundary, dumped when a capture runs and the pass ends.
class PassBoundary {
public:
    // Eight colour targets and a depth target.
    static constexpr std::size_t MaxTargets = 9;
    using ImageId = Common::SlotId;
    using Dump = std::function<void(ImageId, const std::string& tag)>;

    void SetTargets(std::span<const ImageId> ids);
    void NoteTexture(ImageId id) { textures.push_back(id); }
    std::span<const ImageId> Targets() const { return {targets.data(), targets.size()}; }
    std::span<const ImageId> Textures() const { return textures; }
    const TargetSignature& Last() const { return last; }

    void Boundary(const TargetSignature& signature, bool force, bool capturing, u64 per_draw_target,
                  const Dump& dump);

private:
    TargetSignature last{};
    boost::container::static_vector<ImageId, MaxTargets> targets;
    std::vector<ImageId> textures;
    u32 counter = 0;
};

// How many of the up to 15 frames before each frame start the GPU had not
// finished, counted into 17 buckets.
class FrameLag {
public:
    static constexpr u32 Window = 16;
    // Bucket of frame f (numbered from 1); current_tick is the tick being
    // recorded, done(tick) whether the GPU has passed a tick.
    u32 Note(u64 frame, u64 current_tick, const std::function<bool(u64)>& done);
    // "GPU lag at frame start ..." with every non-empty bucket; clears.
    std::string TakeReport();
    const std::array<u64, 17>& Histogram() const { return histogram; }

private:
    std::array<u64, Window> ticks{};
    std::array<u64, 17> histogram{};
};

} // namespace Vulkan
