// The draw pipe and draw preparation behind the real command processor on
// lavapipe: the same PM4 streams drawn with the pipe off, with the pipe on,
// with preparation workers and with both, read back byte for byte equal;
// prepared draws are used when the command processor reaches them after
// the workers, and a preparation gone stale (the guest rewrote the stream
// after submitting it) is ignored. Validation is on; any message fails.
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "runtime/memory/memory.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"

namespace {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

constexpr u32 Size = 64;
constexpr u64 Guest = 0x10'9600'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 FetchVsAt = Guest + 0x5000;
constexpr u64 FetchAt = Guest + 0x7000;
constexpr u64 TableAt = Guest + 0x8000;
constexpr u64 VerticesAt = Guest + 0x8100;
constexpr u64 MatrixAt = Guest + 0x8200;
constexpr u64 GateAt = Guest + 0x8300;
constexpr u64 IndicesAt = Guest + 0x8380;
// Targets of 16 KiB from here on: every drawing gets a fresh one, since a
// guest write over a target the GPU drew is not brought back here.
constexpr u64 TargetsAt = Guest + 0x10000;
constexpr u64 TargetBytes = Size * Size * 4;
constexpr u32 MaxTargets = 11;
constexpr u64 EopAt = Guest + 0x3F000;
constexpr u64 StreamsAt = Guest + 0x40000;
constexpr u64 StreamStride = 0x2000;
constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};

// The rasterizer is built with the pipe and two preparation workers; each
// is switched off through its disabled-optimisation bit (37: draw pipe, 13:
// prepared draws), which the rasterizer reads at every call.
constexpr u64 NoPipe = u64{1} << 37;
constexpr u64 NoPrep = u64{1} << 13;
struct Mode {
    const char* name;
    u64 disabled;
};
constexpr Mode PipeOff{"both off", NoPipe | NoPrep};
constexpr Mode PipeOn{"pipe", NoPrep};
constexpr Mode PrepOnly{"preparation", NoPipe};
constexpr Mode Both{"pipe and preparation", 0};

class DrawPipeRenderTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    DrawPipeRenderTest() : RasterizerGuestTest(Guest, "draw pipe render test") {}

    void SetUp() override {
        setenv("TARVEX_DRAW_PIPE", "1", 1);
        setenv("TARVEX_PREP_WORKERS", "2", 1);
        RasterizerGuestTest::SetUp();
        unsetenv("TARVEX_DRAW_PIPE");
        unsetenv("TARVEX_PREP_WORKERS");
        if (rasterizer) {
            ASSERT_TRUE(rasterizer->HasDrawPipe());
            ASSERT_EQ(rasterizer->Preparation().Workers(), 2u);
        }
    }
    void TearDown() override {
        runtime_disabled_optimizations.store(0);
        RasterizerGuestTest::TearDown();
    }

    void Use(const Mode& mode) { runtime_disabled_optimizations.store(mode.disabled); }

    // The rasterizer made again with the texture helper on.
    void RemakeWithTextureHelper() {
        WaitIdle();
        rasterizer.reset();
        setenv("TARVEX_TEXTURE_HELPER", "1", 1);
        rasterizer =
            std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, liverpool.get());
        unsetenv("TARVEX_TEXTURE_HELPER");
    }

    static void Context(Pm4& s, u32 reg, u32 value) { s.Op(0x69, {reg - 0xA000, value}); }
    static void Sh(Pm4& s, u32 reg, u32 value) { s.Op(0x76, {reg - 0x2C00, value}); }
    static u32 Bits(float value) { return std::bit_cast<u32>(value); }

    // The colour target, viewport, scissors and interpolation shared by
    // both scenes.
    static void Target(Pm4& s, u64 target) {
        ColorTargetState(s, target, Size);
        InterpolatedPassState(s, Size);
    }

    // vs_passthrough and ps_interp_export: two triangles, the second moved
    // right by half the target.
    static Pm4 TriangleScene(u64 target) {
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        Target(s, target);
        s.Op(0x2D, {3, 2});
        Context(s, 0xA110, Bits(3 * Size / 4.0f));
        s.Op(0x2D, {3, 2});
        return s;
    }

    // vs_fetch (one xyzw attribute through the fetch subroutine, an identity
    // matrix from a constant buffer) and ps_interp_export; the V# holds
    // `records` records, of which the draw reads the first three, in order
    // or through 16-bit indices (three, or count from indices, the rest 0).
    static Pm4 FetchScene(u64 target, float x_offset, u32 records = 3, bool indexed = false,
                          u64 indices_at = IndicesAt, u32 count = 3) {
        ProgramPlacement::WriteWithTrailer(At<void>(FetchVsAt), "vs_fetch", 0x1F5);
        ProgramPlacement::WriteWithTrailer(At<void>(FetchAt), "fetch_xyzw", 0x2F5);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
        const std::array<float, 12> vertices{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
        std::memcpy(At<void>(VerticesAt), vertices.data(), sizeof(vertices));
        std::array<float, 16> identity{};
        for (u32 i = 0; i < 4; ++i) {
            identity[i * 5] = 1.0f;
        }
        std::memcpy(At<void>(MatrixAt), identity.data(), sizeof(identity));
        // V# at dword 4 of the table: 16-byte stride, 32_32_32_32 float.
        const std::array<u32, 4> vertex_sharp{u32(VerticesAt), u32(VerticesAt >> 32) | 16u << 16,
                                              records, 0xFACu | 7u << 12 | 14u << 15};
        std::memcpy(At<u32>(TableAt) + 4, vertex_sharp.data(), sizeof(vertex_sharp));
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, FetchVsAt);
        const u32 user = 0x2C4C; // SPI_SHADER_USER_DATA_VS_0
        const std::array<u32, 16> data{u32(FetchAt),
                                       u32(FetchAt >> 32),
                                       u32(TableAt),
                                       u32(TableAt >> 32),
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       u32(MatrixAt),
                                       u32(MatrixAt >> 32),
                                       64,
                                       0xFACu | 7u << 12 | 4u << 15};
        for (u32 i = 0; i < data.size(); ++i) {
            Sh(s, user + i, data[i]);
        }
        Target(s, target);
        Context(s, 0xA192, 0); // both pixel inputs from vs_fetch's one parameter
        Context(s, 0xA110, Bits(x_offset));
        if (indexed) {
            const std::array<u16, 4> indices{0, 1, 2, 0};
            std::memcpy(At<void>(indices_at), indices.data(), sizeof(indices));
            s.Op(0x27, {count, u32(indices_at), u32(indices_at >> 32), count, 0}); // DRAW_INDEX_2
        } else {
            s.Op(0x2D, {3, 2});
        }
        return s;
    }

    // A target not drawn before, filled with the background.
    u64 FreshTarget() {
        EXPECT_LT(next_target, MaxTargets);
        const u64 address = TargetsAt + u64(next_target++) * TargetBytes;
        u8* target = At<u8>(address);
        for (u32 i = 0; i < Size * Size; ++i) {
            std::memcpy(target + i * 4, Background.data(), 4);
        }
        return address;
    }
    u32 next_target = 0;

    // The stream placed in its own guest slot and submitted.
    u32* Submit(const Pm4& stream, u32 slot) {
        u32* placed = At<u32>(StreamsAt + slot * StreamStride);
        std::memcpy(placed, stream.words.data(), stream.words.size() * 4);
        liverpool->SubmitGfx({placed, stream.words.size()}, {});
        return placed;
    }

    // Submits the scene with an end-of-pipe interrupt and waits for it and
    // for the recording thread to be idle.
    void RunScene(Pm4 stream, u32 slot = 0) {
        AmdGpu::Testing::InterruptCounter irqs;
        stream.Eop(EopAt, 1, 2, 0x600D);
        Submit(stream, slot);
        ASSERT_TRUE(
            AmdGpu::Testing::WaitFor([&] { return irqs[AmdGpu::InterruptId::GfxEop] > 0; }));
        WaitPipeIdle();
    }

    void WaitPipeIdle() { WaitIdle(); }

    std::vector<u8> ReadTarget() { return ReadColorTarget(Size, Size); }

    using Scene = std::function<Pm4(u64 target)>;
    std::vector<u8> Render(const Mode& mode, const Scene& scene) {
        Use(mode);
        RunScene(scene(FreshTarget()));
        return ReadTarget();
    }

    // Holds the command processor on a memory gate while `count` copies of
    // the scene (run once before, so that its programs and pipeline exist)
    // are queued and prepared, and opens the gate.
    void RunPrepared(const Pm4& scene, u32 count, const std::function<void()>& before_open = {}) {
        *At<u32>(GateAt) = 0;
        Pm4 gate;
        gate.WaitMemEqual(GateAt, 1);
        Submit(gate, 1);
        Vulkan::DrawPreparation& prep = rasterizer->Preparation();
        AmdGpu::Testing::InterruptCounter irqs;
        for (u32 i = 0; i < count; ++i) {
            Pm4 copy = scene;
            if (i + 1 == count) {
                copy.Eop(EopAt, 1, 2, 0x600D);
            }
            Submit(copy, 2 + i);
        }
        ASSERT_TRUE(AmdGpu::Testing::WaitFor([&] { return prep.Queued() >= count + 1; }));
        ASSERT_TRUE(prep.WaitPrepared(std::chrono::seconds(60)));
        if (before_open) {
            before_open();
        }
        std::atomic_ref<u32>(*At<u32>(GateAt)).store(1);
        ASSERT_TRUE(
            AmdGpu::Testing::WaitFor([&] { return irqs[AmdGpu::InterruptId::GfxEop] > 0; }));
        WaitPipeIdle();
    }
};

TEST_F(DrawPipeRenderTest, TheSamePixelsWithThePipeAndPreparationOnAndOff) {
    const Scene fetch = [](u64 target) { return FetchScene(target, Size / 4.0f); };
    // The counts are the process's: a repeated run has seen the reporting
    // test's report.
    const auto before = Vulkan::Rasterizer::VerificationCounts();
    for (const Scene& scene : {Scene{TriangleScene}, fetch}) {
        const std::vector<u8> direct = Render(PipeOff, scene);
        ASSERT_NE(direct, std::vector<u8>(direct.size(), Background[0])) << "something is drawn";
        u32 drawn = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            drawn += std::memcmp(&direct[i * 4], Background.data(), 4) != 0;
        }
        EXPECT_GT(drawn, 500u);
        for (const Mode& mode : {PipeOn, PrepOnly, Both}) {
            EXPECT_EQ(Render(mode, scene), direct) << mode.name;
        }
    }
    // Run with TARVEX_PIPE_VERIFY=1, every packet was checked and matched.
    if (std::getenv("TARVEX_PIPE_VERIFY") != nullptr) {
        const auto counts = Vulkan::Rasterizer::VerificationCounts();
        EXPECT_GT(counts.packets, before.packets);
        EXPECT_EQ(counts.register_reports, before.register_reports);
        EXPECT_EQ(counts.table_reports, before.table_reports);
    }
}

// With the texture helper, resource binding resolves the draw's vertex and
// index buffers while the helper binds (bit 35 clear), or the draw does it
// after the bind as without the helper (bit 35 set): the same pixels as
// the draw without the helper, in order and indexed.
TEST_F(DrawPipeRenderTest, VertexInputsResolvedBesideTheHelperDrawTheSamePixels) {
    constexpr u64 NoOverlappedInputs = u64{1} << 35;
    const std::array<Scene, 2> scenes{
        [](u64 target) { return FetchScene(target, Size / 4.0f); },
        [](u64 target) { return FetchScene(target, Size / 4.0f, 3, true); },
    };
    std::array<std::vector<u8>, 2> expected;
    for (u32 i = 0; i < 2; ++i) {
        expected[i] = Render(PipeOff, scenes[i]);
        ASSERT_NE(expected[i], std::vector<u8>(expected[i].size(), Background[0])) << i;
    }
    RemakeWithTextureHelper();
    ASSERT_TRUE(rasterizer->Helper().active);
    for (const u64 bits : {u64{0}, NoOverlappedInputs}) {
        TestSupport::DisabledOptimizations disabled{bits};
        for (u32 i = 0; i < 2; ++i) {
            SCOPED_TRACE(fmt::format("{}, bit 35 {}", i == 0 ? "in order" : "indexed",
                                     bits != 0 ? "set" : "clear"));
            const u64 parallel = rasterizer->Textures().binds_parallel;
            const u64 overlapped = rasterizer->OverlappedResolutions();
            EXPECT_EQ(Render(PipeOff, scenes[i]), expected[i]);
            EXPECT_EQ(rasterizer->Textures().binds_parallel, parallel + 1);
            EXPECT_EQ(rasterizer->OverlappedResolutions(), overlapped + (bits == 0 ? 1 : 0));
        }
    }
}

// Indices across an arena boundary where the buffer cache cannot give a
// buffer (the arenas below it already joined, three would exceed the
// device's buffer limit): the draw is skipped, whether its inputs were
// resolved beside the helper (bit 35 clear) or after the bind (set).
TEST_F(DrawPipeRenderTest, IndicesNoBufferCanHoldSkipTheDrawBesideTheHelperOrAfter) {
    RemakeWithTextureHelper();
    ASSERT_TRUE(rasterizer->Helper().active);
    // An indexed draw that works first, so that a stale index binding exists.
    const Scene working = [](u64 target) { return FetchScene(target, Size / 4.0f, 3, true); };
    ASSERT_NE(Render(PipeOff, working), std::vector<u8>(Size * Size * 4, Background[0]));
    VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
    const u64 arena = buffers.Geometry().arena_size;
    const u64 boundary = (Guest / arena + 2) * arena;
    ASSERT_NE(buffers.GetArena((boundary - arena - 1) >> buffers.BlockBits(),
                               (boundary - arena) >> buffers.BlockBits()),
              nullptr);
    constexpr u64 Mapped = 1ull << 20;
    constexpr s32 Fixed = 0x10, ReadWrite = 0x33;
    u64 offset = 0;
    ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, Mapped, 0, 0, &offset), 0);
    u64 address = boundary - Mapped / 2;
    ASSERT_EQ(guest_memory::direct_map(&address, Mapped, ReadWrite, Fixed, s64(offset), 0), 0);
    const u64 indices = boundary - 0x2000;
    constexpr u32 Count = 0x3000; // 24 KiB: past the stream's reach
    ASSERT_EQ(buffers.ObtainBuffer(indices, Count * 2, VideoCore::ObtainBufferFlags::None).first,
              nullptr);
    const Scene across = [indices](u64 target) {
        return FetchScene(target, Size / 4.0f, 3, true, indices, Count);
    };
    constexpr u64 NoOverlappedInputs = u64{1} << 35;
    for (const u64 bits : {u64{0}, NoOverlappedInputs}) {
        SCOPED_TRACE(bits != 0 ? "bit 35 set" : "bit 35 clear");
        TestSupport::DisabledOptimizations disabled{bits};
        const u64 overlapped = rasterizer->OverlappedResolutions();
        std::vector<u8> background(Size * Size * 4);
        for (u32 i = 0; i < Size * Size; ++i) {
            std::memcpy(&background[i * 4], Background.data(), 4);
        }
        EXPECT_EQ(Render(PipeOff, across), background);
        EXPECT_EQ(rasterizer->OverlappedResolutions(), overlapped + (bits == 0 ? 1 : 0));
    }
    WaitIdle();
    EXPECT_EQ(guest_memory::direct_unmap(boundary - Mapped / 2, Mapped), 0);
    EXPECT_EQ(guest_memory::direct_release(s64(offset), Mapped), 0);
}

// Run with TARVEX_PIPE_VERIFY=1: a register the command processor changed
// without marking it (so it never travels) is reported by the check.
TEST_F(DrawPipeRenderTest, VerificationReportsARegisterThatDidNotTravel) {
    if (std::getenv("TARVEX_PIPE_VERIFY") == nullptr) {
        GTEST_SKIP() << "needs TARVEX_PIPE_VERIFY=1 (vk_draw_pipe_render_verify_tests)";
    }
    Use(PipeOn);
    RunScene(TriangleScene(FreshTarget()));
    const auto before = Vulkan::Rasterizer::VerificationCounts();
    liverpool->SendCommand<true>([&] {
        liverpool->regs.reg_array[0xA0B4] ^= 1; // PA_SC_VPORT_ZMIN_0, not marked
        rasterizer->Draw(false, 0, nullptr);
        rasterizer->DrainDrawPipe(Vulkan::Rasterizer::DrainRasterizer, __LINE__, "test");
        liverpool->regs.reg_array[0xA0B4] ^= 1;
    });
    const auto after = Vulkan::Rasterizer::VerificationCounts();
    EXPECT_GT(after.packets, before.packets);
    EXPECT_EQ(after.register_reports, before.register_reports + 1);
}

// A V# whose records run gigabytes past the end of mapped memory: the
// vertex range is cut to what is mapped, so the draw reads its three
// vertices as with a V# of three records, directly and through the pipe
// with prepared inputs.
TEST_F(DrawPipeRenderTest, VertexRecordsPastTheMappedMemoryDrawFromTheMappedPart) {
    const std::vector<u8> expected =
        Render(PipeOff, [](u64 target) { return FetchScene(target, Size / 4.0f); });
    const Scene past = [](u64 target) { return FetchScene(target, Size / 4.0f, 0x0FFF'FFFF); };
    for (const Mode& mode : {PipeOff, Both}) {
        EXPECT_EQ(Render(mode, past), expected) << mode.name;
    }
}

// A draw whose packet would not fit a pipe slot (its pixel stage's flat
// user data grown past the slot's size) is recorded on the command
// processor's thread instead, with the same pixels.
TEST_F(DrawPipeRenderTest, ADrawTooLargeForAPipeSlotIsRecordedDirectly) {
    const std::vector<u8> expected = Render(PipeOff, TriangleScene);
    Vulkan::Program* program = rasterizer->GetPipelineCache().Programs().FindProgram(0xF5);
    ASSERT_NE(program, nullptr);
    Shader::Info& info = program->info;
    const u32 dwords = info.srt_info.flat_buffer_dwords;
    info.srt_info.flat_buffer_dwords = Vulkan::DrawPipe::MaxPayload / 4 + 16;
    EXPECT_EQ(Render(PipeOn, TriangleScene), expected);
    EXPECT_GT(info.flat_buffer.size(), Vulkan::DrawPipe::MaxPayload / 4);
    info.srt_info.flat_buffer_dwords = dwords;
    info.RefreshFlatBuf();
}

TEST_F(DrawPipeRenderTest, PreparedDrawsAreUsedWhenTheyStillMatch) {
    const Scene scene = [](u64 target) { return FetchScene(target, Size / 4.0f); };
    const std::vector<u8> direct = Render(PipeOff, scene);
    for (const Mode& mode : {PrepOnly, Both}) {
        Use(mode);
        RunScene(scene(FreshTarget()));
        const u64 used = rasterizer->Preparation().Used();
        RunPrepared(scene(FreshTarget()), 8);
        EXPECT_GT(rasterizer->Preparation().Used(), used) << mode.name;
        EXPECT_EQ(ReadTarget(), direct) << mode.name;
    }
}

TEST_F(DrawPipeRenderTest, AStalePreparationIsIgnored) {
    // The guest rewrites the viewport offset of a queued stream after it was
    // prepared: the draw takes the ordinary way and shows the new offset.
    const Scene moved = [](u64 target) { return FetchScene(target, 3 * Size / 4.0f); };
    const std::vector<u8> expected = Render(PipeOff, moved);
    for (const Mode& mode : {PrepOnly, Both}) {
        Use(mode);
        RunScene(FetchScene(FreshTarget(), Size / 4.0f));
        const Pm4 scene = FetchScene(FreshTarget(), Size / 4.0f);
        const u64 used = rasterizer->Preparation().Used();
        const u64 not_used = rasterizer->Preparation().NotUsed();
        RunPrepared(scene, 1, [&] {
            u32* placed = At<u32>(StreamsAt + 2 * StreamStride);
            const u32 old_value = std::bit_cast<u32>(Size / 4.0f);
            const u32 new_value = std::bit_cast<u32>(3 * Size / 4.0f);
            bool rewritten = false;
            for (std::size_t i = 1; i < scene.words.size(); ++i) {
                if (placed[i - 1] == 0xA110 - 0xA000 && placed[i] == old_value) {
                    placed[i] = new_value;
                    rewritten = true;
                }
            }
            ASSERT_TRUE(rewritten);
        });
        EXPECT_EQ(rasterizer->Preparation().Used(), used) << mode.name;
        EXPECT_GT(rasterizer->Preparation().NotUsed(), not_used) << mode.name;
        EXPECT_EQ(ReadTarget(), expected) << mode.name;
    }
}

// In-order work keeps its place: a WRITE_DATA after the draws lands after
// them with the pipe on, and the pipe reports what it carried.
TEST_F(DrawPipeRenderTest, InOrderWritesAndDrainsThroughThePipe) {
    Use(PipeOn);
    Pm4 scene = TriangleScene(FreshTarget());
    scene.WriteData(GateAt, {0x1234});
    RunScene(scene);
    EXPECT_EQ(*At<u32>(GateAt), 0x1234u);
    Vulkan::DrawPipe& pipe = *rasterizer->Pipe();
    EXPECT_GE(pipe.packets, 4u) << "two draws, the write and the end-of-pipe event";
    EXPECT_EQ(pipe.Produced(), pipe.Consumed());
}

} // namespace

namespace {

std::atomic<bool> hold_callback{false};
std::atomic<u32> callback_runs{0};
std::vector<u8> callback_payload;

void HeldCallback(AmdGpu::RasterizerInterface&, std::span<const u8> payload) {
    while (hold_callback.load()) {
        std::this_thread::yield();
    }
    callback_payload.assign(payload.begin(), payload.end());
    callback_runs.fetch_add(1);
}

// On the command processor's thread: a posted callback runs later with its
// own copy of the payload, and a write noted meanwhile is pending until the
// recording thread passed it; with the callback's disable bit set the
// callback runs at once.
TEST_F(DrawPipeRenderTest, InOrderCallbacksAndPendingWrites) {
    Use(Both);
    constexpr u64 NoCallbacks = u64{1} << 42;
    bool posted = false, ran_later = false, overlap_while_held = false, overlap_after = true;
    bool merged = false, direct = false, direct_ran = false;
    std::vector<u8> posted_seen;
    liverpool->SendCommand<true>([&] {
        hold_callback = true;
        std::array<u8, 5> payload{1, 2, 3, 4, 5};
        const u32 runs = callback_runs.load();
        posted = rasterizer->RunInOrder(HeldCallback, payload, NoCallbacks);
        payload[0] = 9; // the posted copy keeps the old bytes
        rasterizer->NotePendingGpuWrite(Guest + 0x1000, 4);
        rasterizer->NotePendingGpuWrite(Guest + 0x1004, 4);
        merged = rasterizer->GetPendingWrites().Entries().size() == 1;
        overlap_while_held = rasterizer->PendingWriteOverlaps(Guest + 0x1006, 4);
        ran_later = callback_runs.load() == runs;
        hold_callback = false;
        rasterizer->DrainDrawPipe(Vulkan::Rasterizer::DrainRasterizer, __LINE__, "test");
        overlap_after = rasterizer->PendingWriteOverlaps(Guest + 0x1006, 4);
        posted_seen = callback_payload;
        runtime_disabled_optimizations.store(NoCallbacks);
        direct = !rasterizer->RunInOrder(HeldCallback, payload, NoCallbacks);
        direct_ran = callback_runs.load() == runs + 2;
        runtime_disabled_optimizations.store(0);
    });
    EXPECT_TRUE(posted);
    EXPECT_TRUE(ran_later);
    EXPECT_TRUE(merged) << "touching ranges merge";
    EXPECT_TRUE(overlap_while_held);
    EXPECT_FALSE(overlap_after);
    EXPECT_EQ(posted_seen, (std::vector<u8>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(direct);
    EXPECT_TRUE(direct_ran);
    EXPECT_EQ(callback_payload, (std::vector<u8>{9, 2, 3, 4, 5}));
}

// Whether a draw waits for its pipeline: some colour target with a base, a
// format, written channels, in the mask and at least 256x256, under a colour
// mode other than disabled.
TEST_F(DrawPipeRenderTest, VisibleSceneAttachmentRule) {
    struct Case {
        u32 mode, base, format, channels, mask, width, height;
        bool visible;
    };
    const Case cases[] = {
        {1, 0x100, 10, 0xF, 1, 1920, 1080, true},  {0, 0x100, 10, 0xF, 1, 1920, 1080, false},
        {1, 0x100, 10, 0xF, 1, 128, 128, false},   {1, 0x100, 10, 0xF, 1, 256, 256, true},
        {1, 0x100, 10, 0xF, 1, 1920, 255, false},  {1, 0x100, 10, 0xF, 0, 1920, 1080, false},
        {1, 0x100, 10, 0x0, 1, 1920, 1080, false}, {1, 0x000, 10, 0xF, 1, 1920, 1080, false},
        {1, 0x100, 0, 0xF, 1, 1920, 1080, false},
    };
    for (const Case& c : cases) {
        auto& a = liverpool->regs.reg_array;
        a[0xA202] = c.mode << 4;
        a[0xA318] = c.base;
        a[0xA31C] = c.format << 2;
        a[0xA08E] = c.channels;
        liverpool->cb_extents[0] = c.height << 16 | c.width;
        EXPECT_EQ(rasterizer->TargetsVisibleSceneAttachment(c.mask), c.visible)
            << c.mode << " " << c.width << "x" << c.height << " mask " << c.mask;
    }
}

} // namespace
