#pragma once
// The generic passes over a shader program. Each rewrites the program in
// place; an instruction that loses its meaning becomes Void and stays in its
// block until dead-code elimination removes it.

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Register, flag, goto-variable and virtual-register reads become the value
// that reaches them; phis and undefined values are made where needed.
void SsaRewritePass(IR::Program& program);
// Phis become register reads again (or virtual registers written at the end
// of each predecessor), before the program is restructured.
void LowerPhisToRegsPass(IR::Program& program);
// Values used where their definition no longer dominates go through a
// virtual register, for the next SsaRewritePass to resolve.
void SsaRepairPass(IR::Program& program);

// Removes every instruction whose result cannot reach a side effect.
void DeadCodeEliminationPass(IR::Program& program);

// Folds immediates, cancels inverse pairs and removes trivial idioms in one
// forward sweep over the blocks in reverse post order.
void ConstantPropagationPass(IR::BlockList& post_order_blocks);
void ConstantPropagation(IR::Block& block, IR::Inst& inst);

// Hoists a common one-operand operation out of phi cycles and merges
// duplicate cycles.
void PhiSimplificationPass(IR::Program& program);

// Resolves ReadLane of constant lanes through WriteLane chains and phis.
void ReadLaneEliminationPass(IR::Program& program);
// Turns InverseBallot of mask logic into per-lane boolean logic.
void InverseBallotEliminationPass(IR::Program& program);

// Without device support for doubles: 64-bit float operations become 32-bit
// ones; register pairs keep double bit patterns, converted where a pair
// becomes a double (fraction truncated) and back.
void LowerFp64ToFp32(IR::Program& program);
// The double bit pattern (lo, hi) of a 32-bit float, emitted at the
// emitter's insertion point.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);

// Typed buffer loads and stores become raw access plus unpacking or packing,
// number conversion and the component swizzle of their format.
void LowerBufferFormatToRaw(IR::Program& program);

} // namespace Shader::Optimization

// Stage transforms: ring and local-memory traffic between stages, and the
// tessellation stages' local-memory model, become attribute and patch
// operations.
namespace Shader {
struct RuntimeInfo;
} // namespace Shader

namespace Shader::IR {
// Component index of a buffer instruction's (index, offset, soffset) address.
U32 GetBufferAddressComponent(const Inst* inst, u32 index);
} // namespace Shader::IR

namespace Shader::Optimization {
void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info);
// Reads the tessellation constants into the runtime information, folds their
// reads and marks the shared-memory accesses with the region they address.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);
} // namespace Shader::Optimization
