#pragma once
// MP3 frames: header parsing with the encoders' gapless tags, and frame
// decoding to interleaved floats over FFmpeg's MP3 decoder.
#include <cstddef>
#include <cstdint>

// The guest's frame information record (40 bytes, little-endian).
struct runtime_mp3_info {
    uint32_t frame_size;
    uint32_t reserved;
    uint32_t channels;
    uint32_t samples;     // per channel in one frame
    uint32_t bit_rate;    // bits per second
    uint32_t sample_rate; // Hz
    uint32_t skip;        // samples to drop at the start (from a tag)
    uint32_t frames;      // frame count of a "Xing"/"Info" tag
    uint32_t total;       // samples of the whole stream (from a tag)
    uint32_t tag_kind;    // runtime_mp3_tag
};
static_assert(sizeof(runtime_mp3_info) == 40);

enum runtime_mp3_tag : uint32_t {
    MP3_TAG_NONE = 0,
    MP3_TAG_LAME = 1,        // "Xing"/"Info" followed by "LAME"
    MP3_TAG_VBRI = 2,        // "VBRI"
    MP3_TAG_MARKER = 3,      // checksummed 10-byte marker
    MP3_TAG_VBRI_MARKER = 4, // "VBRI", then a frame holding a marker
};

struct runtime_mp3_decoder;

// 0 when the bytes start with a valid frame header (info filled), -1
// otherwise. Reads at most `length` bytes.
int runtime_mp3_parse(const uint8_t* frame, std::size_t length, bool read_tags, bool layer3_only,
                      runtime_mp3_info* info);

runtime_mp3_decoder* runtime_mp3_open();
void runtime_mp3_close(runtime_mp3_decoder* decoder);
void runtime_mp3_reset(runtime_mp3_decoder* decoder);
// Decodes one packet into interleaved floats: samples per channel, or -1.
int runtime_mp3_decode(runtime_mp3_decoder* decoder, const uint8_t* data, std::size_t size,
                       float* out, int max_samples, int* channels);
