#pragma once
// Helpers shared by the passes that adapt shared memory (GCN LDS) to the
// device: which instructions touch it, which widths they use, and the
// barrier analysis.

#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

bool IsSharedLoad(IR::Opcode opcode);
bool IsSharedStore(IR::Opcode opcode);
bool IsSharedAtomic(IR::Opcode opcode);
bool IsSharedAccess(IR::Opcode opcode);
// Bit 0 of a shared instruction's flags: the global data share, which is
// not the workgroup's memory.
bool IsGlobalDataShare(const IR::Inst& inst);

// U16, U32 or U64: the width of one shared access.
u32 CalculateAccessType(IR::Opcode opcode);
// The union of U16, U32 and U64 over the widths of all shared accesses.
u32 CalculateSharedMemoryTypes(const IR::Program& program);
// U64 when a 64-bit shared atomic is present, else 0.
u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program);

enum class LdsBarrierOverride : u32 { Auto = 0, SubgroupEverywhere = 1, Analysed = 2 };
// TARVEX_LDS_BARRIERS_MULTIWAVE, read once.
LdsBarrierOverride MultiwaveLdsBarrierOverride();

struct LdsKernelShape {
    u32 workgroup_size = 0;
    bool uses_shared_memory = false;
    u32 subgroup_size = 0;
    bool needs_lds_barriers = false;
};
// 0 no barriers, 1 subgroup barriers in every block, 2 analysed workgroup
// barriers.
u32 SelectLdsBarrierMode(const LdsKernelShape& shape, LdsBarrierOverride override_);

void EmitBarrierInBlock(IR::Block* block, bool subgroup);
// Breadth-first search from the value's producer over instruction operands
// (last operand first, phis through every incoming value): the classifier
// decides true or false, or returns nothing to look further. False for an
// immediate and when nothing decides.
using OperandClassifier = bool (*)(const IR::Inst& inst, bool& decided);
bool SearchOperands(const IR::Value& value, OperandClassifier classify);
// Whether the value depends on the lane's LocalInvocationId.
bool IsDivergent(const IR::U1& value);
// Whether the value may differ between the lanes of one workgroup.
bool IsGroupNonUniform(const IR::U1& value);

} // namespace Shader::Optimization
