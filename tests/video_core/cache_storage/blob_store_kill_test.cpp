// A child saving blobs is killed with SIGKILL at random moments; whatever
// lies under a final blob name afterwards must be a whole blob.
#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "video_core/cache_storage/storage.h"

namespace {

using Storage::BlobType;
using StoreTest::Content;
using StoreTest::TempFolder;

// A blob that proves its own completeness: its length and seed up front,
// then bytes drawn from the seed.
std::vector<u8> MakeBlob(u64 seed, std::size_t size) {
    std::vector<u8> bytes(size);
    std::memcpy(bytes.data(), &size, 8);
    std::memcpy(bytes.data() + 8, &seed, 8);
    std::mt19937_64 rng{seed};
    for (std::size_t i = 16; i < size; ++i) {
        bytes[i] = static_cast<u8>(rng());
    }
    return bytes;
}

bool IsWholeBlob(const std::vector<u8>& bytes) {
    if (bytes.size() < 16) {
        return false;
    }
    u64 size = 0;
    u64 seed = 0;
    std::memcpy(&size, bytes.data(), 8);
    std::memcpy(&seed, bytes.data() + 8, 8);
    return size == bytes.size() && MakeBlob(seed, size) == bytes;
}

[[noreturn]] void SaveForever(const std::filesystem::path& folder, u64 seed, int ready_fd) {
    Storage::DataBase store;
    store.OpenAt(folder);
    std::mt19937_64 rng{seed};
    for (u64 n = 0;; ++n) {
        const std::size_t size = 16 + rng() % (256 << 10);
        store.Save(BlobType::PipelineKey, "g_" + std::to_string(rng() % 16),
                   MakeBlob(seed * 1'000'000 + n, size));
        if (n % 8 == 7) {
            store.Flush(60'000);
            if (n == 7) {
                const char ready = 1;
                (void)!write(ready_fd, &ready, 1);
            }
        }
    }
}

TEST(BlobStoreTest, KilledWhileSavingNeverLeavesAPartialBlob) {
    TempFolder temp;
    std::mt19937_64 rng{20261214};
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            SaveForever(temp.path, round + 1, ready[1]);
        }
        close(ready[1]);
        // Once the child is writing, kill it at a random moment.
        pollfd wait_ready{ready[0], POLLIN, 0};
        const bool started = poll(&wait_ready, 1, 60'000) == 1;
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds{rng() % 30'000});
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "round " << round;
        ASSERT_TRUE(WIFSIGNALED(status));

        int blobs = 0;
        for (const auto& entry : std::filesystem::directory_iterator{temp.path}) {
            if (entry.path().extension() != ".key") {
                continue; // temporaries may be partial
            }
            ++blobs;
            EXPECT_TRUE(IsWholeBlob(Content(entry.path())))
                << entry.path() << " after round " << round;
        }
        EXPECT_GT(blobs, 0);
    }
}

} // namespace
