// The media player's control plane with fakes of the game's callbacks:
// entry-point checks and codes, the NID table, source types, the guest file
// streamer, the transition table and the library thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/libraries/kernel/thread.h"
#include "gpu/shim/symbols.h"
#include "runtime/loader/nid.h"

namespace {

using namespace Libraries::AvPlayer;

// std::aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up
// to a multiple of 256, which covers power-of-two alignments up to 256. Alignment 64 and size 100
// give a 256-byte block. Smaller alignments are raised to 16.
void* GUEST_ABI Alloc(void*, u32 alignment, u32 size) {
    return std::aligned_alloc(std::max<u32>(alignment, 16), (size + 255) / 256 * 256);
}
void GUEST_ABI Free(void*, void* p) {
    std::free(p);
}

// One allocate and free pair fills both the general and the texture slots, with a null object that
// neither function looks at. The other fields keep their defaults, so a test adds only what it is
// about.
AvPlayerInitData InitData() {
    AvPlayerInitData data{};
    data.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
    return data;
}

TEST(AvPlayerEntries, NullChecksAndCodes) {
    // The 32-bit code 0x806A0001 sign-extended to 64 bits, because the current time is returned as
    // a 64-bit value and the error has to fit in the same result.
    constexpr u64 kBadHandle = 0xFFFFFFFF806A0001ULL;
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), kBadHandle);
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayerInitData missing = InitData();
    // Leaving out a single memory callback is enough for init to refuse the record.
    missing.memory_replacement.deallocate_texture = nullptr;
    EXPECT_EQ(sceAvPlayerInit(&missing), nullptr);
    AvPlayerInitDataEx ex{};
    AvPlayer* out = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(&ex, &out), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &out), kErrorInvalidParams);

    // The calls run in order while the array is initialised, so all of them have been made with a
    // null player before the loop compares the first code.
    const s32 null_codes[]{
        sceAvPlayerAddSource(nullptr, "a.mp4"),
        sceAvPlayerClose(nullptr),
        sceAvPlayerStreamCount(nullptr),
        sceAvPlayerEnableStream(nullptr, 0),
        sceAvPlayerStart(nullptr),
        sceAvPlayerPause(nullptr),
        sceAvPlayerResume(nullptr),
        sceAvPlayerStop(nullptr),
        sceAvPlayerSetLooping(nullptr, true),
        sceAvPlayerJumpToTime(nullptr, 5),
        sceAvPlayerSetTrickSpeed(nullptr, 2),
        sceAvPlayerDisableStream(nullptr, 0),
        sceAvPlayerGetStreamInfo(nullptr, 0, nullptr),
        sceAvPlayerSetAvSyncMode(nullptr, AvPlayerAvSyncMode::None),
        sceAvPlayerPostInit(nullptr, nullptr),
    };
    for (const s32 code : null_codes) {
        EXPECT_EQ(code, kErrorInvalidParams);
    }
    EXPECT_FALSE(sceAvPlayerGetVideoData(nullptr, nullptr));
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));
    EXPECT_EQ(sceAvPlayerChangeStream(), 0);
    EXPECT_EQ(sceAvPlayerVprintf(), 0);
    EXPECT_EQ(sceAvPlayerSetLogCallback(), 0);

    // Bytes of the extended record other than the ones read change nothing.
    std::memset(&ex, 0x5A, sizeof ex);
    // After the fill above, a pointer left alone holds 0x5A bytes. Every field that init reads
    // must therefore be set again here; if init starts to read another one, it needs a line too.
    ex.memory_replacement = InitData().memory_replacement;
    ex.file_replacement = {};
    ex.event_replacement = {};
    ex.default_language = nullptr;
    ex.num_output_video_framebuffers = 40;
    ex.auto_start = false;
    ASSERT_EQ(sceAvPlayerInitEx(&ex, &out), 0);
    ASSERT_NE(out, nullptr);

    // The player exists but has no source yet. Looping, stop, stream count and pause report a
    // failed operation in that state, while the jump further down still returns 0.
    EXPECT_EQ(sceAvPlayerSetLooping(out, true), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerAddSource(out, nullptr), kErrorInvalidParams);
    // The source is recognised as a playlist in spite of its query, and refused as unsupported
    // rather than as a bad parameter.
    EXPECT_EQ(sceAvPlayerAddSource(out, "x://a/b.m3u8?q"), kErrorNotSupported);
    AvPlayerSourceDetails details{};
    details.uri = "/app0/a.mp4";
    details.uri_length = 11;
    // The details are well formed, with 11 being the length of the path, so it is the second
    // argument, 1, that gets refused. The next call has the accepted 0 and fails on its null
    // details.
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, 1, &details), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, 0, nullptr), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerStop(out), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerStreamCount(out), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerPause(out), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerJumpToTime(out, 5), 0);
    AvPlayerPostInitData post{};
    EXPECT_EQ(sceAvPlayerPostInit(out, &post), 0);
    EXPECT_EQ(sceAvPlayerClose(out), 0);
}

TEST(AvPlayerEntries, SourceTypes) {
    // Case does not matter, and an extension after '?' or '#' does not count: v.mp4?x.m3u8 is an
    // MP4 file. In dir.mp4/x the .mp4 of the directory is enough.
    const std::pair<const char*, AvPlayerSourceType> cases[]{
        {"/app0/movie/INTRO.MP4", AvPlayerSourceType::FileMp4},
        {"a.m4v", AvPlayerSourceType::FileMp4},
        {"a.mov", AvPlayerSourceType::FileMp4},
        {"x://a/b.m3u8?q", AvPlayerSourceType::Hls},
        {"http://host/dir.mp4/x#frag.m3u8", AvPlayerSourceType::FileMp4},
        {"http://host/v.mp4?x.m3u8", AvPlayerSourceType::FileMp4},
        {"noextension", AvPlayerSourceType::Unknown},
        {"", AvPlayerSourceType::Unknown},
        {"a.mkv", AvPlayerSourceType::Unknown},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(GetSourceType(path), type) << path;
    }
}

TEST(AvPlayerEntries, RegisteredNidsAreTheHashesOfTheImportNames) {
    // The symbol table is shared by the whole process and may already hold entries, so everything
    // below looks only at those from this index on.
    const size_t before = Core::Loader::Symbols().size();
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    const auto& table = Core::Loader::Symbols();
    ASSERT_EQ(table.size() - before, 26u);
    // Each row starts with a library and a name separated by blanks; shorter rows and other
    // libraries are skipped. If the file cannot be opened the loop never runs, and the count of 26
    // after it fails.
    std::ifstream names{TARVEX_IMPORT_NAMES};
    size_t found = 0;
    for (std::string line; std::getline(names, line);) {
        std::istringstream row{line};
        std::string library;
        std::string name;
        if (!(row >> library >> name) || library != "libSceAvPlayer") {
            continue;
        }
        // Room for the 11 characters of a NID and the terminating zero, which the comparison with
        // a C string relies on.
        char nid[12];
        runtime_nid(name.c_str(), nid);
        // The search starts at the first new entry, so a symbol registered earlier cannot stand in
        // for a missing one.
        const auto it = std::find_if(table.begin() + before, table.end(),
                                     [&](const Core::Loader::Symbol& s) { return s.nid == nid; });
        EXPECT_NE(it, table.end()) << name << " " << nid;
        ++found;
    }
    EXPECT_EQ(found, 26u);
    for (size_t i = before; i < table.size(); ++i) {
        EXPECT_EQ(table[i].library, "libSceAvPlayer");
        EXPECT_EQ(table[i].module, "libSceAvPlayer");
    }
}

// A 10,000-byte guest file behind the game's callbacks.
struct FakeFile {
    // Parentheses make 10000 bytes of value 7; braces would be read as a list of elements.
    std::vector<u8> bytes = std::vector<u8>(10000, 7);
    int opens = 0;
    int closes = 0;
    s32 open_result = 3;
    s32 read_error = 0; // nonzero: every read fails with it
    s32 overclaim = 0;  // bytes every read claims beyond those it copied
};

s32 GUEST_ABI FileOpen(void* object, const char*) {
    auto* f = static_cast<FakeFile*>(object);
    // Counted before the result is known, so a refused open counts as well.
    ++f->opens;
    return f->open_result;
}
s32 GUEST_ABI FileClose(void* object) {
    ++static_cast<FakeFile*>(object)->closes;
    return 0;
}
s32 GUEST_ABI FileRead(void* object, u8* buffer, u64 position, u32 length) {
    auto* f = static_cast<FakeFile*>(object);
    // An error is returned before the buffer is touched.
    if (f->read_error != 0) {
        return f->read_error;
    }
    // The position is capped at the file size first, so the unsigned subtraction cannot wrap. A
    // read of 4096 at 9000 gives 1000, and one at or past the end gives 0.
    const u64 n = std::min<u64>(length, f->bytes.size() - std::min<u64>(position, f->bytes.size()));
    std::memcpy(buffer, f->bytes.data() + position, n);
    // The extra is added after the copy: with 500 set, a full 4096-byte read claims 4596 while
    // only 4096 bytes were written.
    return static_cast<s32>(n) + f->overclaim;
}
u64 GUEST_ABI FileSize(void* object) {
    return static_cast<FakeFile*>(object)->bytes.size();
}

// Only the address of the file is stored, so it must outlive the streamer or player that gets
// these callbacks.
AvPlayerFileReplacement Replacement(FakeFile& file) {
    return {&file, &FileOpen, &FileClose, &FileRead, &FileSize};
}

// The game's callbacks are reached through trampolines whose object is the
// player; file callbacks are used only when all four are given.
TEST(AvPlayerEntries, TrampolinesAndIncompleteFileCallbacks) {
    FakeFile file;
    AvPlayerInitData data = InitData();
    data.file_replacement = Replacement(file);
    data.num_output_video_framebuffers = 3;
    AvPlayer* player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    const AvPlayerInitData& host = player->HostInitData();
    // The game's memory object was null and its file object was the fake file, so finding the
    // player in both shows that they were replaced.
    EXPECT_EQ(host.memory_replacement.object, player);
    EXPECT_EQ(host.file_replacement.object, player);
    EXPECT_EQ(host.num_output_video_framebuffers, 3);
    // The 3 is the fake's open result, and its counter moves too: the trampoline was handed the
    // player but passed the game's own object on.
    EXPECT_EQ(host.file_replacement.open(host.file_replacement.object, "/app0/a.mp4"), 3);
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(host.file_replacement.size(host.file_replacement.object), 10000u);
    void* block = host.memory_replacement.allocate(host.memory_replacement.object, 64, 100);
    ASSERT_NE(block, nullptr);
    host.memory_replacement.deallocate(host.memory_replacement.object, block);
    EXPECT_EQ(sceAvPlayerClose(player), 0);

    // Without the size callback the other three are dropped as well, along with the object, yet
    // the player is still created.
    data.file_replacement.size = nullptr;
    player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    const AvPlayerFileReplacement& none = player->HostInitData().file_replacement;
    EXPECT_TRUE(none.object == nullptr && none.open == nullptr && none.close == nullptr &&
                none.read_offset == nullptr && none.size == nullptr);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

TEST(AvPlayerFileStreamer, ReadsSeeksAndErrors) {
    FakeFile file;
    {
        AvPlayerFileStreamer streamer{Replacement(file)};
        ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
        ASSERT_NE(streamer.GetContext(), nullptr);
        u8 buffer[4096];
        // 4096 + 4096 + 1808 makes up the 10000 bytes. The read after that must return FFmpeg's
        // end-of-file code, not 0.
        for (const int expected : {4096, 4096, 1808, AVERROR_EOF}) {
            EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 4096), expected);
        }
        // The order matters, since SEEK_CUR starts from the row before: 100 + 20 is 120. Targets
        // are held between 0 and 10000, and the INT64_MAX row would overflow if it were simply
        // added to 120.
        const std::tuple<s64, int, s64> seeks[]{
            {-100, SEEK_END, 9900}, {50, SEEK_END, 10000}, {-5, SEEK_SET, 0},
            {100, SEEK_SET, 100},   {20, SEEK_CUR, 120},   {INT64_MAX, SEEK_CUR, 10000},
        };
        for (const auto& [offset, whence, expected] : seeks) {
            EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, offset, whence), expected);
        }
        // AVSEEK_SIZE asks for the file size and must leave the position alone.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, AVSEEK_SIZE), 10000);
        EXPECT_EQ(streamer.Position(), 10000u);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, 77), -1);
        // A failing read is passed on and moves nothing.
        AvPlayerFileStreamer::Seek(&streamer, 100, SEEK_SET);
        file.read_error = -5;
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 4096), -5);
        EXPECT_EQ(streamer.Position(), 100u);
        streamer.Reset();
        EXPECT_EQ(streamer.Position(), 0u);
    }
    // The streamer's destructor closes the file, once, at the end of the block above.
    EXPECT_EQ(file.closes, 1);

    // Through FFmpeg's own buffer: a reset rewinds what FFmpeg reads next.
    FakeFile counted;
    for (std::size_t i = 0; i < counted.bytes.size(); ++i) {
        // The first 100 bytes are 0 to 99 and the next ones go on from 100, so a read that was not
        // rewound differs from the first. With equal bytes the comparison would prove nothing.
        counted.bytes[i] = static_cast<u8>(i % 251);
    }
    {
        AvPlayerFileStreamer streamer{Replacement(counted)};
        ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
        u8 head[100];
        // FFmpeg may read ahead of these 100 bytes into its own buffer, so setting the streamer's
        // position back to 0 is not enough; the buffered data has to go too.
        ASSERT_EQ(avio_read(streamer.GetContext(), head, sizeof head), 100);
        streamer.Reset();
        u8 again[100];
        ASSERT_EQ(avio_read(streamer.GetContext(), again, sizeof again), 100);
        EXPECT_EQ(std::memcmp(head, again, sizeof head), 0);
        EXPECT_EQ(again[0], 0);
    }
    FakeFile refused;
    refused.open_result = -1;
    {
        AvPlayerFileStreamer streamer{Replacement(refused)};
        EXPECT_FALSE(streamer.Init("/app0/a.mp4"));
    }
    // An open that failed left nothing to close, so the destructor must not call close.
    EXPECT_EQ(refused.closes, 0);
}

// A game's callback that claims more bytes than it was asked for is held to
// the asked count: FFmpeg is never told of bytes past its buffer, and the
// position moves by what was asked.
TEST(AvPlayerFileStreamer, ClaimsBeyondTheAskedCountAreNotBelieved) {
    FakeFile file;
    file.overclaim = 500;
    AvPlayerFileStreamer streamer{Replacement(file)};
    ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
    u8 buffer[4096];
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 4096), 4096);
    EXPECT_EQ(streamer.Position(), 4096u);
    AvPlayerFileStreamer::Seek(&streamer, 9000, SEEK_SET);
    // The callback copies 1000 bytes and claims 1500, which is still below 4096. The result is
    // therefore held to what remains of the file, not only to the buffer size.
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 4096), 1000);
    EXPECT_EQ(streamer.Position(), 10000u);
}

TEST(AvPlayerState, TransitionTable) {
    using S = AvState;
    // Rows read target, from, allowed, the reverse of the argument order of TransitionAllowed. The
    // first row says that Stop may not go to Play.
    const std::tuple<S, S, bool> cases[]{
        {S::Play, S::Stop, false},           {S::Play, S::Error, false},
        {S::Play, S::Buffering, true},       {S::Pause, S::Starting, false},
        {S::Pause, S::Play, true},           {S::Jump, S::TrickMode, false},
        {S::TrickMode, S::Jump, false},      {S::Buffering, S::Pause, false},
        {S::Buffering, S::Play, true},       {S::Ready, S::Error, true},
        {S::Play, static_cast<S>(15), true},
    };
    for (const auto& [target, from, allowed] : cases) {
        EXPECT_EQ(TransitionAllowed(from, target), allowed)
            << StateName(from) << " -> " << StateName(target);
    }
}

TEST(LibraryThread, JoinSelfJoinAndStop) {
    Libraries::Kernel::Thread never_run;
    // Joining a thread that was never started returns at once.
    never_run.Join();
    EXPECT_FALSE(never_run.Joinable());

    Libraries::Kernel::Thread self;
    std::atomic<bool> done{false};
    self.Run([&](std::stop_token) {
        // A thread that waited for its own end would never get past this line. The flag is set
        // after it, so it shows that the call returned.
        self.Join();
        done = true;
    });
    // The deadline bounds this wait, so a body that gets stuck shows up as a failed expectation on
    // the flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(done);
    EXPECT_FALSE(self.Joinable());

    // A body in a stop-aware wait is woken by the destructor's stop request.
    std::atomic<bool> woke{false};
    {
        Libraries::Kernel::Thread waiting;
        waiting.Run([&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is never true, so only a stop request can end the wait. The destructor
            // must also wait for the body, or the flag could be read before it is set.
            cv.wait(lock, stop, [] { return false; });
            woke = true;
        });
    }
    EXPECT_TRUE(woke);
}

// A body releasing itself while its owner joins, many times over: neither
// side may touch the thread object the other is using.
TEST(LibraryThread, SelfReleaseRacesOwnerJoin) {
    // Each round uses a new thread, and the scheduler decides which of the two joins comes first.
    // Whatever the order, the thread must no longer be joinable once the owner's join returns.
    for (int i = 0; i < 200; ++i) {
        Libraries::Kernel::Thread thread;
        thread.Run([&](std::stop_token) { thread.Join(); });
        thread.Join();
        EXPECT_FALSE(thread.Joinable());
    }
}

} // namespace
