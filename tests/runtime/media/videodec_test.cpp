// The video decoder library over H.264 streams made by the ffmpeg tool at
// build time; the tool's own NV12 decode of each stream is the reference.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/media/videodec.h"
#include "tests/runtime/media/media_fixture.h"

namespace {

constexpr auto E = runtime_error;

using MediaTest::ReadFile;

template <typename F>
F Entry(const char* name) {
    return RuntimeTest::Export<F>(runtime_videodec_exports, runtime_videodec_export_count, name);
}

// The members add up to 40 bytes without padding: 8 + 3 * 4 + 3 * 4 + 8. With width, height and
// refs left at 0 the query still gives sizes, and they change with level.
struct Config {
    uint64_t size = 40;
    uint32_t codec = 0, profile = 0, level = 100;
    int32_t width = 0, height = 0, refs = 0;
    uint64_t flags = 0;
};
struct Resource {
    uint64_t size = 56, cpu = 0, zero1 = 0, gpu = 0, zero2 = 0, frame = 0;
    uint32_t alignment = 0, pad = 0;
};
struct Control {
    uint64_t size = 24, handle = 0, one = 0;
};
struct Input {
    uint64_t size = 48, address = 0, bytes = 0, pts = 0, dts = 0, user = 0;
};
struct FrameBuffer {
    uint64_t size = 24, address = 0, bytes = 0;
};
// The members before extra end at byte 48 (8 + 6 * 4 + 2 * 8), so struct offset n is read as
// extra[n - 48].
struct Picture {
    uint64_t size = 112;
    uint32_t valid = 0, zero = 0, width16 = 0, pitch = 0, rows = 0, zero2 = 0;
    uint64_t pts = 0, user = 0;
    uint8_t extra[64] = {};
    // Reads struct offset 72. memcpy is used because extra is a plain byte array, which must not
    // be read through a uint32_t pointer.
    uint32_t CropRight() const {
        uint32_t v;
        std::memcpy(&v, extra + 24, 4);
        return v;
    }
    uint32_t CropBottom() const {
        uint32_t v;
        std::memcpy(&v, extra + 32, 4);
        return v;
    }
};
// Each size member defaults to the size of its struct and the library rejects other values, so a
// layout change must fail here at compile time. The structs not listed hold only 64-bit members
// and so have no padding.
static_assert(sizeof(Config) == 40 && sizeof(Resource) == 56 && sizeof(Picture) == 112);

using QueryFn = int32_t (*)(const Config*, Resource*);
using CreateFn = int32_t (*)(const Config*, const Resource*, Control*);
using DecodeFn = int32_t (*)(const Control*, const Input*, const FrameBuffer*, Picture*);
using FlushFn = int32_t (*)(const Control*, const FrameBuffer*, Picture*);
using ControlFn = int32_t (*)(Control*);

// Access units: the stream split at its access-unit delimiters.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& s) {
    // A four-byte start code followed by NAL unit type 9, the access unit delimiter. A delimiter
    // behind a three-byte start code would not be found.
    const uint8_t aud[5] = {0, 0, 0, 1, 9};
    std::vector<std::size_t> starts;
    // Adding 5 to i, rather than subtracting it from the unsigned size, keeps a stream shorter
    // than 5 bytes from wrapping round; it yields no units.
    for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
        if (std::memcmp(s.data() + i, aud, 5) == 0) {
            starts.push_back(i);
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return units;
}

struct Decoded {
    Picture info;
    std::vector<uint8_t> image;
};

class Videodec : public ::testing::Test {
protected:
    void SetUp() override {
        Config config;
        Resource resource;
        ASSERT_EQ(Entry<QueryFn>("sceVideodecQueryResourceInfo")(&config, &resource), 0);
        ASSERT_EQ(Entry<CreateFn>("sceVideodecCreateDecoder")(&config, &resource, &control), 0);
        EXPECT_NE(control.handle, 0u);
        EXPECT_EQ(control.one, 1u);
    }
    void TearDown() override {
        // ArgumentErrors deletes the decoder itself and the entry then clears the handle, so this
        // check avoids a second delete. It also covers a SetUp that failed before a handle was
        // set.
        if (control.handle != 0) {
            EXPECT_EQ(Entry<ControlFn>("sceVideodecDeleteDecoder")(&control), 0);
        }
    }

    // Every picture of the stream, in output order, into buffers of `bytes`.
    std::vector<Decoded> DecodeAll(const std::vector<uint8_t>& stream, uint64_t bytes) {
        std::vector<Decoded> out;
        std::vector<uint8_t> buffer(bytes, 0xEE);
        FrameBuffer fb{24, reinterpret_cast<uint64_t>(buffer.data()), bytes};
        auto take = [&](const Picture& p) {
            if (p.valid != 0) {
                out.push_back({p, buffer});
            }
        };
        const auto units = AccessUnits(stream);
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Each unit carries its index twice: unit 3 gets time stamps of 300 and user value
            // 1003, so ExpectMatches can tell whether both came out with the same picture.
            Input in{48,
                     reinterpret_cast<uint64_t>(units[i].data()),
                     units[i].size(),
                     i * 100,
                     i * 100,
                     1000 + i};
            Picture p;
            EXPECT_EQ(Entry<DecodeFn>("sceVideodecDecode")(&control, &in, &fb, &p), 0);
            take(p);
        }
        // Each flush hands out at most one held picture, and valid 0 means none are left. The
        // bound ends the loop if that answer does not come.
        for (int guard = 0; guard < 64; ++guard) {
            Picture p;
            EXPECT_EQ(Entry<FlushFn>("sceVideodecFlush")(&control, &fb, &p), 0);
            if (p.valid == 0) {
                break;
            }
            take(p);
        }
        return out;
    }

    Control control;
};

// The library's NV12 against the reference frames: picture rows equal,
// padding rows repeat the last row.
void ExpectMatches(const std::vector<Decoded>& got, const std::vector<uint8_t>& ref, int width,
                   int height) {
    // NV12 takes 12 bits a pixel: 200 x 100 gives 30000 bytes. The reference is packed, without
    // pitch or padding rows.
    const std::size_t ref_frame = std::size_t(width) * height * 3 / 2;
    ASSERT_EQ(got.size() * ref_frame, ref.size());
    std::set<uint64_t> users;
    for (std::size_t f = 0; f < got.size(); ++f) {
        const Picture& p = got[f].info;
        const uint8_t* image = got[f].image.data();
        const uint8_t* r = ref.data() + f * ref_frame;
        EXPECT_EQ(p.pts, (p.user - 1000) * 100); // time stamp and user value travel together
        users.insert(p.user);
        const uint32_t pitch = p.pitch, rows = p.rows;
        for (uint32_t y = 0; y < rows; ++y) {
            // For a height of 1080 and 1088 rows, rows 1080 to 1087 are compared with row 1079.
            // Columns between width and pitch are not compared.
            const uint32_t from = std::min<uint32_t>(y, height - 1);
            ASSERT_EQ(std::memcmp(image + y * pitch, r + from * width, width), 0)
                << "luma row " << y << " frame " << f;
        }
        // The chroma plane starts after all padded luma rows, at 1920 * 1088 for hd.h264. Its Cb
        // and Cr bytes alternate, so a row is again width bytes long.
        const uint8_t* chroma = image + pitch * rows;
        const uint8_t* ref_chroma = r + width * height;
        for (uint32_t y = 0; y < rows / 2; ++y) {
            // Half as many rows, rounded up: height 100 gives 50 chroma rows, so rows 50 to 55
            // have to repeat row 49.
            const uint32_t from = std::min<uint32_t>(y, (height + 1) / 2 - 1);
            ASSERT_EQ(std::memcmp(chroma + y * pitch, ref_chroma + from * width, width), 0)
                << "chroma row " << y << " frame " << f;
        }
    }
    // A picture handed out twice would leave fewer distinct user values than pictures.
    EXPECT_EQ(users.size(), got.size());
}

TEST(VideodecQuery, Formulas) {
    auto query = Entry<QueryFn>("sceVideodecQueryResourceInfo");
    Config config;
    Resource r;
    ASSERT_EQ(query(&config, &r), 0);
    EXPECT_EQ(r.cpu, 0x1000000u);
    // Equals 2048 * 1088 * 3 / 2 + 16384; the gpu size below is ten such frames plus 8 MiB.
    EXPECT_EQ(r.frame, 3358720u);
    EXPECT_EQ(r.gpu, 41975808u);
    EXPECT_EQ(r.alignment, 256u);
    config.level = 150;
    ASSERT_EQ(query(&config, &r), 0);
    EXPECT_EQ(r.frame, 3840u * 2160 * 3 / 2 + 16384);
    // Level stays at 150, so the smaller result shows that a given picture size replaces the one
    // derived from level. With refs at 4 the gpu size holds six frames.
    config.width = 1280;
    config.height = 720;
    config.refs = 4;
    ASSERT_EQ(query(&config, &r), 0);
    EXPECT_EQ(r.frame, 1280u * 720 * 3 / 2 + 16384);
    EXPECT_EQ(r.gpu, 6 * r.frame + 8 * 1024 * 1024);

    EXPECT_EQ(query(nullptr, &r), E(0x80C1000F));
    config.size = 41;
    EXPECT_EQ(query(&config, &r), E(0x80C10002));
    config.size = 40;
    r.size = 0;
    EXPECT_EQ(query(&config, &r), E(0x80C10002));
}

TEST_F(Videodec, H264) {
    const std::vector<Decoded> got = DecodeAll(ReadFile("hd.h264"), 1920 * 1088 * 3 / 2);
    ASSERT_EQ(got.size(), 3u);
    const Picture& p = got[0].info;
    EXPECT_EQ(p.width16, 1920u);
    EXPECT_EQ(p.pitch, 1920u);
    EXPECT_EQ(p.rows, 1088u);
    EXPECT_EQ(p.CropRight(), 0u);
    EXPECT_EQ(p.CropBottom(), 8u);
    EXPECT_EQ(p.extra[62 - 48], 2); // colour primaries: unspecified
    ExpectMatches(got, ReadFile("hd.nv12"), 1920, 1080);
}

TEST_F(Videodec, PitchAndCropOfSmallPicture) {
    const std::vector<Decoded> got = DecodeAll(ReadFile("small.h264"), 256 * 112 * 3 / 2);
    ASSERT_EQ(got.size(), 2u);
    const Picture& p = got[0].info;
    EXPECT_EQ(p.width16, 208u);
    EXPECT_EQ(p.pitch, 256u);
    EXPECT_EQ(p.rows, 112u);
    // Counted from the pitch: 256 - 200 = 56. Counted from width16 it would be 208 - 200 = 8.
    EXPECT_EQ(p.CropRight(), 56u);
    EXPECT_EQ(p.CropBottom(), 12u);
    ExpectMatches(got, ReadFile("small.nv12"), 200, 100);
}

TEST_F(Videodec, BufferTooSmallAndRestartAfterDrain) {
    const auto units = AccessUnits(ReadFile("small.h264"));
    std::vector<uint8_t> buffer(256 * 112 * 3 / 2);
    FrameBuffer small{24, reinterpret_cast<uint64_t>(buffer.data()), buffer.size() - 1};
    FrameBuffer fits{24, reinterpret_cast<uint64_t>(buffer.data()), buffer.size()};
    Input in{48, reinterpret_cast<uint64_t>(units[0].data()), units[0].size(), 0, 0, 7};
    Picture p;
    ASSERT_EQ(Entry<DecodeFn>("sceVideodecDecode")(&control, &in, &small, &p), 0);
    EXPECT_EQ(p.valid, 0u); // the decoder holds the first picture back
    // The failed flush gives up the held picture too: the next one has a large enough buffer but
    // finds nothing left.
    EXPECT_EQ(Entry<FlushFn>("sceVideodecFlush")(&control, &small, &p), E(0x80C1000B));
    EXPECT_EQ(p.valid, 0u);
    EXPECT_EQ(Entry<FlushFn>("sceVideodecFlush")(&control, &fits, &p), 0);
    EXPECT_EQ(p.valid, 0u); // drained

    // After the drain the same unit is taken again.
    in.user = 8;
    // The user value is now 8 where the first attempt had 7, so a picture left over from before
    // the drain would be noticed.
    ASSERT_EQ(Entry<DecodeFn>("sceVideodecDecode")(&control, &in, &fits, &p), 0);
    if (p.valid == 0) {
        ASSERT_EQ(Entry<FlushFn>("sceVideodecFlush")(&control, &fits, &p), 0);
    }
    EXPECT_EQ(p.valid, 1u);
    EXPECT_EQ(p.user, 8u);
    EXPECT_EQ(Entry<ControlFn>("sceVideodecReset")(&control), 0);
}

TEST_F(Videodec, ArgumentErrors) {
    auto decode = Entry<DecodeFn>("sceVideodecDecode");
    uint8_t data[16] = {};
    std::vector<uint8_t> buffer(64);
    FrameBuffer fb{24, reinterpret_cast<uint64_t>(buffer.data()), buffer.size()};
    Input in{48, reinterpret_cast<uint64_t>(data), sizeof data, 0, 0, 0};
    Picture p;
    EXPECT_EQ(decode(nullptr, &in, &fb, &p), E(0x80C1000F));
    EXPECT_EQ(decode(&control, nullptr, &fb, &p), E(0x80C1000F));
    Picture wrong;
    wrong.size = 111;
    EXPECT_EQ(decode(&control, &in, &fb, &wrong), E(0x80C10002));
    FrameBuffer no_address{24, 0, 64};
    EXPECT_EQ(decode(&control, &in, &no_address, &p), E(0x80C1000C));
    Input no_data{48, 0, 16, 0, 0, 0};
    // A stale nonzero value, to show that a failed call still clears valid.
    p.valid = 5;
    EXPECT_EQ(decode(&control, &no_data, &fb, &p), E(0x80C1000A));
    EXPECT_EQ(p.valid, 0u);
    for (uint64_t bytes : {uint64_t{0}, uint64_t{0x80000000}}) {
        Input bad{48, reinterpret_cast<uint64_t>(data), bytes, 0, 0, 0};
        EXPECT_EQ(decode(&control, &bad, &fb, &p), E(0x80C10009));
    }
    // Handles that name no decoder.
    for (uint64_t handle : {uint64_t{0}, uint64_t{0x1234}, reinterpret_cast<uint64_t>(data)}) {
        // The last handle is the address of readable memory, so being readable is not enough to
        // count as a decoder.
        Control other{24, handle, 1};
        EXPECT_EQ(decode(&other, &in, &fb, &p), E(0x80C10003));
        EXPECT_EQ(Entry<ControlFn>("sceVideodecReset")(&other), E(0x80C10003));
        EXPECT_EQ(Entry<ControlFn>("sceVideodecDeleteDecoder")(&other), E(0x80C10003));
    }
    // The delete clears the handle in the struct it is given, so a copy is needed to try the old
    // value afterwards.
    Control copy = control;
    EXPECT_EQ(Entry<ControlFn>("sceVideodecDeleteDecoder")(&control), 0);
    EXPECT_EQ(control.handle, 0u);
    EXPECT_EQ(decode(&copy, &in, &fb, &p), E(0x80C10003)); // deleted
}

} // namespace
