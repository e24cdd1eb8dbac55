/*
 * Builds small IR programs in memory and turns them into SPIR-V words for back-end tests.
 * Instructions are appended to pool-allocated blocks, a syntax list is laid over the entry block,
 * and a walk over the finished instructions sets the matching bits in an Info record. That record
 * is attached to the program just for the emission call. The order matters: append the
 * instructions, collect the flags, then emit, because flags are read from the instructions present
 * at that moment.
 */
#include <cstring>

#include "spirv_test_util.h"

namespace Shader::Backend::SPIRV::Test {

// NewBlock uses both pools and program, so entry has to stay declared after them: members are
// initialised in declaration order.
ProgramBuilder::ProgramBuilder() : entry{NewBlock()} {
}

IR::Block* ProgramBuilder::NewBlock() {
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    return block;
}

IR::Value ProgramBuilder::Op(IR::Block* block, IR::Opcode op, std::initializer_list<IR::Value> args,
                             u32 flags) {
    // Inserting before end() appends. The returned Value points at the instruction itself, so it
    // can be an argument of later instructions for as long as the pools live.
    return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
}

// Call it once per program, since each call appends another block and return pair. Blocks from
// NewBlock other than the entry are not put in the syntax list.
IR::Program& ProgramBuilder::SingleBlock() {
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Block;
    node.data.block = entry;
    program.syntax_list.push_back(node);
    node.type = IR::AbstractSyntaxNode::Type::Return;
    program.syntax_list.push_back(node);
    return program;
}

// Walks program.blocks rather than the syntax list, so blocks left out of that list count too.
// Flags are only added, so whatever info already holds is kept.
void CollectFlags(const IR::Program& program, Info& info) {
    using IR::Opcode;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            const std::string_view name = IR::NameOf(op);
            // Operands are checked as well as the result, because an instruction can consume an
            // F64 and yield another type. Phi operands are skipped.
            for (size_t i = 0; i < inst.NumArgs() && op != Opcode::Phi; ++i) {
                if (inst.Arg(i).Type() == IR::Type::F64) {
                    info.uses_fp64 = true;
                }
            }
            if (IR::TypeOf(op) == IR::Type::F64 ||
                (name.ends_with("64") && name.starts_with("FP"))) {
                info.uses_fp64 = true;
            }
            switch (op) {
            case Opcode::GetAttribute:
            case Opcode::GetAttributeU1:
            case Opcode::GetAttributeU32:
                // One bit per component: reading components 0 and 2 of an attribute leaves 1 | 4 =
                // 5.
                info.loads[size_t(inst.Arg(0).AttributeValue())] |= u8(1U << inst.Arg(1).U32());
                break;
            case Opcode::SetAttribute:
                // The component is argument 2 here, as argument 1 is the value being stored.
                info.stores[size_t(inst.Arg(0).AttributeValue())] |= u8(1U << inst.Arg(2).U32());
                break;
            case Opcode::LaneId:
                info.uses_lane_id = true;
                break;
            case Opcode::Ballot:
            case Opcode::BallotFindLsb:
            case Opcode::InverseBallot:
            case Opcode::DataAppend:
            case Opcode::DataConsume:
                info.uses_lane_id = true;
                info.uses_group_ballot = true;
                break;
            case Opcode::ReadFirstLane:
            case Opcode::ReadLane:
            case Opcode::WriteLane:
                info.uses_group_ballot = true;
                break;
            case Opcode::QuadBroadcast:
                info.uses_group_quad = true;
                break;
            case Opcode::Shuffle:
            case Opcode::ShuffleXor:
                info.uses_group_shuffle = true;
                break;
            case Opcode::PackUfloat10_11_11:
                info.uses_pack_10_11_11 = true;
                break;
            case Opcode::UnpackUfloat10_11_11:
                info.uses_unpack_10_11_11 = true;
                break;
            case Opcode::BufferAtomicFMin32:
            case Opcode::BufferAtomicFMax32:
                info.uses_buffer_atomic_float_min_max = true;
                break;
            default:
                break;
            }
            if (name.starts_with("LoadShared") || name.starts_with("WriteShared") ||
                name.starts_with("SharedAtomic")) {
                const bool is64 = name.ends_with("64");
                const bool is16 = name.ends_with("16");
                // Widths accumulate as type bits, and a name ending in neither 64 nor 16 counts as
                // U32.
                info.shared_types |= u32(is64   ? IR::Type::U64
                                         : is16 ? IR::Type::U16
                                                : IR::Type::U32);
                // A plain 64-bit shared load or write records the U64 type but does not ask for
                // 64-bit atomics.
                info.uses_shared_int64_atomics |= is64 && name.starts_with("SharedAtomic");
            }
            if (name.starts_with("BufferAtomic") && name.ends_with("64")) {
                info.uses_buffer_int64_atomics = true;
            }
        }
    }
}

// Tests for other stages start from this record too and must then overwrite both stage fields.
Info ComputeInfo() {
    Info info;
    info.sw_stage = SwStage::Compute;
    info.hw_stage = HwStage::cs;
    return info;
}

void SetSharp(BufferResource& resource, const AmdGpu::Buffer& sharp) {
    resource.sharp_source = SharpSource::PerDword;
    resource.flat_mask = 0;
    // Copies the whole descriptor into the resource, so the sharp passed in need not outlive the
    // call.
    std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
}

void SetSharp(ImageResource& resource, const AmdGpu::Image& sharp) {
    resource.sharp_source = SharpSource::PerDword;
    resource.flat_mask = 0;
    std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
}

BufferResource TestBuffer(IR::Type used_types, bool is_written, u32 element_size, BufferKind kind) {
    BufferResource resource{
        .used_types = u32(used_types), .buffer_kind = kind, .is_written = u8(is_written)};
    // Only element_size is set on this descriptor; a test that needs other fields replaces it
    // through SetSharp.
    AmdGpu::Buffer sharp{};
    sharp.element_size = element_size;
    SetSharp(resource, sharp);
    return resource;
}

std::vector<u32> EmitWithInfo(const Profile& profile, const RuntimeInfo& runtime,
                              IR::Program& program, Info info, Bindings& bindings) {
    // info is this function's own copy, so the caller's record is untouched and the pointer must
    // be cleared before returning, or program would keep the address of a dead object.
    program.info = &info;
    std::vector<u32> words = EmitSPIRV(profile, runtime, program, bindings);
    program.info = nullptr;
    return words;
}

// Returned by value, so a test can adjust single fields, such as the viewport limits, without
// affecting others.
Profile TestProfile() {
    Profile profile;
    profile.support_separate_denorm_behavior = true;
    profile.support_separate_rounding_mode = true;
    profile.support_fp16_signed_zero_nan_preserve = true;
    profile.support_fp32_signed_zero_nan_preserve = true;
    profile.support_fp64_signed_zero_nan_preserve = true;
    profile.support_buffer_int64_atomics = true;
    profile.support_shared_int64_atomics = true;
    profile.large_storage_buffer_alignment = true; // 16-byte storage offset alignment
    return profile;
}

} // namespace Shader::Backend::SPIRV::Test
