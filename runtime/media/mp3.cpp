/*
 * Parses MPEG audio frame headers, with the gapless-playback tags a first frame may carry, and
 * decodes MP3 data to interleaved floats through FFmpeg. Parsing works from the header alone to
 * the frame size, then looks for a tag behind the side information and, for one kind of tag, goes
 * on into the following frame. It keeps no state. Decoding is independent of it: an opened decoder
 * is fed packets, keeps its stream state between them, and must be closed by its owner.
 */
#include "common/big_endian.h"
#include "runtime/media/mp3.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// Indexed by the header's version bits: 0 MPEG-2.5, 1 reserved, 2 MPEG-2,
// 3 MPEG-1.
constexpr uint32_t kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

// kbit/s by bit-rate index.
constexpr uint32_t kBitRates[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

constexpr int kMpeg1 = 3;

// Big-endian bit reader over a bounded span; reading past it gives false.
struct bits {
    const uint8_t* data;
    std::size_t size;

    bool read(std::size_t bit, int count, uint32_t& out) const {
        // Checked before any access, so a truncated frame gives false rather than a read past the
        // span.
        if (bit + count > size * 8) {
            return false;
        }
        out = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            out = out << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return true;
    }
};

// The sum of the main-data lengths of every granule and channel; false when
// the side information does not fit.
bool main_data_length(const uint8_t* side, std::size_t size, bool mpeg1, bool mono, uint32_t& sum) {
    const int granules = mpeg1 ? 2 : 1;
    const int channels = mono ? 1 : 2;
    // Bits per granule and channel, each record starting with its 12-bit length; `first` is the
    // bit offset of the first record. They add up to the side information size: MPEG-1 stereo has
    // 20 + 4 * 59 = 256 bits, the 32 bytes side_info_size gives.
    const std::size_t record = mpeg1 ? 59 : 63;
    const std::size_t first = mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10);
    const bits reader{side, size};
    sum = 0;
    for (int i = 0; i < granules * channels; ++i) {
        uint32_t length;
        if (!reader.read(first + i * record, 12, length)) {
            return false;
        }
        sum += length;
    }
    return true;
}

std::size_t side_info_size(bool mpeg1, bool mono) {
    return mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
}

// The 10-byte marker's checksum over its first 9 bytes.
uint8_t marker_checksum(const uint8_t* p) {
    uint8_t crc = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int b = 7; b >= 0; --b) {
            const int dropped = crc >> 7;
            crc = static_cast<uint8_t>(crc << 1);
            // The polynomial is applied when the data bit equals the dropped bit, the reverse of a
            // usual CRC. For a first byte of 0xB4, the first step shifts 0xFF to 0xFE, finds 1
            // equal to 1 and gives 0xBB.
            if (((p[i] >> b) & 1) == dropped) {
                crc ^= 0x45;
            }
        }
    }
    return crc;
}

void read_xing(const uint8_t* tag, std::size_t left, runtime_mp3_info& info) {
    if (left < 8) {
        return;
    }
    const uint8_t flags = tag[7];
    const bool has_frames = (flags & 1) != 0;
    // Stored before the LAME check, so a tag without that extension still reports its frame count
    // while tag_kind keeps its default.
    if (has_frames && left >= 12) {
        info.frames = Common::ReadBe32(tag + 8);
    }
    // Optional fields come in flag order, so the extension's place depends on which are present:
    // with all four it is at 8 + 4 + 4 + 100 + 4 = 120.
    const std::size_t lame = 8 + (has_frames ? 4 : 0) + ((flags & 2) ? 4 : 0) +
                             ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    if (lame + 24 > left || std::memcmp(tag + lame, "LAME", 4) != 0) {
        return;
    }
    const uint8_t* l = tag + lame;
    // Two 12-bit values share three bytes: 24 04 B0 gives a delay of 0x240 = 576 and a padding of
    // 0x4B0 = 1200.
    const uint32_t delay = uint32_t{l[21]} << 4 | l[22] >> 4;
    const uint32_t padding = uint32_t{l[22] & 0xFu} << 8 | l[23];
    if (has_frames) {
        // A lying frame count never makes the total wrap.
        const uint64_t all = uint64_t{info.frames} * info.samples;
        // With 100 frames of 1152 samples and the values above, 115200 - 1776 = 113424 remain. Too
        // few frames to cover delay and padding give 0 instead of a negative difference.
        info.total = all > padding + delay ? static_cast<uint32_t>(all - padding - delay) : 0;
    }
    info.skip = info.samples + delay + 529;
    info.tag_kind = MP3_TAG_LAME;
}

bool read_marker(const uint8_t* tag, std::size_t left, runtime_mp3_info& info) {
    const std::size_t limit = std::min<std::size_t>(16, left);
    // The marker may start at offsets 0 to 6, as its 10 bytes must end within the first 16. The
    // first 0xB4 decides: if its checksum fails, later bytes are not tried.
    for (std::size_t i = 0; i + 10 <= limit; ++i) {
        if (tag[i] != 0xB4) {
            continue;
        }
        if (marker_checksum(tag + i) != tag[i + 9]) {
            return false;
        }
        info.skip = Common::ReadBe16(tag + i + 1);
        info.total = Common::ReadBe32(tag + i + 3);
        info.tag_kind = MP3_TAG_MARKER;
        return true;
    }
    return false;
}

// Declared early because read_vbri and parse call each other.
int parse(const uint8_t* frame, std::size_t length, bool read_tags, bool layer3_only,
          runtime_mp3_info* info, bool follow_vbri);

void read_vbri(const uint8_t* frame, std::size_t length, std::size_t tag_pos,
               runtime_mp3_info& info, bool follow) {
    info.skip = Common::ReadBe16(frame + tag_pos + 6);
    info.tag_kind = MP3_TAG_VBRI;
    // The length test also keeps the subtraction below from wrapping when the buffer ends with
    // this frame.
    if (!follow || length <= info.frame_size) {
        return;
    }
    // The frame after the tag may carry a marker with the rest.
    runtime_mp3_info next;
    // Passing false for follow_vbri limits the recursion to one further frame, however many tagged
    // frames follow each other.
    if (parse(frame + info.frame_size, length - info.frame_size, true, false, &next, false) == 0 &&
        next.tag_kind == MP3_TAG_MARKER) {
        info.skip += next.skip;
        info.total = next.total;
        info.tag_kind = MP3_TAG_VBRI_MARKER;
    }
}

void find_tags(const uint8_t* frame, std::size_t length, runtime_mp3_info& info, bool follow) {
    const std::size_t limit = std::min<std::size_t>(info.frame_size, length);
    const bool mpeg1 = ((frame[1] >> 3) & 3) == kMpeg1;
    const bool mono = info.channels == 1;
    // A clear protection bit means a 2-byte CRC sits between the header and the side information.
    const std::size_t side = 4 + ((frame[1] & 1) == 0 ? 2 : 0);
    if (side > limit) {
        return;
    }
    uint32_t sum;
    // A tag takes the place of audio, so a frame whose side information announces main data is
    // taken as ordinary audio and not searched.
    if (!main_data_length(frame + side, limit - side, mpeg1, mono, sum) || sum != 0) {
        return;
    }
    const std::size_t pos = side + side_info_size(mpeg1, mono);
    if (pos > limit) {
        return;
    }
    const uint8_t* tag = frame + pos;
    const std::size_t left = limit - pos;
    if (left >= 4 && (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0)) {
        read_xing(tag, left, info);
    } else if (left >= 26 && std::memcmp(tag, "VBRI", 4) == 0) {
        read_vbri(frame, length, pos, info, follow);
    } else {
        read_marker(tag, left, info);
    }
}

int parse(const uint8_t* frame, std::size_t length, bool read_tags, bool layer3_only,
          runtime_mp3_info* info, bool follow_vbri) {
    // These refusals and the layer test leave *info untouched; a refused rate further down leaves
    // it zeroed.
    if (frame == nullptr || info == nullptr || length < 4 || frame[0] != 0xFF ||
        (frame[1] & 0xE0) != 0xE0) {
        return -1;
    }
    if (layer3_only && ((frame[1] >> 1) & 3) != 1) {
        return -1;
    }
    *info = {};
    const int version = (frame[1] >> 3) & 3;
    const uint32_t rate = kSampleRates[version][(frame[2] >> 2) & 3];
    const uint32_t bit_rate = kBitRates[version][frame[2] >> 4] * 1000;
    // Zero table entries stand for reserved versions and rates, and for free-format or invalid bit
    // rates. Refusing them also protects the division below.
    if (rate == 0 || bit_rate == 0) {
        return -1;
    }
    const bool mpeg1 = version == kMpeg1;
    info->channels = (frame[3] >> 6) == 3 ? 1 : 2;
    info->samples = mpeg1 ? 1152 : 576;
    info->bit_rate = bit_rate;
    info->sample_rate = rate;
    // Bytes FB 90 after the sync byte mean MPEG-1, 128 kbit/s and 44100 Hz: 128000 * 144 / 44100
    // rounds down to 417, and a set padding bit makes it 418.
    info->frame_size = bit_rate * (mpeg1 ? 144 : 72) / rate + ((frame[2] >> 1) & 1);
    if (read_tags) {
        find_tags(frame, length, *info, follow_vbri);
    }
    return 0;
}

} // namespace

int runtime_mp3_parse(const uint8_t* frame, std::size_t length, bool read_tags, bool layer3_only,
                      runtime_mp3_info* info) {
    return parse(frame, length, read_tags, layer3_only, info, true);
}

struct runtime_mp3_decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

runtime_mp3_decoder* runtime_mp3_open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return nullptr;
    }
    auto* d = new runtime_mp3_decoder;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    // runtime_mp3_close copes with members that are still null, so one path cleans up whichever
    // step failed.
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
        avcodec_open2(d->context, codec, nullptr) < 0) {
        runtime_mp3_close(d);
        return nullptr;
    }
    return d;
}

void runtime_mp3_close(runtime_mp3_decoder* d) {
    if (d == nullptr) {
        return;
    }
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
    delete d;
}

// Drops what the codec has buffered from earlier packets but keeps it open, for input that does
// not continue the previous data.
void runtime_mp3_reset(runtime_mp3_decoder* d) {
    if (d != nullptr) {
        avcodec_flush_buffers(d->context);
    }
}

namespace {

// Channel c of a frame into every channels-th float of dst.
template <typename T>
void spread(const T* src, std::size_t step, float* dst, int n, int channels, float scale) {
    for (int i = 0; i < n; ++i) {
        dst[static_cast<std::size_t>(i) * channels] = static_cast<float>(src[i * step]) * scale;
    }
}

// Appends one decoded frame as interleaved floats; false for a layout or
// format that is not taken.
bool append(const AVFrame* f, float* out, int written, int max_samples) {
    const int channels = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    // written and max_samples count samples per channel, so `out` needs max_samples * channels
    // floats. A frame that would not fit whole is refused before anything is written.
    if (channels < 1 || channels > 2 || written + n > max_samples) {
        return false;
    }
    float* dst = out + static_cast<std::size_t>(written) * channels;
    constexpr float kS16 = 1.0f / 32768.0f;
    for (int c = 0; c < channels; ++c) {
        switch (f->format) {
        case AV_SAMPLE_FMT_S16:
            // Packed formats hold both channels in data[0], so channel c starts at value c and
            // steps by the channel count; planar ones have a plane per channel and step by 1.
            spread(reinterpret_cast<const int16_t*>(f->data[0]) + c, channels, dst + c, n, channels,
                   kS16);
            break;
        case AV_SAMPLE_FMT_FLT:
            spread(reinterpret_cast<const float*>(f->data[0]) + c, channels, dst + c, n, channels,
                   1.0f);
            break;
        case AV_SAMPLE_FMT_S16P:
            spread(reinterpret_cast<const int16_t*>(f->data[c]), 1, dst + c, n, channels, kS16);
            break;
        case AV_SAMPLE_FMT_FLTP:
            spread(reinterpret_cast<const float*>(f->data[c]), 1, dst + c, n, channels, 1.0f);
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace

int runtime_mp3_decode(runtime_mp3_decoder* d, const uint8_t* data, std::size_t size, float* out,
                       int max_samples, int* channels) {
    // The packet's size field is an int, so larger sizes cannot be passed on.
    if (d == nullptr || data == nullptr || out == nullptr || size > INT32_MAX) {
        return -1;
    }
    d->packet->data = const_cast<uint8_t*>(data);
    d->packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(d->context, d->packet);
    // The packet is reused, so it must not keep pointing at the caller's buffer after this call.
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (sent < 0) {
        return -1;
    }
    int written = 0;
    for (;;) {
        const int r = avcodec_receive_frame(d->context, d->frame);
        // The codec wants more input, which is the normal end of the loop. The result is samples
        // per channel and can be 0, in which case *channels is not set.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return written;
        }
        if (r < 0) {
            return -1;
        }
        const bool ok = append(d->frame, out, written, max_samples);
        if (ok) {
            written += d->frame->nb_samples;
            if (channels != nullptr) {
                *channels = d->frame->ch_layout.nb_channels;
            }
        }
        // Released before the result is checked, so a refused frame does not hold its buffers
        // either. The -1 then also discards the count of frames already appended.
        av_frame_unref(d->frame);
        if (!ok) {
            return -1;
        }
    }
}
