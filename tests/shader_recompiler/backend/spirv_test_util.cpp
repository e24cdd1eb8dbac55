#include "spirv_test_util.h"

namespace Shader::Backend::SPIRV::Test {

ProgramBuilder::ProgramBuilder() : entry{NewBlock()} {
}

IR::Block* ProgramBuilder::NewBlock() {
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    return block;
}

IR::Value ProgramBuilder::Op(IR::Block* block, IR::Opcode op, std::initializer_list<IR::Value> args,
                             u32 flags) {
    return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
}

IR::Program& ProgramBuilder::SingleBlock() {
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Block;
    node.data.block = entry;
    program.syntax_list.push_back(node);
    node.type = IR::AbstractSyntaxNode::Type::Return;
    program.syntax_list.push_back(node);
    return program;
}

void CollectFlags(const IR::Program& program, Info& info) {
    using IR::Opcode;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            const std::string_view name = IR::NameOf(op);
            for (size_t i = 0; i < inst.NumArgs() && op != Opcode::Phi; ++i) {
                if (inst.Arg(i).Type() == IR::Type::F64) {
                    info.fp64_used = true;
                }
            }
            if (IR::TypeOf(op) == IR::Type::F64 ||
                (name.ends_with("64") && name.starts_with("FP"))) {
                info.fp64_used = true;
            }
            switch (op) {
            case Opcode::GetAttribute:
            case Opcode::GetAttributeU32:
                info.attribute_loads[size_t(inst.Arg(0).AttributeValue())] |=
                    u8(1U << inst.Arg(1).U32());
                break;
            case Opcode::SetAttribute:
                info.attribute_stores[size_t(inst.Arg(0).AttributeValue())] |=
                    u8(1U << inst.Arg(2).U32());
                break;
            case Opcode::LaneId:
            case Opcode::WriteLane:
                info.group_ops_used = true;
                info.ballot_ops_used = true;
                break;
            case Opcode::Ballot:
            case Opcode::BallotFindLsb:
            case Opcode::InverseBallot:
            case Opcode::ReadFirstLane:
            case Opcode::ReadLane:
                info.group_ops_used = true;
                info.ballot_ops_used = true;
                break;
            case Opcode::QuadBroadcast:
                info.group_ops_used = true;
                info.quad_ops_used = true;
                break;
            case Opcode::Shuffle:
            case Opcode::ShuffleXor:
                info.group_ops_used = true;
                info.shuffle_used = true;
                break;
            case Opcode::GroupAny:
                info.group_ops_used = true;
                info.vote_ops_used = true;
                break;
            case Opcode::PackUfloat10_11_11:
                info.uses_packed_float_pack = true;
                break;
            case Opcode::UnpackUfloat10_11_11:
                info.uses_packed_float_unpack = true;
                break;
            case Opcode::BufferAtomicFMin32:
            case Opcode::BufferAtomicFMax32:
                info.buffer_float_minmax_used = true;
                break;
            default:
                break;
            }
            if (name.starts_with("LoadShared") || name.starts_with("WriteShared") ||
                name.starts_with("SharedAtomic")) {
                const bool is64 = name.ends_with("64");
                const bool is16 = name.ends_with("16");
                info.shared_types = info.shared_types | (is64   ? IR::Type::U64
                                                         : is16 ? IR::Type::U16
                                                                : IR::Type::U32);
                info.shared_int64_atomics_used |= is64 && name.starts_with("SharedAtomic");
            }
            if (name.starts_with("BufferAtomic") && name.ends_with("64")) {
                info.buffer_int64_atomics_used = true;
            }
        }
    }
}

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
