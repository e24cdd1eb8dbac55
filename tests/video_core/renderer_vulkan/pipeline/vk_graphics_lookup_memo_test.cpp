// The memo of the graphics lookup on lavapipe (validation on): a stage is
// served again only while its program, permutations, runtime information,
// start bindings and descriptor words are unchanged, and a draw only while
// the registers, code and draw parameters the lookup reads are; whatever the
// memo gives equals what the full lookup gives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "port/port_settings.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/blocking_cache_env.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;
using Shader::Backend::Bindings;

// ---- One stage served again ----

class ServeAgainTest : public TestSupport::VulkanInstanceTest {
public:
    // The base fixture runs first because the profile and the programs are built on its device.
    // The user path is switched before the programs object exists, so any ShaderDir path it takes
    // is already the temporary one.
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        programs = std::make_unique<ShaderPrograms>(Shared().GetDevice(), profile);
        runtime = c.runtime_info;
    }
    void TearDown() override {
        // The programs object was built on the fixture's device, so it is released before the base
        // class tears down.
        programs.reset();
        VulkanInstanceTest::TearDown();
    }

    // Passes a view of c.user_data, not a copy: a test edits that array in place and the next
    // Params() call shows the lookup the new words. The code address is that of the corpus words
    // in host memory.
    ShaderParams Params() const {
        return {std::span<const u32>{c.user_data}, reinterpret_cast<u64>(c.code.data()),
                u32(c.code.size()), Hash};
    }
    // The full lookup of the stage.
    StageProgram Get(Bindings& bindings) {
        // Copied on every call so that a test's edit of `runtime` reaches the full lookup, which
        // reads it from the selection; ServeAgain is handed `runtime` directly.
        selection.runtime_infos[std::size_t(SwStage::Fragment)] = runtime;
        return programs->GetProgram(selection, HwStage::fs, SwStage::Fragment, Params(), bindings);
    }
    // Compiles permutation 0 and serves it once: what was served.
    ServedStage Record() {
        // Both lookups start from zeroed bindings, since the start bindings are part of what must
        // match later. The record is returned by value, so a test's later lookups cannot rewrite
        // the state it compares with.
        Bindings first{};
        EXPECT_TRUE(Get(first).module);
        Bindings second{};
        EXPECT_TRUE(Get(second).module);
        const ServedStage& served = programs->Served(SwStage::Fragment);
        EXPECT_TRUE(served.valid);
        return served;
    }

    // The key for FindProgram and for the StageKey values the tests expect.
    static constexpr u64 Hash = 0x7E57'0001;
    TestSupport::TempDir shader_root;
    Shader::Profile profile{};
    std::unique_ptr<ShaderPrograms> programs;
    PipelineSelection selection;
    // ps_texture: its T# in user data 4-11, its S# in 12-15.
    Corpus::Case c{*Corpus::Find("ps_texture")};
    // Working copy of the case's runtime information; tests change this one and leave
    // c.runtime_info alone.
    Shader::RuntimeInfo runtime{};
};

// Each input the specialization reads, changed alone: served again exactly
// when the full lookup finds the same permutation.
TEST_F(ServeAgainTest, ServedAgainOnlyWhatTheFullLookupServesTheSame) {
    const ServedStage served = Record();
    ASSERT_TRUE(served.valid);
    struct Case {
        std::string_view name;
        std::function<void(ServeAgainTest&, Bindings&)> change;
        bool served_again;
    };
    // The cases expected true stand first. A case such as the number format makes the full lookup
    // add a permutation, and from then on the old record is refused even for an unchanged draw.
    // The T# starts at word 4, so 4 + 1 is its second word and 4u << 26 sets bit 28 there; the S#
    // starts at word 12.
    const Case cases[] = {
        {"nothing changed", [](ServeAgainTest&, Bindings&) {}, true},
        {"a user-data word no descriptor reads",
         [](ServeAgainTest& t, Bindings&) { t.c.user_data[0] ^= 0x5A5A; }, true},
        {"the texture's number format",
         [](ServeAgainTest& t, Bindings&) { t.c.user_data[4 + 1] |= 4u << 26; }, false},
        {"the sampler's unnormalized coordinates",
         [](ServeAgainTest& t, Bindings&) { t.c.user_data[12] |= 1u << 15; }, false},
        {"the start bindings", [](ServeAgainTest&, Bindings& b) { b.unified += 1; }, false},
        {"the runtime information",
         [](ServeAgainTest& t, Bindings&) { t.runtime.stage_word ^= 1u << 23; }, false},
    };
    const std::array<u32, 16> original = c.user_data;
    const Shader::RuntimeInfo original_runtime = runtime;
    for (const Case& test : cases) {
        c.user_data = original;
        runtime = original_runtime;
        // Back on permutation 0 before each case, as recorded.
        programs->FindProgram(Hash)->last_permutation = served.permutation;
        Bindings memo{};
        test.change(*this, memo);
        // Taken after the case's change but before ServeAgain, which advances the bindings when it
        // succeeds. The full lookup below then starts from the same point as the memo did.
        const Bindings start = memo;
        const bool again = programs->ServeAgain(served, runtime, Params(), memo);
        EXPECT_EQ(again, test.served_again) << test.name;
        Bindings full = start;
        const StageProgram program = Get(full);
        // Checks the table itself: the full lookup must land on the recorded module and
        // permutation in exactly the cases marked true, so a wrong expectation fails here even if
        // the memo agrees with it.
        const bool same = program.module == served.module &&
                          program.stage_key == StageKey(Hash, served.permutation);
        EXPECT_EQ(same, test.served_again) << test.name;
        if (again) {
            EXPECT_EQ(memo.unified, full.unified) << test.name;
            EXPECT_EQ(memo.buffer, full.buffer) << test.name;
        } else {
            // After a refusal the same bindings go on to the full lookup, so a failed attempt must
            // not have moved them.
            EXPECT_EQ(memo.unified, start.unified) << test.name << ": bindings untouched";
        }
    }
}

TEST_F(ServeAgainTest, ServedAgainWithTheDrawsUserDataInItsInfo) {
    const ServedStage served = Record();
    // Word 0 is read by no descriptor, so the stage is still served, yet the shader can see its
    // value and must get the new one.
    c.user_data[0] = 0x1234'5678;
    Bindings bindings{};
    ASSERT_TRUE(programs->ServeAgain(served, runtime, Params(), bindings));
    const Program* program = programs->FindProgram(Hash);
    ASSERT_FALSE(program->info.flat_buffer.empty());
    // Equal addresses, not just equal contents: the info views the caller's array, which therefore
    // has to outlive its use.
    EXPECT_EQ(program->info.user_data.data(), c.user_data.data());
    EXPECT_EQ(program->info.flat_buffer[0], 0x1234'5678u);
}

// A change of the program's permutation list (a new permutation, a
// replaced module) ends serving again, even when the draw is back to what
// was recorded.
TEST_F(ServeAgainTest, AChangedPermutationListIsNotServedAgain) {
    const ServedStage served = Record();
    const std::array<u32, 16> original = c.user_data;
    // The same edit as the number format case above; it makes the full lookup compile a second
    // permutation.
    c.user_data[4 + 1] |= 4u << 26;
    Bindings other{};
    ASSERT_TRUE(Get(other).module) << "permutation 1";
    c.user_data = original;
    Bindings bindings{};
    // The words are back to what was recorded, so the grown permutation list is the one thing left
    // that can cause the refusal.
    EXPECT_FALSE(programs->ServeAgain(served, runtime, Params(), bindings));
    Bindings full{};
    EXPECT_EQ(Get(full).stage_key, StageKey(Hash, 0)) << "the full lookup finds 0 again";

    // A fresh record, made from the full lookup just above, so the second half starts with one
    // that is valid for the grown list.
    const ServedStage again = programs->Served(SwStage::Fragment);
    ASSERT_TRUE(again.valid);
    const auto [module, replaced] =
        programs->ReplaceShader(again.module, std::span<const u32>{PipelineTestShaders::kFragment});
    ASSERT_TRUE(replaced);
    Bindings after{};
    EXPECT_FALSE(programs->ServeAgain(again, runtime, Params(), after));
    Bindings replaced_full{};
    EXPECT_EQ(Get(replaced_full).module, module) << "the full lookup serves the new module";
}

// ---- Whole draws served from the lookup's memo ----

class GraphicsMemoTest : public SchedulerTesting::SchedulerTest {
public:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the corpus places programs where the sanitizer's shadow lies";
#endif
        SchedulerTest::SetUp();
        // Entered before the cache is built and left after it is destroyed, so the cache's whole
        // life falls inside this environment.
        env.Enter("graphics memo test");
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        scheduler = Make(false);
        cache = std::make_unique<PipelineCache>(Shared(), *scheduler, liverpool.get(), 16);
        cache->SetProgramSource(&cache->Programs());
        SetUpRegisters();
    }
    void TearDown() override {
        // Reverse order of creation: the cache holds on to the scheduler and the Liverpool
        // registers it was given, so it goes first.
        cache.reset();
        scheduler.reset();
        liverpool.reset();
        env.Leave();
        SchedulerTest::TearDown();
    }

    // Returns a reference into the register file the cache was built on, so a write takes effect
    // at the next lookup.
    u32& Reg(u32 index) {
        return liverpool->regs.reg_array[index];
    }
    // Stage blocks lie 0x40 registers apart, with fs at 0x2C08 and vs at 0x2C48. The address is
    // stored without its low 8 bits, so a program must be 256-byte aligned: 0x100'0000'1200 gives
    // 0x12 in the first word and 1 in the second.
    void Point(HwStage hw, u64 address) {
        const u32 base = 0x2C08 + 0x40 * u32(hw);
        Reg(base) = u32(address >> 8);
        Reg(base + 1) = u32(address >> 40);
        Reg(base + 2) = 7;
        Reg(base + 3) = 16 << 1;
    }
    // vs_passthrough and ps_interp_export into one RGBA8 target.
    void SetUpRegisters() {
        // Plain assignments, so a second call puts these registers back. Others that a case
        // touched, such as the user data or 0xA10F, keep their new values, and the next case
        // primes the memo with them.
        Point(HwStage::fs, ps.Address());
        Point(HwStage::vs, vs.Address());
        Reg(0xA202) = 0xCCu << 16 | 1u << 4;
        Reg(0xA08E) = 0xF;
        Reg(0xA08F) = 0xF;
        Reg(0xA318) = 0x100;
        // A 512 by 512 target, counted in steps of 8 pixels and in tiles of 64 pixels, each stored
        // less one: 63 here and 4095 in the next register.
        Reg(0xA318 + 1) = 512 / 8 - 1;
        Reg(0xA318 + 2) = 512 * 512 / 64 - 1;
        Reg(0xA318 + 4) = 10u << 2;
        Reg(0xA1C5) = 9;
        Reg(0xA1B3) = 1u << 1;
        Reg(0xA1B4) = 1u << 1;
        Reg(0xA1B6) = 2;
        Reg(0xA191) = 0;
        Reg(0xA192) = 2;
        // Triangle list; the primitive type case overwrites it with 0x11, a rectangle list.
        Reg(0xC242) = 4;
    }

    // What a lookup gave: its pipeline and the selection it left.
    struct Result {
        const GraphicsPipeline* pipeline = nullptr;
        GraphicsPipelineKey key{};
        // Compared by address. What they point to is not copied here and can change with the next
        // lookup.
        std::array<const Shader::Info*, 6> infos{};
        std::array<vk::ShaderModule, 6> modules{};
        std::array<Shader::RuntimeInfo, 6> runtime_infos{};
        bool program_recorded = false;
    };
    Result Draw(DrawIndirectParams params = {}) {
        Result r;
        r.pipeline = cache->GetGraphicsPipeline(params);
        // The selection is a reference into the cache that the next lookup writes again, so its
        // members are copied out to let two draws be compared.
        const PipelineSelection& s = cache->Selection();
        r.key = s.key;
        r.infos = s.infos;
        r.modules = s.modules;
        r.runtime_infos = s.runtime_infos;
        r.program_recorded = s.program_recorded;
        return r;
    }
    // The same draw through the full lookup (the memo switched off).
    Result FullDraw(DrawIndirectParams params = {}) {
        // Off for this one lookup; switched on again so that the draws after it can be served.
        cache->SetGraphicsMemo(false);
        const Result r = Draw(params);
        cache->SetGraphicsMemo(true);
        return r;
    }
    static void ExpectSame(const Result& a, const Result& b, std::string_view name) {
        EXPECT_EQ(a.pipeline, b.pipeline) << name;
        EXPECT_TRUE(a.key == b.key) << name;
        EXPECT_EQ(a.infos, b.infos) << name;
        EXPECT_EQ(a.modules, b.modules) << name;
        // Compared as raw bytes, so a difference in a field no test names still shows.
        EXPECT_EQ(
            std::memcmp(a.runtime_infos.data(), b.runtime_infos.data(), sizeof(a.runtime_infos)), 0)
            << name;
        EXPECT_EQ(a.program_recorded, b.program_recorded) << name;
    }

    TestSupport::BlockingCacheEnv env;
    ProgramPlacement::PlacedProgram ps{"ps_interp_export", 0xF5};
    ProgramPlacement::PlacedProgram vs{"vs_passthrough", 0x75};
    // The same code as `ps` with another hash at another address, so pointing the registers here
    // changes which program is bound and not what it does.
    ProgramPlacement::PlacedProgram other_ps{"ps_interp_export", 0xF6};
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
};

// Each input class of the lookup changed alone after a remembered draw:
// the memo serves the draw exactly when nothing it read changed, and what
// it gives equals the full lookup's answer for the changed draw.
TEST_F(GraphicsMemoTest, TheMemoMissesOnEveryInputAndAgreesWithTheFullLookup) {
    struct Case {
        std::string_view name;
        std::function<void(GraphicsMemoTest&)> change;
        DrawIndirectParams params;
        bool served;
    };
    const u32 vs_user = 0x2C48 + 4;
    const u32 ps_user = 0x2C08 + 4;
    // The viewport case misses although the key does not read that register: the memo compares
    // whole blocks of context registers, and 0xA10F lies in a kept one.
    const Case cases[] = {
        {"the same draw", [](GraphicsMemoTest&) {}, {}, true},
        {"user data no descriptor reads",
         [&](GraphicsMemoTest& t) {
             for (u32 i = 0; i < 16; ++i) {
                 // The increments 17 + i and 23 + i are nonzero, so each of the 16 words of both
                 // stages really changes.
                 t.Reg(vs_user + i) += 17 + i;
                 t.Reg(ps_user + i) += 23 + i;
             }
         },
         {},
         true},
        {"a context register the key reads (target mask)",
         [](GraphicsMemoTest& t) { t.Reg(0xA08E) = 0x7; },
         {},
         false},
        {"a context register the key does not read (viewport)",
         [](GraphicsMemoTest& t) { t.Reg(0xA10F) ^= 1; },
         {},
         false},
        {"the primitive type", [](GraphicsMemoTest& t) { t.Reg(0xC242) = 0x11; }, {}, false},
        {"a program's RSRC1 word", [](GraphicsMemoTest& t) { t.Reg(0x2C48 + 2) = 15; }, {}, false},
        {"the pixel program's address",
         [](GraphicsMemoTest& t) { t.Point(HwStage::fs, t.other_ps.Address()); },
         {},
         false},
        {"other code at the vertex program's address",
         [](GraphicsMemoTest& t) {
             // The registers stay as they are and only the memory behind the address differs, so a
             // comparison of registers alone would miss this change.
             ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(t.vs.Address()),
                                                "vs_passthrough", 0x77);
         },
         {},
         false},
        {"the draw parameters", [](GraphicsMemoTest&) {}, {0, 0, 1}, false},
        {"the program's permutation list",
         [](GraphicsMemoTest& t) {
             // Gives the list a new version without touching its permutations, which isolates the
             // version as the reason for the miss.
             t.cache->Programs().FindProgram(0x75)->version = Program::NewVersion();
         },
         {},
         false},
    };
    for (const Case& test : cases) {
        SetUpRegisters();
        // Undoes the case that overwrites the vertex program, which SetUpRegisters cannot do.
        ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(vs.Address()), "vs_passthrough",
                                           0x75);
        // The first lookup may translate, the second is remembered.
        const Result first = Draw();
        ASSERT_NE(first.pipeline, nullptr) << test.name;
        ASSERT_EQ(Draw().pipeline, first.pipeline) << test.name;
        // Read after the second draw because neither of the first two has to be a hit; the third
        // must be, and it raises the counter by exactly one.
        const u64 primed = cache->GraphicsMemoHits();
        ASSERT_EQ(Draw().pipeline, first.pipeline) << test.name;
        ASSERT_EQ(cache->GraphicsMemoHits(), primed + 1) << test.name << ": remembered";
        const u64 hits = cache->GraphicsMemoHits();
        test.change(*this);
        const Result memo = Draw(test.params);
        const bool served = cache->GraphicsMemoHits() != hits;
        EXPECT_EQ(served, test.served) << test.name;
        // Runs after the hit counter was read, so the full lookup has no part in deciding whether
        // the memo served the draw.
        const Result full = FullDraw(test.params);
        ExpectSame(memo, full, test.name);
    }
}

// The memo keeps only the context blocks the key reads: every other
// context register, all bits flipped alone, leaves the full lookup's answer
// as it was, and the memo serves the draw with that answer.
TEST_F(GraphicsMemoTest, NoContextRegisterOutsideTheKeptBlocksChangesTheLookup) {
    const Result baseline = FullDraw();
    ASSERT_NE(baseline.pipeline, nullptr);
    u32 checked = 0;
    for (u32 reg = GraphicsLookupMemo::ContextBase;
         reg < GraphicsLookupMemo::ContextBase + GraphicsLookupMemo::ContextCount; ++reg) {
        // The kept ranges are half open: `end` is the first register past the block.
        const bool kept = std::ranges::any_of(GraphicsLookupMemo::KeyContext, [reg](auto range) {
            return reg >= range.first && reg < range.end;
        });
        if (kept) {
            continue;
        }
        // Primes the memo with the register at its own value, so the hit expected below can only
        // come from ignoring the flipped one.
        ASSERT_EQ(Draw().pipeline, baseline.pipeline);
        const u64 hits = cache->GraphicsMemoHits();
        const u32 saved = Reg(reg);
        Reg(reg) = ~saved;
        const Result memo = Draw();
        EXPECT_EQ(cache->GraphicsMemoHits(), hits + 1) << std::hex << reg;
        const Result full = FullDraw();
        // Put back after both lookups have seen the flipped value, and before the next round
        // primes the memo again.
        Reg(reg) = saved;
        // Equality with the baseline shows that the lookup does not depend on the register; the
        // next comparison shows that the memo's answer is right as well.
        ExpectSame(full, baseline, fmt::format("register {:#x}", reg));
        ExpectSame(memo, full, fmt::format("register {:#x}", reg));
        ++checked;
    }
    // The kept ranges cover 17 blocks of 32 registers, 544 in all. A change to KeyContext that
    // alters this total must change the number here too.
    EXPECT_EQ(checked, GraphicsLookupMemo::ContextCount - 17 * 32);
}

TEST_F(GraphicsMemoTest, AServedDrawSeesItsOwnUserData) {
    ASSERT_NE(Draw().pipeline, nullptr);
    ASSERT_NE(Draw().pipeline, nullptr);
    ASSERT_NE(Draw().pipeline, nullptr);
    const u64 hits = cache->GraphicsMemoHits();
    // The first user-data word of the vertex stage, at offset 4 in its register block.
    Reg(0x2C48 + 4) = 0xABCD'0001;
    // No full lookup follows, so the words read from the info below were put there by the memo's
    // own path.
    const Result served = Draw();
    ASSERT_EQ(cache->GraphicsMemoHits(), hits + 1);
    const Shader::Info* info = served.infos[std::size_t(SwStage::Vertex)];
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->CurrentUserData().empty());
    EXPECT_EQ(info->CurrentUserData()[0], 0xABCD'0001u);
    ASSERT_FALSE(info->CurrentFlatBuffer().empty());
    EXPECT_EQ(info->CurrentFlatBuffer()[0], 0xABCD'0001u);
}

} // namespace
