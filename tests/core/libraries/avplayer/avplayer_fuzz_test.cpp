// Mutated MP4 files played through the game's file callbacks, with the
// player built under AddressSanitizer: no crash, no write outside a buffer,
// no hang, and every guest buffer handed back.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "core/libraries/avplayer/avplayer_source.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

// Each run damages a copy of one MP4 and plays it to the end from memory, with the player reading
// through the file callbacks and allocating through Alloc and Free. Play drives an AvPlayerSource
// and tells a stall from any other ending, while g_live counts the buffers still out. The source
// must be destroyed before that count is checked, which Play ensures by keeping it local.
std::atomic<int> g_live{0};
// Pictures beyond this are refused by the allocator (a null fails Start),
// so that corrupted sizes do not make the run crawl.
constexpr u32 kLargestBuffer = 16u << 20;

void* GUEST_ABI Alloc(void*, u32 alignment, u32 size) {
    if (size > kLargestBuffer) {
        return nullptr;
    }
    ++g_live;
    // Exactly the size asked for, so that the sanitizer sees any overrun.
    return std::aligned_alloc(alignment < 16 ? 16 : alignment,
                              (size + alignment - 1) / alignment * alignment);
}
void GUEST_ABI Free(void*, void* p) {
    --g_live;
    std::free(p);
}

struct MemoryFile {
    std::vector<u8> bytes;
    // The default lies past any real offset, so reads fail only when a run lowers it.
    u64 fail_from = UINT64_MAX; // reads at or past this offset fail
};
s32 GUEST_ABI Open(void*, const char*) {
    return 3;
}
s32 GUEST_ABI Close(void*) {
    return 0;
}
s32 GUEST_ABI Read(void* object, u8* buffer, u64 position, u32 length) {
    auto* f = static_cast<MemoryFile*>(object);
    // Only the starting position is tested, so a read that begins below fail_from and runs across
    // it still succeeds.
    if (position >= f->fail_from) {
        return -5;
    }
    // Returning here also keeps the subtraction below from wrapping. With 100 bytes, a read of 32
    // at position 90 returns 10, and one at 100 returns 0.
    if (position >= f->bytes.size()) {
        return 0;
    }
    const u64 n = std::min<u64>(length, f->bytes.size() - position);
    std::memcpy(buffer, f->bytes.data() + position, n);
    return static_cast<s32>(n);
}
u64 GUEST_ABI Size(void* object) {
    return static_cast<MemoryFile*>(object)->bytes.size();
}

class FakeState : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override { return AvPlayerAvSyncMode::None; }
    void OnWarning(u32) override {}
    void OnError() override { error = true; }
    void OnEOF() override { eof = true; }
    // Both flags are atomic because the source's threads may set them while Play polls.
    std::atomic<bool> error{false};
    std::atomic<bool> eof{false};
};

void NoInvalidate(u64, u64) {
}

// True unless the playback made no progress for 20 s.
bool Play(MemoryFile& file) {
    // Declared before the source, so it is destroyed after it and callbacks during teardown still
    // find it alive.
    FakeState state;
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
    init.file_replacement = {&file, &Open, &Close, &Read, &Size};
    init.num_output_video_framebuffers = 2;
    AvPlayerSource source{state};
    // A damaged file may be refused here or at Start; that counts as a pass, not a hang.
    if (!source.Init(init, "/app0/fuzz.mp4") || !source.FindStreams()) {
        return true;
    }
    for (u32 i = 0; i < source.GetStreamCount(); ++i) {
        source.EnableStream(i);
    }
    if (!source.Start()) {
        return true;
    }
    auto last_progress = Clock::now();
    while (source.IsActive() && !state.error) {
        AvPlayerFrameInfoEx video{};
        AvPlayerFrameInfo audio{};
        // Both are asked every turn.
        const bool got_video = source.GetVideoData(video);
        const bool got = source.GetAudioData(audio) || got_video;
        if (got) {
            last_progress = Clock::now();
        } else if (state.eof && !source.IsActive()) {
            // The source may have gone inactive since the loop condition was tested, so this ends
            // the loop without another sleep.
            break;
        } else if (Clock::now() - last_progress > std::chrono::seconds{20}) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }
    return true;
}

TEST(AvPlayerFuzz, MutatedFilesThroughTheFileCallbacks) {
    SetInvalidateHook(&NoInvalidate);
    av_log_set_level(AV_LOG_QUIET);
    std::ifstream in{std::string{TARVEX_TEST_MEDIA} + "/small.mp4", std::ios::binary};
    const std::vector<u8> seed{std::istreambuf_iterator<char>(in), {}};
    // A missing file reads as empty and stops here, before the modulo by the size below.
    ASSERT_GT(seed.size(), 1000u);
    const char* runs_text = std::getenv("TARVEX_AVPLAYER_FUZZ_RUNS");
    const int runs = runs_text != nullptr ? std::atoi(runs_text) : 10000;
    int hangs = 0;
    for (int run = 0; run < runs; ++run) {
        // Seeding with the run number makes the mutations of a reported run repeatable.
        std::mt19937_64 rng(static_cast<u64>(run));
        MemoryFile file{seed};
        const int edits = 1 + static_cast<int>(rng() % 16);
        for (int e = 0; e < edits; ++e) {
            file.bytes[rng() % file.bytes.size()] = static_cast<u8>(rng());
        }
        switch (rng() % 8) {
        case 0:
            // The new length may be 0, which leaves an empty file; the edits come first because
            // they need a nonzero size.
            file.bytes.resize(rng() % file.bytes.size());
            break;
        case 1:
            file.fail_from = rng() % seed.size();
            break;
        default:
            break;
        }
        if (!Play(file)) {
            ++hangs;
            ADD_FAILURE() << "run " << run << " made no progress";
        }
        // This stops the test at once, since a leftover count would also fail every later run,
        // whereas a hang is recorded and the runs go on.
        ASSERT_EQ(g_live.load(), 0) << "run " << run << " kept guest buffers";
    }
    EXPECT_EQ(hangs, 0);
}

} // namespace
