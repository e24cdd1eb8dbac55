/*
 * Plays a local MP4-family file with one demuxer thread and two decoder threads. Init,
 * FindStreams, EnableStream and Start must run in that order. The demuxer reads packets into a
 * queue per stream; each decoder turns them into frames written to buffers from the game's
 * allocator, and the GetVideoData and GetAudioData calls hand those out. A delivered buffer
 * returns to its pool when the next frame replaces it, so a slow game holds the decoders back.
 * Playback counts as drained only when the decoders have finished and all queues are empty.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/videodec/video_utils.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/memory_manager.h"

namespace Libraries::AvPlayer {

namespace {

// The demuxer pauses at this many queued video packets, unless audio is enabled and has fewer than
// kMinAudioPackets waiting.
constexpr u32 kMaxVideoPackets = 31;
constexpr u32 kMinAudioPackets = 9;
constexpr int kHostPathSize = 1024;

void InvalidateGuestMemory(u64 address, u64 size) {
    Core::MemoryManager::Instance()->InvalidateMemory(address, size);
}

// Never null, since the setter swaps null for the default; the video path can call it without a
// check. The launch hook may be null and is tested before use.
std::atomic<InvalidateHook> g_invalidate{&InvalidateGuestMemory};
std::atomic<LaunchHook> g_launched{nullptr};

void Launched(SourceThread thread) {
    if (const LaunchHook hook = g_launched.load()) {
        hook(thread);
    }
}

std::string ErrorText(int error) {
    char text[64]{};
    av_strerror(error, text, sizeof text);
    return text;
}

// Rounds up to a multiple of alignment, which must not be 0. For 16, a height of 1080 becomes 1095
// / 16 = 68, times 16 = 1088, while 1920 stays as it is.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Per-stream duration in ms.
u64 StreamDuration(const AVFormatContext& context, const AVStream& stream) {
    // The stream's own duration is preferred: 900000 ticks of 1/90000 s give 10000 ms. Otherwise
    // the container's value is used, which FFmpeg keeps in microseconds, and 0 means that neither
    // is known.
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const s64 ms = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
        if (ms > 0) {
            return static_cast<u64>(ms);
        }
    }
    if (context.duration > 0) {
        return static_cast<u64>(std::max<s64>(
            0, av_rescale_q(context.duration, AVRational{1, 1000000}, AVRational{1, 1000})));
    }
    return 0;
}

// The codecs that are offered to the game. Streams with others are left out of the stream list,
// though their duration still counts toward the total.
bool Listed(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC;
}

// Whether the container's header leaves unknown something the player
// reports of a stream. Probing opens a decoder for each stream and decodes
// its first packets, only to close it again before playback opens its own:
// a movie whose header says it all (an MP4's does) is not decoded twice.
bool NeedsProbe(const AVFormatContext& context) {
    for (u32 i = 0; i < context.nb_streams; ++i) {
        const AVStream& stream = *context.streams[i];
        const AVCodecParameters& par = *stream.codecpar;
        if (par.codec_id == AV_CODEC_ID_NONE) {
            return true;
        }
        // The player never reports such a stream, so gaps in its description are no reason to
        // probe.
        if (!Listed(par.codec_id)) {
            continue;
        }
        const bool described =
            stream.duration > 0 && (par.codec_type == AVMEDIA_TYPE_VIDEO
                                        ? par.width > 0 && par.height > 0
                                        : par.ch_layout.nb_channels > 0 && par.sample_rate > 0);
        if (!described) {
            return true;
        }
    }
    return false;
}

} // namespace

// Null restores the default instead of switching invalidation off.
void SetInvalidateHook(InvalidateHook hook) {
    g_invalidate.store(hook != nullptr ? hook : &InvalidateGuestMemory);
}

void SetLaunchHook(LaunchHook hook) {
    g_launched.store(hook);
}

// GuestBuffer ----------------------------------------------------------------

GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& allocator_, u32 alignment, u32 size_,
                         bool texture_)
    : allocator(&allocator_), texture(texture_) {
    // Keeps a pointer to the allocator record, not a copy, so the record must outlive the buffer.
    // A refused allocation shows as null data with size 0, which the caller has to test.
    const AllocateFn allocate = texture ? allocator->allocate_texture : allocator->allocate;
    data = static_cast<u8*>(allocate(allocator->object, alignment, size_));
    size = data != nullptr ? size_ : 0;
}

GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : allocator(other.allocator), data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)), texture(other.texture) {
}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // The old memory moves into a local that frees it at the end of this block, with the
        // allocator and texture flag it was made with. Overwriting the fields directly would leak
        // it.
        GuestBuffer old{std::move(*this)};
        allocator = other.allocator;
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        texture = other.texture;
    }
    return *this;
}

GuestBuffer::~GuestBuffer() {
    if (data != nullptr) {
        const DeallocateFn deallocate =
            texture ? allocator->deallocate_texture : allocator->deallocate;
        deallocate(allocator->object, data);
    }
}

void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

// The lanes ------------------------------------------------------------------

struct AvPlayerSource::DecoderLane {
    // Everything that differs between video and audio, so that one decoding loop serves both. The
    // queues and signals are references to the source's members, while the context pointer is
    // copied when the thread starts.
    bool video;
    const char* thread_name;
    const char* kind; // "video" or "audio" in log lines
    AvPlayerQueue<Packet>& packets;
    EventCV& packets_cv;
    AvPlayerQueue<GuestBuffer>& buffers;
    EventCV& buffers_cv;
    AvPlayerQueue<Frame>& frames;
    EventCV& frames_cv;
    AVCodecContext* context;
    std::optional<u32> stream;
};

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state_) : state(state_) {
}

AvPlayerSource::~AvPlayerSource() {
    Stop();
    // Threads that ended by themselves may still be held by nobody; those
    // still held are joined before the FFmpeg objects go.
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    demuxer_thread.Join();
    // Gives the buffers back through memory_replacement while that record still exists.
    ReleaseAll();
    if (sws_context != nullptr) {
        sws_freeContext(sws_context);
    }
    swr_free(&swr_context);
    avcodec_free_context(&audio_codec_context);
    avcodec_free_context(&video_codec_context);
    avformat_close_input(&format_context);
    // After avformat_close_input, because the format context reads through the streamer's
    // AVIOContext. It was opened with AVFMT_FLAG_CUSTOM_IO, so FFmpeg leaves that context for the
    // streamer to free.
    up_data_streamer.reset();
}

bool AvPlayerSource::Init(const AvPlayerInitData& init_data, const char* path) {
    memory_replacement = init_data.memory_replacement;
    // A request of 0 becomes 2 and one of 40 becomes 16. Two is the least that can play: the game
    // keeps the last picture's buffer until another picture is queued, so with a single buffer the
    // decoder would wait for it forever.
    num_output_video_framebuffers =
        static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(kLogClass, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    // Media files are outside input: only local files and the MP4 family.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    const AVInputFormat* mp4 = av_find_input_format("mov");
    const char* url = nullptr;
    char host_path[kHostPathSize]{};
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(kLogClass, "Opening {} through the game-provided file replacement", path);
        auto streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!streamer->Init(path)) {
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        // Kept as a member because FFmpeg goes on reading through it long after Init has returned.
        up_data_streamer = std::move(streamer);
        context->pb = up_data_streamer->GetContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        if (Kernel::TranslateGuestPath(path, host_path, sizeof host_path) != 0) {
            LOG_ERROR(kLogClass, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        LOG_INFO(kLogClass, "Opening {} from host path {}", path, host_path);
        url = host_path;
    }
    // On failure this call frees the format context itself, so the error path must not free it
    // again. The dictionary stays ours either way, since FFmpeg leaves the options it did not use
    // in it.
    const int result = avformat_open_input(&context, url, mp4, &options);
    av_dict_free(&options);
    if (result < 0) {
        LOG_ERROR(kLogClass, "Could not open {}: {}", path, ErrorText(result));
        return false;
    }
    // Set only after a successful open; FindStreams and EnableStream take a null here as not
    // opened.
    format_context = context;
    return true;
}

bool AvPlayerSource::FindStreams() {
    if (format_context == nullptr ||
        (NeedsProbe(*format_context) && avformat_find_stream_info(format_context, nullptr) < 0)) {
        return false;
    }
    // Starts the list and the duration afresh, so that a second call does not add the same streams
    // twice.
    streams.clear();
    duration = 0;
    for (u32 i = 0; i < format_context->nb_streams; ++i) {
        const AVStream& stream = *format_context->streams[i];
        const u64 stream_duration = StreamDuration(*format_context, stream);
        duration = std::max(duration, stream_duration);
        const AVCodecParameters& par = *stream.codecpar;
        if (!Listed(par.codec_id)) {
            continue;
        }
        AvPlayerStreamInfo info{};
        info.duration = stream_duration;
        char* language = nullptr;
        if (const AVDictionaryEntry* entry = av_dict_get(stream.metadata, "language", nullptr, 0)) {
            LOG_INFO(kLogClass, "Stream {} language = {}", i, entry->value);
            language = entry->value;
        } else {
            LOG_WARNING(kLogClass, "Stream {} language is unknown", i);
        }
        char* code = nullptr;
        if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
            LOG_INFO(kLogClass, "Stream {} is a video stream.", i);
            info.type = AvPlayerStreamType::Video;
            // The reported size is rounded up to 16, so 1920x1080 is listed as 1920x1088. The
            // aspect ratio below uses the unrounded numbers and stays at 1920 / 1080.
            info.details.video.width = static_cast<u32>(AlignUp(std::max(par.width, 0), 16));
            info.details.video.height = static_cast<u32>(AlignUp(std::max(par.height, 0), 16));
            info.details.video.aspect_ratio =
                par.height > 0 ? static_cast<f32>(par.width) / static_cast<f32>(par.height) : 0.0f;
            code = info.details.video.language_code;
        } else {
            LOG_INFO(kLogClass, "Stream {} is an audio stream.", i);
            info.type = AvPlayerStreamType::Audio;
            info.details.audio.channel_count = static_cast<u16>(par.ch_layout.nb_channels);
            info.details.audio.sample_rate = static_cast<u32>(std::max(par.sample_rate, 0));
            code = info.details.audio.language_code;
        }
        if (language != nullptr) {
            // Copies at most three characters into a four-byte field that was zeroed with info, so
            // the code always ends in a zero byte.
            std::strncpy(code, language, 3);
        }
        // Keeps the container's index beside the info, because skipped streams make the two
        // numberings differ. With an unlisted stream at 0, H.264 at 1 and AAC at 2, the game sees
        // streams 0 and 1, which map to 1 and 2.
        streams.push_back(Stream{i, info});
    }
    return !streams.empty();
}

u32 AvPlayerSource::GetStreamCount() const {
    LOG_INFO(kLogClass, "Stream Count: {}", streams.size());
    return static_cast<u32>(streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) const {
    if (stream_index >= streams.size()) {
        LOG_ERROR(kLogClass, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = streams[stream_index].info;
    return true;
}

bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (format_context == nullptr || stream_index >= streams.size()) {
        return false;
    }
    // Takes the game's index but stores the container's, which is what packets carry. Enabling a
    // second stream of the same kind replaces the first, and the decoder for it is opened by the
    // next Start.
    const Stream& stream = streams[stream_index];
    const u32 index = static_cast<u32>(stream.index);
    if (stream.info.type == AvPlayerStreamType::Video) {
        video_stream_index = index;
        LOG_INFO(kLogClass, "Video stream {} enabled", index);
    } else {
        audio_stream_index = index;
        LOG_INFO(kLogClass, "Audio stream {} enabled", index);
    }
    return true;
}

void AvPlayerSource::SetLooping(bool is_looping_) {
    is_looping = is_looping_;
}

bool AvPlayerSource::OpenDecoder(u32 index, AVCodecContext*& context, bool video) {
    AVStream* stream = format_context->streams[index];
    // A container that was never read is at its start already; seeking there
    // anyway makes FFmpeg drop the AAC priming trim of the first frame.
    if (demuxed) {
        avformat_seek_file(format_context, static_cast<int>(index), 0, 0, stream->duration, 0);
    }
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    // Start can follow Stop, so a context from the earlier run may still be here; it is freed and
    // nulled before a new one is made.
    avcodec_free_context(&context);
    context = avcodec_alloc_context3(decoder);
    if (context == nullptr || avcodec_parameters_to_context(context, stream->codecpar) < 0) {
        LOG_ERROR(kLogClass, "Could not copy stream {} avcodec parameters to context.", index);
        return false;
    }
    // The decoder trims the encoder's priming and padding by packet time.
    context->pkt_timebase = stream->time_base;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        LOG_ERROR(kLogClass, "Could not open avcodec for {} stream {}.", video ? "video" : "audio",
                  index);
        return false;
    }
    return true;
}

// Output buffers from the game's allocator. Sizes are computed in 64 bits
// and capped, and a null from the allocator fails the start.
bool AvPlayerSource::AllocateBuffers() {
    if (video_stream_index) {
        // Reads the size from the codec context, so OpenDecoder must already have filled it from
        // the stream's parameters.
        const auto layout =
            Videodec::Nv12LayoutFor(static_cast<u64>(std::max(video_codec_context->width, 0)),
                                    static_cast<u64>(std::max(video_codec_context->height, 0)));
        if (!layout) {
            LOG_ERROR(kLogClass, "Video size {}x{} is not supported.", video_codec_context->width,
                      video_codec_context->height);
            return false;
        }
        for (u32 i = 0; i < num_output_video_framebuffers; ++i) {
            GuestBuffer buffer{memory_replacement, 0x100, static_cast<u32>(layout->size), true};
            if (buffer.Data() == nullptr) {
                LOG_ERROR(kLogClass, "The game's allocator gave no video buffer.");
                return false;
            }
            video_buffers.Push(std::move(buffer));
        }
    }
    if (audio_stream_index) {
        // Audio gets twice as many buffers as video: a count of 4 means 4 pictures and 8 audio
        // blocks. They come from the plain allocator, not the texture one.
        for (u32 i = 0; i < num_output_video_framebuffers * 2; ++i) {
            GuestBuffer buffer{memory_replacement, 0x10, kAudioBufferSize, false};
            if (buffer.Data() == nullptr) {
                LOG_ERROR(kLogClass, "The game's allocator gave no audio buffer.");
                return false;
            }
            audio_buffers.Push(std::move(buffer));
        }
    }
    return true;
}

bool AvPlayerSource::Start() {
    std::lock_guard guard(state_mutex);
    if (!video_stream_index && !audio_stream_index) {
        LOG_ERROR(kLogClass, "Could not start playback. No streams.");
        return false;
    }
    // Both decoders are opened before a thread starts, since each lane copies its context pointer
    // when its thread begins.
    if (video_stream_index && !OpenDecoder(*video_stream_index, video_codec_context, true)) {
        return false;
    }
    if (audio_stream_index && !OpenDecoder(*audio_stream_index, audio_codec_context, false)) {
        return false;
    }
    if (!AllocateBuffers()) {
        // Some buffers may already have been granted before the one that failed; this hands them
        // back.
        ReleaseAll();
        return false;
    }
    is_eof = false;
    is_decoded = false;
    // From here on the container may have been read, so the next OpenDecoder has to seek back to
    // the start.
    demuxed = true;
    // The decoders first: at the end of the file the demuxer joins them to
    // know they have queued their last frames, and a decoder not yet
    // launched would let it report the end (and the source drain) early.
    video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    Launched(SourceThread::VideoDecoder);
    // Both decoder threads run even when only one stream is enabled. The idle one gets no packets
    // and sleeps until the end of the file or a stop.
    audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    Launched(SourceThread::AudioDecoder);
    demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    Launched(SourceThread::Demuxer);
    // The clock starts once the threads are launched; until then CurrentTime returns 0.
    start_time = Clock::now();
    return true;
}

void AvPlayerSource::ReleaseAll() {
    {
        // The delivery calls use the current frames under the same mutex. Dropping these frames
        // frees the memory behind the pointers last given to the game. The queues below have locks
        // of their own.
        std::lock_guard guard(delivery_mutex);
        current_video_frame.reset();
        current_audio_frame.reset();
    }
    video_frames.Clear();
    audio_frames.Clear();
    video_packets.Clear();
    audio_packets.Clear();
    video_buffers.Clear();
    audio_buffers.Clear();
}

bool AvPlayerSource::Stop() {
    std::lock_guard guard(state_mutex);
    if (!demuxer_thread.Joinable() && !video_decoder_thread.Joinable() &&
        !audio_decoder_thread.Joinable()) {
        LOG_WARNING(kLogClass, "Could not stop playback: already stopped.");
        return false;
    }
    // All three are asked to stop before the first join, so they wind down together, and a demuxer
    // that is itself waiting for the decoders is not left behind. state_mutex is held throughout:
    // a worker calling Start or Stop now would wait for the mutex while this waits for the worker.
    video_decoder_thread.RequestStop();
    audio_decoder_thread.RequestStop();
    demuxer_thread.RequestStop();
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    demuxer_thread.Join();
    if (up_data_streamer) {
        // Only after the joins, because the demuxer reads through the same position.
        up_data_streamer->Reset();
    }
    // With the threads gone nothing can refill the queues. The enabled streams and the opened
    // container are kept, so Start may be called again.
    ReleaseAll();
    last_audio_ts.reset();
    last_audio_time.reset();
    start_time.reset();
    pause_time = {};
    pause_duration = {};
    is_paused = false;
    is_eof = false;
    is_decoded = false;
    return true;
}

void AvPlayerSource::Pause() {
    // Taken before the flag is set: while paused, CurrentTime uses pause_time as its present
    // moment, and the clock stands still.
    pause_time = Clock::now();
    is_paused = true;
}

void AvPlayerSource::Resume() {
    if (is_paused) {
        // Adds up all the pauses since the last audio frame, or since the start if there was none,
        // so that CurrentTime can subtract them.
        pause_duration += Clock::now() - pause_time;
    }
    is_paused = false;
}

bool AvPlayerSource::IsDrained() const {
    // is_decoded is tested first because empty queues alone prove nothing: they are also empty
    // just after Start, or while a decoder is working on its last packet.
    return is_decoded && audio_packets.Size() == 0 && video_packets.Size() == 0 &&
           video_frames.Size() == 0 && audio_frames.Size() == 0;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& info) {
    AvPlayerFrameInfoEx ex{};
    // Uses the extended call and copies the fields the smaller record has room for; crop offsets
    // and pitch are dropped. On false the game's record is left untouched.
    if (!GetVideoData(ex)) {
        return false;
    }
    info = {};
    info.data = ex.data;
    info.timestamp = ex.timestamp;
    info.details.video.width = ex.details.video.width;
    info.details.video.height = ex.details.video.height;
    info.details.video.aspect_ratio = ex.details.video.aspect_ratio;
    return true;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::lock_guard guard(delivery_mutex);
    if (IsDrained() || is_paused || video_frames.Size() == 0) {
        return false;
    }
    // Looks at the front frame without taking it. If it is stamped 2000 ms and the clock says
    // 1990, the call returns false and the frame stays queued for a later call.
    if (state.GetSyncMode() == AvPlayerAvSyncMode::Default) {
        u64 front_time = 0;
        video_frames.PeekWith([&](const Frame& f) { front_time = f.info.timestamp; });
        if (front_time > CurrentTime()) {
            return false;
        }
    }
    // The previous buffer is recycled only now that another frame is waiting, so a call that
    // returns false leaves the game's last picture intact. The notify wakes a decoder that is
    // waiting for a free buffer.
    if (current_video_frame) {
        video_buffers.Push(std::move(current_video_frame->buffer));
        current_video_frame.reset();
        video_buffers_cv.Notify();
    }
    std::optional<Frame> frame = video_frames.Pop();
    // ReleaseAll may have emptied the queue since the size was checked, so the pop can still come
    // back empty.
    if (!frame) {
        return false;
    }
    info = frame->info;
    // Moving the frame keeps its memory at the same address, so the data pointer just copied to
    // the game stays right.
    current_video_frame = std::move(frame);
    return true;
}

bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& info) {
    std::lock_guard guard(delivery_mutex);
    if (IsDrained() || is_paused || audio_frames.Size() == 0) {
        return false;
    }
    if (current_audio_frame) {
        audio_buffers.Push(std::move(current_audio_frame->buffer));
        current_audio_frame.reset();
        audio_buffers_cv.Notify();
    }
    std::optional<Frame> frame = audio_frames.Pop();
    if (!frame) {
        return false;
    }
    // Audio drives the clock: each block delivered sets a new base of timestamp and moment. Pauses
    // before this moment no longer matter, so their sum goes back to zero. There is no check
    // against the clock here, unlike for video.
    last_audio_ts = frame->info.timestamp;
    last_audio_time = Clock::now();
    pause_duration = {};
    info = {};
    info.data = frame->info.data;
    info.timestamp = frame->info.timestamp;
    info.details.audio = frame->info.details.audio;
    current_audio_frame = std::move(frame);
    return true;
}

u64 AvPlayerSource::CurrentTime() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (!start_time) {
        return 0;
    }
    // At the end the clock jumps to the full duration, whatever the last timestamp was.
    if (IsDrained()) {
        return duration;
    }
    const Clock::time_point now = is_paused ? pause_time : Clock::now();
    if (audio_stream_index) {
        // Before the first audio frame only pauses count, and the clock never
        // goes below 0.
        const Clock::duration elapsed =
            (last_audio_time ? now - *last_audio_time : Clock::duration{}) - pause_duration;
        // A block stamped 1000 ms and delivered 50 ms ago, with a 20 ms pause since, gives 1030.
        // Before the first block the result is 0, so in the Default mode pictures with later
        // timestamps wait until the game takes audio.
        const s64 ms = static_cast<s64>(last_audio_ts.value_or(0)) +
                       duration_cast<milliseconds>(elapsed).count();
        return static_cast<u64>(std::max<s64>(ms, 0));
    }
    // Without audio the wall clock is used: 5000 ms since the start with 2000 ms of pauses gives
    // 3000, capped at the duration when that is known.
    const Clock::duration elapsed = now - (*start_time + pause_duration);
    if (elapsed < milliseconds{1}) {
        return 0;
    }
    const u64 ms = static_cast<u64>(duration_cast<milliseconds>(elapsed).count());
    return duration != 0 ? std::min(ms, duration) : ms;
}

bool AvPlayerSource::IsActive() {
    return !IsDrained();
}

bool AvPlayerSource::HasFrames(u32 num_frames) {
    // Counts undecoded video packets, not pictures, and needs more than num_frames of them: 16
    // asks for 17. End of file also satisfies it, or a short movie could never reach the count.
    return video_packets.Size() > num_frames || is_eof;
}

// The threads ----------------------------------------------------------------

bool AvPlayerSource::SeekToStart() {
    // Rewinds the byte stream first, then each enabled stream within the container. Runs on the
    // demuxer thread between two reads, so nothing else is using the format context.
    avio_seek(format_context->pb, 0, SEEK_SET);
    for (const std::optional<u32>& index : {video_stream_index, audio_stream_index}) {
        if (index) {
            avformat_seek_file(format_context, static_cast<int>(*index), 0, 0,
                               format_context->streams[*index]->duration, 0);
        }
    }
    return true;
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvDemuxer");
    if (!video_stream_index && !audio_stream_index) {
        LOG_WARNING(kLogClass, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(kLogClass, "Demuxer Thread started");
    // A null packet asks each enabled decoder to drain what it holds.
    const auto push_drain = [this] {
        if (video_stream_index) {
            video_packets.Push(Packet{});
            video_packets_cv.Notify();
        }
        if (audio_stream_index) {
            audio_packets.Push(Packet{});
            audio_packets_cv.Notify();
        }
    };
    while (!stop.stop_requested()) {
        // Holds back reading when enough is queued. At 31 video and 9 audio packets it sleeps; at
        // 31 and 4 it reads on, because the audio decoder would otherwise run dry, and video may
        // then grow past 31.
        if (video_packets.Size() >= kMaxVideoPackets &&
            !(audio_stream_index && audio_packets.Size() < kMinAudioPackets)) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            continue;
        }
        Packet packet{av_packet_alloc()};
        const int result = av_read_frame(format_context, packet.get());
        if (result >= 0) {
            const u32 index = static_cast<u32>(packet->stream_index);
            // The packet's index is the container's, as stored by EnableStream. A packet of
            // another stream is not moved into a queue and is freed when this pass of the loop
            // ends.
            if (video_stream_index == index) {
                video_packets.Push(std::move(packet));
                video_packets_cv.Notify();
            } else if (audio_stream_index == index) {
                audio_packets.Push(std::move(packet));
                audio_packets_cv.Notify();
            }
            continue;
        }
        if (result == AVERROR_EOF) {
            // Queued behind the last real packets, so each decoder finishes this pass first. When
            // looping, the packets of the next pass line up after the null one and never mix with
            // the old.
            push_drain();
            if (is_looping) {
                LOG_INFO(kLogClass, "EOF reached in demuxer. Looping the source...");
                state.OnWarning(kWarningLooping);
                SeekToStart();
                continue;
            }
            LOG_INFO(kLogClass, "EOF reached in demuxer. Exiting.");
            break;
        }
        LOG_ERROR(kLogClass, "Could not read AV frame: error = {}", result);
        state.OnError();
        return;
    }
    // Set before the notifies, since the waiting decoders test it in their predicate. Notify takes
    // the signal's lock, so a decoder that has just tested and is about to sleep still wakes.
    is_eof = true;
    for (EventCV* cv : {&audio_packets_cv, &video_packets_cv, &audio_buffers_cv, &video_buffers_cv,
                        &audio_frames_cv, &video_frames_cv}) {
        cv->Notify();
    }
    // The decoders may still be queueing their last frames. Raising is_decoded before they finish
    // could make IsDrained true too early and cut off the ending.
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    is_decoded = true;
    state.OnEOF();
    LOG_INFO(kLogClass, "Demuxer Thread exited normally");
    demuxer_thread.Join();
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvVideoDecoder");
    LOG_INFO(kLogClass, "Video Decoder Thread started");
    DecoderLane lane{true,
                     "Video",
                     "video",
                     video_packets,
                     video_packets_cv,
                     video_buffers,
                     video_buffers_cv,
                     video_frames,
                     video_frames_cv,
                     video_codec_context,
                     video_stream_index};
    DecoderThread(stop, lane);
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvAudioDecoder");
    LOG_INFO(kLogClass, "Audio Decoder Thread started");
    DecoderLane lane{false,
                     "Audio",
                     "audio",
                     audio_packets,
                     audio_packets_cv,
                     audio_buffers,
                     audio_buffers_cv,
                     audio_frames,
                     audio_frames_cv,
                     audio_codec_context,
                     audio_stream_index};
    DecoderThread(stop, lane);
}

void AvPlayerSource::DecoderThread(std::stop_token stop, DecoderLane& lane) {
    Kernel::Thread& self = lane.video ? video_decoder_thread : audio_decoder_thread;
    while (!stop.stop_requested()) {
        // The end of the file alone is not enough to leave: packets still queued, the null one
        // included, are decoded first.
        if (is_eof && lane.packets.Size() == 0) {
            break;
        }
        if (lane.packets.Size() == 0) {
            lane.packets_cv.Wait(stop, [&] { return lane.packets.Size() != 0 || is_eof; });
            continue;
        }
        std::optional<Packet> packet = lane.packets.Pop();
        // Two kinds of empty meet here. An empty optional means that the queue had nothing,
        // whereas an optional holding a null Packet is the request to drain and must go on to
        // Decode.
        if (!packet || lane.context == nullptr) {
            continue;
        }
        // A null packet drains the decoder (end of file or a loop); it is then
        // made ready for the next pass.
        const bool drain = *packet == nullptr;
        const DecodeResult result = Decode(stop, lane, packet->get());
        if (result == DecodeResult::Failed) {
            return;
        }
        if (result == DecodeResult::EndOfStream || drain) {
            // After draining, FFmpeg's decoder accepts no more packets until it is flushed;
            // without this a looping movie would fail on the first packet of its second pass.
            avcodec_flush_buffers(lane.context);
        }
    }
    LOG_INFO(kLogClass, "{} Decoder Thread exited normally", lane.thread_name);
    self.Join();
}

AvPlayerSource::DecodeResult AvPlayerSource::Decode(std::stop_token stop, DecoderLane& lane,
                                                    AVPacket* packet) {
    for (;;) {
        const int sent = avcodec_send_packet(lane.context, packet);
        // A null packet sent to a decoder that is already draining returns AVERROR_EOF. That is no
        // error: its remaining frames only have to be collected.
        if (sent == 0 || (sent == AVERROR_EOF && packet == nullptr)) {
            return ReceiveAll(stop, lane);
        }
        if (sent != AVERROR(EAGAIN)) {
            state.OnError();
            LOG_ERROR(kLogClass, "Could not send packet to the {} codec. Error = {}", lane.kind,
                      ErrorText(sent));
            return DecodeResult::Failed;
        }
        // The decoder is full: take its pictures out, then send the same
        // packet again.
        const DecodeResult received = ReceiveAll(stop, lane);
        if (received != DecodeResult::Ok) {
            return received;
        }
    }
}

AvPlayerSource::DecodeResult AvPlayerSource::ReceiveAll(std::stop_token stop, DecoderLane& lane) {
    for (;;) {
        // Waits for a free buffer before asking for a frame, so that a decoded frame always has
        // somewhere to go. This is where the decoder stalls when the game stops taking frames, and
        // a stop request ends the wait.
        if (!lane.buffers_cv.Wait(stop, [&] { return lane.buffers.Size() != 0; })) {
            return DecodeResult::Stopped;
        }
        AVFrame* frame = av_frame_alloc();
        const int received = avcodec_receive_frame(lane.context, frame);
        // EAGAIN means the decoder wants more input, the normal way out of this loop. EndOfStream
        // comes only after a drain.
        if (received == AVERROR(EAGAIN)) {
            av_frame_free(&frame);
            return DecodeResult::Ok;
        }
        if (received == AVERROR_EOF) {
            av_frame_free(&frame);
            LOG_INFO(kLogClass, "EOF reached in {} decoder", lane.kind);
            return DecodeResult::EndOfStream;
        }
        if (received < 0) {
            av_frame_free(&frame);
            LOG_ERROR(kLogClass, "Could not receive frame from the {} codec. Error = {}", lane.kind,
                      ErrorText(received));
            state.OnError();
            return DecodeResult::Failed;
        }
        std::optional<GuestBuffer> buffer = lane.buffers.Pop();
        const bool delivered = !buffer || Deliver(lane, std::move(*buffer), *frame);
        av_frame_free(&frame);
        if (!delivered) {
            state.OnError();
            return DecodeResult::Failed;
        }
    }
}

// Converts when needed, writes into the buffer and queues the frame; false
// when the picture or samples cannot be written (the buffer goes back to the
// game's allocator).
bool AvPlayerSource::Deliver(DecoderLane& lane, GuestBuffer buffer, AVFrame& decoded) {
    // Formats that can be copied as they are. Other pictures go through the scaler to NV12, and
    // other samples, such as the planar floats of FFmpeg's AAC decoder, become interleaved 16-bit.
    const bool direct = lane.video ? decoded.format == AV_PIX_FMT_NV12 ||
                                         decoded.format == AV_PIX_FMT_YUV420P ||
                                         decoded.format == AV_PIX_FMT_YUVJ420P
                                   : decoded.format == AV_SAMPLE_FMT_S16;
    AVFrame* converted = nullptr;
    if (!direct) {
        converted = lane.video ? ConvertVideoFrame(decoded) : ConvertAudioFrame(decoded);
        if (converted == nullptr) {
            return false;
        }
    }
    const AVFrame& source = converted != nullptr ? *converted : decoded;
    Frame frame{};
    const bool ok = lane.video ? PrepareVideoFrame(buffer, source, frame)
                               : PrepareAudioFrame(buffer, source, frame);
    // Freed on success and failure alike, as the data now sits in the guest buffer. A null
    // pointer, when nothing was converted, is fine here.
    av_frame_free(&converted);
    if (!ok) {
        return false;
    }
    lane.frames.Push(std::move(frame));
    lane.frames_cv.Notify();
    return true;
}

u64 AvPlayerSource::FrameTime(const AVFrame& frame, u32 stream) const {
    s64 ts = frame.best_effort_timestamp;
    // Takes the first timestamp that is set: best effort, then pts, then the packet's dts. With a
    // time base of 1/90000, 180000 ticks become 2000 ms; a missing or negative time counts as 0.
    if (ts == AV_NOPTS_VALUE) {
        ts = frame.pts;
    }
    if (ts == AV_NOPTS_VALUE) {
        ts = frame.pkt_dts;
    }
    if (ts == AV_NOPTS_VALUE || ts < 0) {
        return 0;
    }
    const AVRational base = format_context->streams[stream]->time_base;
    if (base.den <= 0) {
        return 0;
    }
    return static_cast<u64>(std::max<s64>(0, av_rescale_q(ts, base, AVRational{1, 1000})));
}

bool AvPlayerSource::PrepareVideoFrame(GuestBuffer& buffer, const AVFrame& frame, Frame& out) {
    if (!Videodec::CopyNV12Data(buffer.Data(), buffer.Size(), frame)) {
        LOG_ERROR(kLogClass, "Picture {}x{} does not fit its {}-byte buffer.", frame.width,
                  frame.height, buffer.Size());
        return false;
    }
    const auto layout =
        *Videodec::Nv12LayoutFor(static_cast<u64>(frame.width), static_cast<u64>(frame.height));
    // Reports the range just written. It has to come after the copy and before the frame is
    // queued, because from then on the game can pick it up.
    g_invalidate.load()(reinterpret_cast<u64>(buffer.Data()), layout.size);
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    AvPlayerFrameInfoEx& info = out.info;
    info = {};
    info.data = buffer.Data();
    info.timestamp = FrameTime(frame, *video_stream_index);
    AvPlayerVideoInfoEx& video = info.details.video;
    video.width = static_cast<u32>(AlignUp(width, 16));
    video.height = static_cast<u32>(layout.aligned_height);
    video.aspect_ratio = frame.sample_aspect_ratio.den != 0
                             ? static_cast<f32>(static_cast<double>(frame.sample_aspect_ratio.num) /
                                                frame.sample_aspect_ratio.den)
                             : 0.0f;
    video.crop_left_offset = static_cast<u32>(frame.crop_left);
    // The right and bottom crops cover the padding as well as the stream's own crop. For a
    // 1920x1080 picture in a layout with pitch 1920 and height 1088, right is 0 and bottom is 1088
    // - 1080 = 8.
    video.crop_right_offset = static_cast<u32>(layout.pitch - width + frame.crop_right);
    video.crop_top_offset = static_cast<u32>(frame.crop_top);
    video.crop_bottom_offset = static_cast<u32>(layout.aligned_height - height + frame.crop_bottom);
    video.pitch = static_cast<u32>(layout.pitch);
    video.luma_bit_depth = 8;
    video.chroma_bit_depth = 8;
    out.buffer = std::move(buffer);
    return true;
}

bool AvPlayerSource::PrepareAudioFrame(GuestBuffer& buffer, const AVFrame& frame, Frame& out) {
    const u64 channels = static_cast<u64>(std::max(frame.ch_layout.nb_channels, 0));
    // Two bytes per sample, so 1024 stereo samples take 1024 * 2 * 2 = 4096 bytes. The product is
    // formed in 64 bits and checked before the copy.
    const u64 bytes = static_cast<u64>(std::max(frame.nb_samples, 0)) * channels * 2;
    if (bytes > buffer.Size() || bytes > kAudioBufferSize) {
        LOG_ERROR(kLogClass, "Audio frame of {} bytes does not fit its {}-byte buffer.", bytes,
                  buffer.Size());
        return false;
    }
    // Interleaved S16 keeps all channels in the first plane, so a single copy is enough.
    std::memcpy(buffer.Data(), frame.data[0], bytes);
    AvPlayerFrameInfoEx& info = out.info;
    info = {};
    info.data = buffer.Data();
    info.timestamp = FrameTime(frame, *audio_stream_index);
    info.details.audio.channel_count = static_cast<u16>(channels);
    info.details.audio.sample_rate = static_cast<u32>(std::max(frame.sample_rate, 0));
    info.details.audio.size = static_cast<u32>(bytes);
    out.buffer = std::move(buffer);
    return true;
}

AVFrame* AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    AVFrame* nv12 = av_frame_alloc();
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    // sws_scale converts pixels only. Aspect ratio, crop and timestamps are copied by hand because
    // PrepareVideoFrame and FrameTime read them from the converted frame.
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->best_effort_timestamp = frame.best_effort_timestamp;
    nv12->pts = frame.pts;
    nv12->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    // Allocates the planes from the format, width and height set above, so those must come first.
    if (av_frame_get_buffer(nv12, 0) < 0) {
        av_frame_free(&nv12);
        return nullptr;
    }
    // Cached: a later picture of another size or format gets a new scaler.
    sws_context = sws_getCachedContext(
        sws_context, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
        frame.width, frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    const int result = sws_context == nullptr
                           ? AVERROR(EINVAL)
                           : sws_scale(sws_context, frame.data, frame.linesize, 0, frame.height,
                                       nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR(kLogClass, "Could not convert to NV12: {}", ErrorText(result));
        av_frame_free(&nv12);
        return nullptr;
    }
    // The caller owns the returned frame and frees it.
    return nv12;
}

AVFrame* AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    AVFrame* s16 = av_frame_alloc();
    s16->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout);
    s16->sample_rate = frame.sample_rate;
    s16->best_effort_timestamp = frame.best_effort_timestamp;
    s16->pts = frame.pts;
    s16->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    // Built from the first frame that needs it and kept until the source is destroyed. Input and
    // output share layout and rate, so only the sample format changes.
    if (swr_context == nullptr) {
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        AVChannelLayout* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        const int made = swr_alloc_set_opts2(
            &swr_context, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout,
            static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        if (made < 0 || swr_init(swr_context) < 0) {
            LOG_ERROR(kLogClass, "Could not create the audio resampler.");
            swr_free(&swr_context);
            av_frame_free(&s16);
            return nullptr;
        }
    }
    // The output frame has no data yet, so this call allocates it, using the format, layout and
    // rate set above.
    const int result = swr_convert_frame(swr_context, s16, &frame);
    if (result < 0) {
        LOG_ERROR(kLogClass, "Could not convert to S16: {}", ErrorText(result));
        av_frame_free(&s16);
        return nullptr;
    }
    return s16;
}

} // namespace Libraries::AvPlayer
