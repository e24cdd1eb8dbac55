// Draw preparation over mutated command buffers, built under
// AddressSanitizer: 20,000 buffers of register writes and draws with flipped
// bits, overwritten words and cut ends go through Build, the scanner and
// two workers while a simulated command processor begins, walks and ends
// the submissions. Nothing may be read outside a buffer, every draw packet
// Build counts gets a slot, and a slot is only ever not prepared, ready or
// refused. Also the counting rule on hand-made buffers, the worker-count
// switch and the arena's chunks.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "runtime/kernel/fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

// Runs during static initialization, before any test. The 0 keeps a level already set in the
// environment, so a run can still ask for more output.
const bool quiet_log = [] { return setenv("TARVEX_GPU_LOG", "critical", 0) == 0; }();

using AmdGpu::Testing::GuestArena;
using AmdGpu::Testing::Pm4;

// Counts draws by the same walk the preparation uses. The fuzz test holds Build's draw_count
// against it.
u32 Draws(std::span<const u32> words) {
    u32 draws = 0;
    Vulkan::WalkPreparedCommands(
        words, [&](const u32* packet, u32) { draws += Vulkan::IsDirectDraw(packet[0]); });
    return draws;
}

TEST(DrawPrepRules, CountingStopsWhereTheWalkStops) {
    Pm4 s;
    s.Op(0x2D, {3, 2}).Op(0x27, {1, 2, 3, 4, 5}).Raw({0x80000000}).Op(0x35, {1, 2, 3, 4});
    EXPECT_EQ(Draws(s.words), 3u) << "a type-2 filler is stepped over";
    Pm4 cut = s;
    // The three draws already in s still count; the fourth, behind the type-0 header, must not.
    cut.Raw({0x00000000}).Op(0x2D, {3, 2});
    EXPECT_EQ(Draws(cut.words), 3u) << "a type-0 header before the last draw ends the walk";
    Pm4 past;
    past.Op(0x2D, {3, 2});
    // This draw has a two-word body, of which only one word follows.
    past.words.push_back(Pm4::Header(0x2D, 2));
    past.words.push_back(3);
    EXPECT_EQ(Draws(past.words), 1u) << "a draw running past the end is not counted";
}

TEST(DrawPrepRules, WorkerCountSwitch) {
    struct Case {
        const char* value;
        u32 hardware;
        u32 workers;
    };
    // A number is held between 0 and 16. Without a valid one the result is half the processors, at
    // least 1 and at most 8: 6 give 3, 32 give 8, and 0 still gives 1.
    const Case cases[] = {{"0", 8, 0},     {"-3", 8, 0},    {"abc", 8, 4},   {"40", 8, 16},
                          {"2", 8, 2},     {nullptr, 1, 1}, {nullptr, 6, 3}, {nullptr, 32, 8},
                          {nullptr, 0, 1}, {"", 6, 3}}; // empty is unset
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PrepWorkerCount(c.value, c.hardware), c.workers)
            << (c.value ? c.value : "unset") << " " << c.hardware;
    }
}

// Packs the low address word, then the high address bits with the stride from bit 16 up, then the
// record count. The range covers stride times records bytes: 0x1000 with 16 and 256 ends at
// 0x2000.
AmdGpu::Buffer Sharp(u64 address, u32 stride, u32 records) {
    const std::array<u32, 4> words{u32(address), u32(address >> 32) | stride << 16, records, 0};
    AmdGpu::Buffer sharp;
    std::memcpy(&sharp, words.data(), sizeof(sharp));
    return sharp;
}

TEST(DrawPrepRules, VertexRangesMergeWhenTheyTouch) {
    std::vector<Vulkan::PreparedVertexInputs::Range> scratch, merged;
    std::vector<u8> indices;
    // Two V#s end to begin, one without an address, one far off.
    const std::array<AmdGpu::Buffer, 4> sharps{Sharp(0x2000, 16, 4), Sharp(0x1000, 16, 256),
                                               Sharp(0, 16, 4), Sharp(0x9000, 4, 4)};
    Vulkan::MergePreparedRanges(sharps, scratch, merged, indices);
    // The second V# ends at 0x2000, exactly where the first begins, so touching is enough to
    // merge. The first adds 16 * 4 bytes, which gives the end 0x2040.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].begin, 0x1000u);
    EXPECT_EQ(merged[0].end, 0x2040u);
    EXPECT_EQ(merged[1].begin, 0x9000u);
    // Three entries for four V#s: the one without an address gets none, so entries cannot be
    // matched to V#s by plain position.
    EXPECT_EQ(indices, (std::vector<u8>{0, 0, 1})) << "both touching V#s name one range";
    // A size past 32 bits stays whole.
    const std::array<AmdGpu::Buffer, 1> huge{Sharp(0x10000, 0x3FFF, 0xFFFFFFFF)};
    // The vectors still hold the results of the first call; a size of 1 afterwards shows that they
    // are replaced and not appended to.
    Vulkan::MergePreparedRanges(huge, scratch, merged, indices);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].end - merged[0].begin, u64{0x3FFF} * 0xFFFFFFFFull);
}

TEST(DrawPrepRules, ArenaChunksAndAlignment) {
    Vulkan::FlatArena arena;
    const u32* a = arena.Allocate(3);
    const u32* b = arena.Allocate(2);
    EXPECT_EQ(b - a, 4) << "every request starts at an even word";
    // More than a chunk holds, so the request gets a chunk of its own size, rounded up to
    // ChunkWords + 2.
    const u32* big = arena.Allocate(Vulkan::FlatArena::ChunkWords + 1);
    EXPECT_NE(big, nullptr);
    // The first chunk has 6 words in use and cannot hold this either, so a third one is opened. It
    // must not continue behind the oversized block.
    const u32* next = arena.Allocate(Vulkan::FlatArena::ChunkWords - 2);
    EXPECT_NE(next, big + Vulkan::FlatArena::ChunkWords + 2) << "the oversized chunk is full";
    const std::array<u8, 5> bytes{1, 2, 3, 4, 5};
    const u8* copy = arena.Copy(std::span<const u8>{bytes});
    EXPECT_EQ(std::memcmp(copy, bytes.data(), 5), 0);
    // The small, the oversized and the third chunk. The 5 copied bytes fit in the two words left
    // in the third and open no fourth.
    EXPECT_EQ(arena.TakeChunks().size(), 3u);
}

class Generator {
public:
    // The seed fixes the whole sequence, so a failing buffer comes up again at the same index in
    // the next run.
    explicit Generator(u64 seed) : rng{seed} {}
    // Gives 0 to n - 1; n must not be 0.
    u32 Below(u32 n) { return u32(rng() % n); }

    // Register writes of the kinds a draw reads (programs, user data,
    // targets, primitive state), draws of the three direct kinds and the
    // odd CLEAR_STATE.
    Pm4 Valid() {
        Pm4 s;
        // At least one packet is written, so the result is never empty, which Mutated needs when
        // it picks a word to change.
        for (u32 i = 1 + Below(16); i-- != 0;) {
            switch (Below(8)) {
            case 0:
                s.SetRegs(0x2C08 + Below(2) * 0x40, {u32(rng()), Below(2), 7, 32});
                break;
            case 1:
                s.SetRegs(0x2C0C + Below(2) * 0x40, {u32(rng()), u32(rng()), u32(rng())});
                break;
            case 2:
                s.SetRegs(0xA000 + Below(0x400), {u32(rng())});
                break;
            case 3:
                s.SetRegs(0xC242, {Below(20)});
                break;
            case 4:
                s.Op(0x2D, {Below(16), 2});
                break;
            case 5:
                s.Op(0x27, {Below(64), u32(rng()), Below(256), Below(16), 0});
                break;
            case 6:
                s.Op(0x35, {Below(64), 0, Below(16), 0});
                break;
            default:
                // One in eight of this case, so about one packet in 64, is a CLEAR_STATE; the
                // others add more draws.
                if (Below(8) == 0) {
                    s.Op(0x12, {0});
                } else {
                    s.Op(0x2D, {3, 2});
                }
                break;
            }
        }
        return s;
    }

    // Makes up to four edits, each a flipped bit or a random word, and cuts one buffer in three.
    // The edits come first because they need a word to pick, while the cut may leave none.
    std::vector<u32> Mutated() {
        std::vector<u32> words = Valid().words;
        for (u32 e = Below(5); e-- != 0;) {
            u32& w = words[Below(u32(words.size()))];
            w = Below(2) ? w ^ (1u << Below(32)) : u32(rng());
        }
        if (Below(3) == 0) {
            // The + 1 lets the new length be anything from 0 to the full size.
            words.resize(Below(u32(words.size()) + 1));
        }
        return words;
    }

    std::mt19937_64 rng;
};

class DrawPrepFuzzTest : public TestSupport::VulkanInstanceTest {};

TEST_F(DrawPrepFuzzTest, MutatedBuffersThroughBuildScannerAndWorkers) {
    // Workers' reads of unmapped program addresses resume at their recovery
    // point through the runtime's fault handler.
    runtime_fault_install();
    GuestArena arena;
    ASSERT_TRUE(arena.ok) << "guest arena address taken";
    auto* game = Common::Singleton<Common::ElfInfo>::Instance();
    // The singleton outlives a single test, so it is filled only if nothing earlier in the process
    // did so.
    if (!game->IsFilled()) {
        game->Fill("", "draw preparation fuzz", 0, 0);
    }
    TestSupport::TempDir cache_root;
    // Set before the rasterizer is created, so that its pipeline cache works in the temporary
    // directory.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
    setenv("TARVEX_DRAW_PIPE", "0", 1);
    // Both switches have to be set before the rasterizer is constructed and are removed right
    // after. The preparation under test is the separate one created below with two workers.
    setenv("TARVEX_PREP_WORKERS", "0", 1);
    auto scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
    auto runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
    auto lp = std::make_unique<AmdGpu::Liverpool>();
    lp->guest_memory_check = GuestArena::Contains;
    auto rasterizer =
        std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, lp.get());
    unsetenv("TARVEX_DRAW_PIPE");
    unsetenv("TARVEX_PREP_WORKERS");
    {
        // Refers to the rasterizer's pipeline cache, so the inner scope ends it, workers included,
        // before the rasterizer is reset.
        Vulkan::DrawPreparation prep{rasterizer->GetPipelineCache(), 2};
        auto live = std::make_unique<AmdGpu::Regs>();
        live->SetDefaults();
        Generator fuzz{0xD5A9};
        constexpr u32 Buffers = 20'000;
        constexpr u32 Ahead = 8;
        std::vector<std::shared_ptr<AmdGpu::PreparedSubmission>> queued;
        u64 counted = 0, slots = 0, bad_states = 0, refused = 0;
        u64 next_begin = 0;
        const auto execute = [&](u64 sequence, const AmdGpu::PreparedSubmission& s) {
            // The sequence must follow the numbers given to Enqueue, without gaps: next_begin
            // starts at 0 and goes up by one per submission, just as i does.
            prep.BeginSubmission(sequence, *live, fuzz.rng());
            for (u32 d = 0; d < s.draw_count; ++d) {
                const Vulkan::PreparedDraw* slot = prep.NextDraw();
                if (slot == nullptr) {
                    // Not fatal here, but the missing slot makes slots fall short of counted at
                    // the end.
                    continue;
                }
                ++slots;
                // Read atomically because a worker may be changing the state of this very draw at
                // the same moment.
                const u32 state = std::atomic_ref<const u32>(slot->state).load();
                bad_states += state > Vulkan::PreparedDraw::Refused;
                refused += state == Vulkan::PreparedDraw::Refused;
            }
            // Once each counted draw has been taken, one more request must find nothing.
            EXPECT_EQ(prep.NextDraw(), nullptr);
            prep.EndSubmission();
        };
        for (u32 i = 0; i < Buffers; ++i) {
            const std::vector<u32> words = fuzz.Mutated();
            std::shared_ptr<AmdGpu::PreparedSubmission> s = prep.Build(words);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->draw_count, Draws(words));
            counted += s->draw_count;
            prep.Enqueue(i, s);
            queued.push_back(s);
            // Eight submissions are queued before any begins, which gives the workers a chance to
            // run ahead of the simulated command processor.
            if (queued.size() == Ahead) {
                // One batch in eight, at i = 15, 79 and so on, waits until the workers are done.
                // The others begin while preparation may still be running, so both orders are
                // exercised.
                if (next_begin > 0 && i % 64 == 15) {
                    ASSERT_TRUE(prep.WaitPrepared(std::chrono::seconds(60)));
                }
                for (const auto& q : queued) {
                    execute(next_begin++, *q);
                }
                queued.clear();
            }
        }
        // Takes what the last batch left over. 20,000 is a multiple of 8, so this has work only if
        // one of the constants changes.
        for (const auto& q : queued) {
            execute(next_begin++, *q);
        }
        EXPECT_EQ(bad_states, 0u);
        EXPECT_EQ(slots, counted);
        // Guards against a run that passes without testing anything: if no worker ever got to a
        // draw, all states could stay at not prepared and the checks above would still hold.
        EXPECT_GT(refused, 0u) << "the workers reached draws";
        std::printf("draw preparation fuzz: %u buffers, %llu draws, %llu rebases\n", Buffers,
                    static_cast<unsigned long long>(counted),
                    static_cast<unsigned long long>(prep.Rebases()));
    }
    // The rasterizer was given a plain pointer to lp, so it goes first.
    rasterizer.reset();
    lp.reset();
}

} // namespace
