// Stages that feed a geometry or hull stage pass their outputs through memory
// rings or the local data share; on the host they become attribute writes and
// reads instead.

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/position_export.h"

namespace Shader::IR {

U32 GetBufferAddressComponent(const Inst* inst, u32 index) {
    const Inst* address = inst->Arg(1).TryInst();
    ASSERT(address && address->GetOpcode() == Opcode::CompositeConstructU32x3);
    return U32{address->Arg(index)};
}

} // namespace Shader::IR

namespace Shader::Optimization {

namespace {

using IR::Attribute;
using IR::Opcode;

// Distance between two attributes in the geometry stage's input ring: four components, each 256
// bytes apart.
constexpr u32 INPUT_VERTEX_BYTES = 1024;

// Ring traffic carries both cache-bypass bits; any other buffer access is an
// ordinary one.
IR::BufferInstInfo BufferFlags(const IR::Inst& inst) {
    IR::BufferInstInfo flags;
    flags.raw = static_cast<u32>(inst.RawFlags());
    return flags;
}

bool IsRingAccess(const IR::Inst& inst) {
    const IR::BufferInstInfo flags = BufferFlags(inst);
    return flags.slc && flags.glc;
}

// Attribute of a byte offset in a vertex of 16-byte slots, Position0 first.
Attribute SlotAttribute(u32 offset) {
    // Offset 36 lies in slot 2, and since Position0 takes slot 0 this is Param0 + 1.
    return offset < 16 ? Attribute::Position0 : Attribute::Param0 + int(offset / 16 - 1);
}

// Turns the store itself into the attribute write. The arguments are cleared here, so the caller
// has to take the stored value out of them first.
void RewriteAsSetAttribute(IR::IREmitter& ir, IR::Inst& inst, Attribute attribute,
                           const IR::F32& value, u32 component) {
    inst.ReplaceOpcode(Opcode::SetAttribute);
    inst.ClearArgs();
    inst.SetArg(0, IR::Value{attribute});
    inst.SetArg(1, value);
    inst.SetArg(2, ir.Imm32(component));
}

// Handles 32-bit ring stores and leaves everything else alone. The place in the vertex comes from
// the immediate offset alone: offset 36 gives Param0 + 1, component (36 / 4) % 4 = 1. The
// assertion treats the stage's value as a size in dwords.
void ExportStageWrite(IR::Inst& inst, const RuntimeInfo& runtime_info) {
    if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
        return;
    }
    const u32 offset = BufferFlags(inst).imm_offset;
    ASSERT(offset < 4 * runtime_info.hw.es_info.value);
    IR::IREmitter ir{inst};
    const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(IR::U32{inst.Arg(2)});
    RewriteAsSetAttribute(ir, inst, SlotAttribute(offset), value, (offset / 4) % 4);
}

// Slots start at Param0 here, with no position in front as in SlotAttribute: address 20 is Param0
// + 1, component 1.
void SetParamDword(IR::IREmitter& ir, u32 address, const IR::U32& data) {
    ir.SetAttribute(Attribute::Param0 + int(address / 16), ir.BitCast<IR::F32, IR::U32>(data),
                    (address / 4) % 4);
}

void LocalStageWrite(IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
        return;
    }
    const IR::Value address = inst.Arg(0);
    // The attribute has to be chosen at translation time, so an address computed by the shader
    // cannot be handled.
    ASSERT(address.IsImmediate());
    const u32 a = address.U32();
    IR::IREmitter ir{inst};
    if (op == Opcode::WriteSharedU32) {
        SetParamDword(ir, a, IR::U32{inst.Arg(1)});
    } else {
        // The low half goes to the address and the high half 4 bytes later, each finding its own
        // slot. At address 12 the pair is split over two attributes: Param0 component 3 and Param0
        // + 1 component 0.
        const IR::Value pair = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
        SetParamDword(ir, a, IR::U32{ir.CompositeExtract(pair, 0)});
        SetParamDword(ir, a + 4, IR::U32{ir.CompositeExtract(pair, 1)});
    }
    inst.Invalidate();
}

// What every geometry ring write needs. It holds references, so the runtime info and the parsed
// copy shader data must outlive the walk over the program.
struct GeometryRing {
    const GeometryRuntimeInfo& gs;
    const CopyShaderData& copy;
    u32 item_size;
};

void GeometryStageWrite(IR::Inst& inst, const GeometryRing& ring) {
    const u32 offset = BufferFlags(inst).imm_offset;
    const u32 vertex_stride = 4 * ring.copy.output_vertices;
    // Without two ring reads the copy shader tells no vertex stride.
    ASSERT_MSG(vertex_stride != 0, "Copy shader reads fewer than two ring dwords");
    // Rounds down to a whole vertex stride, so writes that differ only within one stride find the
    // same attribute. With 4 output vertices the stride is 16, and offset 36 becomes 32.
    u32 ring_offset = offset - offset % vertex_stride;
    const u32 ring_size = 4 * ring.gs.max_output_vertices * ring.item_size;
    // Offsets past the end wrap around: with 4 vertices of 8 dwords the ring is 128 bytes, and
    // offset 160 becomes 32. An empty ring size is skipped to avoid a modulo by zero.
    if (ring_size != 0 && ring_offset >= ring_size) {
        ring_offset %= ring_size;
    }
    const auto it = ring.copy.attr_map.find(16 * ring_offset);
    ASSERT(it != ring.copy.attr_map.end());
    const auto [attribute, component] = it->second;
    IR::IREmitter ir{inst};
    const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(IR::U32{inst.Arg(2)});
    // The stored value has been read by now; after this the arguments must not be used again.
    inst.Invalidate();
    // Positions go through ExportPosition, which also receives the geometry info; other attributes
    // are written directly.
    if (attribute >= Attribute::Position0 && attribute <= Attribute::Position3) {
        IR::ExportPosition(ir, ring.gs, false, attribute, component, value);
    } else {
        ir.SetAttribute(attribute, value, component);
    }
}

// Vertex and offset must both be immediates. Offset 2304 gives 2304 / 1024 = 2, so Param0 + 1, and
// component (2304 / 256) % 4 = 1.
void GeometryStageRead(IR::Inst& inst) {
    const bool has_index = BufferFlags(inst).has_index;
    const u32 vertex = IR::GetBufferAddressComponent(&inst, has_index ? 0 : 1).U32();
    const u32 offset = IR::GetBufferAddressComponent(&inst, 2).U32();
    const Attribute attribute = offset < INPUT_VERTEX_BYTES
                                    ? Attribute::Position0
                                    : Attribute::Param0 + int(offset / INPUT_VERTEX_BYTES - 1);
    const u32 component = (offset / 256) % 4;
    IR::IREmitter ir{inst};
    const IR::F32 value = ir.GetAttribute(attribute, component, vertex / 4);
    // The load becomes a bit cast of the attribute, so its users still get a U32 and need no
    // rewriting.
    inst.ReplaceOpcode(Opcode::BitCastU32F32);
    inst.ClearArgs();
    inst.SetArg(0, value);
}

void GeometryStageAccess(IR::Inst& inst, const GeometryRing& ring) {
    if (!IsRingAccess(inst)) {
        return;
    }
    if (inst.GetOpcode() == Opcode::StoreBufferU32) {
        GeometryStageWrite(inst, ring);
    } else if (inst.GetOpcode() == Opcode::LoadBufferU32) {
        GeometryStageRead(inst);
    }
}

// Takes the larger of the declared size and the dword count found in the copy shader. A count of
// zero keeps the declared size. Too small a size would make GeometryStageWrite wrap offsets that
// are still inside the ring.
u32 GeometryItemSize(const GeometryRuntimeInfo& gs, const CopyShaderData& copy) {
    if (copy.num_dwords != 0 && gs.vertex_item_size < copy.num_dwords) {
        LOG_WARNING("Render.Vulkan",
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    gs.vertex_item_size, copy.num_dwords);
        return copy.num_dwords;
    }
    return gs.vertex_item_size;
}

template <typename F>
void ForEachInst(const IR::Program& program, F&& f) {
    for (IR::Block* block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            // The iterator moves on before the callback runs, because the callback may invalidate
            // the instruction.
            IR::Inst& inst = *it++;
            f(inst);
        }
    }
}

} // namespace

void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    switch (info.hw_stage) {
    case HwStage::es:
        return ForEachInst(program, [&](IR::Inst& inst) { ExportStageWrite(inst, runtime_info); });
    case HwStage::ls:
        return ForEachInst(program, LocalStageWrite);
    case HwStage::gs: {
        const GeometryRuntimeInfo& gs = runtime_info.hw.gs_info;
        // Must come before the ring is built, which refers to this data and derives the item size
        // from it.
        info.gs_copy_data = ParseCopyShader(gs.copy_shader_code);
        const GeometryRing ring{gs, info.gs_copy_data, GeometryItemSize(gs, info.gs_copy_data)};
        return ForEachInst(program, [&](IR::Inst& inst) { GeometryStageAccess(inst, ring); });
    }
    default:
        return;
    }
}

} // namespace Shader::Optimization
