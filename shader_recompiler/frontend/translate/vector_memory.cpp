// Buffer loads, stores and atomics. The descriptor and the address are passed
// on raw: resource discovery and patching resolve them later.

#include <algorithm>
#include <array>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The three atomic kinds differ in the IR type of the data register, which EmitVectorMemory turns
// into the template argument of BUFFER_ATOMIC.
enum class BufferOp : u8 { Load, Store, Atomic32, AtomicF32, Atomic64 };

// How one buffer opcode is translated.
struct BufferForm {
    // The Load, Store and Atomic helpers fill these fields by position, so a change in their order
    // has to be carried into all three.
    Opcode opcode;
    BufferOp op;
    // Number of consecutive VGPRs a load writes or a store reads. Atomics do not use it; their
    // register count follows from the data type and operation.
    u8 num_dwords = 1;
    // The format comes from the instruction for inst_typed and from the buffer descriptor for
    // buffer_typed. Either one selects the formatted path; with neither set the data is moved as
    // raw bits.
    bool inst_typed = false;
    bool buffer_typed = false;
    // Memory width in bits, read only on the raw path. The 8 and 16 bit forms always have
    // num_dwords 1, which the load and store code relies on.
    u8 width = 32;
    bool is_signed = false;
    // Read only for the atomic kinds; for loads and stores the default is just a filler.
    AtomicOp atomic = AtomicOp::Swap;
};

// The signedness matters only for widths below 32, where the loaded value has to be extended to
// fill a register.
constexpr BufferForm Load(Opcode opcode, u8 n, bool inst, bool buf, u8 width = 32,
                          bool is_signed = false) {
    return {opcode, BufferOp::Load, n, inst, buf, width, is_signed};
}
constexpr BufferForm Store(Opcode opcode, u8 n, bool inst, bool buf, u8 width = 32) {
    return {opcode, BufferOp::Store, n, inst, buf, width};
}
// Atomics are never typed, so both format flags are false and BUFFER_ATOMIC builds its own flags
// the same way.
constexpr BufferForm Atomic(Opcode opcode, BufferOp op, AtomicOp atomic) {
    return {opcode, op, 1, false, false, 32, false, atomic};
}

using O = Opcode;
using B = BufferOp;
using A = AtomicOp;
// One row per supported buffer opcode. Adding a load or store of an existing shape needs only a
// row here, while a new atomic operation also needs a case in BUFFER_ATOMIC. The 64-bit rows are
// limited to minimum and maximum.
constexpr std::array BUFFER_FORMS{
    Load(O::BUFFER_LOAD_FORMAT_X, 1, false, true),
    Load(O::BUFFER_LOAD_FORMAT_XY, 2, false, true),
    Load(O::BUFFER_LOAD_FORMAT_XYZ, 3, false, true),
    Load(O::BUFFER_LOAD_FORMAT_XYZW, 4, false, true),
    Load(O::TBUFFER_LOAD_FORMAT_X, 1, true, false),
    Load(O::TBUFFER_LOAD_FORMAT_XY, 2, true, false),
    Load(O::TBUFFER_LOAD_FORMAT_XYZ, 3, true, false),
    Load(O::TBUFFER_LOAD_FORMAT_XYZW, 4, true, false),
    Load(O::BUFFER_LOAD_UBYTE, 1, false, false, 8, false),
    Load(O::BUFFER_LOAD_SBYTE, 1, false, false, 8, true),
    Load(O::BUFFER_LOAD_USHORT, 1, false, false, 16, false),
    Load(O::BUFFER_LOAD_SSHORT, 1, false, false, 16, true),
    Load(O::BUFFER_LOAD_DWORD, 1, false, false),
    Load(O::BUFFER_LOAD_DWORDX2, 2, false, false),
    Load(O::BUFFER_LOAD_DWORDX3, 3, false, false),
    Load(O::BUFFER_LOAD_DWORDX4, 4, false, false),
    Store(O::BUFFER_STORE_FORMAT_X, 1, false, true),
    Store(O::BUFFER_STORE_FORMAT_XY, 2, false, true),
    Store(O::BUFFER_STORE_FORMAT_XYZ, 3, false, true),
    Store(O::BUFFER_STORE_FORMAT_XYZW, 4, false, true),
    Store(O::TBUFFER_STORE_FORMAT_X, 1, true, false),
    Store(O::TBUFFER_STORE_FORMAT_XY, 2, true, false),
    Store(O::TBUFFER_STORE_FORMAT_XYZ, 3, true, false),
    Store(O::TBUFFER_STORE_FORMAT_XYZW, 4, true, false),
    Store(O::BUFFER_STORE_BYTE, 1, false, false, 8),
    Store(O::BUFFER_STORE_SHORT, 1, false, false, 16),
    Store(O::BUFFER_STORE_DWORD, 1, false, false),
    Store(O::BUFFER_STORE_DWORDX2, 2, false, false),
    Store(O::BUFFER_STORE_DWORDX3, 3, false, false),
    Store(O::BUFFER_STORE_DWORDX4, 4, false, false),
    Atomic(O::BUFFER_ATOMIC_SWAP, B::Atomic32, A::Swap),
    Atomic(O::BUFFER_ATOMIC_CMPSWAP, B::Atomic32, A::CmpSwap),
    Atomic(O::BUFFER_ATOMIC_ADD, B::Atomic32, A::Add),
    Atomic(O::BUFFER_ATOMIC_SMIN, B::Atomic32, A::Smin),
    Atomic(O::BUFFER_ATOMIC_UMIN, B::Atomic32, A::Umin),
    Atomic(O::BUFFER_ATOMIC_SMAX, B::Atomic32, A::Smax),
    Atomic(O::BUFFER_ATOMIC_UMAX, B::Atomic32, A::Umax),
    Atomic(O::BUFFER_ATOMIC_AND, B::Atomic32, A::And),
    Atomic(O::BUFFER_ATOMIC_OR, B::Atomic32, A::Or),
    Atomic(O::BUFFER_ATOMIC_XOR, B::Atomic32, A::Xor),
    Atomic(O::BUFFER_ATOMIC_INC, B::Atomic32, A::Inc),
    Atomic(O::BUFFER_ATOMIC_DEC, B::Atomic32, A::Dec),
    Atomic(O::BUFFER_ATOMIC_FCMPSWAP, B::AtomicF32, A::FCmpSwap),
    Atomic(O::BUFFER_ATOMIC_FMIN, B::AtomicF32, A::Fmin),
    Atomic(O::BUFFER_ATOMIC_FMAX, B::AtomicF32, A::Fmax),
    Atomic(O::BUFFER_ATOMIC_SMIN_X2, B::Atomic64, A::Smin),
    Atomic(O::BUFFER_ATOMIC_UMIN_X2, B::Atomic64, A::Umin),
    Atomic(O::BUFFER_ATOMIC_SMAX_X2, B::Atomic64, A::Smax),
    Atomic(O::BUFFER_ATOMIC_UMAX_X2, B::Atomic64, A::Umax),
};

// Linear search by opcode. An empty result is not an error yet: it tells EmitVectorMemory to try
// the opcode as an image instruction.
std::optional<BufferForm> FindForm(Opcode opcode) {
    const auto it = std::ranges::find(BUFFER_FORMS, opcode, &BufferForm::opcode);
    if (it == BUFFER_FORMS.end()) {
        return std::nullopt;
    }
    return *it;
}

// The access flags every buffer instruction carries; the format fields only
// when the instruction itself names a format.
IR::BufferInstInfo BufferFlags(const GcnInst& inst, bool typed, bool inst_typed) {
    // The common fields are read through the mubuf view for TBUFFER opcodes as well; only the
    // format fields below need the mtbuf view.
    const auto& mubuf = inst.control.mubuf;
    IR::BufferInstInfo info{};
    info.has_index = mubuf.idxen;
    info.has_voffset = mubuf.offen;
    // The immediate offset travels in the flags and is not added to the address, so BufferAddress
    // leaves it out.
    info.imm_offset = mubuf.offset;
    info.slc = mubuf.slc;
    info.glc = mubuf.glc;
    info.addr64 = mubuf.addr64;
    info.typed = typed;
    // For other forms the format fields keep their initial values. A buffer-typed access has typed
    // set without a format here, because its format belongs to the descriptor.
    if (inst_typed) {
        info.inst_dfmt = inst.control.mtbuf.dfmt;
        info.inst_nfmt = inst.control.mtbuf.nfmt;
    }
    return info;
}

// Register numbers are consecutive, so component i of a value starting at v5 is in v(5 + i).
IR::VectorReg Vgpr(u32 code, u32 offset = 0) {
    return static_cast<IR::VectorReg>(code + offset);
}

} // namespace

void Translator::EmitVectorMemory(const GcnInst& inst) {
    const std::optional<BufferForm> form = FindForm(inst.opcode);
    // Image opcodes share this category but have no row in the table. Only an opcode that
    // EmitImage also declines is logged as missing.
    if (!form) {
        if (EmitImage(inst)) {
            return;
        }
        return LogMissingOpcode(inst);
    }
    switch (form->op) {
    case BufferOp::Load:
        return BUFFER_LOAD(form->num_dwords, form->inst_typed, form->buffer_typed, inst,
                           form->width, form->is_signed);
    case BufferOp::Store:
        return BUFFER_STORE(form->num_dwords, form->inst_typed, form->buffer_typed, inst,
                            form->width);
    case BufferOp::Atomic32:
        // The type argument decides how the data VGPRs are read: one as an integer, one as a
        // float, or a pair joined into 64 bits.
        return BUFFER_ATOMIC<IR::U32>(form->atomic, inst);
    case BufferOp::AtomicF32:
        return BUFFER_ATOMIC<IR::F32>(form->atomic, inst);
    case BufferOp::Atomic64:
        return BUFFER_ATOMIC<IR::U64>(form->atomic, inst);
    }
    UNREACHABLE();
}

// (index, offset, soffset), or (address low, address high, soffset) with ADDR64.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const auto& mubuf = inst.control.mubuf;
    const u32 vaddr = inst.src[0].code;
    // The scalar offset is the third component in both address layouts, so it is fetched before
    // they split.
    const IR::U32 soffset = GetSrcU32(inst.src[3]);
    // With ADDR64 the register pair is a 64-bit address, low half first, and idxen and offen are
    // not consulted for the registers.
    if (mubuf.addr64) {
        return ir.CompositeConstruct(ir.GetVectorReg<IR::U32>(Vgpr(vaddr)),
                                     ir.GetVectorReg<IR::U32>(Vgpr(vaddr, 1)), soffset);
    }
    const IR::U32 zero = ir.Imm32(0u);
    // A part that is not enabled becomes a constant zero, which keeps the composite at three
    // components. The flags record which parts are really present.
    const IR::U32 index = mubuf.idxen ? ir.GetVectorReg<IR::U32>(Vgpr(vaddr)) : zero;
    // The offset follows the index only if there is one. With vaddr = 4, idxen and offen together
    // read the index from v4 and the offset from v5; offen alone reads the offset from v4.
    const IR::U32 offset =
        mubuf.offen ? ir.GetVectorReg<IR::U32>(Vgpr(vaddr, mubuf.idxen ? 1 : 0)) : zero;
    return ir.CompositeConstruct(index, offset, soffset);
}

IR::Value Translator::BufferSharp(const GcnInst& inst) {
    // The operand counts in groups of four scalar registers, so code 3 means the descriptor in s12
    // to s15.
    const auto base = static_cast<IR::ScalarReg>(inst.src[2].code * 4);
    return ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                                 ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
}

void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                             const GcnInst& inst, u32 scalar_width, bool is_signed) {
    const bool typed = is_inst_typed || is_buffer_typed;
    const IR::Value address = BufferAddress(inst);
    const IR::Value sharp = BufferSharp(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, typed, is_inst_typed);
    // Source 1 names the data registers for loads too, where they are the destination.
    const u32 vdata = inst.src[1].code;
    if (typed) {
        const IR::Value value = ir.LoadBufferFormat(sharp, address, flags);
        // Only the components the opcode asks for are written. An XY load with vdata = 5 sets v5
        // and v6 and leaves v7 and v8 as they were.
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(Vgpr(vdata, i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    IR::Value value;
    switch (scalar_width) {
    case 32:
        value = ir.LoadBufferU32(static_cast<int>(num_dwords), sharp, address, flags);
        break;
    case 16: {
        const IR::U16 half = ir.LoadBufferU16(sharp, address, flags);
        // The register receives a full 32-bit value, so the upper bits must be defined. A loaded
        // 0xFFFF becomes 0xFFFFFFFF when signed and 0x0000FFFF when not.
        value = is_signed ? ir.SConvert(32, half) : ir.UConvert(32, half);
        break;
    }
    case 8: {
        const IR::U8 byte = ir.LoadBufferU8(sharp, address, flags);
        value = is_signed ? ir.SConvert(32, byte) : ir.UConvert(32, byte);
        break;
    }
    default:
        UNREACHABLE();
    }
    // A single dword arrives as a plain scalar, not a composite, so it has to be stored without an
    // extract. The extended 8 and 16 bit values take this path as well.
    if (num_dwords == 1) {
        ir.SetVectorReg(Vgpr(vdata), IR::U32{value});
        return;
    }
    for (u32 i = 0; i < num_dwords; ++i) {
        ir.SetVectorReg(Vgpr(vdata, i), IR::U32{ir.CompositeExtract(value, i)});
    }
}

void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                              const GcnInst& inst, u32 scalar_width) {
    const bool typed = is_inst_typed || is_buffer_typed;
    const IR::Value address = BufferAddress(inst);
    const IR::Value sharp = BufferSharp(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, typed, is_inst_typed);
    const u32 vdata = inst.src[1].code;
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < num_dwords; ++i) {
        // Formatted stores take their components as floats and raw stores as integers, matching
        // the types the load path writes.
        comps[i] = typed ? IR::Value{ir.GetVectorReg<IR::F32>(Vgpr(vdata, i))}
                         : IR::Value{ir.GetVectorReg<IR::U32>(Vgpr(vdata, i))};
    }
    if (typed) {
        // Missing components of a formatted store are written as 0.0.
        for (u32 i = num_dwords; i < 4; ++i) {
            comps[i] = ir.Imm32(0.0f);
        }
        // The formatted store is always given four components, whatever the opcode: an XY store
        // from v5 passes (v5, v6, 0.0, 0.0).
        ir.StoreBufferFormat(sharp, address, ir.CompositeConstruct(comps), flags);
        return;
    }
    // Mirrors the load: one dword is passed as a scalar, and two to four are combined. The span
    // stops at num_dwords because the remaining entries of comps are empty on the raw path.
    const IR::Value value =
        num_dwords == 1
            ? comps[0]
            : ir.CompositeConstruct(std::span<const IR::Value>{comps.data(), num_dwords});
    switch (scalar_width) {
    case 32:
        return ir.StoreBufferU32(static_cast<int>(num_dwords), sharp, address, value, flags);
    case 16:
        // Narrow stores keep the low bits of the register: 0x12345678 is stored as 0x5678 here and
        // as 0x78 in the byte case.
        return ir.StoreBufferU16(sharp, address, IR::U16{ir.UConvert(16, IR::U32{value})}, flags);
    case 8:
        return ir.StoreBufferU8(sharp, address, IR::U8{ir.UConvert(8, IR::U32{value})}, flags);
    default:
        UNREACHABLE();
    }
}

template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    // Known at compile time so that the U64 instance can leave out code that reads or writes a
    // single register of type T.
    constexpr bool is_64 = std::is_same_v<T, IR::U64>;
    const IR::Value address = BufferAddress(inst);
    const IR::Value sharp = BufferSharp(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, false, false);
    const u32 vdata = inst.src[1].code;
    // Checked before any atomic is emitted. 64-bit atomics are accepted only when the shader does
    // not ask for the previous value.
    if (is_64 && flags.glc) {
        // The returned 64-bit value would need a register pair write.
        UNREACHABLE();
    }
    const IR::Value data = [&]() -> IR::Value {
        if constexpr (is_64) {
            // The low half comes from vdata and the high half from the register after it.
            return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg<IR::U32>(Vgpr(vdata)),
                                                         ir.GetVectorReg<IR::U32>(Vgpr(vdata, 1))));
        } else {
            return ir.GetVectorReg<T>(Vgpr(vdata));
        }
    }();
    // Kept as a lambda so that the register after the data is read only in the compare-and-swap
    // cases; other 32-bit atomics do not depend on it.
    const auto compare = [&] { return ir.GetVectorReg<IR::U32>(Vgpr(vdata, 1)); };
    const IR::Value original = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir.BufferAtomicSwap(sharp, address, data, flags);
        case AtomicOp::CmpSwap:
            return ir.BufferAtomicCmpSwap(sharp, address, data, compare(), flags);
        case AtomicOp::Add:
            return ir.BufferAtomicIAdd(sharp, address, data, flags);
        case AtomicOp::Smin:
        case AtomicOp::Umin:
            // Signed and unsigned minimum share one IR call and differ only in this flag, as do
            // the maximum cases below. The order matters for 0xFFFFFFFF, which is -1 when signed
            // and the largest value when unsigned.
            return ir.BufferAtomicIMin(sharp, address, data, op == AtomicOp::Smin, flags);
        case AtomicOp::Smax:
        case AtomicOp::Umax:
            return ir.BufferAtomicIMax(sharp, address, data, op == AtomicOp::Smax, flags);
        case AtomicOp::And:
            return ir.BufferAtomicAnd(sharp, address, data, flags);
        case AtomicOp::Or:
            return ir.BufferAtomicOr(sharp, address, data, flags);
        case AtomicOp::Xor:
            return ir.BufferAtomicXor(sharp, address, data, flags);
        case AtomicOp::Inc:
            return ir.BufferAtomicInc(sharp, address, data, flags);
        case AtomicOp::Dec:
            return ir.BufferAtomicDec(sharp, address, data, flags);
        case AtomicOp::FCmpSwap:
            return ir.BufferAtomicFCmpSwap(sharp, address, data, compare(), flags);
        case AtomicOp::Fmin:
            return ir.BufferAtomicFMin(sharp, address, data, flags);
        case AtomicOp::Fmax:
            return ir.BufferAtomicFMax(sharp, address, data, flags);
        default:
            UNREACHABLE();
        }
    }();
    if constexpr (!is_64) {
        // The glc bit asks for the value memory held before the operation, and it overwrites the
        // data register. Without it the result is dropped and the register keeps the operand, so
        // later instructions may still read that.
        if (flags.glc) {
            ir.SetVectorReg(Vgpr(vdata), T{original});
        }
    }
}

// The template body lives in this source file, so these instantiations make it available to other
// translation units. They cover the three types EmitVectorMemory dispatches to; a further data
// type would need its own line.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

} // namespace Shader::Gcn
