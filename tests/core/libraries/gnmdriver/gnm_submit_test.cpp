// Submission: argument checks, the initialisation sequence once per frame,
// the submission lock and its generations, workloads and compute rings.
#include <chrono>
#include <future>
#include <thread>

#include "core/libraries/gnmdriver/pm4_init_sequences.h"
#include "gnm_test_processor.h"

namespace {

using namespace GnmTest;
using namespace std::chrono_literals;

constexpr u32 InitDwords = 117; // the sequence of SDK versions before 2.00

// words owns the storage; addrs and sizes are the parallel arrays the driver takes. Sizes are in
// bytes and only claimed: each buffer really holds one word, so a processor that reads the words
// must not be given these.
struct Buffers {
    std::vector<std::vector<u32>> words;
    std::vector<const u32*> addrs;
    std::vector<u32> sizes;

    explicit Buffers(std::vector<u32> byte_sizes) : sizes(std::move(byte_sizes)) {
        // Growing words moves the inner vectors without moving their heap storage, so the
        // addresses already in addrs stay valid.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // The recording processor reads no words.
            words.emplace_back(1, 0xC0001000u);
            addrs.push_back(words.back().data());
        }
    }
    s32 Submit() {
        // Non-null arrays also for no buffers.
        static const u32* const no_addr = nullptr;
        static const u32 no_size = 0;
        return sceGnmSubmitCommandBuffers(
            u32(sizes.size()), sizes.empty() ? &no_addr : addrs.data(),
            sizes.empty() ? &no_size : sizes.data(), nullptr, nullptr);
    }
};

using SubmitTest = DriverTest;

// A size is divided by four and the remainder dropped: 10 bytes give 2 dwords, as 8 do. The
// sequence goes out before the frame's first buffer, so two buffers make three entries.
TEST_F(SubmitTest, SizesBecomeDwordsAfterTheInitSequence) {
    Buffers b{{10, 8}};
    ASSERT_EQ(b.Submit(), 0);
    const auto taken = cp.Taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].dcb_dwords, InitDwords);
    EXPECT_EQ(taken[0].ccb_dwords, 0u);
    EXPECT_EQ(taken[1].dcb, b.addrs[0]);
    EXPECT_EQ(taken[1].dcb_dwords, 2u);
    EXPECT_EQ(taken[2].dcb_dwords, 2u);
}

// One bad size refuses the whole call: the two good buffers before the zero are not submitted
// either. The largest accepted size, 0x3FFFFC bytes, is 0xFFFFF dwords; one byte more is refused
// although it would round down to the same count.
TEST_F(SubmitTest, RefusedBuffersSubmitNothing) {
    struct Case {
        std::vector<u32> sizes;
        s32 result;
    };
    const Case cases[] = {
        {{0x3FFFFC}, 0},
        {{0x3FFFFD}, ErrorSubmitArgs},
        {{16, 16, 0, 16}, ErrorSubmitArgs},
        {{16, 0xFFFFFFFF}, ErrorSubmitArgs},
    };
    for (const Case& c : cases) {
        // Resetting makes the initialisation sequence due again, hence one entry more than there
        // are buffers.
        ResetDriverState();
        Buffers b{c.sizes};
        EXPECT_EQ(b.Submit(), c.result);
        EXPECT_EQ(cp.Taken().size(), c.result == 0 ? c.sizes.size() + 1 : 0u);
    }
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, nullptr, nullptr, nullptr), ErrorSubmitArgs);
    Buffers b{{16}};
    const u32 ccb_size = 16;
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, b.addrs.data(), b.sizes.data(), nullptr, &ccb_size),
              ErrorSubmitArgs);
    const u32 big = 0x3FFFFD;
    const u32* ccb = b.addrs[0];
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, b.addrs.data(), b.sizes.data(), &ccb, &big),
              ErrorSubmitArgs);
    // Refused calls do not even send the initialisation sequence, which is still due here.
    EXPECT_TRUE(cp.Taken().empty());
}

TEST_F(SubmitTest, ConstantBuffersTravelWithTheirDrawBuffers) {
    Buffers b{{16}};
    const u32 ccb_words[3]{};
    const u32* ccb = ccb_words;
    const u32 ccb_size = 12;
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, b.addrs.data(), b.sizes.data(), &ccb, &ccb_size), 0);
    // With a null size array the constant buffer counts as empty: 0 dwords, where the call before
    // turned 12 bytes into 3.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, b.addrs.data(), b.sizes.data(), &ccb, nullptr), 0);
    const auto taken = cp.Taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[1].ccb, ccb_words);
    EXPECT_EQ(taken[1].ccb_dwords, 3u);
    EXPECT_EQ(taken[2].ccb_dwords, 0u);
}

// Versions on both sides of each boundary are tested. An empty submission still sends the
// sequence, but just the first of a frame does, until sceGnmSubmitDone makes it due again.
TEST_F(SubmitTest, InitSequenceBySdkVersionOncePerFrame) {
    const struct {
        u32 sdk;
        std::span<const u32> expected;
    } cases[] = {
        {0x1FFFFFF, Libraries::GnmDriver::InitSequence},
        {0x2000000, Libraries::GnmDriver::InitSequence200},
        {0x3FFFFFF, Libraries::GnmDriver::InitSequence200},
        {0x4000000, Libraries::GnmDriver::InitSequence350},
    };
    for (const auto& c : cases) {
        ResetDriverState();
        SetSdkVersion(c.sdk);
        Buffers none{{}};
        ASSERT_EQ(none.Submit(), 0);
        ASSERT_EQ(none.Submit(), 0);
        auto taken = cp.Taken();
        ASSERT_EQ(taken.size(), 1u) << std::hex << c.sdk;
        EXPECT_EQ(taken[0].dcb, c.expected.data());
        EXPECT_EQ(taken[0].dcb_dwords, c.expected.size());
        ASSERT_EQ(sceGnmSubmitDone(), 0);
        ASSERT_EQ(none.Submit(), 0);
        EXPECT_EQ(cp.Taken().size(), 1u);
    }
}

// The lock is tied to a generation. The initialisation sequence and one buffer make generation 2,
// so a notice with 1 retired leaves submissions locked and a notice with 2 retired lets them
// through.
TEST_F(SubmitTest, BusyFrameBlocksTheNextSubmitUntilItsWorkRetires) {
    Buffers b{{16}};
    ASSERT_EQ(b.Submit(), 0);
    cp.idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(cp.done.load(), 1u);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    const u64 generation = cp.submitted.load();

    // Submit blocks while locked, so it runs on its own thread. next is destroyed before b, and
    // its destructor waits for the thread, so the lambda's reference stays valid.
    auto next = std::async(std::launch::async, [&b] { return b.Submit(); });
    // A notice computed before the frame's work was queued leaves the lock.
    cp.retired = generation - 1;
    ResetSubmissionLock(Platform::InterruptId::GpuIdle);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);

    cp.retired = generation;
    cp.idle = true;
    ResetSubmissionLock(Platform::InterruptId::GpuIdle);
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
}

// The processor is idle by default, so ending the frame takes no lock and Submit can run on the
// test's own thread without blocking.
TEST_F(SubmitTest, IdleFrameSetsNoLock) {
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    Buffers b{{16}};
    EXPECT_EQ(b.Submit(), 0);
}

TEST(GnmWorkload, FixedAnswers) {
    u64 workload = 9;
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmBeginWorkload(0, nullptr), 3);
    u32 stream = 0;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(5, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(5, &stream), 0);
    EXPECT_EQ(stream, 1u);
    // A workload is accepted when it is nonzero and its top four bits are clear: both ends of that
    // range return 0, their outer neighbours 2.
    for (const auto& [value, result] : {std::pair<u64, s32>{0, 2},
                                        {1, 0},
                                        {0x0FFFFFFFFFFFFFFFull, 0},
                                        {0x1000000000000000ull, 2}}) {
        EXPECT_EQ(sceGnmEndWorkload(value), result) << value;
    }
}

// Compute rings ----------------------------------------------------------------

struct alignas(256) Ring {
    // Room for the largest ring the tests map. The 256-byte alignment meets the base address
    // check, which 0x10000080 fails in MapChecksInOrder.
    u32 words[1024]{};
};

using ComputeTest = DriverTest;

// The return value is the queue number on success. Mapping zeroes the caller's read pointer (77
// becomes 0), and a freed number is used again first: after unmapping 1 the next map returns 1,
// not 3.
TEST_F(ComputeTest, QueuesAreNumberedFromOneAndReused) {
    Ring ring;
    u32 rptr = 77;
    const u64 base = reinterpret_cast<u64>(ring.words);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &rptr), 1);
    EXPECT_EQ(rptr, 0u);
    EXPECT_EQ(sceGnmMapComputeQueueWithPriority(1, 2, base, 1, &rptr, 3), 2);
    EXPECT_EQ(cp.mapped.size(), 2u);
    EXPECT_EQ(cp.mapped.at(2), (std::pair<u64, u32>{base, 1}));
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
    EXPECT_EQ(cp.mapped.count(1), 0u);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &rptr), 1);
    EXPECT_EQ(cp.mapped.at(1), (std::pair<u64, u32>{base, 1024}));
}

TEST_F(ComputeTest, MapChecksInOrder) {
    Ring ring;
    const u64 base = reinterpret_cast<u64>(ring.words);
    u32 rptr[2]{};
    u32* odd = reinterpret_cast<u32*>(reinterpret_cast<uintptr_t>(rptr) + 2);
    // The first row breaks every check at once and must report the pipe; the others break one
    // argument each.
    const struct {
        u32 pipe, queue;
        u64 base;
        u32 size;
        u32* rptr;
        s32 result;
    } cases[] = {
        {7, 8, 0x10000080, 0, odd, ErrorComputePipe},
        {0, 8, base, 1024, rptr, ErrorComputeQueue},
        {0, 0, 0x10000080, 1024, rptr, ErrorComputeRingBase},
        {0, 0, base, 0, rptr, ErrorComputeRingSize},
        {0, 0, base, 3, rptr, ErrorComputeRingSize},
        {0, 0, base, 1024, odd, ErrorComputeReadPointer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.rptr), c.result);
    }
}

// A doorbell gives the dword offset up to which the ring is written, and the driver submits from
// the previous offset to there. An equal offset submits nothing, a smaller one wraps: from 900 to
// 100 goes out as 1024 - 900 = 124 dwords, then 100 from the start. From 256 to 0 needs just the
// first part, 768 dwords. The steps share one queue, so their order matters.
TEST_F(ComputeTest, DoorbellsSubmitWhatWasWrittenWithWrapAround) {
    Ring ring;
    u32 rptr = 0;
    const u32 vqid =
        u32(sceGnmMapComputeQueue(0, 0, reinterpret_cast<u64>(ring.words), 1024, &rptr));
    ASSERT_EQ(vqid, 1u);
    const auto span = [&ring](const Submission& s) {
        return std::pair<std::ptrdiff_t, std::size_t>{s.dcb - ring.words, s.dcb_dwords};
    };
    using Span = std::pair<std::ptrdiff_t, std::size_t>;
    const struct {
        u32 doorbell;
        std::vector<Span> expected;
    } steps[] = {
        {256, {{0, 256}}},
        {256, {}},
        {0, {{256, 768}}},
        {900, {{0, 900}}},
        {100, {{900, 124}, {0, 100}}},
    };
    for (const auto& step : steps) {
        sceGnmDingDongForWorkload(vqid, step.doorbell, 0);
        std::vector<Span> got;
        for (const Submission& s : cp.Taken()) {
            EXPECT_EQ(s.vqid, vqid);
            got.push_back(span(s));
        }
        EXPECT_EQ(got, step.expected) << "doorbell " << step.doorbell;
    }
}

TEST_F(ComputeTest, BadQueuesAndOffsetsAreRefused) {
    Ring ring;
    u32 rptr = 0;
    const u64 base = reinterpret_cast<u64>(ring.words);
    sceGnmDingDong(0, 5);
    sceGnmDingDong(3, 5);  // never mapped
    sceGnmDingDong(57, 5); // past the last queue
    EXPECT_EQ(sceGnmUnmapComputeQueue(57), 0);
    for (u32 i = 1; i <= MaxComputeQueues; ++i) {
        ASSERT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &rptr), s32(i));
    }
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &rptr), ErrorComputeNoQueue);
    sceGnmDingDong(1, 1025); // beyond the ring
    EXPECT_TRUE(cp.Taken().empty());
    // A queue mapped again starts at the ring's beginning.
    sceGnmDingDong(2, 10);
    EXPECT_EQ(sceGnmUnmapComputeQueue(2), 0);
    sceGnmDingDong(2, 20); // unmapped
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &rptr), 2);
    cp.Taken();
    // Had the old offset 10 survived, 4 would read as a wrap and give two submissions, 1014 dwords
    // from 10 and 4 from 0.
    sceGnmDingDong(2, 4);
    const auto taken = cp.Taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].dcb, ring.words);
    EXPECT_EQ(taken[0].dcb_dwords, 4u);
}

} // namespace
