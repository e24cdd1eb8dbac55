// EXP: colour, depth, position and parameter results handed to the fixed
// function hardware, written as IR output attributes.

#include <array>
#include <bit>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/position_export.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;
using IR::Attribute;

// Export targets fall into ranges: below 8 is a colour target, 8 is depth, 12 to 15 are positions,
// and other numbers are written as plain attributes. The raw number is also cast to IR::Attribute,
// so the two numberings have to agree.
constexpr u32 TargetDepth = 8;
constexpr u32 TargetPosition0 = 12;
constexpr u32 TargetPosition3 = 15;
// Held as a bit pattern and bit-cast where it is subtracted, which fixes the exact float.
constexpr u32 Export8BitBias = 0x37039605; // 0.002 / 255

// Packing of a colour or depth export.
enum ExportFormat : u32 {
    Zero = 0,
    R32 = 1,
    GR32 = 2,
    AR32 = 3,
    Fp16 = 4,
    Unorm16 = 5,
    Snorm16 = 6,
    Uint16 = 7,
    Sint16 = 8,
    ABGR32 = 9,
};

// One render target's description in the fragment runtime information.
struct ColorBuffer {
    ColorTargetFormat target;
    AmdGpu::DataFormat DataFormat() const { return AmdGpu::DataFormat(target.DataFormat()); }
    NumberFormat NumFormat() const { return NumberFormat(target.NumberFormat()); }
    AmdGpu::NumberConversion Conversion() const {
        return AmdGpu::NumberConversion(target.Conversion());
    }
    u32 Format() const { return target.ExportFormat(); }
    u32 Swizzle(u32 i) const { return target.Swizzle(i); }
};

// Gives Unpack2x16 the number format for reading a pair of halves. Zero and the 32-bit formats are
// not in the table, so a compressed export that uses one of them ends in UNREACHABLE.
NumberFormat NumberFormatCompressed(u32 format) {
    constexpr std::array<std::pair<u32, NumberFormat>, 5> Table{{
        {Fp16, NumberFormat::Float},
        {Unorm16, NumberFormat::Unorm},
        {Snorm16, NumberFormat::Snorm},
        {Uint16, NumberFormat::Uint},
        {Sint16, NumberFormat::Sint},
    }};
    for (const auto& [key, nf] : Table) {
        if (key == format) {
            return nf;
        }
    }
    UNREACHABLE_MSG("Unimplemented compressed export format {}", format);
}

// Drops the channels that a 32-bit format does not carry. AR32 keeps bits 0 and 3, so a mask of
// 0xF becomes 0x9 and the values still come from sources 0 and 3, with no repacking.
u32 MaskFromExportFormat(u32 mask, u32 format) {
    switch (format) {
    case R32:
        return mask & 1;
    case GR32:
        return mask & 3;
    case AR32:
        return mask & 9;
    case ABGR32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", format);
    }
}

// Integer targets must stay excluded: their exported bits are merely typed as F32, and a float
// subtraction would corrupt them.
bool Needs8BitBias(const Profile& profile, const ColorBuffer& cb) {
    using AmdGpu::DataFormat;
    const NumberFormat nf = cb.NumFormat();
    const DataFormat df = cb.DataFormat();
    return profile.needs_8bit_export_bias() &&
           (nf == NumberFormat::Unorm || nf == NumberFormat::Snorm || nf == NumberFormat::Srgb) &&
           (df == DataFormat::Format8 || df == DataFormat::Format8_8 ||
            df == DataFormat::Format8_8_8_8);
}

// Up to four exported components, absent ones empty.
using ExportValues = std::array<std::optional<IR::F32>, 4>;

// A compressed depth export's second pair carries the sample mask only.
ExportValues GatherExport(IR::IREmitter& ir, const GcnInst& inst, u32 format, u32 mask,
                          bool depth) {
    // A component that is not exported stays empty, and the callers skip it instead of writing a
    // zero.
    ExportValues c{};
    const u32 en = static_cast<u32>(inst.control.exp.en);
    if (inst.control.exp.compr) {
        const NumberFormat nf = NumberFormatCompressed(format);
        // One register holds two 16-bit channels, so source 0 feeds components 0 and 1 and source
        // 1 feeds 2 and 3. The lower enable bit of a pair decides for both: en = 0x5 unpacks both
        // pairs, en = 0x3 just the first.
        for (u32 pair = 0; pair < 2; ++pair) {
            if (!((en >> (2 * pair)) & 1)) {
                continue;
            }
            const IR::Value halves = ir.Unpack2x16(
                nf, ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(inst.src[pair].code)));
            c[2 * pair] = IR::F32{ir.CompositeExtract(halves, 0)};
            if (!depth || pair == 0) {
                c[2 * pair + 1] = IR::F32{ir.CompositeExtract(halves, 1)};
            }
        }
        return c;
    }
    // Four 16-bit floats from 32-bit sources carry every enabled channel;
    // the 16-bit target rounds them as it stores them.
    const bool halves = format == Fp16 && !depth;
    const u32 m = halves ? mask : MaskFromExportFormat(mask, format);
    for (u32 j = 0; j < 4; ++j) {
        if ((m >> j) & 1) {
            c[j] = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[j].code));
        }
    }
    return c;
}

} // namespace

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const u32 rt = static_cast<u32>(inst.control.exp.target);
    // Recorded before the early return, so the mask also names a target whose export writes
    // nothing. EmitExport passes targets below 8 here, which keeps the shifted bit inside the u8.
    info.mrt_mask |= static_cast<u8>(1u << rt);
    const FragmentRuntimeInfo& fs = runtime_info.hw.fs_info;
    const bool dual_source_mrt1 = (fs.flags >> 17) & 1;
    // With dual-source blending, export 1 is a second input to the blend of target 0. It is
    // therefore packed and converted by the description of buffer 0, yet still written to
    // attribute 1.
    const ColorBuffer cb{fs.color_buffers[rt == 1 && dual_source_mrt1 ? 0 : rt]};
    const u32 en = static_cast<u32>(inst.control.exp.en);
    if (cb.Format() == Zero || en == 0) {
        return;
    }
    const ExportValues c = GatherExport(ir, inst, cb.Format(), en, false);
    const bool bias = Needs8BitBias(profile, cb);
    const auto target = static_cast<Attribute>(rt);
    for (u32 i = 0; i < 4; ++i) {
        const u32 s = cb.Swizzle(i);
        // A selector of 4 to 7 names exported component 0 to 3, and a lower one keeps component i.
        // With s = 6, output i takes c[2]. The selector must not exceed 7, as c has four entries.
        const std::optional<IR::F32>& value = c[s < 4 ? i : s - 4];
        if (!value) {
            continue;
        }
        IR::F32 v = IR::ApplyWriteNumberConversion(ir, *value, cb.Conversion());
        if (bias) {
            // Subtracted after the number conversion, so that it acts on the value that is stored.
            v = IR::F32{ir.FPSub(v, ir.Imm32(std::bit_cast<f32>(Export8BitBias)))};
        }
        ir.SetAttribute(target, v, i);
    }
}

// The depth format sits in flag bits 3:0 and the channel mask in bits 15:12. A channel of an
// uncompressed export has to be enabled by both that mask and the instruction.
void Translator::ExportDepth(const GcnInst& inst) {
    const u32 en = static_cast<u32>(inst.control.exp.en);
    if (en == 0) {
        return;
    }
    const u32 flags = runtime_info.hw.fs_info.flags;
    const u32 z_format = flags & 0xF;
    const u32 mrtz_mask = (flags >> 12) & 0xF;
    const ExportValues c = GatherExport(ir, inst, z_format, mrtz_mask & en, true);
    // Indexed by exported component. Unlike a colour target, where the components share one
    // attribute, these go to separate attributes at index 0.
    constexpr std::array<Attribute, 4> Targets{Attribute::Depth, Attribute::StencilRef,
                                               Attribute::SampleMask, Attribute::Null};
    for (u32 j = 0; j < 4; ++j) {
        if (c[j]) {
            ir.SetAttribute(Targets[j], *c[j], 0);
        }
    }
}

void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    // Ends the invocations whose exec bit is clear. This precedes the dispatch on the target, so
    // it also takes effect when the export itself enables no channel and returns early.
    if (info.hw_stage == HwStage::fs && exp.vm) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    const u32 target = static_cast<u32>(exp.target);
    if (target < TargetDepth) {
        return ExportRenderTarget(inst);
    }
    if (target == TargetDepth) {
        return ExportDepth(inst);
    }
    // Colour and depth exports have returned by now, so this concerns positions, parameters and
    // the remaining targets.
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");
    const bool tess =
        info.sw_stage == SwStage::Vertex && runtime_info.sw.vs_info.tess_emulated_primitive;
    const auto attribute = static_cast<Attribute>(target);
    for (u32 i = 0; i < 4; ++i) {
        if (!((exp.en >> i) & 1)) {
            continue;
        }
        const IR::F32 value =
            ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        // Positions go through ExportPosition, which also receives the vertex runtime information
        // and the tessellation flag; other targets are stored unchanged.
        if (target >= TargetPosition0 && target <= TargetPosition3) {
            IR::ExportPosition(ir, runtime_info.hw.vs_info, tess, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

} // namespace Shader::Gcn
