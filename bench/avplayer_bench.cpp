// Pictures per second of a 1280x720 H.264 file through the media player
// (demux, decode, NV12 copy into guest buffers, delivery; sync mode off)
// against libavcodec decoding the same packets alone, and the NV12 copy
// against memcpy of the same bytes. Figures are medians of interleaved
// rounds; the ratios are the last lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/video_utils.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void* GUEST_ABI Alloc(void*, u32 alignment, u32 size) {
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void GUEST_ABI Free(void*, void* p) {
    std::free(p);
}

const std::vector<u8>* g_file = nullptr;
s32 GUEST_ABI Open(void*, const char*) {
    return 3;
}
s32 GUEST_ABI Close(void*) {
    return 0;
}
s32 GUEST_ABI Read(void*, u8* buffer, u64 position, u32 length) {
    const u64 n = std::min<u64>(length, g_file->size() - std::min<u64>(position, g_file->size()));
    std::memcpy(buffer, g_file->data() + position, n);
    return static_cast<s32>(n);
}
u64 GUEST_ABI Size(void*) {
    return g_file->size();
}

std::atomic<bool> g_ready{false};
void GUEST_ABI OnEvent(void*, s32 id, s32, void*) {
    if (id == 0x02) {
        g_ready = true;
    }
}

void NoInvalidate(u64, u64) {
}

// Seconds from Start to the last picture handed to the game.
double PlayerRound(int expected) {
    AvPlayerInitDataEx ex{};
    ex.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
    ex.file_replacement = {nullptr, &Open, &Close, &Read, &Size};
    ex.event_replacement = {nullptr, &OnEvent};
    ex.num_output_video_framebuffers = 4;
    AvPlayer* player = nullptr;
    g_ready = false;
    sceAvPlayerInitEx(&ex, &player);
    sceAvPlayerAddSource(player, "/app0/bench.mp4");
    while (!g_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    sceAvPlayerEnableStream(player, 0);
    sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
    const auto start = Clock::now();
    sceAvPlayerStart(player);
    int pictures = 0;
    while (pictures < expected) {
        AvPlayerFrameInfoEx info{};
        if (sceAvPlayerGetVideoDataEx(player, &info)) {
            ++pictures;
        } else {
            std::this_thread::yield();
        }
    }
    const double seconds = Seconds(start);
    sceAvPlayerClose(player);
    return seconds;
}

struct Packets {
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    std::vector<AVPacket*> packets;
};

Packets ReadPackets(const char* path) {
    Packets out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    avcodec_parameters_copy(out.parameters, format->streams[0]->codecpar);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) {
            out.packets.push_back(av_packet_clone(packet));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

// Seconds libavcodec alone takes for every packet and the drain.
double DirectRound(const Packets& in, int& pictures) {
    const AVCodec* codec = avcodec_find_decoder(in.parameters->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, in.parameters);
    avcodec_open2(context, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    pictures = 0;
    const auto start = Clock::now();
    for (AVPacket* packet : in.packets) {
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            ++pictures;
        }
    }
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) {
        ++pictures;
    }
    const double seconds = Seconds(start);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return seconds;
}

} // namespace

int main() {
    av_log_set_level(AV_LOG_QUIET);
    SetInvalidateHook(&NoInvalidate);
    std::ifstream in{BENCH_MP4, std::ios::binary};
    const std::vector<u8> file{std::istreambuf_iterator<char>(in), {}};
    if (file.empty()) {
        std::fprintf(stderr, "bench media missing\n");
        return 1;
    }
    g_file = &file;
    const Packets packets = ReadPackets(BENCH_MP4);

    constexpr int kRounds = 7;
    std::vector<double> player;
    std::vector<double> direct;
    int pictures = 0;
    for (int round = 0; round < kRounds; ++round) {
        direct.push_back(DirectRound(packets, pictures));
        player.push_back(PlayerRound(pictures));
    }
    const double player_fps = pictures / Median(player);
    const double direct_fps = pictures / Median(direct);

    // The NV12 copy of a 1280x720 picture against memcpy of its bytes.
    AVFrame* nv12 = av_frame_alloc();
    nv12->width = 1280;
    nv12->height = 720;
    nv12->format = AV_PIX_FMT_NV12;
    av_frame_get_buffer(nv12, 0);
    std::memset(nv12->data[0], 1, static_cast<size_t>(nv12->linesize[0]) * 720);
    std::memset(nv12->data[1], 2, static_cast<size_t>(nv12->linesize[1]) * 360);
    const u64 image = Libraries::Videodec::Nv12LayoutFor(1280, 720)->size;
    std::vector<u8> source(image, 3);
    std::vector<u8> destination(image);
    constexpr int kCopies = 200;
    std::vector<double> copy;
    std::vector<double> plain;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kCopies; ++i) {
            Libraries::Videodec::CopyNV12Data(destination.data(), destination.size(), *nv12);
        }
        copy.push_back(Seconds(start));
        start = Clock::now();
        for (int i = 0; i < kCopies; ++i) {
            std::memcpy(destination.data(), source.data(), image);
            asm volatile("" : : "r"(destination.data()) : "memory");
        }
        plain.push_back(Seconds(start));
    }
    av_frame_free(&nv12);

    std::printf("H.264 1280x720 (%d pictures): player %.1f pictures/s, libavcodec alone %.1f "
                "pictures/s\n",
                pictures, player_fps, direct_fps);
    std::printf("NV12 copy of 1280x720: CopyNV12Data %.1f us, memcpy %.1f us\n",
                Median(copy) / kCopies * 1e6, Median(plain) / kCopies * 1e6);
    std::printf("ratio player/libavcodec pictures per second: %.2f (aim >= 0.8)\n",
                player_fps / direct_fps);
    std::printf("ratio CopyNV12Data/memcpy time: %.2f (aim <= 1.2)\n",
                Median(copy) / Median(plain));
    return 0;
}
