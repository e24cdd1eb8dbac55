// Resource patching, image half: image and sampler bindings, FMASK
// descriptors replaced by constants, and the operands of every image
// instruction rewritten for the type of the image actually bound.

#include <algorithm>
#include <array>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/image_patching.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Values of the descriptor's type field. The order matters: SampleNormalisation treats types above
// TYPE_2D_ARRAY as multisampled.
constexpr u32 TYPE_1D = 8, TYPE_2D = 9, TYPE_3D = 10, TYPE_CUBE = 11, TYPE_1D_ARRAY = 12,
              TYPE_2D_ARRAY = 13, TYPE_2D_MSAA = 14, TYPE_2D_MSAA_ARRAY = 15;

IR::TextureInstInfo TextureFlags(const IR::Inst& inst) {
    return {.raw = static_cast<u32>(inst.RawFlags())};
}

bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

bool IsFmaskFormat(u32 data_format) {
    return data_format >= 44 && data_format <= 56;
}

// Where each dword of a descriptor is read from at bind time. A range reads
// every dword from consecutive flat-buffer slots; an immediate dword breaks
// it, as for buffers.
template <typename Resource>
void FillSharpSource(Resource& res, const SharpReference& ref, u32 max_dwords) {
    // A descriptor may supply fewer values than the resource has room for; the excess entries keep
    // their initial values and their flat_mask bits stay clear.
    const u32 count = std::min(ref.num_values, max_dwords);
    bool missing = false;
    for (u32 i = 0; i < count; ++i) {
        if (const IR::Inst* source = ref.values[i].TryInst()) {
            res.flat_offsets[i] = SharpLocationFromSource(*source);
            res.flat_mask |= u8(1u << i);
            // 0xFFFF means that no flat-buffer slot was found for the dword. One such dword makes
            // the whole descriptor Missing, ahead of the other classifications.
            missing |= res.flat_offsets[i] == 0xFFFF;
        } else {
            res.inline_dwords[i] = ref.values[i].U32();
        }
    }
    bool consecutive = count >= 2;
    for (u32 i = 0; i < count && consecutive; ++i) {
        // Slots 12, 13, 14 and 15 form a range; 12, 13, 15 do not, and neither does a run in which
        // one dword is immediate, because its mask bit is clear.
        consecutive =
            ((res.flat_mask >> i) & 1) != 0 && res.flat_offsets[i] == res.flat_offsets[0] + i;
    }
    if (missing) {
        res.sharp_source = SharpSource::Missing;
    } else if ((count < 2 && res.flat_mask == 1) || consecutive) {
        res.sharp_source = SharpSource::FlatRange;
    } else {
        res.sharp_source = SharpSource::PerDword;
    }
}

template <typename Resource>
bool SameSource(const Resource& a, const Resource& b) {
    // Compares where the dwords come from, not what they hold. Entries that FillSharpSource did
    // not set take part as well, so both resources must start out value-initialised.
    return a.sharp_source == b.sharp_source && a.inline_dwords == b.inline_dwords &&
           a.flat_offsets == b.flat_offsets && a.flat_mask == b.flat_mask && a.patch == b.patch;
}

// A component of a composite: the constructor's operand when the composite
// was built in place, else an extraction.
IR::Value Component(IR::IREmitter& ir, const IR::Value& composite, u32 index) {
    // Reusing the constructor's operand keeps immediates visible to callers, which test for
    // constant LODs and offsets. An extraction would hide them.
    if (const IR::Inst* producer = composite.TryInst()) {
        const std::string_view name = IR::NameOf(producer->GetOpcode());
        if (name.starts_with("CompositeConstruct")) {
            return producer->Arg(index);
        }
    }
    return ir.CompositeExtract(composite, index);
}

IR::Value Vector(IR::IREmitter& ir, std::span<const IR::Value> values) {
    // A single component stays a scalar and is not wrapped in a one-element vector.
    return values.size() == 1 ? values[0] : ir.CompositeConstruct(values);
}

ImageResource MakeImageResource(const ResourceDiscovery& entry) {
    const IR::Inst& inst = *entry.inst;
    const IR::TextureInstInfo flags = TextureFlags(inst);
    const Opcode op = inst.GetOpcode();
    ImageResource res{};
    FillSharpSource(res, entry.sharp, 8);
    res.is_depth = flags.has_compare;
    res.is_atomic = IsImageAtomic(op);
    res.is_array = flags.is_array;
    res.is_written = op == Opcode::ImageWrite || IsImageAtomic(op);
    res.is_r128 = flags.is_r128;
    // Samples and LOD queries count as texel access just when they use texel offsets or
    // unnormalized coordinates; the other image operations always do.
    res.texel_access = op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod
                           ? flags.has_offset || flags.is_unnormalized
                           : true;
    res.patch = entry.sharp.patch;
    return res;
}

// Without image stores that take a LOD, each mip level is bound on its own:
// the level comes from the coordinates' LOD component.
void ApplyMipFallback(ImageResource& res, const IR::Inst& inst, const Info& info) {
    const AmdGpu::Image image = res.GetSharp(info);
    const u32 type = EffectiveImageType(image, res.is_array);
    // The LOD follows the coordinates, so its position equals the number of coordinate components:
    // index 1 for 1D, 2 for 2D, 3 for 3D. Multisampled types have no mip level to select and are
    // rejected.
    u32 position = 0;
    switch (type) {
    case TYPE_1D:
        position = 1;
        break;
    case TYPE_2D:
    case TYPE_1D_ARRAY:
        position = 2;
        break;
    case TYPE_3D:
    case TYPE_CUBE:
    case TYPE_2D_ARRAY:
        position = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", type);
    }
    const IR::Inst* coords = inst.Arg(1).TryInst();
    // The LOD is taken from the constructor's operands, so coordinates that come from anything
    // else cannot be handled.
    ASSERT(coords != nullptr && IR::NameOf(coords->GetOpcode()).starts_with("CompositeConstruct"));
    const IR::Value lod = coords->Arg(position);
    if (lod.IsImmediate()) {
        res.mip_mode = MipMode::Immediate;
        // No image has 256 levels; a larger level must not alias a small one.
        res.mip_level = static_cast<u8>(std::min(lod.U32(), 255u));
    } else {
        // The level is unknown here, so the LOD operand survives: PatchImageArgs drops it for
        // Immediate and still passes it on for Dynamic.
        res.mip_mode = MipMode::Dynamic;
    }
}

SamplerResource MakeSamplerResource(const ResourceDiscovery& entry, u32 image_binding) {
    const SharpReference& ref = entry.sampler;
    SamplerResource res{};
    FillSharpSource(res, ref, 4);
    res.patch = ref.patch;
    const IR::Inst* patch_source = ref.patch_value.IsEmpty() ? nullptr : ref.patch_value.TryInst();
    // 0xFFFF records that there is no traced patch value. Descriptors::Add compares this field, so
    // samplers patched from different slots stay separate.
    res.patch_offset = patch_source ? SharpLocationFromSource(*patch_source) : 0xFFFF;
    res.is_depth = TextureFlags(*entry.inst).has_compare;
    // One bit per image binding sampled with this sampler. Bindings from 64 up do not fit in the
    // mask, and shifting that far would be undefined, so they leave it empty.
    res.image_mask = image_binding < 64 ? u64{1} << image_binding : 0;
    return res;
}

// The first flat-buffer slot a descriptor is read from.
std::optional<u16> FirstTracedOffset(const ImageResource& res) {
    for (u32 i = 0; i < res.flat_offsets.size(); ++i) {
        if ((res.flat_mask >> i) & 1) {
            return res.flat_offsets[i];
        }
    }
    return std::nullopt;
}

// An FMASK has no host counterpart: reads see the identity mapping of
// samples to fragments, queries the descriptor's own size.
void ReplaceFmaskInstruction(IR::Inst& inst, const ImageResource& res, const AmdGpu::Image& image,
                             Info& info) {
    IR::IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // Nibble i holds the value i, four bits per sample over two words: sample 3 reads nibble 3
        // of the first word and gets fragment 3. The integers are wrapped as float bit patterns
        // because the result is a float vector.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(std::bit_cast<f32>(0x76543210u)),
                                                   ir.Imm32(std::bit_cast<f32>(0xFEDCBA98u)),
                                                   ir.Imm32(0.0f), ir.Imm32(0.0f)));
        return;
    case Opcode::ImageQueryDimensions: {
        inst.ReplaceUsesWith(ir.CompositeConstruct(
            ir.Imm32(u32(image.width)), ir.Imm32(u32(image.height)), ir.Imm32(1u), ir.Imm32(1u)));
        const std::optional<u16> offset = FirstTracedOffset(res);
        // Records each FMASK once, identified by the first slot its descriptor is read from. A
        // descriptor made entirely of immediates has no slot and is not recorded.
        const bool known = std::ranges::any_of(info.fmasks, [&](const FMaskResource& f) {
            return offset && f.flat_offset == *offset;
        });
        if (offset && !known) {
            info.fmasks.push_back(FMaskResource{*offset});
        }
        return;
    }
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
        return;
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

} // namespace

// Returns the index of a matching sampler or appends a new one. On a match the image masks are
// merged, so the entry covers the images of both users. Comparison and ordinary sampling get
// separate entries even for the same descriptor.
u32 Descriptors::Add(const SamplerResource& desc) {
    auto& samplers = info.samplers;
    for (u32 i = 0; i < samplers.size(); ++i) {
        SamplerResource& existing = samplers[i];
        if (SameSource(existing, desc) && existing.patch_offset == desc.patch_offset &&
            existing.is_depth == desc.is_depth) {
            existing.image_mask |= desc.image_mask;
            return i;
        }
    }
    return samplers.push_back(desc);
}

namespace {

// The T#'s destination swizzle, for storage images whose views cannot
// swizzle: what a read returns in each component.
IR::Value SwizzleRead(IR::IREmitter& ir, const IR::Value& raw, const AmdGpu::CompMapping& sel) {
    const std::array<AmdGpu::CompSwizzle, 4> sels{sel.r, sel.g, sel.b, sel.a};
    std::array<IR::Value, 4> out;
    for (u32 j = 0; j < 4; ++j) {
        const u32 s = static_cast<u32>(sels[j]);
        // Selectors 4 to 7 name stored channels 0 to 3, 1 means constant one, and the rest give
        // zero. With selectors 6, 5, 4, 7 the first result component comes from channel 2.
        out[j] = s >= 4 && s <= 7 ? ir.CompositeExtract(raw, s - 4)
                                  : IR::Value{ir.Imm32(s == 1 ? 1.0f : 0.0f)};
    }
    return ir.CompositeConstruct(out);
}

// The inverse for a store: stored channel k takes the first component that
// the swizzle sends to it.
IR::Value UnswizzleWrite(IR::IREmitter& ir, const IR::Value& value,
                         const AmdGpu::CompMapping& sel) {
    const std::array<AmdGpu::CompSwizzle, 4> sels{sel.r, sel.g, sel.b, sel.a};
    std::array<IR::Value, 4> out;
    for (u32 k = 0; k < 4; ++k) {
        // Searches for the component whose selector names channel k. With selectors 6, 5, 4, 7,
        // channel 0 is selector 4, found at position 2, so it receives the third component. A
        // channel that no selector names is written as zero.
        const auto it = std::ranges::find(sels, static_cast<AmdGpu::CompSwizzle>(4 + k));
        out[k] = it == sels.end() ? IR::Value{ir.Imm32(0.0f)}
                                  : Component(ir, value, static_cast<u32>(it - sels.begin()));
    }
    return ir.CompositeConstruct(out);
}

AmdGpu::NumberConversion ConversionOf(const AmdGpu::Image& image) {
    // The stored format: the host view reads the refined one (uscaled as uint).
    return AmdGpu::MapNumberConversion(image.GetRawNumberFmt(), image.GetDataFmt());
}

// Coordinates and the component after them, split by image type.
struct SplitCoords {
    IR::Value coords;
    IR::Value rest;
};

// Separates the position from the component after it, which is a LOD or a sample index depending
// on type and flags. The flags are taken by reference because the multisampled case may clear
// has_lod, and the caller must see that.
SplitCoords SplitCoordinates(IR::IREmitter& ir, const IR::Inst& inst, u32 type,
                             IR::TextureInstInfo& flags) {
    const IR::Value c = inst.Arg(1);
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < 4; ++i) {
        // Four components are fetched whatever the type, so the coordinate operand must be a
        // four-component composite.
        comps[i] = Component(ir, c, i);
    }
    switch (type) {
    case TYPE_1D:
        return {comps[0], comps[1]};
    case TYPE_2D:
    case TYPE_1D_ARRAY:
        return {Vector(ir, std::span{comps.data(), 2}), comps[2]};
    case TYPE_2D_MSAA: {
        const IR::Value coords = Vector(ir, std::span{comps.data(), 2});
        if (!flags.has_lod) {
            return {coords, comps[2]};
        }
        // A multisampled image has one level, so a LOD can be ignored just when it is known to be
        // zero. The sample index then sits one component later, at position 3.
        if (!comps[2].IsImmediate() || comps[2].U32() != 0) {
            UNREACHABLE_MSG(
                "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
        }
        LOG_WARNING("Render.Recompiler",
                    "Encountered a _mip instruction with MSAA image, and mipid is 0, skipping LoD");
        flags.has_lod = false;
        return {coords, comps[3]};
    }
    case TYPE_3D:
    case TYPE_CUBE:
    case TYPE_2D_ARRAY:
    case TYPE_2D_MSAA_ARRAY:
        return {Vector(ir, std::span{comps.data(), 3}), comps[3]};
    default:
        UNREACHABLE_MSG("Unknown image type {}", type);
    }
}

} // namespace

u32 EffectiveImageType(const AmdGpu::Image& image, bool is_array) {
    const u32 type = static_cast<u32>(image.GetType());
    if (!is_array) {
        switch (type) {
        case TYPE_1D_ARRAY:
            return TYPE_1D;
        case TYPE_2D_ARRAY:
            return TYPE_2D;
        case TYPE_2D_MSAA_ARRAY:
            return TYPE_2D_MSAA;
        default:
            break;
        }
    }
    return type;
}

// Bindings are shared when the source, array access and mip selection agree. The usage flags are
// not part of the match; they are merged, so an entry may become written or atomic through a later
// instruction.
u32 Descriptors::Add(const ImageResource& desc) {
    auto& images = info.images;
    for (u32 i = 0; i < images.size(); ++i) {
        ImageResource& existing = images[i];
        if (SameSource(existing, desc) && existing.is_array == desc.is_array &&
            existing.mip_mode == desc.mip_mode && existing.mip_level == desc.mip_level) {
            existing.is_atomic |= desc.is_atomic;
            existing.is_written |= desc.is_written;
            existing.texel_access |= desc.texel_access;
            return i;
        }
    }
    return images.push_back(desc);
}

// Registers the descriptors of one instruction and puts their indices in its first operand.
// PatchImageArgs reads that operand back and consults the merged is_written flag, so binding must
// be finished for the whole program before any operands are patched.
void BindImageResource(Descriptors& descriptors, const ResourceDiscovery& entry,
                       const Profile& profile) {
    IR::Inst& inst = *entry.inst;
    const Opcode op = inst.GetOpcode();
    Info& info = descriptors.info;
    ImageResource res = MakeImageResource(entry);
    const bool is_storage = op == Opcode::ImageWrite || IsImageAtomic(op);
    // Has to happen before the resource is added, since mip mode and level are part of what makes
    // a binding distinct.
    if (is_storage && TextureFlags(inst).has_lod && !profile.support_image_load_store_lod) {
        ApplyMipFallback(res, inst, info);
    }
    const AmdGpu::Image image = res.GetSharp(info);
    ASSERT(image.type != 0);
    const bool fmask = IsFmaskFormat(static_cast<u32>(image.data_format));
    ASSERT_MSG(!fmask || !is_storage, "FMask storage instructions are not supported");
    const u32 binding = descriptors.Add(res);
    u32 sampler = 0;
    if (op == Opcode::ImageSampleRaw) {
        sampler = descriptors.Add(MakeSamplerResource(entry, binding));
    }
    if (fmask) {
        ReplaceFmaskInstruction(inst, res, image, info);
        // The instruction's result has been replaced by constants, so no binding is stored in it.
        return;
    }
    // Image index in the low 16 bits, sampler index above: image 5 with sampler 2 gives 0x20005.
    // Operations that do not sample carry sampler 0.
    inst.SetArg(0, IR::Value{binding | (sampler << 16)});
}

// Rewrites the operands for the actual image type. Dimension queries have no coordinates and are
// left alone, sampling goes to PatchImageSampleArgs, and operations other than reads and writes
// get just their coordinates replaced.
void PatchImageArgs(IR::Inst& inst, Info& info, const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const u32 binding = inst.Arg(0).U32() & 0xFFFF;
    const ImageResource& res = info.images[binding];
    const AmdGpu::Image image = res.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        return PatchImageSampleArgs(inst, info, res, image, profile);
    }
    IR::TextureInstInfo flags = TextureFlags(inst);
    const u32 type = EffectiveImageType(image, flags.is_array);
    IR::IREmitter ir{inst};
    const SplitCoords split = SplitCoordinates(ir, inst, type, flags);
    const bool multisampled = type == TYPE_2D_MSAA || type == TYPE_2D_MSAA_ARRAY;
    // SplitCoordinates has already cleared a zero LOD on a plain multisampled image. A LOD that is
    // still set here would claim the same component as the sample index.
    ASSERT(!(flags.has_lod && multisampled));
    const IR::U32 lod =
        flags.has_lod && res.mip_mode != MipMode::Immediate ? IR::U32{split.rest} : IR::U32{};
    const IR::U32 sample = multisampled ? IR::U32{split.rest} : IR::U32{};
    const AmdGpu::CompMapping swizzle = image.DstSelect();
    if (op == Opcode::ImageRead) {
        IR::Value texel = ir.ImageRead(inst.Arg(0), split.coords, lod, sample, flags);
        // A binding that is written anywhere in the program is a storage image, so even this read
        // must apply the swizzle itself. Other bindings leave it to the view.
        if (res.is_written) {
            texel = SwizzleRead(ir, texel, swizzle);
        }
        inst.ReplaceUsesWith(IR::ApplyReadNumberConversionVec4(ir, texel, ConversionOf(image)));
        return;
    }
    inst.SetArg(1, split.coords);
    if (op == Opcode::ImageWrite) {
        inst.SetArg(2, lod);
        inst.SetArg(3, sample);
        IR::Value value = inst.Arg(4);
        if (res.is_written) {
            value = UnswizzleWrite(ir, value, swizzle);
        }
        inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, value, ConversionOf(image)));
        // The low 32 bits receive the flags as SplitCoordinates left them, possibly without
        // has_lod; the upper half is preserved.
        inst.SetRawFlags((inst.RawFlags() & ~u64{0xFFFFFFFF}) | flags.raw);
    }
}

IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::F32& x,
                        const IR::F32& y, const IR::F32& face) {
    // Tests the descriptor's own type, because plain 2D arrays are also routed through here and
    // their coordinates must pass unchanged.
    if (image.type != TYPE_CUBE) {
        return ir.CompositeConstruct(x, y, face);
    }
    const IR::F32 one = ir.Imm32(1.0f);
    // face = slice * 8 + face index; a cube array is a 2D array of slice * 6 + face index.
    const IR::F32 slice{ir.FPFloor(ir.FPMul(face, ir.Imm32(0.125f)))};
    // Going from 8 to 6 layers per slice means subtracting 2 for each slice. A face value of 11
    // gives slice floor(1.375) = 1 and layer 11 - 2 = 9, which is 1 * 6 + 3.
    const IR::F32 layer{ir.FPSub(face, ir.FPMul(ir.Imm32(2.0f), slice))};
    return ir.CompositeConstruct(ir.FPSub(x, one), ir.FPSub(y, one), layer);
}

namespace {

// The raw address words of a sample, read in order.
class RawWords {
public:
    RawWords(IR::IREmitter& ir_, const IR::Inst& inst_) : ir{ir_}, inst{inst_} {}
    IR::F32 operator[](u32 i) const {
        if (i < 12) {
            // Words 0 to 11 are packed four to an operand in operands 2 to 4: word 6 is component
            // 2 of operand 3. Word 12 stands alone in operand 5.
            return IR::F32{Component(ir, inst.Arg(2 + i / 4), i % 4)};
        }
        if (i == 12) {
            return IR::F32{inst.Arg(5)};
        }
        UNREACHABLE();
    }

private:
    IR::IREmitter& ir;
    const IR::Inst& inst;
};

s32 SignExtend6(u32 bits) {
    // Moves bit 5 into the sign position, which also discards the bits above the field, then
    // shifts back arithmetically: 0x3F becomes -1 and 0x1F stays 31.
    return static_cast<s32>(bits << 26) >> 26;
}

// Texel offsets: three signed 6-bit fields of the first address word.
IR::Value SampleOffset(IR::IREmitter& ir, const IR::F32& word, u32 type) {
    std::array<IR::Value, 3> fields;
    if (word.IsImmediate()) {
        // Constant folding may have left the register's integer bits.
        const u32 bits = word.Type() == IR::Type::U32 ? word.U32() : std::bit_cast<u32>(word.F32());
        for (u32 i = 0; i < 3; ++i) {
            // Fields start at bits 0, 8 and 16. The word 0x013F gives -1 for the first and 1 for
            // the second.
            fields[i] = ir.Imm32(SignExtend6(bits >> (8 * i)));
        }
    } else {
        const IR::Inst* cast = word.TryInst();
        // The fields can be extracted only from integer bits, so a runtime offset word must be a
        // bit cast from an integer, whose source is used directly.
        ASSERT(cast != nullptr && cast->GetOpcode() == Opcode::BitCastF32U32);
        const IR::U32 bits{cast->Arg(0)};
        for (u32 i = 0; i < 3; ++i) {
            fields[i] = ir.BitFieldExtract(bits, ir.Imm32(8 * i), ir.Imm32(6u), true);
        }
    }
    switch (type) {
    case TYPE_1D:
    case TYPE_1D_ARRAY:
        return fields[0];
    case TYPE_2D:
    case TYPE_CUBE:
    case TYPE_2D_ARRAY:
    case TYPE_2D_MSAA:
        // Array layers and cube faces take no texel offset, so these types use two fields although
        // their coordinates may have three components.
        return ir.CompositeConstruct(fields[0], fields[1]);
    case TYPE_3D:
        return ir.CompositeConstruct(fields[0], fields[1], fields[2]);
    default:
        UNREACHABLE();
    }
}

struct Derivatives {
    IR::Value dx;
    IR::Value dy;
};

// Reads the dx components, then dy, and moves the caller's word position past both. For a 2D image
// with d at 1, dx is words 1 and 2, dy is words 3 and 4, and d becomes 5.
Derivatives SampleDerivatives(IR::IREmitter& ir, const RawWords& w, u32& d, u32 type) {
    const auto vec = [&](u32 first, u32 count) {
        std::array<IR::Value, 3> v;
        for (u32 i = 0; i < count; ++i) {
            v[i] = w[first + i];
        }
        return Vector(ir, std::span{v.data(), count});
    };
    u32 count = 0;
    switch (type) {
    case TYPE_1D:
    case TYPE_1D_ARRAY:
        count = 1;
        break;
    case TYPE_2D:
    case TYPE_CUBE:
    case TYPE_2D_ARRAY:
    case TYPE_2D_MSAA:
        // Derivatives cover the spatial axes alone; layers and faces have none.
        count = 2;
        break;
    case TYPE_3D:
        count = 3;
        break;
    default:
        UNREACHABLE();
    }
    const Derivatives result{vec(d, count), vec(d + count, count)};
    d += 2 * count;
    return result;
}

// How coordinates are scaled: normalised floats, texel floats, or integer
// texels of a multisampled image.
struct Normalisation {
    bool multisampled = false;
    bool unnormalized = false;
    IR::Value size;
};

Normalisation SampleNormalisation(IR::IREmitter& ir, const AmdGpu::Sampler& sampler, u32 type,
                                  IR::TextureInstInfo flags, u32 image_binding) {
    Normalisation n;
    n.multisampled = type > TYPE_2D_ARRAY;
    bool query = false;
    if (sampler.force_unnormalized) {
        n.unnormalized = true;
        // Multisampled reads need integer texels, so coordinates already in texels need no size.
        query = !n.multisampled;
    } else {
        n.unnormalized = flags.is_unnormalized;
        // The size is needed when input and output units differ: normalized coordinates on a
        // multisampled image are multiplied by it, and texel coordinates on an ordinary image are
        // divided by it. When both flags agree, no query is emitted and size stays empty.
        query = n.multisampled != n.unnormalized;
    }
    if (query) {
        n.size = ir.ImageQueryDimension(ir.Imm32(image_binding), ir.Imm32(0u), ir.Imm1(false), {});
    }
    return n;
}

// Brings one coordinate to the unit the final operation expects. With a width of 1920, a
// normalized 0.5 on a multisampled image becomes texel 960, while an unnormalized 960 on an
// ordinary image becomes 0.5.
IR::Value ConvertCoord(IR::IREmitter& ir, const Normalisation& n, const IR::F32& word, u32 comp) {
    const auto size = [&] {
        return IR::F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(n.size, comp))};
    };
    if (n.multisampled && n.unnormalized) {
        return ir.ConvertFToU(32, word);
    }
    if (n.multisampled) {
        return ir.ConvertFToU(32, IR::F32{ir.FPMul(word, size())});
    }
    if (n.unnormalized) {
        return ir.FPDiv(word, size());
    }
    return word;
}

bool NeedsForceDegamma(const AmdGpu::Sampler& sampler, const AmdGpu::Image& image) {
    constexpr u32 SRGB = 9;
    const u32 nfmt = static_cast<u32>(image.num_format);
    const u32 dfmt = static_cast<u32>(image.data_format);
    // The force_degamma bit takes effect for formats other than SRGB, and for SRGB when the data
    // format is 38 to 40.
    return sampler.force_degamma && (nfmt != SRGB || (dfmt >= 38 && dfmt <= 40));
}

} // namespace

void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageResource& image_res,
                          const AmdGpu::Image& image, const Profile& profile) {
    // Reads the packed handle written by BindImageResource, so the sampler index is meaningful
    // only after binding.
    const u32 handle = inst.Arg(0).U32();
    const u32 image_binding = handle & 0xFFFF;
    const AmdGpu::Sampler sampler = info.samplers[handle >> 16].GetSharp(info, false);
    const IR::TextureInstInfo flags = TextureFlags(inst);
    const u32 type = EffectiveImageType(image, flags.is_array);
    IR::IREmitter ir{inst};
    const RawWords w{ir, inst};
    // Index of the next unread address word. Optional words exist only when their flag is set, so
    // they must be consumed in the fixed order offset, bias, reference, derivatives, coordinates,
    // then LOD or clamp. A 2D compare with offset has the reference in word 1 and coordinates in
    // words 2 and 3.
    u32 d = 0;
    IR::Value offset;
    if (flags.has_offset) {
        offset = SampleOffset(ir, w[0], type);
        d = 1;
    }
    const IR::F32 bias = flags.has_bias ? w[d++] : IR::F32{};
    const IR::F32 dref = flags.has_compare ? w[d++] : IR::F32{};
    const Derivatives derivatives =
        flags.has_derivatives ? SampleDerivatives(ir, w, d, type) : Derivatives{};

    const Normalisation n = SampleNormalisation(ir, sampler, type, flags, image_binding);
    const auto c = [&](u32 word, u32 comp) { return ConvertCoord(ir, n, w[word], comp); };
    IR::Value coords;
    u32 next = d;
    switch (type) {
    case TYPE_1D:
        coords = c(d, 0);
        next = d + 1;
        break;
    case TYPE_3D:
        coords = ir.CompositeConstruct(c(d, 0), c(d + 1, 1), c(d + 2, 2));
        next = d + 3;
        break;
    case TYPE_CUBE:
    case TYPE_2D_ARRAY:
        // The third word is a layer or face number, not a position, so it skips the size
        // conversion.
        coords = FixCubeCoords(ir, image, IR::F32{c(d, 0)}, IR::F32{c(d + 1, 1)}, w[d + 2]);
        next = d + 3;
        break;
    case TYPE_2D:
    case TYPE_1D_ARRAY:
    case TYPE_2D_MSAA:
        coords = ir.CompositeConstruct(c(d, 0), c(d + 1, 1));
        next = d + 2;
        break;
    default:
        UNREACHABLE();
    }

    // Both would be read from the word right after the coordinates, so an instruction can have one
    // or the other.
    ASSERT(!(flags.has_lod && flags.has_lod_clamp));
    IR::F32 lod;
    bool explicit_lod = false;
    if (flags.has_lod) {
        lod = w[next++];
        explicit_lod = true;
    } else if (flags.force_lod_zero) {
        lod = ir.Imm32(0.0f);
        explicit_lod = true;
    }
    const IR::F32 clamp = flags.has_lod_clamp ? w[next] : IR::F32{};

    // The order of the tests decides which operation is emitted when several flags are set.
    // Multisampled images come first: they cannot be filtered, so the sample becomes a fetch of
    // sample 0, addressed by image binding without the sampler.
    const IR::Value raw = [&]() -> IR::Value {
        if (n.multisampled) {
            return ir.ImageRead(ir.Imm32(image_binding), coords, {}, ir.Imm32(0u), flags);
        }
        if (flags.is_gather) {
            return flags.has_compare ? ir.ImageGatherDref(inst.Arg(0), coords, offset, dref, flags)
                                     : ir.ImageGather(inst.Arg(0), coords, offset, flags);
        }
        if (flags.has_derivatives) {
            return ir.ImageGradient(inst.Arg(0), coords, derivatives.dx, derivatives.dy, offset,
                                    clamp, flags);
        }
        if (flags.has_compare) {
            return explicit_lod ? ir.ImageSampleDrefExplicitLod(inst.Arg(0), coords, dref, lod,
                                                                offset, flags)
                                : ir.ImageSampleDrefImplicitLod(inst.Arg(0), coords, dref, bias,
                                                                offset, flags);
        }
        return explicit_lod ? ir.ImageSampleExplicitLod(inst.Arg(0), coords, lod, offset, flags)
                            : ir.ImageSampleImplicitLod(inst.Arg(0), coords, bias, offset, flags);
    }();

    IR::Value result = IR::ApplyReadNumberConversionVec4(ir, raw, ConversionOf(image));
    if (NeedsForceDegamma(sampler, image)) {
        // Starts again from the raw texel, so degamma takes the place of the number conversion
        // above and is not stacked on it.
        result = IR::ApplyForceDegamma(ir, raw);
    }
    constexpr u32 SNORM = 1;
    if (profile.emulate_snorm_2101010 && image.num_format == SNORM &&
        (image.data_format == 8 || image.data_format == 9)) {
        std::array<IR::Value, 4> comps;
        for (u32 i = 0; i < 4; ++i) {
            const IR::F32 comp{ir.CompositeExtract(result, i)};
            // Expands a value in 0..1 to -1..1: 0.75 becomes 0.5 and 0 becomes -1. It runs after
            // the conversions because it works on their final result.
            comps[i] = ir.FPSub(ir.FPMul(comp, ir.Imm32(2.0f)), ir.Imm32(1.0f));
        }
        result = ir.CompositeConstruct(comps);
    }
    inst.ReplaceUsesWith(result);
}

} // namespace Shader::Optimization
