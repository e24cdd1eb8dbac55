#pragma once
// The guest's audio output library: ports by type, per-channel volumes,
// buffers mixed for the host device and queued on an SDL audio device, with
// the calling thread paced at the buffer rate. Without host audio a port is
// a timer sink: the same pacing, the samples discarded.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

void* runtime_audio_resolve(const char* import_name);
// "Runtime: audio ports opened=..., buffers output=..." on standard output.
void runtime_audio_report();

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_audio_exports[];
extern const std::size_t runtime_audio_export_count;

// What mixing one buffer needs; gains already include the master volume.
struct audio_mix {
    int channels;         // input channels: 1, 2 or 8
    int output_channels;  // 1 or 2 (as the input), or 2, 6 or 8 for 8-channel ports
    bool is_float;        // 32-bit float samples, else signed 16-bit
    bool standard_layout; // 8 channels already in output order
    bool limit;           // soft limiter on (master above unity, or a downmix)
    uint32_t frames;
    float gains[8]; // per input channel
};

// Mixes frames of interleaved input into output_channels x frames samples of
// the same sample type at out (at most 65,536 bytes).
void runtime_audio_shape(const audio_mix& mix, const void* in, void* out);

// Tests only: closes every port, clears the counters and forgets both the
// init flag and the host audio decision (shutting SDL audio down).
void runtime_audio_reset_for_tests();
