// Flip requests: the rewrite of the prepare-flip packet for every kind, the
// request entry, and the refusals that would otherwise corrupt memory.
#include <array>

#include "gnm_test_processor.h"

namespace {

using namespace GnmTest;

// Rewrites 64-dword flip requests in place, directly and through the two submit entries, against a
// fake video output. The fixture installs the fake as the flip target, which answers for the port
// and supplies the label address that goes into the rewritten words. Accepted flips, submitted
// buffers and leftover filler words together show how far each call got before it succeeded or was
// refused.
constexpr u32 Header = 0xC03E1000;
constexpr u32 Filler = 0xDEADBEEF;
constexpr u32 NoPort = 0x8029000B;

// Target takes these functions without an object, so the flip list is static too and outlives a
// test; SetUp has to clear it.
struct FakeVideoOut {
    static inline std::vector<u32> flips;
    static s32 Submit(s32 handle, u32 index, u32, s64, void**) {
        if (handle != 1) {
            return s32(NoPort);
        }
        flips.push_back(index);
        return 0;
    }
    // Buffer i has its label at 0x2000 + 8 * i, hence 0x2018 for buffer 3 and 0x2010 for buffer 2
    // in the tests below.
    static s32 Labels(s32, u64* labels) {
        *labels = 0x2000;
        return 16;
    }
};
constexpr FlipTarget Target{FakeVideoOut::Submit, FakeVideoOut::Labels};

class FlipTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        SetFlipTarget(&Target);
        FakeVideoOut::flips.clear();
    }
    void TearDown() override {
        SetFlipTarget(nullptr);
        DriverTest::TearDown();
    }

    // A request of the given words (dword 0 onward) in a 64-dword packet.
    static std::array<u32, 64> Packet(std::initializer_list<u32> head) {
        std::array<u32, 64> p;
        // Filling comes first, since the array starts uninitialised and the head must overwrite
        // the filler, not the reverse.
        p.fill(Filler);
        std::copy(head.begin(), head.end(), p.begin());
        return p;
    }
};

// A rewrite must still span exactly 64 dwords, or parsing would continue out of step. In the first
// case the label write takes dwords 0 to 4 and the header 0xC0391000 covers 0x39 + 2 = 59 more,
// ending at 64. In the second, 0x34 + 2 = 54 ends at dword 59, leaving five for the write of 7 to
// the requested address.
TEST_F(FlipTest, RewritesEveryKind) {
    const struct {
        std::initializer_list<u32> request;
        u32 buffer;
        std::vector<std::pair<u32, u32>> expected; // dword, value
        u32 first_untouched;
    } cases[] = {
        {{Header, 0x68750777},
         0,
         {{0, 0xC0033700},
          {1, 0x500},
          {2, 0x2000},
          {3, 0},
          {4, 1},
          {5, 0xC0391000},
          {6, 0x68750776}},
         7},
        {{Header, 0x68750778, 0x1000, 0, 7},
         3,
         {{2, 0x2018},
          {3, 0},
          {5, 0xC0341000},
          {59, 0xC0033700},
          {60, 0x500},
          {61, 0x1000},
          {62, 0},
          {63, 7}},
         7},
        {{Header, 0x68750780, 0, 0, 0, 0x28, 0x1},
         0,
         {{5, 0xC0331000},
          {58, 0xC0044700},
          {59, 0x1528},
          {60, 0},
          {61, 0x01000000},
          {62, 0},
          {63, 0}},
         7},
        {{Header, 0x68750781, 0x1003, 0x12345, 9, 0x28, 0},
         0,
         {{58, 0xC0044700}, {59, 0x528}, {60, 0x1000}, {61, 0x22002345}, {62, 9}, {63, 0}},
         7},
    };
    for (const auto& c : cases) {
        auto p = Packet(c.request);
        ASSERT_EQ(PatchFlipRequest(p.data(), 64, 1, c.buffer, 1, 0), 0);
        // In the last case 0x1003 loses its low two bits to become 0x1000, and 0x12345 keeps only
        // its low 16 bits, giving 0x22002345.
        for (const auto& [dword, value] : c.expected) {
            EXPECT_EQ(p[dword], value) << "dword " << dword;
        }
        // Dword 7 lies in the body of the skipped packet, so the rewrite has no need to clear it.
        EXPECT_EQ(p[c.first_untouched], Filler);
    }
    EXPECT_EQ(FakeVideoOut::flips, (std::vector<u32>{0, 3, 0, 0}));
}

TEST_F(FlipTest, RefusalsLeaveThePacketAlone) {
    // No port: the video-out answer, unchanged packet.
    auto p = Packet({Header, 0x68750777});
    const auto before = p;
    EXPECT_EQ(PatchFlipRequest(p.data(), 64, 2, 0, 1, 0), s32(NoPort));
    EXPECT_EQ(p, before);
    // A kind outside the table would run its filler as packets.
    auto unknown = Packet({Header, 0x12345678});
    const auto unknown_before = unknown;
    // Port 1 would accept the flip, so the empty list below shows that the kind is checked before
    // a flip is submitted.
    EXPECT_EQ(PatchFlipRequest(unknown.data(), 64, 1, 0, 1, 0), ErrorSubmitArgs);
    EXPECT_EQ(unknown, unknown_before);
    EXPECT_TRUE(FakeVideoOut::flips.empty());
}

TEST_F(FlipTest, SubmitAndFlipPatchesTheLastBuffer) {
    std::vector<u32> first(4, 0xC0001000);
    std::vector<u32> last(80, 0xC0001000);
    // The request occupies the last 64 dwords of the last buffer: 320 bytes are 80 dwords, so it
    // starts at 80 - 64 = 16.
    std::copy_n(Packet({Header, 0x68750777}).begin(), 64, last.begin() + 16);
    u32* addrs[] = {first.data(), last.data()};
    const u32 sizes[] = {16, 320};
    ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, addrs, sizes, nullptr, nullptr, 1, 2, 1, 0), 0);
    EXPECT_EQ(last[16], 0xC0033700u);
    EXPECT_EQ(last[18], 0x2010u);
    const auto taken = cp.Taken();
    ASSERT_EQ(taken.size(), 3u); // init sequence, then both buffers
    EXPECT_EQ(taken[2].dcb, last.data());
    EXPECT_EQ(taken[2].dcb_dwords, 80u);
    // The packet was consumed; a port error submits nothing.
    std::copy_n(Packet({Header, 0x68750777}).begin(), 64, last.begin() + 16);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, addrs, sizes, nullptr, nullptr, 5, 2, 1, 0),
              s32(NoPort));
    EXPECT_TRUE(cp.Taken().empty());
}

TEST_F(FlipTest, SubmitAndFlipRefusesBuffersWithoutRoomForTheRequest) {
    std::vector<u32> words(64, 0xC0001000);
    u32* addrs[] = {words.data()};
    // One dword short of a request. The port is valid, so the refusals come from the arguments
    // alone.
    const u32 short_size[] = {63 * 4};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, addrs, short_size, nullptr, nullptr, 1, 0, 1, 0),
              ErrorSubmitArgs);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, short_size, nullptr, nullptr, 1, 0, 1, 0),
              ErrorSubmitArgs);
    EXPECT_EQ(
        sceGnmSubmitAndFlipCommandBuffers(1, nullptr, short_size, nullptr, nullptr, 1, 0, 1, 0),
        ErrorSubmitArgs);
    EXPECT_EQ(words[0], 0xC0001000u);
    EXPECT_TRUE(cp.Taken().empty());
    EXPECT_TRUE(FakeVideoOut::flips.empty());
}

TEST_F(FlipTest, RequestFlipSubmitsSixtyFourDwordsAndEndsTheFrame) {
    std::array<u32, 64> buffer;
    buffer.fill(Filler);
    EXPECT_EQ(sceGnmRequestFlipAndSubmitDone(buffer.data(), 0xFF, 1, 0, 1, 0),
              ErrorRequestBufferSize);
    EXPECT_EQ(buffer[0], Filler);
    // With the processor busy, the lock taken at the end of the frame stays held until the idle
    // notice below.
    cp.idle = false;
    ASSERT_EQ(sceGnmRequestFlipAndSubmitDone(buffer.data(), 0x100, 1, 0, 1, 0), 0);
    EXPECT_EQ(buffer[0], 0xC0033700u);
    EXPECT_EQ(buffer[6], 0x68750776u);
    const auto taken = cp.Taken();
    ASSERT_EQ(taken.size(), 1u); // no init sequence here
    EXPECT_EQ(taken[0].dcb_dwords, 64u);
    EXPECT_EQ(cp.done.load(), 1u);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    // No generation was recorded: the next idle notice releases the lock.
    ResetSubmissionLock(Platform::InterruptId::GpuIdle);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
}

TEST_F(FlipTest, RequestFlipOnAMissingPortChangesNothingElse) {
    std::array<u32, 64> buffer;
    buffer.fill(Filler);
    EXPECT_EQ(sceGnmRequestFlipAndSubmitDone(buffer.data(), 0x100, 9, 0, 1, 0), s32(NoPort));
    // The entry has already written its own header and kind when the port refuses; the filler in
    // dword 2 shows that no rewrite followed.
    EXPECT_EQ(buffer[0], 0xC03E1000u);
    EXPECT_EQ(buffer[1], 0x68750777u);
    EXPECT_EQ(buffer[2], Filler);
    EXPECT_TRUE(cp.Taken().empty());
    EXPECT_EQ(cp.done.load(), 0u);
}

} // namespace
