// The domain stage reads the hull stage's output control points and patch
// constants; its shared-memory reads become those reads.

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/tessellation_common.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using namespace Tess;

// Dwords are passed around as U32 while both hull-output reads yield F32, so the result is
// bit-cast and no numeric conversion takes place. The address stays in bytes, and dword picks the
// word after it: 0 for the low half of a load, 1 for the high half. A kind other than the two
// handled here trips the assertion.
IR::U32 ReadDomainDword(IR::IREmitter& ir, const IR::Inst& load, u32 kind, u32 dword,
                        const RuntimeInfo& runtime_info) {
    const IR::Value address = load.Arg(0);
    switch (kind) {
    case OutputControlPoints:
        return ir.BitCast<IR::U32, IR::F32>(ReadTessControlPointAttribute(
            IR::U32{address}, runtime_info.sw.te_info.output_cp_stride, ir, dword, false));
    case PatchConstants:
        // Patch constants sit at addresses the constants fold to.
        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                   address.Inst()->GetOpcode());
        // GetPatch counts in dwords, hence the division: byte address 32 with dword 1 gives
        // generic patch 9.
        return ir.BitCast<IR::U32, IR::F32>(ir.GetPatch(GenericPatch(address.U32() / 4 + dword)));
    default:
        ASSERT(false);
    }
}

} // namespace

void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    for (IR::Block* block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            // The iterator moves on before the load is rewritten, so the walk does not depend on
            // what happens around the load.
            IR::Inst& load = *it++;
            const Opcode op = load.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const u32 kind = GetAttributeRegionKind(&load, info, runtime_info);
            IR::IREmitter ir{load};
            if (op == Opcode::LoadSharedU32) {
                load.ReplaceUsesWith(ReadDomainDword(ir, load, kind, 0, runtime_info));
                continue;
            }
            // A 64-bit load is two neighbouring dwords of the same region, so one kind serves
            // both; the low one has to come first in the pair.
            const IR::U32 low = ReadDomainDword(ir, load, kind, 0, runtime_info);
            const IR::U32 high = ReadDomainDword(ir, load, kind, 1, runtime_info);
            load.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
        }
    }
}

} // namespace Shader::Optimization
