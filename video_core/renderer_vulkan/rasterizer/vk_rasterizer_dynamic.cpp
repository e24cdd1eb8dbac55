// Guest registers translated into the dynamic state of the next draw; only
// values that changed since the last commit on the command buffer are sent.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// Turns the guest register file into the dynamic state a draw needs. UpdateDynamicState is the
// entry point: it runs the update steps one after another, and each decodes registers from
// CurrentRegs() into the DynamicState object owned by the scheduler. A setter compares with the
// stored value and raises a dirty bit, so the steps share that one object and record nothing
// themselves. CommitWith must come last, because it turns what the steps left there into recorded
// commands. ComputeViewports stands apart from the class and depends on its arguments alone.
constexpr u32 RectList = 17;

float Float(const AmdGpu::Regs& regs, u32 index) {
    return std::bit_cast<float>(regs.reg_array[index]);
}

struct Point16 {
    s16 x = 0;
    s16 y = 0;
};
// Splits a register into two signed halves, low half first: 0xFFF00010 gives x = 16 and y = -16.
Point16 Signed16(u32 word) {
    return {s16(word & 0xFFFF), s16(word >> 16)};
}
// Masks bits 15 and 31 out of the coordinates. Bit 31 matters in the window scissor, where
// ComputeViewports reads it as a separate flag.
Point16 Field15(u32 word) {
    return {s16(word & 0x7FFF), s16((word >> 16) & 0x7FFF)};
}
// Adds in unsigned arithmetic and narrows back, so a sum wraps modulo 65536. A negative offset
// works this way too: 100 plus -16 is 100 + 65520 = 65620, which narrows to 84.
Point16 Add(Point16 a, Point16 b) {
    return {s16(u16(a.x) + u16(b.x)), s16(u16(a.y) + u16(b.y))};
}
Point16 Max(Point16 a, Point16 b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y)};
}
Point16 Min(Point16 a, Point16 b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y)};
}

// Builds the Vulkan rectangle from two corners and the raster scale. The offset must not be
// negative in Vulkan, and an inverted or empty rectangle comes out with extent 0 instead of a huge
// unsigned number.
vk::Rect2D ScissorRect(Point16 tl, Point16 br, float sx, float sy) {
    // Both corners are clamped before subtracting, so the part left of or above the origin does
    // not count towards the size: tl.x = -10 and br.x = 100 give 100, not 110.
    const s32 ex = std::max<s32>(br.x, 0) - std::max<s32>(tl.x, 0);
    const s32 ey = std::max<s32>(br.y, 0) - std::max<s32>(tl.y, 0);
    if (sx == 1.0f && sy == 1.0f) {
        // A negative offset is clamped to 0 by the extent above.
        return {{std::max<s32>(tl.x, 0), std::max<s32>(tl.y, 0)},
                {u32(std::max(ex, 0)), u32(std::max(ey, 0))}};
    }
    // Edges are scaled and rounded, and the size is taken from the rounded edges. Rectangles that
    // share an edge therefore still meet: at scale 0.5 the spans 1 to 3 and 3 to 5 become 1 to 2
    // and 2 to 3.
    const s32 x0 = s32(std::lround(float(tl.x) * sx));
    const s32 y0 = s32(std::lround(float(tl.y) * sy));
    const s32 x1 = s32(std::lround(float(tl.x + ex) * sx));
    const s32 y1 = s32(std::lround(float(tl.y + ey) * sy));
    return {{std::max(x0, 0), std::max(y0, 0)},
            {u32(std::max(x1 - x0, 0)), u32(std::max(y1 - y0, 0))}};
}

// Strips, fans and patch lists fall into the default. UpdatePrimitiveState relies on this, as
// patch lists need a different restart feature and are tested there by guest type.
bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

// The environment is read on the first call and the result kept for the life of the process, so
// later changes to the variables have no effect.
float RedrawDepthBias() {
    static const float bias = ParseRedrawDepthBias(std::getenv("TARVEX_REDRAW_DEPTH_BIAS"),
                                                   std::getenv("WY_REDRAW_DEPTH_BIAS"));
    return bias;
}

} // namespace

// Intersects the screen, window and generic scissors into one rectangle, then walks the sixteen
// viewport slots. The returned viewports and the scissors output grow together, so entry i of both
// comes from the same slot. The scissor list is cleared first, which lets a caller pass in a used
// one.
DynamicState::ViewportList ComputeViewports(const AmdGpu::Regs& regs, const ViewportLimits& limits,
                                            DynamicState::ScissorList& scissors) {
    const u32 window_tl = regs.reg_array[PaScWindowScissorTl];
    // Bit 31 of the window scissor's top left register switches the window offset off. The offset
    // moves the window and generic scissors but not the screen scissor.
    const Point16 offset =
        Bit(window_tl, 31) ? Point16{} : Signed16(regs.reg_array[PaScWindowOffset]);
    // The intersection takes the largest top left corner and the smallest bottom right corner. If
    // the rectangles do not overlap, br ends up before tl and ScissorRect turns that into a zero
    // extent.
    const Point16 tl = Max(Signed16(regs.reg_array[PaScScreenScissorTl]),
                           Max(Add(Field15(window_tl), offset),
                               Add(Field15(regs.reg_array[PaScGenericScissorTl]), offset)));
    const Point16 br = Min(Signed16(regs.reg_array[PaScScreenScissorBr]),
                           Min(Add(Field15(regs.reg_array[PaScWindowScissorBr]), offset),
                               Add(Field15(regs.reg_array[PaScGenericScissorBr]), offset)));
    // The per-viewport minimum below is taken on unsigned values. Without this clamp a corner of
    // -1 would read as 65535 and no longer limit anything.
    const Point16 br0 = Max(br, Point16{});
    const u32 clip = regs.reg_array[PaClClipCntl];
    const u32 vte = regs.reg_array[PaClVteCntl];
    // Clip bit 16 or a rectangle list makes the viewport ignore the guest's x and y transform and
    // span the largest area the device allows, capped at 16384.
    const bool full = Bit(clip, 16) || regs.reg_array[VgtPrimitiveType] == RectList;
    const bool per_viewport_scissor = Bit(regs.reg_array[PaScModeCntl0], 1);
    DynamicState::ViewportList viewports;
    scissors.clear();
    for (u32 n = 0; n < 16; ++n) {
        // A slot takes six consecutive registers: x scale, x offset, y scale, y offset, z scale
        // and z offset. The index passed to pick counts from the x scale.
        const u32 base = PaClVportXScale + 6 * n;
        // A slot whose x scale is zero would give a viewport of zero width, which Vulkan does not
        // accept, so it counts as unused.
        if (Float(regs, base) == 0.0f) {
            continue;
        }
        // A component whose enable bit is clear in the VTE register takes its neutral value, 1 for
        // a scale and 0 for an offset, whatever the register holds.
        const auto pick = [&](u32 bit, u32 index, float fallback) {
            return Bit(vte, bit) ? Float(regs, base + index) : fallback;
        };
        const float z_offset = pick(5, 5, 0.0f);
        const float z_scale = pick(4, 4, 1.0f);
        vk::Viewport viewport{};
        // Bit 19 selects a clip space depth of 0 to 1, otherwise it runs from -1 to 1. With scale
        // 0.5 and offset 0.5 the range is 0.5 to 1 when the bit is set and 0 to 1 when it is
        // clear.
        viewport.minDepth = Bit(clip, 19) ? z_offset : z_offset - z_scale;
        viewport.maxDepth = z_offset + z_scale;
        // Vulkan limits viewport depth to 0 to 1 unless the unrestricted depth range extension is
        // enabled.
        if (!limits.depth_unrestricted) {
            viewport.minDepth = std::max(0.0f, viewport.minDepth);
            viewport.maxDepth = std::min(1.0f, viewport.maxDepth);
        }
        if (full) {
            viewport.width = float(std::min<u32>(limits.max_width, 16384));
            viewport.height = float(std::min<u32>(limits.max_height, 16384));
        } else {
            const float x_scale = pick(0, 0, 1.0f);
            const float x_offset = pick(1, 1, 0.0f);
            const float y_scale = pick(2, 2, 1.0f);
            const float y_offset = pick(3, 3, 0.0f);
            // The guest gives centre and half size, Vulkan wants corner and full size. Scale 960
            // with offset 960 gives x = 0 and width 1920. A y scale of -540 with offset 540 gives
            // y = 1080 and height -1080, and the negative height flips the image. Jitter is added
            // after scaling, so it is in units of the scaled target.
            viewport.x = (x_offset - x_scale) * limits.sx + limits.jx;
            viewport.y = (y_offset - y_scale) * limits.sy + limits.jy;
            viewport.width = 2.0f * x_scale * limits.sx;
            viewport.height = 2.0f * y_scale * limits.sy;
        }
        viewports.push_back(viewport);
        Point16 tl_n = tl;
        Point16 br_n = br;
        if (per_viewport_scissor) {
            // Each viewport's own scissor takes two registers, top left then bottom right, and can
            // shrink the common rectangle but not enlarge it.
            const u32 own_tl = regs.reg_array[PaScVportScissor0Tl + 2 * n];
            const u32 own_br = regs.reg_array[PaScVportScissor0Tl + 2 * n + 1];
            tl_n = Max(Field15(own_tl), tl);
            br_n = {s16(std::min<u16>(u16(own_br & 0x7FFF), u16(br0.x))),
                    s16(std::min<u16>(u16((own_br >> 16) & 0x7FFF), u16(br0.y)))};
        }
        scissors.push_back(ScissorRect(tl_n, br_n, limits.sx, limits.sy));
    }
    // Keeps one pair in the lists even when no slot is in use. The viewport covers -1 to 0 on both
    // axes and the scissor 0 to 1, so the two do not overlap.
    if (viewports.empty()) {
        viewports.push_back(vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f});
        scissors.push_back(vk::Rect2D{{0, 0}, {1, 1}});
    }
    return viewports;
}

void Rasterizer::UpdateViewportScissorState() {
    const AmdGpu::Regs& regs = CurrentRegs();
    if (Bit(regs.reg_array[PaSuScModeCntl], 16) && regs.reg_array[PaScWindowOffset] != 0) {
        LOG_ERROR("Render.Vulkan",
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    const auto& dims = instance.GetProperties().limits.maxViewportDimensions;
    // Raster scale and scene jitter are read at this point, so a change to either reaches the
    // viewports the next time this method runs.
    const ViewportLimits limits{
        dims[0],         dims[1],         instance.Caps().depth_range_unrestricted,
        raster_scale[0], raster_scale[1], scene_jitter[0],
        scene_jitter[1]};
    DynamicState::ScissorList scissors;
    const DynamicState::ViewportList viewports = ComputeViewports(regs, limits, scissors);
    DynamicState& state = scheduler.GetDynamicState();
    state.SetViewports(viewports);
    state.SetScissors(scissors);
}

// Stores the enables in any case, but the values behind them just when the test is on. A value
// left over from an earlier draw has no effect while its test is off, and skipping it avoids
// needless dirty bits.
void Rasterizer::UpdateDepthStencilState() {
    using F = DynamicState::Flag;
    const AmdGpu::Regs& regs = CurrentRegs();
    DynamicState& d = scheduler.GetDynamicState();
    const EffectiveDepthStencilState e = GetEffectiveDepthStencilState(regs);
    const u32 control = regs.reg_array[DbDepthControl];
    const u32 render_control = regs.reg_array[DbRenderControl];
    const u32 mode = regs.reg_array[PaSuScModeCntl];
    d.Set(F::DepthTestEnable, d.depth_test_enable, e.depth_test);
    // Bit 0 of the render control register holds back depth writes even when the effective state
    // allows them.
    d.Set(F::DepthWriteEnable, d.depth_write_enable, e.depth_write && !Bit(render_control, 0));
    const u32 zfunc = (control >> 4) & 7;
    if (e.depth_test) {
        d.Set(F::DepthCompareOp, d.depth_compare_op,
              LiverpoolToVK::CompareOp(AmdGpu::CompareFunc(zfunc)));
    }
    d.Set(F::DepthBoundsTestEnable, d.depth_bounds_test_enable, e.depth_bounds_test);
    if (e.depth_bounds_test) {
        const std::pair<float, float> bounds{Float(regs, DbDepthBoundsMin),
                                             Float(regs, DbDepthBoundsMax)};
        const std::pair<float, float> stored{d.depth_bounds_min, d.depth_bounds_max};
        // Two fields share one dirty bit, so they are compared as a pair. Written as a negated
        // equality, a NaN bound counts as changed and is sent again.
        if (!(bounds == stored)) {
            d.depth_bounds_min = bounds.first;
            d.depth_bounds_max = bounds.second;
            d.dirty |= 1u << F::DepthBounds;
        }
    }
    SetDepthBias(d, e.depth_test, control, mode);
    d.Set(F::StencilTestEnable, d.stencil_test_enable, e.stencil_test);
    if (e.stencil_test) {
        SetStencil(d, control, render_control);
    }
}

// Picks the bias from one of two sources: a small constant pull for depth-tested draws that have
// bit 2 of the depth control clear, or the guest's polygon offset registers. The constant pull
// applies only if the redraw bias is positive and the guest enables no offset of its own.
void Rasterizer::SetDepthBias(DynamicState& d, bool depth_test, u32 control, u32 mode) {
    using F = DynamicState::Flag;
    const AmdGpu::Regs& regs = CurrentRegs();
    const float redraw = RedrawDepthBias();
    const bool any_offset = (mode >> 11 & 7) != 0;
    std::array<float, 3> bias{};
    bool enable = false;
    const u32 zfunc = (control >> 4) & 7;
    if (redraw > 0.0f && !any_offset && depth_test && !Bit(control, 2)) {
        // Other compare functions get no bias at all: the guest offsets are known to be off in
        // this branch, so enable stays false.
        enable = zfunc == 3;
        bias = {-redraw, 0.0f, 0.0f};
    } else {
        enable = any_offset;
        // The slope scale sits at base and the constant offset right after it. Bit 11 picks the
        // first pair of registers, and that pair also wins when more of the offset bits are set.
        const u32 base = Bit(mode, 11) ? 0xA2E0 : 0xA2E2;
        const bool unscaled = (LightingTest::Current() & LightingTest::Bias) != 0;
        // The array follows the order of vkCmdSetDepthBias: constant, clamp, slope. The guest
        // slope is divided by 16, so a register value of 16.0 becomes 1.0, unless the lighting
        // test flag asks for the raw value.
        bias = {Float(regs, base + 1), Float(regs, PaSuPolyOffsetClamp),
                Float(regs, base) * (unscaled ? 1.0f : 0.0625f)};
    }
    d.Set(F::DepthBiasEnable, d.depth_bias_enable, enable);
    if (!enable) {
        return;
    }
    const std::array<float, 3> stored{d.depth_bias_constant, d.depth_bias_clamp,
                                      d.depth_bias_slope};
    if (!(bias == stored)) {
        d.depth_bias_constant = bias[0];
        d.depth_bias_clamp = bias[1];
        d.depth_bias_slope = bias[2];
        d.dirty |= 1u << F::DepthBias;
    }
}

// Decodes both faces and stores them separately. With bit 7 of the depth control clear, the back
// face copies the front, so its state is still defined. Called only while the stencil test is on.
void Rasterizer::SetStencil(DynamicState& d, u32 control, u32 render_control) {
    using F = DynamicState::Flag;
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 stencil = regs.reg_array[DbStencilControl];
    const bool backface = Bit(control, 7);
    struct Face {
        StencilOps ops;
        u32 refmask;
        u32 func;
    };
    // A face has three operation codes of four bits each, starting at bit 0 for the front and bit
    // 12 for the back.
    const auto face = [&](u32 shift, u32 func, u32 refmask) {
        const auto op = [&](u32 at) {
            return LiverpoolToVK::StencilOp(AmdGpu::StencilFunc((stencil >> (shift + at)) & 0xF));
        };
        return Face{{op(0), op(4), op(8), LiverpoolToVK::CompareOp(AmdGpu::CompareFunc(func))},
                    refmask,
                    func};
    };
    const Face front = face(0, (control >> 8) & 7, regs.reg_array[DbStencilRefMask]);
    const Face back =
        backface ? face(12, (control >> 20) & 7, regs.reg_array[DbStencilRefMaskBf]) : front;
    bool warned = false;
    const auto apply = [&](const Face& f, u32 shift, bool tested, F ops, F ref, F write, F mask,
                           StencilOps& s_ops, u32& s_ref, u32& s_write, u32& s_mask) {
        bool replace = false;
        // Code 4 is the replace operation that writes op_val. Vulkan has one reference per face
        // for both comparing and replacing, so if any of the three operations is a replace, op_val
        // becomes the reference.
        for (u32 at : {0u, 4u, 8u}) {
            replace |= ((stencil >> (shift + at)) & 0xF) == 4;
        }
        // The refmask word holds, from the low byte up, test value, compare mask, write mask and
        // op_val. For 0x01FF0F80 the reference is 0x01 with a replace and 0x80 without, the
        // compare mask 0x0F and the write mask 0xFF.
        const u32 test_val = f.refmask & 0xFF;
        const u32 op_val = f.refmask >> 24;
        // Functions 0 and 7 (never and always) ignore the reference, so a mismatch matters for 1
        // to 6 alone. A mirrored back face passes tested as false, which avoids looking at the
        // same values twice.
        if (tested && !warned && replace && f.func >= 1 && f.func <= 6 && op_val != test_val) {
            warned = true;
            LOG_WARNING("Render.Vulkan", "Stencil test requires test_val while ReplaceOp requires "
                                         "op_val; the stencil test will use op_val");
        }
        d.Set(ops, s_ops, f.ops);
        d.Set(ref, s_ref, replace ? op_val : test_val);
        // Bit 1 of the render control register blocks stencil writes by zeroing the write mask,
        // while the test itself goes on.
        d.Set(write, s_write, Bit(render_control, 1) ? 0u : (f.refmask >> 16) & 0xFF);
        d.Set(mask, s_mask, (f.refmask >> 8) & 0xFF);
    };
    apply(front, 0, true, F::FrontStencilOps, F::FrontReference, F::FrontWriteMask,
          F::FrontCompareMask, d.front_ops, d.front_reference, d.front_write_mask,
          d.front_compare_mask);
    apply(back, backface ? 12 : 0, backface, F::BackStencilOps, F::BackReference, F::BackWriteMask,
          F::BackCompareMask, d.back_ops, d.back_reference, d.back_write_mask, d.back_compare_mask);
}

// Sets restart, discard, culling and front face. Returns false when an indexed draw asks for a
// restart index Vulkan cannot express; restart is then off, and the remaining state is still set.
bool Rasterizer::UpdatePrimitiveState(bool indexed) {
    using F = DynamicState::Flag;
    const AmdGpu::Regs& regs = CurrentRegs();
    DynamicState& d = scheduler.GetDynamicState();
    const u32 type = regs.reg_array[VgtPrimitiveType];
    bool restart = false;
    if (Bit(regs.reg_array[VgtMultiPrimIbResetEn], 0)) {
        const auto& caps = instance.Caps();
        const auto& features = instance.GetListRestartFeatures();
        const bool lr =
            caps.primitive_topology_list_restart && features.primitiveTopologyListRestart;
        const bool pr =
            caps.primitive_topology_list_restart && features.primitiveTopologyPatchListRestart;
        const vk::PrimitiveTopology topology =
            LiverpoolToVK::PrimitiveType(AmdGpu::PrimitiveType(type));
        // Both conditions must hold. A triangle strip restarts without any extra feature, a
        // triangle list needs the list feature, and guest types 9, 17 and 19 need the patch list
        // feature.
        restart = (lr || !IsListTopology(topology)) &&
                  (pr || (type != 9 && type != RectList && type != 19));
    }
    d.Set(F::PrimitiveRestartEnable, d.primitive_restart_enable, restart);
    bool supported = true;
    if (indexed && restart) {
        const u32 index = regs.reg_array[VgtMultiPrimIbResetIndx];
        // Vulkan fixes the restart index to all ones for the index width, so no other value can be
        // passed on.
        supported = index == 0xFFFF || index == 0xFFFFFFFF;
        // The flag is set by the first unsupported draw, so the warning appears once. Later draws
        // take the branch below, which switches restart off silently.
        if (!supported && !warned_restart.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan", "Primitive restart index other than -1 is not supported "
                                         "yet; restart is switched off for such draws");
            d.Set(F::PrimitiveRestartEnable, d.primitive_restart_enable, false);
        } else if (!supported) {
            d.Set(F::PrimitiveRestartEnable, d.primitive_restart_enable, false);
        }
    }
    const u32 mode = regs.reg_array[PaSuScModeCntl];
    d.Set(F::RasterizerDiscardEnable, d.rasterizer_discard_enable,
          Bit(regs.reg_array[PaClClipCntl], 22));
    const vk::CullModeFlags cull =
        LiverpoolToVK::IsPrimitiveCulled(AmdGpu::PrimitiveType(type))
            ? vk::CullModeFlags(LiverpoolToVK::CullMode(AmdGpu::CullMode(mode & 3)))
            : vk::CullModeFlags{};
    d.Set(F::CullMode, d.cull_mode, cull);
    d.Set(F::FrontFace, d.front_face, LiverpoolToVK::FrontFace(AmdGpu::FrontFace(Bit(mode, 2))));
    return supported;
}

void Rasterizer::UpdateRasterizationState() {
    DynamicState& d = scheduler.GetDynamicState();
    // The register counts in eighths here: 8 gives a width of 1.0 and 12 gives 1.5.
    const float width = float(CurrentRegs().reg_array[PaSuLineCntl]) * 0.125f;
    d.Set(DynamicState::LineWidth, d.line_width, width);
}

// Blend constants come from four consecutive registers, but the write masks come from the pipeline
// key, so pipeline must not be null.
void Rasterizer::UpdateColorBlendingState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = CurrentRegs();
    DynamicState& d = scheduler.GetDynamicState();
    d.SetBlendConstants({Float(regs, CbBlendRed), Float(regs, CbBlendRed + 1),
                         Float(regs, CbBlendRed + 2), Float(regs, CbBlendRed + 3)});
    std::array<vk::ColorComponentFlags, 8> masks{};
    const auto& key_masks = pipeline->GetKey().target_write_masks;
    for (u32 i = 0; i < 8; ++i) {
        masks[i] = vk::ColorComponentFlags(key_masks[i] & 0xF);
    }
    d.Set(DynamicState::ColorWriteMasks, d.color_write_masks, masks);
}

void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool indexed) {
    UpdateViewportScissorState();
    UpdateDepthStencilState();
    UpdatePrimitiveState(indexed);
    UpdateRasterizationState();
    UpdateColorBlendingState(pipeline);
    // The device capability and the enabled feature must both be present before the write masks
    // may be set dynamically.
    const bool write_mask = instance.Caps().dynamic_state_3 &&
                            instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    scheduler.GetDynamicState().CommitWith(
        instance.GetFeatures().depthBounds, write_mask, false,
        [this](auto&& command) { scheduler.Record(std::forward<decltype(command)>(command)); });
}

} // namespace Vulkan
