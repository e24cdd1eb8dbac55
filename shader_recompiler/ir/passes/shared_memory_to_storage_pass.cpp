// Moves a compute shader's shared memory into a storage buffer, one slice
// per workgroup, when the device's shared memory is too small or cannot
// alias the widths the shader mixes.

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Decides whether a compute shader can keep its shared memory, and if not turns each shared access
// into an access to a storage buffer. SharedMemoryToStoragePass collects the widths in use,
// registers one buffer for them, and gives each workgroup its own slice, found through the
// workgroup index. Rewrite picks the buffer instruction for each opcode, and ElementShift converts
// byte addresses into the element indices these take. Barriers are supplemented last, and only
// when the memory was really moved.
bool KeepsSharedMemory(u32 types, const RuntimeInfo& runtime_info, const Profile& profile) {
    // Both conditions must hold. Memory that fits but is accessed as U16 and U32 has two bits set
    // and still moves, unless the device supports explicit layout; memory accessed as U32 alone
    // stays.
    return profile.max_shared_memory_size >= runtime_info.hw.cs_info.shared_memory_size &&
           (profile.supports_workgroup_explicit_memory_layout() || std::popcount(types) == 1);
}

BufferResource SharedMemoryBuffer(u32 types) {
    BufferResource buffer{};
    buffer.sharp_source = SharpSource::PerDword;
    // Carries every width the shader uses, since one buffer serves all of them.
    buffer.used_types = types;
    buffer.buffer_kind = BufferKind::SharedMemory;
    // Set without looking at the accesses, so a shader that only loads gets a writable buffer as
    // well.
    buffer.is_written = 1;
    return buffer;
}

// The buffer access standing for one shared access; the emitter sits before
// it. Returns the value that replaces a load's or atomic's result.
IR::Value Rewrite(IR::IREmitter& ir, IR::Inst& inst, const IR::U32& handle, const IR::U32& offset) {
    const IR::BufferInstInfo flags{};
    // Argument 0 is the shared address, which the caller has already turned into the offset. Loads
    // have no further operand, so a and b stay empty for them; b is used only by the
    // compare-and-swap.
    const IR::Value a = inst.NumArgs() > 1 ? inst.Arg(1) : IR::Value{};
    const IR::Value b = inst.NumArgs() > 2 ? inst.Arg(2) : IR::Value{};
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU16:
        return ir.LoadBufferU16(handle, offset, flags);
    case Opcode::LoadSharedU32:
        return ir.LoadBufferU32(1, handle, offset, flags);
    case Opcode::LoadSharedU64:
        return ir.LoadBufferU64(handle, offset, flags);
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, offset, IR::U16{a}, flags);
        // Stores give back an empty value, which the caller must not use as a replacement.
        return {};
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, offset, a, flags);
        return {};
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, offset, IR::U64{a}, flags);
        return {};
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return ir.BufferAtomicIAdd(handle, offset, a, flags);
    case Opcode::SharedAtomicISub32:
        return ir.BufferAtomicISub(handle, offset, a, flags);
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64: {
        // Signed and unsigned forms share one emitter call, so the signedness must be recovered
        // from the opcode; leaving an opcode out here would make it compare as unsigned.
        const bool is_signed = inst.GetOpcode() == Opcode::SharedAtomicSMin32 ||
                               inst.GetOpcode() == Opcode::SharedAtomicSMin64;
        return ir.BufferAtomicIMin(handle, offset, a, is_signed, flags);
    }
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64: {
        const bool is_signed = inst.GetOpcode() == Opcode::SharedAtomicSMax32 ||
                               inst.GetOpcode() == Opcode::SharedAtomicSMax64;
        return ir.BufferAtomicIMax(handle, offset, a, is_signed, flags);
    }
    case Opcode::SharedAtomicInc32:
        return ir.BufferAtomicInc(handle, offset, a, flags);
    case Opcode::SharedAtomicDec32:
        return ir.BufferAtomicDec(handle, offset, a, flags);
    case Opcode::SharedAtomicAnd32:
        return ir.BufferAtomicAnd(handle, offset, a, flags);
    case Opcode::SharedAtomicOr32:
        return ir.BufferAtomicOr(handle, offset, a, flags);
    case Opcode::SharedAtomicXor32:
        return ir.BufferAtomicXor(handle, offset, a, flags);
    case Opcode::SharedAtomicCmpSwap32:
        return ir.BufferAtomicCmpSwap(handle, offset, a, b, flags);
    default:
        // The buffer instructions have no 64-bit form of these.
        UNREACHABLE_MSG("No storage-buffer form of {}", IR::NameOf(inst.GetOpcode()));
    }
}

// log2 of the access width in bytes.
u32 ElementShift(Opcode op) {
    const u32 type = CalculateAccessType(op);
    // Two bytes give 1, eight bytes give 3, and the remaining width of four bytes gives 2.
    return type == u32(IR::Type::U16) ? 1 : type == u32(IR::Type::U64) ? 3 : 2;
}

// A workgroup barrier orders workgroup memory only; the slice now lives in
// a storage buffer, so each barrier also gets memory barriers over all
// memory around it.
void OrderStorageAtBarriers(IR::Program& program) {
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            if (inst.GetOpcode() != Opcode::Barrier) {
                continue;
            }
            // This one lands before the barrier, so writes made ahead of it are covered; the next
            // lands after it, for the accesses that follow.
            IR::IREmitter{inst}.WorkgroupMemoryBarrier();
            IR::IREmitter{*block, std::next(IR::Block::InstructionList::s_iterator_to(inst))}
                .WorkgroupMemoryBarrier();
        }
    }
}

} // namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = *program.info;
    if (info.hw_stage != HwStage::cs) {
        return;
    }
    const u32 types = CalculateSharedMemoryTypes(program);
    // A program without shared accesses has type mask 0 and leaves here, before any buffer is
    // added to its resources.
    if (types == 0 || KeepsSharedMemory(types, runtime_info, profile)) {
        return;
    }
    const u32 binding = info.buffers.push_back(SharedMemoryBuffer(types));
    // Bytes of shared memory per workgroup, which is also the distance between the slices of
    // neighbouring workgroups.
    const u32 slice = runtime_info.hw.cs_info.shared_memory_size;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            if (!IsSharedAccess(inst.GetOpcode())) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::U32 handle = ir.Imm32(binding);
            const IR::U32 base{
                ir.IMul(ir.GetAttributeU32(IR::Attribute::WorkgroupIndex, 0), ir.Imm32(slice))};
            // Workgroup 2 with a slice of 4096 bytes and address 8 reaches byte 2 * 4096 + 8 =
            // 8200. A 32-bit access then uses index 8200 >> 2 = 2050, a 64-bit one 8200 >> 3 =
            // 1025.
            const IR::U32 bytes{ir.IAdd(base, IR::U32{inst.Arg(0)})};
            // Buffer instructions address elements of their width, as
            // resource patching leaves them.
            const IR::U32 index{
                ir.ShiftRightLogical(bytes, ir.Imm32(ElementShift(inst.GetOpcode())))};
            const IR::Value result = Rewrite(ir, inst, handle, index);
            // Only stores lack a result. Loads and atomics may have users, which are redirected to
            // the value of the buffer instruction.
            if (IsSharedStore(inst.GetOpcode())) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWith(result);
            }
        }
    }
    OrderStorageAtBarriers(program);
}

} // namespace Shader::Optimization
