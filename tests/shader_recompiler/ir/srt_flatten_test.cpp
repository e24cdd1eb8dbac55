// Resource-table flattening over a whole translation: a compute shader that
// chases pointers through a root table, a child table and a buffer, with
// every table in guest memory at fixed addresses.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ir_verifier.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace Shader {
namespace {

constexpr u64 ARENA = 0x21'0000'0000ull;
constexpr u64 ROOT = ARENA + 0x1000;
constexpr u64 CHILD = ARENA + 0x2000;
constexpr u64 BUFFER = ARENA + 0x3000;

const std::vector<std::string> SHADER = {
    "s_load_dwordx2 s[4:5], s[2:3], 0x0",    // child pointer
    "s_load_dword s6, s[2:3], 0x2",          // a byte offset into the child
    "s_load_dwordx4 s[8:11], s[2:3], 0x4",   // a buffer descriptor
    "s_waitcnt lgkmcnt(0)",                  //
    "s_load_dword s12, s[4:5], 0x3",         // child dword 3
    "s_load_dword s15, s[4:5], s6",          // child dword at the root's offset
    "s_buffer_load_dword s16, s[8:11], 0x0", // a byte offset from the buffer
    "s_waitcnt lgkmcnt(0)",                  //
    "s_load_dword s17, s[4:5], s16",         // needs a deeper table: unresolved
    "s_endpgm",
};

// (table, dword offset or -1 for a computed one, flat offset) of each read.
using Offsets = std::multiset<std::tuple<std::string, int, u16>>;

u32* Dwords(u64 address) {
    return reinterpret_cast<u32*>(address);
}

// Translates the code; the flat offsets of the reads as the pass left them.
// Tables are named by the register of their root pointer, "child" for a table
// read through a table and "buffer" for a buffer.
Offsets TranslateLines(TranslateTest::Stage& stage, const std::vector<std::string>& lines) {
    Offsets offsets;
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        const auto problems = IR::Test::Verify(program);
        EXPECT_TRUE(problems.empty()) << step << ": " << problems.front();
        if (step != "FlattenExtendedUserdataPass") {
            return;
        }
        for (IR::Block* block : program.blocks) {
            for (IR::Inst& inst : block->Instructions()) {
                const IR::Opcode op = inst.GetOpcode();
                if (op != IR::Opcode::ReadConst && op != IR::Opcode::ReadConstBuffer) {
                    continue;
                }
                const IR::Inst* low = inst.Arg(0).Inst()->Arg(0).Inst();
                std::string table = "child";
                if (op == IR::Opcode::ReadConstBuffer) {
                    table = "buffer";
                } else if (low->GetOpcode() == IR::Opcode::GetUserData) {
                    table = fmt::format("s{}", u32(low->Arg(0).ScalarRegValue()));
                }
                const int at = inst.Arg(1).IsImmediate() ? int(inst.Arg(1).U32()) : -1;
                offsets.emplace(table, at, Optimization::GetFlatbufOffset(&inst));
            }
        }
    });
    Pools pools;
    const auto words = TranslateTest::Join(TranslateTest::Assemble(lines));
    (void)TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    SetStepTrace({});
    return offsets;
}

class SrtTables : public testing::Test {
protected:
    void SetUp() override {
        void* p = mmap(reinterpret_cast<void*>(ARENA), 0x10000, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(p, reinterpret_cast<void*>(ARENA));
        Pointer(ROOT, CHILD);
        Dwords(ROOT)[2] = 24;
        Pointer(ROOT + 16, BUFFER, 16 << 16); // V# with a stride of 16
        Dwords(ROOT)[6] = 64;
        Dwords(ROOT)[7] = 0x00027FAC;
        Dwords(CHILD)[2] = 222;
        Dwords(CHILD)[3] = 333;
        Dwords(CHILD)[6] = 666;
        Dwords(BUFFER)[0] = 8;
        user[2] = u32(ROOT);
        user[3] = u32(ROOT >> 32);
    }
    void TearDown() override { munmap(reinterpret_cast<void*>(ARENA), 0x10000); }

    static void Pointer(u64 at, u64 target, u32 high_bits = 0) {
        Dwords(at)[0] = u32(target);
        Dwords(at)[1] = u32(target >> 32) | high_bits;
    }

    Offsets Translate(TranslateTest::Stage& stage, u64 hash,
                      const std::vector<std::string>& lines = SHADER) {
        stage.info.pgm_hash = hash;
        stage.info.user_data = user;
        return TranslateLines(stage, lines);
    }

    std::array<u32, 16> user{};
};

TEST_F(SrtTables, NestedTablesAreFlattenedAndWalked) {
    TranslateTest::Stage stage;
    const auto offsets = Translate(stage, 0x1234);
    const Offsets expected = {
        {"s2", 0, 16},    {"s2", 1, 17},     {"s2", 2, 18},     {"s2", 4, 19},
        {"s2", 5, 20},    {"s2", 6, 21},     {"s2", 7, 22},     {"child", 3, 23},
        {"child", -1, 0}, {"child", -1, 24}, {"buffer", 0, 25},
    };
    EXPECT_EQ(offsets, expected);

    const Info& info = stage.info;
    ASSERT_EQ(info.srt_info.flat_buffer_dwords, 26u);
    ASSERT_NE(info.srt_info.walker_code, nullptr);
    // The listing, read back through the decoder, opens with the root entry.
    const std::string listing =
        Srt::Listing(info.srt_info.walker_code, info.srt_info.walker_code_size);
    EXPECT_TRUE(listing.starts_with("push rdi\nmov rdi, [rdi+0x08]\nmov ")) << listing;
    EXPECT_TRUE(listing.ends_with("pop rdi\npop rdi\nret\n")) << listing;
    const std::vector<u32> walked(info.flat_buffer.begin() + 16, info.flat_buffer.end());
    const std::vector<u32> tables = {
        u32(CHILD), u32(CHILD >> 32), 24,  u32(BUFFER), (16 << 16) | u32(BUFFER >> 32),
        64,         0x00027FAC,       333, 666,         8};
    EXPECT_EQ(walked, tables);

    // The same shader again shares the walker.
    const Srt::Stats before = Srt::GetStats();
    TranslateTest::Stage again;
    Translate(again, 0x5678);
    EXPECT_EQ(again.info.srt_info.walker_code, info.srt_info.walker_code);
    EXPECT_EQ(again.info.srt_info.walker_steps, info.srt_info.walker_steps);
    EXPECT_EQ(Srt::GetStats().reused, before.reused + 1);
    EXPECT_EQ(Srt::GetStats().used_bytes, before.used_bytes);

    // The stored description brings back the same walker.
    PersistentSrtInfo loaded;
    ASSERT_TRUE(Srt::Deserialize(Srt::Serialize(info.srt_info), loaded));
    EXPECT_EQ(loaded.walker_code, info.srt_info.walker_code);
}

TEST_F(SrtTables, UnreadableChildTableReadsAsZeros) {
    TranslateTest::Stage stage;
    Translate(stage, 0x9ABC);
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    ASSERT_EQ(mprotect(Dwords(CHILD), 0x1000, PROT_NONE), 0);
    stage.info.RefreshFlatBuf();
    runtime_set_gpu_enabled(false);
    ASSERT_EQ(mprotect(Dwords(CHILD), 0x1000, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(stage.info.flat_buffer[18], 24u);
    EXPECT_EQ(stage.info.flat_buffer[23], 0u);
    EXPECT_EQ(stage.info.flat_buffer[24], 0u);
    EXPECT_EQ(stage.info.flat_buffer[25], 8u);
    // Readable again, read again.
    stage.info.RefreshFlatBuf();
    EXPECT_EQ(stage.info.flat_buffer[23], 333u);
}

// A descriptor whose offset needs a table the walker enters later.
const std::vector<std::string> LATE_DESCRIPTOR = {
    "s_load_dwordx2 s[4:5], s[2:3], 0x0",
    "s_load_dwordx4 s[8:11], s[2:3], 0x4",
    "s_waitcnt lgkmcnt(0)",
    "s_buffer_load_dword s16, s[8:11], 0x0",
    "s_waitcnt lgkmcnt(0)",
    "s_load_dwordx4 s[20:23], s[4:5], s16",
    "s_waitcnt lgkmcnt(0)",
    "buffer_load_dword v1, v0, s[20:23], 0 offen",
    "s_endpgm",
};

TEST_F(SrtTables, UnresolvedDescriptorReadsAsZeros) {
    TranslateTest::Stage stage;
    const Offsets offsets = Translate(stage, 0x2222, LATE_DESCRIPTOR);
    // Root slots 16 to 21, then one zero dword for each of the four
    // descriptor dwords, then the buffer's dword.
    std::set<u16> child;
    for (const auto& [table, at, flat] : offsets) {
        if (table == "child") {
            child.insert(flat);
        }
    }
    EXPECT_EQ(child, (std::set<u16>{22, 23, 24, 25}));
    EXPECT_TRUE(offsets.contains({"buffer", 0, 26}));
    ASSERT_EQ(stage.info.flat_buffer.size(), 27u);
    for (u32 d = 22; d < 26; ++d) {
        EXPECT_EQ(stage.info.flat_buffer[d], 0u) << d;
    }
    EXPECT_EQ(stage.info.flat_buffer[26], 8u);
}

// The switch is read once per process, so each value runs in a child.
TEST_F(SrtTables, GarbageSwitchLeavesUnresolvedDescriptorsOnUserData) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TARVEX_SRT_GARBAGE", "1", 1);
            TranslateTest::Stage stage;
            const Offsets offsets = Translate(stage, 0x3333, LATE_DESCRIPTOR);
            const bool unflattened = std::all_of(offsets.begin(), offsets.end(), [](auto& o) {
                return std::get<0>(o) != "child" || std::get<2>(o) == 0;
            });
            std::exit(unflattened && stage.info.flat_buffer.size() == 23 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SrtTables, ShaderWithoutTablesKeepsUserDataOnly) {
    TranslateTest::Stage stage;
    stage.info.user_data = user;
    Pools pools;
    const auto words =
        TranslateTest::Join(TranslateTest::Assemble({"s_mov_b32 s0, s2", "s_endpgm"}));
    (void)TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    EXPECT_EQ(stage.info.srt_info.walker_code, nullptr);
    EXPECT_EQ(stage.info.flat_buffer, std::vector<u32>(user.begin(), user.end()));
}

} // namespace
} // namespace Shader

namespace Shader {
namespace {

// Offsets computed from root values by each scalar operation the walker
// computes, read from an identity-like child table: child dword i holds
// 1000 + i, so each slot shows the dword index its offset came to.
TEST(SrtLayout, ComputedOffsetsFollowTheOperations) {
    constexpr u64 ARENA2 = 0x23'0000'0000ull;
    ASSERT_EQ(mmap(reinterpret_cast<void*>(ARENA2), 0x10000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
              reinterpret_cast<void*>(ARENA2));
    const u64 root = ARENA2 + 0x1000;
    const u64 child = ARENA2 + 0x4000;
    Dwords(root)[0] = u32(child);
    Dwords(root)[1] = u32(child >> 32);
    const u32 x = 40, y = 5;
    Dwords(root)[2] = x;
    Dwords(root)[3] = y;
    for (u32 i = 0; i < 4096; ++i) {
        Dwords(child)[i] = 1000 + i;
    }
    struct Case {
        const char* code; // leaves its byte offset in s8
        u32 bytes;
    };
    const Case cases[] = {
        {"s_sub_u32 s8, 0x100, s6", 0x100 - x},   {"s_sub_u32 s8, s6, s7", x - y},
        {"s_mul_i32 s8, s6, s7", x * y},          {"s_and_b32 s8, s6, 0x2c", x & 0x2C},
        {"s_or_b32 s8, s6, s7", x | y},           {"s_xor_b32 s8, s6, 0x3c", x ^ 0x3C},
        {"s_min_u32 s8, s6, s7", std::min(x, y)}, {"s_max_u32 s8, s6, 0x80", std::max(x, 0x80u)},
        {"s_lshl_b32 s8, 3, s7", 3u << y},        {"s_lshl_b32 s8, s7, s7", y << y},
        {"s_bfe_u32 s8, s6, 0x60000", x & 0x3F},
    };
    std::multiset<u32> expected;
    std::vector<std::string> lines = {"s_load_dwordx2 s[4:5], s[2:3], 0x0",
                                      "s_load_dwordx2 s[6:7], s[2:3], 0x2", "s_waitcnt lgkmcnt(0)"};
    for (const Case& c : cases) {
        lines.push_back(c.code);
        lines.push_back("s_load_dword s9, s[4:5], s8");
        expected.insert(1000 + c.bytes / 4);
    }
    lines.push_back("s_endpgm");

    // A wrong offset may land on unmapped memory: that reads as zero.
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    TranslateTest::Stage stage;
    std::array<u32, 16> user{};
    user[2] = u32(root);
    user[3] = u32(root >> 32);
    stage.info.user_data = user;
    const Offsets offsets = TranslateLines(stage, lines);
    std::multiset<u32> walked;
    for (const auto& [table, at, flat] : offsets) {
        if (table == "child") {
            ASSERT_NE(flat, 0) << "an offset was not computed";
            walked.insert(stage.info.flat_buffer.at(flat));
        }
    }
    runtime_set_gpu_enabled(false);
    EXPECT_EQ(walked, expected);
    munmap(reinterpret_cast<void*>(ARENA2), 0x10000);
}

TEST(SrtLayout, EdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::string> code;
        Offsets expected;
        u32 flat_dwords;
    };
    const Case cases[] = {
        {"equal reads share a slot",
         {"s_load_dword s6, s[2:3], 0x5", "s_mov_b64 s[8:9], s[2:3]",
          "s_load_dword s7, s[8:9], 0x5", "s_endpgm"},
         {{"s2", 5, 16}, {"s2", 5, 16}},
         17},
        {"roots in register order",
         {"s_load_dword s10, s[4:5], 0x1", "s_load_dword s11, s[2:3], 0x3", "s_endpgm"},
         {{"s2", 3, 16}, {"s4", 1, 17}},
         18},
        {"immediates in ascending order",
         {"s_load_dword s10, s[2:3], 0x9", "s_load_dword s11, s[2:3], 0x1", "s_endpgm"},
         {{"s2", 1, 16}, {"s2", 9, 17}},
         18},
        {"a carried address add moves into the offset",
         {"s_add_u32 s6, s2, 0x40", "s_addc_u32 s7, s3, 0", "s_load_dword s8, s[6:7], 0x1",
          "s_endpgm"},
         {{"s2", 17, 16}},
         17},
        {"a plain buffer read stays a buffer read",
         {"s_buffer_load_dword s8, s[4:7], 0x1", "s_endpgm"},
         {{"buffer", 1, 0}},
         16},
    };
    for (const Case& c : cases) {
        TranslateTest::Stage stage;
        const std::array<u32, 16> user{};
        stage.info.user_data = user;
        EXPECT_EQ(TranslateLines(stage, c.code), c.expected) << c.what;
        EXPECT_EQ(stage.info.srt_info.flat_buffer_dwords, c.flat_dwords) << c.what;
        EXPECT_EQ(stage.info.flat_buffer.size(), c.flat_dwords) << c.what;
    }
}

} // namespace
} // namespace Shader
