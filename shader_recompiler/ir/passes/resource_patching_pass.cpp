// Resource patching, buffer half: binding records, their merging, and the
// address arithmetic that replaces the translator's raw address parts.

#include <algorithm>
#include <vector>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_patching.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// The result is treated as a bit set: callers OR several types together into used_types, so a
// value here must not be compared as if it named one type.
constexpr u32 TypeBits(IR::Type type) {
    return static_cast<u32>(type);
}

IR::BufferInstInfo BufferFlags(const IR::Inst& inst) {
    return {.raw = static_cast<u32>(inst.RawFlags())};
}

// Both ends are included and the test relies on the order in which the opcodes are declared. An
// opcode inserted between the two ends joins the range, which changes what counts as a write or a
// float load below.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

bool IsFormatAccess(Opcode op) {
    return op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
}

bool Is64BitAccess(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

// The value types an access moves through its binding.
u32 UsedTypes(Opcode op, const Profile& profile) {
    using IR::Type;
    // Formatted accesses claim four types at once, since the format may come from the descriptor
    // instead of the opcode. Float min and max atomics fall back to U32 when the profile reports
    // no host support for them, so the binding is then declared as integers. Opcodes without a
    // case count as U64 or U32.
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return TypeBits(Type::U8);
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return TypeBits(Type::U16);
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return TypeBits(Type::F32) | TypeBits(Type::U32) | TypeBits(Type::U16) | TypeBits(Type::U8);
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return TypeBits(profile.support_buffer_fp32_atomic_min_max ? Type::F32 : Type::U32);
    default:
        return TypeBits(Is64BitAccess(op) ? Type::U64 : Type::U32);
    }
}

// True when the first count dwords sit next to each other in the flat buffer and in order. Offsets
// 8, 9, 10, 11 pass; 8, 9, 11, 12 fail at i = 2, where 10 is expected.
bool IsConsecutive(const BufferResource& desc, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        // An immediate dword breaks the range: a range reads every dword
        // from the flat buffer.
        if (((desc.flat_mask >> i) & 1) == 0 || desc.flat_offsets[i] != desc.flat_offsets[0] + i) {
            return false;
        }
    }
    return true;
}

// Builds the binding record for one discovered instruction. A descriptor dword is either the
// result of an instruction, recorded as a flat-buffer offset with its bit set in flat_mask, or an
// immediate, stored in inline_dwords. Slots that are not filled stay zero, so two records built
// from the same reference compare equal.
BufferResource MakeBufferResource(const ResourceDiscovery& entry, const Profile& profile) {
    const SharpReference& ref = entry.sharp;
    const u32 count = std::min<u32>(ref.num_values, 4);
    BufferResource desc{};
    bool missing = false;
    for (u32 i = 0; i < count; ++i) {
        if (const IR::Inst* source = ref.values[i].TryInst()) {
            desc.flat_offsets[i] = SharpLocationFromSource(*source);
            desc.flat_mask |= u8(1u << i);
            // One dword that was not flattened spoils the whole descriptor. Its mask bit is still
            // set, so a record with a missing source never looks as if it were made of immediates.
            missing |= desc.flat_offsets[i] == 0xFFFF;
        } else {
            desc.inline_dwords[i] = ref.values[i].U32();
        }
    }
    if (missing) {
        // Missing is tested first because 0xFFFF is a marker, and the range check would treat it
        // as an ordinary offset. After that, a lone dword needs just its own mask bit, while two
        // or more must be consecutive. A mix of immediates and reads ends up as PerDword.
        desc.sharp_source = SharpSource::Missing;
    } else if ((count < 2 && desc.flat_mask == 1) || (count >= 2 && IsConsecutive(desc, count))) {
        desc.sharp_source = SharpSource::FlatRange;
    } else {
        desc.sharp_source = SharpSource::PerDword;
    }
    const Opcode op = entry.inst->GetOpcode();
    desc.used_types = UsedTypes(op, profile);
    desc.buffer_kind = BufferKind::Guest;
    // The range starts at the first store and runs through the atomics, so an atomic marks the
    // binding as written even if its result is what the shader wants.
    desc.is_written = InRange(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    desc.is_formatted = IsFormatAccess(op);
    desc.patch = ref.patch;
    // The same immediate goes to both fields, and the patch kind decides how it is meant. This is
    // also why comparing patch_or_mask is enough when two such records are matched.
    desc.patch_or_mask = ref.patch_imm;
    desc.patch_shift = ref.patch_imm;
    return desc;
}

// Compares where the descriptor comes from and how it is patched, but leaves out used_types,
// is_written and is_formatted. A load and a store through the same descriptor therefore match, and
// Descriptors::Add merges their access bits.
bool SameDescriptor(const BufferResource& a, const BufferResource& b) {
    return a.sharp_source == b.sharp_source && a.inline_dwords == b.inline_dwords &&
           a.flat_offsets == b.flat_offsets && a.flat_mask == b.flat_mask && a.patch == b.patch &&
           a.patch_or_mask == b.patch_or_mask && a.buffer_kind == b.buffer_kind;
}

// The unit an address counts in: bytes, or elements of 1 << shift bytes.
struct AddressUnit {
    u32 shift = 2;
    bool bytes = false;
};

// Picks the unit from the data format. Formats 7 and 8 are folded into 6 and 9 first, and both of
// those count in dwords. Formats without a case, including 0, are addressed in bytes, which needs
// no alignment from the address.
AddressUnit FormatUnit(u32 data_format) {
    // 11_11_10 and 10_10_10_2 are laid out as 10_11_11 and 2_10_10_10.
    data_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
    switch (data_format) {
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
        return {2, false};
    case 2:
    case 3:
        return {1, false};
    default:
        return {0, true};
    }
}

// The unit has to agree with the value type the access moves: an index computed for dwords would
// land on the wrong element of a U16 or U64 view.
AddressUnit UnitOf(const IR::Inst& inst, const AmdGpu::Buffer& buffer) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return {0, true};
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return {1, false};
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        const u32 inst_dfmt = BufferFlags(inst).inst_dfmt;
        // A format carried by the instruction wins over the one in the descriptor; zero means the
        // instruction carries none.
        return FormatUnit(inst_dfmt != 0 ? inst_dfmt : buffer.data_format);
    }
    default:
        return {Is64BitAccess(op) ? 3u : 2u, false};
    }
}

// 64-bit addition of a 32-bit term to (lo, hi), carries made explicit.
struct Address64 {
    IR::U32 lo;
    IR::U32 hi;
};

// An unsigned sum that wrapped is smaller than either term, so comparing it with a.lo finds the
// carry. For lo = 0xFFFFFFF0 and term 0x20 the sum is 0x10, which is below a.lo, and hi grows by
// 1. The false argument selects the unsigned comparison.
Address64 AddWithCarry(IR::IREmitter& ir, const Address64& a, const IR::U32& term) {
    const IR::U32 lo{ir.IAdd(a.lo, term)};
    const IR::U32 carry{ir.Select(ir.ILessThan(lo, a.lo, false), ir.Imm32(1u), ir.Imm32(0u))};
    return {lo, IR::U32{ir.IAdd(a.hi, carry)}};
}

// With addr64, components 0 and 1 are the low and high words of a 64-bit address, not an index and
// an offset. soffset and the immediate offset are added one after the other, each with its own
// carry, because either addition can wrap.
IR::U32 Addr64Address(IR::IREmitter& ir, const IR::Inst& inst, AddressUnit unit) {
    const IR::BufferInstInfo flags = BufferFlags(inst);
    const Address64 base{IR::GetBufferAddressComponent(inst, 0),
                         IR::GetBufferAddressComponent(inst, 1)};
    const Address64 sum = AddWithCarry(ir, base, IR::GetBufferAddressComponent(inst, 2));
    const Address64 total = AddWithCarry(ir, sum, ir.Imm32(u32{flags.imm_offset}));
    // Byte units must leave here: their shift is 0, and the code below would shift the high word
    // left by 32.
    if (unit.bytes) {
        return total.lo;
    }
    // Shifts the 64-bit sum right and keeps the low 32 bits, with the bottom bits of hi filling
    // the top. For hi = 1, lo = 0x10 and shift 2 the parts are 0x4 and 0x40000000, giving element
    // 0x40000004.
    return IR::U32{ir.BitwiseOr(ir.ShiftRightLogical(total.lo, ir.Imm32(unit.shift)),
                                ir.ShiftLeftLogical(total.hi, ir.Imm32(32 - unit.shift)))};
}

// Tells whether the address is index * stride plus a constant, with both stride and constant whole
// multiples of the unit. Only then can each be divided at translation time without changing the
// result. The soffset test must come before the U32() call in the return, which needs an
// immediate.
bool TakesFastPath(const IR::Inst& inst, const AmdGpu::Buffer& buffer, u32 stride,
                   AddressUnit unit) {
    const IR::BufferInstInfo flags = BufferFlags(inst);
    const IR::U32 soffset = IR::GetBufferAddressComponent(inst, 2);
    if (!flags.has_index || flags.has_voffset || !soffset.IsImmediate() || buffer.swizzle_enable ||
        buffer.add_tid_enable) {
        return false;
    }
    const u32 mask = (1u << unit.shift) - 1;
    return (stride & mask) == 0 && ((soffset.U32() + flags.imm_offset) & mask) == 0;
}

// Needs a non-zero power of two; for zero the trailing zero count would be 32. The caller passes
// index_stride, which is at least 8.
u32 Log2(u32 power_of_two) {
    return static_cast<u32>(std::countr_zero(power_of_two));
}

// The swizzled layout interleaves index_stride records element by element.
IR::U32 SwizzledAddress(IR::IREmitter& ir, const AmdGpu::Buffer& buffer, u32 stride,
                        const IR::U32& idx, const IR::U32& off) {
    // Both descriptor fields are encoded as shifts, so the sizes are powers of two and the splits
    // below can use masks and shifts. Example with index_stride 16, element_size 4, stride 16, idx
    // 17 and off 6: idx splits into 1 and 1, off into 4 and 2, record is 1 * 16 + 4 = 20, and the
    // address is 20 * 16 + 1 * 4 + 2 = 326.
    const u32 index_stride = 8u << buffer.index_stride;
    const u32 element_size = 2u << buffer.element_size;
    const IR::U32 idx_hi{ir.ShiftRightLogical(idx, ir.Imm32(Log2(index_stride)))};
    const IR::U32 idx_lo{ir.BitwiseAnd(idx, ir.Imm32(index_stride - 1))};
    const IR::U32 off_hi{ir.BitwiseAnd(off, ir.Imm32(~(element_size - 1)))};
    const IR::U32 off_lo{ir.BitwiseAnd(off, ir.Imm32(element_size - 1))};
    const IR::U32 record{ir.IAdd(ir.IMul(idx_hi, ir.Imm32(stride)), off_hi)};
    const IR::U32 interleaved{
        ir.IAdd(ir.IMul(record, ir.Imm32(index_stride)), ir.IMul(idx_lo, ir.Imm32(element_size)))};
    return IR::U32{ir.IAdd(interleaved, off_lo)};
}

// Computes a byte address for the cases the fast path refuses; the caller converts it to the
// access unit. With stride 32, index 3, immediate offset 4, soffset 8 and voffset 16 the linear
// result is 96 + 28 = 124, which is dword 31.
IR::U32 GeneralAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                       const AmdGpu::Buffer& buffer, u32 stride) {
    const IR::BufferInstInfo flags = BufferFlags(inst);
    IR::U32 idx = flags.has_index ? IR::GetBufferAddressComponent(inst, 0) : ir.Imm32(0u);
    // The lane number joins the index before the layout is applied, so it is scaled by the stride
    // and takes part in swizzling like an ordinary index.
    if (buffer.add_tid_enable) {
        ASSERT_MSG(info.sw_stage == SwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        idx = IR::U32{ir.IAdd(idx, ir.LaneId())};
    }
    IR::U32 off{ir.IAdd(ir.Imm32(u32{flags.imm_offset}), IR::GetBufferAddressComponent(inst, 2))};
    if (flags.has_voffset) {
        off = IR::U32{ir.IAdd(off, IR::GetBufferAddressComponent(inst, 1))};
    }
    if (buffer.swizzle_enable) {
        return SwizzledAddress(ir, buffer, stride, idx, off);
    }
    return IR::U32{ir.IAdd(ir.IMul(idx, ir.Imm32(stride)), off)};
}

// Dwords of the loads the inline path serves; 0 for every other opcode.
u32 InlineLoadDwords(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferF32:
        return 1;
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferF32x2:
        return 2;
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferF32x3:
        return 3;
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32x4:
        return 4;
    default:
        return 0;
    }
}

bool IsFloatLoad(Opcode op) {
    return InRange(op, Opcode::LoadBufferF32, Opcode::LoadBufferF32x4);
}

// The inline path reads guest memory directly and does not apply the descriptor, so the descriptor
// must add nothing. An empty flat_mask means its dwords are all immediates and known now, and a
// zero base means the address components already form the full address. Typed, swizzled and
// patched accesses need work this path does not do. The direct memory access setting must be on as
// well.
bool CanInline(const IR::Inst& inst, const BufferResource& desc, const AmdGpu::Buffer& buffer) {
    const IR::BufferInstInfo flags = BufferFlags(inst);
    return flags.addr64 && desc.flat_mask == 0 && desc.sharp_source != SharpSource::Missing &&
           desc.patch == SharpPatchKind::None && buffer.Address() == 0 && buffer.num_records != 0 &&
           !flags.typed && !buffer.swizzle_enable && (buffer.type & 2) == 0 &&
           InlineLoadDwords(inst.GetOpcode()) != 0 &&
           EmulatorSettingsImpl::IsDirectMemoryAccessEnabled();
}

// ---- Global data share ----------------------------------------------------

// The ballot operand b when mask is component `half` of
// UnpackUint2x32(Ballot(b)); empty otherwise.
IR::Value BallotOperand(const IR::Value& mask, u32 half) {
    const IR::Inst* extract = mask.TryInst();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
        extract->Arg(1) != IR::Value{half}) {
        return {};
    }
    const IR::Inst* unpack = extract->Arg(0).TryInst();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return {};
    }
    const IR::Inst* ballot = unpack->Arg(0).TryInst();
    if (ballot == nullptr || ballot->GetOpcode() != Opcode::Ballot) {
        return {};
    }
    return ballot->Arg(0);
}

// One count of a rank chain: MaskedBitCount32(half of the ballot, base,
// high). The high count takes mask half 1, the low count half 0.
struct RankCount {
    IR::Value ballot;
    IR::Value base;
    bool high = false;
    bool found = false;
};

// A default result has found = false and serves as the answer for anything that is not such a
// count. The high flag must be an immediate, because it decides which mask half to expect.
RankCount AsRankCount(const IR::Value& value) {
    const IR::Inst* count = value.TryInst();
    if (count == nullptr || count->GetOpcode() != Opcode::MaskedBitCount32 ||
        !count->Arg(2).IsImmediate()) {
        return {};
    }
    const bool high = count->Arg(2).U1();
    const IR::Value ballot = BallotOperand(count->Arg(0), high ? 1 : 0);
    if (ballot.IsEmpty()) {
        return {};
    }
    return {ballot, count->Arg(1), high, true};
}

// A lane's rank among the active lanes of b, added to base: two counts,
// one per mask half, the inner feeding the outer. Games emit the halves in
// either order.
bool IsRankChain(const IR::Value& value, const IR::Value& base, const IR::Value& ballot) {
    // Peels the outer count, then the one in its base operand. Requiring different halves rejects
    // a chain that counts the same half twice, and both must use the given ballot. The innermost
    // base must equal the given one: 0 for a free-standing rank, or the append result itself.
    const RankCount outer = AsRankCount(value);
    if (!outer.found || outer.ballot != ballot) {
        return false;
    }
    const RankCount inner = AsRankCount(outer.base);
    return inner.found && inner.high != outer.high && inner.ballot == ballot && inner.base == base;
}

// Looks only at additions and subtractions; other kinds of users are skipped. Finding none or more
// than one stops the translation, since the rank term could then not be located with certainty.
IR::Inst* FindUniqueUser(const IR::Inst& inst) {
    IR::Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        const Opcode op = use.user->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            ASSERT(found == nullptr);
            found = use.user;
        }
    }
    ASSERT(found != nullptr);
    return found;
}

// Returns the argument number of the term that is not operand, for a two-operand instruction that
// uses it.
u32 OtherOperand(const IR::Inst& user, const IR::Inst& operand) {
    return user.Arg(0).TryInst() == &operand ? 1 : 0;
}

// GCN code adds each lane's rank among the active lanes to the counter
// value; the buffer atomic already returns a distinct value per lane, so
// that term goes.
void RemoveAppendBufferLaneOffset(IR::Inst& append) {
    const bool is_consume = append.GetOpcode() == Opcode::DataConsume;
    // A copy is needed because the last case below redirects users to the append, which adds to
    // the very use list being walked.
    const std::vector<IR::Use> uses(append.Uses().begin(), append.Uses().end());
    for (const IR::Use& use : uses) {
        IR::Inst* user = use.user;
        const Opcode op = user->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            const IR::Value other = user->Arg(1 - use.operand);
            // The shader may add a constant before the rank, as in (counter + 1) + rank. The
            // constant stays, and the rank is looked for one instruction further on, in the single
            // add or subtract that uses this sum. Replacing the rank by 0 there leaves counter + 1
            // + 0.
            if (other.IsImmediate()) {
                const u32 c = other.U32();
                ASSERT_MSG(c == 1 || (is_consume && c == 0xFFFFFFFFu),
                           "Unexpected constant offset {} to DataConsume result", s32(c));
                IR::Inst* next = FindUniqueUser(*user);
                const u32 rank_arg = OtherOperand(*next, *user);
                ASSERT(IsRankChain(next->Arg(rank_arg), IR::Value{0u}, append.Arg(1)));
                next->SetArg(rank_arg, IR::Value{0u});
            } else {
                // Here the rank is added directly, so the operand beside the counter must be the
                // rank chain. Zeroing the operand keeps the instruction and its users in place.
                ASSERT(IsRankChain(other, IR::Value{0u}, append.Arg(1)));
                user->SetArg(1 - use.operand, IR::Value{0u});
            }
        } else if (op == Opcode::MaskedBitCount32) {
            // In this form the counter is the base of the rank chain, so there is no addition to
            // edit. The inner count takes the append as operand 1 and feeds exactly one outer
            // count, and the users of that outer count are handed the append result instead.
            ASSERT(!is_consume && use.operand == 1);
            const RankCount inner = AsRankCount(IR::Value{user});
            ASSERT(inner.found);
            IR::Inst* outer = nullptr;
            for (const IR::Use& next : user->Uses()) {
                if (next.user->GetOpcode() == Opcode::MaskedBitCount32) {
                    ASSERT(outer == nullptr);
                    outer = next.user;
                }
            }
            ASSERT(outer != nullptr &&
                   IsRankChain(IR::Value{outer}, IR::Value{&append}, inner.ballot));
            outer->ReplaceUsesWith(IR::Value{&append});
        }
    }
}

using GdsEmit = IR::Value (*)(IR::IREmitter& ir, const IR::Value& handle, const IR::U32& address,
                              const IR::Inst& inst);

// A shared-memory access on the data share and the buffer access it
// becomes: the address unit and the extra value type the binding moves.
struct GdsRewrite {
    // Key of the table search; an opcode without an entry stops the translation in
    // PatchGlobalDataShareAccess.
    Opcode op;
    // Log2 of the element size in bytes: a byte address of 24 becomes element 3 for a U64 access
    // with shift 3.
    u32 shift;
    // Void when the access is 32 bits wide, because the binding already declares U32.
    IR::Type extra_type;
    GdsEmit emit;
};

// Each entry is a captureless lambda, which converts to the plain function pointer GdsEmit. Stores
// use a comma expression to yield an empty value, and that is how the caller knows there is no
// result to hand on.
#define GDS_EMIT(call)                                                                             \
    [](IR::IREmitter& ir, const IR::Value& h, const IR::U32& a, const IR::Inst& i) -> IR::Value {  \
        return call;                                                                               \
    }

constexpr IR::Type NONE = IR::Type::Void;
constexpr GdsRewrite GDS_REWRITES[] = {
    {Opcode::LoadSharedU16, 1, IR::Type::U16, GDS_EMIT(ir.LoadBufferU16(h, a, {}))},
    {Opcode::LoadSharedU32, 2, NONE, GDS_EMIT(ir.LoadBufferU32(1, h, a, {}))},
    {Opcode::LoadSharedU64, 3, IR::Type::U64, GDS_EMIT(ir.LoadBufferU64(h, a, {}))},
    {Opcode::WriteSharedU16, 1, IR::Type::U16,
     GDS_EMIT((ir.StoreBufferU16(h, a, IR::U16{i.Arg(1)}, {}), IR::Value{}))},
    {Opcode::WriteSharedU32, 2, NONE,
     GDS_EMIT((ir.StoreBufferU32(1, h, a, i.Arg(1), {}), IR::Value{}))},
    {Opcode::WriteSharedU64, 3, IR::Type::U64,
     GDS_EMIT((ir.StoreBufferU64(h, a, IR::U64{i.Arg(1)}, {}), IR::Value{}))},
    {Opcode::SharedAtomicIAdd32, 2, NONE, GDS_EMIT(ir.BufferAtomicIAdd(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicIAdd64, 3, IR::Type::U64,
     GDS_EMIT(ir.BufferAtomicIAdd(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicISub32, 2, NONE, GDS_EMIT(ir.BufferAtomicISub(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicSMin32, 2, NONE, GDS_EMIT(ir.BufferAtomicIMin(h, a, i.Arg(1), true, {}))},
    {Opcode::SharedAtomicUMin32, 2, NONE, GDS_EMIT(ir.BufferAtomicIMin(h, a, i.Arg(1), false, {}))},
    {Opcode::SharedAtomicSMax32, 2, NONE, GDS_EMIT(ir.BufferAtomicIMax(h, a, i.Arg(1), true, {}))},
    {Opcode::SharedAtomicUMax32, 2, NONE, GDS_EMIT(ir.BufferAtomicIMax(h, a, i.Arg(1), false, {}))},
    {Opcode::SharedAtomicInc32, 2, NONE, GDS_EMIT(ir.BufferAtomicInc(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicDec32, 2, NONE, GDS_EMIT(ir.BufferAtomicDec(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicAnd32, 2, NONE, GDS_EMIT(ir.BufferAtomicAnd(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicOr32, 2, NONE, GDS_EMIT(ir.BufferAtomicOr(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicXor32, 2, NONE, GDS_EMIT(ir.BufferAtomicXor(h, a, i.Arg(1), {}))},
    {Opcode::SharedAtomicCmpSwap32, 2, NONE,
     GDS_EMIT(ir.BufferAtomicCmpSwap(h, a, i.Arg(1), i.Arg(2), {}))},
};

#undef GDS_EMIT

// Called once per data share access, yet these records compare equal, so Add returns the same
// index each time and the shader ends up with one data share binding. It is marked as written
// whatever the access does.
u32 AddGdsBinding(Descriptors& descriptors) {
    BufferResource gds{};
    gds.sharp_source = SharpSource::PerDword;
    gds.used_types = TypeBits(IR::Type::U32);
    gds.buffer_kind = BufferKind::GdsBuffer;
    gds.is_written = 1;
    return descriptors.Add(gds);
}

void PatchGlobalDataShareAccess(IR::Inst& inst, Descriptors& descriptors) {
    const u32 binding = AddGdsBinding(descriptors);
    IR::IREmitter ir{inst};
    const IR::Value handle = ir.Imm32(binding);
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Must run while the shader still refers to the append itself: the rank search follows its
        // uses and compares its ballot operand. Afterwards the remaining uses move to the buffer
        // atomic.
        RemoveAppendBufferLaneOffset(inst);
        const IR::U32 address{inst.Arg(0)};
        const IR::Value result = op == Opcode::DataAppend
                                     ? ir.BufferAtomicIAdd(handle, address, ir.Imm32(1u), {})
                                     : ir.BufferAtomicISub(handle, address, ir.Imm32(1u), {});
        inst.ReplaceUsesWith(result);
        return;
    }
    const auto* rewrite = std::ranges::find(GDS_REWRITES, op, &GdsRewrite::op);
    if (rewrite == std::end(GDS_REWRITES)) {
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
    // The type is added straight to the stored record, since AddGdsBinding declares U32 alone.
    if (rewrite->extra_type != NONE) {
        descriptors.info.buffers[binding].used_types |= TypeBits(rewrite->extra_type);
    }
    const IR::U32 address{ir.ShiftRightLogical(IR::U32{inst.Arg(0)}, ir.Imm32(rewrite->shift))};
    const IR::Value result = rewrite->emit(ir, handle, address, inst);
    // An empty result marks a store, which has no value to pass on and is simply dropped.
    if (result.IsEmpty()) {
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result);
    }
}

} // namespace

// A linear search over the existing records. Records are appended and not moved, so an index
// already written into an instruction stays valid while later entries are added. Merging widens
// the access bits and leaves the descriptor source untouched.
u32 Descriptors::Add(const BufferResource& desc) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        BufferResource& existing = info.buffers[i];
        if (SameDescriptor(existing, desc)) {
            existing.used_types |= desc.used_types;
            existing.is_written |= desc.is_written;
            existing.is_formatted |= desc.is_formatted;
            return i;
        }
    }
    return info.buffers.push_back(desc);
}

u16 SharpLocationFromSource(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetUserData:
        // A register number: register 0 is a real location, not a sentinel.
        return static_cast<u16>(inst.Arg(0).ScalarRegValue());
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
        // Unlike a register number, offset 0 means here that the read has no place in the flat
        // buffer, so it falls through to the warning and the 0xFFFF marker.
        if (const u16 offset = GetFlatbufOffset(&inst); offset != 0) {
            return offset;
        }
        break;
    default:
        break;
    }
    LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned");
    return 0xFFFF;
}

IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride) {
    const AddressUnit unit = UnitOf(inst, buffer);
    // This test comes first because both other paths would read components 0 and 1 as index and
    // voffset. The stride plays no part in a 64-bit address.
    if (BufferFlags(inst).addr64) {
        return Addr64Address(ir, inst, unit);
    }
    if (TakesFastPath(inst, buffer, stride, unit)) {
        const IR::BufferInstInfo flags = BufferFlags(inst);
        const u32 offset = IR::GetBufferAddressComponent(inst, 2).U32() + flags.imm_offset;
        const IR::U32 index = IR::GetBufferAddressComponent(inst, 0);
        // With stride 16, soffset 8, immediate offset 4 and dword units this emits index * 4 + 3,
        // saving the runtime shift of the general path.
        return IR::U32{ir.IAdd(ir.IMul(index, ir.Imm32(stride >> unit.shift)),
                               ir.Imm32(offset >> unit.shift))};
    }
    const IR::U32 address = GeneralAddress(ir, inst, info, buffer, stride);
    if (unit.bytes) {
        return address;
    }
    // The shift discards the bits below the unit, so byte addresses 124 to 127 all select dword
    // 31.
    return IR::U32{ir.ShiftRightLogical(address, ir.Imm32(unit.shift))};
}

bool PatchInlineBufferLoad(IR::Inst& inst, const BufferResource& desc,
                           const AmdGpu::Buffer& buffer) {
    if (!CanInline(inst, desc, buffer)) {
        return false;
    }
    IR::IREmitter ir{inst};
    const IR::BufferInstInfo flags = BufferFlags(inst);
    const Address64 base{IR::GetBufferAddressComponent(inst, 0),
                         IR::GetBufferAddressComponent(inst, 1)};
    const Address64 sum = AddWithCarry(ir, base, IR::GetBufferAddressComponent(inst, 2));
    const Address64 total = AddWithCarry(ir, sum, ir.Imm32(u32{flags.imm_offset}));
    // The low two bits are cleared so the reads start on a dword boundary; the loop then steps by
    // dword index from that one address.
    const IR::Value address =
        ir.CompositeConstruct(ir.BitwiseAnd(total.lo, ir.Imm32(0xFFFFFFFCu)), total.hi);
    const Opcode op = inst.GetOpcode();
    const u32 count = InlineLoadDwords(op);
    std::array<IR::Value, 4> dwords;
    for (u32 i = 0; i < count; ++i) {
        const IR::U32 dword = ir.ReadConst(address, ir.Imm32(i));
        dwords[i] =
            IsFloatLoad(op) ? IR::Value{ir.BitCast<IR::F32, IR::U32>(dword)} : IR::Value{dword};
    }
    // A single dword is returned as a scalar and several as a vector, to match the type the
    // replaced load gave its users.
    const IR::Value result =
        count == 1 ? dwords[0] : ir.CompositeConstruct(std::span{dwords.data(), count});
    inst.ReplaceUsesWith(result);
    return true;
}

// Relies on the first walk having put the binding number into argument 0. Constant buffer reads
// keep their address operand as it is, and a load served by the inline path needs no element index
// any more.
void PatchBufferArgs(IR::Inst& inst, const Info& info) {
    const BufferResource& desc = info.buffers[inst.Arg(0).U32()];
    const AmdGpu::Buffer buffer = desc.GetSharp(info);
    if (inst.GetOpcode() == Opcode::ReadConstBuffer || PatchInlineBufferLoad(inst, desc, buffer)) {
        return;
    }
    IR::IREmitter ir{inst};
    // This overwrites the three-part address, so everything read through GetBufferAddressComponent
    // must be fetched before it. Running the patch on the same instruction again would fail the
    // assertion there.
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, buffer.GetStride()));
}

void ResourcePatchingPass(Info& info, const ResourceList& resources, const Profile& profile) {
    Descriptors descriptors{info};
    for (const ResourceDiscovery& entry : resources) {
        if (IsBufferInstruction(*entry.inst)) {
            const u32 binding = descriptors.Add(MakeBufferResource(entry, profile));
            entry.inst->SetArg(0, IR::Value{binding});
        } else if (IsImageInstruction(*entry.inst)) {
            BindImageResource(descriptors, entry, profile);
        }
    }
    for (const ResourceDiscovery& entry : resources) {
        if (entry.inst->GetOpcode() == Opcode::Void) {
            continue; // an FMASK access the first walk replaced by constants
        }
        if (IsBufferInstruction(*entry.inst)) {
            PatchBufferArgs(*entry.inst, info);
        } else if (IsImageInstruction(*entry.inst)) {
            PatchImageArgs(*entry.inst, info, profile);
        } else {
            // Whatever is neither a buffer nor an image instruction is taken for a data share
            // access. Its binding is created during this walk, which leaves the numbers assigned
            // by the first walk unchanged.
            PatchGlobalDataShareAccess(*entry.inst, descriptors);
        }
    }
}

} // namespace Shader::Optimization

namespace Shader::IR {

// Valid only while argument 1 is still the translator's three-part composite, that is, before
// PatchBufferArgs replaces it with one index.
U32 GetBufferAddressComponent(const Inst& inst, u32 component) {
    const Inst* composite = inst.Arg(1).TryInst();
    ASSERT(composite != nullptr && composite->GetOpcode() == Opcode::CompositeConstructU32x3);
    return U32{composite->Arg(component)};
}

} // namespace Shader::IR
