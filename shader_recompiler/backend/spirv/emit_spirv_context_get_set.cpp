// Buffer loads and stores on the typed views, user data and constants, and
// reads and writes of the stage interfaces the emit context declares.

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

// Ties a typed view to the offset field counted in that view's element size, so that callers
// cannot combine, say, the u16 view with a dword offset.
struct Access {
    EmitContext::View EmitContext::BufferDefinition::*view;
    Id EmitContext::BufferDefinition::*offset;
};
constexpr Access U8_ACCESS{&EmitContext::BufferDefinition::u8_view,
                           &EmitContext::BufferDefinition::offset};
constexpr Access U16_ACCESS{&EmitContext::BufferDefinition::u16_view,
                            &EmitContext::BufferDefinition::offset_words};
constexpr Access U32_ACCESS{&EmitContext::BufferDefinition::u32_view,
                            &EmitContext::BufferDefinition::offset_dwords};
// Same offset unit as the u32 access, since both elements are four bytes; only the view differs.
constexpr Access F32_ACCESS{&EmitContext::BufferDefinition::f32_view,
                            &EmitContext::BufferDefinition::offset_dwords};
constexpr Access U64_ACCESS{&EmitContext::BufferDefinition::u64_view,
                            &EmitContext::BufferDefinition::offset_qwords};

// Element pointer at address + component in the access's view.
Id ElementPointer(EmitContext& ctx, u32 handle, Id address, Access access, u32 component) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer index {} outside the shader's {} buffers",
               handle, ctx.buffers.size());
    auto& buffer = ctx.buffers[handle];
    const EmitContext::View& view = buffer.*access.view;
    ASSERT_MSG(view.var.IsValid(), "Buffer {} accessed through an undeclared view", handle);
    // The index counts elements: address 10 with a buffer offset of 2 and component 3 gives 15.
    // Absent offsets and component 0 emit no addition.
    Id index = address;
    if (const Id offset = buffer.*access.offset; offset.IsValid()) {
        index = ctx.OpIAdd(ctx.U32[1], index, offset);
    }
    if (component != 0) {
        index = ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], component));
    }
    return ctx.OpAccessChain(view.pointer_type, view.var, ctx.u32_zero_value, index);
}

// Vectors are read one scalar at a time from consecutive elements and then assembled, because the
// views are arrays of scalars. The count n must be 1 to 4, the size of parts, and match the vector
// type. A single value is returned as loaded, since a composite needs at least two parts.
Id Load(EmitContext& ctx, u32 handle, Id address, Access access, Id scalar, Id vector, u32 n) {
    if (n == 1) {
        return ctx.OpLoad(scalar, ElementPointer(ctx, handle, address, access, 0));
    }
    std::array<Id, 4> parts{};
    for (u32 i = 0; i < n; ++i) {
        parts[i] = ctx.OpLoad(scalar, ElementPointer(ctx, handle, address, access, i));
    }
    return ctx.OpCompositeConstruct(vector, std::span<const Id>(parts.data(), n));
}

// Mirror of Load: component i goes to element address + i, each with its own store, so a vector
// write is not atomic as a whole. With n = 1 the value is already a scalar and must not be
// extracted from.
void Store(EmitContext& ctx, u32 handle, Id address, Id value, Access access, Id scalar, u32 n) {
    if (n == 1) {
        ctx.OpStore(ElementPointer(ctx, handle, address, access, 0), value);
        return;
    }
    for (u32 i = 0; i < n; ++i) {
        ctx.OpStore(ElementPointer(ctx, handle, address, access, i),
                    ctx.OpCompositeExtract(scalar, value, i));
    }
}

} // namespace

// Defines a load and a store from one row, which keeps their view and component count equal. For n
// = 1 the vector type is passed but not used.
#define BUFFER_ACCESS(T, access, scalar, vector, n)                                                \
    Id EmitLoadBuffer##T(EmitContext& ctx, Inst*, u32 handle, Id address) {                        \
        return Load(ctx, handle, address, access, scalar, vector, n);                              \
    }                                                                                              \
    void EmitStoreBuffer##T(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {           \
        Store(ctx, handle, address, value, access, scalar, n);                                     \
    }
BUFFER_ACCESS(U8, U8_ACCESS, ctx.U8, ctx.U8, 1)
BUFFER_ACCESS(U16, U16_ACCESS, ctx.U16, ctx.U16, 1)
BUFFER_ACCESS(U32, U32_ACCESS, ctx.U32[1], ctx.U32[1], 1)
BUFFER_ACCESS(U32x2, U32_ACCESS, ctx.U32[1], ctx.U32[2], 2)
BUFFER_ACCESS(U32x3, U32_ACCESS, ctx.U32[1], ctx.U32[3], 3)
BUFFER_ACCESS(U32x4, U32_ACCESS, ctx.U32[1], ctx.U32[4], 4)
BUFFER_ACCESS(U64, U64_ACCESS, ctx.U64, ctx.U64, 1)
BUFFER_ACCESS(F32, F32_ACCESS, ctx.F32[1], ctx.F32[1], 1)
BUFFER_ACCESS(F32x2, F32_ACCESS, ctx.F32[1], ctx.F32[2], 2)
BUFFER_ACCESS(F32x3, F32_ACCESS, ctx.F32[1], ctx.F32[3], 3)
BUFFER_ACCESS(F32x4, F32_ACCESS, ctx.F32[1], ctx.F32[4], 4)
#undef BUFFER_ACCESS

Id EmitLoadBufferFormatF32(EmitContext&, Inst*, u32, Id) {
    // Typed format access has no emission in this backend, so a program that still holds such a
    // load stops here.
    UNREACHABLE_MSG("SPIR-V instruction");
}
// The store counterpart stops in the same way.
void EmitStoreBufferFormatF32(EmitContext&, Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// The register number doubles as the dword position in the flat buffer, so user data register 4 is
// read from dword 4. The name serves only to make the generated module readable.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const Id value = ctx.EmitFlatbufferLoad(ctx.Constant(ctx.U32[1], u32(reg)));
    ctx.Name(value, fmt::format("ud_{}", u32(reg)));
    return value;
}

// The flag word is the constant's flat-buffer position; 0 with direct
// memory access means a read through the device address.
Id EmitReadConst(EmitContext& ctx, Inst* inst, Id base, Id offset) {
    // Base and offset matter only for the read through the device address; the flat-buffer path
    // uses the position alone. With direct memory access disabled, 0 is an ordinary position and
    // reads the first dword.
    const u32 flat_index = u32(inst->RawFlags());
    if (flat_index == 0 && EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        ASSERT_MSG(ctx.read_const_dynamic.IsValid(),
                   "ReadConst through a device address without its reader");
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, base, offset);
    }
    return ctx.EmitFlatbufferLoad(ctx.Constant(ctx.U32[1], flat_index));
}

// Dword index of a guest constant buffer; a range that may start on an odd
// 16-bit word is read as two halves.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer index {} outside the shader's {} buffers",
               handle, ctx.buffers.size());
    const auto& buffer = ctx.buffers[handle];
    // The plain u32 read is enough unless the buffer is marked word aligned and also has an offset
    // in words; that offset may be odd, and a dword index could not express it.
    if (!buffer.word_aligned || !buffer.offset_words.IsValid()) {
        return ctx.OpLoad(ctx.U32[1], ElementPointer(ctx, handle, index, U32_ACCESS, 0));
    }
    // Index 3 with a word offset of 1 gives 3 * 2 + 1 = 7, so the dword is made of words 7 and 8.
    const Id word =
        ctx.OpIAdd(ctx.U32[1], ctx.OpShiftLeftLogical(ctx.U32[1], index, ctx.u32_one_value),
                   buffer.offset_words);
    const auto half = [&](Id at) {
        const Id pointer = ctx.OpAccessChain(buffer.u16_view.pointer_type, buffer.u16_view.var,
                                             ctx.u32_zero_value, at);
        // The halves are widened with zeros before they are combined; a sign-extended low half
        // would overwrite the upper 16 bits in the OR.
        return ctx.OpUConvert(ctx.U32[1], ctx.OpLoad(ctx.U16, pointer));
    };
    // The lower word holds the low bits: 0x5678 at word 7 and 0x1234 at word 8 give 0x12345678.
    const Id lo = half(word);
    const Id hi = half(ctx.OpIAdd(ctx.U32[1], word, ctx.u32_one_value));
    return ctx.OpBitwiseOr(ctx.U32[1], lo,
                           ctx.OpShiftLeftLogical(ctx.U32[1], hi, ctx.Constant(ctx.U32[1], 16U)));
}
namespace {

// Relies on Param0 to Param31 being consecutive in the enum, as does the subtraction that turns an
// attribute into a slot number.
bool IsParam(IR::Attribute attr) {
    return attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31;
}

Id U32C(EmitContext& ctx, u32 value) {
    return ctx.ConstU32(value);
}

Id InputComponent(EmitContext& ctx, Id var, Id pointer_type, Id type, u32 comp) {
    return ctx.OpLoad(type, ctx.OpAccessChain(pointer_type, var, U32C(ctx, comp)));
}

// A parameter: per-vertex values by vertex, others by component; integer
// inputs are handed on as their bits.
Id ReadParam(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    const auto& param = ctx.input_params[u32(attr) - u32(IR::Attribute::Param0)];
    ASSERT_MSG(param.id.IsValid(), "Read attribute {} without its input", attr);
    Id value;
    // A per-vertex input is an array over the triangle's three vertices, so the index must be
    // below 3. If the prologue has already loaded the vertices, the component is extracted from
    // that copy; otherwise the input is addressed by vertex, then component. With explicit vertex
    // parameters the copy is mandatory. For other inputs the index is ignored.
    if (param.per_vertex) {
        ASSERT(index < 3);
        ASSERT_MSG(param.is_loaded || !ctx.profile.support_explicit_vertex_parameter,
                   "Per-vertex input {} read before the prologue loaded it", attr);
        value = param.is_loaded
                    ? ctx.OpCompositeExtract(param.component_type, param.vertex[index], comp)
                    : ctx.OpLoad(param.component_type,
                                 ctx.OpAccessChain(param.pointer_type, param.id, U32C(ctx, index),
                                                   U32C(ctx, comp)));
    } else {
        ASSERT(!param.is_loaded);
        value = InputComponent(ctx, param.id, param.pointer_type, param.component_type, comp);
    }
    // Callers expect an f32 whatever the declared type, so an integer input keeps its bits and not
    // its numeric value: integer 1 arrives as the float with bits 0x00000001.
    return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

// The guest renders at 1920 x 1080; x and y are scaled from the host's
// raster size kept in the push block (0 standing for the guest's size).
Id ReadFragCoord(EmitContext& ctx, u32 comp) {
    ASSERT_MSG(ctx.frag_coord.IsValid(), "Read attribute FragCoord without its input");
    const Id coord = InputComponent(ctx, ctx.frag_coord, ctx.input_f32, ctx.F32[1], comp);
    // Depth and w do not depend on the resolution and are returned as they are.
    if (comp > 1) {
        return coord;
    }
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id scene_size =
        ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                                                 U32C(ctx, ctx.scene_size_member)));
    const u32 guest = comp == 0 ? 1920 : 1080;
    // The push constant packs the width in bits 0 to 15 and the height in bits 16 to 31, so comp *
    // 16 picks the matching half.
    const Id host =
        ctx.OpBitFieldUExtract(ctx.U32[1], scene_size, U32C(ctx, comp * 16), U32C(ctx, 16));
    // An unset size is replaced by the guest's, which makes the scale 1 and avoids a division by
    // zero.
    const Id unset = ctx.OpIEqual(ctx.bool_id, host, ctx.u32_zero_value);
    const Id size = ctx.OpSelect(ctx.U32[1], unset, U32C(ctx, guest), host);
    // At a host width of 3840, x = 1920.5 becomes 1920.5 * 1920 / 3840 = 960.25, the position the
    // guest shader would expect.
    const Id scaled = ctx.OpFMul(ctx.F32[1], coord, ctx.Constant(ctx.F32[1], float(guest)));
    return ctx.OpFDiv(ctx.F32[1], scaled, ctx.OpConvertUToF(ctx.F32[1], size));
}

Id Component(EmitContext& ctx, Id vector_var, Id vector_type, u32 comp) {
    return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(vector_type, vector_var), comp);
}

// Barycentric weights. The KHR built-ins carry all three weights where the
// AMD ones carry the last two, so their components are one further on.
Id ReadBarycentric(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    using IR::Attribute;
    // The sources are tried in a fixed order: the pull model first, then weights handed over by a
    // geometry stage for plain smooth interpolation, then the AMD or KHR built-ins. If the profile
    // has both extensions, AMD wins. With neither, each weight is the constant 1/3, the centre of
    // the triangle.
    const auto& bary = ctx.bary;
    const bool amd = ctx.profile.support_explicit_vertex_parameter;
    const bool khr = !amd && ctx.profile.support_fragment_shader_barycentric;
    if (attr == Attribute::BaryCoordPullModel) {
        ASSERT_MSG(comp < 3, "Invalid BaryCoordPullModel component {}", comp);
        if (amd) {
            return Component(ctx, bary.pull_model_amd, ctx.F32[3], comp);
        }
        // Without the AMD built-in the pull model is rebuilt from its parts. FragCoord's w holds
        // 1/w in Vulkan, so component 2 is that value itself, and components 0 and 1 are the
        // perspective-correct weights multiplied by it.
        const Id w = ReadFragCoord(ctx, 3);
        if (comp == 2) {
            return w;
        }
        const Id weight = khr ? Component(ctx, bary.coord_khr, ctx.F32[3], comp + 1)
                              : ctx.Constant(ctx.F32[1], 1.0f / 3.0f);
        return ctx.OpFMul(ctx.F32[1], weight, w);
    }
    // This precedes the extension checks, so the input is used even on devices with neither
    // barycentric extension.
    if (attr == Attribute::BaryCoordSmooth && bary.coord_gs.IsValid()) {
        return Component(ctx, bary.coord_gs, ctx.F32[2], comp);
    }
    if (!amd && !khr) {
        return ctx.Constant(ctx.F32[1], 1.0f / 3.0f);
    }
    if (amd) {
        // AMD has a separate input variable for each interpolation mode and location, so choosing
        // the variable is all that is needed.
        const Id source = attr == Attribute::BaryCoordSmooth            ? bary.smooth_amd
                          : attr == Attribute::BaryCoordSmoothCentroid  ? bary.smooth_centroid_amd
                          : attr == Attribute::BaryCoordSmoothSample    ? bary.smooth_sample_amd
                          : attr == Attribute::BaryCoordNoPersp         ? bary.no_persp_amd
                          : attr == Attribute::BaryCoordNoPerspCentroid ? bary.no_persp_centroid_amd
                                                                        : bary.no_persp_sample_amd;
        return Component(ctx, source, ctx.F32[2], comp);
    }
    const bool smooth = attr == Attribute::BaryCoordSmooth ||
                        attr == Attribute::BaryCoordSmoothCentroid ||
                        attr == Attribute::BaryCoordSmoothSample;
    // KHR has only a smooth and a non-perspective variable; centroid and sample locations are
    // obtained by interpolating that variable explicitly.
    const Id var = smooth ? bary.coord_khr : bary.no_persp_khr;
    Id weights;
    if (attr == Attribute::BaryCoordSmoothCentroid || attr == Attribute::BaryCoordNoPerspCentroid) {
        weights = ctx.OpInterpolateAtCentroid(ctx.F32[3], var);
    } else if (attr == Attribute::BaryCoordSmoothSample ||
               attr == Attribute::BaryCoordNoPerspSample) {
        ASSERT_MSG(ctx.sample_index.IsValid(), "Read attribute {} without the sample index", attr);
        // The sample index is declared as u32 and is reinterpreted as a signed integer for the
        // interpolation instruction.
        weights = ctx.OpInterpolateAtSample(
            ctx.F32[3], var, ctx.OpBitcast(ctx.S32[1], ctx.OpLoad(ctx.U32[1], ctx.sample_index)));
    } else {
        weights = ctx.OpLoad(ctx.F32[3], var);
    }
    // The guest's component 0 is KHR weight 1 and component 1 is weight 2; weight 0 is left out,
    // being 1 minus the other two. The component must therefore be 0 or 1 here.
    return ctx.OpCompositeExtract(ctx.F32[1], weights, comp + 1);
}

// A range check, so barycentric attributes have to stay contiguous in the enum, with these two as
// its ends.
bool IsBarycentric(IR::Attribute attr) {
    return attr >= IR::Attribute::BaryCoordNoPersp && attr <= IR::Attribute::BaryCoordPullModel;
}

// For inputs that are read whole; vector and array built-ins need an access chain to one component
// instead.
Id LoadBuiltin(EmitContext& ctx, IR::Attribute attr, Id var, Id type) {
    ASSERT_MSG(var.IsValid(), "Read attribute {} without its input", attr);
    return ctx.OpLoad(type, var);
}

} // namespace

// Stage attributes are f32 at the interface; integer slots are bit-cast.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    // Parameters, FragCoord and barycentrics have helpers of their own; what remains is read
    // directly below. The index is the vertex, and matters only for per-vertex parameters and
    // Position0.
    if (IsParam(attr)) {
        return ReadParam(ctx, attr, comp, index);
    }
    if (attr == IR::Attribute::FragCoord) {
        return ReadFragCoord(ctx, comp);
    }
    if (IsBarycentric(attr)) {
        return ReadBarycentric(ctx, attr, comp);
    }
    if (attr == IR::Attribute::Position0) {
        ASSERT(ctx.gl_in.IsValid());
        // Indices in order: vertex, member 0 of the per-vertex block, which is the position, then
        // its component.
        const Id pointer = ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, U32C(ctx, index),
                                             ctx.u32_zero_value, U32C(ctx, comp));
        return ctx.OpLoad(ctx.F32[1], pointer);
    }
    if (attr == IR::Attribute::TessellationEvaluationPointU ||
        attr == IR::Attribute::TessellationEvaluationPointV) {
        ASSERT_MSG(ctx.tess_coord.IsValid(), "Read attribute {} without its input", attr);
        // U and V are separate attributes that read x and y of one input, so the axis comes from
        // the attribute and comp is ignored.
        const u32 axis = attr == IR::Attribute::TessellationEvaluationPointU ? 0 : 1;
        return InputComponent(ctx, ctx.tess_coord, ctx.input_f32, ctx.F32[1], axis);
    }
    UNREACHABLE_MSG("Read attribute {}", attr);
}
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 index) {
    // Boolean attributes do not vary by vertex, so any other index is refused.
    ASSERT(index == 0);
    switch (attr) {
    case IR::Attribute::IsHelperInvocation:
        return LoadBuiltin(ctx, attr, ctx.helper_invocation, ctx.bool_id);
    case IR::Attribute::IsFrontFace:
        return LoadBuiltin(ctx, attr, ctx.front_facing, ctx.bool_id);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    // Reads one element of a u32 vector input, which spares loading the whole vector.
    const auto component = [&](Id var) {
        ASSERT_MSG(var.IsValid(), "Attribute {} read without its input", attr);
        const Id pointer = ctx.OpAccessChain(ctx.input_u32, var, ctx.Constant(ctx.U32[1], comp));
        return ctx.OpLoad(ctx.U32[1], pointer);
    };
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        return LoadBuiltin(ctx, attr, ctx.input_layer, ctx.U32[1]);
    case IR::Attribute::SampleIndex:
        return LoadBuiltin(ctx, attr, ctx.sample_index, ctx.U32[1]);
    case IR::Attribute::SampleMask:
        ASSERT_MSG(ctx.input_sample_mask.IsValid(), "Attribute {} read without its input", attr);
        // The sample mask is an array built-in in SPIR-V; its first word is the one read.
        return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, ctx.input_sample_mask,
                                                        ctx.u32_zero_value));
    case IR::Attribute::SubgroupLtMask:
        return component(ctx.subgroup_lt_mask);
    case IR::Attribute::PrimitiveId:
        return LoadBuiltin(ctx, attr, ctx.primitive_id, ctx.U32[1]);
    case IR::Attribute::InvocationId:
        ASSERT(ctx.l_stage == SwStage::Geometry || ctx.l_stage == SwStage::TessellationControl);
        return LoadBuiltin(ctx, attr, ctx.invocation_id, ctx.U32[1]);
    case IR::Attribute::PatchVertices:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        return LoadBuiltin(ctx, attr, ctx.patch_vertices, ctx.U32[1]);
    case IR::Attribute::PackedHullInvocationInfo: {
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        const auto& tcs = ctx.runtime_info.sw.tc_info;
        // In this layout the packed word is the constant zero and the invocation id input is not
        // read, so it need not be declared.
        if (tcs.output_cp_base == 0 && tcs.input_cp_stride == tcs.output_cp_stride &&
            tcs.output_cp_count == 1) {
            return ctx.u32_zero_value;
        }
        const Id invocation = LoadBuiltin(ctx, attr, ctx.invocation_id, ctx.U32[1]);
        // The invocation number goes in from bit 8 upwards: invocation 3 gives 0x300.
        return ctx.OpShiftLeftLogical(ctx.U32[1], invocation, U32C(ctx, 8));
    }
    case IR::Attribute::LocalInvocationId:
        return component(ctx.local_invocation_id);
    case IR::Attribute::WorkgroupId:
        return component(ctx.workgroup_id);
    case IR::Attribute::WorkgroupIndex:
        ASSERT_MSG(ctx.workgroup_index.IsValid(), "Attribute {} read without the prologue", attr);
        // Already a value computed by the prologue and not an input variable, so it is returned
        // without a load.
        return ctx.workgroup_index;
    case IR::Attribute::BaseVertex:
        return LoadBuiltin(ctx, attr, ctx.base_vertex, ctx.U32[1]);
    case IR::Attribute::BaseInstance:
        return LoadBuiltin(ctx, attr, ctx.base_instance, ctx.U32[1]);
    case IR::Attribute::VertexId:
        return LoadBuiltin(ctx, attr, ctx.vertex_index, ctx.U32[1]);
    case IR::Attribute::InstanceId:
        return LoadBuiltin(ctx, attr, ctx.instance_index, ctx.U32[1]);
    case IR::Attribute::LocalInvocationIndex:
        return LoadBuiltin(ctx, attr, ctx.local_invocation_index, ctx.U32[1]);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}
// Values arrive as f32 and are bit-cast where the output is an integer. The checks run from the
// position and parameters through render targets and depth to the remaining built-ins. A write
// whose output was not declared falls through to the assert at the end, apart from two cases that
// are dropped on purpose: packed parameters with no slot, and stencil without export.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp) {
    const auto store = [&](const EmitContext::InterfaceAttribute& slot) {
        const Id pointer =
            ctx.OpAccessChain(slot.pointer_type, slot.id, ctx.Constant(ctx.U32[1], comp));
        // Keeps the bits the shader computed; a numeric conversion would change integer data that
        // travels in float registers.
        ctx.OpStore(pointer, slot.is_integer ? ctx.OpBitcast(slot.component_type, value) : value);
    };
    if (attr == IR::Attribute::Position0 && ctx.output_position.IsValid()) {
        return store({.id = ctx.output_position, .pointer_type = ctx.output_f32});
    }
    // The ls stage writes its parameters into one array indexed by parameter and component, so
    // this must come before the lookup of single output slots.
    if (IsParam(attr) && ctx.hw_stage == HwStage::ls) {
        ASSERT_MSG(ctx.output_attr_array.IsValid(), "Write attribute {} without its output", attr);
        const u32 param = u32(attr) - u32(IR::Attribute::Param0);
        return ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array,
                                             U32C(ctx, param), U32C(ctx, comp)),
                           value);
    }
    if (attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31) {
        const auto& slot = ctx.output_params[u32(attr) - u32(IR::Attribute::Param0)];
        if (slot.id.IsValid()) {
            return store(slot);
        }
        // A parameter the fallback stage does not carry has no reader.
        if (ctx.hw_stage == HwStage::vs && ctx.runtime_info.hw.vs_info.params_packed != 0) {
            return;
        }
    }
    // Slots 0 to 31 of output_params belong to parameters and render targets follow, so an
    // attribute whose value is 2 uses slot 34.
    if (attr <= IR::Attribute::RenderTarget7) {
        const auto& slot = ctx.output_params[32 + u32(attr)];
        if (slot.id.IsValid()) {
            return store(slot);
        }
    }
    // Depth is a scalar output; a write to another component is not accepted and ends at the
    // assert.
    if (attr == IR::Attribute::Depth && ctx.frag_depth.IsValid() && comp == 0) {
        return ctx.OpStore(ctx.frag_depth, value);
    }
    const auto element = [&](Id array) {
        return ctx.OpAccessChain(ctx.output_f32, array, ctx.Constant(ctx.U32[1], comp));
    };
    switch (attr) {
    case IR::Attribute::ClipDistance:
        if (ctx.clip_distance.IsValid()) {
            // For clip distances, comp is the array element and not a vector component; when they
            // are emulated only elements 0 to 3 exist.
            ASSERT_MSG(!ctx.clip_distance_emulated || comp < 4,
                       "Clip distance {} past the emulated four", comp);
            return ctx.OpStore(element(ctx.clip_distance), value);
        }
        break;
    case IR::Attribute::CullDistance:
        if (ctx.cull_distance.IsValid()) {
            return ctx.OpStore(element(ctx.cull_distance), value);
        }
        break;
    case IR::Attribute::PointSize:
        if (ctx.point_size.IsValid()) {
            return ctx.OpStore(ctx.point_size, value);
        }
        break;
    case IR::Attribute::RenderTargetIndex:
        if (ctx.output_layer.IsValid()) {
            // The layer number is an integer kept in an f32 value, so its bits are reinterpreted
            // and not rounded.
            return ctx.OpStore(ctx.output_layer, ctx.OpBitcast(ctx.U32[1], value));
        }
        break;
    case IR::Attribute::ViewportIndex:
        if (ctx.output_viewport_index.IsValid()) {
            return ctx.OpStore(ctx.output_viewport_index, ctx.OpBitcast(ctx.U32[1], value));
        }
        break;
    case IR::Attribute::SampleMask:
        if (ctx.output_sample_mask.IsValid()) {
            const Id pointer =
                ctx.OpAccessChain(ctx.output_u32, ctx.output_sample_mask, ctx.u32_zero_value);
            return ctx.OpStore(pointer, ctx.OpBitcast(ctx.U32[1], value));
        }
        break;
    case IR::Attribute::StencilRef:
        // Without stencil export the write has nowhere to go.
        if (!ctx.profile.support_stencil_export) {
            return;
        }
        if (ctx.frag_stencil_ref.IsValid()) {
            // The stencil reference output is a signed integer, hence the cast to S32 where the
            // layer and viewport use U32.
            return ctx.OpStore(ctx.frag_stencil_ref, ctx.OpBitcast(ctx.S32[1], value));
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Write attribute {}", attr);
}
namespace {

constexpr u32 FIRST_COMPONENT_PATCH = 6;

Id PatchPointer(EmitContext& ctx, IR::Patch patch, spv::StorageClass storage) {
    // Values from 6 on are packed four to a variable: patch 15 gives n = 9, so component 1 of
    // patches[2]. Callers have to handle smaller values first, because the unsigned subtraction
    // would wrap around and trip the assert.
    const u32 n = u32(patch) - FIRST_COMPONENT_PATCH;
    ASSERT_MSG(n / 4 < ctx.patches.size() && ctx.patches[n / 4].IsValid(),
               "Patch {} without its variable", patch);
    // The pointer's storage class must equal that of the variable, so the caller states whether
    // patches are outputs or inputs in the current stage.
    const Id pointer_type = storage == spv::StorageClass::Output ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpAccessChain(pointer_type, ctx.patches[n / 4], U32C(ctx, n % 4));
}

// Vertex, attribute and component are ids, so all three may be known only at run time; no range
// check is emitted for them.
Id AttrArrayElement(EmitContext& ctx, Id array, Id pointer_type, Id vertex, Id attr, Id comp) {
    ASSERT_MSG(array.IsValid(), "Tessellation attribute array not declared");
    return ctx.OpAccessChain(pointer_type, array, vertex, attr, comp);
}

} // namespace

// Tessellation factors are written, never read back.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    if (u32(patch) < FIRST_COMPONENT_PATCH) {
        UNREACHABLE_MSG("Read of tessellation factor {}", patch);
    }
    // The control stage declares patch values as outputs and may read back what it wrote, while
    // other stages receive them as inputs.
    const spv::StorageClass storage = ctx.l_stage == SwStage::TessellationControl
                                          ? spv::StorageClass::Output
                                          : spv::StorageClass::Input;
    return ctx.OpLoad(ctx.F32[1], PatchPointer(ctx, patch, storage));
}
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const u32 p = u32(patch);
    if (p >= FIRST_COMPONENT_PATCH) {
        return ctx.OpStore(PatchPointer(ctx, patch, spv::StorageClass::Output), value);
    }
    // Outer factors come first in the enum and index their array directly; inner ones are counted
    // from TessellationLodInteriorU, so that value itself lands in element 0.
    const bool outer = p < u32(IR::Patch::TessellationLodInteriorU);
    const Id factors = outer ? ctx.tess_level_outer : ctx.tess_level_inner;
    ASSERT_MSG(factors.IsValid(), "Patch {} without its output", patch);
    const u32 index = outer ? p : p - u32(IR::Patch::TessellationLodInteriorU);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, factors, U32C(ctx, index)), value);
}
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    return ctx.OpLoad(
        ctx.F32[1], AttrArrayElement(ctx, ctx.input_attr_array, ctx.input_f32, vertex, attr, comp));
}
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp) {
    ASSERT(ctx.invocation_id.IsValid());
    // A control invocation may write only its own output vertex, so the vertex index is the
    // invocation id and not an argument.
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(
        AttrArrayElement(ctx, ctx.output_attr_array, ctx.output_f32, invocation, attr, comp),
        value);
}
// Unlike the write, this may name any output vertex. A value written by another invocation can be
// relied on only after a control barrier between the write and the read.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    return ctx.OpLoad(ctx.F32[1], AttrArrayElement(ctx, ctx.output_attr_array, ctx.output_f32,
                                                   vertex, attr, comp));
}

} // namespace Shader::Backend::SPIRV
