/*
 * Remembers the last value set for each piece of dynamic state, with one dirty bit for each
 * command that sends it. Setters compare against the stored value and raise the bit on a
 * difference; CommitWith walks the bits, hands `record` one callable per command it sends with the
 * values copied in, and clears that bit. Several changes between two commits therefore collapse
 * into one command with the latest value. The fields are public, so a direct write that bypasses
 * the setters is not sent unless its bit is raised some other way.
 */
#pragma once
// Shadow of the dynamic Vulkan state sent on the current command buffer.
// The rasterizer fills and commits it; the scheduler marks everything dirty
// whenever a new command buffer begins, so each buffer receives the whole
// state once.

#include <array>
#include <cstring>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Operations and compare function of one stencil face, sent together by one command. The defaulted
// equality lets Set compare the whole struct, so one changed member re-sends all four.
struct StencilOps {
    vk::StencilOp fail = vk::StencilOp::eKeep;
    vk::StencilOp pass = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail = vk::StencilOp::eKeep;
    vk::CompareOp compare = vk::CompareOp::eAlways;
    bool operator==(const StencilOps&) const = default;
};

struct DynamicState {
    // Must equal the number of Flag enumerators: the last, FeedbackLoop, is 25, so there are 26
    // and AllDirty is 0x3FFFFFF. A flag added without raising this would be left out of
    // MarkAllDirty.
    static constexpr u32 NumFlags = 26;
    static constexpr u32 AllDirty = (1u << NumFlags) - 1;
    // One bit per command, in the order they are committed.
    enum Flag : u32 {
        Viewports = 0,
        Scissors,
        DepthTestEnable,
        DepthWriteEnable,
        DepthCompareOp,
        DepthBoundsTestEnable,
        DepthBounds,
        DepthBiasEnable,
        DepthBias,
        StencilTestEnable,
        FrontStencilOps,
        FrontReference,
        FrontWriteMask,
        FrontCompareMask,
        BackStencilOps,
        BackReference,
        BackWriteMask,
        BackCompareMask,
        PrimitiveRestartEnable,
        RasterizerDiscardEnable,
        CullMode,
        FrontFace,
        BlendConstants,
        ColorWriteMasks,
        LineWidth,
        FeedbackLoop,
    };
    using ViewportList = boost::container::static_vector<vk::Viewport, 16>;
    using ScissorList = boost::container::static_vector<vk::Rect2D, 16>;

    void MarkAllDirty() { dirty = AllDirty; }
    bool IsDirty(Flag flag) const { return (dirty >> flag) & 1; }

    // Float lists compare as floats, so a NaN always re-sends.
    void SetViewports(const ViewportList& list);
    void SetScissors(const ScissorList& list);
    void SetBlendConstants(const std::array<float, 4>& constants);
    // Any other value: stored, and its flag set when it changed.
    template <typename T>
    void Set(Flag flag, T& field, const T& value) {
        // Negating == means a type needs no other operator, and a NaN float counts as changed. The
        // caller must pair the flag with its field: Set(DepthBias, depth_bias_slope, 2.0f) over a
        // stored 0.0f sets bit 8, so dirty gains 0x100.
        if (!(field == value)) {
            field = value;
            dirty |= 1u << flag;
        }
    }

    // Issues the command of every dirty flag, in flag order, through
    // `record`, which takes a callable on a command buffer. Commands the
    // device cannot take stay dirty and unsent.
    template <typename Record>
    void CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop, Record&& record);

    // Starts full so that values equal to the defaults below, which the setters would not flag,
    // are still sent.
    u32 dirty = AllDirty;
    // The Vulkan commands for viewports and scissors with count need at least one element, so both
    // lists must be filled before the first commit.
    ViewportList viewports;
    ScissorList scissors;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eNever;
    bool depth_bounds_test_enable = false;
    // Both bounds travel in one command under the DepthBounds flag, as the three bias values below
    // do under DepthBias.
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 1.0f;
    bool depth_bias_enable = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    StencilOps front_ops;
    u32 front_reference = 0;
    u32 front_write_mask = 0;
    u32 front_compare_mask = 0;
    StencilOps back_ops;
    u32 back_reference = 0;
    u32 back_write_mask = 0;
    u32 back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<float, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    float line_width = 1.0f;
    u8 feedback_loop = 0;

private:
    // Tests and clears in one step, so a taken flag must be followed by its command; otherwise the
    // value goes unsent until it changes or everything is marked dirty.
    bool Take(Flag flag) {
        const bool was = IsDirty(flag);
        dirty &= ~(1u << flag);
        return was;
    }
};

template <typename Record>
void DynamicState::CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop_dyn,
                              Record&& record) {
    using Face = vk::StencilFaceFlagBits;
    if (dirty == 0) {
        return;
    }
    // Each callable holds its own copy of the value, so a `record` that runs it later still sends
    // what was current at this commit, whatever the setters do meanwhile.
    if (Take(Viewports)) {
        record([list = viewports](vk::CommandBuffer cmd) { cmd.setViewportWithCount(list); });
    }
    if (Take(Scissors)) {
        record([list = scissors](vk::CommandBuffer cmd) { cmd.setScissorWithCount(list); });
    }
    if (Take(DepthTestEnable)) {
        record([v = depth_test_enable](vk::CommandBuffer cmd) { cmd.setDepthTestEnable(v); });
    }
    if (Take(DepthWriteEnable)) {
        record([v = depth_write_enable](vk::CommandBuffer cmd) { cmd.setDepthWriteEnable(v); });
    }
    if (Take(DepthCompareOp)) {
        record([v = depth_compare_op](vk::CommandBuffer cmd) { cmd.setDepthCompareOp(v); });
    }
    // The device switch is tested before Take: with depth_bounds false the && stops there and the
    // bit stays set, so a later commit with true still sends the value.
    if (depth_bounds && Take(DepthBoundsTestEnable)) {
        record([v = depth_bounds_test_enable](vk::CommandBuffer cmd) {
            cmd.setDepthBoundsTestEnable(v);
        });
    }
    if (depth_bounds && Take(DepthBounds)) {
        record([lo = depth_bounds_min, hi = depth_bounds_max](vk::CommandBuffer cmd) {
            cmd.setDepthBounds(lo, hi);
        });
    }
    if (Take(DepthBiasEnable)) {
        record([v = depth_bias_enable](vk::CommandBuffer cmd) { cmd.setDepthBiasEnable(v); });
    }
    if (Take(DepthBias)) {
        record([c = depth_bias_constant, cl = depth_bias_clamp,
                s = depth_bias_slope](vk::CommandBuffer cmd) { cmd.setDepthBias(c, cl, s); });
    }
    if (Take(StencilTestEnable)) {
        record([v = stencil_test_enable](vk::CommandBuffer cmd) { cmd.setStencilTestEnable(v); });
    }
    // These helpers hold `record` by reference and are used only during this call; the inner
    // callables copy the face and value, so they may outlive the helpers.
    const auto ops = [&record](Face face, StencilOps o) {
        record([face, o](vk::CommandBuffer cmd) {
            cmd.setStencilOp(face, o.fail, o.pass, o.depth_fail, o.compare);
        });
    };
    const auto reference = [&record](Face face, u32 v) {
        record([face, v](vk::CommandBuffer cmd) { cmd.setStencilReference(face, v); });
    };
    const auto write_mask = [&record](Face face, u32 v) {
        record([face, v](vk::CommandBuffer cmd) { cmd.setStencilWriteMask(face, v); });
    };
    const auto compare_mask = [&record](Face face, u32 v) {
        record([face, v](vk::CommandBuffer cmd) { cmd.setStencilCompareMask(face, v); });
    };
    if (Take(FrontStencilOps)) {
        ops(Face::eFront, front_ops);
    }
    if (Take(FrontReference)) {
        reference(Face::eFront, front_reference);
    }
    if (Take(FrontWriteMask)) {
        write_mask(Face::eFront, front_write_mask);
    }
    if (Take(FrontCompareMask)) {
        compare_mask(Face::eFront, front_compare_mask);
    }
    if (Take(BackStencilOps)) {
        ops(Face::eBack, back_ops);
    }
    if (Take(BackReference)) {
        reference(Face::eBack, back_reference);
    }
    if (Take(BackWriteMask)) {
        write_mask(Face::eBack, back_write_mask);
    }
    if (Take(BackCompareMask)) {
        compare_mask(Face::eBack, back_compare_mask);
    }
    if (Take(PrimitiveRestartEnable)) {
        record([v = primitive_restart_enable](vk::CommandBuffer cmd) {
            cmd.setPrimitiveRestartEnable(v);
        });
    }
    if (Take(RasterizerDiscardEnable)) {
        record([v = rasterizer_discard_enable](vk::CommandBuffer cmd) {
            cmd.setRasterizerDiscardEnable(v);
        });
    }
    if (Take(CullMode)) {
        record([v = cull_mode](vk::CommandBuffer cmd) { cmd.setCullMode(v); });
    }
    if (Take(FrontFace)) {
        record([v = front_face](vk::CommandBuffer cmd) { cmd.setFrontFace(v); });
    }
    if (Take(BlendConstants)) {
        // The pointer passed on leads into the callable's own copy, which lives through the call.
        record([v = blend_constants](vk::CommandBuffer cmd) { cmd.setBlendConstants(v.data()); });
    }
    // One bit covers the eight masks, so a change to one attachment re-sends all of them from
    // attachment 0.
    if (color_write_mask && Take(ColorWriteMasks)) {
        record([v = color_write_masks](vk::CommandBuffer cmd) { cmd.setColorWriteMaskEXT(0, v); });
    }
    if (Take(LineWidth)) {
        record([v = line_width](vk::CommandBuffer cmd) { cmd.setLineWidth(v); });
    }
    // The Vulkan headers here carry no command for the dynamic feedback
    // loop: the flag stays set and pipelines keep their static state.
    (void)feedback_loop_dyn;
}

} // namespace Vulkan
