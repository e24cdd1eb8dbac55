// MP3 decoding through the audio job library against FFmpeg decoding the
// same frames directly, and 1080p H.264 through the video decoder library
// (NV12 copy included) against FFmpeg decoding the same access units.
// Figures are medians of interleaved rounds; the ratios are the last lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/media/ajm.h"
#include "runtime/media/mp3.h"
#include "runtime/media/videodec.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error, which is why main
// checks both results before it uses them. The empty braces stand for the end-of-stream iterator.
std::vector<uint8_t> ReadFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Searches the export table by name from the front. The cast to F is unchecked, so F has to match
// the entry's real signature. A missing name ends the process, so callers use the result without a
// null test.
template <typename F>
F Find(const runtime_export* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return reinterpret_cast<F>(table[i].function);
        }
    }
    std::fprintf(stderr, "missing entry %s\n", name);
    std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. The vector must not be empty. With nine
// rounds the index is 9 / 2 = 4, the fifth smallest value; an even count would give the upper of
// the two middle ones.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Packets through a plain FFmpeg decoder; returns the pictures or frames.
int DecodeDirect(AVCodecID id, const std::vector<std::vector<uint8_t>>& packets) {
    // The decoder is opened and freed on each call, so its setup counts in the timing, just as
    // creating the instance or decoder does on the library side.
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    // One packet may yield no frame or several, so this receives until the decoder has nothing
    // ready. Emptying it after each send also leaves it able to take the next packet.
    auto drain = [&] {
        while (avcodec_receive_frame(c, frame) == 0) {
            ++frames;
            av_frame_unref(frame);
        }
    };
    for (const auto& p : packets) {
        // The packet only borrows the vector's bytes: no buffer reference is set, so freeing the
        // packet leaves them alone. The cast is there because the field is not const.
        pkt->data = const_cast<uint8_t*>(p.data());
        pkt->size = static_cast<int>(p.size());
        avcodec_send_packet(c, pkt);
        drain();
    }
    // A null packet starts draining. Without it, pictures the decoder still holds back for
    // reordering would be missing from the count.
    avcodec_send_packet(c, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return frames;
}

using InitializeFn = int32_t (*)(int64_t, uint32_t*);
using RegisterFn = int32_t (*)(uint32_t, uint32_t, int64_t);
using CreateFn = int32_t (*)(uint32_t, uint32_t, uint64_t, uint32_t*);
using DestroyFn = int32_t (*)(uint32_t, uint32_t);
using RunFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t);
using StartFn = int32_t (*)(uint32_t, uint8_t*, uint64_t, int32_t, void*, uint32_t*);
using WaitFn = int32_t (*)(uint32_t, uint32_t);

template <typename F>
F Ajm(const char* name) {
    return Find<F>(runtime_ajm_exports, runtime_ajm_export_count, name);
}

// The whole stream as one job per 64 frames, 16-bit output, as a game's
// audio thread would feed it; returns the frames decoded.
int DecodeJobs(uint32_t ctx, const std::vector<uint8_t>& mp3,
               const std::vector<std::size_t>& offsets, std::vector<uint8_t>& out) {
    uint32_t inst = 0;
    // A new instance per call makes every round start from the same decoder state. The shift binds
    // before the or, so the flags are 1 | 16 = 17.
    Ajm<CreateFn>("sceAjmInstanceCreate")(ctx, 0, 1 | 2 << 3, &inst);
    uint32_t sideband[8];
    std::vector<uint8_t> batch(128);
    int frames = 0;
    // The offsets hold each frame's start plus one final end, so there is one frame fewer than
    // entries. With 130 frames, f takes 0, 64 and 128, and last becomes 64, 128 and 130.
    for (std::size_t f = 0; f < offsets.size() - 1; f += 64) {
        const std::size_t last = std::min(f + 64, offsets.size() - 1);
        // The call returns the end of what it wrote into the batch, and the distance from the
        // start is the size handed to the start call below.
        uint8_t* end = Ajm<RunFn>("sceAjmBatchJobRunBufferRa")(
            batch.data(), inst, 1ull << 12, reinterpret_cast<uint64_t>(mp3.data() + offsets[f]),
            offsets[last] - offsets[f], reinterpret_cast<uint64_t>(out.data()), out.size(),
            reinterpret_cast<uint64_t>(sideband), sizeof sideband, 0);
        uint32_t id = 0;
        Ajm<StartFn>("sceAjmBatchStartBuffer")(
            ctx, batch.data(), static_cast<uint64_t>(end - batch.data()), 0, nullptr, &id);
        // The wait must come before the sideband is read, and before the next pass reuses the same
        // batch, sideband and output buffers.
        Ajm<WaitFn>("sceAjmBatchWait")(ctx, id);
        frames += static_cast<int>(sideband[2]);
    }
    Ajm<DestroyFn>("sceAjmInstanceDestroy")(ctx, inst);
    return frames;
}

using QueryFn = int32_t (*)(const void*, void*);
using VCreateFn = int32_t (*)(const void*, const void*, void*);
using DecodeFn = int32_t (*)(const void*, const void*, const void*, void*);
using FlushFn = int32_t (*)(const void*, const void*, void*);
using DeleteFn = int32_t (*)(void*);

template <typename F>
F Videodec(const char* name) {
    return Find<F>(runtime_videodec_exports, runtime_videodec_export_count, name);
}

// Into a frame buffer the caller holds, as a game keeps its buffers.
int DecodePictures(const std::vector<std::vector<uint8_t>>& units, std::vector<uint8_t>& image) {
    // The first element of each block is the block's own size in bytes: 5 * 8 = 40 here, 7 * 8 =
    // 56 and 3 * 8 = 24 below, and likewise for the frame buffer, input and picture blocks.
    uint64_t config[5] = {40, 0, 100, 0, 0};
    uint64_t resource[7] = {56};
    uint64_t control[3] = {24};
    // The query comes first because the resource block it receives is then passed on to create the
    // decoder.
    Videodec<QueryFn>("sceVideodecQueryResourceInfo")(config, resource);
    Videodec<VCreateFn>("sceVideodecCreateDecoder")(config, resource, control);
    const uint64_t fb[3] = {24, reinterpret_cast<uint64_t>(image.data()), image.size()};
    int pictures = 0;
    uint8_t picture[112] = {112};
    for (const auto& u : units) {
        const uint64_t input[6] = {48, reinterpret_cast<uint64_t>(u.data()), u.size(), 0, 0, 0};
        Videodec<DecodeFn>("sceVideodecDecode")(control, input, fb, picture);
        pictures += picture[8];
    }
    // Pictures still held after the last unit come out one per flush. The loop ends when a flush
    // fails or reports no picture.
    while (Videodec<FlushFn>("sceVideodecFlush")(control, fb, picture) == 0 && picture[8] != 0) {
        ++pictures;
    }
    Videodec<DeleteFn>("sceVideodecDeleteDecoder")(control);
    return pictures;
}

} // namespace

int main() {
    const std::vector<uint8_t> mp3 = ReadFile(BENCH_MP3);
    const std::vector<uint8_t> h264 = ReadFile(BENCH_H264);
    if (mp3.empty() || h264.empty()) {
        std::fprintf(stderr, "bench media missing\n");
        return 1;
    }
    // MP3 frames and H.264 access units, split before any timing.
    std::vector<std::size_t> offsets{0};
    std::vector<std::vector<uint8_t>> frames;
    runtime_mp3_info info;
    // Stops at the end of the data or at the first position that does not parse. Whatever follows
    // is left out of both lists, so the two sides decode the same bytes.
    while (offsets.back() < mp3.size() &&
           runtime_mp3_parse(mp3.data() + offsets.back(), mp3.size() - offsets.back(), false, true,
                             &info) == 0) {
        const std::size_t at = offsets.back();
        // Clamps a last frame that is cut short: at offset 800 of 1000 bytes, a frame size of 417
        // ends at 1000, not 1217.
        const std::size_t end = std::min(mp3.size(), at + info.frame_size);
        frames.emplace_back(mp3.begin() + at, mp3.begin() + end);
        offsets.push_back(end);
    }
    std::vector<std::vector<uint8_t>> units;
    std::size_t start = 0;
    // Starting at 1 keeps a delimiter at the very beginning from producing an empty unit, and the
    // bound keeps the five-byte compare inside the data.
    for (std::size_t i = 1; i + 5 <= h264.size(); ++i) {
        // A four-byte start code followed by an access unit delimiter. memcmp is needed because
        // the pattern contains zero bytes.
        if (std::memcmp(h264.data() + i, "\0\0\0\1\x09", 5) == 0) {
            units.emplace_back(h264.begin() + start, h264.begin() + i);
            start = i;
        }
    }
    // No delimiter follows the last unit, so it is added here.
    units.emplace_back(h264.begin() + start, h264.end());

    uint32_t ctx = 0;
    Ajm<InitializeFn>("sceAjmInitialize")(0, &ctx);
    Ajm<RegisterFn>("sceAjmModuleRegister")(ctx, 0, 0);

    // Room for one full job: 64 frames of 1152 samples, two channels, two bytes each, 294,912
    // bytes. Each job overwrites the one before.
    std::vector<uint8_t> pcm(64 * 1152 * 2 * 2);
    // NV12 takes one and a half bytes per pixel, and 1088 is 1080 rounded up to whole 16-line
    // macroblocks.
    std::vector<uint8_t> image(1920 * 1088 * 3 / 2);
    constexpr int kRounds = 9;
    std::vector<double> mp3_lib, mp3_direct, h264_lib, h264_direct;
    int mp3_frames = 0, pictures = 0;
    // Each round runs both sides of a pair back to back; the side that goes
    // first alternates, so that neither always meets cold caches.
    auto pair = [](bool library_first, auto&& library, auto&& direct) {
        if (library_first) {
            library();
            direct();
        } else {
            direct();
            library();
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        const bool first = round % 2 == 0;
        pair(
            first,
            [&] {
                const auto t = std::chrono::steady_clock::now();
                mp3_frames = DecodeJobs(ctx, mp3, offsets, pcm);
                // Each side divides its own frame count by its own time, so the samples are rates
                // and a higher ratio favours the library.
                mp3_lib.push_back(mp3_frames / Seconds(t));
            },
            [&] {
                const auto t = std::chrono::steady_clock::now();
                const int n = DecodeDirect(AV_CODEC_ID_MP3, frames);
                mp3_direct.push_back(n / Seconds(t));
            });
        pair(
            first,
            [&] {
                const auto t = std::chrono::steady_clock::now();
                pictures = DecodePictures(units, image);
                h264_lib.push_back(pictures / Seconds(t));
            },
            [&] {
                const auto t = std::chrono::steady_clock::now();
                const int n = DecodeDirect(AV_CODEC_ID_H264, units);
                h264_direct.push_back(n / Seconds(t));
            });
    }
    const double a = Median(mp3_lib), b = Median(mp3_direct);
    const double c = Median(h264_lib), d = Median(h264_direct);
    std::printf("MP3 (%d frames): job library %.0f frames/s, FFmpeg direct %.0f frames/s\n",
                mp3_frames, a, b);
    std::printf("H.264 1080p (%d pictures): video decoder library %.1f fps (NV12 copy included), "
                "FFmpeg direct %.1f fps\n",
                pictures, c, d);
    std::printf("ratio MP3 library/direct: %.2f (aim >= 0.9)\n", a / b);
    std::printf("ratio H.264 library/direct: %.2f (aim >= 0.9)\n", c / d);
    return 0;
}
