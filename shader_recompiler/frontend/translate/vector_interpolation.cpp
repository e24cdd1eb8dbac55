// Fragment inputs: V_INTERP_P1/P2 either collapse into one read that the
// host interpolates, or compute the interpolation from the three vertices'
// values; V_INTERP_MOV reads a vertex's raw value. A parameter read both
// ways is one variable of per-vertex values where the device has them.

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

// Interpolation kinds and sampling points as fs_interpolation stores them.
enum InterpKind : u8 { Smooth = 1, NoPerspective = 2, PerVertex = 3, Flat = 4 };
// Center is 0, the same value PlanInterpolation stores as the sampling of flat and per-vertex
// reads, which have no sampling point of their own.
enum InterpSampling : u8 { Center = 0, Centroid = 5, Sample = 6 };

// The fragment flag word's per-vertex request and clip-distance emulation.
constexpr u32 PerVertexInterpBit = 21;
constexpr u32 ClipDistanceEmulationBit = 18;

// Rows are picked by InputDesc::DefaultIndex and columns by the channel. Row 1, for instance,
// gives 0.0 for channels 0 to 2 and 1.0 for channel 3.
constexpr std::array<std::array<f32, 4>, 4> DefaultValTable{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// Ties a barycentric attribute held in a VGPR to the qualifier the host variable needs to give the
// same interpolation. PlanInterpolation and V_INTERP_P2_F32 both search this table, so they agree
// on what a given register asks for.
struct BaryQualifier {
    Attribute attribute;
    InterpKind kind;
    InterpSampling sampling;
};
// The pull-model attribute has no qualifier of its own and shares that of the smooth centre one,
// so reads through the two do not count as mixed.
constexpr std::array BaryQualifiers{
    BaryQualifier{Attribute::BaryCoordNoPersp, NoPerspective, Center},
    BaryQualifier{Attribute::BaryCoordNoPerspCentroid, NoPerspective, Centroid},
    BaryQualifier{Attribute::BaryCoordNoPerspSample, NoPerspective, Sample},
    BaryQualifier{Attribute::BaryCoordSmooth, Smooth, Center},
    BaryQualifier{Attribute::BaryCoordSmoothCentroid, Smooth, Centroid},
    BaryQualifier{Attribute::BaryCoordSmoothSample, Smooth, Sample},
    BaryQualifier{Attribute::BaryCoordPullModel, Smooth, Center},
};

// One input's description word.
struct InputDesc {
    // Bits 0 to 4 are the parameter location, bit 5 the default flag, bit 6 the flat flag and bits
    // 7 to 8 the default row. With raw = 0x120, bit 5 is set, bit 6 is clear and the row is 2, so
    // the input reads as the constant {1, 1, 1, 0}. With both flags set UsesDefault is false, and
    // the input is still read as an attribute.
    u16 raw;
    bool DefaultValue() const { return (raw >> 5) & 1; }
    bool IsFlat() const { return (raw >> 6) & 1; }
    u32 DefaultIndex() const { return (raw >> 7) & 3; }
    bool UsesDefault() const { return DefaultValue() && !IsFlat(); }
};

struct InterpOperands {
    u32 attr;
    u32 chan;
    Attribute param;
};

// Shared decoding for the three interpolation opcodes. The parameter is found by counting up from
// Param0, so the Param attributes must stay consecutive in the enum.
InterpOperands Operands(const GcnInst& inst) {
    const u32 attr = static_cast<u32>(inst.control.vintrp.attr);
    // Inputs and their qualifiers are described for 32 attributes only.
    ASSERT_MSG(attr < 32, "Interpolated attribute {} out of range", attr);
    return {attr, static_cast<u32>(inst.control.vintrp.chan),
            static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + attr)};
}

// Per-vertex values served through an auxiliary geometry stage: only for
// the smooth-centre barycentrics and without clip-distance emulation.
bool CanPerVertexInterp(const Profile& profile, const RuntimeInfo& runtime_info) {
    const FragmentRuntimeInfo& fs = runtime_info.hw.fs_info;
    // The two masks together cover bits 0 and 2 to 6. Bit 1 is left out because it is the one
    // barycentric the fallback accepts: 0x02 gives 0 here and passes, 0x03 gives 1 and fails.
    const u32 other_barycentrics = (fs.ps_input_addr & 1) | (fs.ps_input_addr & 0x7C);
    return ((fs.flags >> PerVertexInterpBit) & 1) != 0 &&
           !profile.supports_amd_shader_explicit_vertex_parameter() &&
           !profile.supports_fragment_shader_barycentric() && other_barycentrics == 0 &&
           ((fs.flags >> ClipDistanceEmulationBit) & 1) == 0;
}

// Where the device gives the three vertices' values of an input.
bool HasVertexValues(const Profile& profile, const RuntimeInfo& runtime_info) {
    // Either device extension is enough; the fallback is only reached when both are absent, since
    // CanPerVertexInterp itself requires that.
    return profile.supports_amd_shader_explicit_vertex_parameter() ||
           profile.supports_fragment_shader_barycentric() ||
           CanPerVertexInterp(profile, runtime_info);
}

// Per-vertex reads all carry sampling 0, so two of them match, while smooth centre and smooth
// centroid differ and make the parameter mixed.
bool SameQualifier(InputInterpolation a, InputInterpolation b) {
    return a.kind == b.kind && a.sampling == b.sampling;
}

} // namespace

// Looks over the whole instruction list before translation, because the first read of a parameter
// must already know about a later, conflicting one. It fills interp_from_vertices and
// shared_qualifier, which the V_INTERP handlers consult, and reads vgpr_to_interp, which therefore
// has to be set up first.
void Translator::PlanInterpolation(std::span<const GcnInst> insts) {
    if (runtime_info.hw_stage != HwStage::fs) {
        return;
    }
    const FragmentRuntimeInfo& fs = runtime_info.hw.fs_info;
    const bool vertex_values = HasVertexValues(profile, runtime_info);
    // Inputs meet in one variable per parameter, except with the per-vertex
    // fallback, which gives every input a location of its own.
    const bool by_input = CanPerVertexInterp(profile, runtime_info);
    // Two inputs can name the same location. If attributes 0 and 3 both have location 2, their
    // reads meet under key 2, and a conflict between them affects both.
    const auto key_of = [&](u32 attr) { return by_input ? attr : u32(fs.inputs[attr] & 0x1F); };
    // The qualifier each read asks for; an interpolated one first, so that
    // without vertex values the interpolated reads keep theirs.
    std::array<std::optional<InputInterpolation>, 32> first{};
    std::array<bool, 32> mixed{};
    for (const GcnInst& inst : insts) {
        if (inst.category != InstCategory::VectorInterpolation) {
            continue;
        }
        const u32 attr = static_cast<u32>(inst.control.vintrp.attr);
        // Skipped here to keep the 32-entry arrays in bounds; Operands raises the error when the
        // instruction is translated.
        if (attr >= 32) {
            continue;
        }
        const InputDesc input{fs.inputs[attr]};
        if (input.UsesDefault()) {
            continue; // a constant, no variable
        }
        std::optional<InputInterpolation> wanted;
        // P1 is not examined, because the P2 that completes the interpolation states the same
        // request. P2 on a flat input is left out too, since its handler asserts against it.
        if (inst.opcode == Opcode::V_INTERP_MOV_F32) {
            wanted = InputInterpolation{vertex_values ? PerVertex : Flat, 0};
        } else if (inst.opcode == Opcode::V_INTERP_P2_F32 && !input.IsFlat()) {
            if (profile.manual_interpolation()) {
                wanted = InputInterpolation{PerVertex, 0};
            } else if (const u32 vgpr = inst.src[0].code; vgpr < vgpr_to_interp.size()) {
                const auto it = std::find_if(
                    BaryQualifiers.begin(), BaryQualifiers.end(),
                    [&](const BaryQualifier& q) { return q.attribute == vgpr_to_interp[vgpr]; });
                // A register without a known barycentric adds no request here; V_INTERP_P2_F32
                // reports it.
                if (it != BaryQualifiers.end()) {
                    wanted = InputInterpolation{it->kind, it->sampling};
                }
            }
        }
        if (!wanted) {
            continue;
        }
        const u32 key = key_of(attr);
        if (!first[key]) {
            first[key] = wanted;
        } else if (!SameQualifier(*first[key], *wanted)) {
            mixed[key] = true;
            // A flat request gives way to the first interpolated one, and later ones do not
            // replace that. Flat, then smooth centre, then smooth centroid ends as smooth centre.
            // Flat only occurs without vertex values, so this has no effect otherwise.
            if (first[key]->kind == Flat) {
                first[key] = wanted;
            }
        }
    }
    // Conflicts were recorded by key, but the handlers look up by attribute, so the result is
    // copied to each attribute that maps to a mixed key.
    for (u32 attr = 0; attr < 32; ++attr) {
        const u32 key = key_of(attr);
        if (!mixed[key]) {
            continue;
        }
        // With vertex values a mixed parameter is declared per-vertex and P1/P2 do the arithmetic.
        // Without them all its reads must settle on one qualifier.
        if (vertex_values) {
            interp_from_vertices[attr] = true;
        } else {
            shared_qualifier[attr] = first[key];
        }
    }
    if (std::find(mixed.begin(), mixed.end(), true) != mixed.end() && !vertex_values) {
        LOG_WARNING("Render.Recompiler",
                    "Shader {:#x} reads a fragment parameter in more than one way; without "
                    "per-vertex values on this draw every read of it is interpolated",
                    info.pgm_hash);
    }
}

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    const InterpOperands op = Operands(inst);
    const InputDesc input{runtime_info.hw.fs_info.inputs[op.attr]};
    const bool manual = profile.manual_interpolation() || interp_from_vertices[op.attr];
    // When the host interpolates, P1 emits nothing and P2 writes the finished value. A default
    // input is likewise left to P2, which writes the constant.
    if (!manual || input.UsesDefault()) {
        return;
    }
    const IR::F32 p0 = ir.GetAttribute(op.param, op.chan, 0);
    const IR::F32 p1 = ir.GetAttribute(op.param, op.chan, 1);
    const IR::F32 i = GetSrcF32(inst.src[0]);
    // First half of p0 + i * (p1 - p0) + j * (p2 - p0). With p0 = 2, p1 = 4 and i = 0.25 the
    // register now holds 2.5.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(IR::F32{ir.FPSub(p1, p0)}, i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const InterpOperands op = Operands(inst);
    const InputDesc input{runtime_info.hw.fs_info.inputs[op.attr]};
    if (input.UsesDefault()) {
        SetDst(inst.dst[0], ir.Imm32(DefaultValTable[input.DefaultIndex()][op.chan]));
        return;
    }
    // A flat input is read with V_INTERP_MOV_F32.
    ASSERT(!input.IsFlat());
    InputInterpolation& qualifier = info.fs_interpolation[op.attr];
    // This condition must match the one in P1, since the sum below starts from what P1 left in the
    // destination.
    if (profile.manual_interpolation() || interp_from_vertices[op.attr]) {
        const IR::F32 p0 = ir.GetAttribute(op.param, op.chan, 0);
        const IR::F32 p2 = ir.GetAttribute(op.param, op.chan, 2);
        const IR::F32 j = GetSrcF32(inst.src[0]);
        // The destination is also an input: it holds P1's partial result. Continuing with 2.5, p2
        // = 10 and j = 0.5, the final value is 2.5 + 0.5 * 8 = 6.5.
        const IR::F32 prev = GetSrcF32(inst.dst[0]);
        SetDst(inst.dst[0], IR::F32{ir.FPFma(IR::F32{ir.FPSub(p2, p0)}, j, prev)});
        qualifier.kind = PerVertex;
        return;
    }
    const u32 vgpr = inst.src[0].code;
    // The range check keeps the lookup inside vgpr_to_interp; a register past its end yields a
    // value-initialised attribute.
    const Attribute bary = vgpr < vgpr_to_interp.size() ? vgpr_to_interp[vgpr] : Attribute{};
    const auto it = std::find_if(BaryQualifiers.begin(), BaryQualifiers.end(),
                                 [&](const BaryQualifier& q) { return q.attribute == bary; });
    if (it == BaryQualifiers.end()) {
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(bary));
    }
    // A qualifier agreed for a mixed parameter overrides the one this register asks for, so inputs
    // sharing a variable do not declare it differently.
    qualifier = shared_qualifier[op.attr].value_or(
        InputInterpolation{static_cast<u8>(it->kind), static_cast<u8>(it->sampling)});
    SetDst(inst.dst[0], ir.GetAttribute(op.param, op.chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const InterpOperands op = Operands(inst);
    const InputDesc input{runtime_info.hw.fs_info.inputs[op.attr]};
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    constexpr u32 SelectP0 = 2;
    const bool per_vertex = HasVertexValues(profile, runtime_info);
    InputInterpolation& qualifier = info.fs_interpolation[op.attr];
    if (!per_vertex) {
        // P10 and P20 of an input that is not flat need per-vertex values.
        ASSERT(selector == SelectP0 || input.IsFlat());
        // Flat unless the parameter is also interpolated elsewhere; then this read takes the
        // shared qualifier and receives the interpolated value.
        qualifier = shared_qualifier[op.attr].value_or(InputInterpolation{Flat, 0});
        SetDst(inst.dst[0], ir.GetAttribute(op.param, op.chan, 0));
        return;
    }
    qualifier.kind = PerVertex;
    // Selectors 0, 1 and 2 mean P10, P20 and P0, so the rotation picks vertices 1, 2 and 0.
    const IR::F32 v = ir.GetAttribute(op.param, op.chan, (selector + 1) % 3);
    const bool default_and_flat = input.DefaultValue() && input.IsFlat();
    // P10 and P20 are differences from vertex 0: values 2 and 5 at vertices 0 and 1 give P10 = 3.
    // An input with both the default and flat bits set gets the selected vertex's value without
    // the subtraction.
    if (selector != SelectP0 && !default_and_flat) {
        SetDst(inst.dst[0], IR::F32{ir.FPSub(v, ir.GetAttribute(op.param, op.chan, 0))});
    } else {
        SetDst(inst.dst[0], v);
    }
}

} // namespace Shader::Gcn
