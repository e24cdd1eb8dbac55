// Typed buffer access becomes raw 8, 16 or 32-bit access plus unpacking or
// packing, number conversion and the component swizzle. Resource patching
// has already turned the address into an index in the format's unit.

#include <algorithm>
#include <array>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Opcode;

// Select codes: 0 zero, 1 one, 4..7 components X..W (2 and 3 read as zero).
using Selects = std::array<u32, 4>;
// Selected and Unswizzle rely on the component codes being consecutive: SEL_X + k names component
// k, so code 6 is component 2.
[[maybe_unused]] constexpr u32 SEL_ZERO = 0, SEL_ONE = 1, SEL_X = 4, SEL_Y = 5, SEL_Z = 6,
                               SEL_W = 7;
constexpr Selects IDENTITY{SEL_X, SEL_Y, SEL_Z, SEL_W};

// What a load or store needs to know once the source of its format no longer matters. The layout
// codes 7 and 8 are already replaced here by 6 and 9, and the selects must match that replaced
// layout.
struct FormatInfo {
    u32 data_format;
    NumberFormat number_format; // as packing and unpacking see it
    // On a load, result j takes the component that selects[j] names; a store applies the same
    // table backwards in Unswizzle.
    Selects selects;
    AmdGpu::NumberConversion conversion;
    u32 num_components;
};

// The fixed component order of an instruction's own format.
Selects InstSelects(u32 dfmt) {
    // A one-component format selects X again for W, while Y and Z name components past its count,
    // which LoadBufferFormat fills with zero: format 4 loads as (x, 0, 0, x). Formats 7 and 8 are
    // read in a layout with the opposite component order, so their selects are reversed over the
    // three or four components they have.
    switch (dfmt) {
    case 1:
    case 2:
    case 4:
        return {SEL_X, SEL_Y, SEL_Z, SEL_X};
    case 7:
        return {SEL_Z, SEL_Y, SEL_X, SEL_W};
    case 8:
        return {SEL_W, SEL_Z, SEL_Y, SEL_X};
    default:
        return IDENTITY;
    }
}

// The V#'s selects, reordered for the layout the format is read in.
Selects SharpSelects(const AmdGpu::Buffer& buffer) {
    // The same layout adjustments as in InstSelects, applied to selects that can be arbitrary.
    // Identity selects come out as that function's table: X, Y, Z, X for format 1, and Z, Y, X, W
    // for format 7.
    Selects sel{buffer.dst_sel_x, buffer.dst_sel_y, buffer.dst_sel_z, buffer.dst_sel_w};
    switch (buffer.data_format) {
    case 1:
    case 2:
    case 4:
        for (u32& s : sel) {
            // One-component formats have nothing at W, so a select of W is pointed at X; the codes
            // for zero and one are kept.
            s = s == SEL_W ? SEL_X : s;
        }
        break;
    case 7:
        std::swap(sel[0], sel[2]);
        break;
    case 8:
        sel = {sel[3], sel[2], sel[1], sel[0]};
        break;
    default:
        break;
    }
    return sel;
}

FormatInfo MakeFormatInfo(u32 dfmt, NumberFormat nfmt, const Selects& selects) {
    // The conversion is looked up with the format as given, before 7 and 8 are replaced, whereas
    // the number format below is refined for the replaced layout.
    const auto conversion = AmdGpu::MapNumberConversion(nfmt, static_cast<DataFormat>(dfmt));
    // 11_11_10 and 10_10_10_2 are read as 10_11_11 and 2_10_10_10; the
    // selects put the components back in order.
    const u32 layout = dfmt == 7 ? 6 : dfmt == 8 ? 9 : dfmt;
    // The bound keeps the table index within 0 to 14. A larger code gets zero components and then
    // ends in the default case of LoadRaw or StoreRaw.
    const u32 components = layout < 15 ? AmdGpu::NUM_COMPONENTS[layout] : 0;
    // Packing reads the bits as integers where the conversion does the
    // scaling: the effective number format of the layout.
    return {layout, AmdGpu::RefineNumberFormat(nfmt, AmdGpu::DataFormat(layout)), selects,
            conversion, components};
}

IR::BufferInstInfo FlagsOf(const IR::Inst& inst) {
    return {.raw = static_cast<u32>(inst.RawFlags())};
}

// None for a null V#, which has no format to lower to.
std::optional<FormatInfo> FormatOf(const IR::Inst& inst, const Info& info) {
    // A nonzero format in the instruction's own flags wins, and the V# is then not read at all.
    // Otherwise the first argument is taken as an immediate index into info.buffers, and format
    // and selects both come from that V#.
    const IR::BufferInstInfo flags = FlagsOf(inst);
    if (flags.inst_dfmt != 0) {
        return MakeFormatInfo(flags.inst_dfmt, static_cast<NumberFormat>(flags.inst_nfmt),
                              InstSelects(flags.inst_dfmt));
    }
    const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
    if (buffer.data_format == 0) {
        return std::nullopt;
    }
    return MakeFormatInfo(buffer.data_format, static_cast<NumberFormat>(buffer.num_format),
                          SharpSelects(buffer));
}

// Formats 4, 11, 13 and 14 move whole 32-bit components with no pack or unpack step, so a number
// format that would need scaling there cannot be honoured and is asserted against.
void CheckRawFormat(const FormatInfo& f) {
    const NumberFormat n = f.number_format;
    ASSERT(n == NumberFormat::Uint || n == NumberFormat::Sint || n == NumberFormat::Float);
}

IR::Value Component(IR::IREmitter& ir, const IR::Value& vector, u32 index) {
    return ir.CompositeExtract(vector, index);
}

// The raw load and unpacking of one element: its first c components.
std::array<IR::Value, 4> LoadRaw(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& f) {
    // Dispatches on the replaced layout. Formats narrower than a dword use 8 or 16-bit loads, so
    // no neighbouring bytes are read, and are widened only because the unpack operations take 32
    // bits.
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const IR::BufferInstInfo flags = FlagsOf(inst);
    const NumberFormat n = f.number_format;
    const auto dword = [&] { return IR::U32{ir.LoadBufferU32(1, handle, address, flags)}; };
    const auto widened16 = [&] {
        return IR::U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
    };
    // Entries past the format's component count stay empty values. LoadBufferFormat checks
    // num_components before it touches an entry, so each case must fill at least that many.
    std::array<IR::Value, 4> out{};
    const auto take = [&](const IR::Value& unpacked, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            out[i] = Component(ir, unpacked, i);
        }
    };
    switch (f.data_format) {
    case 1:
        // The widened byte is unpacked as four lanes and only lane 0 is kept, as the other three
        // come from the widening.
        take(ir.Unpack4x8(n, IR::U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))}), 1);
        break;
    case 2:
        take(ir.Unpack2x16(n, widened16()), 1);
        break;
    case 3:
        take(ir.Unpack4x8(n, widened16()), 2);
        break;
    case 5:
        take(ir.Unpack2x16(n, dword()), 2);
        break;
    case 6:
        take(ir.Unpack10_11_11(n, dword()), 3);
        break;
    case 9:
        take(ir.Unpack2_10_10_10(n, dword()), 4);
        break;
    case 10:
        take(ir.Unpack4x8(n, dword()), 4);
        break;
    // Two dwords with two 16-bit components each: the first holds components 0 and 1, the second 2
    // and 3.
    case 12: {
        const IR::Value pair = ir.LoadBufferU32(2, handle, address, flags);
        const IR::Value lo = ir.Unpack2x16(n, IR::U32{Component(ir, pair, 0)});
        const IR::Value hi = ir.Unpack2x16(n, IR::U32{Component(ir, pair, 1)});
        out = {Component(ir, lo, 0), Component(ir, lo, 1), Component(ir, hi, 0),
               Component(ir, hi, 1)};
        break;
    }
    case 4:
    case 11:
    case 13:
    case 14: {
        CheckRawFormat(f);
        const IR::Value raw =
            ir.LoadBufferF32(static_cast<int>(f.num_components), handle, address, flags);
        // A load of one component yields a scalar, from which nothing can be extracted.
        if (f.num_components == 1) {
            out[0] = raw;
        } else {
            take(raw, f.num_components);
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", f.data_format);
    }
    return out;
}

IR::F32 Selected(IR::IREmitter& ir, const std::array<IR::Value, 4>& components, u32 select) {
    // Code 4 gives components[0] and 7 gives components[3]; code 1 gives 1.0, and the remaining
    // codes 0, 2 and 3 give 0.0.
    if (select >= SEL_X) {
        return IR::F32{components[select - SEL_X]};
    }
    return ir.Imm32(select == SEL_ONE ? 1.0f : 0.0f);
}

// Works in the order load, unpack, convert, swizzle. The swizzle comes last so that the constants
// zero and one it can insert do not go through the number conversion.
void LoadBufferFormat(IR::Inst& inst, const FormatInfo& f) {
    IR::IREmitter ir{inst};
    const std::array<IR::Value, 4> raw = LoadRaw(ir, inst, f);
    std::array<IR::Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        // Components the format lacks become zero rather than staying empty, because a select may
        // still name them.
        components[i] = i < f.num_components
                            ? IR::ApplyReadNumberConversion(ir, IR::F32{raw[i]}, f.conversion)
                            : ir.Imm32(0.0f);
    }
    std::array<IR::Value, 4> result;
    for (u32 j = 0; j < 4; ++j) {
        result[j] = Selected(ir, components, f.selects[j]);
    }
    inst.ReplaceUsesWith(ir.CompositeConstruct(result));
}

// The stored component k is the value's first component whose select
// names k.
std::array<IR::F32, 4> Unswizzle(IR::IREmitter& ir, const IR::Value& value, const Selects& sel) {
    // With selects Z, Y, X, W, component 0 looks for code 4, finds it at position 2 and stores the
    // value's third component. With X, X, X, X only component 0 is found, taken from the value's
    // first component, and the other three are stored as zero.
    std::array<IR::F32, 4> stored;
    for (u32 k = 0; k < 4; ++k) {
        const auto* j = std::ranges::find(sel, SEL_X + k);
        stored[k] = j != sel.end()
                        ? IR::F32{Component(ir, value, static_cast<u32>(j - sel.begin()))}
                        : ir.Imm32(0.0f);
    }
    return stored;
}

// Expects s in stored order and already converted. The pack operations take a fixed number of
// lanes, so narrow formats pad with zero and then cut the packed dword down to the bits that hold
// their own components.
void StoreRaw(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& f,
              const std::array<IR::F32, 4>& s) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const IR::BufferInstInfo flags = FlagsOf(inst);
    const NumberFormat n = f.number_format;
    const IR::F32 zero = ir.Imm32(0.0f);
    const auto narrow = [&](size_t bits, const IR::U32& packed) {
        return ir.UConvert(bits, packed);
    };
    switch (f.data_format) {
    case 1:
        return ir.StoreBufferU8(
            handle, address,
            IR::U8{narrow(8, ir.Pack4x8(n, ir.CompositeConstruct(s[0], zero, zero, zero)))}, flags);
    case 2:
        return ir.StoreBufferU16(
            handle, address, IR::U16{narrow(16, ir.Pack2x16(n, ir.CompositeConstruct(s[0], zero)))},
            flags);
    case 3:
        return ir.StoreBufferU16(
            handle, address,
            IR::U16{narrow(16, ir.Pack4x8(n, ir.CompositeConstruct(s[0], s[1], zero, zero)))},
            flags);
    case 5:
        return ir.StoreBufferU32(1, handle, address,
                                 ir.Pack2x16(n, ir.CompositeConstruct(s[0], s[1])), flags);
    case 6:
        return ir.StoreBufferU32(
            1, handle, address, ir.Pack10_11_11(n, ir.CompositeConstruct(s[0], s[1], s[2])), flags);
    case 9:
        return ir.StoreBufferU32(
            1, handle, address, ir.Pack2_10_10_10(n, ir.CompositeConstruct(s[0], s[1], s[2], s[3])),
            flags);
    case 10:
        return ir.StoreBufferU32(1, handle, address,
                                 ir.Pack4x8(n, ir.CompositeConstruct(s[0], s[1], s[2], s[3])),
                                 flags);
    case 12:
        return ir.StoreBufferU32(
            2, handle, address,
            ir.CompositeConstruct(ir.Pack2x16(n, ir.CompositeConstruct(s[0], s[1])),
                                  ir.Pack2x16(n, ir.CompositeConstruct(s[2], s[3]))),
            flags);
    case 4:
    case 11:
    case 13:
    case 14: {
        CheckRawFormat(f);
        const u32 c = f.num_components;
        // One component is stored as a scalar, matching the load. The temporary array lives until
        // the end of this full expression, which covers the call that reads its first c entries
        // through the span.
        const IR::Value value =
            c == 1 ? IR::Value{s[0]}
                   : ir.CompositeConstruct(std::span<const IR::Value>{
                         std::array<IR::Value, 4>{s[0], s[1], s[2], s[3]}.data(), c});
        return ir.StoreBufferF32(static_cast<int>(c), handle, address, value, flags);
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", f.data_format);
    }
}

// The load's steps in reverse: undo the swizzle, convert, pack, store. Only the first
// num_components entries are converted, and StoreRaw reads no others.
void StoreBufferFormat(IR::Inst& inst, const FormatInfo& f) {
    IR::IREmitter ir{inst};
    std::array<IR::F32, 4> stored = Unswizzle(ir, inst.Arg(2), f.selects);
    for (u32 k = 0; k < f.num_components; ++k) {
        stored[k] = IR::ApplyWriteNumberConversion(ir, stored[k], f.conversion);
    }
    StoreRaw(ir, inst, f, stored);
    // A store has no result for others to use, so it is dropped instead of having its uses
    // replaced.
    inst.Invalidate();
}

// Reached when neither the instruction nor its V# names a format: a store then writes nothing, and
// a load gives four zeros so that its users still have a vector to read.
void SkipNullSharp(IR::Inst& inst) {
    LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
    if (inst.GetOpcode() == Opcode::StoreBufferFormatF32) {
        inst.Invalidate();
        return;
    }
    IR::IREmitter ir{inst};
    const IR::F32 zero = ir.Imm32(0.0f);
    inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
}

} // namespace

void LowerBufferFormatToRaw(IR::Program& program) {
    static constexpr std::array TYPED{Opcode::LoadBufferFormatF32, Opcode::StoreBufferFormatF32};
    if (!MayHold(program, TYPED)) {
        return;
    }
    const Info& info = *program.info;
    for (IR::Block* block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            // The iterator moves on before the lowering, so the walk does not depend on what
            // becomes of inst.
            IR::Inst& inst = *it++;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadBufferFormatF32 && op != Opcode::StoreBufferFormatF32) {
                continue;
            }
            const std::optional<FormatInfo> format = FormatOf(inst, info);
            if (!format) {
                SkipNullSharp(inst);
            } else if (op == Opcode::LoadBufferFormatF32) {
                LoadBufferFormat(inst, *format);
            } else {
                StoreBufferFormat(inst, *format);
            }
        }
    }
}

} // namespace Shader::Optimization
