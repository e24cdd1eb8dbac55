// Compute rings: split packets, read offsets, dispatch patches, semaphores,
// nested buffers, releases with interrupts and the queue's registers.

#include <sys/mman.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "video_core/amdgpu/liverpool_fences.h"

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace {
// A page the guest takes away just after the next checked read of it has
// read it: another guest thread unmapping it at that moment.
std::atomic<u64> revoke_after_read{0};
} // namespace

// Checked reads, wrapped at link time (-Wl,--wrap=process_vm_readv).
extern "C" ssize_t __real_process_vm_readv(pid_t pid, const iovec* local, unsigned long local_count,
                                           const iovec* remote, unsigned long remote_count,
                                           unsigned long flags);
// The linker sends calls of process_vm_readv here, and the __real_ name reaches the library
// function. With nothing armed this is a plain pass-through. Armed with a page address, it lets
// the first single-range read of that page finish and then takes the page away, so the caller
// holds a good value while its next access fails.
extern "C" ssize_t __wrap_process_vm_readv(pid_t pid, const iovec* local, unsigned long local_count,
                                           const iovec* remote, unsigned long remote_count,
                                           unsigned long flags) {
    const ssize_t read =
        __real_process_vm_readv(pid, local, local_count, remote, remote_count, flags);
    const u64 page = revoke_after_read.load();
    // Zero means disarmed. Dividing by 4096 compares page numbers, so a read anywhere in the page
    // counts; reads of other pages leave the trap armed.
    if (page != 0 && remote_count == 1 &&
        reinterpret_cast<u64>(remote[0].iov_base) / 4096 == page / 4096) {
        // Cleared on firing, so it works once per arming. Tests also read the zero as proof that
        // the checked read took place.
        revoke_after_read.store(0);
        mprotect(reinterpret_cast<void*>(page), 4096, PROT_NONE);
    }
    return read;
}

namespace AmdGpu::Testing {
namespace {

class ComputeRingTest : public ::testing::Test {
protected:
    static constexpr u64 RingOffset = 0x10000;
    static constexpr u32 RingDwords = 64;
    static constexpr u64 ReadPtrOffset = 0x200;

    // The check given to SetFenceRangeCheck is not part of lp, so TearDown has to take it back.
    // The queue must get id 1, since tests index with it. The last argument, 3, is the number that
    // InterruptId(3) refers to in the release test.
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        SetFenceRangeCheck(GuestArena::Contains);
        vqid = lp->MapAscQueue(GuestArena::Base + RingOffset, GuestArena::Base + ReadPtrOffset,
                               RingDwords, 3);
        ASSERT_EQ(vqid, 1u);
        *GuestArena::At(ReadPtrOffset) = 0;
    }
    void TearDown() override {
        // The Liverpool goes first, while the range check it was set up with is still in place.
        lp.reset();
        SetFenceRangeCheck(nullptr);
    }
    u32 ReadPtr() const { return *GuestArena::At(ReadPtrOffset); }
    // Steps a ring task on this thread; true when it finished.
    template <bool indirect = false>
    bool Run(std::span<const u32> span, u32 steps = 1) {
        // Queue ids start at 1 while ProcessCompute counts from 0, hence vqid - 1. The task is
        // kept in the fixture so that StepTask can resume it after Run returned false. A new Run
        // replaces it, and whatever must survive between spans has to live in the queue. The span
        // is just a view, so its words must outlast the task.
        task = lp->ProcessCompute<indirect>(span, vqid - 1);
        return StepTask(steps);
    }
    // Stops at the first step that finishes the task. False means that it is still suspended after
    // the given number of steps.
    bool StepTask(u32 steps = 1) {
        for (u32 i = 0; i < steps; ++i) {
            if (task.Step()) {
                return true;
            }
        }
        return false;
    }

    GuestArena arena;
    InterruptCounter irqs;
    RecordingRasterizer raster;
    std::unique_ptr<Liverpool> lp;
    Liverpool::Task task;
    u32 vqid = 0;
};

// A packet cut by the span end waits for the next span; fillers count one.
TEST_F(ComputeRingTest, SplitPacketCompletesWithTheNextSpan) {
    const u64 dest = GuestArena::Base + 0x1000;
    Pm4 ring;
    // Nine words: the NOP at 0 and 1, the write at 2 to 7, the filler at 8. The first span ends
    // after the write's second word, the next one brings just its address, and the last one brings
    // the two values and the filler.
    ring.Op(0x10, {0}).WriteData(dest, {0xA1, 0xA2}).Raw({0x80000000});
    const auto words = ring.Place(RingOffset);
    ASSERT_TRUE(Run(words.first(4)));
    // Words kept for later count as read: the offset moves to 4 although half of them belong to an
    // unfinished packet and nothing has been written yet.
    EXPECT_EQ(ReadPtr(), 4u);
    EXPECT_EQ(*GuestArena::At(0x1000), 0u);
    ASSERT_TRUE(Run(words.subspan(4, 2))) << "still short: kept";
    EXPECT_EQ(ReadPtr(), 6u);
    ASSERT_TRUE(Run(words.subspan(6)));
    EXPECT_EQ(ReadPtr(), 9u);
    EXPECT_EQ(*GuestArena::At(0x1000), 0xA1u);
    EXPECT_EQ(*GuestArena::At(0x1004), 0xA2u);
}

TEST_F(ComputeRingTest, FiftySixQueueIdsAtMost) {
    // The fixture already holds id 1, so 55 more queues fit. Id 0 is never handed out and reports
    // that none is left.
    for (u32 expected = 2; expected <= 56; ++expected) {
        EXPECT_EQ(lp->MapAscQueue(GuestArena::Base, 0, 64, 0), expected);
    }
    EXPECT_EQ(lp->MapAscQueue(GuestArena::Base, 0, 64, 0), 0u);
}

TEST_F(ComputeRingTest, ReadOffsetWrapsAtTheRingSize) {
    *GuestArena::At(ReadPtrOffset) = RingDwords - 1;
    // A packet of three words starting from offset 63 gives 66, which is 2 modulo the 64 dwords of
    // the ring.
    ASSERT_TRUE(Run(Pm4{}.Op(0x10, {0, 0}).Place(RingOffset)));
    EXPECT_EQ(ReadPtr(), 2u);
}

// Longer than the split buffer: dropped whole, with no write past it.
TEST_F(ComputeRingTest, OverlongCutPacketIsDropped) {
    const u64 dest = GuestArena::Base + 0x1000;
    // The header announces 2000 words after itself, 2001 in all. Ten arrive with the first span,
    // so exactly 1991 have to be skipped in the next one.
    std::vector<u32> words{Pm4::Header(0x10, 2000)};
    words.resize(10, 0xDEAD);
    ASSERT_TRUE(Run({words.data(), words.size()}));
    EXPECT_EQ(ReadPtr(), 10u);
    std::vector<u32> rest(1991, 0xDEAD);
    Pm4 after;
    after.WriteData(dest, {0x77});
    // The write sits right behind the skipped words. Stopping too early would read 0xDEAD as a
    // header of type 0, which ends the process, and skipping too far would lose the write.
    rest.insert(rest.end(), after.words.begin(), after.words.end());
    ASSERT_TRUE(Run({rest.data(), rest.size()}));
    EXPECT_EQ(*GuestArena::At(0x1000), 0x77u);
    EXPECT_EQ(ReadPtr(), (10u + u32(rest.size())) % RingDwords);
}

TEST_F(ComputeRingTest, DmaIntoTheNextDispatchTurnsItIndirect) {
    lp->rasterizer = &raster;
    const u64 args = GuestArena::Base + 0x3000;
    // Twelve bytes cover exactly the three counts of the dispatch, so it can take them straight
    // from args. Sixteen also reach the word after them, which an indirect dispatch would not
    // fetch, so the copy is made and the dispatch stays direct.
    for (const u32 bytes : {12u, 16u}) {
        raster.calls.clear();
        raster.log.clear();
        Pm4 ring;
        // Seven dwords of DMA packet plus the dispatch header put the first count 32 bytes into
        // the ring, at RingOffset + 0x20.
        const u64 dims = GuestArena::Base + RingOffset + 7 * 4 + 4; // DISPATCH_DIRECT word 1
        ring.DmaData(0, 0, args, dims, bytes).Op(0x15, {1, 1, 1, 1});
        const auto words = ring.Place(RingOffset);
        const std::vector<u32> before(words.begin(), words.end());
        ASSERT_TRUE(Run(words));
        // The change to an indirect dispatch must not show in guest memory. The recording
        // rasterizer performs no copy either, so the ring words have to be as they were.
        EXPECT_EQ(std::vector<u32>(words.begin(), words.end()), before);
        ASSERT_EQ(raster.calls.size(), 1u) << bytes;
        if (bytes == 12) {
            EXPECT_EQ(raster.calls[0].kind, "DispatchIndirect");
            EXPECT_EQ(raster.calls[0].base, args);
            EXPECT_EQ(raster.calls[0].offset, 0u);
            EXPECT_EQ(raster.calls[0].size, 12u);
            // No copy may be recorded, since the dispatch reads its counts from args itself.
            EXPECT_EQ(std::count(raster.log.begin(), raster.log.end(),
                                 fmt::format("CopyBuffer {:#x} {:#x} 12 false false", dims, args)),
                      0);
        } else {
            EXPECT_EQ(raster.calls[0].kind, "DispatchDirect");
            EXPECT_EQ(std::count(raster.log.begin(), raster.log.end(),
                                 fmt::format("CopyBuffer {:#x} {:#x} 16 false false", dims, args)),
                      1);
        }
    }
}

// A renderer whose buffer copies land in guest memory at once.
class CopyingRasterizer : public RecordingRasterizer {
public:
    // Both addresses are used as plain pointers, so this suits copies between guest addresses and
    // not GDS offsets. The flags are merely passed on for the record.
    void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_gds, bool src_gds) override {
        RecordingRasterizer::CopyBuffer(dst, src, bytes, dst_gds, src_gds);
        std::memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes);
    }
};

// The span ends inside the dispatch counts the DMA targets: the dispatch is
// read from the split buffer with the next span, so the copy must be made.
TEST_F(ComputeRingTest, DmaIntoADispatchCutByTheSpanEndIsCopied) {
    CopyingRasterizer copying;
    lp->rasterizer = &copying;
    const u64 args = GuestArena::Base + 0x3000;
    const u32 counts[3] = {7, 8, 9};
    std::memcpy(GuestArena::At(0x3000), counts, sizeof(counts));
    // The DMA packet fills words 0 to 6 and the dispatch words 7 to 11. A cut at 8 leaves just the
    // header in the first span; a cut at 11 leaves out the last word alone.
    for (const u32 cut : {8u, 9u, 10u, 11u}) { // the dispatch cut after each word
        copying.calls.clear();
        Pm4 ring;
        const u64 dims = GuestArena::Base + RingOffset + 7 * 4 + 4; // DISPATCH_DIRECT word 1
        ring.DmaData(0, 0, args, dims, 12).Op(0x15, {1, 1, 1, 1});
        const auto words = ring.Place(RingOffset);
        // The DMA comes before the cut packet in the same span, so its copy has landed in the ring
        // by the time the dispatch words are set aside. Without the copy the counts would still be
        // the 1, 1, 1 placed in the ring.
        ASSERT_TRUE(Run(words.first(cut)));
        ASSERT_TRUE(Run(words.subspan(cut)));
        ASSERT_EQ(copying.calls.size(), 1u) << cut;
        EXPECT_EQ(copying.calls[0].kind, "DispatchDirect");
        // gpu_queues is indexed with vqid itself, unlike ProcessCompute, which takes vqid - 1.
        const ComputeProgram& cs = lp->gpu_queues[vqid].compute_program;
        EXPECT_EQ(cs.dim_x, 7u) << cut;
        EXPECT_EQ(cs.dim_y, 8u) << cut;
        EXPECT_EQ(cs.dim_z, 9u) << cut;
    }
}

// A REWIND whose valid word arrives in the next span is polled in the
// guest's ring, where the guest sets bit 31, not in the split buffer's
// copy. 50 rounds, the ring position moving on each time.
TEST_F(ComputeRingTest, RewindCutByTheSpanEndSeesTheGuestSetItsBit) {
    constexpr int Rounds = 50;
    lp->rasterizer = &raster;
    // The write stores round + 1 into a word cleared beforehand, so a value left from an earlier
    // round cannot pass. A round is nine words long, so the offset also crosses the ring end: in
    // round 7 it starts at 63 and stands at 2 while the wait lasts.
    for (int round = 0; round < Rounds; ++round) {
        *GuestArena::At(0x1000) = 0;
        Pm4 ring;
        ring.Op(0x10, {0}).Op(0x59, {0}).WriteData(GuestArena::Base + 0x1000, {u32(round) + 1});
        const auto words = ring.Place(RingOffset);
        const u32 before = ReadPtr();
        ASSERT_TRUE(Run(words.first(3))); // NOP, REWIND header
        // The offset stays at the three words already consumed, even though the span with the
        // REWIND body has been handed over.
        ASSERT_FALSE(Run(words.subspan(3), 3)) << round;
        EXPECT_EQ(ReadPtr(), (before + 3) % RingDwords);
        // Word 3 of the ring, 12 bytes in, is the REWIND body. It is set in the ring and nowhere
        // else, so a wait looking at a saved copy would never end.
        std::atomic_ref<u32>(*GuestArena::At(RingOffset + 12)) |= 1u << 31;
        ASSERT_TRUE(StepTask()) << round;
        EXPECT_EQ(*GuestArena::At(0x1000), u32(round) + 1);
        EXPECT_EQ(ReadPtr(), (before + u32(words.size())) % RingDwords);
    }
}

// The guest unmaps the word a suspended wait polls: the resumed wait must
// not read it. Memory waits and semaphore waits, on both queues.
TEST_F(ComputeRingTest, WaitResumedAfterTheGuestUnmappedItsWordIsSkipped) {
    // The polled word has a page to itself; ring, read offset and destination lie elsewhere, so
    // taking it away affects the wait alone.
    const u64 page = GuestArena::Base + 0x20000;
    struct Case {
        const char* name;
        bool compute;
        bool semaphore;
    };
    // The word starts at 0, which holds up both kinds of wait: the memory wait wants 1, and the
    // semaphore needs a count above zero.
    for (const Case c :
         {Case{"compute WAIT_REG_MEM", true, false}, Case{"compute MEM_SEMAPHORE", true, true},
          Case{"graphics WAIT_REG_MEM", false, false},
          Case{"graphics MEM_SEMAPHORE", false, true}}) {
#if defined(__SANITIZE_ADDRESS__)
        if (c.semaphore) {
            continue; // the 40-bit semaphore address cannot name this build's arena
        }
#endif
        SCOPED_TRACE(c.name);
        // The previous case left the page without access, so it has to be opened again before the
        // word is cleared.
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
        *GuestArena::At<u64>(0x20000) = 0;
        Pm4 program;
        if (c.semaphore) {
            program.Op(0x39, {Pm4::Lo(page), Pm4::Hi(page) & 0xFF});
        } else {
            program.WaitMemEqual(page, 1);
        }
        program.WriteData(GuestArena::Base + 0x1000, {0x5A});
        *GuestArena::At(0x1000) = 0;
        const auto span = program.Place(c.compute ? RingOffset : 0x8000);
        Liverpool::Task wait = c.compute ? lp->ProcessCompute<false>(span, vqid - 1)
                                         : lp->ProcessGraphics(span, {}, -1);
        // The first step starts the wait and the second shows that it can be resumed while the
        // page is still readable. The third, after the page is gone, must skip the wait and carry
        // out the write behind it.
        ASSERT_FALSE(wait.Step());
        ASSERT_FALSE(wait.Step());
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_NONE), 0);
        EXPECT_TRUE(wait.Step()) << "the wait is skipped and the program goes on";
        EXPECT_EQ(*GuestArena::At(0x1000), 0x5Au);
    }
    // The arena gets its page back with normal access, whichever case ran last.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
}

// The guest unmaps the polled word just after a resumed wait read it: the
// wait reads its word once per resume, checked, so it sees the value it read
// (unmet), and at the next resume it is skipped. Both queues.
TEST_F(ComputeRingTest, AResumedWaitReadsItsWordOnceChecked) {
    const u64 page = GuestArena::Base + 0x20000;
    for (const bool compute : {true, false}) {
        SCOPED_TRACE(compute ? "compute" : "graphics");
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
        *GuestArena::At(0x20000) = 0;
        *GuestArena::At(0x1000) = 0;
        Pm4 program;
        program.WaitMemEqual(page, 1).WriteData(GuestArena::Base + 0x1000, {0x5A});
        const auto span = program.Place(compute ? RingOffset : 0x8000);
        Liverpool::Task wait =
            compute ? lp->ProcessCompute<false>(span, vqid - 1) : lp->ProcessGraphics(span, {}, -1);
        ASSERT_FALSE(wait.Step());
        // Armed after the first step, so that it is the resumed wait's read that springs it. That
        // read returns 0 and the page disappears behind it; a second, direct look at the word in
        // the same step would fault. The step after that finds the page unreadable and goes past
        // the wait.
        revoke_after_read.store(page);
        EXPECT_FALSE(wait.Step()) << "the value read was 0: still waiting";
        EXPECT_EQ(revoke_after_read.load(), 0u) << "the resumed wait read its word";
        EXPECT_TRUE(wait.Step()) << "the wait is skipped and the program goes on";
        EXPECT_EQ(*GuestArena::At(0x1000), 0x5Au);
    }
    // The trap has normally fired by now. Clearing it keeps a failed expectation above from
    // revoking a page in a later test.
    revoke_after_read.store(0);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
}

TEST_F(ComputeRingTest, DispatchWithoutTheEnableBitOnlyStores) {
    lp->rasterizer = &raster;
    // The fourth word is 0 here, where the DMA tests use 1. The three counts still reach the
    // queue's program, but no dispatch call is made.
    ASSERT_TRUE(Run(Pm4{}.Op(0x15, {4, 5, 6, 0}).Place(RingOffset)));
    EXPECT_TRUE(raster.calls.empty());
    const ComputeProgram& cs = lp->gpu_queues[vqid].compute_program;
    EXPECT_EQ(cs.dim_x, 4u);
    EXPECT_EQ(cs.dim_z, 6u);
}

// On the worker: two waits pass a counter of 2, the third waits for a
// signal from another thread while the graphics queue goes on.
TEST_F(ComputeRingTest, SemaphoreLetsTwoWaitsThrough) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the 40-bit semaphore address cannot name the sanitizer build's arena";
#endif
    const u64 sema = GuestArena::Base + 0x2000;
    *GuestArena::At<u64>(0x2000) = 2;
    Pm4 ring;
    for (int i = 0; i < 3; ++i) {
        ring.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema) & 0xFF});
    }
    // The worker runs this ring, so the test follows it through guest memory. At three words per
    // wait, an offset of 6 means that two passed, each taking one from the count, and that the
    // third found zero.
    lp->SubmitAsc(vqid, ring.Place(RingOffset));
    ASSERT_TRUE(WaitFor([&] { return ReadPtr() == 6; }));
    EXPECT_EQ(lp->pending_submissions.load(), 1u);
    Pm4 gfx;
    gfx.WriteData(GuestArena::Base + 0x1000, {5});
    lp->SubmitGfx(gfx.Place(0x8000), {});
    ASSERT_TRUE(WaitFor([&] { return *GuestArena::At(0x1000) == 5; }));
    // An atomic store, because the worker is polling the same word from its own thread. The third
    // wait takes this count, so the word is back at 0 at the end.
    std::thread signaller([&] { std::atomic_ref<u64>(*GuestArena::At<u64>(0x2000)).store(1); });
    signaller.join();
    ASSERT_TRUE(WaitFor([&] { return lp->pending_submissions.load() == 0; }));
    EXPECT_EQ(ReadPtr(), 9u);
    EXPECT_EQ(*GuestArena::At<u64>(0x2000), 0u);
}

// The child buffer blocks on its first packet. The ring offset then stays at 2, just behind the
// NOP, and moves over the four words of the nested buffer packet once the child is done. The
// child's own words do not count.
TEST_F(ComputeRingTest, NestedBufferWaitHoldsTheReadOffset) {
    const u64 flag = GuestArena::Base + 0x2000;
    *GuestArena::At(0x2000) = 0;
    Pm4 child;
    child.WaitMemEqual(flag, 1).WriteData(GuestArena::Base + 0x1000, {9});
    const auto child_span = child.Place(0x9000);
    Pm4 ring;
    ring.Op(0x10, {0}).IndirectBuffer(u64(child_span.data()), u32(child_span.size()));
    EXPECT_FALSE(Run(ring.Place(RingOffset), 5));
    EXPECT_EQ(ReadPtr(), 2u);
    *GuestArena::At(0x2000) = 1;
    EXPECT_TRUE(StepTask(3));
    EXPECT_EQ(ReadPtr(), 6u);
    EXPECT_EQ(*GuestArena::At(0x1000), 9u);
}

TEST_F(ComputeRingTest, ReleaseMemRaisesThePipeInterrupt) {
    const u64 dest = GuestArena::Base + 0x1000;
    // The first pair, 2 and 2, writes the full 64-bit value and raises the interrupt of the
    // queue's pipe.
    ASSERT_TRUE(Run(Pm4{}.ReleaseMem(dest, 2, 2, 0x0000000B0000000Aull).Place(RingOffset)));
    EXPECT_EQ(*GuestArena::At<u64>(0x1000), 0x0000000B0000000Aull);
    EXPECT_EQ(irqs[InterruptId(3)], 1u);
    // A GDS copy without a renderer is skipped; the interrupt still comes.
    ASSERT_TRUE(Run(Pm4{}.ReleaseMem(dest, 5, 3, 1u << 16 | 0x20).Place(RingOffset)));
    EXPECT_EQ(irqs[InterruptId(3)], 2u);
    lp->rasterizer = &raster;
    // The data word splits into a GDS offset of 0x20 and a count of 2 dwords, hence a copy of 8
    // bytes. With an interrupt argument of 0 the counter stays at 2.
    ASSERT_TRUE(Run(Pm4{}.ReleaseMem(dest, 5, 0, 2u << 16 | 0x20).Place(RingOffset)));
    EXPECT_EQ(std::count(raster.log.begin(), raster.log.end(),
                         fmt::format("CopyBuffer {:#x} 0x20 8 false true", dest)),
              1);
    EXPECT_EQ(irqs[InterruptId(3)], 2u);
}

TEST_F(ComputeRingTest, ShaderRegistersOfTheQueue) {
    const u64 hash = lp->reg_hash;
    Pm4 block;
    // Seventeen words follow the header: the register offset and sixteen values. Offset 0x240
    // lands at word 0x40 of the queue's compute program, so that block starts at 0x200.
    block.words.push_back(Pm4::Header(0x76, 17));
    block.words.push_back(0x240);
    for (u32 i = 0; i < 16; ++i) {
        block.words.push_back(0x100 + i);
    }
    ASSERT_TRUE(Run(block.Place(RingOffset)));
    const auto* cs = reinterpret_cast<const u32*>(&lp->gpu_queues[vqid].compute_program);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(cs[0x40 + i], 0x100 + i);
    }
    // These registers belong to the queue, so neither the shared register array nor its hash may
    // change.
    EXPECT_EQ(lp->reg_hash, hash);
    EXPECT_EQ(lp->regs.reg_array[0x2C00 + 0x240], 0u);

    Pm4 other;
    // Offset 0x180 lies below the compute block and goes to the shared registers: 0x2C00 + 0x180
    // is 0x2D80. The hash must then move on over the whole packet, header included, starting from
    // the old hash mixed with the constant.
    other.Op(0x76, {0x180, 0xAB, 0xCD});
    const auto words = other.Place(RingOffset);
    ASSERT_TRUE(Run(words));
    EXPECT_EQ(lp->regs.reg_array[0x2D80], 0xABu);
    EXPECT_EQ(lp->regs.reg_array[0x2D81], 0xCDu);
    EXPECT_EQ(lp->reg_hash, HashPacketWords(hash ^ 0xA5C0A5C0A5C0ull, words.data(), words.size()));
    ASSERT_TRUE(Run(Pm4{}.Op(0x78, {3u << 16 | 0x12}).Place(RingOffset)));
}

// Waits that may never end are reported once each, after two seconds.
TEST_F(ComputeRingTest, EndlessWaitsAreReportedOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the 40-bit semaphore address cannot name the sanitizer build's arena";
#endif
    const u64 sema = GuestArena::Base + 0x2000;
    *GuestArena::At<u64>(0x2000) = 0;
    Pm4 wait;
    // Register 0xC042 holds 0, as the expected message states, so the masked comparison with 5
    // fails at each step.
    wait.Op(0x3C, {3, 0xC042, 0, 5, 0xFF, 10}); // register 0xC042 == 5, never
    Liverpool::Task compute_wait = lp->ProcessCompute<false>(wait.Place(RingOffset), vqid - 1);
    Pm4 semaphore;
    semaphore.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema) & 0xFF});
    Liverpool::Task gfx_wait = lp->ProcessGraphics(semaphore.Place(0x8000), {}, -1);
    Pm4 constant;
    // The first packet raises the constant engine's count to 1. The second waits for the draw
    // engine, whose count stays at 0, which leaves the difference at 1.
    constant.Op(0x84, {0}).Op(0x88, {1}); // the draw engine never counts
    Liverpool::Task ce_wait = lp->ProcessCeUpdate(constant.Place(0x9000));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // All three waits are stepped side by side for slightly longer than the two-second limit, so
    // each has to report within this loop.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds{2100}) {
        ASSERT_FALSE(compute_wait.Step());
        ASSERT_FALSE(gfx_wait.Step());
        ASSERT_FALSE(ce_wait.Step());
        std::this_thread::yield();
    }
    // A hundred further steps past the limit would bring out any report that repeats.
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(compute_wait.Step());
        ASSERT_FALSE(gfx_wait.Step());
        ASSERT_FALSE(ce_wait.Step());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string compute_line = "Liverpool: ASC[1] WaitRegMem unmet for 2 s: register "
                                     "0xc042, function 3, ref 0x5, mask 0xff, value 0\n";
    const std::string gfx_line =
        fmt::format("Liverpool: GFX MemSemaphore at {:#x} still 0 after 2 s\n", sema);
    const std::string ce_line = "Liverpool: CE WaitOnDeCounterDiff unmet for 2 s: ce 1, de 0, "
                                "diff 1\n";
    // Equal length together with the three searches below proves that each line was printed once
    // and that nothing else was.
    EXPECT_EQ(out.size(), compute_line.size() + gfx_line.size() + ce_line.size()) << out;
    EXPECT_NE(out.find(ce_line), std::string::npos) << out;
    EXPECT_NE(out.find(compute_line), std::string::npos) << out;
    EXPECT_NE(out.find(gfx_line), std::string::npos) << out;
    EXPECT_EQ(ReadPtr(), 0u);
}

using ComputeRingDeathTest = ComputeRingTest;

TEST_F(ComputeRingDeathTest, UndefinedPacketsStop) {
    // The threadsafe style starts the test program again for each death check instead of
    // continuing in a bare fork, which matters in a process that may have other threads. The
    // fixture is therefore set up anew in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Run(Pm4{}.Raw({0x00000000}).Place(RingOffset)), ::testing::ExitedWithCode(23),
                "Invalid PM4 type 0");
    // Opcode 0x47 is refused on a compute ring; the release packet is what writes and interrupts
    // there.
    EXPECT_EXIT(Run(Pm4{}.Eop(GuestArena::Base, 1, 0).Place(RingOffset)),
                ::testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0x47 with count 5");
    EXPECT_EXIT(Run(Pm4{}.Op(0x3C, {1u << 8, 0, 0, 0, 0, 0}).Place(RingOffset)),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(Run(Pm4{}.ReleaseMem(GuestArena::Base, 0, 0).Place(RingOffset)),
                ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(Run(Pm4{}.ReleaseMem(GuestArena::Base, 1, 1).Place(RingOffset)),
                ::testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace AmdGpu::Testing
