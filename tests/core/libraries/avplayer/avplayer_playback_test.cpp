// Playback of files the ffmpeg tool made, through host paths and through the
// game's file callbacks, with the tool's own decode as the reference: every
// picture row by row at the reported pitch with its padding rows, and the
// audio bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "runtime/services/file.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

const std::string kMedia = TARVEX_TEST_MEDIA;

std::vector<u8> ReadAll(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

std::atomic<int> g_live_allocations{0};
std::atomic<bool> g_fail_allocations{false};

void* GUEST_ABI Alloc(void*, u32 alignment, u32 size) {
    if (g_fail_allocations) {
        return nullptr;
    }
    ++g_live_allocations;
    return std::aligned_alloc(std::max<u32>(alignment, 16), (size + 255) / 256 * 256);
}
void GUEST_ABI Free(void*, void* p) {
    --g_live_allocations;
    std::free(p);
}

std::mutex g_invalidate_lock;
std::vector<u64> g_invalidated;
void RecordInvalidate(u64, u64 size) {
    std::lock_guard guard(g_invalidate_lock);
    g_invalidated.push_back(size);
}

struct Events {
    // When set, every event calls back into this player, as games do.
    std::atomic<AvPlayer*> reenter{nullptr};
    std::atomic<int> reentered{0};
    std::mutex lock;
    std::vector<std::pair<s32, u32>> seen; // id, warning payload
    bool Has(s32 id) {
        std::lock_guard guard(lock);
        return std::any_of(seen.begin(), seen.end(), [&](auto& e) { return e.first == id; });
    }
    bool HasWarning(u32 payload) {
        std::lock_guard guard(lock);
        return std::any_of(seen.begin(), seen.end(),
                           [&](auto& e) { return e.first == 0x20 && e.second == payload; });
    }
};

void GUEST_ABI OnEvent(void* object, s32 id, s32, void* data) {
    auto* events = static_cast<Events*>(object);
    if (AvPlayer* player = events->reenter.load()) {
        sceAvPlayerStreamCount(player);
        sceAvPlayerIsActive(player);
        ++events->reentered;
    }
    std::lock_guard guard(events->lock);
    events->seen.emplace_back(id, id == 0x20 && data != nullptr ? *static_cast<u32*>(data) : 0);
}

// The game's file callbacks over a host file.
struct GuestFile {
    int fd = -1;
    std::string path;
    std::string opened_name;
};
s32 GUEST_ABI FileOpen(void* object, const char* name) {
    auto* f = static_cast<GuestFile*>(object);
    f->opened_name = name;
    f->fd = ::open(f->path.c_str(), O_RDONLY);
    return f->fd;
}
s32 GUEST_ABI FileClose(void* object) {
    return ::close(static_cast<GuestFile*>(object)->fd);
}
s32 GUEST_ABI FileRead(void* object, u8* buffer, u64 position, u32 length) {
    return static_cast<s32>(
        ::pread(static_cast<GuestFile*>(object)->fd, buffer, length, static_cast<off_t>(position)));
}
u64 GUEST_ABI FileSize(void* object) {
    return static_cast<u64>(::lseek(static_cast<GuestFile*>(object)->fd, 0, SEEK_END));
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds{60}) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

class Playback : public testing::Test {
protected:
    void SetUp() override {
        SetInvalidateHook(&RecordInvalidate);
        g_invalidated.clear();
        g_fail_allocations = false;
        ASSERT_EQ(runtime_file_mount("/app0", kMedia.c_str()), 0);
    }

    AvPlayer* Open(bool file_callbacks, bool auto_start = false, const char* language = nullptr) {
        AvPlayerInitDataEx ex{};
        ex.default_language = language;
        ex.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
        if (file_callbacks) {
            ex.file_replacement = {&file, &FileOpen, &FileClose, &FileRead, &FileSize};
        }
        ex.event_replacement = {&events, &OnEvent};
        ex.num_output_video_framebuffers = 4;
        ex.auto_start = auto_start;
        AvPlayer* player = nullptr;
        EXPECT_EQ(sceAvPlayerInitEx(&ex, &player), 0);
        return player;
    }

    // The guest names the file under /app0; the callbacks open its host file.
    s32 Add(AvPlayer* player, const std::string& name) {
        file.path = kMedia + "/" + name;
        return sceAvPlayerAddSource(player, ("/app0/" + name).c_str());
    }

    GuestFile file;
    Events events;
};

struct Played {
    std::vector<AvPlayerFrameInfoEx> pictures;
    std::vector<std::vector<u8>> picture_bytes;
    std::vector<u8> audio;
};

// Polls both streams until the player reports StateStop or the deadline.
Played PlayToEnd(AvPlayer* player, Events& events, std::size_t max_pictures = SIZE_MAX) {
    Played played;
    const auto deadline = Clock::now() + std::chrono::seconds{120};
    while (Clock::now() < deadline && played.pictures.size() < max_pictures) {
        bool any = false;
        AvPlayerFrameInfoEx video{};
        if (sceAvPlayerGetVideoDataEx(player, &video)) {
            any = true;
            const u64 size = u64{video.details.video.pitch} * video.details.video.height * 3 / 2;
            played.pictures.push_back(video);
            played.picture_bytes.emplace_back(video.data, video.data + size);
        }
        AvPlayerFrameInfo audio{};
        if (sceAvPlayerGetAudioData(player, &audio)) {
            any = true;
            played.audio.insert(played.audio.end(), audio.data,
                                audio.data + audio.details.audio.size);
        }
        if (!any) {
            if (events.Has(0x01)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
    return played;
}

void CheckAgainstReference(const Played& played, bool with_audio = true) {
    constexpr u64 kWidth = 320, kHeight = 180, kPitch = 320, kRows = 192;
    const std::vector<u8> reference = ReadAll(kMedia + "/av.nv12");
    const u64 frame_size = kWidth * kHeight * 3 / 2;
    ASSERT_EQ(reference.size(), 30 * frame_size);
    ASSERT_EQ(played.pictures.size(), 30u);
    for (std::size_t i = 0; i < played.pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const AvPlayerVideoInfoEx& info = played.pictures[i].details.video;
        EXPECT_EQ(info.pitch, kPitch);
        EXPECT_EQ(info.width, kWidth);
        EXPECT_EQ(info.height, kRows);
        EXPECT_EQ(info.crop_bottom_offset, kRows - kHeight);
        EXPECT_EQ(info.crop_right_offset, 0u);
        const std::vector<u8>& got = played.picture_bytes[i];
        const u8* want = reference.data() + i * frame_size;
        for (u64 y = 0; y < kRows; ++y) {
            const u64 from = std::min(y, kHeight - 1);
            ASSERT_EQ(std::memcmp(got.data() + y * kPitch, want + from * kWidth, kWidth), 0)
                << "luma row " << y;
        }
        const u8* got_chroma = got.data() + kPitch * kRows;
        const u8* want_chroma = want + kWidth * kHeight;
        for (u64 y = 0; y < kRows / 2; ++y) {
            const u64 from = std::min(y, kHeight / 2 - 1);
            ASSERT_EQ(std::memcmp(got_chroma + y * kPitch, want_chroma + from * kWidth, kWidth), 0)
                << "chroma row " << y;
        }
    }
    if (!with_audio) {
        return;
    }
    const std::vector<u8> audio = ReadAll(kMedia + "/av.s16");
    EXPECT_EQ(played.audio.size(), audio.size());
    EXPECT_TRUE(played.audio == audio);
}

TEST_F(Playback, HostPathAndFileCallbacksMatchTheReference) {
    for (const bool callbacks : {false, true}) {
        SCOPED_TRACE(callbacks ? "file callbacks" : "host path");
        events.seen.clear();
        AvPlayer* player = Open(callbacks);
        ASSERT_EQ(Add(player, "av.mp4"), 0);
        ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); })); // StateReady
        ASSERT_EQ(sceAvPlayerStreamCount(player), 2);
        AvPlayerStreamInfo info{};
        ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 0, &info), 0);
        EXPECT_EQ(info.type, AvPlayerStreamType::Video);
        EXPECT_EQ(info.details.video.width, 320u);
        EXPECT_EQ(info.details.video.height, 192u);
        EXPECT_STREQ(info.details.video.language_code, "eng");
        ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 1, &info), 0);
        EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
        EXPECT_EQ(info.details.audio.channel_count, 2);
        EXPECT_EQ(info.details.audio.sample_rate, 48000u);
        ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
        ASSERT_EQ(sceAvPlayerEnableStream(player, 1), 0);
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        EXPECT_TRUE(events.Has(0x03)); // StatePlay
        const Played played = PlayToEnd(player, events);
        EXPECT_TRUE(events.Has(0x01)); // StateStop
        CheckAgainstReference(played);
        EXPECT_FALSE(sceAvPlayerIsActive(player));
        {
            std::lock_guard guard(g_invalidate_lock);
            ASSERT_FALSE(g_invalidated.empty());
            EXPECT_EQ(g_invalidated.front(), 320u * 192 * 3 / 2);
        }
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        EXPECT_EQ(g_live_allocations.load(), 0);
    }
}

TEST_F(Playback, LoopingRestartsWithAWarning) {
    AvPlayer* player = Open(true, true);
    ASSERT_EQ(sceAvPlayerSetLooping(player, true), kErrorOperationFailed);
    ASSERT_EQ(Add(player, "av.mp4"), 0);
    ASSERT_EQ(sceAvPlayerSetLooping(player, true), 0);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Has(0x03); })); // auto start: StatePlay
    const Played played = PlayToEnd(player, events, 45);
    EXPECT_EQ(played.pictures.size(), 45u);
    EXPECT_TRUE(WaitFor([&] { return events.HasWarning(kWarningLooping); }));
    EXPECT_FALSE(events.Has(0x01));
    // The second pass starts again from the first picture.
    EXPECT_EQ(played.picture_bytes[30], played.picture_bytes[0]);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(g_live_allocations.load(), 0);
}

TEST_F(Playback, StreamListings) {
    {
        AvPlayer* player = Open(false);
        ASSERT_EQ(Add(player, "hevc.mp4"), 0);
        ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
        EXPECT_EQ(sceAvPlayerStreamCount(player), 1);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
    events.seen.clear();
    {
        // A timed-text first track is not listed: guest stream 0 is the video.
        AvPlayer* player = Open(false);
        ASSERT_EQ(Add(player, "text.mp4"), 0);
        ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
        ASSERT_EQ(sceAvPlayerStreamCount(player), 1);
        AvPlayerStreamInfo info{};
        ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 0, &info), 0);
        EXPECT_EQ(info.type, AvPlayerStreamType::Video);
        ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        const Played played = PlayToEnd(player, events);
        EXPECT_EQ(played.pictures.size(), 30u);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
}

TEST_F(Playback, FailuresAreReportedNotWritten) {
    // A file that is not a container fails the add.
    AvPlayer* player = Open(false);
    EXPECT_EQ(Add(player, "av.s16.mp4"), kErrorOperationFailed);
    EXPECT_EQ(Add(player, "missing.mp4"), kErrorOperationFailed);
    // Only the MP4 family is read, whatever the bytes would probe as.
    EXPECT_EQ(Add(player, "raw_h264.mp4"), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerClose(player), 0);

    // A null from the game's allocator fails Start.
    events.seen.clear();
    player = Open(false);
    ASSERT_EQ(Add(player, "av.mp4"), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    g_fail_allocations = true;
    EXPECT_EQ(sceAvPlayerStart(player), kErrorOperationFailed);
    g_fail_allocations = false;
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(g_live_allocations.load(), 0);
}

TEST_F(Playback, PauseResumeAndStop) {
    AvPlayer* player = Open(false);
    ASSERT_EQ(Add(player, "av.mp4"), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
    EXPECT_EQ(sceAvPlayerPause(player), kErrorOperationFailed); // Ready
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerEnableStream(player, 1), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // Paused before any sound was handed out: the pause is taken from an
    // elapsed time of 0, and the clock stays at 0 instead of wrapping.
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    EXPECT_TRUE(events.Has(0x04));
    AvPlayerFrameInfo info{};
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, &info));
    EXPECT_FALSE(sceAvPlayerGetAudioData(player, &info));
    const auto paused = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return Clock::now() - paused > std::chrono::milliseconds{20}; }));
    EXPECT_EQ(sceAvPlayerCurrentTime(player), 0u);
    ASSERT_EQ(sceAvPlayerResume(player), 0);
    EXPECT_LT(sceAvPlayerCurrentTime(player), 1000u);
    EXPECT_EQ(sceAvPlayerStop(player), 0);
    EXPECT_EQ(sceAvPlayerStop(player), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(g_live_allocations.load(), 0);
}

// The automatic start enables the last audio stream in the default
// language, else the first; the audio delivered is that track's.
TEST_F(Playback, AutoStartChoosesByLanguage) {
    const std::pair<const char*, const char*> cases[]{{"eng", "eng2.s16"}, {"ger", "fre.s16"}};
    for (const auto& [language, track] : cases) {
        SCOPED_TRACE(language);
        events.seen.clear();
        AvPlayer* player = Open(false, true, language);
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
        ASSERT_EQ(Add(player, "lang.mp4"), 0);
        ASSERT_TRUE(WaitFor([&] { return events.Has(0x03); }));
        const Played played = PlayToEnd(player, events);
        EXPECT_TRUE(played.audio == ReadAll(kMedia + "/" + track));
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
}

// AddSourceEx hands on exactly the given length of the URI, and the game's
// event callback may call the player from inside every event.
TEST_F(Playback, AddSourceExLengthAndReentrantEvents) {
    AvPlayer* player = Open(true);
    events.reenter = player;
    file.path = kMedia + "/av.mp4";
    const std::string uri = "/app0/av.mp4-and-more";
    AvPlayerSourceDetails details{};
    details.uri = uri.c_str();
    details.uri_length = 12;
    ASSERT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), 0);
    EXPECT_EQ(file.opened_name, "/app0/av.mp4");
    ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    ASSERT_EQ(sceAvPlayerResume(player), 0);
    // Starting while playing stops (StateStop), then plays from the start.
    const Played first = PlayToEnd(player, events, 3);
    ASSERT_EQ(first.pictures.size(), 3u);
    events.reenter = nullptr;
    {
        std::lock_guard guard(events.lock);
        events.seen.clear();
    }
    events.reenter = player;
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    EXPECT_TRUE(events.Has(0x01));
    EXPECT_TRUE(events.Has(0x03));
    {
        std::lock_guard guard(events.lock);
        events.seen.clear();
    }
    // The whole file again, read through the callbacks from the start.
    const Played again = PlayToEnd(player, events);
    CheckAgainstReference(again, false);
    EXPECT_EQ(again.picture_bytes[0], first.picture_bytes[0]);
    EXPECT_GE(events.reentered.load(), 5);
    events.reenter = nullptr;
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

// What a source's threads report to their state machine, counted.
class RecordingState : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override { return AvPlayerAvSyncMode::None; }
    void OnWarning(u32) override {}
    void OnError() override { ++errors; }
    void OnEOF() override {
        pictures_at_eof = pictures.load();
        ++eofs;
    }
    std::atomic<int> errors{0};
    std::atomic<int> eofs{0};
    std::atomic<std::size_t> pictures{0}; // taken by the guest so far
    std::atomic<std::size_t> pictures_at_eof{0};
};

RecordingState* g_recording = nullptr;
std::array<std::atomic<bool>, 3> g_launched{};

// A busy machine may leave the starting thread off the CPU between two
// launches: while the demuxer runs and a decoder has not been launched,
// the demuxer is let go as far as it can, to its end-of-file report.
void HoldWhileTheDemuxerRunsAlone(SourceThread thread) {
    g_launched[static_cast<std::size_t>(thread)] = true;
    const auto launched = [](SourceThread t) {
        return g_launched[static_cast<std::size_t>(t)].load();
    };
    if (launched(SourceThread::Demuxer) &&
        !(launched(SourceThread::VideoDecoder) && launched(SourceThread::AudioDecoder))) {
        WaitFor([] { return g_recording->eofs.load() != 0; });
    }
}

// FFmpeg's own lines while a test listens (its probe of a file's streams
// says when it is done).
std::mutex g_ffmpeg_lines_mutex;
std::vector<std::string> g_ffmpeg_lines;
void KeepFfmpegLine(void*, int, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard guard(g_ffmpeg_lines_mutex);
    g_ffmpeg_lines.emplace_back(line);
}

// av.mp4 with each track's own length (its media header's) zeroed, as a
// writer that never went back to fill them leaves it; the movie's length
// stays.
std::string WithoutTrackLengths(const std::string& name) {
    std::vector<u8> bytes = ReadAll(kMedia + "/av.mp4");
    static constexpr std::array<u8, 4> kMdhd{'m', 'd', 'h', 'd'};
    int zeroed = 0;
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), kMdhd.begin(), kMdhd.end())) != bytes.end(); ++at) {
        // Version 0: flags, creation and change times, time scale, then the
        // 32-bit length.
        const std::size_t length = static_cast<std::size_t>(at - bytes.begin()) + 20;
        if (at[4] == 0 && length + 4 <= bytes.size()) {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(length), 4, u8{0});
            ++zeroed;
        }
    }
    EXPECT_EQ(zeroed, 2);
    const std::string path = testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A movie whose header says what the player lists (an MP4's does) is not
// decoded to list its streams (FFmpeg's probe, which opens a decoder per
// stream and decodes its first packets, does not run), and the listing is
// the file's own; a fragmented one's lengths FFmpeg reads from its
// fragments. One whose header leaves a stream's codec (a timecode track) or
// a track's length unknown is probed, and still lists its streams and the
// movie's length.
TEST_F(Playback, OnlyAMovieWhoseHeaderLeavesSomethingUnknownIsProbed) {
    const std::string no_lengths = WithoutTrackLengths("no_lengths.mp4");
    const struct {
        std::string path;
        bool probed;
        u32 streams;
    } rows[] = {
        {kMedia + "/av.mp4", false, 2},
        {kMedia + "/fragmented.mp4", false, 2},
        {kMedia + "/timecode.mp4", true, 1},
        {no_lengths, true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        RecordingState state;
        AvPlayerInitData init{};
        init.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
        GuestFile guest_file;
        guest_file.path = row.path;
        init.file_replacement = {&guest_file, &FileOpen, &FileClose, &FileRead, &FileSize};
        AvPlayerSource source{state};
        ASSERT_TRUE(source.Init(init, "/app0/movie.mp4"));
        {
            std::lock_guard guard(g_ffmpeg_lines_mutex);
            g_ffmpeg_lines.clear();
        }
        const int level = av_log_get_level();
        av_log_set_level(AV_LOG_DEBUG);
        av_log_set_callback(&KeepFfmpegLine);
        const bool found = source.FindStreams();
        av_log_set_callback(&av_log_default_callback);
        av_log_set_level(level);
        ASSERT_TRUE(found);
        const bool probed =
            std::any_of(g_ffmpeg_lines.begin(), g_ffmpeg_lines.end(), [](const std::string& line) {
                return line.starts_with("After avformat_find_stream_info");
            });
        EXPECT_EQ(probed, row.probed);
        ASSERT_EQ(source.GetStreamCount(), row.streams);
        AvPlayerStreamInfo video{};
        ASSERT_TRUE(source.GetStreamInfo(0, video));
        EXPECT_EQ(video.type, AvPlayerStreamType::Video);
        EXPECT_EQ(video.details.video.width, 320u);
        EXPECT_EQ(video.details.video.height, 192u); // 180 rounded up to 16
        EXPECT_NEAR(static_cast<double>(video.duration), 1000.0, 50.0);
        if (row.streams == 2) {
            AvPlayerStreamInfo audio{};
            ASSERT_TRUE(source.GetStreamInfo(1, audio));
            EXPECT_EQ(audio.type, AvPlayerStreamType::Audio);
            EXPECT_EQ(audio.details.audio.channel_count, 2u);
            EXPECT_EQ(audio.details.audio.sample_rate, 48000u);
            // A fragment's AAC frames (21.3 ms each) with the encoder's priming.
            EXPECT_NEAR(static_cast<double>(audio.duration), 1000.0, 100.0);
        }
    }
    std::remove(no_lengths.c_str());
}

// The end of the file is reported only once the decoders have queued their
// last pictures, whenever the starting thread gets to launch them; and every
// picture and sample reaches the guest before the source counts as drained.
TEST_F(Playback, NothingIsLostWhenTheDemuxerRunsAheadOfTheDecoders) {
    RecordingState state;
    g_recording = &state;
    for (auto& launched : g_launched) {
        launched = false;
    }
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
    init.num_output_video_framebuffers = 2;
    {
        AvPlayerSource source{state};
        ASSERT_TRUE(source.Init(init, "/app0/av.mp4"));
        ASSERT_TRUE(source.FindStreams());
        ASSERT_TRUE(source.EnableStream(0));
        ASSERT_TRUE(source.EnableStream(1));
        SetLaunchHook(&HoldWhileTheDemuxerRunsAlone);
        const bool started = source.Start();
        SetLaunchHook(nullptr);
        ASSERT_TRUE(started);
        Played played;
        ASSERT_TRUE(WaitFor([&] {
            AvPlayerFrameInfoEx video{};
            if (source.GetVideoData(video)) {
                const u64 size =
                    u64{video.details.video.pitch} * video.details.video.height * 3 / 2;
                played.pictures.push_back(video);
                played.picture_bytes.emplace_back(video.data, video.data + size);
                ++state.pictures;
            }
            AvPlayerFrameInfo audio{};
            if (source.GetAudioData(audio)) {
                played.audio.insert(played.audio.end(), audio.data,
                                    audio.data + audio.details.audio.size);
            }
            return !source.IsActive();
        }));
        EXPECT_EQ(state.errors.load(), 0);
        EXPECT_EQ(state.eofs.load(), 1);
        // At most one picture per video buffer can be decoded and not yet
        // taken; the end comes after every picture was decoded.
        EXPECT_GE(state.pictures_at_eof.load(), 30u - source.VideoBufferCount());
        CheckAgainstReference(played);
    }
    EXPECT_EQ(g_live_allocations.load(), 0);
}

// A picture that outgrows the buffers sized at the start puts the player in
// its error state; nothing is written past a buffer (AddressSanitizer runs
// these files too).
TEST_F(Playback, PictureLargerThanItsBufferIsAnError) {
    AvPlayer* player = Open(true);
    ASSERT_EQ(Add(player, "grow.mp4"), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Has(0x02); }));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    std::vector<u32> widths;
    ASSERT_TRUE(WaitFor([&] {
        AvPlayerFrameInfoEx info{};
        if (sceAvPlayerGetVideoDataEx(player, &info)) {
            widths.push_back(info.details.video.width);
        }
        return !sceAvPlayerIsActive(player);
    }));
    EXPECT_FALSE(widths.empty());
    EXPECT_EQ(widths, std::vector<u32>(widths.size(), 64));
    EXPECT_FALSE(events.Has(0x01));
    // Error refuses a pause before the source is touched.
    EXPECT_EQ(sceAvPlayerPause(player), kErrorOperationFailed);
    EXPECT_FALSE(events.Has(0x04));
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(g_live_allocations.load(), 0);
}

} // namespace
