#pragma once
// One opened media file: its container and decoders, the output buffers in
// guest memory, the demuxer and decoder threads, and the playback clock.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/kernel/thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

// Each audio buffer holds this many bytes of samples.
inline constexpr u32 kAudioBufferSize = 32768;

// Told after each picture is written into guest memory (the GPU side's
// memory manager by default; tests watch it).
using InvalidateHook = void (*)(u64 address, u64 size);
void SetInvalidateHook(InvalidateHook hook);

// A source's worker threads.
enum class SourceThread { Demuxer, VideoDecoder, AudioDecoder };
// Told on the starting thread right after Start launches each worker
// (tests hold it there, as a busy machine may; none by default).
using LaunchHook = void (*)(SourceThread launched);
void SetLaunchHook(LaunchHook hook);

class GuestBuffer {
public:
    GuestBuffer() = default;
    GuestBuffer(const AvPlayerMemAllocator& allocator, u32 alignment, u32 size, bool texture);
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    ~GuestBuffer();

    u8* Data() const { return data; }
    u64 Size() const { return size; }

private:
    const AvPlayerMemAllocator* allocator = nullptr;
    u8* data = nullptr;
    u64 size = 0;
    bool texture = false;
};

struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
};

struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
// A null packet in a packet queue asks the decoder to drain.
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource();

    bool Init(const AvPlayerInitData& init_data, const char* path);
    bool FindStreams();
    u32 GetStreamCount() const;
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) const;
    bool EnableStream(u32 stream_index);
    void SetLooping(bool is_looping);
    bool Start();
    bool Stop();
    void Pause();
    void Resume();
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    u64 CurrentTime();
    bool IsActive();
    bool HasFrames(u32 num_frames);

    u32 VideoBufferCount() const { return num_output_video_framebuffers; }

private:
    struct Stream {
        u64 index;
        AvPlayerStreamInfo info;
    };
    // What the two decoder threads share in shape.
    struct DecoderLane;
    enum class DecodeResult { Ok, EndOfStream, Stopped, Failed };

    bool IsDrained() const;
    bool OpenDecoder(u32 stream, AVCodecContext*& context, bool video);
    bool AllocateBuffers();
    void ReleaseAll();
    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    void DecoderThread(std::stop_token stop, DecoderLane& lane);
    DecodeResult Decode(std::stop_token stop, DecoderLane& lane, AVPacket* packet);
    DecodeResult ReceiveAll(std::stop_token stop, DecoderLane& lane);
    bool Deliver(DecoderLane& lane, GuestBuffer buffer, AVFrame& frame);
    bool PrepareVideoFrame(GuestBuffer& buffer, const AVFrame& frame, Frame& out);
    bool PrepareAudioFrame(GuestBuffer& buffer, const AVFrame& frame, Frame& out);
    AVFrame* ConvertVideoFrame(const AVFrame& frame);
    AVFrame* ConvertAudioFrame(const AVFrame& frame);
    u64 FrameTime(const AVFrame& frame, u32 stream) const;
    bool SeekToStart();

    AvPlayerStateCallback& state;
    std::vector<Stream> streams;
    u64 duration = 0;
    AvPlayerMemAllocator memory_replacement{};
    u32 num_output_video_framebuffers = 2;

    std::atomic<bool> is_looping{false};
    std::atomic<bool> is_paused{false};
    std::atomic<bool> is_eof{false};
    // Set once both decoders have finished the last packets: until then a
    // packet being decoded is in no queue, so empty queues do not mean drained.
    std::atomic<bool> is_decoded{false};
    bool demuxed = false; // a start has read from the container

    std::unique_ptr<IDataStreamer> up_data_streamer;

    AvPlayerQueue<GuestBuffer> audio_buffers;
    AvPlayerQueue<GuestBuffer> video_buffers;
    AvPlayerQueue<Packet> audio_packets;
    AvPlayerQueue<Packet> video_packets;
    AvPlayerQueue<Frame> audio_frames;
    AvPlayerQueue<Frame> video_frames;
    // Held while a frame is handed out or the held frames are dropped, so
    // that one guest thread's Stop cannot meet another's frame call.
    std::mutex delivery_mutex;
    std::optional<Frame> current_video_frame;
    std::optional<Frame> current_audio_frame;

    std::optional<u32> video_stream_index;
    std::optional<u32> audio_stream_index;

    EventCV audio_packets_cv;
    EventCV video_packets_cv;
    EventCV audio_buffers_cv;
    EventCV video_buffers_cv;
    EventCV audio_frames_cv;
    EventCV video_frames_cv;

    std::mutex state_mutex;
    Kernel::Thread demuxer_thread;
    Kernel::Thread video_decoder_thread;
    Kernel::Thread audio_decoder_thread;

    AVFormatContext* format_context = nullptr;
    AVCodecContext* video_codec_context = nullptr;
    AVCodecContext* audio_codec_context = nullptr;
    SwrContext* swr_context = nullptr;
    SwsContext* sws_context = nullptr;

    using Clock = std::chrono::steady_clock;
    std::optional<u64> last_audio_ts;
    std::optional<Clock::time_point> last_audio_time;
    std::optional<Clock::time_point> start_time;
    Clock::time_point pause_time{};
    Clock::duration pause_duration{};
};

} // namespace Libraries::AvPlayer
