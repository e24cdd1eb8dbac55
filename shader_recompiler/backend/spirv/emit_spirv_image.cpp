// Image opcodes. 1D views are declared as 2D and cube maps as 2D arrays, so
// coordinates, offsets and derivatives are reshaped here; every result is
// handed back as a four-component float vector.

#include <array>
#include <atomic>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/instruction_flags.h"

namespace Shader::Backend::SPIRV {
namespace {

using AmdGpu::ImageType;
using Mask = spv::ImageOperandsMask;

// Types for which coordinates, offsets and derivatives need an extra zero y, since the declared
// image is 2D.
bool Is1D(ImageType type) {
    return type == ImageType::Color1D || type == ImageType::Color1DArray;
}

// The low 16 bits of a handle index the image and the high 16 bits the sampler: 0x00020005 means
// image 5 with sampler 2. The reference points into ctx.images, so it holds only while that
// container is left alone.
const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    const u32 index = handle & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image index {} outside the shader's {} images", index,
               ctx.images.size());
    return ctx.images[index];
}

// Four-component vector of the texture's component type.
Id Vec4Of(EmitContext& ctx, const EmitContext::TextureDefinition& def) {
    return def.component_type == ctx.U32[1]   ? ctx.U32[4]
           : def.component_type == ctx.S32[1] ? ctx.S32[4]
                                              : ctx.F32[4];
}

Id LoadImage(EmitContext& ctx, const EmitContext::TextureDefinition& def) {
    return ctx.OpLoad(def.image_type, def.var);
}

// Loads image and sampler and joins them. SPIR-V requires the combined value to be used in the
// block that creates it, so the emitters call this right before the sampling instruction and do
// not keep the id.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const auto& def = Texture(ctx, handle);
    const u32 sampler_index = handle >> 16;
    ASSERT_MSG(sampler_index < ctx.samplers.size(), "Sampler index {} outside the shader's {}",
               sampler_index, ctx.samplers.size());
    const Id image = LoadImage(ctx, def);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    return ctx.OpSampledImage(ctx.OpTypeSampledImage(def.image_type), image, sampler);
}

// Integer texels keep their bit pattern and are not converted: an integer 1 comes back as the
// float whose bits are 0x00000001.
Id ToFloat4(EmitContext& ctx, const EmitContext::TextureDefinition& def, Id texel) {
    return def.is_integer ? ctx.OpBitcast(ctx.F32[4], texel) : texel;
}

// GCN cube coordinates: s and t in [1, 2), f = 8 * slice + face; the 2D
// array declaration wants layer 6 * slice + face.
Id FixFloatCoords(EmitContext& ctx, ImageType type, Id coords) {
    const auto comp = [&](u32 i) { return ctx.OpCompositeExtract(ctx.F32[1], coords, i); };
    switch (type) {
    case ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.F32[2], coords, ctx.f32_zero_value);
    case ImageType::Color1DArray:
        // The layer moves from component 1 to component 2, where a 2D array expects it: (x, layer)
        // becomes (x, 0, layer).
        return ctx.OpCompositeConstruct(ctx.F32[3], comp(0), ctx.f32_zero_value, comp(1));
    case ImageType::Cube: {
        // Taking 1 away moves the range from [1, 2) to the usual [0, 1).
        const Id s = ctx.OpFSub(ctx.F32[1], comp(0), ctx.f32_one_value);
        const Id t = ctx.OpFSub(ctx.F32[1], comp(1), ctx.f32_one_value);
        const Id f = comp(2);
        const Id slice =
            ctx.OpFloor(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], f, ctx.Constant(ctx.F32[1], 8.0f)));
        // f - 2 * slice equals 6 * slice + face. For f = 19 the slice is floor(19 / 8) = 2, so the
        // layer is 19 - 4 = 15, which is face 3 of slice 2.
        const Id layer = ctx.OpFma(ctx.F32[1], slice, ctx.Constant(ctx.F32[1], -2.0f), f);
        return ctx.OpCompositeConstruct(ctx.F32[3], s, t, layer);
    }
    default:
        return coords;
    }
}

// Integer counterpart for reads and writes. Only the 1D types are reshaped; cube coordinates pass
// through unchanged, without the face and slice arithmetic of FixFloatCoords.
Id FixIntCoords(EmitContext& ctx, ImageType type, Id coords) {
    switch (type) {
    case ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[2], coords, ctx.u32_zero_value);
    case ImageType::Color1DArray: {
        const Id x = ctx.OpCompositeExtract(ctx.U32[1], coords, 0U);
        const Id layer = ctx.OpCompositeExtract(ctx.U32[1], coords, 1U);
        return ctx.OpCompositeConstruct(ctx.U32[3], x, ctx.u32_zero_value, layer);
    }
    default:
        return coords;
    }
}

// Image operands of one instruction: ids in ascending bit order of the mask.
class ImageOperands {
public:
    // Ids are stored in call order, so callers must add operands from the lowest mask bit up:
    // Bias, Lod, Grad, the offsets, then Sample. Another order would pair ids with the wrong
    // operands.
    void Add(Mask bit, Id id) {
        ASSERT(count < ids.size());
        mask = mask | bit;
        ids[count++] = id;
    }
    // For optional operands: an invalid id means the operand is absent, and neither mask nor list
    // changes.
    void AddIf(Mask bit, Id id) {
        if (id.IsValid()) {
            Add(bit, id);
        }
    }

    // Picks the cheapest legal form: a constant offset if the value is known now, otherwise a
    // runtime offset where runtime_ok permits it. Add it after Bias, Lod or Grad, whose mask bits
    // are lower.
    void AddOffset(EmitContext& ctx, ImageType type, const IR::Value& offset, bool runtime_ok) {
        if (offset.IsEmpty()) {
            return;
        }
        const bool widen = Is1D(type);
        if (offset.IsImmediate()) {
            // The immediate is stored as U32 but means a signed texel count, so 0xFFFFFFFF becomes
            // -1.
            const Id x = ctx.Constant(ctx.S32[1], s32(offset.U32()));
            Add(Mask::ConstOffset,
                widen ? ctx.ConstantComposite(ctx.S32[2], x, ctx.Constant(ctx.S32[1], 0)) : x);
            return;
        }
        if (const std::optional<Id> constant = ConstantComposite(ctx, *offset.Inst())) {
            Add(Mask::ConstOffset, *constant);
            return;
        }
        // The runtime Offset operand is accepted only for gathers, which pass true here. Other
        // samples go on without any offset after the warning.
        if (!runtime_ok) {
            LOG_WARNING("Render.Vulkan",
                        "Runtime offset provided to unsupported image sample instruction");
            return;
        }
        const Id id = ctx.Def(offset);
        Add(Mask::Offset,
            widen ? ctx.OpCompositeConstruct(ctx.U32[2], id, ctx.u32_zero_value) : id);
    }

    // Adds either Lod or Grad, never both, as SPIR-V forbids the combination. One missing gradient
    // is enough to fall back to the level.
    void AddDerivatives(EmitContext& ctx, ImageType type, Id dx, Id dy) {
        if (!dx.IsValid() || !dy.IsValid()) {
            // Explicit-level sampling needs a level; without gradients it is 0.
            Add(Mask::Lod, ctx.f32_zero_value);
            return;
        }
        if (Is1D(type)) {
            dx = ctx.OpCompositeConstruct(ctx.F32[2], dx, ctx.f32_zero_value);
            dy = ctx.OpCompositeConstruct(ctx.F32[2], dy, ctx.f32_zero_value);
        }
        // Grad is one mask bit with two ids, dx before dy. Together with an offset that makes
        // three ids, within the four that fit.
        Add(Mask::Grad, dx);
        Add(Mask::Grad, dy);
    }

    // For instructions whose operands are optional: with nothing added, the mask word is left out
    // altogether.
    std::optional<Mask> MaskOrNone() const {
        return count == 0 ? std::nullopt : std::optional<Mask>{mask};
    }
    // For explicit-level sampling, where the mask is mandatory and a Lod or Grad has always been
    // added first.
    Mask Bits() const { return mask; }
    // The span points into this object, so it must be consumed while the object lives.
    std::span<const Id> Ids() const { return {ids.data(), count}; }

private:
    // A composite of two or three immediates becomes a constant vector.
    static std::optional<Id> ConstantComposite(EmitContext& ctx, const IR::Inst& inst) {
        const IR::Opcode op = inst.GetOpcode();
        if (op != IR::Opcode::CompositeConstructU32x2 &&
            op != IR::Opcode::CompositeConstructU32x3) {
            return std::nullopt;
        }
        std::array<Id, 3> parts{};
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            const IR::Value arg = inst.Arg(i);
            // One runtime component makes the whole offset a runtime one, since ConstOffset
            // accepts constants only.
            if (!arg.IsImmediate() || arg.IsEmpty()) {
                return std::nullopt;
            }
            parts[i] = ctx.Constant(ctx.S32[1], s32(arg.U32()));
        }
        // The argument count picks the vector width: (1, 0xFFFFFFFF) becomes the two-component
        // constant (1, -1).
        const size_t n = inst.NumArgs();
        return ctx.OpConstantComposite(ctx.S32[n], std::span<const Id>(parts.data(), n));
    }

    Mask mask = Mask::MaskNone;
    std::array<Id, 4> ids{};
    size_t count = 0;
};

// Major-axis selection shared by the cube opcodes: z wins ties, then y.
Id SelectCubeResult(EmitContext& ctx, Id x, Id y, Id z, Id rx, Id ry, Id rz) {
    const Id ax = ctx.OpFAbs(ctx.F32[1], x);
    const Id ay = ctx.OpFAbs(ctx.F32[1], y);
    const Id az = ctx.OpFAbs(ctx.F32[1], z);
    const Id z_major = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThanEqual(ctx.U1[1], az, ax),
                                        ctx.OpFOrdGreaterThanEqual(ctx.U1[1], az, ay));
    // Comparing y with x alone is enough, because this choice counts only when z has already lost.
    const Id y_major = ctx.OpFOrdGreaterThanEqual(ctx.U1[1], ay, ax);
    const Id xy = ctx.OpSelect(ctx.F32[1], y_major, ry, rx);
    return ctx.OpSelect(ctx.F32[1], z_major, rz, xy);
}

// Multisampled storage images need their own capability.
void RequireStorageMultisample(EmitContext& ctx, const EmitContext::TextureDefinition& def) {
    if (def.view_type == ImageType::Color2DMsaa) {
        ctx.AddCapability(spv::Capability::StorageImageMultisample);
    }
}

// Negative zero does not count as negative, so it selects the positive face.
Id IsNegative(EmitContext& ctx, Id v) {
    return ctx.OpFOrdLessThan(ctx.U1[1], v, ctx.f32_zero_value);
}

Id Pick(EmitContext& ctx, Id condition, float if_true, float if_false) {
    return ctx.OpSelect(ctx.F32[1], condition, ctx.Constant(ctx.F32[1], if_true),
                        ctx.Constant(ctx.F32[1], if_false));
}

Id Negate(EmitContext& ctx, Id v) {
    return ctx.OpFNegate(ctx.F32[1], v);
}

} // namespace

// The resource passes replace these before emission.
void EmitImageHandle(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitImageSampleRaw(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

namespace {

// Only fragment stages have derivatives for an implicit level of detail;
// elsewhere the sample takes LOD 0 (plus the bias), with one warning.
bool HasImplicitLod(EmitContext& ctx) {
    if (ctx.l_stage == SwStage::Fragment) {
        return true;
    }
    // The flag is static, so the warning appears once per process and not once per shader; being
    // atomic, it also holds when several threads emit.
    static std::atomic_flag warned{};
    if (!warned.test_and_set()) {
        LOG_WARNING("Render.Recompiler",
                    "Implicit-LOD sampling outside a fragment stage samples at LOD 0");
    }
    return false;
}

// Zero plus the bias is the bias itself, so no addition is emitted: a bias of 1.5 samples at level
// 1.5.
Id LodZeroPlus(EmitContext& ctx, Id bias) {
    return bias.IsValid() ? bias : ctx.f32_zero_value;
}

} // namespace

Id EmitImageSampleImplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    if (!HasImplicitLod(ctx)) {
        // The bias turns into an explicit level here, because a Bias operand is valid only with
        // implicit-level instructions.
        return EmitImageSampleExplicitLod(ctx, inst, handle, coords, LodZeroPlus(ctx, bias),
                                          offset);
    }
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddIf(Mask::Bias, bias);
    operands.AddOffset(ctx, def.view_type, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id texel = ctx.OpImageSampleImplicitLod(Vec4Of(ctx, def), sampled,
                                                  FixFloatCoords(ctx, def.view_type, coords),
                                                  operands.MaskOrNone(), operands.Ids());
    return ToFloat4(ctx, def, texel);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    // A level must be present in any case: OpImageSampleExplicitLod is invalid without Lod or
    // Grad.
    operands.Add(Mask::Lod, lod.IsValid() ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, def.view_type, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id texel = ctx.OpImageSampleExplicitLod(Vec4Of(ctx, def), sampled,
                                                  FixFloatCoords(ctx, def.view_type, coords),
                                                  operands.Bits(), operands.Ids());
    return ToFloat4(ctx, def, texel);
}

namespace {

// (d, r, r, r) with r = d only for the lighting test.
Id DrefResult(EmitContext& ctx, const EmitContext::TextureDefinition& def, Id scalar) {
    const Id d = def.is_integer ? ctx.OpBitcast(ctx.F32[1], scalar) : scalar;
    const Id r = ctx.profile.lighting_test_dref ? d : ctx.f32_zero_value;
    return ctx.OpCompositeConstruct(ctx.F32[4], d, r, r, r);
}

} // namespace

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    if (!HasImplicitLod(ctx)) {
        // Same fallback as the plain sample, with the reference value passed through.
        return EmitImageSampleDrefExplicitLod(ctx, inst, handle, coords, dref,
                                              LodZeroPlus(ctx, bias), offset);
    }
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddIf(Mask::Bias, bias);
    operands.AddOffset(ctx, def.view_type, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    // A depth comparison yields one scalar, so the result type is the component type and not the
    // four-component vector.
    const Id d = ctx.OpImageSampleDrefImplicitLod(def.component_type, sampled,
                                                  FixFloatCoords(ctx, def.view_type, coords), dref,
                                                  operands.MaskOrNone(), operands.Ids());
    return DrefResult(ctx, def, d);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, Inst*, u32 handle, Id coords, Id dref, Id lod,
                                  const IR::Value& offset) {
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(Mask::Lod, lod.IsValid() ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, def.view_type, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id d = ctx.OpImageSampleDrefExplicitLod(def.component_type, sampled,
                                                  FixFloatCoords(ctx, def.view_type, coords), dref,
                                                  operands.Bits(), operands.Ids());
    return DrefResult(ctx, def, d);
}

Id EmitImageGather(EmitContext& ctx, Inst* inst, u32 handle, Id coords, const IR::Value& offset) {
    const auto& def = Texture(ctx, handle);
    // Which channel to gather is held in the instruction's flags; SPIR-V wants it as a constant
    // id.
    const u32 component = inst->Flags<IR::TextureInstInfo>().gather_comp;
    ImageOperands operands;
    operands.AddOffset(ctx, def.view_type, offset, true);
    const Id sampled = SampledImage(ctx, handle);
    const Id texel = ctx.OpImageGather(
        Vec4Of(ctx, def), sampled, FixFloatCoords(ctx, def.view_type, coords),
        ctx.Constant(ctx.U32[1], component), operands.MaskOrNone(), operands.Ids());
    return ToFloat4(ctx, def, texel);
}

Id EmitImageGatherDref(EmitContext& ctx, Inst*, u32 handle, Id coords, const IR::Value& offset,
                       Id dref) {
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, def.view_type, offset, true);
    const Id sampled = SampledImage(ctx, handle);
    const Id texel =
        ctx.OpImageDrefGather(Vec4Of(ctx, def), sampled, FixFloatCoords(ctx, def.view_type, coords),
                              dref, operands.MaskOrNone(), operands.Ids());
    return ToFloat4(ctx, def, texel);
}

Id EmitImageGradient(EmitContext& ctx, Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, Id) {
    const auto& def = Texture(ctx, handle);
    ImageOperands operands;
    // Gradients go in before the offset to keep the ids in mask order. If one is missing, the same
    // instruction samples at level 0. The unnamed last parameter is not used.
    operands.AddDerivatives(ctx, def.view_type, derivatives_dx, derivatives_dy);
    operands.AddOffset(ctx, def.view_type, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id texel = ctx.OpImageSampleExplicitLod(Vec4Of(ctx, def), sampled,
                                                  FixFloatCoords(ctx, def.view_type, coords),
                                                  operands.Bits(), operands.Ids());
    return ToFloat4(ctx, def, texel);
}

// Returns sizes as U32 in a fixed layout, with unused components and an unrequested level count
// set to zero.
Id EmitImageQueryDimensions(EmitContext& ctx, Inst*, u32 handle, Id lod, bool has_mips) {
    const auto& def = Texture(ctx, handle);
    const Id image = LoadImage(ctx, def);
    const auto query = [&](u32 components) {
        const Id type = ctx.U32[components];
        // Storage and multisampled images have no level to choose, so their size query takes no
        // lod; the others need a valid one.
        return def.is_storage || def.view_type == ImageType::Color2DMsaa
                   ? ctx.OpImageQuerySize(type, image)
                   : ctx.OpImageQuerySizeLod(type, image, lod);
    };
    const Id zero = ctx.u32_zero_value;
    const Id levels = has_mips ? ctx.OpImageQueryLevels(ctx.U32[1], image) : zero;
    const auto comp = [&](Id v, u32 i) { return ctx.OpCompositeExtract(ctx.U32[1], v, i); };
    switch (def.view_type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Color2DMsaa: {
        const Id size = query(2);
        // A 1D view is queried as 2D because it is declared so; its height is then replaced by
        // zero.
        const Id height = def.view_type == ImageType::Color1D ? zero : comp(size, 1);
        return ctx.OpCompositeConstruct(ctx.U32[4], comp(size, 0), height, zero, levels);
    }
    case ImageType::Color1DArray: {
        const Id size = query(3);
        // The layer count moves to component 1, skipping the height of the 2D declaration: width
        // 256 with 8 layers gives (256, 8, 0, levels).
        return ctx.OpCompositeConstruct(ctx.U32[4], comp(size, 0), comp(size, 2), zero, levels);
    }
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray: {
        const Id size = query(3);
        return ctx.OpCompositeConstruct(ctx.U32[4], comp(size, 0), comp(size, 1), comp(size, 2),
                                        levels);
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, Inst*, u32 handle, Id coords) {
    const auto& def = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    // Yields two floats and not four: first the mip level that would be accessed, then the
    // computed level of detail relative to the base level.
    return ctx.OpImageQueryLod(ctx.F32[2], sampled, FixFloatCoords(ctx, def.view_type, coords));
}

// Storage images are read with OpImageRead, all others with OpImageFetch; neither uses a sampler,
// so only the low half of the handle matters.
Id EmitImageRead(EmitContext& ctx, Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const auto& def = Texture(ctx, handle);
    const Id image = LoadImage(ctx, def);
    const Id fixed = FixIntCoords(ctx, def.view_type, coords);
    ImageOperands operands;
    Id texel{};
    if (def.is_storage) {
        RequireStorageMultisample(ctx, def);
        if (lod.IsValid()) {
            // Reading a chosen level of a storage image depends on driver support. Unlike
            // EmitImageWrite, there is no per-level binding to fall back on.
            if (!ctx.profile.support_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            operands.Add(Mask::Lod, lod);
        }
        texel =
            ctx.OpImageRead(Vec4Of(ctx, def), image, fixed, operands.MaskOrNone(), operands.Ids());
    } else if (def.view_type == ImageType::Color2DMsaa) {
        if (ms.IsValid()) {
            // The modulo keeps the sample index inside the image: with 4 samples, index 5 reads
            // sample 1.
            const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], image);
            operands.Add(Mask::Sample, ctx.OpUMod(ctx.U32[1], ms, samples));
        }
        texel =
            ctx.OpImageFetch(Vec4Of(ctx, def), image, fixed, operands.MaskOrNone(), operands.Ids());
    } else {
        // A sample index on a single-sample image is invalid SPIR-V; it is
        // reported and left out.
        if (ms.IsValid()) {
            LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
        }
        operands.AddIf(Mask::Lod, lod);
        texel =
            ctx.OpImageFetch(Vec4Of(ctx, def), image, fixed, operands.MaskOrNone(), operands.Ids());
    }
    return ToFloat4(ctx, def, texel);
}

void EmitImageWrite(EmitContext& ctx, Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const auto& def = Texture(ctx, handle);
    const bool lod_native = ctx.profile.support_image_load_store_lod;
    ImageOperands operands;
    if (lod_native) {
        // Lod has to precede Sample, which has the higher mask bit.
        operands.AddIf(Mask::Lod, lod);
    }
    if (def.view_type == ImageType::Color2DMsaa) {
        operands.AddIf(Mask::Sample, ms);
    } else if (ms.IsValid()) {
        LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
    }
    RequireStorageMultisample(ctx, def);
    Id pointer = def.var;
    // Without native support the level picks one of several bindings, each holding a single mip,
    // instead of becoming an image operand.
    if (lod.IsValid() && !lod_native) {
        LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
        ASSERT_MSG(def.mip_mode == MipMode::Dynamic,
                   "ImageWrite with a level needs one binding per level");
        // A single-level image has no array to index.
        if (def.binding_count > 1) {
            const Id image_pointer =
                ctx.OpTypePointer(spv::StorageClass::UniformConstant, def.image_type);
            pointer = ctx.OpAccessChain(image_pointer, def.var, lod);
        }
    }
    // The load waits until the pointer is settled, since it may be an array element and not
    // def.var itself.
    const Id image = ctx.OpLoad(def.image_type, pointer);
    // The reverse of ToFloat4: the colour arrives as floats carrying raw bits and takes the
    // image's integer type back.
    const Id texel = def.is_integer ? ctx.OpBitcast(Vec4Of(ctx, def), color) : color;
    ctx.OpImageWrite(image, FixIntCoords(ctx, def.view_type, coords), texel, operands.MaskOrNone(),
                     operands.Ids());
}

// Faces are numbered +x, -x, +y, -y, +z, -z from 0 to 5. For (0, -3, 1) the y axis is largest and
// negative, which gives 3.
Id EmitCubeFaceIndex(EmitContext& ctx, Id x, Id y, Id z) {
    if (ctx.profile.support_gcn_shader) {
        return ctx.OpCubeFaceIndexAMD(ctx.F32[1], ctx.OpCompositeConstruct(ctx.F32[3], x, y, z));
    }
    return SelectCubeResult(ctx, x, y, z, Pick(ctx, IsNegative(ctx, x), 1.0f, 0.0f),
                            Pick(ctx, IsNegative(ctx, y), 3.0f, 2.0f),
                            Pick(ctx, IsNegative(ctx, z), 5.0f, 4.0f));
}

// The horizontal face coordinate before division. It is -z on +x, z on -x, x on both y faces, x on
// +z and -x on -z.
Id EmitCubeFaceCoordS(EmitContext& ctx, Id x, Id y, Id z) {
    const Id rx = ctx.OpSelect(ctx.F32[1], IsNegative(ctx, x), z, Negate(ctx, z));
    const Id rz = ctx.OpSelect(ctx.F32[1], IsNegative(ctx, z), Negate(ctx, x), x);
    return SelectCubeResult(ctx, x, y, z, rx, x, rz);
}

// The vertical face coordinate before division: -y on the x and z faces, z on +y and -z on -y. It
// must share the axis choice of the other cube emitters, or the parts would describe different
// faces.
Id EmitCubeFaceCoordT(EmitContext& ctx, Id x, Id y, Id z) {
    const Id minus_y = Negate(ctx, y);
    const Id ry = ctx.OpSelect(ctx.F32[1], IsNegative(ctx, y), Negate(ctx, z), z);
    return SelectCubeResult(ctx, x, y, z, minus_y, ry, minus_y);
}

// Returns twice the major component with its sign kept, so (1, -3, 2) gives -6. Dividing a face
// coordinate by the magnitude of this value lands within -0.5 to 0.5.
Id EmitCubeFaceMajorAxis(EmitContext& ctx, Id x, Id y, Id z) {
    const Id two = ctx.Constant(ctx.F32[1], 2.0f);
    const auto twice = [&](Id v) { return ctx.OpFMul(ctx.F32[1], two, v); };
    return SelectCubeResult(ctx, x, y, z, twice(x), twice(y), twice(z));
}

} // namespace Shader::Backend::SPIRV
