// Walker code: its instruction forms (read back with the x86 decoder), its
// arithmetic, sharing of identical code, the stored form, and the fault path
// through the runtime's real handler chain.

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/srt_walker.h"
#include "tests/support/host_maps.h"

namespace Shader::Srt {
namespace {

using enum Op;

// Decodes the bytes one instruction at a time, each step moving on by the decoded length. Bytes
// the decoder rejects have no length to advance by, so the listing stops there with a marker line
// that makes any comparison against expected text fail.
std::vector<std::string> Listing(const std::vector<u8>& code) {
    Common::DecoderImpl decoder;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < code.size();) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(
                inst, operands, const_cast<u8*>(code.data() + at), code.size() - at))) {
            lines.push_back("<undecodable>");
            break;
        }
        lines.push_back(decoder.disassembleInst(inst, operands, at));
        at += inst.length;
    }
    return lines;
}

// The pointer check every table load is followed by.
std::vector<std::string> CheckedLoad(const std::string& load) {
    // The mask keeps the low 48 bits, dropping descriptor bits stored above the address.
    // Subtracting the window's start first lets one unsigned compare cover both ends: accepted
    // pointers run from 0x1000000000 up to, but not including, 0xF800000000 (start plus
    // 0xE800000000). A smaller pointer wraps to a huge value, so cmovnb swaps in the zero table
    // for it as well.
    return {load,
            "mov r10, 0xFFFFFFFFFFFF",
            "and rdi, r10",
            "mov rcx, rdi",
            "mov r10, 0x1000000000",
            "sub rcx, r10",
            "mov r10, 0xE800000000",
            fmt::format("mov rdx, 0x{:X}", ZeroTable()),
            "cmp rcx, r10",
            "cmovnb rdi, rdx"};
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(SrtWalker, RootAtRegisterTwoWithTwoSlots) {
    // Steps count in dwords and the code in bytes: register 2 becomes rdi+0x08, table dword 3
    // becomes rdi+0x0C, and flat slots 16 and 17 become rsi+0x40 and rsi+0x44.
    const std::vector<Step> steps{
        {PushTable}, {LoadTableImm, 2}, {CopyImm, 0, 16}, {CopyImm, 3, 17}, {PopTable}};
    EXPECT_EQ(Listing(Assemble(steps)),
              Concat({{"push rdi"},
                      CheckedLoad("mov rdi, [rdi+0x08]"),
                      {"mov r10d, [rdi]", "mov [rsi+0x40], r10d", "mov r10d, [rdi+0x0C]",
                       "mov [rsi+0x44], r10d", "pop rdi", "ret"}}));
}

TEST(SrtWalker, ComputedOffsetFromAnEarlierSlot) {
    // IAdd32(a read copied to flat dword 20, 4) as the index of a slot copy.
    const std::vector<Step> steps{{LoadFlat, 20}, {AddImm, 4}, {CopyIndexed, 21}};
    // The addition comes before the shift, so the 4 counts dwords: a value of 10 in slot 20
    // (rsi+0x50) gives index 14 and byte offset 56. The steps are only assembled here, not run, so
    // the missing table load does no harm.
    EXPECT_EQ(Listing(Assemble(steps)),
              (std::vector<std::string>{"mov r10d, [rsi+0x50]", "add r10d, 0x04", "shl r10d, 0x02",
                                        "mov r10d, r10d", "mov r10d, [rdi+r10*1]",
                                        "mov [rsi+0x54], r10d", "ret"}));
}

TEST(SrtWalker, RefusesStepsThatLeaveTheirBounds) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Size of the flat buffer in dwords. With 32, a step may write slots 16 to 31, as the
        // first 16 hold the user data.
        u32 flat = 32;
    };
    // Each case breaks one rule. A root pointer takes two registers, so one starting at register
    // 15 would need a sixteenth that user data does not have. The stack cases show that saved
    // tables and saved values are told apart and that nothing may remain saved at the end. The
    // last case has no steps at all: 15 dwords cannot even hold the user data.
    const Case cases[] = {
        {"write into user data", {{Zero, 15}}},
        {"write past the end", {{Zero, 32}}},
        {"copy from user data", {{CopyImm, 0, 16}}},
        {"root pointer past user data", {{PushTable}, {LoadTableImm, 15}, {PopTable}}},
        {"flat read past the end", {{LoadFlat, 32}}},
        {"restore without save", {{PopTable}}},
        {"value popped as table", {{Push}, {PopTable}}},
        {"table popped as value", {{PushTable}, {Pop}}},
        {"stack operand missing", {{AddStack}}},
        {"unbalanced", {{Push}}},
        {"shift count", {{ShlImm, 32}}},
        {"unknown step", {{Op::Count}}},
        {"small flat buffer", {}, 15},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Validate(c.steps, c.flat).empty()) << c.what;
        EXPECT_EQ(RegisterWalker(c.steps, c.flat), nullptr) << c.what;
    }
    // The smallest accepted walker: no steps and room for the user data alone. It shows that the
    // refusals above come from their steps or size.
    EXPECT_EQ(Validate({}, 16), "");
}

// Tables at fixed addresses in the window walkers accept.
class GuestArena {
public:
    static constexpr u64 BASE = 0x20'0000'0000ull;
    static constexpr u64 SIZE = 8ull << 20;

    GuestArena() {
        // With MAP_FIXED_NOREPLACE the call fails instead of replacing an existing mapping, so two
        // arenas cannot exist at once. The base lies inside the pointer window that CheckedLoad
        // spells out.
        void* p = mmap(reinterpret_cast<void*>(BASE), SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, reinterpret_cast<void*>(BASE));
    }
    ~GuestArena() { munmap(reinterpret_cast<void*>(BASE), SIZE); }

    u32* Dwords(u64 offset) { return reinterpret_cast<u32*>(BASE + offset); }
    static u64 At(u64 offset) { return BASE + offset; }
    void Pointer(u64 offset, u64 target, u32 high_bits = 0) {
        Dwords(offset)[0] = u32(target);
        Dwords(offset)[1] = u32(target >> 32) | high_bits;
    }
};

struct WalkerRun {
    std::vector<u32> user = std::vector<u32>(16);
    std::vector<u32> flat;

    void Pointer(u32 reg, u64 address) {
        user[reg] = u32(address);
        user[reg + 1] = u32(address >> 32);
    }
    // Returns false if the steps are refused, before the flat buffer is touched; a refused size
    // below 16 therefore never reaches the copy of the user data.
    bool Walk(const std::vector<Step>& steps, u32 flat_dwords) {
        const Walker walker = RegisterWalker(steps, flat_dwords);
        if (!walker) {
            return false;
        }
        // The fill pattern keeps a slot the walker skipped from passing as a zero it wrote. User
        // data then goes into slots 0 to 15, where LoadFlat steps find register values.
        flat.assign(flat_dwords, 0xDEADBEEF);
        std::copy(user.begin(), user.end(), flat.begin());
        walker(user.data(), flat.data());
        return true;
    }
};

// Root table at 0x1000: a child pointer (with descriptor bits above bit 47)
// and two values; the child at 0x2000 holds values at dwords 5 and 6.
std::vector<Step> NestedSteps() {
    // Slot 19 has to be copied before LoadFlat reads it back as an offset. The second PushTable
    // saves the root while rdi moves to the child, so two PopTable steps are needed to balance the
    // stack.
    return {{PushTable},      {LoadTableImm, 2}, {CopyImm, 0, 16}, {CopyImm, 1, 17},
            {CopyImm, 2, 18}, {CopyImm, 3, 19},  {PushTable},      {LoadTableImm, 0},
            {CopyImm, 5, 20}, {LoadFlat, 19},    {SubImm, 4},      {CopyIndexed, 21},
            {PopTable},       {PopTable}};
}

class WalkerRuns : public testing::Test {
protected:
    void SetUp() override {
        arena.Pointer(0x1000, GuestArena::At(0x2000), 0x3FFF0000); // stride bits above 48
        arena.Dwords(0x1000)[2] = 111;
        arena.Dwords(0x1000)[3] = 10;
        arena.Dwords(0x2000)[5] = 555;
        arena.Dwords(0x2000)[6] = 666;
        run.Pointer(2, GuestArena::At(0x1000));
    }
    GuestArena arena;
    WalkerRun run;
};

TEST_F(WalkerRuns, FollowsNestedTables) {
    ASSERT_TRUE(run.Walk(NestedSteps(), 22));
    EXPECT_EQ(run.flat[2], u32(GuestArena::At(0x1000)));
    EXPECT_EQ(run.flat[16], u32(GuestArena::At(0x2000)));
    // The flat copy keeps the raw dword, 0x3FFF0020, with its descriptor bits; only the pointer
    // used for the table load is masked.
    EXPECT_EQ(run.flat[17], 0x3FFF0000u | u32(GuestArena::At(0x2000) >> 32));
    EXPECT_EQ(run.flat[18], 111u);
    EXPECT_EQ(run.flat[19], 10u);
    EXPECT_EQ(run.flat[20], 555u);
    EXPECT_EQ(run.flat[21], 666u); // child dword 10 - 4
}

TEST_F(WalkerRuns, PointersOutsideTheWindowReadAsEmptyTables) {
    // A readable host address is not a guest table; nothing faults.
    std::vector<u32> host(64, 0x77777777);
    run.Pointer(2, reinterpret_cast<u64>(host.data()));
    ASSERT_TRUE(run.Walk(NestedSteps(), 22));
    // The root is replaced by the zero table, whose null child pointer is outside the window too.
    // Slot 19 is then 0, and 0 - 4 wraps to index 0xFFFFFFFC, so the zero table has to read as
    // zero even at byte offset 0xFFFFFFF0.
    for (u32 d = 16; d < 22; ++d) {
        EXPECT_EQ(run.flat[d], 0u) << d;
    }
}

TEST_F(WalkerRuns, UnreadableChildReadsZeroAndIsReadAgainLater) {
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    const u64 stats_before = GetStats().walkers;
    // Only the child's page loses access. The root is on the page before it, so its values are
    // still expected in the flat buffer.
    ASSERT_EQ(mprotect(arena.Dwords(0x2000), 4096, PROT_NONE), 0);
    ASSERT_TRUE(run.Walk(NestedSteps(), 22));
    EXPECT_EQ(run.flat[18], 111u);
    EXPECT_EQ(run.flat[20], 0u);
    EXPECT_EQ(run.flat[21], 0u);
    // The code is unchanged: once the table is readable it is read.
    ASSERT_EQ(mprotect(arena.Dwords(0x2000), 4096, PROT_READ | PROT_WRITE), 0);
    ASSERT_TRUE(run.Walk(NestedSteps(), 22));
    EXPECT_EQ(run.flat[20], 555u);
    EXPECT_EQ(run.flat[21], 666u);
    // Two walks add at most one walker, since the second registration finds the code of the first.
    EXPECT_LE(GetStats().walkers, stats_before + 1);
    runtime_set_gpu_enabled(false);
}

TEST(SrtWalker, HandlerDeclinesFaultsItDoesNotOwn) {
    InstallFaultHandler();
    const std::vector<Step> steps{{PushTable}, {LoadTableImm, 0}, {PopTable}};
    const Walker walker = RegisterWalker(steps, 16);
    ASSERT_NE(walker, nullptr);
    Host::BlankContext blank;
    Host::FaultRecord fault;
    // The record edits the same context that is passed to the handler, so registers set here are
    // what the handler sees, and its changes can be read back.
    fault.context = &blank;
    // Outside the walker code.
    fault.Set(Host::Reg::Rip, reinterpret_cast<u64>(&Listing));
    EXPECT_FALSE(WalkerFaultHandler(&blank, nullptr));
    // Inside it, while the thread has a recovery point armed.
    fault.Set(Host::Reg::Rip, reinterpret_cast<u64>(walker) + 1);
    port_jmp_buf point;
    // The buffer is never filled by a setjmp, so the handler has to decline on the pointer being
    // set, without jumping through it. It is cleared again before the call that should succeed.
    runtime_fault_recover = &point;
    EXPECT_FALSE(WalkerFaultHandler(&blank, nullptr));
    runtime_fault_recover = nullptr;
    // Owned: the table load at rip + 1 reads as the empty table.
    EXPECT_TRUE(WalkerFaultHandler(&blank, nullptr));
    EXPECT_EQ(fault.Get(Host::Reg::Rdi), ZeroTable());
    // The load without a displacement, mov rdi, [rdi], is three bytes long; execution resumes
    // right after it.
    EXPECT_EQ(fault.Get(Host::Reg::Rip), reinterpret_cast<u64>(walker) + 1 + 3);
}

// Each operation's result, observed as the index into an identity table.
TEST_F(WalkerRuns, OffsetArithmetic) {
    // 0x100000 dwords are 4 MiB, exactly the upper half of the arena. Results must stay below this
    // count for the table to return them unchanged.
    constexpr u32 IDENTITY = 0x100000; // dwords, at arena offset 4 MiB
    for (u32 i = 0; i < IDENTITY; ++i) {
        arena.Dwords(4 << 20)[i] = i;
    }
    run.Pointer(2, GuestArena::At(4 << 20));
    run.user[4] = 1000;
    run.user[5] = 7;
    struct Case {
        const char* what;
        std::vector<Step> code;
        u32 expected;
    };
    // The inputs are 1000 in register 4 and 7 in register 5. Each case leaves its result as the
    // current value and the stack as it found it, because a PopTable follows; hence the Drop after
    // the stack operations. In the computed-count case, 1000 >> 2 is 250, the count 7 gives the
    // mask 0x7F, and the saved value is masked on the stack to 122 before Pop fetches it.
    const Case cases[] = {
        {"add", {{LoadFlat, 4}, {Push}, {LoadFlat, 5}, {AddStack}, {Drop}}, 1007},
        {"k - x", {{LoadFlat, 5}, {Neg}, {AddImm, 100}}, 93},
        {"x - y", {{LoadFlat, 4}, {Push}, {LoadFlat, 5}, {Neg}, {AddStack}, {Drop}}, 993},
        {"imul", {{LoadFlat, 5}, {ImulImm, 9}}, 63},
        {"umin unsigned", {{MovImm, 0xFFFFFFFF}, {UMinImm, 5}}, 5},
        {"umax unsigned", {{LoadFlat, 5}, {Push}, {MovImm, 3}, {UMaxStack}, {Drop}}, 7},
        {"shl by computed count", {{LoadFlat, 5}, {MovEcx}, {MovImm, 3}, {ShlCl}}, 3u << 7},
        {"shr both computed",
         {{LoadFlat, 5}, {Push}, {LoadFlat, 4}, {PopRcx}, {ShrCl}},
         1000u >> 7},
        // BitFieldUExtract(1000, 3, 4): immediate offset, immediate count.
        {"bfe immediate", {{LoadFlat, 4}, {ShrImm, 3}, {AndImm, 0xF}}, (1000u >> 3) & 0xF},
        // BitFieldUExtract(1000, 2, user 5): computed count.
        {"bfe computed count",
         {{LoadFlat, 4},
          {ShrImm, 2},
          {Push},
          {LoadFlat, 5},
          {MovEcx},
          {MaskEdx},
          {AndStackEdx},
          {Pop}},
         (1000u >> 2) & 0x7F},
        {"bfe count 32 masks all", {{LoadFlat, 4}, {ShrImm, 0}, {AndImm, 0}}, 0},
        {"xor not", {{LoadFlat, 5}, {XorImm, 0xFFFFFFFF}, {Not}}, 7},
    };
    for (const Case& c : cases) {
        std::vector<Step> steps{{PushTable}, {LoadTableImm, 2}};
        steps.insert(steps.end(), c.code.begin(), c.code.end());
        steps.push_back({CopyIndexed, 16});
        steps.push_back({PopTable});
        ASSERT_TRUE(run.Walk(steps, 17)) << c.what;
        EXPECT_EQ(run.flat[16], c.expected) << c.what;
    }
}

TEST(SrtWalker, IdenticalWalkersShareCode) {
    const std::vector<Step> steps{{PushTable}, {LoadTableImm, 6}, {CopyImm, 9, 16}, {PopTable}};
    const Walker first = RegisterWalker(steps, 17);
    // Taken after the first registration, so the differences below belong to the second one alone.
    const Stats before = GetStats();
    const Walker second = RegisterWalker(steps, 17);
    const Stats after = GetStats();
    EXPECT_EQ(first, second);
    EXPECT_EQ(after.used_bytes, before.used_bytes);
    EXPECT_EQ(after.reused, before.reused + 1);
    EXPECT_EQ(after.bytes_reused, before.bytes_reused + Assemble(steps).size());
    EXPECT_TRUE(InWalkerCode(reinterpret_cast<u64>(first)));
    // Walkers run from pages that cannot be written.
    EXPECT_EQ(TestSupport::HostPerms(reinterpret_cast<u64>(first)), "r-x");
}

TEST(SrtWalker, EveryThousandTwentyFourthReuseIsReported) {
    const std::vector<Step> steps{{PushTable}, {LoadTableImm, 8}, {CopyImm, 2, 16}, {PopTable}};
    // Makes sure the walker exists, so that each later call counts as a reuse. The counter is
    // shared with the other tests, so the loop runs until the next reuse reaches a multiple of
    // 1024.
    RegisterWalker(steps, 17);
    while (GetStats().reused % 1024 != 1023) {
        RegisterWalker(steps, 17);
    }
    testing::internal::CaptureStdout();
    RegisterWalker(steps, 17);
    std::fflush(stdout);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(line.starts_with(fmt::format("SRT walkers: {} reused (", GetStats().reused)))
        << line;
}

TEST(SrtWalker, ThreadsRegisteringAtOnceGetOneCopyEach) {
    constexpr int THREADS = 4;
    constexpr u32 KINDS = 32;
    // Sized before the threads start, and each thread writes only its own row, so the results need
    // no lock.
    std::vector<std::vector<Walker>> got(THREADS, std::vector<Walker>(KINDS));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (u32 k = 0; k < KINDS; ++k) {
                // The table dword differs for each k, which gives every kind its own code, while
                // all threads ask for the same 32 kinds.
                const std::vector<Step> steps{
                    {PushTable}, {LoadTableImm, 10}, {CopyImm, 1000 + k, 16}, {PopTable}};
                got[t][k] = RegisterWalker(steps, 17);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (u32 k = 0; k < KINDS; ++k) {
        ASSERT_NE(got[0][k], nullptr);
        for (int t = 1; t < THREADS; ++t) {
            EXPECT_EQ(got[t][k], got[0][k]) << k;
        }
    }
}

TEST(SrtWalker, StoredFormRegeneratesTheWalker) {
    PersistentSrtInfo info;
    info.walker_steps = {{PushTable}, {LoadTableImm, 4}, {CopyImm, 1, 16}, {PopTable}};
    info.flat_buffer_dwords = 17;
    info.walker_code = RegisterWalker(info.walker_steps, 17);
    const std::vector<u8> stored = Serialize(info);

    PersistentSrtInfo loaded;
    ASSERT_TRUE(Deserialize(stored, loaded));
    EXPECT_EQ(loaded.walker_steps, info.walker_steps);
    EXPECT_EQ(loaded.flat_buffer_dwords, 17u);
    // The pointers match because loading ends up at the code already registered for the same
    // steps.
    EXPECT_EQ(loaded.walker_code, info.walker_code);
    EXPECT_EQ(loaded.walker_code_size, Assemble(info.walker_steps).size());

    // The preset 99 shows that a refused load leaves the output as it was, as well as returning
    // false.
    const auto refused = [](std::vector<u8> bytes) {
        PersistentSrtInfo out;
        out.flat_buffer_dwords = 99;
        const bool ok = Deserialize(bytes, out);
        return !ok && out.flat_buffer_dwords == 99 && out.walker_code == nullptr;
    };
    std::vector<u8> old_version = stored;
    old_version[4] = 1;
    EXPECT_TRUE(refused(old_version));
    EXPECT_TRUE(refused({stored.begin(), stored.end() - 1}));
    std::vector<u8> bad_op = stored;
    bad_op[16] = u8(Op::Count);
    EXPECT_TRUE(refused(bad_op));
    std::vector<u8> write_past_end = stored;
    // Steps start at byte 16 and take 12 bytes each, so this is the second operand of the third
    // step. The value 17 is one past the last slot, 16, of the 17-dword buffer.
    write_past_end[16 + 2 * 12 + 8] = 17; // the copy's flat dword
    EXPECT_TRUE(refused(write_past_end));
    std::vector<u8> huge_count = stored;
    // Sets the top bit of the step count that ends just before the steps, so it claims far more
    // steps than the bytes could hold.
    huge_count[15] = 0x80;
    EXPECT_TRUE(refused(huge_count));

    // A default description has no walker and only the 16 user data dwords, and it has to survive
    // the round trip too.
    PersistentSrtInfo empty;
    PersistentSrtInfo empty_loaded;
    ASSERT_TRUE(Deserialize(Serialize(empty), empty_loaded));
    EXPECT_EQ(empty_loaded.walker_code, nullptr);
    EXPECT_EQ(empty_loaded.flat_buffer_dwords, 16u);
}

} // namespace
} // namespace Shader::Srt
