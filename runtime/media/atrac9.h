#pragma once
// ATRAC9 decoding behind a small handle interface: a handle is initialised
// with the 4-byte configuration word, reports its stream description, and
// decodes one frame per call into interleaved 16-bit samples. FFmpeg's
// decoder does the work; it takes a whole superframe at a time, so the
// first frame of a superframe consumes all of its bytes and the later frames
// come from the decoded superframe.
#include <cstdint>

struct Atrac9CodecInfo {
    int channels;
    int channelConfigIndex;
    int samplingRate;
    int superframeSize; // bytes
    int framesInSuperframe;
    int frameSamples; // per channel
    int wlength;
    uint8_t configData[4];
};

constexpr int kAtrac9MaxFrameSamples = 256;
constexpr int kAtrac9MaxChannels = 8;

// The stream description a configuration word gives; false for a word that
// is not a valid configuration.
bool Atrac9ReadConfig(const uint8_t config[4], Atrac9CodecInfo* info);

void* Atrac9GetHandle();
void Atrac9ReleaseHandle(void* handle);
// 0, or a negative error when the word is not valid or the decoder refuses it.
int Atrac9InitDecoder(void* handle, const uint8_t config[4]);
int Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info);
// Decodes the next frame: 0 with bytes_used set (the superframe size for a
// superframe's first frame, else 0), or a negative error. `in` must hold the
// rest of the current superframe.
int Atrac9Decode(void* handle, const uint8_t* in, int16_t* out, int* bytes_used);
