// Image loads, stores, queries, atomics, samples and gathers. The image and
// sampler descriptors and the sample address registers are passed on raw;
// resource patching decodes them once the bound image's type is known.

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The handler family of an opcode; EmitImage switches on it. Variants inside a family are told
// apart later, by has_mip, by the atomic op or by the instruction's modifier bits.
enum class ImageOp : u8 { Load, Store, GetResinfo, Atomic, Sample, Gather, GetLod };

// One row of the opcode table. has_mip is read for Load and Store only, and atomic for Atomic
// only; in other rows they keep defaults that nothing looks at.
struct ImageForm {
    Opcode opcode;
    ImageOp op;
    bool has_mip = false;
    AtomicOp atomic = AtomicOp::Swap;
};

constexpr ImageForm Form(Opcode opcode, ImageOp op, bool has_mip = false) {
    return {opcode, op, has_mip};
}
constexpr ImageForm Atomic(Opcode opcode, AtomicOp atomic) {
    return {opcode, ImageOp::Atomic, false, atomic};
}

using O = Opcode;
using I = ImageOp;
using A = AtomicOp;
// An opcode missing here is not translated: EmitImage returns false for it. The sample and gather
// variants need no details in their rows, because SampleFlags takes compare, bias, LOD, offset and
// derivatives from the modifier bits of the instruction itself.
constexpr std::array IMAGE_FORMS{
    Form(O::IMAGE_LOAD, I::Load),
    Form(O::IMAGE_LOAD_MIP, I::Load, true),
    Form(O::IMAGE_STORE, I::Store),
    Form(O::IMAGE_STORE_MIP, I::Store, true),
    Form(O::IMAGE_GET_RESINFO, I::GetResinfo),
    Atomic(O::IMAGE_ATOMIC_SWAP, A::Swap),
    Atomic(O::IMAGE_ATOMIC_CMPSWAP, A::CmpSwap),
    Atomic(O::IMAGE_ATOMIC_ADD, A::Add),
    Atomic(O::IMAGE_ATOMIC_SMIN, A::Smin),
    Atomic(O::IMAGE_ATOMIC_UMIN, A::Umin),
    Atomic(O::IMAGE_ATOMIC_SMAX, A::Smax),
    Atomic(O::IMAGE_ATOMIC_UMAX, A::Umax),
    Atomic(O::IMAGE_ATOMIC_AND, A::And),
    Atomic(O::IMAGE_ATOMIC_OR, A::Or),
    Atomic(O::IMAGE_ATOMIC_XOR, A::Xor),
    Atomic(O::IMAGE_ATOMIC_INC, A::Inc),
    Atomic(O::IMAGE_ATOMIC_DEC, A::Dec),
    Atomic(O::IMAGE_ATOMIC_FMIN, A::Fmin),
    Atomic(O::IMAGE_ATOMIC_FMAX, A::Fmax),
    Form(O::IMAGE_SAMPLE, I::Sample),
    Form(O::IMAGE_SAMPLE_D, I::Sample),
    Form(O::IMAGE_SAMPLE_L, I::Sample),
    Form(O::IMAGE_SAMPLE_B, I::Sample),
    Form(O::IMAGE_SAMPLE_LZ, I::Sample),
    Form(O::IMAGE_SAMPLE_C, I::Sample),
    Form(O::IMAGE_SAMPLE_C_LZ, I::Sample),
    Form(O::IMAGE_SAMPLE_O, I::Sample),
    Form(O::IMAGE_SAMPLE_D_O, I::Sample),
    Form(O::IMAGE_SAMPLE_L_O, I::Sample),
    Form(O::IMAGE_SAMPLE_B_O, I::Sample),
    Form(O::IMAGE_SAMPLE_LZ_O, I::Sample),
    Form(O::IMAGE_SAMPLE_C_O, I::Sample),
    Form(O::IMAGE_SAMPLE_C_LZ_O, I::Sample),
    Form(O::IMAGE_SAMPLE_CD, I::Sample),
    Form(O::IMAGE_GATHER4, I::Gather),
    Form(O::IMAGE_GATHER4_L, I::Gather),
    Form(O::IMAGE_GATHER4_LZ, I::Gather),
    Form(O::IMAGE_GATHER4_C, I::Gather),
    Form(O::IMAGE_GATHER4_C_L, I::Gather),
    Form(O::IMAGE_GATHER4_C_LZ, I::Gather),
    Form(O::IMAGE_GATHER4_O, I::Gather),
    Form(O::IMAGE_GATHER4_LZ_O, I::Gather),
    Form(O::IMAGE_GATHER4_C_O, I::Gather),
    Form(O::IMAGE_GATHER4_C_LZ_O, I::Gather),
    Form(O::IMAGE_GET_LOD, I::GetLod),
};

// Linear search on the opcode member, returning a copy of the row, or nullopt when the opcode is
// not an image instruction listed above.
std::optional<ImageForm> FindImageForm(Opcode opcode) {
    const auto it = std::ranges::find(IMAGE_FORMS, opcode, &ImageForm::opcode);
    if (it == IMAGE_FORMS.end()) {
        return std::nullopt;
    }
    return *it;
}

// Does no range check. AddressReg tests against v255 before it calls this; the data register paths
// rely on their operands being in range.
IR::VectorReg ImageVgpr(u32 code, u32 offset = 0) {
    return static_cast<IR::VectorReg>(code + offset);
}

// The data registers: the decoder keeps VDATA as the destination operand.
u32 Vdata(const GcnInst& inst) {
    return inst.dst[0].code;
}

// Takes an SGPR number, not an operand code. Descriptor operands count in groups of four SGPRs, so
// callers multiply by 4 first: code 2 reads s8 to s11.
IR::Value SgprQuad(IR::IREmitter& ir, u32 first) {
    const auto base = static_cast<IR::ScalarReg>(first);
    return ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                                 ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
}

// The T#: eight SGPRs, or four with R128.
IR::Value ImageSharp(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg) {
    const u32 first = tsharp_reg * 4;
    const IR::Value low = SgprQuad(ir, first);
    // With R128 the upper half stays an empty value and its SGPRs are not read, since they are not
    // part of the descriptor. Otherwise an operand of 3 gives s12 to s15 as the low half and s16
    // to s19 as the high half.
    const IR::Value high = inst.control.mimg.r128 ? IR::Value{} : SgprQuad(ir, first + 4);
    return ir.ImageHandle(low, high);
}

// Address register i from VADDR. The encoding does not say how many the
// image type takes, so four (or more) are read; those past v255 cannot be
// among them and read as 0.
template <typename T>
T AddressReg(IR::IREmitter& ir, u32 vaddr, u32 i) {
    constexpr u32 LAST_VGPR = 255;
    // With vaddr 254, registers 0 and 1 come from v254 and v255, while 2 and 3 become zero instead
    // of naming registers that do not exist.
    if (vaddr + i > LAST_VGPR) {
        // The choice is made at compile time because the two immediates have different IR types,
        // and each instantiation must return its own T.
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.Imm32(0.0f);
        } else {
            return ir.Imm32(0u);
        }
    }
    return ir.GetVectorReg<T>(ImageVgpr(vaddr, i));
}

// Reads four words whatever the image type, as integers. Those the type does not use are carried
// along until patching knows the type.
IR::Value IntegerCoords(IR::IREmitter& ir, u32 vaddr) {
    return ir.CompositeConstruct(
        AddressReg<IR::U32>(ir, vaddr, 0), AddressReg<IR::U32>(ir, vaddr, 1),
        AddressReg<IR::U32>(ir, vaddr, 2), AddressReg<IR::U32>(ir, vaddr, 3));
}

// The fields every non-sampling image instruction carries.
IR::TextureInstInfo AccessFlags(const GcnInst& inst, bool has_lod = false) {
    IR::TextureInstInfo flags{};
    flags.has_lod = has_lod;
    flags.is_array = inst.control.mimg.da;
    flags.is_r128 = inst.control.mimg.r128;
    return flags;
}

// Starts from AccessFlags, whose has_lod is false here, and then sets it from the modifier bits.
// The bits are independent, so one instruction can carry compare, zero LOD and offset together.
IR::TextureInstInfo SampleFlags(const GcnInst& inst, bool gather, u32 pc) {
    const auto& mimg = inst.control.mimg;
    const u32 mod = static_cast<u32>(mimg.mod);
    IR::TextureInstInfo flags = AccessFlags(inst);
    flags.has_compare = (mod & MimgC) != 0;
    flags.has_bias = (mod & MimgB) != 0;
    flags.has_lod_clamp = (mod & MimgCL) != 0;
    flags.force_lod_zero = (mod & MimgLZ) != 0;
    flags.has_lod = (mod & MimgL) != 0;
    flags.has_offset = (mod & MimgO) != 0;
    flags.is_unnormalized = mimg.unorm;
    flags.pc = pc;
    if (gather) {
        const u32 dmask = static_cast<u32>(mimg.dmask);
        // For a gather, DMASK names the channel to fetch, and its highest set bit becomes the
        // index: 4 has a bit width of 3 and gives channel 2. Zero is handled apart because the
        // subtraction would give -1.
        flags.gather_comp = dmask == 0 ? 0 : std::bit_width(dmask) - 1;
        flags.is_gather = true;
    } else {
        // Both derivative modifiers set the same flag, as they take the same six address words.
        // Gathers leave it false, so those words are not read for them.
        flags.has_derivatives = (mod & (MimgD | MimgCD)) != 0;
    }
    return flags;
}

// Writes the components selected by DMASK to consecutive VGPRs from VDATA.
template <typename Component>
void WriteMasked(IR::IREmitter& ir, const GcnInst& inst, Component&& component) {
    // Registers are packed, with no gaps for skipped components: DMASK 0b1010 with VDATA v8 puts y
    // in v8 and w in v9. The callback runs only for selected components, so no IR is emitted for
    // the others.
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    u32 next = Vdata(inst);
    for (u32 c = 0; c < 4; ++c) {
        if ((dmask >> c) & 1) {
            ir.SetVectorReg(ImageVgpr(next++), component(c));
        }
    }
}

} // namespace

// Shared by IMAGE_SAMPLE and IMAGE_GATHER. The descriptor and address registers are parameters and
// are not taken from inst, which supplies just the modifiers and masks. The result is a single
// value for a compare sample and a vector otherwise, so callers must check the compare bit before
// extracting components.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 ssharp_reg,
                          u32 vaddr, bool gather, u32 pc) {
    const IR::TextureInstInfo flags = SampleFlags(inst, gather, pc);
    const IR::Value handle = ImageSharp(ir, inst, tsharp_reg);
    const IR::Value sampler = SgprQuad(ir, ssharp_reg * 4);
    // Four coordinate words, one each for offset, bias and compare, and six for derivatives. A
    // compare sample with an offset reads 4 + 1 + 1 = 6 registers; with every flag set the sum is
    // 13, the size of words.
    const u32 num_regs =
        4 + flags.has_offset + flags.has_bias + flags.has_compare + 6 * flags.has_derivatives;
    std::array<IR::Value, 13> words;
    // Words past num_regs become 0.0, so the raw instruction has the same shape for every variant
    // and does not depend on registers the shader never set up for it. All words travel as F32,
    // whatever they hold.
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] =
            i < num_regs ? IR::Value{AddressReg<IR::F32>(ir, vaddr, i)} : IR::Value{ir.Imm32(0.0f)};
    }
    // Packs four consecutive words into one operand. Groups start at 0, 4 and 8, which leaves word
    // 12 to be passed alone.
    const auto group = [&](u32 first) {
        return ir.CompositeConstruct(words[first], words[first + 1], words[first + 2],
                                     words[first + 3]);
    };
    const IR::Value raw =
        ir.ImageSampleRaw(handle, sampler, group(0), group(4), group(8), words[12], flags);
    // IMAGE_SAMPLE converts this result straight to F32, so it has to be a scalar here. A compare
    // gather keeps its vector, one result per texel.
    if (!gather && flags.has_compare) {
        return ir.CompositeExtract(raw, 0);
    }
    return raw;
}

// Returns false, with nothing emitted, when the opcode is not in the table; otherwise runs one
// handler and returns true.
bool Translator::EmitImage(const GcnInst& inst) {
    const std::optional<ImageForm> form = FindImageForm(inst.opcode);
    if (!form) {
        return false;
    }
    switch (form->op) {
    case ImageOp::Load:
        IMAGE_LOAD(form->has_mip, inst);
        break;
    case ImageOp::Store:
        IMAGE_STORE(form->has_mip, inst);
        break;
    case ImageOp::GetResinfo:
        IMAGE_GET_RESINFO(inst);
        break;
    case ImageOp::Atomic:
        IMAGE_ATOMIC(form->atomic, inst);
        break;
    case ImageOp::Sample:
        IMAGE_SAMPLE(inst);
        break;
    case ImageOp::Gather:
        IMAGE_GATHER(inst);
        break;
    case ImageOp::GetLod:
        IMAGE_GET_LOD(inst);
        break;
    }
    return true;
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const IR::Value result =
        EmitImageSample(ir, inst, inst.src[2].code, inst.src[3].code, inst.src[0].code, false, pc);
    // Tests the same bit as has_compare in SampleFlags. The two must agree, as this one decides
    // whether result is treated as a scalar or as a vector.
    const bool compare = (inst.control.mimg.mod & MimgC) != 0;
    // With a compare, x, y and z all give the one result: DMASK 0b1001 at v4 writes the compare
    // value to v4 and 1.0 to v5.
    WriteMasked(ir, inst, [&](u32 c) -> IR::F32 {
        if (!compare) {
            return IR::F32{ir.CompositeExtract(result, c)};
        }
        // A depth compare yields one value; w reads as 1.0.
        return c == 3 ? ir.Imm32(1.0f) : IR::F32{result};
    });
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    // DMASK picks the fetched channel here, not the registers to write, so exactly one bit must be
    // set.
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    // A compare gather returns the compare results of the red channel.
    ASSERT((inst.control.mimg.mod & MimgC) == 0 || dmask == 1);
    const IR::Value result =
        EmitImageSample(ir, inst, inst.src[2].code, inst.src[3].code, inst.src[0].code, true, pc);
    // All four registers are written whatever DMASK holds, which is why WriteMasked is not used:
    // DMASK 2 puts the green values of four texels in VDATA to VDATA + 3.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(ImageVgpr(Vdata(inst), i), IR::F32{ir.CompositeExtract(result, i)});
    }
}

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    // With the _MIP form the LOD stays in the coordinates, after them.
    const IR::Value coords = IntegerCoords(ir, inst.src[0].code);
    const IR::Value result = ir.ImageRead(ImageSharp(ir, inst, inst.src[2].code), coords, {}, {},
                                          AccessFlags(inst, has_mip));
    // The texel is unpacked as F32 for every image, as its format is not looked at here.
    WriteMasked(ir, inst, [&](u32 c) { return IR::F32{ir.CompositeExtract(result, c)}; });
}

// The reverse of WriteMasked: selected components come from consecutive registers, and the rest
// are written as 0.0 without using one up. DMASK 0b0101 at v2 stores x from v2, z from v3 and zero
// in y and w.
void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const IR::Value coords = IntegerCoords(ir, inst.src[0].code);
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    std::array<IR::Value, 4> comps;
    u32 next = Vdata(inst);
    for (u32 c = 0; c < 4; ++c) {
        comps[c] = (dmask >> c) & 1 ? IR::Value{ir.GetVectorReg<IR::F32>(ImageVgpr(next++))}
                                    : IR::Value{ir.Imm32(0.0f)};
    }
    ir.ImageWrite(ImageSharp(ir, inst, inst.src[2].code), coords, {}, {},
                  ir.CompositeConstruct(comps), AccessFlags(inst, has_mip));
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const IR::U32 lod = ir.GetVectorReg<IR::U32>(ImageVgpr(inst.src[0].code));
    // Bit 3 of DMASK selects w, the mip count. The query asks for it only when WriteMasked is
    // going to extract that component.
    const bool query_mips = (inst.control.mimg.dmask >> 3) & 1;
    const IR::Value size = ir.ImageQueryDimension(ImageSharp(ir, inst, inst.src[2].code), lod,
                                                  ir.Imm1(query_mips), AccessFlags(inst));
    WriteMasked(ir, inst, [&](u32 c) { return IR::U32{ir.CompositeExtract(size, c)}; });
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const u32 vaddr = inst.src[0].code;
    const IR::Value coords =
        ir.CompositeConstruct(AddressReg<IR::F32>(ir, vaddr, 0), AddressReg<IR::F32>(ir, vaddr, 1),
                              AddressReg<IR::F32>(ir, vaddr, 2), AddressReg<IR::F32>(ir, vaddr, 3));
    const IR::Value lod =
        ir.ImageQueryLod(ImageSharp(ir, inst, inst.src[2].code), coords, AccessFlags(inst));
    // Only x and y have a meaning.
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    u32 next = Vdata(inst);
    // Stops after y, so DMASK bits 2 and 3 write no register: 0b0110 writes just y, to VDATA
    // itself. WriteMasked would go on to z and w.
    for (u32 c = 0; c < 2; ++c) {
        if ((dmask >> c) & 1) {
            ir.SetVectorReg(ImageVgpr(next++), IR::F32{ir.CompositeExtract(lod, c)});
        }
    }
}

// Reads the operand from VDATA, emits one atomic on the addressed texel and, with GLC set, puts
// the texel's earlier value back in VDATA.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const u32 vdata = Vdata(inst);
    const IR::Value coords = IntegerCoords(ir, inst.src[0].code);
    const IR::Value handle = ImageSharp(ir, inst, inst.src[2].code);
    const IR::TextureInstInfo flags = AccessFlags(inst);
    // Decides the IR type both of the operand read and of the value written back, so the two
    // always match.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    // The float forms take the same bits; only the IR type differs.
    const IR::Value data = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(ImageVgpr(vdata))}
                                    : IR::Value{ir.GetVectorReg<IR::U32>(ImageVgpr(vdata))};
    // A lambda called on the spot, so that each case can return its value and original can stay
    // const.
    const IR::Value original = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir.ImageAtomicExchange(handle, coords, data, flags);
        case AtomicOp::CmpSwap:
            // Takes two data registers, the new value in VDATA and the value to compare with in
            // the next one. Only the first is overwritten when the old value is returned.
            return ir.ImageAtomicCmpSwap(handle, coords, data,
                                         ir.GetVectorReg<IR::U32>(ImageVgpr(vdata, 1)), flags);
        case AtomicOp::Add:
            return ir.ImageAtomicIAdd(handle, coords, data, flags);
        case AtomicOp::Smin:
        case AtomicOp::Umin:
            // Signed and unsigned forms share one call and differ in the signedness argument; the
            // maximum below works the same way.
            return ir.ImageAtomicIMin(handle, coords, data, op == AtomicOp::Smin, flags);
        case AtomicOp::Smax:
        case AtomicOp::Umax:
            return ir.ImageAtomicIMax(handle, coords, data, op == AtomicOp::Smax, flags);
        case AtomicOp::And:
            return ir.ImageAtomicAnd(handle, coords, data, flags);
        case AtomicOp::Or:
            return ir.ImageAtomicOr(handle, coords, data, flags);
        case AtomicOp::Xor:
            return ir.ImageAtomicXor(handle, coords, data, flags);
        case AtomicOp::Inc:
            return ir.ImageAtomicInc(handle, coords, data, flags);
        case AtomicOp::Dec:
            return ir.ImageAtomicDec(handle, coords, data, flags);
        case AtomicOp::Fmin:
            return ir.ImageAtomicFMin(handle, coords, data, flags);
        case AtomicOp::Fmax:
            return ir.ImageAtomicFMax(handle, coords, data, flags);
        // Every op used in IMAGE_FORMS has a case above, so a new atomic row needs a case here as
        // well.
        default:
            UNREACHABLE();
        }
    }();
    // Without GLC the atomic still takes place, but VDATA keeps its operand.
    if (inst.control.mimg.glc) {
        if (is_float) {
            ir.SetVectorReg(ImageVgpr(vdata), IR::F32{original});
        } else {
            ir.SetVectorReg(ImageVgpr(vdata), IR::U32{original});
        }
    }
}

} // namespace Shader::Gcn
