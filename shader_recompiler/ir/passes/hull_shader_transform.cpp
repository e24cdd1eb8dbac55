// The hull stage's shared-memory traffic becomes control-point and patch
// operations, and its tessellation-factor buffer stores become patch writes.

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/tessellation_common.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Patch;
using namespace Tess;

// One attribute is four 32-bit components.
constexpr u32 ATTRIBUTE_BYTES = 16;

// The attribute read yields a float, while the load expects an integer; the bit cast changes the
// type and leaves the bits alone. The dword argument selects the word counted from the load's
// address.
IR::U32 ReadHullDword(IR::IREmitter& ir, const IR::Inst& load, u32 stride, u32 dword, bool output) {
    const IR::F32 value =
        ReadTessControlPointAttribute(IR::U32{load.Arg(0)}, stride, ir, dword, output);
    return ir.BitCast<IR::U32, IR::F32>(value);
}

// Replaces a shared-memory load with one or two control point reads. The region kind decides both
// which array is read and which stride splits the address into vertex and attribute, so the two
// must be chosen together. Patch constants are rejected by the assertion.
void HullLoad(IR::Inst& load, const Info& info, const RuntimeInfo& runtime_info) {
    const u32 kind = GetAttributeRegionKind(&load, info, runtime_info);
    ASSERT_MSG(kind != PatchConstants, "Unhandled read of patchconst attribute in hull shader");
    const bool output = kind == OutputControlPoints;
    const TessControlRuntimeInfo& tc = runtime_info.sw.tc_info;
    const u32 stride = output ? tc.output_cp_stride : tc.input_cp_stride;
    IR::IREmitter ir{load};
    if (load.GetOpcode() == Opcode::LoadSharedU32) {
        return load.ReplaceUsesWith(ReadHullDword(ir, load, stride, 0, output));
    }
    // A 64-bit load covers two consecutive dwords, the lower address supplying the low half.
    // HullWrite splits 64-bit stores in the same order.
    const IR::U32 low = ReadHullDword(ir, load, stride, 0, output);
    const IR::U32 high = ReadHullDword(ir, load, stride, 1, output);
    load.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

// Stores one dword in the region named by kind; dword is 0, or 1 for the upper half of a 64-bit
// write. A kind other than the two handled fails the assertion.
void WriteHullDword(IR::IREmitter& ir, const IR::Value& address, const IR::U32& data, u32 kind,
                    u32 dword, const RuntimeInfo& runtime_info) {
    const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(data);
    switch (kind) {
    case OutputControlPoints: {
        const u32 stride = runtime_info.sw.tc_info.output_cp_stride;
        IR::U32 a{address};
        // The second half lies four bytes further on. The addition is skipped for dword 0, so a
        // 32-bit write keeps its address expression unchanged.
        if (dword == 1) {
            a = IR::U32{ir.IAdd(a, ir.Imm32(4u))};
        }
        const auto [attribute, component] = AttributeOfAddress(ir, a, stride);
        return ir.SetTcsGenericAttribute(value, attribute, component);
    }
    case PatchConstants:
        // A patch constant is named by a fixed Patch value, so its index has to be known while
        // this pass runs.
        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                   address.Inst()->GetOpcode());
        // Byte address to dword index: address 20 with dword 1 gives 20 / 4 + 1 = 6.
        return ir.SetPatch(GenericPatch(address.U32() / 4 + dword), value);
    default:
        ASSERT(false);
    }
}

void HullWrite(IR::Inst& write, const Info& info, const RuntimeInfo& runtime_info) {
    const u32 kind = GetAttributeRegionKind(&write, info, runtime_info);
    const IR::Value address = write.Arg(0);
    IR::IREmitter ir{write};
    if (write.GetOpcode() == Opcode::WriteSharedU32) {
        WriteHullDword(ir, address, IR::U32{write.Arg(1)}, kind, 0, runtime_info);
    } else {
        const IR::Value pair = ir.UnpackUint2x32(IR::U64{write.Arg(1)});
        WriteHullDword(ir, address, IR::U32{ir.CompositeExtract(pair, 0)}, kind, 0, runtime_info);
        WriteHullDword(ir, address, IR::U32{ir.CompositeExtract(pair, 1)}, kind, 1, runtime_info);
    }
    // Done after the replacement writes are emitted, since they still take their address and data
    // from this instruction's operands.
    write.Invalidate();
}

// Factor dwords by tessellation type: isolines, triangles, quads.
constexpr std::array<std::initializer_list<Patch>, 3> FACTORS{{
    {Patch::TessellationLodLeft, Patch::TessellationLodTop},
    {Patch::TessellationLodLeft, Patch::TessellationLodTop, Patch::TessellationLodRight,
     Patch::TessellationLodInteriorU},
    {Patch::TessellationLodLeft, Patch::TessellationLodTop, Patch::TessellationLodRight,
     Patch::TessellationLodBottom, Patch::TessellationLodInteriorU,
     Patch::TessellationLodInteriorV},
}};

// Maps a dword's position in the factor buffer to the patch value it sets. Index 3 is the interior
// factor for triangles (type 1) but the bottom edge for quads (type 2), so the type must be known
// first. An index past the end of the type's list asserts.
Patch Factor(u32 tess_type, u32 index) {
    if (tess_type >= FACTORS.size()) {
        UNREACHABLE_MSG("Unknown tessellation type {}", tess_type);
    }
    const auto& factors = FACTORS[tess_type];
    ASSERT(index < factors.size());
    return factors.begin()[index];
}

bool IsFactorBufferBase(const IR::Value& value) {
    const IR::Inst* inst = value.TryInst();
    return inst && inst->GetOpcode() == Opcode::GetAttributeU32 &&
           inst->Arg(0).AttributeValue() == IR::Attribute::TessFactorsBufferBase;
}

u32 StoredDwords(Opcode opcode) {
    switch (opcode) {
    case Opcode::StoreBufferU32:
        return 1;
    case Opcode::StoreBufferU32x2:
        return 2;
    case Opcode::StoreBufferU32x3:
        return 3;
    case Opcode::StoreBufferU32x4:
        return 4;
    default:
        // Zero marks an opcode that is not one of these stores, which FactorStore uses as its
        // signal to leave the instruction alone.
        return 0;
    }
}

// Receives each instruction that the main loop does not handle itself and acts on stores whose
// base is the factor buffer. With triangles, an immediate offset of 8 and a two-dword store, first
// is 2, so the writes go to TessellationLodRight and TessellationLodInteriorU.
void FactorStore(IR::Inst& store, const RuntimeInfo& runtime_info) {
    const u32 num_dwords = StoredDwords(store.GetOpcode());
    // The opcode check comes first so that the address components are requested just for buffer
    // stores.
    if (num_dwords == 0 || !IsFactorBufferBase(IR::GetBufferAddressComponent(&store, 2))) {
        return;
    }
    const IR::Value index = IR::GetBufferAddressComponent(&store, 0);
    const IR::Value offset = IR::GetBufferAddressComponent(&store, 1);
    // The factor is picked from the byte offset during this pass, so the offset must be constant
    // and the index must be zero.
    ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && offset.IsImmediate(),
               "unhandled pattern in tess factor store");
    IR::BufferInstInfo flags;
    flags.raw = static_cast<u32>(store.RawFlags());
    const u32 first = (flags.imm_offset + offset.U32()) / 4;
    const IR::Value data = store.Arg(2);
    // Places the data in slot 0, which is already right for a one-dword store; wider stores
    // overwrite the slots below.
    std::array<IR::Value, 4> values{data};
    if (num_dwords > 1) {
        const IR::Inst* composite = data.TryInst();
        // The vector must have been built by a constructor with one operand per stored dword,
        // because its operands are taken directly.
        ASSERT(composite && composite->NumArgs() == num_dwords &&
               (composite->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x3 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x4));
        for (u32 k = 0; k < num_dwords; ++k) {
            values[k] = composite->Arg(k);
        }
    }
    IR::IREmitter ir{store};
    // The offset, flags and data were copied out above, so the store can be dropped before the
    // patch writes are emitted.
    store.Invalidate();
    const u32 tess_type = runtime_info.sw.tc_info.tess_type;
    for (u32 k = 0; k < num_dwords; ++k) {
        ir.SetPatch(Factor(tess_type, first + k), AsFloat(ir, values[k]));
    }
}

// A pass-through hull copies its own input control point to its output.
void CopyInputControlPoint(const IR::Program& program, const RuntimeInfo& runtime_info) {
    IR::Block& entry = *program.blocks.front();
    IR::Block::iterator prologue = entry.begin();
    while (prologue != entry.end() && prologue->GetOpcode() != Opcode::Prologue) {
        ++prologue;
    }
    // The copies go directly after the prologue, so an instruction must follow it to serve as the
    // insertion point.
    ASSERT(prologue != entry.end() && std::next(prologue) != entry.end());
    IR::IREmitter ir{entry, std::next(prologue)};
    const IR::U32 id = ir.GetAttributeU32(IR::Attribute::InvocationId);
    const u32 stride = runtime_info.sw.tc_info.input_cp_stride;
    // Rounds up so that a partly filled last attribute is copied too: a stride of 40 bytes gives
    // (40 + 15) / 16 = 3 attributes. A stride of zero copies nothing.
    const u32 num_attributes = (stride + ATTRIBUTE_BYTES - 1) / ATTRIBUTE_BYTES;
    for (u32 i = 0; i < num_attributes; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            const IR::F32 value = ir.GetTessGenericAttribute(id, ir.Imm32(i), ir.Imm32(j));
            ir.SetTcsGenericAttribute(value, ir.Imm32(i), ir.Imm32(j));
        }
    }
}

} // namespace

void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    for (IR::Block* block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            // The iterator moves on before the instruction is handled, since the handlers insert
            // code around it and may invalidate it.
            IR::Inst& inst = *it++;
            switch (inst.GetOpcode()) {
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64:
                HullLoad(inst, info, runtime_info);
                break;
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64:
                HullWrite(inst, info, runtime_info);
                break;
            default:
                FactorStore(inst, runtime_info);
                break;
            }
        }
    }
    if (IsPassThroughHull(runtime_info)) {
        CopyInputControlPoint(program, runtime_info);
    }
}

} // namespace Shader::Optimization
