/*
 * Wraps FFmpeg's ATRAC9 decoder so that a caller gets one frame per call although FFmpeg decodes a
 * whole superframe at once. Initialising parses the configuration word into the handle's stream
 * description and opens the codec with it. Decoding then fills the handle's sample buffer from one
 * superframe and copies frames out until it is used up. The handle carries all state between
 * calls, so initialising must succeed before the description or samples can be fetched.
 */
#include "runtime/media/atrac9.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

// 44100 and 48000 appear twice, with 256 samples per frame at indices 6 and 7 but 64 at 8 and 9,
// so the frame length must be looked up by index, not by rate.
constexpr int kSampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,  44100,  48000,
                                  44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
// log2 of the samples per frame, by sample-rate index.
constexpr int kFrameLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
constexpr int kChannels[6] = {1, 2, 2, 6, 8, 4};

struct handle {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Atrac9CodecInfo info{};
    bool ready = false;
    std::vector<int16_t> decoded; // the current superframe, interleaved
    int next_frame = 0;           // next frame of `decoded` to hand out
    // Unread frames remain while next_frame is below this; equal values make the next decode fetch
    // a superframe.
    int frames_held = 0;
};

// Works on a half-built or already closed handle, since FFmpeg's free functions accept null
// pointers and null them afterwards. Frames still held are dropped; info stays, but ready guards
// it.
void close_codec(handle& h) {
    av_frame_free(&h.frame);
    av_packet_free(&h.packet);
    avcodec_free_context(&h.context);
    h.ready = false;
    h.frames_held = h.next_frame = 0;
}

int16_t to_s16(float v) {
    // Full scale is asymmetric: 1.0 gives 32768 and is clamped to 32767, while -1.0 gives -32768
    // exactly.
    return static_cast<int16_t>(std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L));
}

// One superframe through FFmpeg into h.decoded.
int decode_superframe(handle& h, const uint8_t* in) {
    h.packet->data = const_cast<uint8_t*>(in);
    h.packet->size = h.info.superframeSize;
    int r = avcodec_send_packet(h.context, h.packet);
    h.packet->data = nullptr;
    h.packet->size = 0;
    if (r < 0) {
        return r;
    }
    r = avcodec_receive_frame(h.context, h.frame);
    if (r < 0) {
        return r;
    }
    const int channels = h.info.channels;
    const int samples = h.info.framesInSuperframe * h.info.frameSamples;
    // The copy below reads `samples` floats from one plane per channel, so any other format,
    // channel count or a shorter frame must be refused first.
    const bool fits = h.frame->format == AV_SAMPLE_FMT_FLTP &&
                      h.frame->ch_layout.nb_channels == channels && h.frame->nb_samples >= samples;
    if (fits) {
        h.decoded.resize(static_cast<std::size_t>(samples) * channels);
        for (int c = 0; c < channels; ++c) {
            const float* src = reinterpret_cast<const float*>(h.frame->data[c]);
            for (int i = 0; i < samples; ++i) {
                h.decoded[static_cast<std::size_t>(i) * channels + c] = to_s16(src[i]);
            }
        }
    }
    av_frame_unref(h.frame);
    if (!fits) {
        return AVERROR_INVALIDDATA;
    }
    h.frames_held = h.info.framesInSuperframe;
    h.next_frame = 0;
    return 0;
}

} // namespace

bool Atrac9ReadConfig(const uint8_t config[4], Atrac9CodecInfo* info) {
    if (config == nullptr || info == nullptr || config[0] != 0xFE) {
        return false;
    }
    // The 24 bits after the 0xFE byte, top down: 4 rate, 3 channels, 1 that must be 0, 11 frame
    // bytes minus one, 2 superframe index. FE 72 17 F0 gives 48000 Hz, 2 channels, 192 bytes per
    // frame and 4 frames, so a 768-byte superframe.
    const uint32_t word = uint32_t{config[1]} << 16 | uint32_t{config[2]} << 8 | config[3];
    const int rate_index = (word >> 20) & 0xF;
    const int channel_config = (word >> 17) & 0x7;
    const int frame_bytes = static_cast<int>((word >> 5) & 0x7FF) + 1;
    const int superframe_index = (word >> 3) & 0x3;
    // Odd superframe indices are refused, which leaves 1 or 4 frames per superframe.
    if (channel_config >= static_cast<int>(std::size(kChannels)) || (word >> 16) & 1 ||
        (superframe_index & 1) != 0) {
        return false;
    }
    Atrac9CodecInfo out{};
    out.channels = kChannels[channel_config];
    out.channelConfigIndex = channel_config;
    out.samplingRate = kSampleRates[rate_index];
    out.framesInSuperframe = 1 << superframe_index;
    out.superframeSize = frame_bytes * out.framesInSuperframe;
    out.frameSamples = 1 << kFrameLog2[rate_index];
    out.wlength = kFrameLog2[rate_index];
    std::memcpy(out.configData, config, 4);
    *info = out;
    return true;
}

void* Atrac9GetHandle() {
    return new handle;
}

void Atrac9ReleaseHandle(void* p) {
    if (auto* h = static_cast<handle*>(p)) {
        close_codec(*h);
        delete h;
    }
}

int Atrac9InitDecoder(void* p, const uint8_t config[4]) {
    auto* h = static_cast<handle*>(p);
    if (h == nullptr) {
        return AVERROR(EINVAL);
    }
    // Allows a handle to be initialised again; if a later step fails, it stays not ready instead
    // of keeping the old stream.
    close_codec(*h);
    if (!Atrac9ReadConfig(config, &h->info)) {
        return AVERROR_INVALIDDATA;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) {
        return AVERROR_DECODER_NOT_FOUND;
    }
    h->context = avcodec_alloc_context3(codec);
    h->packet = av_packet_alloc();
    h->frame = av_frame_alloc();
    if (h->context == nullptr || h->packet == nullptr || h->frame == nullptr) {
        close_codec(*h);
        return AVERROR(ENOMEM);
    }
    // The decoder's extradata: a little-endian version word, then the
    // configuration word, then 4 bytes of zero.
    constexpr int kExtra = 12;
    // FFmpeg needs the zeroed padding behind the data and frees this block with the context, so it
    // must come from its own allocator.
    h->context->extradata =
        static_cast<uint8_t*>(av_mallocz(kExtra + AV_INPUT_BUFFER_PADDING_SIZE));
    if (h->context->extradata == nullptr) {
        close_codec(*h);
        return AVERROR(ENOMEM);
    }
    h->context->extradata_size = kExtra;
    h->context->extradata[0] = 2;
    std::memcpy(h->context->extradata + 4, config, 4);
    h->context->block_align = h->info.superframeSize;
    if (const int r = avcodec_open2(h->context, codec, nullptr); r < 0) {
        close_codec(*h);
        return r;
    }
    h->ready = true;
    return 0;
}

int Atrac9GetCodecInfo(void* p, Atrac9CodecInfo* info) {
    const auto* h = static_cast<const handle*>(p);
    if (h == nullptr || info == nullptr || !h->ready) {
        return AVERROR(EINVAL);
    }
    *info = h->info;
    return 0;
}

int Atrac9Decode(void* p, const uint8_t* in, int16_t* out, int* bytes_used) {
    auto* h = static_cast<handle*>(p);
    if (h == nullptr || !h->ready || out == nullptr || bytes_used == nullptr) {
        return AVERROR(EINVAL);
    }
    *bytes_used = 0;
    // While frames are held, `in` is not read and may be null. A failed superframe leaves none
    // held, so the next call tries again with its own input.
    if (h->next_frame >= h->frames_held) {
        if (in == nullptr) {
            return AVERROR(EINVAL);
        }
        if (const int r = decode_superframe(*h, in); r < 0) {
            return r;
        }
        *bytes_used = h->info.superframeSize;
    }
    // `out` must have room for this many values, at most 256 * 8. In stereo with 256-sample frames
    // n is 512, so frame 1 starts at value 512.
    const std::size_t n = static_cast<std::size_t>(h->info.frameSamples) * h->info.channels;
    std::memcpy(out, h->decoded.data() + h->next_frame * n, n * sizeof(int16_t));
    ++h->next_frame;
    return 0;
}
