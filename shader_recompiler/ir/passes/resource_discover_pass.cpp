/*
 * Walks the instructions of a program and lists those that use a buffer, an image or the data
 * ring, tracing descriptors back to the values that fill their dwords. CopyOperands collects those
 * values and the Check functions compare them with known rewrites. On a match the traced dword
 * replaces the rewritten one and the kind of rewrite is kept beside it.
 * MarkReadConstBufferSharpSources has to run after that, since it asserts that the instructions
 * left are plain reads. Data-ring entries carry no descriptor.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// The instruction producing v when its opcode is op.
IR::Inst* Producer(const IR::Value& v, Opcode op) {
    // Null stands for both "no instruction" and "another opcode", so the shape tests need one null
    // check per step.
    IR::Inst* inst = v.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

bool IsImm(const IR::Value& v) {
    return v.TryInst() == nullptr && v.Type() == IR::Type::U32;
}

bool IsImm(const IR::Value& v, u32 expected) {
    return IsImm(v) && v.U32() == expected;
}

bool IsInstValue(const IR::Value& v) {
    return v.TryInst() != nullptr;
}

// Membership follows the declaration order of the opcodes: one inserted between two bounds joins
// the group without a change here.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

// The operands of a descriptor's producer: a composite's parts or a phi's
// incoming values.
u32 CopyOperands(const IR::Value& composite, std::span<IR::Value> out) {
    IR::Inst* producer = composite.TryInst();
    ASSERT_MSG(producer != nullptr, "A descriptor is an immediate, not a traced value");
    // For a phi the returned count is the number of incoming values, for anything else the number
    // of arguments. A count larger than the span is caught by the assertion before the copy
    // starts.
    if (producer->GetOpcode() == Opcode::Phi) {
        const auto args = producer->PhiArgs();
        ASSERT_MSG(args.size() <= out.size(), "A descriptor phi has {} incoming values",
                   args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            out[i] = args[i].second;
        }
        return static_cast<u32>(args.size());
    }
    const size_t count = producer->NumArgs();
    ASSERT_MSG(count <= out.size(), "A descriptor has {} parts", count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = producer->Arg(i);
    }
    return static_cast<u32>(count);
}

ShapeMatch NoMatch(const IR::Value& first, const IR::Value& second = {}) {
    return ShapeMatch{.first = first, .second = second};
}

} // namespace

bool IsBufferInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ReadConstBuffer ||
           InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageInstruction(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return InRange(inst.GetOpcode(), Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }
}

// Shared-memory access flagged as global data share, or an append/consume.
bool IsDataRingInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    // Bit 0 of the flags decides: a shared-memory access without it gets no entry.
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64) &&
           (inst.RawFlags() & 1) != 0;
}

// Matches x | imm with the immediate on the right. For x | 0x100000 the result is x as the traced
// dword and 0x100000 as imm.
ShapeMatch CheckStridePatchPattern(const IR::Value& dword1) {
    IR::Inst* orr = Producer(dword1, Opcode::BitwiseOr32);
    if (orr == nullptr || !IsImm(orr->Arg(1))) {
        return NoMatch(dword1);
    }
    return {.first = orr->Arg(0), .imm = orr->Arg(1).U32(), .found = true};
}

// The descriptor's base is code-relative: pc + k, with a zero high dword.
ShapeMatch CheckInlineCbufPattern(const IR::Value& dword0) {
    IR::Inst* add = Producer(dword0, Opcode::IAdd32);
    // Exactly one operand must be an instruction. That one is then tested as the program counter
    // and the other as the offset, so either order matches.
    if (add == nullptr || IsInstValue(add->Arg(0)) == IsInstValue(add->Arg(1))) {
        return NoMatch(dword0);
    }
    const size_t inst_arg = IsInstValue(add->Arg(0)) ? 0 : 1;
    IR::Inst* pc_lo = Producer(add->Arg(inst_arg), Opcode::GetPcLo);
    const IR::Value k = add->Arg(1 - inst_arg);
    if (pc_lo == nullptr || !IsImm(pc_lo->Arg(0)) || !IsImm(k)) {
        return NoMatch(dword0);
    }
    // Both parts are immediates by now, so the address is folded: a GetPcLo argument of 0x100 and
    // an offset of 0x40 give 0x140. The sum is 32 bits wide and carries nothing into the high
    // dword.
    return {
        .first = IR::Value{pc_lo->Arg(0).U32() + k.U32()}, .second = IR::Value{0u}, .found = true};
}

// Both dwords must match, or neither is changed. The mask keeps the low half of dword1, so
// 0x00101234 becomes 0x1234. Any immediate shift of dword2 is accepted and returned in imm.
ShapeMatch CheckClearStrideAndPatchRecordsPattern(const IR::Value& dword1,
                                                  const IR::Value& dword2) {
    IR::Inst* andd = Producer(dword1, Opcode::BitwiseAnd32);
    IR::Inst* shift = Producer(dword2, Opcode::ShiftLeftLogical32);
    if (andd == nullptr || !IsImm(andd->Arg(1), 0xFFFF) || shift == nullptr ||
        !IsImm(shift->Arg(1))) {
        return NoMatch(dword1, dword2);
    }
    return {
        .first = andd->Arg(0), .second = shift->Arg(0), .imm = shift->Arg(1).U32(), .found = true};
}

// Expects dword3 as 0xD0000000 | (a & 0x0FFFFFFF), which swaps the top four bits: 0xB1234567
// becomes 0xD1234567. Expects dword4 as n | (b & 0xFFFFE000), where the mask clears the low 13
// bits to make room for a computed n. The result holds a and b; n is not returned.
ShapeMatch CheckCubeTo2DArrayPattern(const IR::Value& dword3, const IR::Value& dword4) {
    IR::Inst* or3 = Producer(dword3, Opcode::BitwiseOr32);
    if (or3 == nullptr || !IsImm(or3->Arg(0), 0xD0000000)) {
        return NoMatch(dword3, dword4);
    }
    IR::Inst* and3 = Producer(or3->Arg(1), Opcode::BitwiseAnd32);
    if (and3 == nullptr || !IsImm(and3->Arg(1), 0x0FFFFFFF)) {
        return NoMatch(dword3, dword4);
    }
    IR::Inst* or4 = Producer(dword4, Opcode::BitwiseOr32);
    if (or4 == nullptr || !IsInstValue(or4->Arg(0))) {
        return NoMatch(dword3, dword4);
    }
    IR::Inst* and4 = Producer(or4->Arg(1), Opcode::BitwiseAnd32);
    if (and4 == nullptr || !IsImm(and4->Arg(1), 0xFFFFE000)) {
        return NoMatch(dword3, dword4);
    }
    return {.first = and3->Arg(0), .second = and4->Arg(0), .found = true};
}

// Select(BitFieldUExtract(m, 12, 8) == 0, z & 0xFFFFF1FF, w): anisotropy
// switched off at LOD 0 depending on m.
ShapeMatch CheckDisableAnisoLod0Pattern(const IR::Value& dword0) {
    // The extract reads bits 12 to 19 of m: 0x3000 gives 3 and selects w, while 0x100FFF gives 0
    // and selects the masked value. The mask clears bits 9 to 11.
    IR::Inst* select = Producer(dword0, Opcode::SelectU32);
    if (select == nullptr) {
        return NoMatch(dword0);
    }
    IR::Inst* equal = Producer(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImm(equal->Arg(1), 0)) {
        return NoMatch(dword0);
    }
    IR::Inst* extract = Producer(equal->Arg(0), Opcode::BitFieldUExtract);
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return NoMatch(dword0);
    }
    IR::Inst* andd = Producer(select->Arg(1), Opcode::BitwiseAnd32);
    if (andd == nullptr || !IsImm(andd->Arg(1), 0xFFFFF1FF)) {
        return NoMatch(dword0);
    }
    // The whole shape has matched at this point, so a phi is reported by assertion and not as a
    // failed match.
    ASSERT_MSG(!extract->Arg(0).IsPhi(), "The anisotropy switch comes from a phi");
    ASSERT_MSG(!select->Arg(2).IsPhi(), "The sampler dword comes from a phi");
    return {.first = select->Arg(2), .operand = extract->Arg(0), .found = true};
}

// The mask clears the low nine bits and must be the left operand; the same AND with its operands
// swapped is not matched.
ShapeMatch CheckForceClampToWrapPattern(const IR::Value& dword0) {
    IR::Inst* andd = Producer(dword0, Opcode::BitwiseAnd32);
    if (andd == nullptr || !IsImm(andd->Arg(0), 0xFFFFFE00)) {
        return NoMatch(dword0);
    }
    return {.first = andd->Arg(1), .found = true};
}

// The wrap shape with 0x12 ORed on top. Bits 1 and 4 lie within the nine bits the inner mask has
// cleared, so the low bits end up as exactly 0x12.
ShapeMatch CheckForceClampToLastTexelPattern(const IR::Value& dword0) {
    IR::Inst* orr = Producer(dword0, Opcode::BitwiseOr32);
    if (orr == nullptr || !IsImm(orr->Arg(0), 0x12)) {
        return NoMatch(dword0);
    }
    const ShapeMatch wrap = CheckForceClampToWrapPattern(orr->Arg(1));
    // A failed inner test returns the OR's operand, not dword0, so the no-match result is built
    // anew to hand back the caller's input.
    return wrap.found ? wrap : NoMatch(dword0);
}

// The mask clears bits 9 to 11 and 16 to 18. Here the immediate is the right operand, unlike in
// the wrap shape.
ShapeMatch CheckClearAnisoRatioAndThresholdPattern(const IR::Value& dword0) {
    IR::Inst* andd = Producer(dword0, Opcode::BitwiseAnd32);
    if (andd == nullptr || !IsImm(andd->Arg(1), 0xFFF8F1FF)) {
        return NoMatch(dword0);
    }
    return {.first = andd->Arg(0), .found = true};
}

// Looks no further than the given instruction. A rewrite that no shape test recognised ends up at
// this assertion.
IR::Inst* FindSharpSource(IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    ASSERT_MSG(op == Opcode::ReadConst || op == Opcode::ReadConstBuffer ||
                   op == Opcode::GetUserData,
               "A descriptor dword is computed by {}, which is not a known rewrite", op);
    return inst;
}

void MarkReadConstBufferSharpSources(const SharpReference& sharp) {
    for (u32 i = 0; i < sharp.num_values; ++i) {
        IR::Inst* producer = sharp.values[i].TryInst();
        // Immediates, such as the folded address of an inline constant buffer, have no producer to
        // mark.
        if (producer == nullptr) {
            continue;
        }
        IR::Inst* source = FindSharpSource(producer);
        if (source->GetOpcode() == Opcode::ReadConstBuffer) {
            // This is a copy, so the bit reaches the instruction only through SetFlags.
            auto flags = source->Flags<IR::BufferInstInfo>();
            flags.reads_sharp = 1;
            source->SetFlags(flags);
        }
    }
}

void DiscoverBufferSharp(IR::Block&, IR::Inst& inst, ResourceList& list) {
    ResourceDiscovery& entry = list.emplace_back();
    entry.inst = &inst;
    SharpReference& sharp = entry.sharp;
    std::array<IR::Value, 8> raw{};
    sharp.num_values = CopyOperands(inst.Arg(0), raw);
    for (u32 i = 0; i < sharp.num_values; ++i) {
        // A ReadFirstLane is looked through, because FindSharpSource does not accept it as a
        // source.
        IR::Inst* lane = Producer(raw[i], Opcode::ReadFirstLane);
        sharp.values[i] = lane != nullptr ? lane->Arg(0) : raw[i];
    }
    // At most one rewrite is recorded per buffer descriptor, and the inline constant buffer is
    // tried first. It replaces both address dwords with immediates.
    if (const ShapeMatch cbuf = CheckInlineCbufPattern(sharp.values[0]); cbuf.found) {
        sharp.patch = SharpPatchKind::InlineCbuf;
        sharp.values[0] = cbuf.first;
        sharp.values[1] = cbuf.second;
    } else if (const ShapeMatch stride = CheckStridePatchPattern(raw[1]); stride.found) {
        sharp.patch = SharpPatchKind::StridePatch;
        sharp.patch_imm = stride.imm;
        sharp.values[1] = stride.first;
    } else if (const ShapeMatch clear = CheckClearStrideAndPatchRecordsPattern(raw[1], raw[2]);
               clear.found) {
        sharp.patch = SharpPatchKind::ClearStrideAndPatchRecords;
        sharp.patch_imm = clear.imm;
        sharp.values[1] = clear.first;
        sharp.values[2] = clear.second;
    }
    MarkReadConstBufferSharpSources(sharp);
}

namespace {

// The sampler shapes, tried in this order; the first match is kept.
struct SamplerShape {
    SharpPatchKind kind;
    ShapeMatch (*check)(const IR::Value&);
};
constexpr SamplerShape SAMPLER_SHAPES[] = {
    {SharpPatchKind::DisableAnisoLod0, &CheckDisableAnisoLod0Pattern},
    {SharpPatchKind::ForceClampToWrap, &CheckForceClampToWrapPattern},
    {SharpPatchKind::ForceClampToLastTexel, &CheckForceClampToLastTexelPattern},
    {SharpPatchKind::ClearAnisoRatioAndThreshold, &CheckClearAnisoRatioAndThresholdPattern},
};

void DiscoverSampler(const IR::Value& composite, SharpReference& sampler) {
    sampler.num_values = CopyOperands(composite, sampler.values);
    for (const SamplerShape& shape : SAMPLER_SHAPES) {
        // Each sampler shape looks at dword 0 alone; the other dwords stay as copied.
        const ShapeMatch match = shape.check(sampler.values[0]);
        if (match.found) {
            sampler.patch = shape.kind;
            sampler.values[0] = match.first;
            sampler.patch_value = match.operand;
            break;
        }
    }
    MarkReadConstBufferSharpSources(sampler);
}

} // namespace

void DiscoverImageSharp(IR::Block&, IR::Inst& inst, ResourceList& list) {
    IR::Inst* handle = Producer(inst.Arg(0), Opcode::ImageHandle);
    ASSERT_MSG(handle != nullptr, "An image instruction's descriptor is not an image handle");
    // The references into this entry hold only while nothing else is appended, since growing the
    // list can move its entries.
    ResourceDiscovery& entry = list.emplace_back();
    entry.inst = &inst;
    SharpReference& sharp = entry.sharp;
    std::span<IR::Value> values{sharp.values};
    // Capped at four values so that the second half always has at least four slots left.
    sharp.num_values = CopyOperands(handle->Arg(0), values.first(4));
    // If the second half is not an instruction, the count stays at four or less and the cube test
    // below is skipped.
    if (IsInstValue(handle->Arg(1))) {
        sharp.num_values += CopyOperands(handle->Arg(1), values.subspan(sharp.num_values));
    }
    if (sharp.num_values == 8) {
        const ShapeMatch cube = CheckCubeTo2DArrayPattern(sharp.values[3], sharp.values[4]);
        if (cube.found) {
            sharp.patch = SharpPatchKind::CubeTo2DArray;
            sharp.values[3] = cube.first;
            sharp.values[4] = cube.second;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
    if (inst.GetOpcode() == Opcode::ImageSampleRaw) {
        DiscoverSampler(inst.Arg(1), entry.sampler);
    }
}

ResourceList ResourceDiscoverPass(IR::Program& program, const Profile&) {
    // Entries point at the program's own instructions, so the list must not be used after those
    // are removed.
    ResourceList list;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            // ReadConstBuffer counts as a buffer instruction, so a read marked as a descriptor
            // source also has an entry of its own.
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(*block, inst, list);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(*block, inst, list);
            } else if (IsDataRingInstruction(inst)) {
                // Only inst is set; num_values stays 0 for both the descriptor and the sampler.
                list.emplace_back().inst = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization
