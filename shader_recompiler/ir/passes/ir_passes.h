#pragma once
// The generic passes over a shader program. Each rewrites the program in
// place; an instruction that loses its meaning becomes Void and stays in its
// block until dead-code elimination removes it (the translation pipeline also
// takes them out after SSA construction and constant propagation, which
// leave the most behind, so that the passes after them walk half as much).

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Whether an instruction of one of these opcodes may be in the program: no
// when none was ever made in its pool, and then a pass that only acts on
// them has nothing to do.
inline bool MayHold(const IR::Program& program, std::span<const IR::Opcode> opcodes) {
    return program.blocks.empty() || program.blocks.front()->Pool().MadeAny(opcodes);
}

// Register, flag, goto-variable and virtual-register reads become the value
// that reaches them; phis and undefined values are made where needed.
void SsaRewritePass(IR::Program& program);
// The same, taking the Void instructions out of the blocks' lists too, as
// DropVoidInstructions after it would.
void SsaRewriteDroppingVoid(IR::Program& program);
// Phis become register reads again (or virtual registers written at the end
// of each predecessor), before the program is restructured.
void LowerPhisToRegsPass(IR::Program& program);
// Values used where their definition no longer dominates go through a
// virtual register, for the next SsaRewritePass to resolve.
void SsaRepairPass(IR::Program& program);
// Every block in one line, each entered only from the one before; the
// repair then has nothing to do.
bool IsStraightLine(const IR::Program& program);

// Removes every instruction whose result cannot reach a side effect.
void DeadCodeEliminationPass(IR::Program& program);
// Takes the Void instructions out of the blocks' lists.
void DropVoidInstructions(std::span<IR::Block* const> blocks);

// Folds immediates, cancels inverse pairs and removes trivial idioms in one
// forward sweep over the blocks in reverse post order.
void ConstantPropagationPass(IR::BlockList& post_order_blocks);
void ConstantPropagation(IR::Block& block, IR::Inst& inst);
// The same, taking the Void instructions of these blocks out of their lists,
// as DropVoidInstructions after it would.
void ConstantPropagationDroppingVoid(IR::BlockList& post_order_blocks);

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

// Shared memory (GCN LDS) and buffer ordering on the host device.
namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

// A device memory barrier after buffer stores and atomics whose binding the
// shader also reads, on devices that ask for it.
void InsertSsboStoreLoadBarrier(IR::Program& program, const Profile& profile);
// 16-bit and 64-bit shared accesses of compute shaders become 32-bit ones.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
// Shared memory moves into a storage buffer, one slice per workgroup, when
// the device cannot hold or alias it.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
// Barriers that keep one guest wave's shared accesses ordered when the
// device runs it as several subgroups.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

} // namespace Shader::Optimization

namespace Shader::Optimization {

// 64-lane ReadLane, Ballot and MaskedBitCount32 of compute shaders on
// devices with narrower subgroups, through shared memory.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);
// Ancillary-input reads, MaskedBitCount32 and FPCmpClass32 in portable IR.
void LowerHardwareIntrinsics(IR::Program& program);
// Interpolated parameters nudged up before they become integers.
void InterpolatedIntegerPass(IR::Program& program);

// Resource-table flattening: every read through a table pointer gets a
// flat-buffer dword, and a walker that fills those dwords before each draw is
// generated into the record's table description. The caller refreshes the
// record's flat buffer afterwards (Info::RefreshFlatBuf).
void FlattenExtendedUserdataPass(IR::Program& program);
// The flat-buffer dword of a ReadConst or ReadConstBuffer; 0 when the read is
// not flattened.
void SetFlatbufOffset(IR::Inst* inst, u16 offset);
u16 GetFlatbufOffset(const IR::Inst* inst);
// Whether inst's value reaches the resource operand of an image or buffer
// access; overflow (optional) is set when the search stopped at its limit.
bool SrtFeedsDescriptor(const IR::Inst* inst, bool* overflow);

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
