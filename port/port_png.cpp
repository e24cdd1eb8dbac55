/*
 * Turns PNG bytes into tightly packed RGBA pixels, with libavcodec decoding the picture and
 * libswscale converting its pixel format. Loading from a path only gathers the bytes and hands
 * them to the in-memory entry point, which checks the size, runs the decode and empties the result
 * if any step fails. No state is kept between calls.
 */
#include "port/port_png.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace PortPng {
namespace {

// Also keeps the size within int, which the cast for av_new_packet in Decode relies on.
constexpr u64 max_file_bytes = 64ULL << 20;
constexpr int max_side = 4096;

void Clear(Image& out) {
    out.width = 0;
    out.height = 0;
    out.pixels.clear();
}

// The decoder's objects, released on every path.
struct DecodeState {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;

    // Each of these free functions accepts null, so an early return may leave later members unset.
    ~DecodeState() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

bool Decode(const u8* data, u64 size, Image& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return false;
    }
    DecodeState s;
    s.context = avcodec_alloc_context3(codec);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.context || !s.packet || !s.frame || avcodec_open2(s.context, codec, nullptr) < 0) {
        return false;
    }
    if (av_new_packet(s.packet, static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(s.packet->data, data, size);
    if (avcodec_send_packet(s.context, s.packet) < 0) {
        return false;
    }
    // A null packet marks the end of the stream, so the decoder hands over a frame it may still be
    // holding back.
    avcodec_send_packet(s.context, nullptr);
    if (avcodec_receive_frame(s.context, s.frame) < 0) {
        return false;
    }
    const int width = s.frame->width;
    const int height = s.frame->height;
    if (width < 1 || width > max_side || height < 1 || height > max_side) {
        return false;
    }
    // Source and target sizes are equal, so only the pixel format changes.
    s.scaler = sws_getContext(width, height, static_cast<AVPixelFormat>(s.frame->format), width,
                              height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!s.scaler) {
        return false;
    }
    out.width = static_cast<u32>(width);
    out.height = static_cast<u32>(height);
    // Widened before multiplying; the largest picture, 4096 x 4096, takes 64 MiB.
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    u8* const planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    const int rows =
        sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, height, planes, strides);
    return rows == height;
}

} // namespace

bool DecodeRgba(const u8* data, u64 size, Image& out) {
    Clear(out);
    if (!data || size == 0 || size > max_file_bytes) {
        return false;
    }
    if (!Decode(data, size, out)) {
        // Decode may already have set the size and pixels when the conversion falls short.
        Clear(out);
        return false;
    }
    return true;
}

bool LoadRgba(const char* path, Image& out) {
    Clear(out);
    if (!path) {
        return false;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        return false;
    }
    std::vector<u8> bytes;
    u8 block[64 * 1024];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof(block), file)) > 0) {
        bytes.insert(bytes.end(), block, block + n);
        // Stops at most one block past the limit; DecodeRgba then refuses the oversized data.
        if (bytes.size() > max_file_bytes) {
            break;
        }
    }
    std::fclose(file);
    return DecodeRgba(bytes.data(), bytes.size(), out);
}

} // namespace PortPng
