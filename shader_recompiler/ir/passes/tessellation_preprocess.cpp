// Tessellation stages address their control points and patch constants in
// shared memory through a buffer of constants. We read the constants once,
// fold the strides, zero the bases so addressing stays within one patch, and
// mark every shared-memory access with the region it points into.

#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/tessellation_common.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using namespace Tess;

// Names where the descriptor starts, in one of two forms: ptr_base is the user-data register
// holding the low half of a pointer and dword_offset counts dwords from it, or ptr_base is
// TESS_CONSTS_IN_USER_DATA and dword_offset is itself the register.
struct SharpLocation {
    u32 ptr_base;
    u32 dword_offset;
    bool operator==(const SharpLocation&) const = default;
};

bool IsSharedAccess(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
        return true;
    default:
        return false;
    }
}

const IR::Inst* InstOf(const IR::Value& value, Opcode opcode) {
    const IR::Inst* inst = value.TryInst();
    return inst && inst->GetOpcode() == opcode ? inst : nullptr;
}

// A user-data register read, by the register it reads.
std::optional<u32> UserDataRegister(const IR::Value& value) {
    const IR::Inst* inst = InstOf(value, Opcode::GetUserData);
    if (!inst || !inst->Arg(0).IsImmediate()) {
        return std::nullopt;
    }
    return static_cast<u32>(inst->Arg(0).ScalarRegValue());
}

// Matches by the descriptor's first dword alone. A first dword from register 4 gives
// {TESS_CONSTS_IN_USER_DATA, 4}; one loaded at dword 8 through a pointer in registers 2 and 3
// gives {2, 8}. Any other shape, a run-time offset included, gives nothing.
std::optional<SharpLocation> FindTessConstantSharp(const IR::Inst* read) {
    const IR::Inst* sharp = InstOf(read->Arg(0), Opcode::CompositeConstructU32x4);
    if (!sharp) {
        return std::nullopt;
    }
    if (const auto reg = UserDataRegister(sharp->Arg(0))) {
        return SharpLocation{TESS_CONSTS_IN_USER_DATA, *reg};
    }
    const IR::Inst* load = InstOf(sharp->Arg(0), Opcode::ReadConst);
    if (!load) {
        return std::nullopt;
    }
    const IR::Inst* pointer = InstOf(load->Arg(0), Opcode::CompositeConstructU32x2);
    const IR::Value offset = load->Arg(1);
    if (!pointer || !offset.IsImmediate()) {
        return std::nullopt;
    }
    const auto reg = UserDataRegister(pointer->Arg(0));
    if (!reg) {
        return std::nullopt;
    }
    return SharpLocation{*reg, offset.U32()};
}

// The first constant-buffer read found breadth first from an address.
const IR::Inst* FindConstantRead(IR::Inst* address) {
    std::deque<IR::Inst*> queue{address};
    std::unordered_set<IR::Inst*> visited{address};
    while (!queue.empty()) {
        IR::Inst* inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        // Operands are queued last to first, so of two reads that are operands of one instruction
        // the later is found. The visited set keeps loops through phis from running forever.
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            IR::Inst* arg = inst->Arg(i).TryInst();
            if (arg && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return nullptr;
}

// The constants by dword index, as the stage's reads address them.
using Constants = std::array<u32, 9>;

Constants ByIndex(const TessellationDataConstantBuffer& buffer) {
    static_assert(sizeof(buffer) == sizeof(Constants));
    Constants dwords;
    std::memcpy(dwords.data(), &buffer, sizeof(dwords));
    return dwords;
}

// A domain stage gets just the output stride. For a hull this supplies the strides and base that
// IsPassThroughHull compares, so that test is only meaningful afterwards.
void StoreConstants(const Constants& c, RuntimeInfo& runtime_info) {
    switch (runtime_info.sw_stage) {
    case SwStage::TessellationEval:
        runtime_info.sw.te_info.output_cp_stride = c[OutputCpStride];
        break;
    case SwStage::TessellationControl:
        runtime_info.sw.tc_info.output_cp_stride = c[OutputCpStride];
        runtime_info.sw.tc_info.input_cp_stride = c[InputCpStride];
        runtime_info.sw.tc_info.output_cp_base = c[OutputCpBase];
        break;
    default:
        break;
    }
}

// Finds the constants' descriptor through the first shared-memory address of
// each block that reaches a constant read, and reads the constants.
Constants LocateConstants(const IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    TessellationDataConstantBuffer constants;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::Inst* address = IsSharedAccess(inst) ? inst.Arg(0).TryInst() : nullptr;
            const IR::Inst* read = address ? FindConstantRead(address) : nullptr;
            if (!read) {
                continue;
            }
            const auto location = FindTessConstantSharp(read);
            // The first constant read found under a shared address has to come from a recognised
            // descriptor; there is no fallback to a further read.
            if (!location) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            // An offset of 0 or more means a location is already known, and the match in each
            // later block has to agree with it.
            if (info.tess_consts_dword_offset >= 0) {
                ASSERT_MSG(info.tess_consts_ptr_base == location->ptr_base &&
                               u32(info.tess_consts_dword_offset) == location->dword_offset,
                           "TessConstants V# is ambiguous");
            }
            // ReadTessConstantBuffer takes the location from info, so it is stored first.
            info.tess_consts_ptr_base = location->ptr_base;
            info.tess_consts_dword_offset = static_cast<s32>(location->dword_offset);
            info.ReadTessConstantBuffer(constants);
            StoreConstants(ByIndex(constants), runtime_info);
            break;
        }
    }
    ASSERT(info.tess_consts_dword_offset >= 0);
    return ByIndex(constants);
}

// Marks the shared-memory accesses whose address a constant's value reaches.
class TessConstantUseWalker {
public:
    // Follows the read's users depth first down to shared accesses. It must run while the read
    // still has its uses, before they are replaced.
    void WalkUsersOfTessConstant(IR::Inst* read, u32 kind) {
        for (const IR::Use& use : std::vector(read->Uses().begin(), read->Uses().end())) {
            WalkUsersOfTessConstantHelper(use, kind, false);
        }
        // A new number per read lets a phi tell a loop within one walk from a visit by a later
        // walk.
        ++walk;
    }

private:
    void WalkUsersOfTessConstantHelper(IR::Use use, u32 kind, bool ambiguous) {
        IR::Inst* user = use.user;
        // Only operand 0 is the address; a constant that is merely stored as data leaves the write
        // unmarked.
        if (IsSharedAccess(*user) && use.operand == 0) {
            const u64 flags = user->RawFlags();
            // Kinds add up in the low 32 bits over the paths that reach the access: one arrival of
            // kind 1 leaves 1, two leave 2, the value of PatchConstants. The upper 32 bits are
            // kept.
            const u32 mark = static_cast<u32>(flags) + kind;
            user->SetRawFlags((flags & ~u64{0xFFFFFFFF}) | mark);
            ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                       user->GetOpcode());
            return;
        }
        if (user->GetOpcode() == Opcode::Phi) {
            // The phi remembers the operand it was first entered by and the latest walk. Meeting
            // it again in the same walk ends the path, which stops loops. If walk 1 came through
            // operand 0 and walk 2 comes through operand 1, different constant reads arrive on
            // different control paths, so no single region fits and the assertion above fires at
            // the access.
            const auto [it, inserted] = phis.try_emplace(user, walk, use.operand);
            if (!inserted) {
                auto& [number, operand] = it->second;
                if (number == walk) {
                    return;
                }
                ASSERT(number < walk);
                number = walk;
                ambiguous |= operand != use.operand;
            }
        }
        for (const IR::Use& next : std::vector(user->Uses().begin(), user->Uses().end())) {
            WalkUsersOfTessConstantHelper(next, kind, ambiguous);
        }
    }

    std::unordered_map<const IR::Inst*, std::pair<u32, u32>> phis;
    u32 walk = 1;
};

// Region marked through the users of each constant; none for the others.
constexpr std::array<std::optional<u32>, 9> REGION_OF_CONSTANT{
    std::nullopt,   std::nullopt, OutputControlPoints, OutputControlPoints, std::nullopt,
    PatchConstants, std::nullopt, std::nullopt,        std::nullopt,
};

void ReplaceConstantRead(IR::Inst& read, const Constants& constants, bool hull,
                         TessConstantUseWalker& walker) {
    const IR::Value index_value = read.Arg(1);
    ASSERT_MSG(index_value.IsImmediate(), "Tessellation constant read with dynamic index");
    const u32 index = index_value.U32();
    if (index > LastConstant) {
        UNREACHABLE_MSG("Read past end of TessConstantsBuffer");
    }
    // StoreConstants keeps the input stride for a hull alone, and no other stage is expected to
    // read it.
    if (index == InputCpStride) {
        ASSERT(hull);
    }
    // As literals the strides become visible to IsDivisibleByStride, which looks for a factor
    // equal to the stride.
    if (index == InputCpStride || index == OutputCpStride) {
        return read.ReplaceUsesWith(IR::Value{constants[index]});
    }
    // Marking comes first because it follows the uses that the replacement takes away. The zero
    // removes the base from the address, leaving the mark as the record of the region. Indices
    // without a region keep their read.
    if (const auto kind = REGION_OF_CONSTANT[index]) {
        walker.WalkUsersOfTessConstant(&read, *kind);
        read.ReplaceUsesWith(IR::Value{0u});
    }
}

void ReplaceConstantReads(const IR::Program& program, const Constants& constants, bool hull) {
    const Info& info = *program.info;
    const SharpLocation location{info.tess_consts_ptr_base,
                                 static_cast<u32>(info.tess_consts_dword_offset)};
    // One walker serves all the reads, so its phi records span the constants and can show two of
    // them meeting.
    TessConstantUseWalker walker;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::ReadConstBuffer &&
                FindTessConstantSharp(&inst) == location) {
                ReplaceConstantRead(inst, constants, hull, walker);
            }
        }
    }
}

// Whether inst is BitFieldUExtract(GetAttributeU32(PackedHullInvocationInfo,
// any), offset, count).
bool IsPackedInvocationField(const IR::Inst& inst, u32 offset, u32 count) {
    if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
        return false;
    }
    const IR::Inst* source = InstOf(inst.Arg(0), Opcode::GetAttributeU32);
    const auto is_imm = [](const IR::Value& v, u32 value) {
        return v.IsImmediate() && v.Type() == IR::Type::U32 && v.U32() == value;
    };
    return source && source->Arg(0).IsImmediate() &&
           source->Arg(0).AttributeValue() == IR::Attribute::PackedHullInvocationInfo &&
           is_imm(inst.Arg(1), offset) && is_imm(inst.Arg(2), count);
}

// Each hull invocation works on its own output control point of the patch.
void ReplacePackedInvocationFields(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const bool pass_through = IsPassThroughHull(runtime_info);
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            // In a packed value of 0x305, bits 0 to 7 hold 5 and are replaced by 0, while bits 8
            // to 12 hold 3 and give way to the invocation's own id. A pass-through hull has an
            // output count of 1, so its id is the literal 0.
            if (IsPackedInvocationField(inst, 0, 8)) {
                inst.ReplaceUsesWith(IR::Value{0u});
            } else if (IsPackedInvocationField(inst, 8, 5)) {
                IR::IREmitter ir{inst};
                const IR::U32 id =
                    pass_through ? ir.Imm32(0u) : ir.GetAttributeU32(IR::Attribute::InvocationId);
                inst.ReplaceUsesWith(id);
            }
        }
    }
}

} // namespace

// The order matters: locating the constants fills in the descriptor's place, which the read
// replacement matches against, and the runtime info, which the pass-through test needs.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    const Constants constants = LocateConstants(program, runtime_info);
    const bool hull = program.info->sw_stage == SwStage::TessellationControl;
    ReplaceConstantReads(program, constants, hull);
    if (hull) {
        ReplacePackedInvocationFields(program, runtime_info);
    }
    // Runs last to fold the literals left by the steps above, such as a product with a stride or
    // an added zero base.
    ConstantPropagationPass(program.post_order_blocks);
}

} // namespace Shader::Optimization
