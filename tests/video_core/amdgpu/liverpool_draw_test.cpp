// Draw and dispatch packets reach the renderer with their arguments.

#include <memory>

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace AmdGpu::Testing {
namespace {

// Hands out slots 1, 2, 3, ... as prepared draws.
class CountingPreparation : public DrawPreparationInterface {
public:
    std::shared_ptr<PreparedSubmission> Build(std::span<const u32>) override { return {}; }
    void Enqueue(u64, std::shared_ptr<PreparedSubmission>) override {}
    // Keeps the sequence so a test can compare it with the number given to ProcessGraphics; ~0
    // means that no submission has begun.
    void BeginSubmission(u64 sequence, const Regs&, u64) override { begun = sequence; }
    const PreparedDraw* NextDraw() override {
        // The slot number itself serves as the pointer, so it may be compared but never
        // dereferenced. Incrementing first makes the first slot 1, which keeps it apart from null.
        return reinterpret_cast<const PreparedDraw*>(uintptr_t(++slots));
    }
    void EndSubmission() override { ended = true; }

    u64 begun = ~0ull;
    u32 slots = 0;
    bool ended = false;
};

// Records calls as its base does, but also offers a preparation source, so draws arrive with slot
// pointers attached.
class PreparingRasterizer : public RecordingRasterizer {
public:
    DrawPreparationInterface* DrawPreparation() override { return &prep; }
    CountingPreparation prep;
};

class LiverpoolDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        lp->rasterizer = &raster;
    }
    // A failed ASSERT in here leaves only this helper, not the calling test; the checks after it
    // still run.
    void Run(const Pm4& dcb) { ASSERT_TRUE(RunGraphics(*lp, dcb.Place(0x8000))); }

    GuestArena arena;
    // Declared before `lp` because members are destroyed in reverse order: the Liverpool goes
    // first, then the renderer it points to.
    RecordingRasterizer raster;
    std::unique_ptr<Liverpool> lp;
};

TEST_F(LiverpoolDrawTest, DirectDrawsPassIndexingAndOffset) {
    Pm4 dcb;
    dcb.Op(0x27, {100, 0x1000, 0x20, 36, 0}); // DrawIndex2
    dcb.Op(0x2D, {3, 2});                     // DrawIndexAuto
    dcb.Op(0x35, {100, 17, 6, 0});            // DrawIndexOffset2
    Run(dcb);
    ASSERT_EQ(raster.calls.size(), 3u);
    EXPECT_TRUE(raster.calls[0].indexed);
    EXPECT_EQ(raster.calls[0].index_offset, 0u);
    EXPECT_FALSE(raster.calls[1].indexed);
    EXPECT_EQ(raster.calls[1].prepared, nullptr);
    EXPECT_TRUE(raster.calls[2].indexed);
    // The offset is the packet's second word; DrawIndex2 brings an address instead and starts at
    // 0.
    EXPECT_EQ(raster.calls[2].index_offset, 17u);
    // The draws before it carried 36 and 3, so 6 shows that the last packet's count reached the
    // register.
    EXPECT_EQ(lp->regs.reg_array[0xC24C], 6u); // VGT_NUM_INDICES of the last draw
}

TEST_F(LiverpoolDrawTest, EveryDirectDrawTakesOnePreparedSlotInOrder) {
    PreparingRasterizer prep_raster;
    lp->rasterizer = &prep_raster;
    Pm4 dcb;
    // Indexed and plain draws are mixed because both must take exactly one slot. A skipped or
    // doubled call would shift the pointer of each later draw.
    dcb.Op(0x2D, {3, 2}).Op(0x2D, {3, 2}).Op(0x27, {1, 0, 0, 1, 0});
    Liverpool::Task task = lp->ProcessGraphics(dcb.Place(0x8000), {}, 7);
    ASSERT_TRUE(task.Step());
    EXPECT_EQ(prep_raster.prep.begun, 7u);
    EXPECT_TRUE(prep_raster.prep.ended);
    ASSERT_EQ(prep_raster.calls.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(prep_raster.calls[i].prepared,
                  reinterpret_cast<const PreparedDraw*>(uintptr_t(i + 1)));
    }
}

TEST_F(LiverpoolDrawTest, IndirectDrawsReadTheirFormFromTheTable) {
    // One row per opcode form. 0x24 and 0x25 carry no count or stride and get one draw of 16 or 20
    // bytes; 0x2C and 0x38 take both from their last two words. The 0x9C and 0x9D bodies add a
    // count address, low word first: 0x100 and 0x20 give 0x20'0000'0100. For 0x9D it counts only
    // with bit 30 of the fourth word set, otherwise the address is 0.
    struct Case {
        u32 opcode;
        std::initializer_list<u32> body;
        bool indexed;
        u32 stride, max_count;
        u64 count_address;
    };
    const Case cases[] = {
        {0x24, {8, 1, 2}, false, 16, 1, 0},
        {0x25, {8, 1, 2}, true, 20, 1, 0},
        {0x2C, {8, 1, 2, 5, 32}, false, 32, 5, 0},
        {0x38, {8, 1, 2, 5, 24}, true, 24, 5, 0},
        {0x9C, {8, 1, 2, 0, 4, 0x100, 0x20, 40}, false, 40, 4, 0x20'0000'0100},
        {0x9D, {8, 1, 2, 0, 4, 0x100, 0x20, 40}, true, 40, 4, 0}, // bit 30 clear
        {0x9D, {8, 1, 2, 1u << 30, 4, 0x100, 0x20, 40}, true, 40, 4, 0x20'0000'0100},
    };
    // Indirect packets bring no index buffer size, so the indexed ones must copy this value to the
    // register checked below.
    lp->index_buffer_size = 0x777;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        raster.calls.clear();
        Pm4 dcb;
        // The base is 0x20 << 32 | 0x4000. The draw's own offset of 8 reaches the renderer
        // separately and is not added in.
        dcb.Op(0x11, {1, 0x4000, 0x20}); // SET_BASE
        dcb.Op(c.opcode, c.body);
        Run(dcb);
        ASSERT_EQ(raster.calls.size(), 1u);
        const DrawCall& call = raster.calls[0];
        EXPECT_EQ(call.indexed, c.indexed);
        EXPECT_EQ(call.base, 0x20'0000'4000u);
        EXPECT_EQ(call.offset, 8u);
        EXPECT_EQ(call.base_vertex, 1u);
        EXPECT_EQ(call.start_instance, 2u);
        EXPECT_EQ(call.stride, c.stride);
        EXPECT_EQ(call.max_count, c.max_count);
        EXPECT_EQ(call.count_address, c.count_address);
        if (c.indexed) {
            EXPECT_EQ(lp->regs.reg_array[0xA29E], 0x777u);
        }
    }
}

TEST_F(LiverpoolDrawTest, TargetExtentsComeFromTheNopHints) {
    // A type-3 header with opcode 0x10 and count 0, so one body word follows it: the extent.
    const u32 hint = 0xC0001000;
    struct Case {
        const char* what;
        u32 offset;
        u32 count;   // header count: the number of register values
        bool hinted; // a hint follows the packet
        u32 extent;  // expected cb_extents[1]
    };
    // The second colour target, 15 registers after the first, which ties the rows to
    // cb_extents[1].
    const u32 target1 = 0x318 + 15;
    // Position and count together decide the result. Eleven values from the target's start, or
    // four from its eighth register, take the extent from the hint behind them. Twelve from the
    // start set it to 0, and five from the eighth register leave it alone.
    const Case cases[] = {
        {"count 11 with hint", target1, 11, true, 0x00400080},
        {"count 12 resets", target1, 12, false, 0},
        {"offset +7 count 4", target1 + 7, 4, true, 0x00100020},
        {"offset +7 count 5 keeps", target1 + 7, 5, false, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker that is neither 0 nor a hint value, so that a kept extent can be told from a
        // reset one.
        lp->cb_extents[1] = 0x12345678;
        Pm4 dcb;
        // Header takes the number of body words, and the register offset is one of them: 11 values
        // need 12.
        dcb.words.push_back(Pm4::Header(0x69, c.count + 1));
        dcb.words.push_back(c.offset);
        dcb.words.resize(dcb.words.size() + c.count, 0);
        if (c.hinted) {
            dcb.Raw({hint, c.extent});
        }
        Run(dcb);
        EXPECT_EQ(lp->cb_extents[1], c.extent);
    }
    Pm4 db;
    db.words.push_back(Pm4::Header(0x69, 9));
    db.words.push_back(0x010);
    // The header covers only the offset and eight values, up to word 9, but the hint goes to word
    // 22. The depth extent is therefore not looked up right behind the packet, as it is for colour
    // targets.
    db.words.resize(22, 0);
    db.Raw({hint, 0x02000300});
    Run(db);
    EXPECT_EQ(lp->db_extent, 0x02000300u);
}

TEST_F(LiverpoolDrawTest, DispatchesNeedTheInitiatorBit) {
    Pm4 dcb;
    dcb.Op(0x15, {4, 5, 6, 0}); // initiator bit 0 clear
    // This body has an offset and no initiator, so the indirect dispatch goes by the one the
    // direct packet left behind. That is why neither reaches the renderer here and both do below.
    dcb.Op(0x16, {0x40});
    Run(dcb);
    EXPECT_TRUE(raster.calls.empty());
    // The sizes are stored even though nothing was dispatched.
    EXPECT_EQ(lp->gpu_queues[0].compute_program.dim_x, 4u);
    EXPECT_EQ(lp->gpu_queues[0].compute_program.dim_z, 6u);

    Pm4 enabled;
    enabled.Op(0x11, {1, 0x100, 0x20});
    enabled.Op(0x76, {0x204, 0xAB, 0xCD}); // compute block: start_x, start_y
    enabled.Op(0x15, {1, 1, 1, 1}).Op(0x16, {0x40});
    Run(enabled);
    ASSERT_EQ(raster.calls.size(), 2u);
    EXPECT_EQ(raster.calls[0].kind, "DispatchDirect");
    EXPECT_EQ(raster.calls[1].base, 0x20'0000'0100u);
    EXPECT_EQ(raster.calls[1].offset, 0x40u);
    // Three words, the group counts for x, y and z.
    EXPECT_EQ(raster.calls[1].size, 12u);
    EXPECT_EQ(lp->gpu_queues[0].compute_program.start_x, 0xABu);
    // Offsets in the compute block go to the queue's own program state; a write that also reached
    // the shared register file would show here.
    EXPECT_EQ(lp->regs.reg_array[0x2C00 + 0x204], 0u) << "compute block left the file alone";
}

TEST_F(LiverpoolDrawTest, OcclusionDumpsWriteEveryBackendAndStep) {
    const u64 at = GuestArena::Base + 0x6000;
    Pm4 dcb;
    const u32 event = 57 | 1u << 8;
    dcb.Op(0x46, {event, Pm4::Lo(at), Pm4::Hi(at)});
    // The dumps lie 0x100 apart, and eight slots of 16 bytes take 0x80, so they do not overlap.
    dcb.Op(0x46, {event, Pm4::Lo(at + 0x100), Pm4::Hi(at + 0x100)});
    Run(dcb);
    for (u32 rb = 0; rb < 8; ++rb) {
        const u64 first = *GuestArena::At<u64>(0x6000 + rb * 16);
        const u64 second = *GuestArena::At<u64>(0x6100 + rb * 16);
        EXPECT_EQ(first, 0x8000000000000000ull);
        // Bit 63 is set in both dumps and cancels when the guest subtracts them, leaving 0x2FFFFFF
        // for each slot. The count must grow from one dump to the next, or the query would read as
        // nothing drawn.
        EXPECT_EQ(second, 0x8000000000000000ull | 0x2FFFFFF);
        // A dump fills only the first half of each slot; the other eight bytes stay untouched.
        EXPECT_EQ(*GuestArena::At<u64>(0x6000 + rb * 16 + 8), 0u);
    }
}

TEST_F(LiverpoolDrawTest, FlipGoesBehindTheDrawsWithItsMask) {
    InterruptCounter irqs;
    Pm4 dcb;
    dcb.Op(0x2D, {3, 2}).Flip();
    Run(dcb);
    ASSERT_EQ(raster.in_order_masks.size(), 1u);
    EXPECT_EQ(raster.in_order_masks[0], 1ull << 42);
    EXPECT_EQ(irqs[InterruptId::GfxFlip], 1u);
    // A NOP of count 0 is no flip.
    Run(Pm4{}.Raw({Pm4::Header(0x10, 1), 0x68750776}));
    EXPECT_EQ(irqs[InterruptId::GfxFlip], 1u);
}

TEST_F(LiverpoolDrawTest, OnlyPacketsOutsideTheQuietSetDrain) {
    Pm4 dcb;
    dcb.Op(0x2D, {3, 2}).Op(0x69, {0x100, 1}).Op(0x40, {0, 0, 0, 0, 0}); // COPY_DATA drains
    Run(dcb);
    // Exactly one also shows that neither the draw, the register write nor the end of the buffer
    // drains.
    EXPECT_EQ(raster.drains, 1u);
}

TEST_F(LiverpoolDrawTest, GuestMarkersAndDrawLabels) {
    lp->markers_enabled = true;
    raster.labels = true;
    Pm4 dcb;
    // Push "Frame" (count 3: 6 name bytes), a coloured "Sky", then pop; a
    // draw in between gets its own label.
    dcb.Op(0x10, {0x68750001, u32('F' | 'r' << 8 | 'a' << 16 | 'm' << 24), u32('e'), 0});
    // The colour is the word behind the name. This marker opens no scope, so the one pop below
    // closes "Frame".
    dcb.Op(0x10, {0x6875000E, u32('S' | 'k' << 8 | 'y' << 16), 0xFF00FF00});
    dcb.Op(0x2D, {3, 2});
    dcb.Op(0x10, {0x68750002, 0});
    const auto span = dcb.Place(0x8000);
    ASSERT_TRUE(RunGraphics(*lp, span));
    // The label holds the guest address of the draw's header: the two markers before it take 5 and
    // 4 words, hence word 9.
    const u64 draw_at = u64(span.data() + 9);
    // The flag tells the guest's own markers (true) from the labels made for draws (false). A
    // draw's label has to close before the guest's scope does.
    const std::vector<std::string> expected = {
        "begin Frame true", "color Sky 0xff00ff00 true",
        fmt::format("begin gfx:{:#x}:DrawIndexAuto false", draw_at), "end false", "end true"};
    EXPECT_EQ(raster.markers, expected);
}

TEST_F(LiverpoolDrawTest, RewindWaitsForItsValidBit) {
    Pm4 dcb;
    dcb.Op(0x59, {0});
    const auto span = dcb.Place(0x8000);
    Liverpool::Task task = lp->ProcessGraphics(span, {}, -1);
    EXPECT_FALSE(task.Step());
    // A second step without a change must suspend again: being resumed is not enough, the bit has
    // to be set.
    EXPECT_FALSE(task.Step());
    // The body word follows the header at 0x8000. It is patched in the arena, since the task reads
    // the placed copy and not `dcb`.
    std::atomic_ref<u32>(*GuestArena::At(0x8004)).store(1u << 31);
    EXPECT_TRUE(task.Step());
}

// A wait met at once neither drains nor suspends; one that queued work will
// meet is met after a drain, still without suspending.
TEST_F(LiverpoolDrawTest, MemoryWaitDrainsOnlyWhenThePipeHoldsWork) {
    const u64 at = GuestArena::Base + 0x7000;
    *GuestArena::At(0x7000) = 1;
    Pm4 met;
    met.WaitMemEqual(at, 1);
    Liverpool::Task first = lp->ProcessGraphics(met.Place(0x8000), {}, -1);
    EXPECT_TRUE(first.Step());
    EXPECT_EQ(raster.drains, 0u);

    // Plays a pipe that still holds the write being waited for: the value turns to 2 only inside
    // the drain. A wait that suspended without draining would never see it.
    struct PipeRasterizer : RecordingRasterizer {
        bool busy = true;
        bool DrawPipeBusy() const override { return busy; }
        void DrainDrawPipe(u32 reason, u32 site, const char* caller) override {
            // The base call keeps the `drains` count that the test checks at the end.
            RecordingRasterizer::DrainDrawPipe(reason, site, caller);
            EXPECT_EQ(reason, 60u);
            EXPECT_EQ(site, 1386u);
            busy = false;
            *GuestArena::At(0x7000) = 2; // the queued write lands
        }
    } pipe;
    lp->rasterizer = &pipe;
    Pm4 pending;
    pending.WaitMemEqual(at, 2);
    Liverpool::Task second = lp->ProcessGraphics(pending.Place(0x8000), {}, -1);
    // Finishing in a single step means that the value is read again right after the drain.
    EXPECT_TRUE(second.Step());
    EXPECT_EQ(pipe.drains, 1u);
}

using LiverpoolDrawDeathTest = LiverpoolDrawTest;

TEST_F(LiverpoolDrawDeathTest, BrokenSetupsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pm4 cb;
    cb.words.push_back(Pm4::Header(0x69, 12));
    cb.words.push_back(0x318);
    // Header, offset and eleven values fill all 13 words. That count calls for a hint, so the
    // missing one has to be noticed without reading past the end of the buffer.
    cb.words.resize(13, 0); // no hint: the buffer ends here
    EXPECT_EXIT(Run(cb), ::testing::ExitedWithCode(23), "NOP hint is missing in CB setup");
    // SET_BASE with 2 in its first word, where the other tests pass 1.
    EXPECT_EXIT(Run(Pm4{}.Op(0x11, {2, 0, 0})), ::testing::ExitedWithCode(23), "Assertion Failed!");
    // 16 values from dword 72 would pass the end of the compute registers.
    Pm4 compute;
    compute.words.push_back(Pm4::Header(0x76, 17));
    // Compute offsets start at 0x200, so 0x248 is dword 72 and the sixteen values would run up to
    // dword 87.
    compute.words.push_back(0x248);
    compute.words.resize(18, 0);
    EXPECT_EXIT(Run(compute), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace AmdGpu::Testing
