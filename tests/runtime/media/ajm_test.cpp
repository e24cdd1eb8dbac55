// Audio decoding jobs and MP3 frames. The MP3 stream is made by the ffmpeg
// tool at build time (three frames of a 1 kHz sine); the tool's own decode
// of it is the reference PCM.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/media/ajm.h"
#include "runtime/media/atrac9.h"
#include "runtime/media/mp3.h"
#include "runtime/switches.h"
#include "tests/runtime/media/media_fixture.h"

namespace {

// Turns an error code written in hex, such as 0x80930011, into the value the int32_t entry points
// return.
constexpr auto E = runtime_error;

using MediaTest::ReadFile;

// Looks the function up by name in the module's export table. F is supplied by the caller, so the
// alias used has to agree with the real signature of the named export.
template <typename F>
F Entry(const char* name) {
    return RuntimeTest::Export<F>(runtime_ajm_exports, runtime_ajm_export_count, name);
}

using InitializeFn = int32_t (*)(int64_t, uint32_t*);
using FinalizeFn = int32_t (*)(uint32_t);
using RegisterFn = int32_t (*)(uint32_t, uint32_t, int64_t);
using UnregisterFn = int32_t (*)(uint32_t, uint32_t);
using CreateFn = int32_t (*)(uint32_t, uint32_t, uint64_t, uint32_t*);
using DestroyFn = int32_t (*)(uint32_t, uint32_t);
using CodecFn = uint32_t (*)(uint32_t);
using ControlFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t);
using RunFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t);
using SplitFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, const void*, uint32_t, const void*,
                             uint32_t, uint64_t, uint64_t, uint64_t);
using InlineFn = uint8_t* (*)(uint8_t*, const void*, uint64_t, void**);
using StartFn = int32_t (*)(uint32_t, uint8_t*, uint64_t, int32_t, void*, uint32_t*);
using WaitFn = int32_t (*)(uint32_t, uint32_t);
using ParseFn = int32_t (*)(const uint8_t*, uint64_t, int32_t, runtime_mp3_info*);

// Job builders take buffer addresses as plain integers and the job runs only when the batch is
// started, so the buffer behind p must stay alive and unmoved until then.
uint64_t A(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Job flag bits, distinct from the instance creation flags further down. Run combines bits 11, 12,
// 45 and 47, which is the 0xa00000001800 seen in the TraceLines test.
constexpr uint64_t kRepeat = 1ull << 12;
constexpr uint64_t kReset = 1ull << 13;
constexpr uint64_t kConfig = 1ull << 14;
constexpr uint64_t kCodecInfo = 1ull << 11;
constexpr uint64_t kGapless = 1ull << 45;
constexpr uint64_t kStream = 1ull << 47;

// Sideband with every block a run job can ask for, in their fixed order.
struct Sideband {
    // The two leading words come without any flag: MalformedSecondJob asks for none and still
    // reads its result here. The blocks after them are packed, so leaving a flag out moves the
    // later ones forward, as FormatBlock relies on.
    int32_t result;
    int32_t internal;
    uint32_t consumed, written;
    uint64_t output;
    uint32_t to_output;
    uint16_t skip_left, dropped;
    uint32_t frames, zero;
    uint8_t codec_info[16];
};
// The struct is laid over raw bytes, so padding would shift its fields. The sum is 8 for the two
// results, 16 up to output, 8 up to dropped, 8 for the frame count and 16 for the codec
// information.
static_assert(sizeof(Sideband) == 56);

// Gives each test a fresh context in ctx. Instance registers a codec and creates an instance of
// it; Run and Control each build a batch of one job and hand it to Start, which submits it and
// waits.
class Ajm : public ::testing::Test {
protected:
    void SetUp() override {
        // Module state is global, so it is cleared first. EntryErrors depends on this: it counts
        // contexts up to the limit and expects exact instance ids.
        runtime_ajm_reset();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // invalid ctx.
        ASSERT_EQ(Entry<InitializeFn>("sceAjmInitialize")(0, &ctx), 0);
    }
    void TearDown() override { runtime_ajm_reset(); }

    uint32_t Instance(uint32_t codec, uint64_t flags) {
        // The result is ignored on purpose: a test that creates several instances of one codec
        // registers it again, and the second call returns 0x80930009.
        Entry<RegisterFn>("sceAjmModuleRegister")(ctx, codec, 0);
        uint32_t id = 0;
        EXPECT_EQ(Entry<CreateFn>("sceAjmInstanceCreate")(ctx, codec, flags, &id), 0);
        return id;
    }

    // Submits the bytes from the start of batch up to pos, the end pointer returned by the last
    // job builder. The start result goes back to the caller, so tests can expect a refusal.
    int32_t Start(std::vector<uint8_t>& batch, uint8_t* pos, void* error = nullptr) {
        uint32_t id = 0;
        const int32_t r = Entry<StartFn>("sceAjmBatchStartBuffer")(
            ctx, batch.data(), static_cast<uint64_t>(pos - batch.data()), 0, error, &id);
        // A refused batch leaves id unwritten, so there is nothing to wait for.
        if (r == 0) {
            EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(ctx, id), 0);
        }
        return r;
    }

    // One run job over the whole input.
    Sideband Run(uint32_t instance, uint64_t flags, const std::vector<uint8_t>& in,
                 std::vector<uint8_t>& out) {
        std::vector<uint8_t> batch(256);
        Sideband sb;
        // The fill makes a field the job leaves unwritten show up as 0xEE bytes instead of a
        // plausible zero.
        std::memset(&sb, 0xEE, sizeof sb);
        uint8_t* end = Entry<RunFn>("sceAjmBatchJobRunBufferRa")(
            batch.data(), instance, flags | kStream | kGapless | kRepeat | kCodecInfo, A(in.data()),
            in.size(), A(out.data()), out.size(), A(&sb), sizeof sb, 0);
        EXPECT_EQ(Start(batch, end), 0);
        return sb;
    }

    // Returns the job's own result. A refused control block shows up here, for example as 0x4,
    // while the batch itself still starts with 0.
    int32_t Control(uint32_t instance, uint64_t flags, const void* control, uint32_t size) {
        std::vector<uint8_t> batch(256);
        Sideband sb{};
        uint8_t* end = Entry<ControlFn>("sceAjmBatchJobControlBufferRa")(
            batch.data(), instance, flags, A(control), size, A(&sb), 24, 0);
        EXPECT_EQ(Start(batch, end), 0);
        return sb.result;
    }

    // Set by SetUp. TraceLines replaces it after resetting the module, because the helpers above
    // read it.
    uint32_t ctx = 0;
};

// Instance creation flags: 16-bit output, two channels allowed.
constexpr uint64_t kS16 = 1 | 2 << 3;

// Copies rather than casts, so neither the alignment of the byte buffer nor aliasing matters.
// bytes must hold at least count * 2 bytes, in host byte order.
std::vector<int16_t> AsS16(const std::vector<uint8_t>& bytes, std::size_t count) {
    std::vector<int16_t> v(count);
    std::memcpy(v.data(), bytes.data(), count * 2);
    return v;
}

// Every sample within 1 LSB of the reference, from reference index `from`.
void ExpectNear(const std::vector<int16_t>& got, const std::vector<int16_t>& ref,
                std::size_t from) {
    // Keeps the loop inside ref. A fatal assertion in a helper leaves only the helper, and the
    // calling test carries on.
    ASSERT_LE(from + got.size(), ref.size());
    // Collecting the largest difference gives one failure with the worst value instead of one for
    // each bad sample. The subtraction is done in int, so opposite extremes don't overflow.
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - ref[from + i]));
    }
    EXPECT_LE(worst, 1);
}

TEST(Mp3Parse, HeaderTable) {
    struct Case {
        uint8_t header[4];
        bool layer3_only;
        int result;
        uint32_t frame_size, channels, samples, bit_rate, sample_rate;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, true, 0, 417, 2, 1152, 128000, 44100},
        {{0xFF, 0xFB, 0x92, 0xC4}, true, 0, 418, 1, 1152, 128000, 44100}, // padding, mono
        {{0xFF, 0xF3, 0x90, 0x00}, true, 0, 261, 2, 576, 80000, 22050},   // MPEG-2
        {{0xFF, 0xE3, 0x88, 0x00}, true, 0, 576, 2, 576, 64000, 8000},    // MPEG-2.5
        {{0xFF, 0xE3, 0x90, 0x00}, true, -1, 0, 0, 0, 0, 0},              // 2.5, index 9
        {{0xFF, 0xFD, 0x90, 0x64}, true, -1, 0, 0, 0, 0, 0},              // Layer II
        {{0xFF, 0xFD, 0x90, 0x64}, false, 0, 417, 2, 1152, 128000, 44100},
        {{0xFF, 0xFB, 0x9C, 0x64}, true, -1, 0, 0, 0, 0, 0}, // rate index 3
        {{0xFF, 0xEB, 0x90, 0x64}, true, -1, 0, 0, 0, 0, 0}, // reserved version
        {{0xFE, 0xFB, 0x90, 0x64}, true, -1, 0, 0, 0, 0, 0}, // no frame sync
    };
    for (const Case& c : cases) {
        runtime_mp3_info info;
        // With the fill, a field that a successful parse forgets to set can't match by chance, not
        // even tag_kind, which is expected to be 0.
        std::memset(&info, 0xAB, sizeof info);
        const int r = runtime_mp3_parse(c.header, 4, false, c.layer3_only, &info);
        EXPECT_EQ(r, c.result) << std::hex << int(c.header[1]) << int(c.header[2]);
        if (r == 0) {
            EXPECT_EQ(info.frame_size, c.frame_size);
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.samples, c.samples);
            EXPECT_EQ(info.bit_rate, c.bit_rate);
            EXPECT_EQ(info.sample_rate, c.sample_rate);
            EXPECT_EQ(info.tag_kind, 0u);
        }
    }
    runtime_mp3_info info;
    // Three bytes can't hold the four-byte header, and a null pointer is refused even when the
    // length claims four.
    EXPECT_EQ(runtime_mp3_parse(cases[0].header, 3, false, true, &info), -1);
    EXPECT_EQ(runtime_mp3_parse(nullptr, 4, false, true, &info), -1);
}

// The frame sizes of the encoder's stream add up to the file.
TEST(Mp3Parse, WalksEncodedStream) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    std::size_t at = 0;
    int frames = 0;
    while (at < mp3.size()) {
        runtime_mp3_info info;
        // Passes only the bytes that remain. The assertion has to be fatal, since frame_size means
        // nothing after a failed parse and the loop might not advance.
        ASSERT_EQ(runtime_mp3_parse(mp3.data() + at, mp3.size() - at, true, true, &info), 0);
        EXPECT_EQ(info.tag_kind, 0u);
        at += info.frame_size;
        ++frames;
    }
    // An oversized last frame would also end the loop, with at beyond the end, so equality is what
    // shows that the sizes fit exactly.
    EXPECT_EQ(at, mp3.size());
    EXPECT_EQ(frames, 3);
}

// A frame without audio (side information all zero) carrying a tag right
// after the side information.
std::vector<uint8_t> TagFrame(const uint8_t header[4]) {
    // The parser supplies the frame length, so the buffer is as long as the header says: 417 bytes
    // for FF FB 90 64.
    runtime_mp3_info info;
    EXPECT_EQ(runtime_mp3_parse(header, 4, false, false, &info), 0);
    std::vector<uint8_t> f(info.frame_size, 0);
    std::memcpy(f.data(), header, 4);
    return f;
}

TEST(Mp3Parse, InfoAndLameTag) {
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::vector<uint8_t> f = TagFrame(header);
    // The tag begins after the 4 header bytes and the 32 bytes of side information of an MPEG-1
    // stereo frame, at byte 36.
    uint8_t* tag = f.data() + 4 + 32;
    std::memcpy(tag, "Info", 4);
    tag[7] = 1;    // frame count present
    tag[11] = 100; // frame count, big-endian
    // Tag name, flags and frame count take 4 bytes each. With no other optional field flagged, the
    // encoder's part follows directly at 12.
    uint8_t* lame = tag + 12;
    std::memcpy(lame, "LAME", 4);
    // Delay and padding are 12-bit values packed into three bytes: 24 03 E8 splits into 0x240 and
    // 0x3E8.
    lame[21] = 0x24; // delay 576 = 0x240
    lame[22] = 0x03; // padding 1000 = 0x3E8
    lame[23] = 0xE8;
    runtime_mp3_info info;
    ASSERT_EQ(runtime_mp3_parse(f.data(), f.size(), true, true, &info), 0);
    EXPECT_EQ(info.tag_kind, 1u);
    EXPECT_EQ(info.frames, 100u);
    // 2257 = 1152 + 576 + 529: one frame of samples, the encoder delay, and the usual 529-sample
    // delay of an MP3 decoder.
    EXPECT_EQ(info.skip, 2257u);
    // 100 frames * 1152 = 115200 samples, less the 576 of delay and the 1000 of padding.
    EXPECT_EQ(info.total, 113624u);
    // Without the tags flag, and cut short: no tag and no read past the end.
    ASSERT_EQ(runtime_mp3_parse(f.data(), f.size(), false, true, &info), 0);
    EXPECT_EQ(info.skip, 0u);
    // The cuts fall after the header, inside the side information, right after the tag name (40),
    // one byte before the frame count ends at 48, and before the delay bytes at 69 to 71. The
    // header stays valid, so each parse succeeds without a tag.
    for (std::size_t cut : {4u, 20u, 40u, 47u, 60u}) {
        // The copy holds exactly cut bytes, so an overread leaves its allocation instead of
        // quietly landing in the rest of f.
        std::vector<uint8_t> shortened(f.begin(), f.begin() + cut);
        ASSERT_EQ(runtime_mp3_parse(shortened.data(), cut, true, true, &info), 0) << cut;
        EXPECT_EQ(info.skip, 0u) << cut;
    }
}

// The marker's checksum as the format describes it: from 0xFF, shift left
// per data bit and fold in 0x45 when the bit equals the bit shifted out.
uint8_t MarkerSum(const uint8_t* p) {
    // Covers 72 bits, the nine body bytes, highest bit first. For 0xB4 the first bit is 1 and
    // equals the bit shifted out of 0xFF, giving 0xFE ^ 0x45 = 0xBB; the second is 0 against a 1
    // shifted out, so 0xBB only shifts, to 0x76.
    unsigned sum = 0xFF;
    for (int i = 0; i < 72; ++i) {
        const unsigned data = (p[i / 8] >> (7 - i % 8)) & 1;
        const unsigned out = (sum >> 7) & 1;
        sum = ((sum << 1) & 0xFF) ^ (data == out ? 0x45 : 0);
    }
    return static_cast<uint8_t>(sum);
}

TEST(Mp3Parse, VbriFollowedByMarker) {
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0xC4}; // mono: 17 bytes of side info
    std::vector<uint8_t> vbri = TagFrame(header);
    // Byte 21 is where the side information of a mono frame ends: 4 + 17.
    std::memcpy(vbri.data() + 21, "VBRI", 4);
    vbri[21 + 6] = 0x02; // skip 0x0210
    vbri[21 + 7] = 0x10;
    std::vector<uint8_t> marker = TagFrame(header);
    // The marker sits three bytes past the end of the side information, so the parser has to look
    // beyond its first byte.
    uint8_t* m = marker.data() + 21 + 3;
    // The values expected below appear here in big-endian order: 01 00 is the skip of 0x100, and
    // 00 01 E2 40 is the total of 0x1E240.
    const uint8_t body[9] = {0xB4, 0x01, 0x00, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00};
    std::memcpy(m, body, 9);
    // The sum is taken over the body just copied and stored in the tenth byte, so it must come
    // after the copy.
    m[9] = MarkerSum(m);

    runtime_mp3_info info;
    ASSERT_EQ(runtime_mp3_parse(marker.data(), marker.size(), true, true, &info), 0);
    EXPECT_EQ(info.tag_kind, 3u);
    EXPECT_EQ(info.skip, 0x100u);
    EXPECT_EQ(info.total, 0x1E240u);

    ASSERT_EQ(runtime_mp3_parse(vbri.data(), vbri.size(), true, true, &info), 0);
    EXPECT_EQ(info.tag_kind, 2u);
    EXPECT_EQ(info.skip, 0x210u);

    std::vector<uint8_t> both = vbri;
    both.insert(both.end(), marker.begin(), marker.end());
    ASSERT_EQ(runtime_mp3_parse(both.data(), both.size(), true, true, &info), 0);
    // Kind 4 is a VBRI frame with a marker in the frame behind it. The two skips add up, 0x210 +
    // 0x100 = 0x310, and the total comes from the marker.
    EXPECT_EQ(info.tag_kind, 4u);
    EXPECT_EQ(info.skip, 0x310u);
    EXPECT_EQ(info.total, 0x1E240u);

    // m still points into marker, while both holds its own copy, so only the single-frame case
    // changes.
    m[9] ^= 1; // a wrong checksum is no marker
    ASSERT_EQ(runtime_mp3_parse(marker.data(), marker.size(), true, true, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
}

TEST_F(Ajm, Mp3ThreeFrames) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const std::vector<uint8_t> ref_bytes = ReadFile("three.s16");
    const std::vector<int16_t> ref = AsS16(ref_bytes, ref_bytes.size() / 2);
    // Three frames of 1152 mono samples, 3456 in all. This confirms that the reference has nothing
    // trimmed at either end, which the comparisons by index need.
    ASSERT_EQ(ref.size(), 3u * 1152);
    const uint32_t inst = Instance(0, kS16);
    EXPECT_EQ(Entry<CodecFn>("sceAjmInstanceCodecType")(inst), 0u);
    // The 100 spare bytes separate what was decoded from what would fit: written must be 6912, not
    // the buffer size.
    std::vector<uint8_t> out(ref.size() * 2 + 100);
    const Sideband sb = Run(inst, 0, mp3, out);
    // 0x8 is how a repeating job ends once the input holds no further frame. It is a status here,
    // not a failure, as all three frames are out.
    EXPECT_EQ(sb.result, 0x8);
    EXPECT_EQ(sb.internal, 0);
    EXPECT_EQ(sb.frames, 3u);
    EXPECT_EQ(sb.consumed, mp3.size());
    EXPECT_EQ(sb.written, ref.size() * 2);
    // written counts bytes and output counts samples, so here one is twice the other.
    EXPECT_EQ(sb.output, ref.size());
    uint32_t header;
    std::memcpy(&header, sb.codec_info, 4);
    // The last parsed frame's header: the third frame.
    const uint8_t* third = mp3.data() + mp3.size() - 418;
    // The header is returned as a number with its first byte in the top eight bits, so it is
    // rebuilt by shifts rather than compared as raw bytes.
    EXPECT_EQ(header,
              uint32_t{third[0]} << 24 | uint32_t{third[1]} << 16 | third[2] << 8 | third[3]);
    EXPECT_EQ(sb.codec_info[5], 3); // mono
    ExpectNear(AsS16(out, ref.size()), ref, 0);
}

// Three inputs and two outputs of odd sizes give the same samples.
TEST_F(Ajm, Mp3SplitBuffers) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const std::vector<uint8_t> ref_bytes = ReadFile("three.s16");
    const std::vector<int16_t> ref = AsS16(ref_bytes, ref_bytes.size() / 2);
    const uint32_t inst = Instance(0, kS16);
    // One list element as the split job reads it: 16 bytes, with the address first and the size in
    // the next four.
    struct Entry16 {
        uint64_t address;
        uint32_t size, unused;
    };
    // With frames of about 417 bytes, the cut at 100 falls inside the first frame and the one at
    // 800 inside the second, so frames have to be joined across inputs.
    const Entry16 ins[3] = {{A(mp3.data()), 100, 0},
                            {A(mp3.data() + 100), 700, 0},
                            {A(mp3.data() + 800), uint32_t(mp3.size() - 800), 0}};
    // Exactly the 6912 bytes needed. The outputs split it at byte 1001, so sample 500 has its
    // first byte in one buffer and its second in the next.
    std::vector<uint8_t> out(ref.size() * 2);
    // An output without an address holds nothing, whatever its size says.
    const Entry16 outs[3] = {{0, 5000, 0},
                             {A(out.data()), 1001, 0},
                             {A(out.data() + 1001), uint32_t(out.size() - 1001), 0}};
    std::vector<uint8_t> batch(512);
    Sideband sb;
    uint8_t* end = Entry<SplitFn>("sceAjmBatchJobRunSplitBufferRa")(
        batch.data(), inst, kRepeat | kStream | kGapless | kCodecInfo, ins, 3, outs, 3, A(&sb),
        sizeof sb, 0x1234);
    ASSERT_EQ(Start(batch, end), 0);
    EXPECT_EQ(sb.frames, 3u);
    // The address-less entry's 5000 bytes must not count; the two real outputs are filled to the
    // last byte.
    EXPECT_EQ(sb.written, out.size());
    ExpectNear(AsS16(out, ref.size()), ref, 0);
}

TEST_F(Ajm, Mp3GaplessSkipAndTotal) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const std::vector<uint8_t> ref_bytes = ReadFile("three.s16");
    const std::vector<int16_t> ref = AsS16(ref_bytes, ref_bytes.size() / 2);
    const uint32_t inst = Instance(0, kS16);
    const uint32_t gapless[2] = {2000, 1000}; // total 2000, skip 1000
    // The limits are kept in the instance, so they go in before the run they should apply to.
    ASSERT_EQ(Control(inst, kGapless, gapless, sizeof gapless), 0);
    std::vector<uint8_t> out(ref.size() * 2);
    const Sideband sb = Run(inst, 0, mp3, out);
    EXPECT_EQ(sb.result, 0x8);
    EXPECT_EQ(sb.frames, 3u);
    EXPECT_EQ(sb.written, 2000u * 2);
    EXPECT_EQ(sb.to_output, 0u);
    EXPECT_EQ(sb.skip_left, 0u);
    // All three frames are decoded: 1000 samples are skipped in front, 2000 written, and 456 fall
    // beyond the total. Dropped counts both ends, 1000 + 456 = 1456.
    EXPECT_EQ(sb.dropped, 3456 - 2000);
    ExpectNear(AsS16(out, 2000), ref, 1000);

    // A total below what is already out is refused and changes nothing.
    const uint32_t smaller[2] = {1500, 0};
    EXPECT_EQ(Control(inst, kGapless, smaller, sizeof smaller), 0x4);
    std::vector<uint8_t> none;
    // An empty input decodes nothing, so this run merely reads the counters back and shows that
    // the refused block left them alone.
    const Sideband after = Run(inst, 0, none, out);
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.to_output, 0u);
    EXPECT_EQ(after.output, 2000u);
    // A reset (a control job's flag) starts the stream again.
    EXPECT_EQ(Control(inst, kReset, nullptr, 0), 0);
    const Sideband again = Run(inst, 0, mp3, out);
    EXPECT_EQ(again.frames, 3u);
    // The skip of 1000 applies again after the reset but the total of 2000 does not, hence 2456
    // samples. It also shows that the refused block's skip of 0 was not taken over.
    EXPECT_EQ(again.output, 3456u - 1000);
}

// With the loop flag a stream that has output its whole total starts again.
TEST_F(Ajm, Mp3LoopRestartsTheTotal) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const std::vector<uint8_t> ref_bytes = ReadFile("three.s16");
    const std::vector<int16_t> ref = AsS16(ref_bytes, ref_bytes.size() / 2);
    for (const bool loop : {false, true}) {
        // The cast binds before the shift, so the loop choice lands in bit 10 of the creation
        // flags.
        const uint32_t inst = Instance(0, kS16 | uint64_t(loop) << 10);
        // The total equals one frame. Without looping, the first frame uses it up and the next two
        // are decoded but dropped; with looping, it starts again after each frame and all three
        // are written.
        const uint32_t gapless[2] = {1152, 0};
        ASSERT_EQ(Control(inst, kGapless, gapless, sizeof gapless), 0);
        std::vector<uint8_t> out(ref.size() * 2);
        const Sideband sb = Run(inst, 0, mp3, out);
        EXPECT_EQ(sb.frames, 3u);
        EXPECT_EQ(sb.written, (loop ? 3u : 1u) * 1152 * 2) << loop;
        // Looping, the call that finds no more input has started over.
        EXPECT_EQ(sb.output, loop ? 0u : 1152u);
        ExpectNear(AsS16(out, sb.written / 2), ref, 0);
    }
}

// 32-bit and float output carry the same samples as 16-bit output.
TEST_F(Ajm, Mp3SampleFormats) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const uint32_t s16 = Instance(0, kS16);
    // The sample format is a field at bit 7 of the creation flags: 0 for 16-bit, 1 for 32-bit and
    // 2 for float. EntryErrors shows that 3 is refused.
    const uint32_t s32 = Instance(0, kS16 | 1 << 7);
    const uint32_t f32 = Instance(0, kS16 | 2 << 7);
    std::vector<uint8_t> a(3456 * 2), b(3456 * 4), c(3456 * 4);
    ASSERT_EQ(Run(s16, 0, mp3, a).written, a.size());
    ASSERT_EQ(Run(s32, 0, mp3, b).written, b.size());
    ASSERT_EQ(Run(f32, 0, mp3, c).written, c.size());
    for (std::size_t i = 0; i < 3456; ++i) {
        int16_t x;
        int32_t y;
        float z;
        std::memcpy(&x, a.data() + 2 * i, 2);
        std::memcpy(&y, b.data() + 4 * i, 4);
        std::memcpy(&z, c.data() + 4 * i, 4);
        // Both sides are scaled to about -1 to 1 and may differ by one 16-bit step, because the
        // 16-bit value has lost the lower bits.
        ASSERT_NEAR(y / 2147483647.0, x / 32767.0, 1.0 / 32767) << i;
        // The cast cuts toward zero, and exact equality requires the 16-bit output to do the same.
        // Rounding would differ by one wherever the fraction is a half or more.
        ASSERT_EQ(static_cast<int16_t>(z * 32767.0f), x) << i;
    }
}

TEST_F(Ajm, Mp3OutputTooSmall) {
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    const uint32_t inst = Instance(0, kS16);
    // One byte less than the 2304 a mono frame needs. The job must write no partial frame and
    // consume nothing, so the same input can be offered again with more room.
    std::vector<uint8_t> out(1152 * 2 - 1);
    const Sideband sb = Run(inst, 0, mp3, out);
    EXPECT_EQ(sb.result, 0x10);
    EXPECT_EQ(sb.frames, 0u);
    EXPECT_EQ(sb.consumed, 0u);
}

TEST_F(Ajm, BatchSizeNotMultipleOfEight) {
    std::vector<uint8_t> batch(16);
    uint32_t id = 77;
    // 12 is a multiple of four but not of eight. The batch is refused as a whole, and id keeps its
    // marker value of 77.
    EXPECT_EQ(Entry<StartFn>("sceAjmBatchStartBuffer")(ctx, batch.data(), 12, 0, nullptr, &id),
              E(0x80930011));
    EXPECT_EQ(id, 77u);
}

// The first job runs; the second is malformed in one of several ways.
TEST_F(Ajm, MalformedSecondJob) {
    const uint32_t inst = Instance(0, kS16);
    struct Case {
        const char* what;
        // The first word holds the job kind in its low bits and the instance from bit 6; the
        // second is the payload size in bytes, and the chunks follow. In the third case the size
        // says 16 while only 8 bytes follow.
        uint32_t words[12];
        // Count is in words and even in each case, so the batch stays a multiple of eight bytes.
        // An odd count would be refused for its size with the same error code, before the first
        // job could run.
        int count;
    } cases[] = {
        {"chunk kind 5", {inst << 6, 8, 5, 0}, 4},
        {"job kind 3", {3 | inst << 6, 8, 4, 0}, 4},
        {"payload past the end", {inst << 6, 16, 4, 0}, 4},
        {"empty payload", {inst << 6, 0}, 2},
        {"no flags chunk", {inst << 6, 16, 18, 0, 0, 0}, 6},
        {"chunk cut by the payload", {inst << 6, 8, 1, 0}, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> batch(256);
        // Starts at -1 so that a result of 0 can only come from the job having run.
        int32_t first_sb[2] = {-1, -1};
        uint8_t* pos = Entry<RunFn>("sceAjmBatchJobRunBufferRa")(batch.data(), inst, 0, 0, 0, 0, 0,
                                                                 A(first_sb), sizeof first_sb, 0);
        uint8_t* second = pos;
        std::memcpy(pos, c.words, c.count * 4u);
        pos += c.count * 4;
        uint8_t error[32];
        std::memset(error, 0xCC, sizeof error);
        uint32_t id = 77;
        // Jobs run in order until the malformed one, so a refused batch may already have had
        // effects. No id is handed out for it.
        EXPECT_EQ(Entry<StartFn>("sceAjmBatchStartBuffer")(ctx, batch.data(), pos - batch.data(), 0,
                                                           error, &id),
                  E(0x80930011))
            << c.what;
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(first_sb[0], 0) << c.what; // the first job ran
        int32_t code;
        uint64_t address;
        uint32_t offset;
        // The error record is read at fixed offsets: the code at 0, the address of the job at 8,
        // and its offset in the batch at 16.
        std::memcpy(&code, error, 4);
        std::memcpy(&address, error + 8, 8);
        std::memcpy(&offset, error + 16, 4);
        EXPECT_EQ(code, E(0x80930011));
        // Address and offset name the start of the faulty job, not the chunk inside it that caused
        // the error.
        EXPECT_EQ(address, A(second)) << c.what;
        EXPECT_EQ(offset, uint32_t(second - batch.data())) << c.what;
    }
}

TEST_F(Ajm, SeventeenthInputIsMalformed) {
    const uint32_t inst = Instance(0, kS16);
    uint8_t data[8] = {};
    // Two 64-bit words give the same 16-byte element as Entry16. On a little-endian host, the 1
    // ends up in the size and leaves the upper half zero.
    uint64_t list[17][2];
    for (auto& e : list) {
        e[0] = A(data);
        e[1] = 1;
    }
    std::vector<uint8_t> batch(1024);
    uint8_t* end = Entry<SplitFn>("sceAjmBatchJobRunSplitBufferRa")(batch.data(), inst, 0, list, 17,
                                                                    nullptr, 0, 0, 0, 0);
    // The builder accepts 17 entries; the limit is enforced when the batch is started. The second
    // half of the test shows that 16 still pass.
    EXPECT_EQ(Start(batch, end), E(0x80930011));
    end = Entry<SplitFn>("sceAjmBatchJobRunSplitBufferRa")(batch.data(), inst, 0, list, 16, nullptr,
                                                           0, 0, 0, 0);
    EXPECT_EQ(Start(batch, end), 0);
}

TEST_F(Ajm, DestroyedInstanceAndContextJob) {
    const uint32_t inst = Instance(0, kS16);
    ASSERT_EQ(Entry<DestroyFn>("sceAjmInstanceDestroy")(ctx, inst), 0);
    std::vector<uint8_t> batch(256);
    uint8_t text[5] = "abcd";
    int32_t dead[2] = {0, 0};
    uint32_t context_sb[6];
    std::memset(context_sb, 0xEE, sizeof context_sb);
    // Five bytes of inline data are no multiple of eight, so the jobs behind it also check that
    // the builder keeps the batch aligned.
    uint8_t* pos = Entry<InlineFn>("sceAjmBatchJobInlineBuffer")(batch.data(), text, 5, nullptr);
    pos = Entry<RunFn>("sceAjmBatchJobRunBufferRa")(pos, inst, 0, 0, 0, 0, 0, A(dead), 8, 0);
    // 0x80000 is 32 << 14, beyond the codec numbers that can be registered, so this job names no
    // instance. It still succeeds and clears all 24 bytes of its sideband.
    pos = Entry<ControlFn>("sceAjmBatchJobControlBufferRa")(pos, 0x80000, 0, 0, 0, A(context_sb),
                                                            sizeof context_sb, 0);
    // The destroyed instance doesn't fail the batch. Its error appears in that job's own sideband,
    // and the job after it still runs.
    ASSERT_EQ(Start(batch, pos), 0);
    EXPECT_EQ(dead[0], E(0x80000004));
    for (uint32_t w : context_sb) {
        EXPECT_EQ(w, 0u);
    }
}

TEST_F(Ajm, EntryErrors) {
    uint32_t id;
    EXPECT_EQ(Entry<InitializeFn>("sceAjmInitialize")(1, &id), E(0x80930005));
    EXPECT_EQ(Entry<InitializeFn>("sceAjmInitialize")(0, nullptr), E(0x80930005));
    // SetUp already holds one context, so seven more make eight, and the next request is refused.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(Entry<InitializeFn>("sceAjmInitialize")(0, &id), 0);
    }
    EXPECT_EQ(Entry<InitializeFn>("sceAjmInitialize")(0, &id), E(0x80930007));
    auto reg = Entry<RegisterFn>("sceAjmModuleRegister");
    auto unreg = Entry<UnregisterFn>("sceAjmModuleUnregister");
    auto create = Entry<CreateFn>("sceAjmInstanceCreate");
    EXPECT_EQ(reg(ctx, 24, 0), E(0x80930005));
    EXPECT_EQ(reg(ctx, 0, 1), E(0x80930005));
    EXPECT_EQ(reg(99, 0, 0), E(0x80930002));
    // Codec 1 isn't registered yet, so unregistering it and creating an instance of it give the
    // same error.
    EXPECT_EQ(unreg(ctx, 1), E(0x8093000A));
    EXPECT_EQ(create(ctx, 1, kS16, &id), E(0x8093000A));
    EXPECT_EQ(reg(ctx, 1, 0), 0);
    EXPECT_EQ(reg(ctx, 1, 0), E(0x80930009));
    // 0x78 puts 15 into the channel field that starts at bit 3, where kS16 has 2.
    EXPECT_EQ(create(ctx, 1, 0x78, &id), E(0x8093000B));
    EXPECT_EQ(create(ctx, 1, kS16 | 3 << 7, &id), E(0x80930005));
    EXPECT_EQ(create(ctx, 1, kS16, nullptr), E(0x80930005));
    EXPECT_EQ(create(ctx, 1, kS16, &id), 0);
    // An instance id is the codec shifted left by 14, plus a slot number from 1: 16385, then
    // 16386. The creations refused above have used up no slot.
    EXPECT_EQ(id, 1u << 14 | 1);
    EXPECT_EQ(create(ctx, 1, kS16, &id), 0);
    EXPECT_EQ(id, 1u << 14 | 2);
    // Slot 0 is not handed out and slot 9 is not in use; both count as unknown instances.
    EXPECT_EQ(Entry<DestroyFn>("sceAjmInstanceDestroy")(ctx, 1u << 14), E(0x80930003));
    EXPECT_EQ(Entry<DestroyFn>("sceAjmInstanceDestroy")(ctx, 1u << 14 | 9), E(0x80930003));
    EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(ctx, 0), E(0x80930004));
    EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(ctx, 257), E(0x80930004));
    EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(0, 1), E(0x80930002));
    EXPECT_EQ(Entry<FinalizeFn>("sceAjmFinalize")(ctx), 0);
    // A finalized context is gone, so a second call gets the same error as an id that isn't in
    // use.
    EXPECT_EQ(Entry<FinalizeFn>("sceAjmFinalize")(ctx), E(0x80930002));
    EXPECT_EQ(Entry<FinalizeFn>("sceAjmFinalize")(9), E(0x80930002));
}

TEST_F(Ajm, WaitTwice) {
    std::vector<uint8_t> batch(64);
    uint8_t* end = Entry<InlineFn>("sceAjmBatchJobInlineBuffer")(batch.data(), "x", 1, nullptr);
    uint32_t id = 0;
    ASSERT_EQ(Entry<StartFn>("sceAjmBatchStartBuffer")(ctx, batch.data(), end - batch.data(), 0,
                                                       nullptr, &id),
              0);
    EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(ctx, id), 0);
    // A successful wait retires the batch id, so each batch can be waited for once.
    EXPECT_EQ(Entry<WaitFn>("sceAjmBatchWait")(ctx, id), E(0x80930004));
}

// With the trace switch on, a job with a non-zero result leaves one line.
TEST_F(Ajm, TraceLines) {
    setenv("TARVEX_AUDIO_TRACE", "1", 1);
    // The order matters: the variable is set first, then the switches are reset so that they pick
    // it up. Resetting the module also discards the context from SetUp, so a new one is made.
    Switches::ResetForTests();
    runtime_ajm_reset();
    uint32_t context = 0;
    ASSERT_EQ(Entry<InitializeFn>("sceAjmInitialize")(0, &context), 0);
    ctx = context;
    const uint32_t inst = Instance(1, kS16);
    std::vector<uint8_t> in(16), out(16);
    ::testing::internal::CaptureStdout();
    // Codec 1 has no configuration yet, so the job reports 0x1 and touches neither buffer, which
    // gives the zero counts in the expected line.
    EXPECT_EQ(Run(inst, 0, in, out).result, 0x1);
    const std::string text = ::testing::internal::GetCapturedStdout();
    // Tracing is turned off again before the text is checked, so a failed check can't leave it on
    // for other tests.
    unsetenv("TARVEX_AUDIO_TRACE");
    Switches::ResetForTests();
    // Instance 16385 is codec 1, slot 1, and the flags are the four bits that Run adds.
    EXPECT_NE(text.find("Audio trace: Ajm job instance 16385 flags 0xa00000001800 -> result 0x1 "
                        "internal 0; input 0/16 used, output 0/16 written, frames 0\n"),
              std::string::npos)
        << text;
}

TEST(AjmDeathTest, AacStops) {
    // Runs in the child process of the death test, so it needs its own context and its exit leaves
    // the state of the other tests alone.
    auto create_aac = [] {
        runtime_ajm_reset();
        uint32_t ctx, id;
        Entry<InitializeFn>("sceAjmInitialize")(0, &ctx);
        Entry<RegisterFn>("sceAjmModuleRegister")(ctx, 2, 0);
        Entry<CreateFn>("sceAjmInstanceCreate")(ctx, 2, kS16, &id);
    };
    // The pattern is a regular expression matched against stderr, hence the escaped parentheses.
    EXPECT_EXIT(create_aac(), ::testing::ExitedWithCode(21),
                "STOP: Ajm codec 2 \\(2=AAC\\) is not implemented");
}

// ---- ATRAC9 ----

// Configuration words: 0xFE, then sample-rate index (4 bits), channel
// configuration (3), a zero bit, frame bytes - 1 (11), superframe index (2).
std::array<uint8_t, 4> Config(int rate, int channels, int frame_bytes, int superframe) {
    // For Config(7, 1, 192, 2) the fields are 0x700000, 0x20000, 191 << 5 = 0x17E0 and 0x10, which
    // gives the bytes FE 72 17 F0.
    const uint32_t w = uint32_t(rate) << 20 | uint32_t(channels) << 17 |
                       uint32_t(frame_bytes - 1) << 5 | uint32_t(superframe) << 3;
    return {0xFE, uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// The stream description against what FFmpeg's own decoder makes of the
// same word.
TEST(Atrac9, ConfigurationAgainstDecoder) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    ASSERT_NE(codec, nullptr);
    for (int rate = 0; rate < 16; ++rate) {
        for (int channels = 0; channels < 6; ++channels) {
            const auto config = Config(rate, channels, 192, 2);
            AVCodecContext* c = avcodec_alloc_context3(codec);
            // The block must come from FFmpeg's allocator because avcodec_free_context releases
            // it, and FFmpeg requires the padding behind the 12 bytes in use.
            c->extradata = static_cast<uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
            c->extradata_size = 12;
            c->block_align = 192 * 4;
            c->extradata[0] = 2;
            std::memcpy(c->extradata + 4, config.data(), 4);
            const bool opens = avcodec_open2(c, codec, nullptr) >= 0;
            Atrac9CodecInfo info;
            const bool ours = Atrac9ReadConfig(config.data(), &info);
            // Fields are compared only where both sides accept the word. Agreement on which words
            // can be decoded is checked separately through Atrac9InitDecoder, which must succeed
            // exactly when FFmpeg opens.
            if (opens && ours) {
                EXPECT_EQ(info.samplingRate, c->sample_rate) << rate;
                EXPECT_EQ(info.channels, c->ch_layout.nb_channels) << channels;
                EXPECT_EQ(info.superframeSize, 192 * 4);
                EXPECT_EQ(info.framesInSuperframe, 4);
            }
            void* h = Atrac9GetHandle();
            EXPECT_EQ(Atrac9InitDecoder(h, config.data()) == 0, opens) << rate << " " << channels;
            Atrac9ReleaseHandle(h);
            avcodec_free_context(&c);
        }
    }
    Atrac9CodecInfo info;
    const auto stereo48 = Config(7, 1, 192, 2);
    ASSERT_TRUE(Atrac9ReadConfig(stereo48.data(), &info));
    EXPECT_EQ(info.frameSamples * info.framesInSuperframe, 1024); // 48 kHz superframe
    auto bad = stereo48;
    bad[0] = 0xFD;
    EXPECT_FALSE(Atrac9ReadConfig(bad.data(), &info));
    // Channel configuration 6 lies just past the range tried above, and superframe index 1 is
    // refused although 2 is accepted.
    EXPECT_FALSE(Atrac9ReadConfig(Config(7, 6, 192, 2).data(), &info));
    EXPECT_FALSE(Atrac9ReadConfig(Config(7, 1, 192, 1).data(), &info));
}

// A creation flag: the instance then expects its input to begin with a RIFF header and takes its
// configuration from there.
constexpr uint64_t kFileInput = 1ull << 32;

// Builds a header of 112 bytes followed by zeroed data. The RIFF size is left at 0 and a JUNK
// chunk comes before the format, so a parser has to walk the chunks instead of relying on fixed
// positions.
std::vector<uint8_t> Riff(const std::array<uint8_t, 4>& config, uint32_t total, uint32_t skip,
                          std::size_t data_bytes) {
    std::vector<uint8_t> f;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            f.push_back(uint8_t(v >> (8 * i)));
        }
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            f.push_back(static_cast<uint8_t>(t[i]));
        }
    };
    tag("RIFF");
    u32(0);
    tag("WAVE");
    tag("JUNK");
    u32(4);
    u32(0);
    tag("fmt ");
    u32(52);
    const std::size_t fmt = f.size();
    f.resize(fmt + 52, 0);
    std::memcpy(f.data() + fmt + 44, config.data(), 4);
    tag("fact");
    u32(12);
    u32(total);
    // The upper half is filled with noise, as only the low 16 bits are the skip: the test passes
    // 100 and expects 100 back.
    u32(skip | 0xABCD0000u);
    u32(0);
    tag("data");
    u32(uint32_t(data_bytes));
    f.resize(f.size() + data_bytes, 0);
    return f;
}

TEST_F(Ajm, Atrac9RiffHeader) {
    const uint32_t inst = Instance(1, kS16 | kFileInput);
    EXPECT_EQ(Entry<CodecFn>("sceAjmInstanceCodecType")(inst), 1u);
    const std::vector<uint8_t> file = Riff(Config(7, 1, 192, 2), 5000, 100, 768);
    std::vector<uint8_t> none;
    const Sideband sb = Run(inst, 0, file, none);
    EXPECT_EQ(sb.result, 0x10); // configured, but there is no room for a frame
    // The 112 header bytes are consumed even though no frame fits the output, while the 768 data
    // bytes stay for the next job.
    EXPECT_EQ(sb.consumed, file.size() - 768);
    EXPECT_EQ(sb.to_output, 5000u);
    EXPECT_EQ(sb.skip_left, 100u);
    uint32_t info[4];
    std::memcpy(info, sb.codec_info, sizeof info);
    EXPECT_EQ(info[0], 768u); // superframe bytes
    EXPECT_EQ(info[1], 4u);   // frames per superframe
    EXPECT_EQ(info[2], 768u); // still needed
    EXPECT_EQ(info[3], 256u); // samples per frame

    // Lying chunk sizes and a cut header never read past the input.
    for (std::size_t cut : {4u, 11u, 12u, 30u, 70u, 90u, 100u}) {
        // The cuts fall before the end of the 12-byte RIFF header, right behind it, and inside the
        // format and fact chunks. Each needs a fresh instance, since an earlier one may already
        // hold a configuration.
        std::vector<uint8_t> part(file.begin(), file.begin() + cut);
        const uint32_t fresh = Instance(1, kS16 | kFileInput);
        const Sideband r = Run(fresh, 0, part, none);
        EXPECT_NE(r.result, 0) << cut;
        EXPECT_LE(r.consumed, cut);
    }
}

// The format block: channels, channel mask, rate, sample format, bit rate.
TEST_F(Ajm, FormatBlock) {
    constexpr uint64_t kFormat = 1ull << 46;
    auto format_of = [&](uint32_t inst, const std::vector<uint8_t>& in) {
        std::vector<uint8_t> batch(128), out(1152 * 4);
        // Two result words and six format words. No stream flag is set, so the format block
        // follows the results directly.
        uint32_t sb[8];
        std::memset(sb, 0xEE, sizeof sb);
        uint8_t* end = Entry<RunFn>("sceAjmBatchJobRunBufferRa")(
            batch.data(), inst, kFormat, A(in.data()), in.size(), A(out.data()), out.size(), A(sb),
            sizeof sb, 0);
        EXPECT_EQ(Start(batch, end), 0);
        return std::vector<uint32_t>(sb + 2, sb + 8);
    };
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    EXPECT_EQ(format_of(Instance(0, kS16 | 2 << 7), mp3),
              (std::vector<uint32_t>{1, 0x4, 44100, 2, 128000, 0}));
    // ATRAC9, 48 kHz stereo, 4 frames of 256 samples in 768 bytes:
    // 768 x 48000 x 8 / 1024 bits per second.
    const std::vector<uint8_t> riff = Riff(Config(7, 1, 192, 2), 0, 0, 0);
    EXPECT_EQ(format_of(Instance(1, kS16 | 1 << 7 | kFileInput), riff),
              (std::vector<uint32_t>{2, 0x3, 48000, 1, 288000, 0}));
}

TEST_F(Ajm, Atrac9WithoutConfiguration) {
    const uint32_t inst = Instance(1, kS16);
    std::vector<uint8_t> in(64, 0), out(4096);
    EXPECT_EQ(Run(inst, 0, in, out).result, 0x1);
    // A configuration through the control input makes it ready.
    const auto config = Config(7, 1, 192, 2);
    uint32_t block[2];
    std::memcpy(block, config.data(), 4);
    EXPECT_EQ(Control(inst, kConfig, block, sizeof block), 0);
    // The result changes from 0x1 to 0x8: the instance is configured now, but 64 bytes are less
    // than one superframe.
    EXPECT_EQ(Run(inst, 0, in, out).result, 0x8); // 64 of 768 bytes
}

} // namespace
