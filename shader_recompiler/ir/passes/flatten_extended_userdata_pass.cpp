// Reads through table pointers become flat-buffer reads; the walker that
// fills the flat buffer follows the same pointers through guest memory.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "host/switch_rules.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/srt_walker.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using Srt::Op;
using Srt::Step;

// Slots are stored in 16-bit fields of the instruction flags, so 0xFFFF is the last one that can
// be handed out.
constexpr u32 MAX_FLAT_DWORD = 0xFFFF;
constexpr u32 MAX_ROOT_REGISTER = 14; // the pointer's high dword is register 15

// The arithmetic the walker can redo. ComputeOffset must handle each opcode listed here, through
// its switch or a row in BINARY; one added here alone passes IsComputable and then trips the
// assertion in Binary.
bool IsOffsetOp(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

// Leaves of an offset expression: their value comes from a user-data register or a flat-buffer
// slot, so nothing below them has to be recomputed.
bool IsPointerSource(Opcode op) {
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

// Of the pointer sources, these two carry a slot in their flags; GetFlatbufOffset must not be
// asked about GetUserData.
bool IsRead(Opcode op) {
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer;
}

// The opcode is tested first because the flags have the BufferInstInfo layout only for a buffer
// read.
bool ReadsSharp(const IR::Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConstBuffer &&
           inst.Flags<IR::BufferInstInfo>().reads_sharp != 0;
}

bool StartsWith(std::string_view name, std::string_view prefix) {
    return name.substr(0, prefix.size()) == prefix;
}

struct Switches {
    bool log = Host::SwitchOn(std::getenv("TARVEX_SRT_LOG"), Host::SwitchRule::BeginsWithOne);
    // Inverted: null slots for unresolved descriptors are on unless the variable switches them
    // off.
    bool zero = !Host::SwitchOn(std::getenv("TARVEX_SRT_GARBAGE"), Host::SwitchRule::BeginsWithOne);
};
// The environment is read once, at the first call; later changes to it have no effect.
const Switches& GetSwitches() {
    static const Switches switches;
    return switches;
}

// Per thread, since NoteUnresolved is static and has no shader at hand; GenerateWalker sets it
// before a step is recorded. The two counters below are shared by all threads.
thread_local u64 g_srt_shader_hash = 0;
std::atomic<u32> g_srt_unresolved_descriptors{0};
std::atomic<u32> g_srt_unresolved_data{0};

struct ValueHash {
    std::size_t operator()(const IR::Value& v) const { return v.Hash(); }
};
using InstVector = boost::container::small_vector<u32, 8>;
struct InstVectorHash {
    std::size_t operator()(const InstVector& v) const {
        std::size_t h = v.size();
        for (u32 x : v) {
            // Multiplying before adding makes the hash depend on the order of the elements, as a -
            // b and b - a must be told apart.
            h = h * 0x9E3779B97F4A7C15ull + x;
        }
        return h;
    }
};

// Equal numbers: the same computation from equally numbered arguments.
class SrtGvnTable {
public:
    // Numbers are cached per value, so an instruction keeps its first number even when its flags
    // or arguments change later. Numbering therefore has to wait until Scan has finished rewriting
    // operands.
    u32 GetValueNumber(const IR::Value& v) {
        if (const auto it = value_numbers.find(v); it != value_numbers.end()) {
            return it->second;
        }
        if (IR::Inst* inst = v.TryInst()) {
            return ComputeInstValueNumber(inst);
        }
        return value_numbers[v] = next_number++;
    }

private:
    u32 ComputeInstValueNumber(IR::Inst* inst) {
        const IR::Value v{inst};
        ASSERT(!value_numbers.contains(v));
        u32 number;
        if (IsArgHashInst(inst)) {
            // The arguments are numbered in here, which moves next_number, so it may be read only
            // afterwards. If a has number 1 and the immediate 4 has number 2, the first a + 4 gets
            // 3; a second a + 4 builds the same vector, gets 3 as well and uses up no number.
            const InstVector vector = MakeInstVector(inst);
            const auto [it, added] = vector_numbers.try_emplace(vector, next_number);
            number = it->second;
            next_number += added ? 1 : 0;
        } else {
            number = next_number++;
        }
        value_numbers[v] = number;
        return number;
    }

    // Anything else, a phi for example, gets a fresh number without a look at its arguments. That
    // also ends the recursion at loops, whose cycles run through phis.
    static bool IsArgHashInst(const IR::Inst* inst) {
        const Opcode op = inst->GetOpcode();
        const bool hashed =
            IsOffsetOp(op) || IsPointerSource(op) || op == Opcode::CompositeConstructU32x2;
        ASSERT(!hashed || !inst->MayHaveSideEffects());
        return hashed;
    }

    InstVector MakeInstVector(IR::Inst* inst) {
        // Opcode and flags lead the key, so reads that differ in flags stay apart. Arguments keep
        // their order: a + b and b + a get different numbers. The flags also hold the slot, so
        // reads must be numbered before SetFlatbufOffset changes them.
        InstVector vector{u32(inst->GetOpcode()), u32(inst->RawFlags())};
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            vector.push_back(GetValueNumber(inst->Arg(i)));
        }
        return vector;
    }

    std::unordered_map<IR::Value, u32, ValueHash> value_numbers;
    std::unordered_map<InstVector, u32, InstVectorHash> vector_numbers;
    u32 next_number = 0;
};

// A pointer-list key: immediates first by value, then instructions in
// program order.
struct OffsetKey {
    // False sorts before true, which puts immediates first. The order field is the dword offset
    // for an immediate and the place in program_order for an instruction.
    bool is_inst;
    u32 order;
    bool operator<(const OffsetKey& other) const {
        return std::pair{is_inst, order} < std::pair{other.is_inst, other.order};
    }
};
// The read is the representative of its value number, the instruction that receives the slot; the
// offset is its second operand.
struct Entry {
    IR::Value offset;
    IR::Inst* read;
};
using PointerList = std::map<OffsetKey, Entry>;

// Gives flattened reads their flat-buffer slots and records the walker steps that fill them. Reads
// with equal value numbers share one representative; the representatives are grouped by the
// pointer they go through, and the walker visits those groups as trees rooted in user-data
// registers. Slot 0 stands for none, as table slots start at 16. An object serves one Run.
class Flattener {
public:
    explicit Flattener(IR::Program& program_) : program{program_}, info{*program_.info} {}

    void Run() {
        Scan();
        if (flattened_reads.empty()) {
            return;
        }
        NumberInstructions();
        BuildPointerLists();
        if (!root_pointers.empty()) {
            GenerateWalker();
        }
        // Duplicates were left out of the pointer lists and take over the slot of their
        // representative here. A representative without a slot passes on 0.
        for (IR::Inst* read : flattened_reads) {
            const auto it = representatives.find(gvn.GetValueNumber(IR::Value{read}));
            ASSERT(it != representatives.end());
            SetFlatbufOffset(read, GetFlatbufOffset(it->second));
        }
    }

private:
    void Scan() {
        // Reverse post order visits a block before the blocks it dominates, so a pointer's read is
        // met ahead of the reads through it.
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            for (IR::Inst& inst : (*it)->Instructions()) {
                IR::PrefetchFollowing(inst);
                if (inst.GetOpcode() == Opcode::ReadConst) {
                    // Comes before Accept, which has to judge the offset the read ends up with.
                    SimplifyReadConstAddressAdd(inst);
                } else if (!ReadsSharp(inst)) {
                    continue;
                }
                Accept(inst);
            }
        }
    }

    // After the scan, which adds offset arithmetic. Only offsets computed by
    // instructions need a place in program order.
    void NumberInstructions() {
        if (std::ranges::none_of(flattened_reads, [](IR::Inst* read) {
                return read->Arg(1).TryInst() != nullptr;
            })) {
            return;
        }
        u32 order = 0;
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            for (IR::Inst& inst : (*it)->Instructions()) {
                IR::PrefetchFollowing(inst);
                program_order[&inst] = order++;
            }
        }
    }

    void Accept(IR::Inst& read) {
        IR::Inst* offset = read.Arg(1).TryInst();
        // A read whose offset the walker cannot compute stays out of the list and keeps its flags.
        // An immediate offset needs no test.
        if (offset && !IsComputable(offset)) {
            return;
        }
        flattened_reads.push_back(&read);
        if (offset) {
            CollectOffsetReads(offset);
        }
    }

    // Searches the expression depth first. Pointer sources end a branch; one other opcode outside
    // IsOffsetOp, such as a phi, rejects the whole expression. The visited set keeps shared
    // subexpressions from being walked again.
    static bool IsComputable(IR::Inst* root) {
        std::unordered_set<IR::Inst*> visited{root};
        std::vector<IR::Inst*> stack{root};
        while (!stack.empty()) {
            IR::Inst* inst = stack.back();
            stack.pop_back();
            if (IsPointerSource(inst->GetOpcode())) {
                continue;
            }
            if (!IsOffsetOp(inst->GetOpcode())) {
                return false;
            }
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                const IR::Value arg = inst->Arg(i);
                if (arg.IsImmediate()) {
                    continue;
                }
                IR::Inst* next = arg.TryInst();
                if (!next) {
                    return false;
                }
                if (visited.insert(next).second) {
                    stack.push_back(next);
                }
            }
        }
        return true;
    }

    // Unmarked constant-buffer reads inside an offset expression are
    // flattened too: the walker needs their values.
    void CollectOffsetReads(IR::Inst* offset) {
        // The set outlives the call, so an expression shared by several reads is searched once and
        // its buffer reads enter the list once.
        if (!seen.insert(offset).second) {
            return;
        }
        std::deque<IR::Inst*> queue{offset};
        while (!queue.empty()) {
            IR::Inst* inst = queue.front();
            queue.pop_front();
            if (IsOffsetOp(inst->GetOpcode())) {
                for (std::size_t i = inst->NumArgs(); i-- > 0;) {
                    IR::Inst* arg = inst->Arg(i).TryInst();
                    if (arg && seen.insert(arg).second) {
                        queue.push_back(arg);
                    }
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer && !ReadsSharp(*inst)) {
                // Other reads found here, ReadConst and those marked reads_sharp, are not added:
                // Scan passes them to Accept itself.
                flattened_reads.push_back(inst);
                // The index is searched in turn, as its value is needed to fetch this one. It is
                // not tested for computability here; if ComputeOffset fails on it later, the read
                // ends up unresolved.
                IR::Inst* index = inst->Arg(1).TryInst();
                if (index && seen.insert(index).second) {
                    queue.push_back(index);
                }
            }
        }
    }

    // (base low + addend, base high + carry) becomes (base low, base high)
    // with the addend moved into each read's dword offset.
    static void SimplifyReadConstAddressAdd(IR::Inst& read) {
        // Only a built pair is rewritten; a phi of two adds is left alone.
        IR::Inst* pair = read.Arg(0).TryInst();
        if (!pair || pair->GetOpcode() != Opcode::CompositeConstructU32x2) {
            return;
        }
        IR::Inst* low = pair->Arg(0).TryInst();
        IR::Inst* high = pair->Arg(1).TryInst();
        if (!low || !high || low->GetOpcode() != Opcode::IAdd32 ||
            high->GetOpcode() != Opcode::IAdd32) {
            return;
        }
        const auto is_source = [](const IR::Value& v) {
            return v.TryInst() && IsPointerSource(v.TryInst()->GetOpcode());
        };
        IR::Value base;
        IR::Value addend;
        // The pointer half may be either operand of the low add; the other operand is then the
        // byte addend.
        if (is_source(low->Arg(0))) {
            base = low->Arg(0);
            addend = low->Arg(1);
        } else if (is_source(low->Arg(1))) {
            base = low->Arg(1);
            addend = low->Arg(0);
        } else {
            return;
        }
        IR::Inst* carry = high->Arg(1).TryInst();
        // The high add counts as a carry only if it adds a select of 1 or 0. Another addend would
        // change the high dword in a way the dword offset cannot express.
        if (!carry || carry->GetOpcode() != Opcode::SelectU32 || !carry->Arg(1).IsImmediate() ||
            !carry->Arg(2).IsImmediate() || carry->Arg(1).U32() != 1 || carry->Arg(2).U32() != 0) {
            return;
        }
        // The pair is changed in place, which moves the base for all its users at once. Hence each
        // of them must be a ReadConst address and must get the addend below. When Scan reaches the
        // next read of this pair, its low half is no longer an add, so the addend is not applied
        // twice.
        pair->SetArg(0, base);
        pair->SetArg(1, high->Arg(0));
        for (const IR::Use& use : pair->Uses()) {
            ASSERT(use.user->GetOpcode() == Opcode::ReadConst && use.operand == 0);
        }
        // SetArg below changes other instructions' use lists only.
        const auto uses = std::vector<IR::Use>(pair->Uses().begin(), pair->Uses().end());
        for (const IR::Use& use : uses) {
            IR::IREmitter ir{*use.user};
            // The addend counts bytes, the read's offset dwords: an addend of 0x40 and an offset
            // of 3 become 16 + 3 = 19.
            const IR::U32 dword_addend = addend.IsImmediate()
                                             ? ir.Imm32(addend.U32() >> 2)
                                             : IR::U32{ir.ShiftRightLogical(addend, ir.Imm32(2u))};
            const IR::Value offset = use.user->Arg(1);
            // Folded on the spot so that the offset remains an immediate, which needs no computing
            // in the walker and no place in program order.
            if (offset.IsImmediate() && dword_addend.IsImmediate()) {
                use.user->SetArg(1, ir.Imm32(offset.U32() + dword_addend.U32()));
            } else {
                use.user->SetArg(1, ir.IAdd(IR::U32{offset}, dword_addend));
            }
        }
    }

    void BuildPointerLists() {
        for (IR::Inst* read : flattened_reads) {
            const u32 number = gvn.GetValueNumber(IR::Value{read});
            // The first read with a given number becomes its representative; later ones stop here
            // and get their slot at the end of Run.
            const auto [rep, added] = representatives.try_emplace(number, read);
            if (rep->second != read) {
                continue;
            }
            IR::Inst* base = read->Arg(0).TryInst();
            ASSERT_MSG(base, "ReadConst base low not from constant memory");
            IR::Inst* low = base->Arg(0).TryInst();
            ASSERT_MSG(low, "ReadConst base low not from constant memory");
            // A base taken through ReadFirstLane is not followed. The read keeps its entry in
            // representatives, which Run relies on, but joins no pointer list and so is given no
            // slot.
            if (low->GetOpcode() == Opcode::ReadFirstLane) {
                continue;
            }
            ASSERT_MSG(IsPointerSource(low->GetOpcode()),
                       "ReadConst base low not from constant memory");
            IR::Inst* high = base->Arg(1).TryInst();
            ASSERT_MSG(high && IsPointerSource(high->GetOpcode()),
                       "ReadConst base high not from constant memory");
            // The low half alone identifies the pointer, so reads whose low halves compute the
            // same value share one list.
            IR::Inst* pointer = Representative(low);
            pointer_slots[pointer][Key(read->Arg(1))] = Entry{read->Arg(1), read};
            if (pointer->GetOpcode() == Opcode::GetUserData) {
                root_pointers[u32(pointer->Arg(0).ScalarRegValue())] = pointer;
            }
        }
    }

    // An instruction whose number is new becomes its own representative.
    IR::Inst* Representative(IR::Inst* inst) {
        return representatives.try_emplace(gvn.GetValueNumber(IR::Value{inst}), inst).first->second;
    }

    OffsetKey Key(const IR::Value& offset) const {
        if (IR::Inst* inst = offset.TryInst()) {
            // The lookup throws for an unnumbered instruction; NumberInstructions fills the map as
            // soon as one flattened read has a computed offset.
            return {true, program_order.at(inst)};
        }
        return {false, offset.U32()};
    }

    void GenerateWalker() {
        Srt::InstallFaultHandler();
        g_srt_shader_hash = info.pgm_hash;
        // The first 16 dwords are the user data, addressed by register number, and table slots
        // follow them. This count is also the starting point below, so the pass cannot run on a
        // buffer that has already grown.
        ASSERT(info.srt_info.flat_buffer_dwords == 16);
        next_flat_dword = 16;
        for (const auto& [reg, pointer] : root_pointers) {
            // The register number serves as the offset of the first table load. Register 15 would
            // leave no room for the high dword, so its whole tree is marked unresolved instead.
            VisitPointer(IR::Value{reg}, pointer, reg <= MAX_ROOT_REGISTER);
        }
        u64 size = 0;
        const Srt::Walker walker = Srt::RegisterWalker(steps, next_flat_dword, &size);
        ASSERT_MSG(walker, "The SRT walker of shader {:#018x} is invalid", info.pgm_hash);
        info.srt_info.walker_code = walker;
        info.srt_info.walker_code_size = size;
        // Needs the code and size stored just above. The steps are moved out last, after their
        // registration.
        DumpWalker();
        info.srt_info.flat_buffer_dwords = next_flat_dword;
        info.srt_info.walker_steps = std::move(steps);
    }

    void DumpWalker() const {
        if (!EmulatorSettingsImpl::IsDumpShaders()) {
            return;
        }
        const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
        std::error_code error;
        // This overload reports failure through the error code and does not throw.
        std::filesystem::create_directories(folder, error);
        const std::string name =
            fmt::format("{}_{:#018x}.srtprogram.txt", info.hw_stage, info.pgm_hash);
        const std::string text =
            Srt::Listing(info.srt_info.walker_code, info.srt_info.walker_code_size);
        Common::FS::IOFile(folder / name, Common::FS::FileAccessMode::Create,
                           Common::FS::FileType::TextFile, Common::FS::FileShareFlag::ShareReadOnly)
            .WriteSpan(std::span<const char>(text));
    }

    // Records one table: push, load its pointer, copy its slots, descend into those that are
    // pointers, pop. Say register 2 points to a table whose dwords 8 and 9 form a pointer, through
    // which dword 0 is read. The steps are PushTable, LoadTableImm 2, CopyImm 8 to 16, CopyImm 9
    // to 17, PushTable, LoadTableImm 8, CopyImm 0 to 18, PopTable, PopTable.
    void VisitPointer(const IR::Value& offset, IR::Inst* pointer, bool enterable = true) {
        // The descent ends at a read that got no slot. The opcode test comes first because user
        // data has no slot field to ask for.
        if (IsRead(pointer->GetOpcode()) && GetFlatbufOffset(pointer) == 0) {
            return;
        }
        const std::size_t mark = steps.size();
        steps.push_back({Op::PushTable});
        if (!enterable || !EmitOffset(offset, Op::LoadTableImm, Op::LoadTableIndexed, 0)) {
            // Cuts off the push along with whatever steps the failed offset left behind, which
            // would otherwise unbalance the walker's stack. It must precede the marking, which may
            // append steps that have to stay.
            steps.resize(mark);
            LOG_DEBUG("Render.Recompiler", "Failed to compute offset for SRT walker");
            MarkSubtreeUnresolved(pointer);
            return;
        }
        const auto list = pointer_slots.find(pointer);
        ASSERT(list != pointer_slots.end());
        // The whole table is copied before the descent, so that offsets inside nested tables can
        // use its values through their slots.
        for (const auto& [key, entry] : list->second) {
            CopySlot(entry);
        }
        for (const auto& [key, entry] : list->second) {
            if (pointer_slots.contains(entry.read)) {
                VisitPointer(entry.offset, entry.read);
            }
        }
        steps.push_back({Op::PopTable});
    }

    void CopySlot(const Entry& entry) {
        if (next_flat_dword > MAX_FLAT_DWORD) {
            LOG_ERROR("Render.Recompiler", "Shader {:#018x} reads more than {} table dwords",
                      info.pgm_hash, MAX_FLAT_DWORD - 16);
            MarkUnresolved(entry.read);
            return;
        }
        const std::size_t mark = steps.size();
        // The step names the next slot, but the slot is taken only after success, so a failed
        // offset uses none up.
        if (!EmitOffset(entry.offset, Op::CopyImm, Op::CopyIndexed, next_flat_dword)) {
            steps.resize(mark);
            LOG_DEBUG("Render.Recompiler", "Failed to compute offset for SRT walker");
            MarkUnresolved(entry.read);
            return;
        }
        SetFlatbufOffset(entry.read, u16(next_flat_dword++));
    }

    // An immediate offset goes into the step itself; a computed one is
    // computed into r10d first.
    bool EmitOffset(const IR::Value& offset, Op imm, Op indexed, u32 flat_dword) {
        if (offset.IsImmediate()) {
            const u32 dword = offset.U32();
            // A copy carries the table dword and then the flat dword; a table load has no
            // destination, and the 0 passed by VisitPointer goes unused.
            steps.push_back(imm == Op::CopyImm ? Step{imm, dword, flat_dword} : Step{imm, dword});
            return true;
        }
        if (!ComputeOffset(offset)) {
            return false;
        }
        steps.push_back(indexed == Op::CopyIndexed ? Step{indexed, flat_dword} : Step{indexed});
        return true;
    }

    // Marks the reads of this table and then those of the tables below it; a read that heads no
    // list ends the recursion.
    void MarkSubtreeUnresolved(IR::Inst* pointer) {
        const auto list = pointer_slots.find(pointer);
        if (list == pointer_slots.end()) {
            return;
        }
        for (const auto& [key, entry] : list->second) {
            MarkUnresolved(entry.read);
        }
        for (const auto& [key, entry] : list->second) {
            MarkSubtreeUnresolved(entry.read);
        }
    }

    // A read that feeds a descriptor gets a slot of its own and a Zero step for it, if that is
    // switched on and a slot is left. Other reads keep slot 0. Callers must have trimmed their
    // failed steps before, or the Zero step would be cut off with them.
    void MarkUnresolved(IR::Inst* read) {
        const bool descriptor = SrtFeedsDescriptor(read, nullptr);
        const bool zero = GetSwitches().zero;
        if (GetSwitches().log) {
            NoteUnresolved(descriptor, descriptor && zero);
        }
        if (descriptor && zero && next_flat_dword <= MAX_FLAT_DWORD) {
            steps.push_back({Op::Zero, next_flat_dword});
            SetFlatbufOffset(read, u16(next_flat_dword++));
        }
    }

    static void NoteUnresolved(bool descriptor, bool null_slot) {
        auto& mine = descriptor ? g_srt_unresolved_descriptors : g_srt_unresolved_data;
        auto& other = descriptor ? g_srt_unresolved_data : g_srt_unresolved_descriptors;
        const u32 count = mine.fetch_add(1) + 1;
        const u32 others = other.load();
        const u32 total = count + others;
        // Thins out the log: the first 48 are written, then those where the total is a multiple of
        // 256, so 49 to 255 pass in silence.
        if (total <= 48 || total % 256 == 0) {
            LOG_INFO(
                "Render.Recompiler",
                "SRT unresolved lookup: shader {:#018x} {} ({}); totals {} descriptor, {} data",
                g_srt_shader_hash, descriptor ? "descriptor" : "data",
                null_slot ? "null slot" : "user data 0", descriptor ? count : others,
                descriptor ? others : count);
        }
    }

    // Leaves the value of offset (an instruction) in r10d.
    bool ComputeOffset(const IR::Value& offset) {
        IR::Inst* inst = offset.Inst();
        const Opcode op = inst->GetOpcode();
        if (IsRead(op)) {
            // The representative is asked because a duplicate has no slot until the end of Run.
            // Slot 0 means the value was not copied, or not yet; the whole expression then fails,
            // so the order of the visits decides which values can be used.
            const u16 flat = GetFlatbufOffset(Representative(inst));
            if (flat == 0) {
                return false;
            }
            steps.push_back({Op::LoadFlat, flat});
            return true;
        }
        if (op == Opcode::GetUserData) {
            // User data lies in the flat buffer under its register number, so no copy is needed.
            steps.push_back({Op::LoadFlat, u32(inst->Arg(0).ScalarRegValue())});
            return true;
        }
        if (!IsOffsetOp(op)) {
            LOG_DEBUG("Render.Recompiler", "Unexpected instruction for offset computation, {}", op);
            return false;
        }
        // The operations below rely on this: once one operand of a Binary or Shift proves
        // immediate, the other is taken to be an instruction.
        ASSERT_MSG(!inst->AreAllArgsImmediates(), "EmitComputeOffset{}", op);
        switch (op) {
        case Opcode::ShiftLeftLogical32:
            return Shift(inst, Op::ShlImm, Op::ShlCl);
        case Opcode::ShiftRightLogical32:
            return Shift(inst, Op::ShrImm, Op::ShrCl);
        case Opcode::BitwiseNot32:
            return Operand(inst->Arg(0)) && Emit(Op::Not);
        case Opcode::BitFieldUExtract:
            return BitFieldExtract(inst);
        default:
            return Binary(inst);
        }
    }

    // Returns true so that it can be chained with ComputeOffset, whose failure then stops the
    // chain.
    bool Emit(Op op, u32 arg = 0) {
        steps.push_back({op, arg});
        return true;
    }

    // An instruction into r10d, an immediate by mov.
    bool Operand(const IR::Value& v) {
        if (v.IsImmediate()) {
            return Emit(Op::MovImm, v.U32());
        }
        return ComputeOffset(v);
    }

    // The stack form combines r10d with the value pushed last, the imm form with a constant; both
    // leave the result in r10d.
    struct BinaryForms {
        Opcode opcode;
        Op stack;
        Op imm;
    };
    static constexpr BinaryForms BINARY[] = {
        {Opcode::IAdd32, Op::AddStack, Op::AddImm},
        {Opcode::ISub32, Op::AddStack, Op::SubImm}, // the stack form negates first
        {Opcode::IMul32, Op::ImulStack, Op::ImulImm},
        {Opcode::BitwiseAnd32, Op::AndStack, Op::AndImm},
        {Opcode::BitwiseOr32, Op::OrStack, Op::OrImm},
        {Opcode::BitwiseXor32, Op::XorStack, Op::XorImm},
        {Opcode::UMin32, Op::UMinStack, Op::UMinImm},
        {Opcode::UMax32, Op::UMaxStack, Op::UMaxImm},
    };

    bool Binary(IR::Inst* inst) {
        const auto* forms = std::find_if(std::begin(BINARY), std::end(BINARY), [&](const auto& f) {
            return f.opcode == inst->GetOpcode();
        });
        ASSERT(forms != std::end(BINARY));
        const bool sub = inst->GetOpcode() == Opcode::ISub32;
        const IR::Value a = inst->Arg(0);
        const IR::Value b = inst->Arg(1);
        if (!a.IsImmediate() && !b.IsImmediate()) {
            // The first operand is pushed because computing the second overwrites r10d. Drop then
            // discards the pushed value, which keeps pushes and pops paired.
            if (!ComputeOffset(a) || !Emit(Op::Push) || !ComputeOffset(b)) {
                return false;
            }
            // a - b is computed as -b + a: for 10 - 3, r10d becomes -3 and adding the pushed 10
            // gives 7.
            if (sub) {
                Emit(Op::Neg);
            }
            return Emit(forms->stack) && Emit(Op::Drop);
        }
        if (!a.IsImmediate()) {
            return ComputeOffset(a) && Emit(forms->imm, b.U32());
        }
        if (!ComputeOffset(b)) {
            return false;
        }
        // With the immediate on the left, 16 - x becomes -x + 16. The other operations in the
        // table are commutative, so they can use their immediate form with the operands swapped.
        if (sub) {
            return Emit(Op::Neg) && Emit(Op::AddImm, a.U32());
        }
        return Emit(forms->imm, a.U32());
    }

    bool Shift(IR::Inst* inst, Op imm, Op by_cl) {
        const IR::Value value = inst->Arg(0);
        const IR::Value count = inst->Arg(1);
        if (!value.IsImmediate() && !count.IsImmediate()) {
            // The count waits on the stack while the value is computed, since a nested shift in
            // the value would overwrite ecx.
            return ComputeOffset(count) && Emit(Op::Push) && ComputeOffset(value) &&
                   Emit(Op::PopRcx) && Emit(by_cl);
        }
        if (!value.IsImmediate()) {
            // Counts wrap at 32, as x86 does for a 32-bit shift by cl: 33 shifts by 1.
            return ComputeOffset(value) && Emit(imm, count.U32() & 31);
        }
        // The count has to reach ecx first, because loading the immediate value overwrites r10d.
        return ComputeOffset(count) && Emit(Op::MovEcx) && Emit(Op::MovImm, value.U32()) &&
               Emit(by_cl);
    }

    // The count wraps at 32: 8 gives 0xFF, while 0 and 32 both give an empty mask. The remainder
    // also keeps the shift below the width of the type.
    static u32 FieldMask(u32 count) {
        const u32 bits = count % 32;
        return bits == 0 ? 0 : (1u << bits) - 1;
    }

    // Shifts the value down by the offset and masks it to count bits: 0xABCD with offset 4 and
    // count 8 gives 0xABC, then 0xBC.
    bool BitFieldExtract(IR::Inst* inst) {
        const IR::Value offset = inst->Arg(1);
        const IR::Value count = inst->Arg(2);
        if (!Operand(inst->Arg(0))) {
            return false;
        }
        if (!offset.IsImmediate()) {
            // The value is shifted and masked on the stack, as computing the offset and then the
            // count takes over r10d; Pop brings the result back.
            if (!Emit(Op::Push) || !ComputeOffset(offset)) {
                return false;
            }
            Emit(Op::MovEcx);
            Emit(Op::ShrStackCl);
            if (count.IsImmediate()) {
                return Emit(Op::Pop) && Emit(Op::AndImm, FieldMask(count.U32()));
            }
            return ComputeOffset(count) && Emit(Op::MovEcx) && Emit(Op::MaskEdx) &&
                   Emit(Op::AndStackEdx) && Emit(Op::Pop);
        }
        Emit(Op::ShrImm, offset.U32() & 31);
        if (count.IsImmediate()) {
            return Emit(Op::AndImm, FieldMask(count.U32()));
        }
        // The shifted value is saved while the count is computed, and the mask built in edx is
        // applied to the saved copy.
        return Emit(Op::Push) && ComputeOffset(count) && Emit(Op::MovEcx) && Emit(Op::MaskEdx) &&
               Emit(Op::AndStackEdx) && Emit(Op::Pop);
    }

    IR::Program& program;
    Info& info;
    SrtGvnTable gvn;
    // Keyed by the representative of a pointer's low half; holds the reads made through that
    // pointer.
    std::unordered_map<IR::Inst*, PointerList> pointer_slots;
    // Ordered by register, so the walker's steps come out in the same order from run to run.
    std::map<u32, IR::Inst*> root_pointers;
    std::unordered_map<u32, IR::Inst*> representatives;
    u32 next_flat_dword = 16;
    std::vector<IR::Inst*> flattened_reads;
    std::unordered_set<IR::Inst*> seen;
    std::unordered_map<const IR::Inst*, u32> program_order;
    std::vector<Step> steps;
};

} // namespace

void SetFlatbufOffset(IR::Inst* inst, u16 offset) {
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        // The old slot is cleared and the other flag bits stay: flags 0x30000 with offset 16
        // become 0x30010. The slot sits in the low 16 bits here and in the top 16 for
        // ReadConstBuffer.
        inst->SetRawFlags((inst->RawFlags() & ~u64{0xFFFF}) | offset);
        return;
    case Opcode::ReadConstBuffer:
        inst->SetRawFlags((inst->RawFlags() & ~(u64{0xFFFF} << 48)) | (u64{offset} << 48));
        return;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

// Returns 0 for a read without a slot, which cannot be mistaken for a real one since table slots
// start at 16.
u16 GetFlatbufOffset(const IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        return u16(inst->RawFlags());
    case Opcode::ReadConstBuffer:
        return u16(inst->RawFlags() >> 48);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

// Follows the uses of a result forward until it arrives as the resource operand of an image or
// buffer instruction. Giving up at LIMIT visited instructions also answers true, so a caller that
// must tell the cases apart passes overflow. That flag is set but not cleared here and has to
// start out false.
bool SrtFeedsDescriptor(const IR::Inst* inst, bool* overflow) {
    constexpr std::size_t LIMIT = 4096;
    boost::container::small_vector<const IR::Inst*, 64> worklist{inst};
    std::unordered_set<const IR::Inst*> visited{inst};
    while (!worklist.empty()) {
        const IR::Inst* current = worklist.back();
        worklist.pop_back();
        for (const IR::Use& use : current->Uses()) {
            const Opcode op = use.user->GetOpcode();
            const std::string_view name = IR::NameOf(op);
            if ((op == Opcode::ImageHandle || op == Opcode::ImageSampleRaw) && use.operand <= 1) {
                return true;
            }
            const bool resource_user =
                StartsWith(name, "Image") || StartsWith(name, "LoadBuffer") ||
                StartsWith(name, "StoreBuffer") || StartsWith(name, "BufferAtomic") ||
                op == Opcode::ReadConstBuffer;
            if (resource_user && use.operand == 0) {
                return true;
            }
            // What these load is new data and no longer part of the value being traced, so the
            // search does not go on through them.
            if (IsRead(op) || StartsWith(name, "LoadBuffer") ||
                (StartsWith(name, "Image") && op != Opcode::ImageHandle)) {
                continue;
            }
            // Tested after the operand checks, so an instruction seen before still counts when it
            // is reached again through its resource operand.
            if (visited.contains(use.user)) {
                continue;
            }
            if (visited.size() >= LIMIT) {
                if (overflow) {
                    *overflow = true;
                }
                return true;
            }
            visited.insert(use.user);
            worklist.push_back(use.user);
        }
    }
    return false;
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    static constexpr std::array READS{Opcode::ReadConst, Opcode::ReadConstBuffer};
    // Programs with neither opcode are spared the scan and the Flattener's tables.
    if (!MayHold(program, READS)) {
        return;
    }
    Flattener{program}.Run();
}

} // namespace Shader::Optimization
