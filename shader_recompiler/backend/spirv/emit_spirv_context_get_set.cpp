// Buffer loads and stores on the typed views, and the interface accesses
// that need stage interfaces this back end does not declare yet.

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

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
    Id index = address;
    if (const Id offset = buffer.*access.offset; offset.IsValid()) {
        index = ctx.OpIAdd(ctx.U32[1], index, offset);
    }
    if (component != 0) {
        index = ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], component));
    }
    return ctx.OpAccessChain(view.pointer_type, view.var, ctx.u32_zero_value, index);
}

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

[[noreturn]] void NotEmitted(std::string_view what) {
    UNREACHABLE_MSG("{} is not emitted by this back end yet", what);
}

} // namespace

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
    UNREACHABLE_MSG("SPIR-V instruction");
}
void EmitStoreBufferFormatF32(EmitContext&, Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// Device-address constant reads, user data in push constants and stage
// attributes need declarations from the translator's information that this
// back end does not make yet; each stops rather than emit a wrong module.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const Id value = ctx.EmitFlatbufferLoad(ctx.Constant(ctx.U32[1], u32(reg)));
    ctx.Name(value, fmt::format("ud_{}", u32(reg)));
    return value;
}

// The flag word is the constant's flat-buffer position; 0 with direct
// memory access means a read through the device address.
Id EmitReadConst(EmitContext& ctx, Inst* inst, Id, Id) {
    const u32 flat_index = u32(inst->RawFlags());
    if (flat_index == 0 && EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        NotEmitted("ReadConst through a device address");
    }
    return ctx.EmitFlatbufferLoad(ctx.Constant(ctx.U32[1], flat_index));
}

// Dword index of a guest constant buffer; a range that may start on an odd
// 16-bit word is read as two halves.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer index {} outside the shader's {} buffers",
               handle, ctx.buffers.size());
    const auto& buffer = ctx.buffers[handle];
    const bool word_aligned = ctx.info.buffers[handle].GetSharp(ctx.info).element_size == 0;
    if (!word_aligned || !buffer.offset_words.IsValid()) {
        return ctx.OpLoad(ctx.U32[1], ElementPointer(ctx, handle, index, U32_ACCESS, 0));
    }
    const Id word =
        ctx.OpIAdd(ctx.U32[1], ctx.OpShiftLeftLogical(ctx.U32[1], index, ctx.u32_one_value),
                   buffer.offset_words);
    const auto half = [&](Id at) {
        const Id pointer = ctx.OpAccessChain(buffer.u16_view.pointer_type, buffer.u16_view.var,
                                             ctx.u32_zero_value, at);
        return ctx.OpUConvert(ctx.U32[1], ctx.OpLoad(ctx.U16, pointer));
    };
    const Id lo = half(word);
    const Id hi = half(ctx.OpIAdd(ctx.U32[1], word, ctx.u32_one_value));
    return ctx.OpBitwiseOr(ctx.U32[1], lo,
                           ctx.OpShiftLeftLogical(ctx.U32[1], hi, ctx.Constant(ctx.U32[1], 16U)));
}
// Stage attributes are f32 at the interface; integer slots are bit-cast.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    const Id component = ctx.Constant(ctx.U32[1], comp);
    if (attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31 && index == 0) {
        const auto& param = ctx.input_params[u32(attr) - u32(IR::Attribute::Param0)];
        if (param.id.IsValid()) {
            const Id value = ctx.OpLoad(param.component_type,
                                        ctx.OpAccessChain(param.pointer_type, param.id, component));
            return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
        }
    }
    if (attr == IR::Attribute::FragCoord && ctx.frag_coord.IsValid()) {
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.frag_coord, component));
    }
    NotEmitted(fmt::format("GetAttribute of {} (vertex {})", attr, index));
}
Id EmitGetAttributeU1(EmitContext&, IR::Attribute, u32) {
    NotEmitted("GetAttributeU1");
}
// Compute built-ins are declared; other stages' attributes are not yet.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    const auto component = [&](Id var) {
        ASSERT_MSG(var.IsValid(), "Attribute {} read without its input", attr);
        const Id pointer = ctx.OpAccessChain(ctx.input_u32, var, ctx.Constant(ctx.U32[1], comp));
        return ctx.OpLoad(ctx.U32[1], pointer);
    };
    switch (attr) {
    case IR::Attribute::LocalInvocationId:
        return component(ctx.local_invocation_id);
    case IR::Attribute::WorkgroupId:
        return component(ctx.workgroup_id);
    case IR::Attribute::WorkgroupIndex:
        ASSERT_MSG(ctx.workgroup_index.IsValid(), "Attribute {} read without the prologue", attr);
        return ctx.workgroup_index;
    case IR::Attribute::BaseVertex:
        ASSERT_MSG(ctx.base_vertex.IsValid(), "Attribute {} read without its input", attr);
        return ctx.OpLoad(ctx.U32[1], ctx.base_vertex);
    case IR::Attribute::BaseInstance:
        ASSERT_MSG(ctx.base_instance.IsValid(), "Attribute {} read without its input", attr);
        return ctx.OpLoad(ctx.U32[1], ctx.base_instance);
    case IR::Attribute::VertexId:
        ASSERT_MSG(ctx.vertex_index.IsValid(), "Attribute {} read without its input", attr);
        return ctx.OpLoad(ctx.U32[1], ctx.vertex_index);
    case IR::Attribute::InstanceId:
        ASSERT_MSG(ctx.instance_index.IsValid(), "Attribute {} read without its input", attr);
        return ctx.OpLoad(ctx.U32[1], ctx.instance_index);
    case IR::Attribute::LocalInvocationIndex:
        ASSERT_MSG(ctx.local_invocation_index.IsValid(), "Attribute {} read without its input",
                   attr);
        return ctx.OpLoad(ctx.U32[1], ctx.local_invocation_index);
    default:
        NotEmitted(fmt::format("GetAttributeU32 of {}", attr));
    }
}
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp) {
    const auto store = [&](const EmitContext::InterfaceAttribute& slot) {
        const Id pointer =
            ctx.OpAccessChain(slot.pointer_type, slot.id, ctx.Constant(ctx.U32[1], comp));
        ctx.OpStore(pointer, slot.is_integer ? ctx.OpBitcast(slot.component_type, value) : value);
    };
    if (attr == IR::Attribute::Position0 && ctx.output_position.IsValid()) {
        return store({.id = ctx.output_position, .pointer_type = ctx.output_f32});
    }
    if (attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31) {
        const auto& slot = ctx.output_params[u32(attr) - u32(IR::Attribute::Param0)];
        if (slot.id.IsValid()) {
            return store(slot);
        }
    }
    if (attr <= IR::Attribute::RenderTarget7) {
        const auto& slot = ctx.output_params[32 + u32(attr)];
        if (slot.id.IsValid()) {
            return store(slot);
        }
    }
    if (attr == IR::Attribute::Depth && ctx.frag_depth.IsValid() && comp == 0) {
        return ctx.OpStore(ctx.frag_depth, value);
    }
    const auto element = [&](Id array) {
        return ctx.OpAccessChain(ctx.output_f32, array, ctx.Constant(ctx.U32[1], comp));
    };
    switch (attr) {
    case IR::Attribute::ClipDistance:
        if (ctx.clip_distance.IsValid()) {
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
            return ctx.OpStore(ctx.output_layer, ctx.OpBitcast(ctx.U32[1], value));
        }
        break;
    case IR::Attribute::ViewportIndex:
        if (ctx.output_viewport_index.IsValid()) {
            return ctx.OpStore(ctx.output_viewport_index, ctx.OpBitcast(ctx.U32[1], value));
        }
        break;
    default:
        break;
    }
    NotEmitted(fmt::format("SetAttribute of {}", attr));
}
Id EmitGetPatch(EmitContext&, IR::Patch) {
    NotEmitted("GetPatch");
}
void EmitSetPatch(EmitContext&, IR::Patch, Id) {
    NotEmitted("SetPatch");
}
Id EmitGetTessGenericAttribute(EmitContext&, Id, Id, Id) {
    NotEmitted("GetTessGenericAttribute");
}
void EmitSetTcsGenericAttribute(EmitContext&, Id, Id, Id) {
    NotEmitted("SetTcsGenericAttribute");
}
Id EmitReadTcsGenericOuputAttribute(EmitContext&, Id, Id, Id) {
    NotEmitted("ReadTcsGenericOuputAttribute");
}

} // namespace Shader::Backend::SPIRV
