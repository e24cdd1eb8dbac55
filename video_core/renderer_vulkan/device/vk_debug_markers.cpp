/*
 * Turns recorded state into diagnostics. Colour-target registers become a signature, and a changed
 * signature ends a pass and, during a capture, hands its images to the caller's dump function. A
 * boundary clears the target list, so the targets of a new pass must be set after it. Separately,
 * a ring of frame ticks yields a histogram of how far the GPU trails, which is emptied by each
 * report.
 */
#include "video_core/renderer_vulkan/device/vk_debug_markers.h"

#include <cstdlib>

#include <fmt/format.h>

#include "host/switch_rules.h"
#include "video_core/amdgpu/regs.h"

namespace Vulkan {

namespace {
constexpr u32 CbColor0Base = 0xA318;
constexpr u32 CbColorStride = 15;
constexpr u32 ViewOffset = 3;
constexpr u32 InfoOffset = 4;
} // namespace

std::array<float, 4> LabelColor(u32 argb) {
    const auto byte = [argb](u32 index) {
        // Byte 0 is the lowest, so 0x80FF0000 gives {1, 0, 0, 0.502}.
        return static_cast<float>((argb >> (8 * index)) & 0xFF) / 255.0f;
    };
    return {byte(2), byte(1), byte(0), byte(3)};
}

TargetSignature MakeTargetSignature(const AmdGpu::Regs& regs) {
    TargetSignature signature{};
    for (u32 i = 0; i < signature.size(); ++i) {
        // Slot 1 starts at 0xA318 + 15 = 0xA327, and its info register is 0xA32B.
        const u32 reg = CbColor0Base + i * CbColorStride;
        const u32 base = regs.reg_array[reg];
        const u32 info = regs.reg_array[reg + InfoOffset];
        if (base == 0 || ((info >> 2) & 0x1F) == 0) {
            continue;
        }
        // The base counts 256-byte units, which leaves the low eight bits free for the view: base
        // 0x12345 with view 0x40 gives 0x1234540.
        u64 address = u64{base} << 8;
        if ((info >> 7) & 1) {
            address |= regs.reg_array[reg + ViewOffset] & 0xFF;
        }
        signature[i] = address;
    }
    return signature;
}

bool PassDumpsWanted(const char* images, const char* cs) {
    return Host::SwitchOn(images, Host::SwitchRule::BeginsWithOne) &&
           !Host::SwitchOn(cs, Host::SwitchRule::NotEmpty);
}

u64 PerDrawTarget(const char* value) {
    return value != nullptr ? Host::SwitchHex(value) : 0;
}

void PassBoundary::SetTargets(std::span<const ImageId> ids) {
    targets.clear();
    for (const ImageId id : ids.first(std::min(ids.size(), MaxTargets))) {
        targets.push_back(id);
    }
}

void PassBoundary::Boundary(const TargetSignature& signature, bool force, bool capturing,
                            u64 per_draw_target, const Dump& dump) {
    // An unchanged signature means the pass goes on, so both lists are kept.
    if (!force && signature == last) {
        if (per_draw_target != 0 && per_draw_target == signature[0] && capturing &&
            !targets.empty()) {
            dump(targets.front(), fmt::format("d{:03}", counter++));
        }
        return;
    }
    if (capturing) {
        if (!targets.empty()) {
            const std::string tag = fmt::format("p{:03}", counter++);
            for (const ImageId id : targets) {
                dump(id, tag);
            }
        }
        for (const ImageId id : textures) {
            dump(id, "tex");
        }
    }
    textures.clear();
    targets.clear();
    // A forced end stores zeros, so the next draw with a live target starts a new pass even if its
    // targets are the same.
    last = force ? TargetSignature{} : signature;
}

u32 FrameLag::Note(u64 frame, u64 current_tick, const std::function<bool(u64)>& done) {
    u32 lag = 0;
    if (frame >= 2) {
        // Frame 20 looks back to frame 5, which is 15 frames; its own slot is overwritten only
        // afterwards.
        const u64 oldest = frame > Window - 1 ? frame - (Window - 1) : 1;
        for (u64 earlier = frame - 1, i = 1; earlier >= oldest; --earlier, ++i) {
            const u64 tick = ticks[earlier % Window];
            if (tick != 0 && !done(tick)) {
                // Later rounds look further back, so lag ends as the distance to the oldest
                // unfinished frame.
                lag = static_cast<u32>(i);
            }
            if (earlier == 1) {
                break;
            }
        }
    }
    ++histogram[lag];
    ticks[frame % Window] = current_tick;
    return lag;
}

std::string FrameLag::TakeReport() {
    std::string line = "GPU lag at frame start (frames not finished: count):";
    for (u32 bucket = 0; bucket < histogram.size(); ++bucket) {
        if (histogram[bucket] != 0) {
            line += fmt::format(" {}:{}", bucket, histogram[bucket]);
        }
    }
    histogram.fill(0);
    return line;
}

} // namespace Vulkan
