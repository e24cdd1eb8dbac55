/*
 * Plays the game's audio through SDL, or keeps time silently when no device opens. After
 * audio_init, audio_open claims one of a fixed set of ports and returns a handle; audio_output and
 * audio_outputs then lead through output_port to process, which applies volumes, downmixes,
 * limits, waits for the buffer's due time and queues the result. table_lock guards the port table
 * and the choice of SDL backend, and each port has a mutex for its own state. Where both are held,
 * table_lock is taken first.
 */
#include "runtime/services/audioout.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include "gpu/shim/tarvexgpu.h"
#include "runtime/compat.h"
#include "common/guest_abi.h"
#include "runtime/switches.h"

namespace {

// Callers test these with a plain if, so they must be nonzero, and audio_outputs stops at a
// negative result, so they must be negative as well.
constexpr int32_t kNotOpen = runtime_error(0x80260001);
constexpr int32_t kBadHandle = runtime_error(0x80260003);
constexpr int32_t kNull = runtime_error(0x80260004);
constexpr int32_t kNoSlot = runtime_error(0x80260005);
constexpr int32_t kBadFrames = runtime_error(0x80260006);
constexpr int32_t kBadFormat = runtime_error(0x80260007);
constexpr int32_t kBadRate = runtime_error(0x80260008);
constexpr int32_t kBadVolume = runtime_error(0x80260009);
constexpr int32_t kBadType = runtime_error(0x8026000A);
constexpr int32_t kInitAgain = runtime_error(0x8026000E);
constexpr int32_t kNotInit = runtime_error(0x8026000F);

constexpr int kPorts = 25;
// The port volume that means a gain of 1.0; mix_for divides by the same 32768.
constexpr int kUnity = 32768;
constexpr uint32_t kRate = 48000;
constexpr std::size_t kStagingBytes = 65536; // 8 channels x 2048 frames x 4 bytes
// Buffers per level report: with 256 frames each, 562 buffers are 143,872 frames, about 3 seconds
// at 48 kHz.
constexpr uint32_t kLevelBuffers = 562;
constexpr uint32_t kLevelReports = 10;
constexpr uint32_t kDriftWindow = 32;
constexpr uint64_t kStatsWindowNs = 5'000'000'000;
// Starting value for a minimum, above real queue sizes. It stays in the printed line when the port
// has no stream to measure.
constexpr int32_t kNoQueued = 0x40000000;

constinit Switches::Text audio_choice{"TARVEX_AUDIO"};
constinit Switches::Flag stats_switch{"TARVEX_AUDIO_STATS", Switches::Rule::AnyValue};
constinit Switches::Text dump_switch{"TARVEX_AUDIO_DUMP"};

// Input channels by format number.
constexpr int kFormatChannels[8] = {1, 2, 8, 1, 2, 8, 8, 8};
// Output index of each input channel of an 8-channel port in console layout.
constexpr int kRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
// Both lists are indexed by input channel. They differ in the last four: console channel 4 is SL,
// which kRemap sends to output 6, where kOutputNames also has SL.
constexpr const char* kConsoleNames[8] = {"L", "R", "C", "LFE", "SL", "SR", "BL", "BR"};
constexpr const char* kOutputNames[8] = {"L", "R", "C", "LFE", "BL", "BR", "SL", "SR"};

// The slots a port type may use, first and last included. A type with one slot, such as 1, can be
// open once; a second open gets kNoSlot.
struct type_range {
    int type;
    int first;
    int last;
};
constexpr type_range kTypeSlots[] = {
    {0, 0, 7}, {1, 8, 8}, {2, 9, 12}, {3, 13, 16}, {4, 17, 20}, {126, 21, 22}, {127, 23, 24},
};

// Zero bytes are silence in both sample formats. The array is as large as a staging buffer, so
// feed_stream can queue any buffer length from it.
const uint8_t silence[kStagingBytes] = {};

// Measurements of one five-second window. A window_start of 0 means that no buffer has been seen
// yet.
struct port_stats {
    bool enabled;
    uint64_t window_start;
    uint64_t previous;
    uint64_t max_gap;
    uint32_t starved;
    uint32_t buffers;
    int32_t min_queued;
};

// State of one port, guarded by its slot's mutex. in_use changes only while table_lock is held
// too, which lets find_open read it under table_lock alone.
struct port {
    int in_use;
    int type;
    int channels;
    bool is_float;
    uint32_t frames;
    int bytes_per_sample;
    // The eight input channels already come in output order, so scale skips kRemap.
    bool standard_layout;
    int output_channels;
    float peaks[8];
    uint32_t level_buffers;
    uint32_t level_reports;
    bool state_queried;
    int32_t volumes[8];
    // 0 when the port has no device; buffers are then paced but not queued.
    SDL_AudioDeviceID stream;
    // Steady-clock time in nanoseconds at which the next buffer may go out; 0 until the first
    // paced buffer.
    uint64_t next_due;
    // Signed nanoseconds that feed_stream adds to next_due per buffer, to hold the device queue at
    // a steady length.
    int64_t drift;
    uint32_t window_min;
    uint32_t window_count;
    uint64_t last_output_us;
    FILE* dump;
    port_stats stats;
};

// The mutex sits outside port so that a port can be reset by assignment; a mutex cannot be
// assigned.
struct slot {
    std::mutex mutex;
    port p;
};

// Taken before a slot's mutex, never while holding one: the opposite order could deadlock with
// audio_close, which holds both.
std::mutex table_lock;
bool initialized = false;
// -1 until the first port opens, then 1 when SDL audio is running and 0 when it is not.
int sdl_ready = -1;
// TARVEX_AUDIO=none: no host audio, and no line about it for each port.
bool silence_chosen = false;
slot ports[kPorts];
std::atomic<std::size_t> ports_opened{0};
std::atomic<std::size_t> buffers_out{0};

uint64_t now_ns() {
    // A steady clock, so a change of the system time neither stalls nor rushes pacing.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// --- Mixing ---------------------------------------------------------------

// Written without branches so that whole blocks of samples vectorise.
float soft_limit(float x) {
    // Magnitudes up to 0.8 pass unchanged, and louder ones bend towards 1. For 1.0, c is 0.2, the
    // quotient is 0.2 / 2 = 0.1 and the result is 0.9.
    const float a = std::fabs(x);
    const float c = a - 0.8f;
    // Also computed for quiet samples, where the denominator can reach zero near 0.6; the next
    // step discards that result and keeps a.
    const float knee = std::min(1.0f, 0.8f + c / (c / 0.19999999f + 1.0f));
    float m = a <= 0.8f ? a : knee;
    // Infinity would make the quotient above inf / inf, so very large magnitudes are set to full
    // scale directly.
    m = a >= 1'000'000.0f ? 1.0f : m;
    const float limited = std::copysign(m, x);
    return x != x ? 0.0f : limited; // NaN
}

float to_float(int16_t v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}
float to_float(float v) {
    return v;
}

// Rounded half away from zero and clamped (the same as clamping first, as
// the bounds are whole numbers). Only 16-bit ports come here, whose mixed
// samples stay below 8 in magnitude, so the 32-bit step cannot overflow.
int16_t to_s16(float x) {
    const float v = x * 32768.0f;
    // The cast truncates, so half a step is added first in the direction of the sign: 10.5 becomes
    // 11 and -10.5 becomes -11. An input of 1.0 gives 32768, which the clamp lowers to 32767.
    const auto rounded = static_cast<int32_t>(v + std::copysign(0.5f, v));
    return static_cast<int16_t>(std::min(std::max(rounded, -32768), 32767));
}

constexpr float kDown = 0.70710677f;
// Frames are mixed in blocks of this many, in float scratch on the stack.
constexpr uint32_t kBlock = 256;

// Input samples times their gains, each frame in output order.
template <typename T, int Channels>
void scale(const audio_mix& mix, const T* in, uint32_t frames, float* v) {
    // Mono and stereo have no order to change, and an 8-channel port in standard layout is already
    // in output order.
    if (Channels < 8 || mix.standard_layout) {
        for (uint32_t f = 0; f < frames; ++f) {
            for (int ch = 0; ch < Channels; ++ch) {
                v[f * Channels + ch] = to_float(in[f * Channels + ch]) * mix.gains[ch];
            }
        }
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 8; ++ch) {
            v[f * 8 + kRemap[ch]] = to_float(in[f * 8 + ch]) * mix.gains[ch];
        }
    }
}

// L, R, C, LFE, BL, BR, SL, SR down to stereo or 5.1.
void downmix(const float* v, uint32_t frames, int output_channels, float* d) {
    // LFE (x[3]) is left out of stereo. With all channels at 1.0 a side sums to 1 + 0.7071 * 3,
    // about 3.12, which is why mix_for turns the limiter on for a downmix.
    if (output_channels == 2) {
        for (uint32_t f = 0; f < frames; ++f) {
            const float* x = v + f * 8;
            d[f * 2] = x[0] + kDown * (x[2] + x[4] + x[6]);
            d[f * 2 + 1] = x[1] + kDown * (x[2] + x[5] + x[7]);
        }
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const float* x = v + f * 8;
        float* y = d + f * 6;
        y[0] = x[0];
        y[1] = x[1];
        y[2] = x[2];
        y[3] = x[3];
        // 5.1 has one surround pair, so each side channel goes in at full level and the matching
        // back channel is added at 0.7071.
        y[4] = kDown * x[4] + x[6];
        y[5] = kDown * x[5] + x[7];
    }
}

void finish(const float* v, uint32_t count, bool limit, int16_t* out) {
    // Without the limiter, to_s16 still clamps, so a loud sample clips and does not wrap.
    if (limit) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = to_s16(soft_limit(v[i]));
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = to_s16(v[i]);
    }
}

void finish(const float* v, uint32_t count, bool limit, float* out) {
    if (limit) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = soft_limit(v[i]);
        }
        return;
    }
    // Unlimited float samples are copied as they are and may lie outside -1 to 1.
    std::copy(v, v + count, out);
}

// Mixes a whole buffer block by block: scale applies gains and order, downmix narrows 8 channels
// if needed, finish converts to the port's sample type. Input and output have the same sample type
// but may differ in width.
template <typename T, int Channels>
void shape_frames(const audio_mix& mix, const void* input, void* output) {
    const T* in = static_cast<const T*>(input);
    T* out = static_cast<T*>(output);
    const bool down = Channels == 8 && mix.output_channels < 8;
    const int width = down ? mix.output_channels : Channels;
    // Sized for a full block: 256 frames of 8 floats take 8192 bytes. The second buffer needs 6
    // channels at most, the widest downmix.
    alignas(32) float v[kBlock * Channels];
    alignas(32) float d[kBlock * 6];
    for (uint32_t done = 0; done < mix.frames; done += kBlock) {
        const uint32_t frames = std::min(kBlock, mix.frames - done);
        // Input advances by Channels and output by width. From 8 channels to stereo, the second
        // block (done = 256) reads at sample 2048 and writes at sample 512.
        scale<T, Channels>(mix, in + done * Channels, frames, v);
        if (down) {
            downmix(v, frames, width, d);
        }
        finish(down ? d : v, frames * width, mix.limit, out + done * width);
    }
}

using shape_fn = void (*)(const audio_mix&, const void*, void*);
// By [float][channel kind: 1, 2, 8].
constexpr shape_fn kShapers[2][3] = {
    {shape_frames<int16_t, 1>, shape_frames<int16_t, 2>, shape_frames<int16_t, 8>},
    {shape_frames<float, 1>, shape_frames<float, 2>, shape_frames<float, 8>},
};

// --- Host audio -----------------------------------------------------------

int device_channels() {
    // Returns 0 when SDL cannot describe the default device; choose_output_channels then keeps 8
    // channels unless a setting decides otherwise.
    SDL_AudioSpec spec{};
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) {
        return 0;
    }
    // SDL allocates the name, and the caller has to free it.
    SDL_free(name);
    return spec.channels;
}

int choose_output_channels(int channels, int device) {
    if (channels != 8) {
        return channels;
    }
    // A setting of 1, 2 or 3 forces stereo, 5.1 or 7.1 whatever the device has; other values leave
    // the choice to the device's channel count.
    switch (tarvexgpu_audio_channels()) {
    case 1:
        return 2;
    case 2:
        return 6;
    case 3:
        return 8;
    default:
        break;
    }
    // A 4-channel device gets stereo, since there is no quad downmix. 6 and 7 channels get 5.1; 8
    // or more, or an unknown count of 0, get 7.1.
    if (device >= 1 && device <= 5) {
        return 2;
    }
    return device == 6 || device == 7 ? 6 : 8;
}

SDL_AudioDeviceID open_stream(const port& p, const char* device) {
    // The callback stays null, which selects SDL's queue mode used by feed_stream. With no
    // obtained spec and no allowed changes, SDL converts to the device's own format, so buffers
    // can keep the requested one.
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(kRate);
    want.format = p.is_float ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(p.output_channels);
    want.samples = 512;
    return SDL_OpenAudioDevice(device, 0, &want, nullptr, 0);
}

const char* current_driver() {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver != nullptr ? driver : "none";
}

bool any_stream_open() {
    // Reads other ports without their mutexes; this relies on the caller holding table_lock, under
    // which in_use and stream change.
    return std::any_of(std::begin(ports), std::end(ports),
                       [](const slot& s) { return s.p.in_use != 0 && s.p.stream != 0; });
}

bool driver_available(std::string_view wanted) {
    for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
        if (wanted == SDL_GetAudioDriver(i)) {
            return true;
        }
    }
    return false;
}

// After a failed stream open on the Windows default driver, the older one
// is tried once; on other hosts neither driver exists and nothing happens.
// A driver the user chose (under either SDL's spelling) is left alone.
void try_audio_fallback(port& p, int index) {
    if (std::string_view{current_driver()} != "wasapi" ||
        std::getenv("SDL_AUDIO_DRIVER") != nullptr || std::getenv("SDL_AUDIODRIVER") != nullptr ||
        any_stream_open() || !driver_available("directsound")) {
        return;
    }
    std::fprintf(stderr,
                 "Runtime: SDL audio stream failed on wasapi (%s); trying directsound fallback "
                 "for port %d\n",
                 SDL_GetError(), index);
    // SDL picks its driver when the audio subsystem starts, so it must be shut down before the
    // hint can take effect. That would close other ports' devices too, hence the any_stream_open
    // test above.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "directsound", SDL_HINT_OVERRIDE);
    sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 1 : 0;
    if (sdl_ready == 1 && std::string_view{current_driver()} == "directsound") {
        std::printf("Runtime: audio backend %s (fallback from wasapi)\n", current_driver());
        // The new driver may report another channel count, so the output width is chosen again
        // before the stream is opened with it.
        p.output_channels = choose_output_channels(p.channels, device_channels());
        p.stream = open_stream(p, nullptr);
        return;
    }
    std::fprintf(stderr,
                 "Runtime: failed to initialize directsound audio backend (current: %s, error: "
                 "%s) for port %d\n",
                 current_driver(), SDL_GetError(), index);
}

#if defined(__linux__)
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {
}
#endif

// SDL's ALSA driver loads libasound, whose own error handler prints
// "ALSA lib ..." lines on a machine without a sound card before the device
// open fails; what that means for the sound is this program's one line
// (attach_stream). The handler is set on the library SDL then loads: this
// load is the same one, and it is never closed, so the handler stays.
void quiet_sound_library() {
#if defined(__linux__)
    void* library = dlopen("libasound.so.2", RTLD_LAZY);
    if (library == nullptr) {
        return;
    }
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    if (auto* set_handler =
            reinterpret_cast<int (*)(Handler)>(dlsym(library, "snd_lib_error_set_handler"))) {
        set_handler(silent_alsa_error);
    }
#endif
}

// Why SDL has no device for a port: the error of the failed call that
// decided it, taken at once (a later SDL call may replace SDL's error text).
char no_device_reason[256];

void note_no_device(const char* driver) {
    // A null driver means that the audio subsystem itself did not start; otherwise a device failed
    // to open on the named driver.
    if (driver == nullptr) {
        std::snprintf(no_device_reason, sizeof no_device_reason, "no driver starts: %s",
                      SDL_GetError());
        return;
    }
    std::snprintf(no_device_reason, sizeof no_device_reason, "driver %s: %s", driver,
                  SDL_GetError());
}

void decide_host_audio() {
    // Decided once, at the first port open, and kept for later ports. The caller holds table_lock.
    if (sdl_ready != -1) {
        return;
    }
    const auto choice = audio_choice.Value();
    if (choice && *choice == "none") {
        sdl_ready = 0;
        silence_chosen = true;
    } else {
        quiet_sound_library();
        sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 1 : 0;
        if (sdl_ready == 0) {
            note_no_device(nullptr);
        }
    }
    std::printf("Runtime: audio backend %s\n",
                sdl_ready == 1 ? current_driver() : "timer (silent)");
}

// The default device, else the first of the devices SDL lists that opens.
SDL_AudioDeviceID open_any_device(const port& p) {
    SDL_AudioDeviceID stream = open_stream(p, nullptr);
    if (stream != 0) {
        return stream;
    }
    // Recorded before the listed devices are tried, so the message gives the default device's
    // error and not that of the last one tried.
    note_no_device(current_driver());
    for (int i = 0; i < SDL_GetNumAudioDevices(0) && stream == 0; ++i) {
        stream = open_stream(p, SDL_GetAudioDeviceName(i, 0));
    }
    return stream;
}

// Sets the output width and tries to give the port a device. Failure is not an error to the game:
// stream stays 0, the port remains open and pace still times its buffers.
void attach_stream(port& p, int index, int device) {
    p.output_channels = choose_output_channels(p.channels, device);
    if (sdl_ready == 1) {
        p.stream = open_any_device(p);
        if (p.stream == 0) {
            try_audio_fallback(p, index);
        }
    }
    if (p.stream != 0) {
        // SDL opens devices paused; without this, queued buffers would never play.
        SDL_PauseAudioDevice(p.stream, 0);
        return;
    }
    if (silence_chosen) {
        return;
    }
    std::fprintf(stderr,
                 "Runtime: SDL audio stream failed (%s); port %d plays no sound: the timer sink "
                 "paces its buffers as if played. SDL_AUDIODRIVER picks another of SDL's drivers "
                 "(docs/running.md, \"Sound and controllers\")\n",
                 no_device_reason, index);
}

void open_dump(port& p, int index) {
    const char* base = dump_switch.CString();
    if (base == nullptr) {
        return;
    }
    char name[4096];
    // The samples are written raw, with no header, so the name carries their format: base "a",
    // port 0, stereo 16-bit gives "a.port0.2ch.s16". It needs output_channels, so attach_stream
    // must run first.
    std::snprintf(name, sizeof name, "%s.port%d.%dch.%s", base, index, p.output_channels,
                  p.is_float ? "f32" : "s16");
    p.dump = std::fopen(name, "wb");
}

const char* layout_name(int output_channels) {
    return output_channels == 2 ? "stereo" : output_channels == 6 ? "5.1" : "7.1";
}

void print_opened(const port& p, int index, int device) {
    char suffix[96] = "";
    if (p.channels == 8) {
        std::snprintf(suffix, sizeof suffix, ", %s to %s (device %d ch)",
                      p.output_channels < 8 ? "downmixed" : "sent", layout_name(p.output_channels),
                      device);
    }
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", index, p.type,
                p.channels, p.is_float ? "float" : "s16", p.frames, suffix);
}

// --- Handles --------------------------------------------------------------

bool valid_handle(int32_t handle) {
    // Bits 24 to 29 must hold 0x20, and the low byte is the slot index, which is checked here
    // before find_open indexes ports with it.
    const auto h = static_cast<uint32_t>(handle);
    return ((h >> 24) & 0x3F) == 0x20 && (h & 0xFF) < kPorts;
}

// Under table_lock: the slot of an open port, or the error.
int32_t find_open(int32_t handle, slot** out) {
    if (!valid_handle(handle)) {
        return kBadHandle;
    }
    slot& s = ports[handle & 0xFF];
    if (s.p.in_use == 0) {
        return kNotOpen;
    }
    *out = &s;
    return 0;
}

// The slot of an open port with its mutex held, or the error.
int32_t lock_open(int32_t handle, slot** out, std::unique_lock<std::mutex>& held) {
    {
        // table_lock is released before waiting for the port's mutex. That mutex is held while
        // pace sleeps, and keeping table_lock through such a wait would stall calls on other
        // ports.
        std::scoped_lock lock{table_lock};
        if (const int32_t error = find_open(handle, out)) {
            return error;
        }
    }
    held = std::unique_lock{(*out)->mutex};
    // Closed between the two locks.
    return (*out)->p.in_use != 0 ? 0 : kNotOpen;
}

const type_range* range_of(int type) {
    for (const type_range& r : kTypeSlots) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// --- Output steps ---------------------------------------------------------

void report_peaks(port& p, int index, const void* buffer) {
    // Peaks are gathered for 8-channel ports alone, and the work stops after ten reports per open.
    if (p.channels != 8 || p.level_reports >= kLevelReports) {
        return;
    }
    for (uint32_t f = 0; f < p.frames; ++f) {
        for (int ch = 0; ch < 8; ++ch) {
            const std::size_t at = f * 8 + ch;
            // Read from the game's buffer, so port volumes, the master volume and the downmix do
            // not affect the levels.
            const float v = p.is_float ? static_cast<const float*>(buffer)[at]
                                       : to_float(static_cast<const int16_t*>(buffer)[at]);
            p.peaks[ch] = std::max(p.peaks[ch], std::fabs(v));
        }
    }
    if (++p.level_buffers < kLevelBuffers) {
        return;
    }
    const char* const* names = p.standard_layout ? kOutputNames : kConsoleNames;
    char line[256];
    int used =
        std::snprintf(line, sizeof line,
                      "Runtime: audio levels port %d (the game's mix, peak per channel):", index);
    // snprintf returns the length it wanted, which may pass the end of line; the loop test then
    // stops before the remaining size goes negative.
    for (int ch = 0; ch < 8 && used < int(sizeof line); ++ch) {
        used += std::snprintf(line + used, sizeof line - used, " %s %.2f", names[ch],
                              static_cast<double>(p.peaks[ch]));
    }
    std::printf("%s\n", line);
    std::fill(std::begin(p.peaks), std::end(p.peaks), 0.0f);
    p.level_buffers = 0;
    ++p.level_reports;
}

void update_stats(port& p, int index) {
    port_stats& s = p.stats;
    const uint64_t now = now_ns();
    // The first buffer starts the window, and there is no earlier one to measure a gap from.
    if (s.window_start == 0) {
        s.window_start = now;
        s.min_queued = kNoQueued;
    } else {
        s.max_gap = std::max(s.max_gap, now - s.previous);
    }
    s.previous = now;
    ++s.buffers;
    if (p.stream != 0) {
        // Taken before this buffer is queued, so it shows what was left to play; 0 means the
        // device had run dry.
        const auto queued = static_cast<int32_t>(SDL_GetQueuedAudioSize(p.stream));
        s.min_queued = std::min(s.min_queued, queued);
        s.starved += queued == 0 ? 1 : 0;
    }
    if (now - s.window_start < kStatsWindowNs) {
        return;
    }
    // Five seconds at 48 kHz are 240000 frames, so a port with 256 frames per buffer should show
    // about 937 buffers.
    std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d "
                "bytes, starved %u\n",
                index, s.buffers, 240000 / p.frames, static_cast<double>(s.max_gap) / 1e6,
                s.min_queued, s.starved);
    // previous is set to now so that the next window still measures the gap across the boundary.
    s = port_stats{true, now, now, 0, 0, 0, kNoQueued};
}

void pace(port& p, uint64_t duration) {
    uint64_t now = now_ns();
    // The first buffer goes out at once. A port more than eight buffers late starts a new
    // schedule: with 256 frames a buffer lasts 5.33 ms, so the limit is about 42.7 ms.
    if (p.next_due == 0 || now > p.next_due + 8 * duration) {
        p.next_due = now; // restart rather than catch up
    }
    // The clock is read again after each sleep, so one that ends early does not shorten the wait.
    while (now < p.next_due) {
        compat_sleep_ns(p.next_due - now);
        now = now_ns();
    }
    // Counted from the due time and not from now, so small oversleeps do not add up.
    p.next_due += duration;
}

void feed_stream(port& p, const uint8_t* staging, uint32_t len) {
    uint32_t queued = SDL_GetQueuedAudioSize(p.stream);
    // Less than one buffer is left, so a buffer of silence goes in first as a cushion. The level
    // then counts as two buffers, which keeps this pass from pulling window_min under the 2 * len
    // limit below.
    if (queued < len) {
        SDL_QueueAudio(p.stream, silence, len);
        queued = 2 * len;
    }
    p.window_min = p.window_count == 0 ? queued : std::min(p.window_min, queued);
    if (++p.window_count == kDriftWindow) {
        // One step is 1/32 of the buffer's duration: 256 frames give 166,666 ns against 5,333,333
        // ns.
        const auto step = static_cast<int64_t>(uint64_t{p.frames} * 1'000'000'000 / 1'536'000);
        // Judged by the lowest level of 32 buffers, so a single dip or burst weighs little. More
        // than four buffers queued delays the next ones, fewer than two brings them forward, and
        // anything between clears the drift.
        p.drift = p.window_min > 4 * len ? step : p.window_min < 2 * len ? -step : 0;
        p.window_count = 0;
    }
    // A negative drift wraps in the cast, and the unsigned addition wraps back, so it subtracts.
    p.next_due += static_cast<uint64_t>(p.drift);
    SDL_QueueAudio(p.stream, staging, len);
}

audio_mix mix_for(const port& p) {
    // The master volume is capped at 200 percent, a factor of 2.0. Above 1.0, or when channels are
    // summed in a downmix, samples can pass full scale, so the limiter is switched on.
    const float master =
        static_cast<float>(std::min<uint32_t>(tarvexgpu_audio_volume_percent(), 200)) / 100.0f;
    audio_mix mix{p.channels,
                  p.output_channels,
                  p.is_float,
                  p.standard_layout,
                  master > 1.0f || p.output_channels < p.channels,
                  p.frames,
                  {}};
    for (int ch = 0; ch < 8; ++ch) {
        // A port volume of 16384 with the master at 150 percent gives 0.5 * 1.5 = 0.75.
        mix.gains[ch] = static_cast<float>(p.volumes[ch]) * (1.0f / 32768.0f) * master;
    }
    return mix;
}

// Handles one buffer with the port's mutex held. Mixing comes before the wait in pace, so the
// finished samples can be queued as soon as the buffer is due.
void process(port& p, int index, const void* buffer, bool first) {
    const uint64_t duration = uint64_t{p.frames} * 1'000'000'000 / kRate;
    alignas(16) uint8_t staging[kStagingBytes];
    // Length in bytes after the downmix: stereo 16-bit with 256 frames is 2 * 256 * 2 = 1024.
    const auto len =
        static_cast<uint32_t>(p.output_channels) * p.frames * uint32_t(p.bytes_per_sample);
    runtime_audio_shape(mix_for(p), buffer, staging);
    report_peaks(p, index, buffer);
    if (p.dump != nullptr) {
        std::fwrite(staging, 1, len, p.dump);
    }
    if (p.stats.enabled) {
        update_stats(p, index);
    }
    // In a group of ports only the first waits; the others follow at once and stay together with
    // it.
    if (first) {
        pace(p, duration);
    }
    if (p.stream != 0) {
        feed_stream(p, staging, len);
    }
    buffers_out.fetch_add(1, std::memory_order_relaxed);
}

int32_t output_port(int32_t handle, const void* buffer, bool first) {
    // Waits before taking the port's mutex, so a pause does not block volume, state or close calls
    // on the port.
    if (first) {
        tarvexgpu_wait_while_paused();
    }
    slot* s = nullptr;
    std::unique_lock<std::mutex> held;
    if (const int32_t error = lock_open(handle, &s, held)) {
        return error;
    }
    port& p = s->p;
    // A null buffer plays nothing and does not wait, but it still checks the handle and updates
    // the last output time.
    if (buffer != nullptr) {
        process(p, handle & 0xFF, buffer, first);
    }
    p.last_output_us = now_ns() / 1000;
    if (buffer == nullptr) {
        return 0;
    }
    // Samples over all channels, not frames: 2 channels with 256 frames return 512.
    return p.channels * static_cast<int32_t>(p.frames);
}

// --- Guest entries --------------------------------------------------------

int32_t GUEST_ABI audio_init() {
    std::scoped_lock lock{table_lock};
    if (initialized) {
        return kInitAgain;
    }
    initialized = true;
    return 0;
}

int32_t check_open_arguments(int32_t type, uint32_t frames, uint32_t rate, uint32_t format,
                             const type_range** range) {
    // The caller holds table_lock. The order of the tests decides which error a call with several
    // bad arguments gets.
    if (!initialized) {
        return kNotInit;
    }
    // Accepts 256, 512 and so on up to 2048. The upper bound also keeps a buffer within the
    // staging array in process.
    if (frames < 256 || frames > 2048 || frames % 256 != 0) {
        return kBadFrames;
    }
    if (rate != kRate) {
        return kBadRate;
    }
    if ((format & 0xFF) > 7) {
        return kBadFormat;
    }
    *range = range_of(type);
    return *range != nullptr ? 0 : kBadType;
}

void fill_port(port& p, int32_t type, uint32_t frames, uint32_t format) {
    // The low byte selects the format; for example 7 is 8-channel float in standard layout, and 5
    // is 8-channel float in console layout.
    const uint32_t f = format & 0xFF;
    // Clears what the slot's previous use left behind, such as peaks, drift and the due time.
    p = port{};
    p.in_use = 1;
    p.type = type;
    p.channels = kFormatChannels[f];
    p.is_float = f == 3 || f == 4 || f == 5 || f == 7;
    p.frames = frames;
    p.bytes_per_sample = p.is_float ? 4 : 2;
    p.standard_layout = f == 6 || f == 7;
    std::fill(std::begin(p.volumes), std::end(p.volumes), kUnity);
}

int32_t GUEST_ABI audio_open(int32_t user, int32_t type, int32_t index, uint32_t frames,
                             uint32_t rate, uint32_t format) {
    std::unique_lock lock{table_lock};
    const type_range* range = nullptr;
    if (const int32_t error = check_open_arguments(type, frames, rate, format, &range)) {
        return error;
    }
    int free_slot = -1;
    // Takes the lowest free slot of the type's range and stops there.
    for (int i = range->first; i <= range->last && free_slot < 0; ++i) {
        free_slot = ports[i].p.in_use == 0 ? i : -1;
    }
    if (free_slot < 0) {
        return kNoSlot;
    }
    slot& s = ports[free_slot];
    // A call that still holds this slot's mutex from its previous use finishes before the port is
    // reset.
    std::scoped_lock port_lock{s.mutex};
    port& p = s.p;
    fill_port(p, type, frames, format);
    decide_host_audio();
    const int device = sdl_ready == 1 ? device_channels() : 0;
    attach_stream(p, free_slot, device);
    p.stats.enabled = stats_switch.On();
    open_dump(p, free_slot);
    ports_opened.fetch_add(1, std::memory_order_relaxed);
    // The table is free for other calls from here on; the port's own mutex stays held until the
    // line is printed.
    lock.unlock();
    print_opened(p, free_slot, device);
    // The form valid_handle expects, with the type in bits 16 to 23: type 2 in slot 9 gives
    // 0x20020009.
    return static_cast<int32_t>(0x20000000u | static_cast<uint32_t>(type & 0xFF) << 16 |
                                static_cast<uint32_t>(free_slot));
}

// Callers hold table_lock and the port's mutex. The other fields keep their values until the slot
// is opened again or reset.
void release(port& p) {
    if (p.stream != 0) {
        SDL_CloseAudioDevice(p.stream);
    }
    if (p.dump != nullptr) {
        std::fclose(p.dump);
    }
    p.stream = 0;
    p.dump = nullptr;
    p.in_use = 0;
}

int32_t GUEST_ABI audio_close(int32_t handle) {
    std::scoped_lock lock{table_lock};
    slot* s = nullptr;
    if (const int32_t error = find_open(handle, &s)) {
        return error;
    }
    // Waits for an output in progress, so the device and dump file are not closed while process
    // uses them.
    std::scoped_lock port_lock{s->mutex};
    release(s->p);
    return 0;
}

int32_t GUEST_ABI audio_output(int32_t handle, const void* buffer) {
    return output_port(handle, buffer, true);
}

int32_t GUEST_ABI audio_outputs(const uint8_t* list, uint32_t count) {
    if (list == nullptr) {
        return kNull;
    }
    if (count < 1 || count > kPorts) {
        return kNoSlot;
    }
    int32_t result = 0;
    // Stops at the first error and returns it; ports handled before it have already had their
    // buffers. Otherwise the last port's sample count is returned.
    for (uint32_t i = 0; i < count && result >= 0; ++i) {
        uint32_t handle;
        uint64_t address;
        // An entry is 16 bytes, with the handle at 0 and the buffer address at 8. Copying avoids
        // assuming that the list is aligned.
        std::memcpy(&handle, list + i * 16, sizeof handle);
        std::memcpy(&address, list + i * 16 + 8, sizeof address);
        result =
            output_port(static_cast<int32_t>(handle),
                        reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), i == 0);
    }
    return result;
}

int32_t GUEST_ABI audio_volume(int32_t handle, uint32_t flags, const int32_t* volumes) {
    slot* s = nullptr;
    std::unique_lock<std::mutex> held;
    if (const int32_t error = lock_open(handle, &s, held)) {
        return error;
    }
    if (volumes == nullptr) {
        return kNull;
    }
    for (int i = 0; i < 8; ++i) {
        // Bit i selects channel i, so flags of 3 change channels 0 and 1 and leave the rest alone.
        if ((flags & (1u << i)) == 0) {
            continue;
        }
        if (volumes[i] > kUnity) {
            return kBadVolume;
        }
        s->p.volumes[i] = volumes[i];
    }
    return 0;
}

struct port_state {
    uint16_t kind;
    uint8_t channels;
    uint16_t volume;
};

port_state state_of(const port& p) {
    if (p.type == 2 || p.type == 3) {
        return {64, 1, 0};
    }
    if (p.type == 4) {
        return {4, 1, 127};
    }
    // An 8-channel port reports the width really sent to its device, for example 2 after a stereo
    // downmix, and also 2 when it has no device.
    const int channels = p.channels != 8 ? p.channels : p.stream != 0 ? p.output_channels : 2;
    return {1, static_cast<uint8_t>(channels), 0};
}

int32_t GUEST_ABI audio_state(int32_t handle, uint8_t* record) {
    slot* s = nullptr;
    std::unique_lock<std::mutex> held;
    if (const int32_t error = lock_open(handle, &s, held)) {
        return error;
    }
    if (record == nullptr) {
        return kNull;
    }
    const port_state state = state_of(s->p);
    // Clears the whole 32-byte record, then writes the kind at 0, the channels at 2 and the volume
    // at 4, so the result does not depend on how port_state is laid out.
    std::memset(record, 0, 32);
    std::memcpy(record, &state.kind, 2);
    record[2] = state.channels;
    std::memcpy(record + 4, &state.volume, 2);
    // Printed once per open, as a game may ask repeatedly.
    if (!s->p.state_queried) {
        s->p.state_queried = true;
        std::printf("Runtime: audio port %d state queried by the game (reports %d ch)\n",
                    handle & 0xFF, state.channels);
    }
    return 0;
}

int32_t GUEST_ABI audio_last_time(int32_t handle, uint64_t* out) {
    slot* s = nullptr;
    std::unique_lock<std::mutex> held;
    if (const int32_t error = lock_open(handle, &s, held)) {
        return error;
    }
    if (out == nullptr) {
        return kNull;
    }
    *out = s->p.last_output_us;
    return 0;
}

} // namespace

void runtime_audio_shape(const audio_mix& mix, const void* in, void* out) {
    // A channel count other than 1 or 2 uses the 8-channel shaper.
    const int kind = mix.channels == 1 ? 0 : mix.channels == 2 ? 1 : 2;
    kShapers[mix.is_float ? 1 : 0][kind](mix, in, out);
}

const runtime_export runtime_audio_exports[] = {
    {"sceAudioOutInit", runtime_export_fn(audio_init)},
    {"sceAudioOutOpen", runtime_export_fn(audio_open)},
    {"sceAudioOutClose", runtime_export_fn(audio_close)},
    {"sceAudioOutOutput", runtime_export_fn(audio_output)},
    {"sceAudioOutOutputs", runtime_export_fn(audio_outputs)},
    {"sceAudioOutSetVolume", runtime_export_fn(audio_volume)},
    {"sceAudioOutGetPortState", runtime_export_fn(audio_state)},
    {"sceAudioOutGetLastOutputTime", runtime_export_fn(audio_last_time)},
};
const std::size_t runtime_audio_export_count = std::size(runtime_audio_exports);

void* runtime_audio_resolve(const char* import_name) {
    return runtime_lookup(runtime_audio_exports, runtime_audio_export_count, import_name);
}

void runtime_audio_report() {
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", ports_opened.load(),
                buffers_out.load());
}

void runtime_audio_reset_for_tests() {
    // Same lock order as audio_close: the table first, then each port in turn.
    std::scoped_lock lock{table_lock};
    for (slot& s : ports) {
        std::scoped_lock port_lock{s.mutex};
        if (s.p.in_use != 0) {
            release(s.p);
        }
        s.p = port{};
    }
    // Comes after the loop, so the devices are closed before SDL's audio stops. Setting sdl_ready
    // back to -1 makes the next open choose a backend again.
    if (sdl_ready == 1) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    sdl_ready = -1;
    silence_chosen = false;
    initialized = false;
    ports_opened = 0;
    buffers_out = 0;
}
