/*
 * Turns a list of steps into x86-64 code that follows guest tables and copies dwords from them
 * into a flat buffer. Validate proves a list well formed, Assemble makes its bytes, and
 * RegisterWalkerCode keeps one executable copy of equal bytes in the CodeStore. A walker may still
 * load from an unmapped guest address; WalkerFaultHandler then makes the load yield zero and
 * resumes after it. Serialize stores steps rather than code, and Deserialize checks and assembles
 * them anew. The store's mutex guards its bookkeeping, except for two atomics that the fault
 * handler reads without it.
 */
#include "shader_recompiler/ir/srt_walker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/log.h"
#include "common/signal_context.h"
#include "common/signal_dispatch.h"
#include "common/singleton.h"
#include "gpu/shim/fault_recovery.h"
#include "host/fault.h"
#include "shader_recompiler/info.h"

namespace Shader::Srt {

namespace {

// Space in the store is only ever appended to, so this bounds all distinct walkers of a process
// together; Add asserts when it runs out.
constexpr u64 CODE_CAPACITY = 32ull << 20;
constexpr u64 REPORT_STEP = 1ull << 20;
// At this size the highest byte offset is 65535 * 4 = 262140, which fits an x86 displacement, so
// writes through rsi need no counterpart to TableDword.
constexpr u32 MAX_FLAT_DWORDS = 0x10000;
constexpr u32 MAX_STEPS = 1u << 20;
constexpr u64 POINTER_MASK = 0xFFFF'FFFF'FFFFull;
constexpr u32 FAULT_PRIORITY = 1;

// Stack slots as the checker sees them: a saved table pointer (of the user
// data or of a table) or a waiting operand.
enum class Slot : u8 { UserTable, Table, Value };

// Replays the steps without running them, tracking what the machine stack holds and whether rdi
// still points at the user data. Each check returns an empty string when the step is fine. Saved
// tables and operands share the one stack in the emitted code, so popping the wrong kind would
// turn a number into a pointer.
struct Checker {
    u32 flat_dwords;
    std::vector<Slot> stack;
    // A walker starts with rdi at the user data; only LoadTableImm can leave it, and PopTable can
    // bring it back.
    bool rdi_is_user_data = true;

    std::string Step(const Srt::Step& s) {
        using enum Op;
        switch (s.op) {
        case PushTable:
            // The kind of pointer is saved with it, so that PopTable restores the flag along with
            // rdi.
            stack.push_back(rdi_is_user_data ? Slot::UserTable : Slot::Table);
            return {};
        case LoadTableImm:
            // Only whole pointers among the 16 user-data dwords.
            if (rdi_is_user_data && s.arg > 14) {
                // A pointer at dword 14 covers dwords 14 and 15; at 15 it would run into dword 16.
                return fmt::format("root pointer at user-data dword {}", s.arg);
            }
            rdi_is_user_data = false;
            return {};
        case LoadTableIndexed:
            // An index is known only at run time and can't be checked against the 16 user-data
            // dwords, so indexed loads need a real table.
            return InTable();
        case PopTable:
            if (stack.empty() || stack.back() == Slot::Value) {
                return "table restore without a saved table";
            }
            rdi_is_user_data = stack.back() == Slot::UserTable;
            stack.pop_back();
            return {};
        case CopyImm:
            return Join(InTable(), Written(s.arg2));
        case CopyIndexed:
            return Join(InTable(), Written(s.arg));
        case Zero:
            return Written(s.arg);
        case LoadFlat:
            return s.arg < flat_dwords ? std::string{} : "flat read past the end";
        case Push:
            stack.push_back(Slot::Value);
            return {};
        case Pop:
        case PopRcx:
        case Drop: {
            // These three take the operand off the stack, while the group below works on it in
            // place and leaves it there for a later Pop or Drop.
            std::string error = Operand();
            if (error.empty()) {
                stack.pop_back();
            }
            return error;
        }
        case AddStack:
        case ImulStack:
        case AndStack:
        case OrStack:
        case XorStack:
        case UMinStack:
        case UMaxStack:
        case ShrStackCl:
        case AndStackEdx:
            return Operand();
        case ShlImm:
        case ShrImm:
            // The CPU uses only the low five bits of a 32-bit shift count, so 32 would leave the
            // value unshifted instead of clearing it.
            return s.arg < 32 ? std::string{} : "shift count above 31";
        case Neg:
        case Not:
        case MovImm:
        case AddImm:
        case SubImm:
        case ImulImm:
        case AndImm:
        case OrImm:
        case XorImm:
        case UMinImm:
        case UMaxImm:
        case ShlCl:
        case ShrCl:
        case MovEcx:
        case MaskEdx:
            return {};
        case Count:
            break;
        }
        return fmt::format("unknown step {}", u32(s.op));
    }

    std::string InTable() const {
        return rdi_is_user_data ? "table read before a table is entered" : "";
    }
    // Flat dwords 0 to 15 can be read by LoadFlat but not written by a step. With a flat buffer of
    // exactly 16 dwords no write passes.
    std::string Written(u32 dword) const {
        return dword >= 16 && dword < flat_dwords ? ""
                                                  : fmt::format("write to flat dword {}", dword);
    }
    std::string Operand() const {
        return !stack.empty() && stack.back() == Slot::Value ? "" : "operand stack underflow";
    }
    // The first error wins; the second is reported only when the first is empty.
    static std::string Join(std::string a, std::string b) { return a.empty() ? b : a; }
};

using namespace Xbyak::util;

// Register use: rdi is the current table, rsi the flat buffer, r10 the working value, and rcx and
// rdx hold shift counts, masks and scratch. The System V convention lets a callee overwrite all of
// them, so nothing is saved on entry. A table load overwrites r10, rcx and rdx, so a value needed
// later must be pushed first. The code has no jumps and no addresses relative to itself, so its
// bytes can be copied anywhere.
class Emitter : public Xbyak::CodeGenerator {
public:
    // The buffer is only a place to assemble in and is never run, so Xbyak is told not to make it
    // executable.
    explicit Emitter(std::size_t steps)
        : Xbyak::CodeGenerator(Capacity(steps), Xbyak::DontSetProtectRWE) {}

    void Emit(const Step& s) {
        switch (s.op) {
        case Op::PushTable:
            push(rdi);
            break;
        case Op::LoadTableImm:
            // TableDword may emit an instruction of its own while this argument is evaluated,
            // ahead of the load. The load must target rdi, because WalkerFaultHandler tells
            // pointer loads from value loads by the destination register.
            mov(rdi, qword[TableDword(s.arg)]);
            CheckTable();
            break;
        case Op::LoadTableIndexed:
            Index();
            mov(rdi, qword[rdi + r10]);
            CheckTable();
            break;
        case Op::PopTable:
            pop(rdi);
            break;
        case Op::CopyImm:
            // Going through r10d lets a faulting load store zero: the handler clears r10 and the
            // next instruction writes it. The previous working value is lost.
            mov(r10d, dword[TableDword(s.arg)]);
            mov(dword[rsi + s.arg2 * 4], r10d);
            break;
        case Op::CopyIndexed:
            Index();
            mov(r10d, dword[rdi + r10]);
            mov(dword[rsi + s.arg * 4], r10d);
            break;
        case Op::Zero:
            mov(dword[rsi + s.arg * 4], 0);
            break;
        case Op::LoadFlat:
            mov(r10d, dword[rsi + s.arg * 4]);
            break;
        default:
            EmitArithmetic(s);
            break;
        }
    }

private:
    static std::size_t Capacity(std::size_t steps) {
        // The longest step (a checked table load) takes under 64 bytes.
        return (steps * 64 + 4096 + 4095) & ~std::size_t{4095};
    }

    // r10 = r10d * 4, zero-extended.
    void Index() {
        // The product wraps at 32 bits, keeping the offset below 4 GiB: index 0x40000001 reads at
        // byte 4.
        shl(r10d, 2);
        mov(r10d, r10d);
    }

    // A displacement of 2 GiB or more goes through r10.
    Xbyak::RegExp TableDword(u32 dword) {
        // An x86 displacement is a signed 32-bit number. Dword 0x1FFFFFFF still fits as
        // 0x7FFFFFFC, while dword 0x20000000 gives 0x80000000, which would be taken as negative.
        const u64 bytes = u64{dword} * 4;
        if (bytes < 0x8000'0000ull) {
            return rdi + bytes;
        }
        mov(r10, bytes);
        return rdi + r10;
    }

    // rdi = the 48-bit pointer when it lies in the table window, else the
    // empty table, which reads as zeros.
    void CheckTable() {
        // The mask comes first so that the window test sees the address the walker will use. After
        // subtracting the window's start, one unsigned compare covers both ends, since an address
        // below the start wraps to a huge number. The conditional move avoids a branch.
        mov(r10, POINTER_MASK);
        and_(rdi, r10);
        mov(rcx, rdi);
        mov(r10, TABLE_WINDOW_BEGIN);
        sub(rcx, r10);
        mov(r10, TABLE_WINDOW_END - TABLE_WINDOW_BEGIN);
        // The address becomes an immediate in the code, so these bytes suit only the process that
        // assembled them.
        mov(rdx, ZeroTable());
        cmp(rcx, r10);
        cmovae(rdi, rdx);
    }

    void EmitArithmetic(const Step& s) {
        const u32 k = s.arg;
        switch (s.op) {
        case Op::MovImm:
            mov(r10d, k);
            break;
        case Op::Push:
            push(r10);
            break;
        case Op::Pop:
            pop(r10);
            break;
        case Op::PopRcx:
            pop(rcx);
            break;
        case Op::Drop:
            // Each operand takes a full 8-byte slot, though the arithmetic touches only its low
            // dword.
            add(rsp, 8);
            break;
        case Op::AddStack:
            add(r10d, dword[rsp]);
            break;
        case Op::ImulStack:
            imul(r10d, dword[rsp]);
            break;
        case Op::AndStack:
            and_(r10d, dword[rsp]);
            break;
        case Op::OrStack:
            or_(r10d, dword[rsp]);
            break;
        case Op::XorStack:
            xor_(r10d, dword[rsp]);
            break;
        case Op::UMinStack:
            // Unsigned minimum: with 9 in r10d and 4 on the stack, 9 is above 4 and the stack
            // value is taken.
            cmp(r10d, dword[rsp]);
            cmova(r10d, dword[rsp]);
            break;
        case Op::UMaxStack:
            cmp(r10d, dword[rsp]);
            cmovb(r10d, dword[rsp]);
            break;
        case Op::Neg:
            neg(r10d);
            break;
        case Op::Not:
            not_(r10d);
            break;
        case Op::AddImm:
            add(r10d, k);
            break;
        case Op::SubImm:
            sub(r10d, k);
            break;
        case Op::ImulImm:
            // The immediate is signed, but the low 32 bits of a product don't depend on sign: 3
            // times 0xFFFFFFFF gives 0xFFFFFFFD either way.
            imul(r10d, r10d, int(k));
            break;
        case Op::AndImm:
            and_(r10d, k);
            break;
        case Op::OrImm:
            or_(r10d, k);
            break;
        case Op::XorImm:
            xor_(r10d, k);
            break;
        case Op::UMinImm:
            // A conditional move takes no immediate, so the constant goes through ecx and a shift
            // count held there is lost.
            mov(ecx, k);
            cmp(r10d, ecx);
            cmova(r10d, ecx);
            break;
        case Op::UMaxImm:
            mov(ecx, k);
            cmp(r10d, ecx);
            cmovb(r10d, ecx);
            break;
        case Op::ShlImm:
            shl(r10d, u8(k));
            break;
        case Op::ShrImm:
            shr(r10d, u8(k));
            break;
        case Op::ShlCl:
            shl(r10d, cl);
            break;
        case Op::ShrCl:
            shr(r10d, cl);
            break;
        case Op::MovEcx:
            mov(ecx, r10d);
            break;
        case Op::ShrStackCl:
            // Together with MaskEdx and AndStackEdx this cuts a bit field out of the waiting
            // operand: 0xABCD shifted by 4 is 0xABC, and an 8-bit mask leaves 0xBC.
            shr(dword[rsp], cl);
            break;
        case Op::MaskEdx:
            // Builds (1 << cl) - 1, so cl = 8 gives 0xFF. The count is taken modulo 32, and 32
            // therefore gives 0.
            mov(edx, 1);
            shl(edx, cl);
            dec(edx);
            break;
        case Op::AndStackEdx:
            and_(dword[rsp], edx);
            break;
        default:
            // Emit has handled the table and flat-buffer steps already, and Validate refuses
            // unknown ones, so reaching this means the Op list and the emitter disagree.
            UNREACHABLE_MSG("Walker step {} has no code", u32(s.op));
        }
    }
};

// One shared file mapped twice: written through one view, run through the
// other, so no page is ever writable and executable at once.
class CodeStore {
public:
    CodeStore() {
        const int fd = memfd_create("srt-walkers", MFD_CLOEXEC);
        ASSERT_MSG(fd >= 0 && ftruncate(fd, CODE_CAPACITY) == 0,
                   "Cannot create the SRT walker code store");
        void* rw = mmap(nullptr, CODE_CAPACITY, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* rx = mmap(nullptr, CODE_CAPACITY, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        // The mappings keep the file alive without the descriptor.
        close(fd);
        ASSERT_MSG(rw != MAP_FAILED && rx != MAP_FAILED, "Cannot map the SRT walker code store");
        writable = static_cast<u8*>(rw);
        exec_begin.store(reinterpret_cast<u64>(rx), std::memory_order_release);
    }

    // Under mutex.
    Walker Find(std::span<const u8> bytes) {
        // Different code can share a hash, hence the multimap; length and bytes decide.
        const auto [first, last] = walkers.equal_range(Hash(bytes));
        for (auto it = first; it != last; ++it) {
            if (it->second.second == bytes.size() &&
                std::memcmp(Readable(it->second.first), bytes.data(), bytes.size()) == 0) {
                NoteReuse(bytes.size());
                return reinterpret_cast<Walker>(it->second.first);
            }
        }
        return nullptr;
    }

    // Under mutex.
    Walker Add(std::span<const u8> bytes) {
        const u64 at = used.load(std::memory_order_relaxed);
        ASSERT_MSG(at + bytes.size() <= CODE_CAPACITY, "The {} MiB SRT walker code store is full",
                   CODE_CAPACITY >> 20);
        // The bytes must be in place before used grows, because the fault handler takes every
        // address below used for walker code without holding the mutex.
        std::memcpy(writable + at, bytes.data(), bytes.size());
        const u64 address = exec_begin.load(std::memory_order_relaxed) + at;
        walkers.emplace(Hash(bytes), std::pair{address, u64(bytes.size())});
        used.store(at + bytes.size(), std::memory_order_release);
        NoteUsage();
        return reinterpret_cast<Walker>(address);
    }

    // Takes no lock itself; the free GetStats holds the mutex around it.
    Stats GetStats() const { return {walkers.size(), used.load(), reused, bytes_reused}; }

    std::mutex mutex;
    // Read by the fault handler without the mutex.
    static inline std::atomic<u64> exec_begin{0};
    // Both are static so that InWalkerCode can test an address before a store exists; until then
    // exec_begin is zero.
    static inline std::atomic<u64> used{0};

private:
    static u64 Hash(std::span<const u8> bytes) {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    const u8* Readable(u64 exec_address) const {
        // Both views show the same file, so an offset in one is valid in the other.
        return writable + (exec_address - exec_begin.load(std::memory_order_relaxed));
    }

    void NoteReuse(u64 length) {
        bytes_reused += length;
        if (++reused % 1024 == 0) {
            std::printf("SRT walkers: %zu reused (%zu KiB not copied), %zu kept in %zu KiB\n",
                        std::size_t(reused), std::size_t(bytes_reused / 1024), walkers.size(),
                        std::size_t(used.load() / 1024));
        }
    }
    void NoteUsage() {
        // Moves on by one step per call, so a message appears about once for each MiB filled.
        if (used.load() >= next_report) {
            std::printf("SRT walkers: %zu of the %zu MiB code buffer used, %zu walkers; %zu reused "
                        "(%zu KiB not copied)\n",
                        std::size_t(used.load() >> 20), std::size_t(CODE_CAPACITY >> 20),
                        walkers.size(), std::size_t(reused), std::size_t(bytes_reused / 1024));
            next_report += REPORT_STEP;
        }
    }

    u8* writable = nullptr;
    // Maps a hash to the walker's executable address and its length in bytes.
    std::unordered_multimap<u64, std::pair<u64, u64>> walkers = [] {
        std::unordered_multimap<u64, std::pair<u64, u64>> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    u64 reused = 0;
    u64 bytes_reused = 0;
    u64 next_report = REPORT_STEP;
};

CodeStore& Store() {
    static CodeStore store;
    return store;
}

Common::DecoderImpl& FaultDecoder() {
    static Common::DecoderImpl decoder;
    return decoder;
}

// The first few faults and then every power of two are logged; a bad table
// faults on every run.
void NoteFault(u64 rip, void* fault_address) {
    static std::atomic<u64> faults{0};
    const u64 n = faults.fetch_add(1, std::memory_order_relaxed) + 1;
    // From the 17th fault on, the next messages come at 32, 64 and 128: n & (n - 1) clears the
    // lowest set bit, which leaves zero only for a power of two.
    if (n <= 16 || (n & (n - 1)) == 0) {
        LOG_WARNING("Render.Recompiler",
                    "SRT walker load at {} faulted on {}; read as zero ({} faults so far)",
                    reinterpret_cast<void*>(rip), fault_address, n);
    }
}

void PutU32(std::vector<u8>& out, u32 value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}

// Does no bounds check; the caller must have compared the length first.
u32 GetU32(std::span<const u8> bytes, std::size_t at) {
    u32 value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Only code made by Assemble from checked steps ever gets here.
Walker RegisterWalkerCode(std::span<const u8> bytes) {
    // Runs before a walker is handed out, so none can fault without the handler in place.
    InstallFaultHandler();
    CodeStore& store = Store();
    std::scoped_lock lock{store.mutex};
    // Search and insertion share one lock, so two threads registering equal bytes end up with one
    // copy.
    if (Walker found = store.Find(bytes)) {
        return found;
    }
    return store.Add(bytes);
}

constexpr u32 STORED_MAGIC = 0x57545253; // "SRTW"
// Four dwords: magic, format version, flat buffer size and step count. Each step then takes three:
// op, arg and arg2.
constexpr std::size_t HEADER_BYTES = 16;
constexpr std::size_t STEP_BYTES = 12;

} // namespace

// The mapping is never released, since its address is built into every walker that loads a table.
u64 ZeroTable() {
    // Untouched anonymous pages read as the system's shared zero page, so
    // the reach costs address space only.
    static const u64 table = [] {
        void* p = mmap(nullptr, MAX_TABLE_REACH, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_MSG(p != MAP_FAILED, "Cannot reserve the empty SRT table");
        return reinterpret_cast<u64>(p);
    }();
    return table;
}

// Returns the first problem found, or an empty string. Assemble relies on this having passed.
std::string Validate(std::span<const Step> steps, u32 flat_buffer_dwords) {
    if (flat_buffer_dwords < 16 || flat_buffer_dwords > MAX_FLAT_DWORDS) {
        return fmt::format("flat buffer of {} dwords", flat_buffer_dwords);
    }
    if (steps.size() > MAX_STEPS) {
        return fmt::format("{} steps", steps.size());
    }
    Checker checker{flat_buffer_dwords, {}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (std::string error = checker.Step(steps[i]); !error.empty()) {
            return fmt::format("step {}: {}", i, error);
        }
    }
    // An entry left on the stack would be taken by ret as the return address.
    return checker.stack.empty() ? std::string{} : "unbalanced stack at the end";
}

std::vector<u8> Assemble(std::span<const Step> steps) {
    Emitter emitter(steps.size());
    for (const Step& step : steps) {
        emitter.Emit(step);
    }
    emitter.ret();
    const u8* code = emitter.getCode();
    // Copied out because the emitter's buffer goes away with it.
    return std::vector<u8>(code, code + emitter.getSize());
}

// Returns null for a refused list, and code_size is then left as it was.
Walker RegisterWalker(std::span<const Step> steps, u32 flat_buffer_dwords, u64* code_size) {
    if (const std::string error = Validate(steps, flat_buffer_dwords); !error.empty()) {
        LOG_ERROR("Render.Recompiler", "SRT walker refused: {}", error);
        return nullptr;
    }
    const std::vector<u8> bytes = Assemble(steps);
    if (code_size) {
        *code_size = bytes.size();
    }
    return RegisterWalkerCode(bytes);
}

std::string Listing(Walker walker, u64 size) {
    Common::DecoderImpl decoder;
    std::string text;
    const u64 begin = reinterpret_cast<u64>(walker);
    for (u64 at = begin; at < begin + size;) {
        ZydisDecodedInstruction inst;
        // An x86 instruction is at most 15 bytes long, and the limit shrinks near the end so that
        // decoding stays inside this walker. Bytes that don't decode end the listing early.
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, reinterpret_cast<void*>(at),
                                                    std::min<u64>(15, begin + size - at)))) {
            break;
        }
        text += decoder.disassembleInst(inst, operands, at) + "\n";
        at += inst.length;
    }
    return text;
}

Stats GetStats() {
    CodeStore& store = Store();
    std::scoped_lock lock{store.mutex};
    return store.GetStats();
}

bool InWalkerCode(u64 address) {
    // The acquire loads pair with the release stores in CodeStore. Testing address >= begin first
    // keeps the subtraction from wrapping.
    const u64 begin = CodeStore::exec_begin.load(std::memory_order_acquire);
    return begin != 0 && address >= begin &&
           address - begin < CodeStore::used.load(std::memory_order_acquire);
}

void InstallFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Made here: the handler itself must not construct anything.
        FaultDecoder();
        ZeroTable();
        Store();
        // Registered last, when everything the handler uses already exists.
        Common::Singleton<Core::SignalDispatch>::Instance()->InsertAccessViolationHandler(
            &WalkerFaultHandler, FAULT_PRIORITY);
    });
}

// Returns false to leave a fault to others, and true once the registers are set for resuming. A
// faulting write to the flat buffer isn't recovered: its first operand is memory, so it fails the
// assertion below.
bool WalkerFaultHandler(void* context, void* fault_address) {
    if (Bridge::FaultRecoveryArmed()) {
        return false;
    }
    const u64 rip = Common::GetRip(context);
    if (!InWalkerCode(rip)) {
        return false;
    }
    // Limits the decoder to code already written when the fault lies near the end of the store.
    const u64 end = CodeStore::exec_begin.load() + CodeStore::used.load();
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const bool decoded = ZYAN_SUCCESS(FaultDecoder().decodeInstruction(
        inst, operands, reinterpret_cast<void*>(rip), std::min<u64>(15, end - rip)));
    ASSERT_MSG(decoded && inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
                   operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY,
               "SRT walker fault at {} is not a table load", reinterpret_cast<void*>(rip));
    Host::FaultRecord fault;
    fault.context = context;
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        // The window check that follows the load still runs on this pointer and either keeps it or
        // picks the same empty table again.
        fault.Set(Host::Reg::Rdi, ZeroTable());
        break;
    case ZYDIS_REGISTER_R10D:
        // Clears the whole register, as a 32-bit load of zero would.
        fault.Set(Host::Reg::R10, 0);
        break;
    default:
        UNREACHABLE_MSG("Unsupported register for SRT walker load");
    }
    // Continues behind the load; its length is the other reason for decoding it.
    fault.Set(Host::Reg::Rip, rip + inst.length);
    NoteFault(rip, fault_address);
    return true;
}

std::vector<u8> Serialize(const PersistentSrtInfo& info) {
    std::vector<u8> out;
    // Three steps, for example, take 16 + 3 * 12 = 52 bytes.
    out.reserve(HEADER_BYTES + info.walker_steps.size() * STEP_BYTES);
    PutU32(out, STORED_MAGIC);
    PutU32(out, STORED_FORMAT_VERSION);
    PutU32(out, info.flat_buffer_dwords);
    PutU32(out, u32(info.walker_steps.size()));
    for (const Step& step : info.walker_steps) {
        PutU32(out, u32(step.op));
        PutU32(out, step.arg);
        PutU32(out, step.arg2);
    }
    return out;
}

bool Deserialize(std::span<const u8> bytes, PersistentSrtInfo& info) {
    if (bytes.size() < HEADER_BYTES || GetU32(bytes, 0) != STORED_MAGIC ||
        GetU32(bytes, 4) != STORED_FORMAT_VERSION) {
        return false;
    }
    const u32 flat_dwords = GetU32(bytes, 8);
    // Held in 64 bits so that the size computed from it can't wrap. The exact match below also
    // means a false count is refused before the vector is allocated.
    const u64 count = GetU32(bytes, 12);
    if (bytes.size() != HEADER_BYTES + count * STEP_BYTES) {
        return false;
    }
    std::vector<Step> steps(count);
    for (u64 i = 0; i < count; ++i) {
        const std::size_t at = HEADER_BYTES + i * STEP_BYTES;
        const u32 op = GetU32(bytes, at);
        // Checked before the cast, so no Op outside the list is made.
        if (op >= u32(Op::Count)) {
            return false;
        }
        steps[i] = Step{Op(op), GetU32(bytes, at + 4), GetU32(bytes, at + 8)};
    }
    // Without steps nothing fills dwords from 16 on, so an empty list is accepted only with the
    // minimum buffer. It gets a null walker of size 0.
    if (!Validate(steps, flat_dwords).empty() || (steps.empty() && flat_dwords != 16)) {
        return false;
    }
    Walker walker = nullptr;
    u64 size = 0;
    if (!steps.empty()) {
        const std::vector<u8> code = Assemble(steps);
        walker = RegisterWalkerCode(code);
        size = code.size();
    }
    // info is changed only from here on, so a refused input leaves it untouched.
    info.walker_code = walker;
    info.walker_code_size = size;
    info.flat_buffer_dwords = flat_dwords;
    info.walker_steps = std::move(steps);
    return true;
}

} // namespace Shader::Srt
