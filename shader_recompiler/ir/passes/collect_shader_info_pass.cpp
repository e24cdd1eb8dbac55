// Records which features, attributes and special bindings the finished
// program needs, for the back end to declare.

#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "host/switch_rules.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Compares enum values, so it depends on the declaration order of the opcodes; moving one into or
// out of a range changes what the callers match.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

// The opcode range is only a first filter: inside it the name decides, so FPAbs64 counts while a
// name ending in 32 does not. Packs and conversions don't fit that naming pattern and are listed
// one by one.
bool IsFp64(Opcode op) {
    if (InRange(op, Opcode::FPAbs64, Opcode::FPIsInf64)) {
        const std::string_view name = IR::NameOf(op);
        return name.starts_with("FP") && name.ends_with("64");
    }
    switch (op) {
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
    case Opcode::ConvertS32F64:
    case Opcode::ConvertF32F64:
    case Opcode::ConvertF64F32:
    case Opcode::ConvertF64S32:
    case Opcode::ConvertF64U32:
        return true;
    default:
        return false;
    }
}

BufferResource SpecialBinding(BufferKind kind, IR::Type type, bool written) {
    BufferResource res{};
    res.sharp_source = SharpSource::PerDword;
    res.used_types = static_cast<u32>(type);
    res.buffer_kind = kind;
    res.is_written = written;
    return res;
}

// Generic patch components 0..119 map to bits 0..29; the tessellation levels
// have none.
constexpr u32 FIRST_GENERIC_PATCH = 6;

// Records a component as one bit of its attribute's entry, so component 2 sets the value 4. Loads
// carry the component in argument 1 and stores in argument 2, after the stored value, hence the
// parameter. Attributes beyond the table are ignored.
void MarkComponent(std::array<u8, 101>& table, const IR::Inst& inst, size_t component_arg) {
    const auto attribute = static_cast<size_t>(inst.Arg(0).AttributeValue());
    if (attribute < table.size()) {
        table[attribute] |= static_cast<u8>(1u << (inst.Arg(component_arg).U32() & 0xFF));
    }
}

void VisitPatch(Info& info, const IR::Inst& inst, bool is_store) {
    const u32 patch = static_cast<u32>(inst.Arg(0).PatchValue());
    if (patch >= FIRST_GENERIC_PATCH) {
        // Four components share one bit: patch 11 gives (11 - 6) / 4 = 1, so bit 1 is set. Loads
        // and stores are recorded alike here, while the levels below 6 matter only when stored.
        info.uses_patches |= 1u << ((patch - FIRST_GENERIC_PATCH) / 4);
    } else if (is_store && patch < 4) {
        info.stores_tess_level_outer = 1;
    } else if (is_store) {
        info.stores_tess_level_inner = 1;
    }
}

void VisitShared(Info& info, const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= static_cast<u32>(IR::Type::U16);
        return;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        info.shared_types |= static_cast<u32>(IR::Type::U32);
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= static_cast<u32>(IR::Type::U64);
        return;
    default:
        break;
    }
    // Atomics of both widths lie in this range, so the result type tells them apart. The 64-bit
    // ones set a flag of their own besides the shared type.
    if (InRange(inst.GetOpcode(), Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64)) {
        if (inst.Type() == IR::Type::U64) {
            info.uses_shared_int64_atomics = 1;
            info.shared_types |= static_cast<u32>(IR::Type::U64);
        } else {
            info.shared_types |= static_cast<u32>(IR::Type::U32);
        }
    }
}

} // namespace

// Reached for each constant read and each user data read, so has_flatbuf keeps the binding from
// being appended more than once.
void AddFlatbuf(Info& info) {
    if (info.has_flatbuf) {
        return;
    }
    info.buffers.push_back(SpecialBinding(BufferKind::Flatbuf, IR::Type::U32, false));
    info.has_flatbuf = 1;
}

void Visit(Info& info, const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = 1;
        break;
    case Opcode::ReadConst:
        AddFlatbuf(info);
        if (inst.RawFlags() == 0) {
            // Not flattened: the read goes to guest memory directly.
            info.readconst_types |= 0b11;
            // Provisional: CollectShaderInfoPass clears this and readconst_types again when direct
            // memory access is switched off.
            info.uses_dma = 1;
        }
        break;
    case Opcode::GetUserData:
        AddFlatbuf(info);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        MarkComponent(info.loads, inst, 1);
        break;
    case Opcode::SetAttribute:
        MarkComponent(info.stores, inst, 2);
        break;
    case Opcode::GetPatch:
        VisitPatch(info, inst, false);
        break;
    case Opcode::SetPatch:
        VisitPatch(info, inst, true);
        break;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = 1;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = 1;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = 1;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = 1;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = 1;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = 1;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = 1;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = 1;
        break;
    case Opcode::ImageWrite:
        info.has_storage_images = 1;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = 1;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = 1;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = 1;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
        info.uses_group_ballot = 1;
        break;
    // A lane write compares the lane's own index with the one written.
    case Opcode::WriteLane:
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_group_ballot = 1;
        info.uses_lane_id = 1;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = 1;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = 1;
        break;
    default:
        // Only opcodes without a case above get here. A 64-bit float or shared memory opcode that
        // is given its own case must therefore set its flags there.
        if (IsFp64(inst.GetOpcode())) {
            info.uses_fp64 = 1;
        }
        VisitShared(info, inst);
        break;
    }
}

// Gathers facts from all instructions first and settles direct memory access afterwards, because
// that needs the complete uses_dma. Flags only accumulate during the walk, so the block order
// doesn't affect them. Run it once per program: the two bindings at the end have no guard such as
// has_flatbuf, and a second run with DMA in use would append them again.
void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    Info& info = *program.info;
    for (IR::Block* block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            Visit(info, inst);
        }
    }
    // Being static, this is evaluated on the first call only and then holds for all shaders;
    // changing the environment variable later has no effect.
    static const bool direct_memory = Host::SwitchOn(std::getenv("TARVEX_DIRECT_MEMORY_ACCESS"),
                                                     Host::SwitchRule::BeginsWithOneTY);
    // Clearing both fields withdraws what unflattened constant reads recorded, and the early
    // return keeps the DMA buffers out of the binding list.
    if (!direct_memory) {
        info.uses_dma = 0;
        info.readconst_types = 0;
        return;
    }
    if (info.uses_dma) {
        // Added after the walk, so both come behind a flat buffer binding added by it, and one
        // pair serves all the direct reads of the shader.
        info.buffers.push_back(SpecialBinding(BufferKind::BdaPagetable, IR::Type::U64, true));
        info.buffers.push_back(SpecialBinding(BufferKind::FaultBuffer, IR::Type::U32, true));
        LOG_ERROR("Render", "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
