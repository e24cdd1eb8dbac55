// Module skeleton: the entry function, the structured walk, phis, the entry
// point, capabilities and float controls; and the opcode dispatch.

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Backend::SPIRV {
namespace {

// ---- Dispatch ------------------------------------------------------------

template <typename T>
struct FuncTraits;
// Splits an emitter's function pointer type into its return type and parameters. The primary
// template stays undefined, so a callable of another form fails to compile.
template <typename R, typename... Args>
struct FuncTraits<R (*)(Args...)> {
    using ReturnType = R;
    static constexpr size_t NUM_ARGS = sizeof...(Args);
    // Index 0 is the EmitContext reference. For an emitter (EmitContext&, IR::Inst*, Id, u32),
    // NUM_ARGS is 4 and ArgType<2> is Id.
    template <size_t I>
    using ArgType = std::tuple_element_t<I, std::tuple<Args...>>;
};

// Picks the conversion from the emitter's declared parameter type, not from the kind of value the
// instruction holds, so an emitter's signature has to agree with what its opcode carries.
template <typename ArgType>
auto ConvertArg(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<ArgType, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<ArgType, const IR::Value&>) {
        // The plain auto return type drops the reference, so this hands back a copy. InvokeWith
        // keeps that copy in its tuple, and the emitter's const reference stays valid for the
        // whole call.
        return arg;
    } else if constexpr (std::is_same_v<ArgType, u32>) {
        return arg.U32();
    } else if constexpr (std::is_same_v<ArgType, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<ArgType, IR::Attribute>) {
        return arg.AttributeValue();
    } else if constexpr (std::is_same_v<ArgType, IR::Patch>) {
        return arg.PatchValue();
    } else if constexpr (std::is_same_v<ArgType, IR::ScalarReg>) {
        return arg.ScalarRegValue();
    } else {
        // The condition depends on ArgType, so the assertion fires just when an emitter with an
        // unhandled parameter type is instantiated. A new parameter kind needs its own branch
        // above.
        static_assert(sizeof(ArgType) == 0, "emitter parameter kind without a conversion");
    }
}

// Arguments are converted first to last (a braced list fixes the order), the
// emitter is called, and a returned id becomes the instruction's definition.
template <auto func, bool has_inst, size_t... I>
void InvokeWith(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    // Skips the parameters that do not come from the instruction's arguments: the context, and the
    // instruction pointer if the emitter takes one. With has_inst set, argument 0 is converted for
    // parameter 2 and argument 1 for parameter 3.
    constexpr size_t FIRST = has_inst ? 2 : 1;
    std::tuple<decltype(ConvertArg<typename Traits::template ArgType<I + FIRST>>(
        ctx, std::declval<IR::Value>()))...>
        args{ConvertArg<typename Traits::template ArgType<I + FIRST>>(ctx, inst->Arg(I))...};
    // Puts back the leading parameters that the index sequence left out, so the tuple holds
    // converted arguments alone.
    const auto call = [&](auto&&... converted) {
        if constexpr (has_inst) {
            return func(ctx, inst, converted...);
        } else {
            return func(ctx, converted...);
        }
    };
    // A void emitter leaves the instruction's definition untouched. Any other emitter must return
    // something with a value member, which is stored as the definition for later uses to look up.
    if constexpr (std::is_same_v<typename Traits::ReturnType, void>) {
        std::apply(call, args);
    } else {
        inst->SetDefinition(std::apply(call, args).value);
    }
}

// Tells whether the parameter after the context is the instruction itself. The count is tested
// first with if constexpr because asking for ArgType<1> of a one-parameter emitter such as
// EmitVoid would index past the end of the tuple and not compile.
template <typename Traits>
constexpr bool TakesInst() {
    if constexpr (Traits::NUM_ARGS >= 2) {
        return std::is_same_v<typename Traits::template ArgType<1>, IR::Inst*>;
    } else {
        return false;
    }
}

// Derives the number of IR arguments to convert from the emitter's signature. EmitVoid has one
// parameter and converts none; EmitConditionRef has two and converts one; EmitPhi has two, but the
// second is the instruction, so its arguments are left unconverted.
template <auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    if constexpr (TakesInst<Traits>()) {
        InvokeWith<func, true>(ctx, inst, std::make_index_sequence<Traits::NUM_ARGS - 2>{});
    } else {
        InvokeWith<func, false>(ctx, inst, std::make_index_sequence<Traits::NUM_ARGS - 1>{});
    }
}

// One jump per opcode, generated from the opcode table.
using EmitFn = void (*)(EmitContext&, IR::Inst*);
// Indexed by the numeric opcode, so the order of entries in opcodes.inc has to match the opcode
// values. Each name in the table needs an Emit function with that suffix, or this initializer does
// not compile.
constexpr std::array<EmitFn, IR::NUM_OPCODES> DISPATCH{
#define OPCODE(name, ...) &Invoke<&Emit##name>,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const u32 op = u32(inst->GetOpcode());
    // The bound is tested before the table is indexed, since a corrupt opcode would otherwise call
    // through whatever lies behind the array.
    if (op >= DISPATCH.size()) [[unlikely]] {
        UNREACHABLE_MSG("Invalid opcode {}", op);
    }
    DISPATCH[op](ctx, inst);
}

// ---- Execution modes ------------------------------------------------------

spv::ExecutionModel ExecutionModel(SwStage stage) {
    switch (stage) {
    case SwStage::Fragment:
        return spv::ExecutionModel::Fragment;
    case SwStage::TessellationControl:
        return spv::ExecutionModel::TessellationControl;
    case SwStage::TessellationEval:
        return spv::ExecutionModel::TessellationEvaluation;
    case SwStage::Vertex:
        return spv::ExecutionModel::Vertex;
    case SwStage::Geometry:
        return spv::ExecutionModel::Geometry;
    case SwStage::Compute:
        return spv::ExecutionModel::GLCompute;
    }
    UNREACHABLE_MSG("Stage {}", u32(stage));
}

// Maps the primitive code to what one geometry invocation receives. Several codes share a mode: 2
// and 3 both give lines, and 4, 6 and 17 all give triangles. An empty result makes
// DefineEntryPoint add no input mode.
std::optional<spv::ExecutionMode> GeometryInput(u32 primitive) {
    switch (primitive) {
    case 1:
        return spv::ExecutionMode::InputPoints;
    case 2:
    case 3:
        return spv::ExecutionMode::InputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionMode::Triangles;
    case 10:
        return spv::ExecutionMode::InputLinesAdjacency;
    case 12:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        return std::nullopt;
    }
}

// Turns the tessellation state into three modes on the evaluation entry point: the domain, the
// spacing and the winding. The first two are table lookups whose index is checked beforehand.
void DefineTessEvalModes(EmitContext& ctx, Id main) {
    const auto& tes = ctx.runtime_info.sw.te_info;
    constexpr std::array primitives{spv::ExecutionMode::Isolines, spv::ExecutionMode::Triangles,
                                    spv::ExecutionMode::Quads};
    if (tes.tess_type >= primitives.size()) {
        UNREACHABLE_MSG("Tessellation primitive {}", "");
    }
    ctx.AddExecutionMode(main, primitives[tes.tess_type]);
    // Indexed by tess_partitioning: 0 and 1 both give equal spacing, 2 gives fractional odd and 3
    // gives fractional even. Entry 1 is the approximation that the warning below reports.
    constexpr std::array spacings{
        spv::ExecutionMode::SpacingEqual, spv::ExecutionMode::SpacingEqual,
        spv::ExecutionMode::SpacingFractionalOdd, spv::ExecutionMode::SpacingFractionalEven};
    if (tes.tess_partitioning >= spacings.size()) {
        UNREACHABLE_MSG("Tessellation spacing {}", "");
    }
    if (tes.tess_partitioning == 1) {
        LOG_WARNING("Render.Vulkan",
                    "Tessellation partitioning Pow2 has no Vulkan equivalent, falling back to "
                    "SpacingEqual");
    }
    ctx.AddExecutionMode(main, spacings[tes.tess_partitioning]);
    // Topology 3 selects counter-clockwise order; every other value falls to clockwise.
    ctx.AddExecutionMode(main, tes.tess_topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                      : spv::ExecutionMode::VertexOrderCw);
}

// Declares the stage's execution modes and then the entry point. It runs after the body has been
// emitted and reads the interface list as it stands, so interface variables have to be registered
// by then.
void DefineEntryPoint(EmitContext& ctx, Id main) {
    const Info& info = ctx.info;
    // The store mask has one bit per component, and bit 0 is the first. Depth is a single value,
    // so that bit alone decides.
    const bool writes_depth = (info.stores[size_t(IR::Attribute::Depth)] & 1) != 0;
    switch (ctx.l_stage) {
    case SwStage::Fragment:
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        // Discards are expressed as demotion to a helper invocation, which SPIR-V allows only with
        // this capability declared.
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        if (writes_depth) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        if (ctx.runtime_info.hw.fs_info.depth_before_shader()) {
            // With early fragment tests the depth test is done before the shader runs, so a depth
            // value written by the shader could not take effect. The combination is stopped here
            // instead of being silently ignored.
            ASSERT_MSG(!writes_depth, "DEPTH_BEFORE_SHADER enabled with depth exporting shader");
            ctx.AddExecutionMode(main, spv::ExecutionMode::EarlyFragmentTests);
        }
        break;
    case SwStage::TessellationControl: {
        ctx.AddCapability(spv::Capability::Tessellation);
        const auto& tcs = ctx.runtime_info.sw.tc_info;
        // An output count of 1 together with base 0 and equal strides is taken as a shader that
        // forwards its control points. The patch size then comes from the input: with
        // input_cp_count 3 and output_cp_count 1, OutputVertices is 3. If the strides differ, it
        // is 1.
        const bool pass_through = tcs.output_cp_base == 0 &&
                                  tcs.input_cp_stride == tcs.output_cp_stride &&
                                  tcs.output_cp_count == 1;
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             pass_through ? tcs.input_cp_count : tcs.output_cp_count);
        break;
    }
    case SwStage::TessellationEval:
        DefineTessEvalModes(ctx, main);
        break;
    case SwStage::Vertex:
        break;
    case SwStage::Geometry: {
        const auto& gs = ctx.runtime_info.hw.gs_info;
        if (const auto input = GeometryInput(gs.input_primitive)) {
            ctx.AddExecutionMode(main, *input);
        }
        // Indexed by the output primitive code: 0 points, 1 line strip, 2 triangle strip. Only the
        // first entry of out_primitives is consulted.
        constexpr std::array outputs{spv::ExecutionMode::OutputPoints,
                                     spv::ExecutionMode::OutputLineStrip,
                                     spv::ExecutionMode::OutputTriangleStrip};
        if (gs.out_primitives[0] >= outputs.size()) {
            UNREACHABLE_MSG("Unknown output primitive type {}", gs.out_primitives[0]);
        }
        ctx.AddExecutionMode(main, outputs[gs.out_primitives[0]]);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.max_output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        break;
    }
    case SwStage::Compute: {
        const auto& size = ctx.runtime_info.hw.cs_info.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", u32(ctx.l_stage));
    }
    ctx.AddEntryPoint(ExecutionModel(ctx.l_stage), main, "main",
                      std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
}

// Declares the capabilities and extensions the module needs, judged from the info record, the
// device profile and the stage. SPIR-V requires a capability for each gated feature the body uses,
// so an emitter that starts using a new one needs a matching condition here or in its own code.
void SetupCapabilities(EmitContext& ctx) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    using spv::Capability;
    // These are requested for every shader, whatever it uses, so the emitters can rely on them
    // without setting a flag in the info record.
    for (const Capability cap :
         {Capability::Image1D, Capability::Sampled1D, Capability::ImageQuery, Capability::Int8,
          Capability::Int16, Capability::Int64, Capability::StorageBuffer8BitAccess,
          Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(cap);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(Capability::Float64);
    }
    // Formatless reads and writes are declared for any shader with storage images, so an image
    // type may leave its format unknown. The LOD extension is added only where the profile reports
    // support.
    if (info.has_storage_images) {
        ctx.AddCapability(Capability::StorageImageExtendedFormats);
        ctx.AddCapability(Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(Capability::StorageImageWriteWithoutFormat);
        if (profile.support_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(Capability::ImageGatherExtended);
    }
    // Image and buffer atomics are paired with their own support flags. A shader that uses only
    // the buffer form on a device that supports only the image form declares nothing here.
    if ((info.uses_image_atomic_float_min_max && profile.support_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.support_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(Capability::GroupNonUniformShuffle);
    }
    if (info.uses_group_ballot) {
        ctx.AddCapability(Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        // Lack of support is not fatal: the module is still built without the capability, and the
        // warning is logged each time such a shader is emitted.
        if (profile.support_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(Capability::ShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    switch (ctx.l_stage) {
    case SwStage::Geometry:
        ctx.AddCapability(Capability::Geometry);
        break;
    case SwStage::Vertex:
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(Capability::DrawParameters);
        break;
    case SwStage::TessellationControl:
    case SwStage::TessellationEval:
        ctx.AddCapability(Capability::Tessellation);
        break;
    default:
        break;
    }
    using IR::Attribute;
    // Writing the layer or viewport index from a stage other than geometry needs the ShaderLayer
    // or ShaderViewportIndex capability. In a geometry shader the Geometry capability already
    // covers the layer, while the viewport index needs MultiViewport.
    const bool pre_raster = ctx.l_stage == SwStage::TessellationControl ||
                            ctx.l_stage == SwStage::TessellationEval ||
                            ctx.l_stage == SwStage::Vertex;
    if (pre_raster && info.Writes(Attribute::RenderTargetIndex)) {
        ctx.AddCapability(Capability::ShaderLayer);
    }
    if (pre_raster && info.Writes(Attribute::ViewportIndex)) {
        ctx.AddCapability(Capability::ShaderViewportIndex);
    }
    if (ctx.l_stage == SwStage::Geometry && info.Writes(Attribute::ViewportIndex)) {
        ctx.AddCapability(Capability::MultiViewport);
    }
    // Any component of the built-in needs the capability (v_mbcnt_hi reads
    // only the second).
    if (info.Reads(Attribute::SubgroupLtMask)) {
        ctx.AddCapability(Capability::GroupNonUniformBallot);
    }
    if (ctx.hw_stage == HwStage::fs) {
        const u32 addr = ctx.runtime_info.hw.fs_info.ps_input_addr;
        // The AMD extension wins when both are supported, so the KHR path counts as active only
        // without it. The extension choice further down follows the same precedence.
        const bool khr_barycentrics = !profile.support_explicit_vertex_parameter &&
                                      profile.support_fragment_shader_barycentric;
        // Any one of these makes the shader run per sample: a sample index already created in the
        // context, a load of its first component, bit 0 or 4 set in ps_input_addr, or a per-sample
        // barycentric load on the KHR path. For example, an address mask of 0x12 passes because
        // 0x12 & 0x11 is 0x10.
        if (ctx.sample_index.IsValid() || (info.loads[size_t(Attribute::SampleIndex)] & 1) ||
            (addr & 0x11) != 0 ||
            (khr_barycentrics && (info.loads[size_t(Attribute::BaryCoordSmoothSample)] & 1))) {
            ctx.AddCapability(Capability::SampleRateShading);
        }
        // In a fragment shader, reading the layer built-in is enabled by the Geometry capability,
        // even though no geometry code is present in this module.
        if (info.Reads(Attribute::RenderTargetIndex)) {
            ctx.AddCapability(Capability::Geometry);
        }
        if ((info.stores[size_t(Attribute::StencilRef)] & 1) && profile.support_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(Capability::StencilExportEXT);
        }
    }
    if (ctx.hw_stage == HwStage::fs) {
        if (profile.support_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.support_fragment_shader_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(Capability::FragmentBarycentricKHR);
            ctx.AddCapability(Capability::InterpolationFunction);
        }
    }
    if (info.uses_dma || ctx.CapturesMotion()) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(Capability::PhysicalStorageBufferAddresses);
    }
    const u32 shared_bits = u32(info.shared_types);
    // Clearing the lowest set bit leaves something only if at least two types are in use: 0b011 &
    // 0b010 is 0b010, while 0b010 & 0b001 is 0. A mask of 0 also gives 0. Explicit layout is what
    // allows differently typed blocks to alias the same workgroup memory.
    if ((shared_bits & (shared_bits - 1)) != 0 && profile.support_explicit_workgroup_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        // Each assertion reads as an implication: if the shader uses this kind of atomic, the
        // device must support it. Buffer and shared memory are checked apart because support can
        // differ, though both need the same capability.
        ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.support_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your "
                   "Vulkan instance does not advertise");
        ASSERT_MSG(!info.uses_shared_int64_atomics || profile.support_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        ctx.AddCapability(Capability::Int64Atomics);
    }
}

// ---- Float controls ------------------------------------------------------

enum class Once : u32 {
    // The enumerators index both ONCE_TEXTS and once_flags. A new one goes before Count, with its
    // text at the same position in the table; a text left out would shift the messages and leave a
    // null pointer at the end.
    Fp32DenormFlush,
    DenormModesDiffer,
    Fp16DenormFlush,
    Fp64DenormFlush,
    Fp16DenormPreserve,
    Fp64DenormPreserve,
    Fp32RoundToZero,
    RoundModesDiffer,
    Fp16RoundToZero,
    Fp64RoundToZero,
    Fp32InfNan,
    Fp16InfNan,
    Fp64InfNan,
    Count,
};
constexpr std::array<const char*, u32(Once::Count)> ONCE_TEXTS{
    "Float32 denorm flushing is not supported by the GPU",
    "Float32 and Float16/64 denorm modes are different but the GPU does not support that",
    "Float16 denorm flushing is not supported by the GPU",
    "Float64 denorm flushing is not supported by the GPU",
    "Float16 denorm preserving is not supported by the GPU",
    "Float64 denorm preserving is not supported by the GPU",
    "Float32 rounding to zero is not supported by the GPU",
    "Float32 and Float16/64 rounding modes are different but the GPU does not support that",
    "Float16 rounding to zero is not supported by the GPU",
    "Float64 rounding to zero is not supported by the GPU",
    "Float32 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float16 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float64 signed zero/inf/nan preserve mode is not supported by the GPU",
};
// Shared by all shaders emitted in the process, so a message shown for one shader is not repeated
// for the next.
std::array<std::atomic_flag, u32(Once::Count)> once_flags{};

void WarnOnce(Once which) {
    // test_and_set returns the previous state in one atomic step, so when several threads hit the
    // same condition, exactly one of them sees false and logs.
    if (!once_flags[u32(which)].test_and_set()) {
        LOG_WARNING("Render.Vulkan", "{}", ONCE_TEXTS[u32(which)]);
    }
}

// Adds the capability and the mode for one width when supported, else warns.
void ModeOrWarn(EmitContext& ctx, Id main, bool supported, spv::Capability cap,
                spv::ExecutionMode mode, u32 width, Once warning) {
    if (supported) {
        ctx.AddCapability(cap);
        ctx.AddExecutionMode(main, mode, width);
    } else {
        WarnOnce(warning);
    }
}

// Declares how denormals are treated, first for 32-bit floats and then, if the shader uses 16-bit
// or 64-bit floats, for those two widths, which share a single mode value.
void SetupDenormFlushMode(EmitContext& ctx, Id main) {
    const Profile& p = ctx.profile;
    const u32 mode32 = ctx.runtime_info.Fp32Denorm();
    if (mode32 == 0) {
        ModeOrWarn(ctx, main, p.support_fp32_denorm_flush, spv::Capability::DenormFlushToZero,
                   spv::ExecutionMode::DenormFlushToZero, 32, Once::Fp32DenormFlush);
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown FP denorm mode {}", mode32);
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const u32 mode = ctx.runtime_info.Fp16_64Denorm();
    // Without separate control the widths cannot be given different modes. If the 32-bit mode is 0
    // and the other is 3, the 32-bit declaration above stays, the rest is skipped and a warning is
    // logged once.
    if (mode != mode32 && !p.support_separate_denorm_behavior) {
        WarnOnce(Once::DenormModesDiffer);
        return;
    }
    if (mode == 3) {
        ModeOrWarn(ctx, main, p.support_fp16_denorm_preserve, spv::Capability::DenormPreserve,
                   spv::ExecutionMode::DenormPreserve, 16, Once::Fp16DenormPreserve);
        ModeOrWarn(ctx, main, p.support_fp64_denorm_preserve, spv::Capability::DenormPreserve,
                   spv::ExecutionMode::DenormPreserve, 64, Once::Fp64DenormPreserve);
    } else if (mode == 0) {
        ModeOrWarn(ctx, main, p.support_fp16_denorm_flush, spv::Capability::DenormFlushToZero,
                   spv::ExecutionMode::DenormFlushToZero, 16, Once::Fp16DenormFlush);
        ModeOrWarn(ctx, main, p.support_fp64_denorm_flush, spv::Capability::DenormFlushToZero,
                   spv::ExecutionMode::DenormFlushToZero, 64, Once::Fp64DenormFlush);
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}", mode);
    }
}

// Indexed by the rounding mode value. The lookup has no bound check, so the mode has to be below
// 4.
constexpr std::array<const char*, 4> ROUND_NAMES{"NearestEven", "PlusInf", "MinInf", "ToZero"};

// Mode 3, rounding toward zero, is the one mode that gets declared. Mode 0 adds nothing to the
// module, and 1 and 2 are logged and otherwise ignored.
void SetupRoundingMode(EmitContext& ctx, Id main) {
    const Profile& p = ctx.profile;
    const u32 mode32 = ctx.runtime_info.Fp32Round();
    if (mode32 == 3) {
        ModeOrWarn(ctx, main, p.support_fp32_round_to_zero, spv::Capability::RoundingModeRTZ,
                   spv::ExecutionMode::RoundingModeRTZ, 32, Once::Fp32RoundToZero);
    } else if (mode32 != 0) {
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}", ROUND_NAMES[mode32]);
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const u32 mode = ctx.runtime_info.Fp16_64Round();
    // As with denormals, a differing mode that the device cannot apply separately is dropped: the
    // 32-bit setting stays and the narrower and wider types get no rounding declaration.
    if (mode != mode32 && !p.support_separate_rounding_mode) {
        WarnOnce(Once::RoundModesDiffer);
        return;
    }
    if (mode == 3) {
        if (ctx.info.uses_fp16) {
            ModeOrWarn(ctx, main, p.support_fp16_round_to_zero, spv::Capability::RoundingModeRTZ,
                       spv::ExecutionMode::RoundingModeRTZ, 16, Once::Fp16RoundToZero);
        }
        if (ctx.info.uses_fp64) {
            ModeOrWarn(ctx, main, p.support_fp64_round_to_zero, spv::Capability::RoundingModeRTZ,
                       spv::ExecutionMode::RoundingModeRTZ, 64, Once::Fp64RoundToZero);
        }
    } else if (mode != 0) {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", mode);
    }
}

void SetupInfNanPreserveMode(EmitContext& ctx, Id main) {
    const Profile& p = ctx.profile;
    // The capability is shared by all widths, so support for any one of them is enough to declare
    // it. The execution mode is then added per width and only where that width is supported.
    if (p.support_fp16_signed_zero_nan_preserve || p.support_fp32_signed_zero_nan_preserve ||
        p.support_fp64_signed_zero_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    const auto mode = [&](bool supported, u32 width, Once warning) {
        if (supported) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, width);
        } else {
            WarnOnce(warning);
        }
    };
    // The 32-bit width is handled without a usage test, while the 16-bit and 64-bit widths are
    // handled only if the shader uses them, so unused types cause no warning.
    mode(p.support_fp32_signed_zero_nan_preserve, 32, Once::Fp32InfNan);
    if (ctx.info.uses_fp16) {
        mode(p.support_fp16_signed_zero_nan_preserve, 16, Once::Fp16InfNan);
    }
    if (ctx.info.uses_fp64) {
        mode(p.support_fp64_signed_zero_nan_preserve, 64, Once::Fp64InfNan);
    }
}

// ---- Structured walk -----------------------------------------------------

void Traverse(EmitContext& ctx, const IR::Program& program) {
    // Set while the most recently emitted block still lacks a terminator, and null otherwise.
    IR::Block* current_block = nullptr;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        using Type = IR::AbstractSyntaxNode::Type;
        const auto label = [](const IR::Block* block) { return Id{block->definition}; };
        switch (node.type) {
        case Type::Block: {
            IR::Block* const block = node.data.block;
            // Two Block nodes in a row mean fallthrough, which SPIR-V does not have, so the open
            // block gets an explicit branch to the next one before the new label starts.
            if (current_block) {
                ctx.OpBranch(label(block));
            }
            current_block = block;
            ctx.AddLabel(label(block));
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // An emitter may open further labels inside this block, for instance to wrap an access
            // in a condition. The block control leaves from is then not the one it started with,
            // and phis have to name the former as predecessor, so it is recorded here for
            // PatchPhiNodes.
            ctx.BlockLastLabel(label(block)) = ctx.last_label;
            // Skips the reset at the end of the loop, since this block still waits for its
            // terminator.
            continue;
        }
        case Type::If:
            // SPIR-V wants the merge instruction directly before the branch that ends the header.
            // There is no else part: a false condition goes straight to the merge block.
            ctx.OpSelectionMerge(label(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), label(node.data.if_node.body),
                                    label(node.data.if_node.merge));
            break;
        case Type::EndIf:
            // If the body ended in a return or a break, its last block is already terminated, and
            // another branch here would make the module invalid.
            if (current_block) {
                ctx.OpBranch(label(node.data.end_if.merge));
            }
            break;
        case Type::Loop:
            // The block that ends here becomes the loop header. It declares the merge and continue
            // targets, then jumps to the body without a condition; leaving the loop is up to
            // Repeat and Break nodes.
            ctx.OpLoopMerge(label(node.data.loop.merge), label(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label(node.data.loop.body));
            break;
        case Type::Repeat:
            // Closes the loop: a true condition takes the back edge to the header, a false one
            // leaves through the merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    label(node.data.repeat.loop_header),
                                    label(node.data.repeat.merge));
            break;
        case Type::Break:
            // A true condition leaves the loop; a false one goes on at the skip block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    label(node.data.break_node.merge),
                                    label(node.data.break_node.skip));
            break;
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        // Each node that gets here has left no block open, so the next Block node must not add a
        // branch of its own.
        current_block = nullptr;
    }
}

// Fills the phis' values once every instruction has its id; phis stand at
// the heads of their blocks, in block order.
void PatchPhiNodes(EmitContext& ctx, const IR::Program& program) {
    // State kept between calls of the patcher: next counts the phis already started, and phi is
    // the one whose arguments are being filled in.
    struct Walk {
        EmitContext& ctx;
        boost::container::small_vector<IR::Inst*, 16> phis;
        size_t next = 0;
        IR::Inst* phi = nullptr;
    } walk{ctx, {}};
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            // Phis come first in a block, so the scan can stop at the first other instruction.
            if (inst.GetOpcode() != IR::Opcode::Phi) {
                break;
            }
            walk.phis.push_back(&inst);
        }
    }
    if (walk.phis.empty()) {
        return;
    }
    // One pointer captured: the patcher stays within the function object.
    ctx.PatchDeferredPhi([w = &walk](size_t index, Id block_label) -> std::pair<Id, Id> {
        // Argument index 0 marks the start of another phi. With a two-argument phi followed by a
        // three-argument one, the indices run 0, 1, 0, 1, 2, and next becomes 1, then 2. This
        // works only if the deferred phis are visited in the order collected above, each with at
        // least one argument.
        if (index == 0) {
            ASSERT(w->next < w->phis.size());
            w->phi = w->phis[w->next++];
        }
        // The label stored by EmitPhi is where the predecessor starts. It is swapped for the label
        // where that block ends, as noted during the walk.
        return {w->ctx.Def(w->phi->Arg(index)), w->ctx.BlockLastLabel(block_label)};
    });
}

} // namespace

// Reserves a phi with its type and predecessor labels but without values. A loop phi can refer to
// a value computed further down, which has no id yet; PatchPhiNodes supplies the values later. The
// predecessor order must match the argument order, because the patcher looks arguments up by the
// same index.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args = inst->NumArgs();
    boost::container::small_vector<Id, 32> blocks;
    blocks.reserve(num_args);
    for (size_t i = 0; i < num_args; ++i) {
        blocks.push_back(Id{inst->PhiBlock(i)->definition});
    }
    Id type{};
    switch (inst->Type()) {
    case IR::Type::U1:
        type = ctx.bool_id;
        break;
    case IR::Type::U32:
        type = ctx.U32[1];
        break;
    case IR::Type::U64:
        type = ctx.U64;
        break;
    case IR::Type::F32:
        type = ctx.F32[1];
        break;
    case IR::Type::U32x2:
        type = ctx.U32[2];
        break;
    case IR::Type::U32x3:
        type = ctx.U32[3];
        break;
    case IR::Type::U32x4:
        type = ctx.U32[4];
        break;
    default:
        UNREACHABLE_MSG("Phi node type {}", inst->Type());
    }
    return ctx.DeferredOpPhi(type, std::span<const Id>(blocks.data(), blocks.size()));
}

// The opcode table demands an emitter for this opcode, but it produces no code.
void EmitVoid(EmitContext&) {
}

// Emits no instruction: the opcode takes over the id of its operand. The operand must therefore
// have been emitted already, which the assertion checks.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.IsValid(), "Forward identity declaration");
    return id;
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return EmitConditionRef(ctx, value);
}

// Register and goto variable accesses have to be gone from the program before emission. Their
// opcodes are still in the table and need a function to link to, and reaching one is a fatal stop.
#define REGISTER_STUB(name)                                                                        \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
REGISTER_STUB(GetScc)
REGISTER_STUB(GetExec)
REGISTER_STUB(GetVcc)
REGISTER_STUB(GetVccLo)
REGISTER_STUB(GetVccHi)
REGISTER_STUB(GetM0)
REGISTER_STUB(SetScc)
REGISTER_STUB(SetExec)
REGISTER_STUB(SetVcc)
REGISTER_STUB(SetVccLo)
REGISTER_STUB(SetVccHi)
REGISTER_STUB(SetM0)
REGISTER_STUB(GetScalarRegister)
REGISTER_STUB(SetScalarRegister)
REGISTER_STUB(GetVectorRegister)
REGISTER_STUB(SetVectorRegister)
REGISTER_STUB(GetVirtualRegister)
REGISTER_STUB(SetVirtualRegister)
REGISTER_STUB(GetGotoVariable)
REGISTER_STUB(SetGotoVariable)
#undef REGISTER_STUB

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings) {
    ASSERT_MSG(program.info != nullptr, "Program without an information record");
    EmitContext ctx{profile, runtime_info, *program.info, bindings};
    const Id main_type = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, main_type);
    // Notes the next free id before the labels are allocated, so that the block labels form a run
    // starting at this value. No other id may be allocated between here and the end of the loop.
    ctx.first_block_label = Id{ctx.Bound()};
    for (IR::Block* const block : program.blocks) {
        // All labels exist before any code is emitted, because branches, merge instructions and
        // phis name blocks that come later in the walk.
        block->definition = ctx.OpLabel().value;
    }
    // One slot per block, filled by Traverse as each block is finished and read back when the phis
    // are patched.
    ctx.block_last_labels.assign(program.blocks.size(), Id{});
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    DefineEntryPoint(ctx, main);
    SetupCapabilities(ctx);
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, main);
    SetupRoundingMode(ctx, main);
    SetupInfNanPreserveMode(ctx, main);
    // Has to follow the walk, when every phi argument has its id and every predecessor its final
    // label, and precede assembly, which needs the phis complete.
    PatchPhiNodes(ctx, program);
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
