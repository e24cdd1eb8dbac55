/*
 * Decodes MP3 and ATRAC9 audio for guest code that describes its work as batches of jobs in
 * memory. The job builders write the jobs; ajm_batch_start reads them back through parse_job and
 * runs them at once in run_job, so the results are in guest memory when it returns. run_job
 * applies a reset, then the control blocks, then decodes frames through decode_frame and emit, and
 * last writes the sideband. One mutex guards the contexts, their instances and decoders, and the
 * batch slots. A guest initializes a context, registers a codec and creates an instance before its
 * jobs can decode; an ATRAC9 instance also needs its configuration, from a control job or a RIFF
 * header.
 */
#include "runtime/media/ajm.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "host/stop.h"
#include "runtime/media/atrac9.h"
#include "common/guest_abi.h"
#include "runtime/media/mp3.h"
#include "runtime/switches.h"

namespace {

constexpr int32_t kBadContext = runtime_error(0x80930002);
constexpr int32_t kBadInstance = runtime_error(0x80930003);
constexpr int32_t kBadBatch = runtime_error(0x80930004);
constexpr int32_t kBadArgument = runtime_error(0x80930005);
constexpr int32_t kNoSlot = runtime_error(0x80930007);
constexpr int32_t kRegistered = runtime_error(0x80930009);
constexpr int32_t kNotRegistered = runtime_error(0x8093000A);
constexpr int32_t kBadFlags = runtime_error(0x8093000B);
constexpr int32_t kMalformed = runtime_error(0x80930011);

// Result bits of a job.
constexpr uint32_t kNotReady = 0x1;
// The bits from here to kNeedOutput can be combined: run_job ORs the control result with that of
// the last frame, so a refused gapless block and missing input give 0x4 | 0x8 = 0xC.
constexpr uint32_t kGaplessRefused = 0x4;
constexpr uint32_t kNeedInput = 0x8;
constexpr uint32_t kNeedOutput = 0x10;
constexpr uint32_t kDecodeFailed = 0xC0000000;
constexpr uint32_t kNoInstance = 0x80000004;

// Job flags.
constexpr uint64_t bit(int n) {
    return uint64_t{1} << n;
}
constexpr uint64_t kFlagCodecInfo = bit(11);
constexpr uint64_t kFlagRepeat = bit(12);
constexpr uint64_t kFlagReset = bit(13);
constexpr uint64_t kFlagConfig = bit(14);
constexpr uint64_t kFlagSkipBlock = bit(15);
// Bits 45 to 47 do not fit the 32-bit flag word of a chunk; writer::flags packs them into the
// chunk's first word and parse_job puts them back.
constexpr uint64_t kFlagGapless = bit(45);
constexpr uint64_t kFlagFormat = bit(46);
constexpr uint64_t kFlagStream = bit(47);

// Chunk kinds.
constexpr uint32_t kChunkInput = 1;
constexpr uint32_t kChunkControl = 2;
constexpr uint32_t kChunkControlFlags = 3;
constexpr uint32_t kChunkRunFlags = 4;
constexpr uint32_t kChunkReturn = 6;
constexpr uint32_t kChunkOutput = 17;
constexpr uint32_t kChunkSideband = 18;
constexpr uint32_t kJobInline = 7;

constexpr uint32_t kCodecMp3 = 0;
constexpr uint32_t kCodecAtrac9 = 1;
constexpr uint32_t kCodecs = 24;
constexpr uint32_t kContexts = 8;
// An instance id keeps the index in its low 14 bits, and 2^14 is 16384, so a masked index cannot
// leave the array. Index 0 is never handed out.
constexpr uint32_t kInstances = 16384;
constexpr uint32_t kBatches = 256;
constexpr uint32_t kContextInstance = 0x80000; // a job addressed to the context
constexpr int kMaxBuffers = 16;

constexpr uint32_t kCodecFlagFile = 1;
constexpr uint32_t kCodecFlagPlanar = 0x100;

constexpr int kMp3MaxSamples = 1152;
// This limit sizes the pcm array in decode_atrac9, which refuses larger frames before decoding.
constexpr int kAtrac9MaxSamples = 2048; // channels x samples of one frame

// State of one decoder. An MP3 instance uses mp3 and an ATRAC9 instance at9, never both. The
// gapless counts are in samples per channel, so they do not depend on the channel count or output
// format.
struct instance {
    uint32_t in_use;
    uint32_t codec;
    uint32_t format; // 0 s16, 1 s32, 2 float
    uint32_t channel_limit;
    uint32_t loop;
    uint32_t codec_flags;
    void* at9;
    uint8_t at9_config[4];
    // For MP3 set at creation; for ATRAC9 it tells whether the last at9_reset succeeded.
    uint32_t ready;
    // MP3 fills this too, with one frame per superframe, so output_fits and the sideband work
    // alike for both codecs.
    Atrac9CodecInfo desc;
    // For ATRAC9 the bytes left of the current superframe; for MP3 the size of the frame last
    // parsed, 0 once it has been decoded.
    uint32_t needed;
    uint32_t frame_index;
    // 0 means no limit: to_output is then ignored and the stream never counts as finished.
    uint32_t total;
    uint16_t skip;
    uint32_t to_output;
    uint16_t skip_left;
    uint16_t dropped;
    // Samples per channel written since the last reset, loop restart or RIFF header.
    uint64_t output;
    runtime_mp3_decoder* mp3;
    uint32_t mp3_header;
    uint32_t mp3_bit_rate;
};

// The codecs entries are marks, 1 while registered. The instances lie inside the context, so
// freeing it ends their storage, but their decoders must be released first.
struct context {
    uint32_t codecs[kCodecs];
    instance instances[kInstances];
};

struct batch_slot {
    uint32_t in_use;
    uint32_t context;
    uint32_t error;
};

// Held for the whole of ajm_batch_start, decoding included, so batches from different guest
// threads run one after another.
std::mutex lock;
std::unique_ptr<context> contexts[kContexts];
batch_slot batches[kBatches];
std::size_t batches_run = 0;
std::size_t jobs_run = 0;
std::size_t frames_decoded = 0;
int trace_left = -1; // lines still allowed; -1 until the switch is read
constinit Switches::Flag audio_trace{"TARVEX_AUDIO_TRACE", Switches::Rule::BeginsWithOne};

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The switch is looked at on the first call and sets a budget of 400 lines; when that is used up,
// further calls print nothing until runtime_ajm_reset.
void trace(const char* format, ...) {
    if (trace_left < 0) {
        trace_left = audio_trace ? 400 : 0;
    }
    if (trace_left == 0) {
        return;
    }
    --trace_left;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

template <typename T>
T load(const uint8_t* p) {
    // Guest addresses need not be aligned for T, so the bytes are copied instead of read through a
    // cast pointer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Ids start at 1 and map to slot id - 1; 0, too large an id and an empty slot give null. The
// caller must hold the lock for as long as it uses the result, because ajm_finalize frees the
// context.
context* find_context(uint32_t id) {
    return id >= 1 && id <= kContexts ? contexts[id - 1].get() : nullptr;
}

// The pointers are cleared so that a later release of the same instance does not see the old
// handles. An instance owns one decoder at most, so the other call is made with null.
void release_decoders(instance& s) {
    Atrac9ReleaseHandle(s.at9);
    runtime_mp3_close(s.mp3);
    s.at9 = nullptr;
    s.mp3 = nullptr;
}

// Builds a new decoder from at9_config and starts at a superframe boundary. The gapless counts
// stay as they are, which lets walk_riff meet its chunks in any order. If the init fails, ready is
// 0, desc keeps its former values, and decode_atrac9 answers kNotReady until a new configuration
// arrives.
void at9_reset(instance& s) {
    Atrac9ReleaseHandle(s.at9);
    s.at9 = Atrac9GetHandle();
    s.ready = Atrac9InitDecoder(s.at9, s.at9_config) == 0 ? 1 : 0;
    if (s.ready) {
        Atrac9GetCodecInfo(s.at9, &s.desc);
    }
    s.frame_index = 0;
    s.needed = static_cast<uint32_t>(s.desc.superframeSize);
    trace("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d frames/superframe, "
          "superframe %d bytes, format %d, flags %#x\n",
          s.ready ? "ok" : "FAILED", s.desc.channels, s.desc.samplingRate, s.desc.frameSamples,
          s.desc.framesInSuperframe, s.desc.superframeSize, s.format, s.codec_flags);
}

// ---- guest entries: contexts, codecs and instances ----

int32_t GUEST_ABI ajm_initialize(int64_t reserved, uint32_t* id) {
    if (reserved != 0 || id == nullptr) {
        return kBadArgument;
    }
    std::lock_guard guard(lock);
    for (uint32_t i = 0; i < kContexts; ++i) {
        if (!contexts[i]) {
            // Failure to allocate is reported as a missing slot instead of an exception crossing
            // into guest code.
            contexts[i].reset(new (std::nothrow) context{});
            if (!contexts[i]) {
                return kNoSlot;
            }
            *id = i + 1;
            std::printf(
                "Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n");
            return 0;
        }
    }
    return kNoSlot;
}

int32_t GUEST_ABI ajm_finalize(uint32_t id) {
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    // The context's storage does not release the decoders by itself, so this loop has to run
    // before the reset.
    for (instance& s : c->instances) {
        release_decoders(s);
    }
    contexts[id - 1].reset();
    return 0;
}

int32_t GUEST_ABI ajm_module_register(uint32_t id, uint32_t codec, int64_t reserved) {
    if (reserved != 0 || codec >= kCodecs) {
        return kBadArgument;
    }
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    // A second registration is an error and changes nothing. ajm_instance_create depends on this
    // mark; instances that already exist do not, so unregistering leaves them working.
    if (c->codecs[codec] != 0) {
        return kRegistered;
    }
    c->codecs[codec] = 1;
    return 0;
}

int32_t GUEST_ABI ajm_module_unregister(uint32_t id, uint32_t codec) {
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    if (codec >= kCodecs) {
        return kBadArgument;
    }
    if (c->codecs[codec] == 0) {
        return kNotRegistered;
    }
    c->codecs[codec] = 0;
    return 0;
}

int32_t GUEST_ABI ajm_instance_create(uint32_t id, uint32_t codec, uint64_t flags, uint32_t* out) {
    if (out == nullptr || codec >= kCodecs) {
        return kBadArgument;
    }
    if ((flags & 7) == 0) {
        return kBadFlags;
    }
    // An unsupported codec ends the process here, before the context or the registration is looked
    // at.
    if (codec > kCodecAtrac9) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: Ajm codec %u (2=AAC) is not implemented\n",
                   codec);
    }
    trace("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
          static_cast<unsigned long long>(flags));
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    if (c->codecs[codec] == 0) {
        return kNotRegistered;
    }
    // Takes the lowest free index, so the index of a destroyed instance is soon used again.
    uint32_t index = 1;
    while (index < kInstances && c->instances[index].in_use != 0) {
        ++index;
    }
    if (index == kInstances) {
        return kNoSlot;
    }
    instance& s = c->instances[index];
    s = {};
    s.in_use = 1;
    s.codec = codec;
    // The low word packs several fields: 0x491 gives format 1 (0x491 >> 7 is 9, and 9 & 7 is 1),
    // channel limit 2 and loop 1. The upper 32 bits become codec_flags.
    s.format = (flags >> 7) & 7;
    s.channel_limit = (flags >> 3) & 0xF;
    s.loop = (flags >> 10) & 1;
    s.codec_flags = static_cast<uint32_t>(flags >> 32);
    // The slot is already marked in use, so a refusal has to clear it again; the same holds when
    // the MP3 decoder cannot be opened.
    if (s.format > 2) {
        s = {};
        return kBadArgument;
    }
    // MP3 needs no configuration and is ready at once. An ATRAC9 instance stays without a decoder
    // until at9_reset runs.
    if (codec == kCodecMp3) {
        s.mp3 = runtime_mp3_open();
        if (s.mp3 == nullptr) {
            s = {};
            return kNoSlot;
        }
        s.ready = 1;
    }
    *out = codec << 14 | index;
    return 0;
}

int32_t GUEST_ABI ajm_instance_destroy(uint32_t id, uint32_t instance_id) {
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    // The codec bits of the id are dropped: 0x4005 is ATRAC9 with index 5, and the index alone
    // selects the instance.
    const uint32_t index = instance_id & 0x3FFF;
    if (index == 0 || c->instances[index].in_use == 0) {
        return kBadInstance;
    }
    release_decoders(c->instances[index]);
    c->instances[index] = {};
    return 0;
}

uint32_t GUEST_ABI ajm_instance_codec(uint32_t instance_id) {
    return (instance_id >> 14) & 0x1F;
}

// Checks the context and records nothing.
int32_t GUEST_ABI ajm_memory_register(uint32_t id) {
    std::lock_guard guard(lock);
    return find_context(id) != nullptr ? 0 : kBadContext;
}

int32_t GUEST_ABI ajm_error_dump() {
    return 0;
}

int32_t GUEST_ABI ajm_mp3_parse_frame(const uint8_t* frame, uint64_t size, int32_t read_tags,
                                      runtime_mp3_info* info) {
    // Works on the caller's data alone, so it takes no lock. Every parse failure becomes
    // kBadArgument.
    const bool ok = runtime_mp3_parse(frame, size, read_tags != 0, true, info) == 0;
    return ok ? 0 : kBadArgument;
}

// ---- job builders ----

struct writer {
    uint8_t* p;
    void u32(uint32_t v) {
        store(p, v);
        p += 4;
    }
    void u64(uint64_t v) {
        store(p, v);
        p += 8;
    }
    void buffer(uint32_t kind, uint64_t size, uint64_t address) {
        u32(kind);
        u32(static_cast<uint32_t>(size));
        u64(address);
    }
    void flags(uint32_t kind, uint64_t f) {
        // Flag bits 45 to 47 go to bits 19 to 21 of the kind word. For kFlagGapless, bit 45
        // becomes bit 19; parse_job shifts it down by 6 to bit 13 and up by 32 back to 45.
        u32(kind | static_cast<uint32_t>((f >> 45) & 7) << 19);
        u32(static_cast<uint32_t>(f));
    }
};

uint32_t header_word(uint32_t kind, uint32_t instance_id) {
    // The id has 20 bits above the 6-bit kind, enough for kContextInstance: 0x80000 << 6 is
    // 0x2000000, inside the mask.
    return kind | ((instance_id << 6) & 0x3FFFFC0);
}

// Writes a job around `body` and returns the position after it.
template <typename Body>
uint8_t* build_job(uint8_t* pos, uint32_t instance_id, uint64_t return_address, Body body) {
    writer w{pos + 8};
    if (return_address != 0) {
        w.buffer(kChunkReturn, 0, return_address);
    }
    body(w);
    // The header is written last, since the payload size is known just after the body has run.
    // That size leaves out the 8 header bytes.
    store<uint32_t>(pos, header_word(0, instance_id));
    store<uint32_t>(pos + 4, static_cast<uint32_t>(w.p - pos - 8));
    return w.p;
}

uint8_t* GUEST_ABI job_control(uint8_t* pos, uint32_t instance_id, uint64_t flags, uint64_t control,
                               uint64_t control_size, uint64_t sideband, uint64_t sideband_size,
                               uint64_t return_address) {
    // For an instance the mask drops the codec-info, repeat and stream flags; run jobs keep those
    // and drop reset, configuration and the skipped block instead.
    const uint64_t mask = instance_id == kContextInstance ? 0xC0018007 : 0x60000000E7FF;
    return build_job(pos, instance_id, return_address, [&](writer& w) {
        w.buffer(kChunkControl, control_size, control);
        w.flags(kChunkControlFlags, flags & mask);
        w.buffer(kChunkSideband, sideband_size, sideband);
    });
}

uint8_t* GUEST_ABI job_run(uint8_t* pos, uint32_t instance_id, uint64_t flags, uint64_t input,
                           uint64_t input_size, uint64_t output, uint64_t output_size,
                           uint64_t sideband, uint64_t sideband_size, uint64_t return_address) {
    return build_job(pos, instance_id, return_address, [&](writer& w) {
        w.buffer(kChunkInput, input_size, input);
        w.flags(kChunkRunFlags, flags & 0xE00000001FFF);
        w.buffer(kChunkOutput, output_size, output);
        w.buffer(kChunkSideband, sideband_size, sideband);
    });
}

uint8_t* GUEST_ABI job_run_split(uint8_t* pos, uint32_t instance_id, uint64_t flags,
                                 const uint8_t* inputs, uint32_t input_count,
                                 const uint8_t* outputs, uint32_t output_count, uint64_t sideband,
                                 uint64_t sideband_size, uint64_t return_address) {
    // List entries: u64 address, u32 size, 4 bytes ignored.
    auto list = [](writer& w, uint32_t kind, const uint8_t* entries, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = entries + std::size_t{i} * 16;
            w.buffer(kind, load<uint32_t>(e + 8), load<uint64_t>(e));
        }
    };
    return build_job(pos, instance_id, return_address, [&](writer& w) {
        list(w, kChunkInput, inputs, input_count);
        w.flags(kChunkRunFlags, flags & 0xE00000001FFF);
        list(w, kChunkOutput, outputs, output_count);
        w.buffer(kChunkSideband, sideband_size, sideband);
    });
}

uint8_t* GUEST_ABI job_inline(uint8_t* pos, const void* source, uint64_t size, void** copy) {
    // Rounds up to 8 so that the next job header stays aligned: 13 bytes take 16, and the returned
    // position is pos + 24. ajm_batch_start steps over this payload without parsing it.
    const uint64_t padded = (size + 7) & ~uint64_t{7};
    store<uint32_t>(pos, kJobInline);
    store<uint32_t>(pos + 4, static_cast<uint32_t>(padded));
    // With size 0 the source may be null, which memcpy does not allow.
    if (size != 0) {
        std::memcpy(pos + 8, source, size);
    }
    if (copy != nullptr) {
        *copy = pos + 8;
    }
    return pos + 8 + padded;
}

// ---- batches ----

struct span {
    uint8_t* address = nullptr;
    uint32_t size = 0;
};

struct job {
    uint32_t instance_id = 0;
    uint64_t flags = 0;
    bool has_flags = false;
    span inputs[kMaxBuffers];
    int input_count = 0;
    span outputs[kMaxBuffers];
    int output_count = 0;
    span control;
    span sideband;
};

// Whole size of a chunk including its first word; 0 marks an unknown kind, which makes parse_job
// reject the job.
constexpr uint32_t chunk_size(uint32_t kind) {
    switch (kind) {
    case kChunkControlFlags:
    case kChunkRunFlags:
        return 8;
    case kChunkInput:
    case kChunkControl:
    case kChunkReturn:
    case kChunkOutput:
    case kChunkSideband:
        return 16;
    default:
        return 0;
    }
}

// The chunks of one job's payload; false for a malformed job.
bool parse_job(const uint8_t* payload, uint32_t size, job& j) {
    uint32_t at = 0;
    while (at < size) {
        // at never passes size, so these subtractions cannot wrap.
        if (size - at < 4) {
            return false;
        }
        const uint32_t word = load<uint32_t>(payload + at);
        const uint32_t kind = word & 0x3F;
        const uint32_t n = chunk_size(kind);
        if (n == 0 || size - at < n) {
            return false;
        }
        const uint8_t* c = payload + at;
        const span buffer{reinterpret_cast<uint8_t*>(load<uint64_t>(c + 8)), load<uint32_t>(c + 4)};
        switch (kind) {
        case kChunkInput:
            // The arrays of job are fixed, so a seventeenth buffer makes the job malformed. The
            // same rule guards the outputs.
            if (j.input_count == kMaxBuffers) {
                return false;
            }
            j.inputs[j.input_count++] = buffer;
            break;
        case kChunkOutput:
            if (j.output_count == kMaxBuffers) {
                return false;
            }
            j.outputs[j.output_count++] = buffer;
            break;
        case kChunkControl:
            j.control = buffer;
            break;
        case kChunkSideband:
            j.sideband = buffer;
            break;
        case kChunkControlFlags:
        case kChunkRunFlags:
            // A later flags chunk replaces an earlier one, just as the last control or sideband
            // chunk wins.
            j.flags = load<uint32_t>(c + 4) | uint64_t{(word >> 6) & 0xFFFFF} << 32;
            j.has_flags = true;
            break;
        default: // return address: not used
            break;
        }
        at += n;
    }
    // A job without a flags chunk counts as malformed, even if its other chunks were well formed.
    return j.has_flags;
}

// The input of a job, consumed from the front.
struct input {
    const uint8_t* p = nullptr;
    std::size_t left = 0;
    void advance(std::size_t n) {
        // Clamped, so a skip past the end leaves empty input instead of a wrapped count.
        n = std::min(n, left);
        p += n;
        left -= n;
    }
};

// The output buffers of a job as one space.
struct output {
    const span* buffers;
    int count;
    int current = 0;
    uint32_t offset = 0;
    uint64_t space = 0;
    uint64_t written = 0;

    output(const span* b, int n) : buffers(b), count(n) {
        for (int i = 0; i < n; ++i) {
            // Null buffers add no space, matching write, which passes over them.
            space += b[i].address != nullptr ? b[i].size : 0;
        }
    }
    // Fills the buffers in order and splits data across them: with buffers of 100 and 300 bytes, a
    // write of 150 puts 100 in the first and 50 in the second, and space falls from 400 to 250.
    // Data beyond the last buffer is dropped, so emit limits its count by space first.
    void write(const uint8_t* data, std::size_t n) {
        while (n > 0 && current < count) {
            const span& s = buffers[current];
            const std::size_t room = s.address != nullptr ? s.size - offset : 0;
            const std::size_t take = std::min(room, n);
            if (take > 0) {
                std::memcpy(s.address + offset, data, take);
            }
            data += take;
            n -= take;
            offset += static_cast<uint32_t>(take);
            space -= take;
            written += take;
            // True for a filled buffer and also for a null or empty one, where both are 0; without
            // this step the loop would never leave such a buffer.
            if (room == take) {
                ++current;
                offset = 0;
            }
        }
    }
};

uint32_t bytes_per_sample(const instance& s) {
    return s.format == 0 ? 2 : 4;
}

// One sample in the instance's output format.
struct to_s16 {
    using type = int16_t;
    static int16_t of(int16_t v) { return v; }
    static int16_t of(float v) {
        // Clamping comes first because converting an out-of-range float to an integer is
        // undefined. The scale is symmetric: -1.0 gives -32767.
        return static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    }
};
struct to_s32 {
    using type = int32_t;
    static int32_t of(int16_t v) { return static_cast<int32_t>(v * 65536); }
    static int32_t of(float v) {
        // Computed in double because float cannot hold 2147483647; it would round to 2147483648,
        // which does not fit an int32_t.
        return static_cast<int32_t>(static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 2147483647.0);
    }
};
struct to_float {
    using type = float;
    static float of(int16_t v) { return v * (1.0f / 32768.0f); }
    static float of(float v) { return std::clamp(v, -1.0f, 1.0f); }
};

// Samples [first, first + count) of interleaved pcm, interleaved or planar.
template <typename To, typename Sample>
std::size_t convert(const Sample* pcm, uint32_t first, uint32_t count, uint32_t channels,
                    bool planar, uint8_t* out) {
    auto* dst = reinterpret_cast<typename To::type*>(out);
    const Sample* src = pcm + static_cast<std::size_t>(first) * channels;
    const std::size_t n = static_cast<std::size_t>(count) * channels;
    if (!planar || channels == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = To::of(src[i]);
        }
    } else {
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < count; ++i) {
                // Planes are packed by the count written, not by the frame length: three stereo
                // samples L0 R0 L1 R1 L2 R2 become L0 L1 L2 R0 R1 R2.
                dst[c * count + i] = To::of(src[i * channels + c]);
            }
        }
    }
    return n * sizeof(typename To::type);
}

// Drops the samples still to skip, writes what the gapless total and the
// output space allow, and keeps the gapless counts. `pcm` is interleaved.
template <typename Sample>
void emit(instance& s, const Sample* pcm, uint32_t decoded, uint32_t channels, output& out,
          bool planar) {
    // A skip may span frames: with 1500 to skip and frames of 1152, the first frame is dropped
    // whole and 348 remain, so the second yields 804 samples.
    const uint32_t drop = std::min<uint32_t>(s.skip_left, decoded);
    s.skip_left = static_cast<uint16_t>(s.skip_left - drop);
    uint32_t rest = decoded - drop;
    if (s.total != 0) {
        rest = std::min(rest, s.to_output);
    }
    const uint32_t bps = bytes_per_sample(s);
    // Space is counted in whole samples across all channels, so a sample is never split between
    // channels.
    rest = static_cast<uint32_t>(std::min<uint64_t>(rest, out.space / (channels * bps)));
    // Sized for the larger case, 1152 stereo samples of 4 bytes, or 9216 bytes; an ATRAC9 frame
    // needs at most 2048 x 4 = 8192.
    alignas(16) uint8_t buffer[kMp3MaxSamples * 2 * 4];
    std::size_t bytes;
    switch (s.format) {
    case 0:
        bytes = convert<to_s16>(pcm, drop, rest, channels, planar, buffer);
        break;
    case 1:
        bytes = convert<to_s32>(pcm, drop, rest, channels, planar, buffer);
        break;
    default:
        bytes = convert<to_float>(pcm, drop, rest, channels, planar, buffer);
        break;
    }
    out.write(buffer, bytes);
    // Counts whatever was decoded but not written: the skipped start, samples past the total and
    // those without room.
    s.dropped = static_cast<uint16_t>(s.dropped + (decoded - rest));
    if (s.total != 0) {
        s.to_output -= rest;
    }
    s.output += rest;
}

bool finished(const instance& s) {
    return s.total != 0 && s.to_output == 0;
}

// Room for the next frame's samples, unless the whole total is out.
bool output_fits(const instance& s, const output& out) {
    // Frames after the end produce no samples, so they may be decoded even with a full output.
    if (finished(s)) {
        return true;
    }
    // Just the samples that would be written need room: a stereo s16 frame of 1152 takes 4608
    // bytes, but with 500 still to skip 652 x 4 = 2608 are enough.
    int64_t n = std::max<int64_t>(int64_t{s.desc.frameSamples} - s.skip_left, 0);
    if (s.total != 0) {
        n = std::min<int64_t>(n, s.to_output);
    }
    return out.space >= static_cast<uint64_t>(n) * s.desc.channels * bytes_per_sample(s);
}

// Starts the counts afresh. apply_gapless is the counterpart that changes them in mid-stream and
// keeps the progress made.
void set_gapless(instance& s, uint32_t total, uint16_t skip) {
    s.total = total;
    s.skip = skip;
    s.to_output = total;
    s.skip_left = skip;
    s.dropped = 0;
}

uint32_t decode_mp3(instance& s, input& in, output& out, int32_t& internal) {
    if (in.left < 4) {
        return kNeedInput;
    }
    // Tags are read just at the start of a stream. Once a tag has set total or skip this turns
    // false, so a repeated call for the same frame does not start the counts again.
    const bool fresh =
        (s.codec_flags & kCodecFlagFile) == 0 && s.output == 0 && s.total == 0 && s.skip == 0;
    runtime_mp3_info info;
    if (runtime_mp3_parse(in.p, in.left, fresh, true, &info) != 0) {
        return kDecodeFailed;
    }
    s.desc.channels = static_cast<int>(info.channels);
    s.desc.samplingRate = static_cast<int>(info.sample_rate);
    s.desc.superframeSize = static_cast<int>(info.frame_size);
    s.desc.framesInSuperframe = 1;
    s.desc.frameSamples = static_cast<int>(info.samples);
    s.needed = info.frame_size;
    s.mp3_header =
        uint32_t{in.p[0]} << 24 | uint32_t{in.p[1]} << 16 | uint32_t{in.p[2]} << 8 | in.p[3];
    s.mp3_bit_rate = info.bit_rate;
    if (info.skip != 0 || info.total != 0) {
        set_gapless(s, info.total, static_cast<uint16_t>(info.skip));
    }
    // Both checks come before any input is consumed, so the guest can submit the same frame again
    // with more room or more data.
    if (!output_fits(s, out)) {
        return kNeedOutput;
    }
    if (in.left < s.needed) {
        return kNeedInput;
    }
    float pcm[kMp3MaxSamples * 2];
    int channels = s.desc.channels;
    const int n = runtime_mp3_decode(s.mp3, in.p, s.needed, pcm, kMp3MaxSamples, &channels);
    in.advance(s.needed);
    s.needed = 0;
    // A decoder that disagrees with the parsed header on channels is treated as a failure, because
    // the room was worked out from the header. The frame's input is already consumed by then.
    if (n < 0 || channels != s.desc.channels) {
        internal = -1;
        return kDecodeFailed;
    }
    ++frames_decoded;
    emit(s, pcm, static_cast<uint32_t>(n), static_cast<uint32_t>(channels), out, false);
    return 0;
}

// A RIFF header in front of ATRAC9 data: the configuration, the gapless
// counts and where the data begins.
void walk_riff(instance& s, input& in) {
    const uint8_t* p = in.p;
    const std::size_t size = in.left;
    // Chunks start after the 12 bytes of RIFF, size and form type. The position is 64-bit, so a
    // huge chunk length ends the loop instead of wrapping back.
    uint64_t at = 12;
    while (at + 8 <= size) {
        const uint8_t* id = p + at;
        const uint32_t length = load<uint32_t>(p + at + 4);
        const uint64_t body = at + 8;
        if (std::memcmp(id, "data", 4) == 0) {
            in.advance(body);
            // Bytes behind the data chunk are not audio and are cut off; the chunk may also be
            // longer than this input, and the rest then arrives in later jobs.
            in.left = std::min<std::size_t>(in.left, length);
            s.output = 0;
            return;
        }
        // The configuration sits 44 bytes into the chunk: with the chunk at 12 and length 52, the
        // body starts at 20, the four bytes at 64, and the next chunk at 72.
        if (std::memcmp(id, "fmt ", 4) == 0 && length > 51 && body + 48 <= size) {
            std::memcpy(s.at9_config, p + body + 44, 4);
            at9_reset(s);
        } else if (std::memcmp(id, "fact", 4) == 0 && length > 11 && body + 8 <= size) {
            set_gapless(s, load<uint32_t>(p + body), load<uint16_t>(p + body + 4));
        }
        at = body + length;
    }
    in.advance(in.left); // no data chunk
    s.output = 0;
}

void end_superframe(instance& s, input& in) {
    // Frames may use less than the superframe holds. If four frames take 240 bytes each of 1000,
    // needed is still 40, and those are skipped here.
    in.advance(s.needed);
    s.needed = static_cast<uint32_t>(s.desc.superframeSize);
    s.frame_index = 0;
}

uint32_t decode_atrac9(instance& s, input& in, output& out, int32_t& internal) {
    // The header is looked for just when the instance was created with the file flag. It may set
    // up the decoder, so this comes before the ready check.
    if ((s.codec_flags & kCodecFlagFile) != 0 && in.left >= 4 &&
        std::memcmp(in.p, "RIFF", 4) == 0) {
        if (in.left < 12) {
            return kNeedInput;
        }
        walk_riff(s, in);
    }
    if (s.ready == 0) {
        return kNotReady;
    }
    if (!output_fits(s, out)) {
        return kNeedOutput;
    }
    // needed covers the rest of the superframe, not one frame, so decoding waits until that whole
    // rest is present.
    if (in.left < s.needed) {
        return kNeedInput;
    }
    const uint32_t channels = static_cast<uint32_t>(s.desc.channels);
    if (channels * static_cast<uint32_t>(s.desc.frameSamples) > kAtrac9MaxSamples) {
        return kDecodeFailed;
    }
    int16_t pcm[kAtrac9MaxSamples];
    int used = 0;
    if (const int r = Atrac9Decode(s.at9, in.p, pcm, &used); r != 0) {
        internal = r;
        return kDecodeFailed;
    }
    // Keeps needed from wrapping if the decoder reports more bytes than the superframe had left.
    const uint32_t taken = std::min<uint32_t>(static_cast<uint32_t>(used), s.needed);
    in.advance(taken);
    s.needed -= taken;
    ++frames_decoded;
    // Taken before emit, so the step below runs just for the frame that completes the total and
    // not for later ones.
    const bool was_finished = finished(s);
    emit(s, pcm, static_cast<uint32_t>(s.desc.frameSamples), channels, out,
         (s.codec_flags & kCodecFlagPlanar) != 0);
    ++s.frame_index;
    if (!was_finished && finished(s)) {
        // The rest of this superframe is decoded without output.
        for (; s.frame_index < static_cast<uint32_t>(s.desc.framesInSuperframe); ++s.frame_index) {
            if (Atrac9Decode(s.at9, in.p, pcm, &used) != 0) {
                break;
            }
            ++frames_decoded;
        }
    }
    if (s.frame_index >= static_cast<uint32_t>(s.desc.framesInSuperframe)) {
        end_superframe(s, in);
    }
    return 0;
}

uint32_t decode_frame(instance& s, input& in, output& out, int32_t& internal) {
    // A looping stream is rewound when the next frame is asked for, not when the last one ends, so
    // the sideband of the finishing job still shows to_output as 0. The skip is applied again on
    // each round.
    if (s.loop != 0 && finished(s)) {
        s.to_output = s.total;
        s.skip_left = s.skip;
        s.dropped = 0;
        s.output = 0;
    }
    return s.codec == kCodecMp3 ? decode_mp3(s, in, out, internal)
                                : decode_atrac9(s, in, out, internal);
}

void reset_instance(instance& s) {
    s.output = 0;
    s.to_output = s.total;
    s.skip_left = s.skip;
    s.dropped = 0;
    if (s.codec == kCodecMp3) {
        runtime_mp3_reset(s.mp3);
        // With output, total and skip at 0, decode_mp3 takes the next frame as the start of a
        // stream and reads its tag again, unless the file flag is set.
        s.total = 0;
        s.skip = 0;
    } else if (s.ready != 0) {
        at9_reset(s);
    }
}

// A gapless block from the control input; false when a value is refused.
bool apply_gapless(instance& s, uint32_t total, uint16_t skip) {
    bool ok = true;
    if (!(total == 0 && skip != 0)) {
        const uint32_t already = s.total - s.to_output;
        if (total < already) {
            ok = false;
        } else {
            // Keeps the samples already written. With total 1000 and 600 to go, 400 are out; a new
            // total of 700 leaves 300, while 300 would be refused. The unsigned difference may
            // wrap, but the sum comes out right.
            s.to_output += total - s.total;
            s.total = total;
        }
    }
    if (!(skip == 0 && total != 0)) {
        const uint16_t already = static_cast<uint16_t>(s.skip - s.skip_left);
        if (skip < already) {
            ok = false;
        } else {
            s.skip_left = static_cast<uint16_t>(s.skip_left + (skip - s.skip));
            s.skip = skip;
        }
    }
    return ok;
}

uint32_t apply_control(instance& s, const job& j) {
    const uint8_t* p = j.control.address;
    uint32_t left = p != nullptr ? j.control.size : 0;
    uint32_t result = 0;
    // Takes the next block if its flag is set and enough bytes remain, and otherwise leaves the
    // position alone. The calls below therefore fix the layout: with gapless and configuration
    // set, they lie at 0 and 8; with the format flag too, at 24 and 32.
    auto block = [&](uint64_t flag, uint32_t size) -> const uint8_t* {
        if ((j.flags & flag) == 0 || left < size) {
            return nullptr;
        }
        const uint8_t* at = p;
        p += size;
        left -= size;
        return at;
    };
    // The result is ignored, but the call must stay, since it moves past the block. The same goes
    // for kFlagSkipBlock below.
    block(kFlagFormat, 24);
    if (const uint8_t* g = block(kFlagGapless, 8)) {
        if (!apply_gapless(s, load<uint32_t>(g), load<uint16_t>(g + 4))) {
            result |= kGaplessRefused;
        }
    }
    block(kFlagSkipBlock, 8);
    if (const uint8_t* c = block(kFlagConfig, 8); c != nullptr && s.codec == kCodecAtrac9) {
        std::memcpy(s.at9_config, c, 4);
        at9_reset(s);
    }
    return result;
}

constexpr uint32_t kChannelMasks[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F};

uint32_t bit_rate(const instance& s) {
    if (s.codec == kCodecMp3) {
        return s.mp3_bit_rate;
    }
    const uint64_t divisor = uint64_t(s.desc.framesInSuperframe) * uint64_t(s.desc.frameSamples);
    // Before the first frame or configuration these are 0; returning here avoids a division by
    // zero. As an example, 512 bytes for 4 x 256 samples at 48000 Hz give 192000 bits per second.
    if (s.desc.framesInSuperframe <= 0 || s.desc.frameSamples <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(uint64_t(s.desc.superframeSize) * s.desc.samplingRate * 8 /
                                 divisor);
}

struct job_outcome {
    uint32_t result = 0;
    int32_t internal = 0;
    uint32_t frames = 0;
    uint64_t consumed = 0;
    uint64_t written = 0;
};

void write_codec_info(const instance& s, uint8_t* b) {
    std::memset(b, 0, 16);
    if (s.codec == kCodecMp3) {
        const uint32_t h = s.mp3_header;
        const uint8_t b3 = h & 0xFF;
        store<uint32_t>(b, h);
        b[4] = ((h >> 16) & 1) == 0 ? 1 : 0;
        b[5] = b3 >> 6;
        b[6] = (b3 >> 4) & 3;
        b[7] = (b3 >> 3) & 1;
        b[8] = (b3 >> 2) & 1;
        b[9] = b3 & 3;
        return;
    }
    store<uint32_t>(b, static_cast<uint32_t>(s.desc.superframeSize));
    store<uint32_t>(b + 4, static_cast<uint32_t>(s.desc.framesInSuperframe));
    store<uint32_t>(b + 8, s.needed);
    store<uint32_t>(b + 12, static_cast<uint32_t>(s.desc.frameSamples));
}

void write_sideband(const instance& s, const job& j, const job_outcome& o) {
    uint8_t* p = j.sideband.address;
    store<int32_t>(p, static_cast<int32_t>(o.result));
    store<int32_t>(p + 4, o.internal);
    uint8_t* at = p + 8;
    // The caller must have checked for at least 8 bytes, as run_job does with header; a smaller
    // size would wrap here.
    uint32_t left = j.sideband.size - 8;
    // The guest finds the blocks by the same flags and order. Stream and gapless in a 32-byte
    // sideband lie at 8 and 24; a block that does not fit is left out without moving the position.
    auto block = [&](uint64_t flag, uint32_t size) -> uint8_t* {
        if ((j.flags & flag) == 0 || left < size) {
            return nullptr;
        }
        uint8_t* b = at;
        at += size;
        left -= size;
        return b;
    };
    if (uint8_t* b = block(kFlagStream, 16)) {
        store<uint32_t>(b, static_cast<uint32_t>(o.consumed));
        store<uint32_t>(b + 4, static_cast<uint32_t>(o.written));
        store<uint64_t>(b + 8, s.output);
    }
    if (uint8_t* b = block(kFlagFormat, 24)) {
        const uint32_t channels = static_cast<uint32_t>(s.desc.channels);
        const uint32_t values[6] = {channels,
                                    channels < std::size(kChannelMasks) ? kChannelMasks[channels]
                                                                        : 0,
                                    static_cast<uint32_t>(s.desc.samplingRate),
                                    s.format,
                                    bit_rate(s),
                                    0};
        std::memcpy(b, values, sizeof values);
    }
    if (uint8_t* b = block(kFlagGapless, 8)) {
        store<uint32_t>(b, s.to_output);
        store<uint16_t>(b + 4, s.skip_left);
        store<uint16_t>(b + 6, s.dropped);
    }
    if (uint8_t* b = block(kFlagRepeat, 8)) {
        store<uint32_t>(b, o.frames);
        store<uint32_t>(b + 4, 0);
    }
    if (uint8_t* b = block(kFlagCodecInfo, 16)) {
        write_codec_info(s, b);
    }
}

void run_job(context& c, const job& j) {
    const bool header = j.sideband.address != nullptr && j.sideband.size >= 8;
    // Cleared first, so the early return for a context job leaves result 0.
    if (header) {
        std::memset(j.sideband.address, 0, 8);
    }
    if (j.instance_id == kContextInstance) {
        if (header) {
            std::memset(j.sideband.address + 8, 0, j.sideband.size - 8);
        }
        return;
    }
    const uint32_t index = j.instance_id & 0x3FFF;
    instance& s = c.instances[index];
    if (index == 0 || s.in_use == 0) {
        if (header) {
            store<uint32_t>(j.sideband.address, kNoInstance);
        }
        return;
    }
    // The reset precedes the control blocks, so gapless values or a configuration sent in the same
    // job apply to the fresh state and are not undone.
    if ((j.flags & kFlagReset) != 0) {
        reset_instance(s);
    }
    job_outcome o;
    const uint32_t control_result = apply_control(s, j);

    // Several inputs are joined because a frame may cross from one buffer to the next and the
    // decoders need it in one piece. in points into this vector, so it must outlive the decoding.
    std::vector<uint8_t> joined;
    input in;
    if (j.input_count == 1) {
        in = {j.inputs[0].address, j.inputs[0].address != nullptr ? j.inputs[0].size : 0u};
    } else if (j.input_count > 1) {
        for (int i = 0; i < j.input_count; ++i) {
            if (j.inputs[i].address != nullptr) {
                joined.insert(joined.end(), j.inputs[i].address,
                              j.inputs[i].address + j.inputs[i].size);
            }
        }
        in = {joined.data(), joined.size()};
    }
    const std::size_t input_size = in.left;
    output out(j.outputs, j.output_count);
    uint32_t frame_result = 0;
    // Jobs without input, such as control jobs, never reach the decoder and report just the
    // control result.
    if (input_size > 0) {
        do {
            frame_result = decode_frame(s, in, out, o.internal);
            if (frame_result == 0) {
                ++o.frames;
            }
        } while ((j.flags & kFlagRepeat) != 0 && frame_result == 0);
    }
    o.result = frame_result | control_result;
    o.consumed = input_size - in.left;
    o.written = out.written;
    if (o.result != 0) {
        trace("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input "
              "%llu/%llu used, output %llu/%llu written, frames %u\n",
              j.instance_id, static_cast<unsigned long long>(j.flags), o.result, o.internal,
              static_cast<unsigned long long>(o.consumed),
              static_cast<unsigned long long>(input_size),
              static_cast<unsigned long long>(o.written),
              static_cast<unsigned long long>(o.written + out.space), o.frames);
    }
    if (header) {
        write_sideband(s, j, o);
    }
}

// Writes a 32-byte record with the address and offset of the refused job; a null record is allowed
// and skipped.
void fill_error(uint8_t* record, const uint8_t* job_address, uint64_t offset) {
    if (record == nullptr) {
        return;
    }
    store<int32_t>(record, kMalformed);
    store<uint32_t>(record + 4, 0);
    store<uint64_t>(record + 8, reinterpret_cast<uint64_t>(job_address));
    store<uint32_t>(record + 16, static_cast<uint32_t>(offset));
    store<uint32_t>(record + 20, 0);
    store<uint64_t>(record + 24, 0);
}

int32_t GUEST_ABI ajm_batch_start(uint32_t id, uint8_t* batch, uint64_t size, int32_t priority,
                                  uint8_t* error, uint32_t* batch_id) {
    if (size % 8 != 0) {
        return kMalformed;
    }
    std::lock_guard guard(lock);
    context* c = find_context(id);
    if (c == nullptr) {
        return kBadContext;
    }
    // The slot is found before any job runs, so a full table refuses the batch without side
    // effects.
    uint32_t slot = 0;
    while (slot < kBatches && batches[slot].in_use != 0) {
        ++slot;
    }
    if (slot == kBatches) {
        return kNoSlot;
    }
    uint64_t at = 0;
    while (at < size) {
        const uint8_t* h = batch + at;
        // A payload that is not a multiple of 8 can leave less than a header
        // before the end; its words lie past the guest's batch.
        if (size - at < 8) {
            fill_error(error, h, at);
            return kMalformed;
        }
        const uint32_t word = load<uint32_t>(h);
        const uint32_t payload = load<uint32_t>(h + 4);
        const uint32_t kind = word & 0x3F;
        job j;
        // The check above ensures at least 8 bytes remain, so the subtraction cannot wrap and the
        // payload is known to lie inside the batch before it is parsed.
        const bool fits = payload <= size - at - 8;
        const bool ok = fits && (kind == kJobInline ||
                                 (kind == 0 && payload != 0 && parse_job(h + 8, payload, j)));
        if (!ok) {
            fill_error(error, h, at);
            // Jobs before the bad one have already run and keep their effects, but no slot is
            // taken and the guest gets no batch id.
            return kMalformed;
        }
        if (kind == 0) {
            j.instance_id = (word >> 6) & 0xFFFFF;
            ++jobs_run;
            run_job(*c, j);
        }
        at += 8 + uint64_t{payload};
    }
    // The work is done by now; the slot just keeps the id valid until ajm_batch_wait frees it.
    batches[slot] = {1, id, 0};
    ++batches_run;
    if (batch_id != nullptr) {
        *batch_id = slot + 1;
    }
    return 0;
}

// The caller must hold the lock. Batch ids are slot numbers plus 1, so 0 is never valid.
int32_t check_batch(uint32_t id, uint32_t batch_id) {
    if (find_context(id) == nullptr) {
        return kBadContext;
    }
    if (batch_id < 1 || batch_id > kBatches || batches[batch_id - 1].in_use == 0) {
        return kBadBatch;
    }
    return 0;
}

int32_t GUEST_ABI ajm_batch_wait(uint32_t id, uint32_t batch_id) {
    std::lock_guard guard(lock);
    const int32_t r = check_batch(id, batch_id);
    if (r == 0) {
        // There is nothing to wait for, so this just frees the slot; a second wait on the same id
        // gives kBadBatch unless the slot has been taken again.
        batches[batch_id - 1] = {};
    }
    return r;
}

int32_t GUEST_ABI ajm_batch_cancel(uint32_t id, uint32_t batch_id) {
    std::lock_guard guard(lock);
    // The jobs have already run, so nothing is undone, and the slot stays in use until it is
    // waited for.
    return check_batch(id, batch_id);
}

} // namespace

// Ties the names that guest code imports to the functions above; an entry missing here cannot be
// found by runtime_ajm_resolve.
const runtime_export runtime_ajm_exports[] = {
    {"sceAjmInitialize", runtime_export_fn(ajm_initialize)},
    {"sceAjmFinalize", runtime_export_fn(ajm_finalize)},
    {"sceAjmModuleRegister", runtime_export_fn(ajm_module_register)},
    {"sceAjmModuleUnregister", runtime_export_fn(ajm_module_unregister)},
    {"sceAjmInstanceCreate", runtime_export_fn(ajm_instance_create)},
    {"sceAjmInstanceDestroy", runtime_export_fn(ajm_instance_destroy)},
    {"sceAjmInstanceCodecType", runtime_export_fn(ajm_instance_codec)},
    {"sceAjmBatchJobControlBufferRa", runtime_export_fn(job_control)},
    {"sceAjmBatchJobRunBufferRa", runtime_export_fn(job_run)},
    {"sceAjmBatchJobRunSplitBufferRa", runtime_export_fn(job_run_split)},
    {"sceAjmBatchJobInlineBuffer", runtime_export_fn(job_inline)},
    {"sceAjmBatchStartBuffer", runtime_export_fn(ajm_batch_start)},
    {"sceAjmBatchWait", runtime_export_fn(ajm_batch_wait)},
    {"sceAjmBatchCancel", runtime_export_fn(ajm_batch_cancel)},
    {"sceAjmBatchErrorDump", runtime_export_fn(ajm_error_dump)},
    {"sceAjmMemoryRegister", runtime_export_fn(ajm_memory_register)},
    {"sceAjmDecMp3ParseFrame", runtime_export_fn(ajm_mp3_parse_frame)},
};
const std::size_t runtime_ajm_export_count = std::size(runtime_ajm_exports);

void* runtime_ajm_resolve(const char* import_name) {
    return runtime_lookup(runtime_ajm_exports, runtime_ajm_export_count, import_name);
}

void runtime_ajm_report() {
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", batches_run,
                jobs_run, frames_decoded);
}

// Returns the module to its starting state. Decoders are released before their context is freed,
// as in ajm_finalize, and trace_left goes back to -1 so that the switch is looked at again.
void runtime_ajm_reset() {
    std::lock_guard guard(lock);
    for (auto& c : contexts) {
        if (c) {
            for (instance& s : c->instances) {
                release_decoders(s);
            }
            c.reset();
        }
    }
    std::fill(std::begin(batches), std::end(batches), batch_slot{});
    batches_run = jobs_run = frames_decoded = 0;
    trace_left = -1;
}
