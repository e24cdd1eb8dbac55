// Locks, semaphores, event flags, keys, once, clocks and sysctl through the
// guest entries that the resolver chain hands out.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/kernel/errno.h"
#include "runtime/kernel/kernel.h"
#include "runtime/loader/runtime.h"
#include "runtime/kernel/sync.h"
#include "runtime/kernel/thread.h"
#include "tests/support/guest_calls.h"
#include "tools/bootwriter/bootwriter.h"

namespace {

constexpr int32_t kPerm = int32_t(0x80020001);
constexpr int32_t kNoSuch = int32_t(0x80020003);
constexpr int32_t kDeadlock = int32_t(0x8002000B);
constexpr int32_t kAccess = int32_t(0x8002000D);
constexpr int32_t kBusy = int32_t(0x80020010);
constexpr int32_t kInval = int32_t(0x80020016);
constexpr int32_t kAgain = int32_t(0x80020023);
constexpr int32_t kTimedOut = int32_t(0x8002003C);
constexpr int32_t kCanceled = int32_t(0x80020055);

using TestSupport::Fn;

using word_fn = GUEST_ABI int32_t (*)(uint64_t*);
using timed_fn = GUEST_ABI int32_t (*)(uint64_t*, uint32_t);
using init_fn = GUEST_ABI int32_t (*)(uint64_t*, void* const*, const char*);
using attr_fn = GUEST_ABI int32_t (*)(void**);
using attr_type_fn = GUEST_ABI int32_t (*)(void**, int32_t);
using cond_wait_fn = GUEST_ABI int32_t (*)(uint64_t*, uint64_t*);
using posix_timedwait_fn = GUEST_ABI int32_t (*)(uint64_t*, uint64_t*, const timespec*);
using rw_timed_fn = GUEST_ABI int32_t (*)(uint64_t*, const timespec*);
using sem_create_fn = GUEST_ABI int32_t (*)(uint32_t*, const char*, uint32_t, int32_t, int32_t,
                                            const void*);
using sem_wait_fn = GUEST_ABI int32_t (*)(uint32_t, int32_t, uint32_t*);
using sem_units_fn = GUEST_ABI int32_t (*)(uint32_t, int32_t);
using sem_cancel_fn = GUEST_ABI int32_t (*)(uint32_t, int32_t, int32_t*);
using sem_id_fn = GUEST_ABI int32_t (*)(uint32_t);
using ef_create_fn = GUEST_ABI int32_t (*)(uint64_t*, const char*, uint32_t, uint64_t, const void*);
using ef_id_fn = GUEST_ABI int32_t (*)(uint64_t);
using ef_bits_fn = GUEST_ABI int32_t (*)(uint64_t, uint64_t);
using ef_wait_fn = GUEST_ABI int32_t (*)(uint64_t, uint64_t, uint32_t, uint64_t*, const uint32_t*);
using ef_poll_fn = GUEST_ABI int32_t (*)(uint64_t, uint64_t, uint32_t, uint64_t*);
using key_create_fn = GUEST_ABI int32_t (*)(uint32_t*, uint64_t);
using key_set_fn = GUEST_ABI int32_t (*)(uint32_t, uint64_t);
using key_get_fn = GUEST_ABI void* (*)(uint32_t);
using create_fn = GUEST_ABI int32_t (*)(void**, void* const*, uint64_t, uint64_t, const char*);
using join_fn = GUEST_ABI int32_t (*)(void*, uint64_t*);

// Runs f on another host thread and waits for it.
template <typename F>
void OnOtherThread(F&& f) {
    std::thread(std::forward<F>(f)).join();
}

void WaitUntil(const std::function<bool()>& ready) {
    for (int i = 0; i < 5000 && !ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

TEST(KernelSync, MutexKindsAndErrors) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto trylock = Fn<word_fn>("scePthreadMutexTrylock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto destroy = Fn<word_fn>("scePthreadMutexDestroy");
    auto timed = Fn<timed_fn>("scePthreadMutexTimedlock");

    // A zero word becomes an error-checking mutex.
    uint64_t m = 0;
    EXPECT_EQ(lock(&m), 0);
    EXPECT_GT(m, 2u);
    EXPECT_EQ(lock(&m), kDeadlock);
    EXPECT_EQ(trylock(&m), kBusy);
    EXPECT_EQ(destroy(&m), kBusy);
    OnOtherThread([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(timed(&m, 0), kTimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(unlock(&m), kPerm); // not the owner
    });
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(unlock(&m), kPerm);
    EXPECT_EQ(destroy(&m), 0);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(lock(&m), kInval);
    EXPECT_EQ(destroy(&m), kInval);

    uint64_t never = 0;
    EXPECT_EQ(unlock(&never), kPerm);
    EXPECT_EQ(Fn<word_fn>("pthread_mutex_unlock")(&never), 1);
    EXPECT_EQ(destroy(&never), 0);
    EXPECT_EQ(lock(nullptr), kInval);
    // A word that does not hold one of our mutexes.
    alignas(64) static uint8_t foreign[128] = {};
    uint64_t bogus = reinterpret_cast<uint64_t>(foreign);
    EXPECT_EQ(lock(&bogus), kInval);
    EXPECT_EQ(unlock(&bogus), kInval);

    // Types through attributes: recursive needs two unlocks; bad types refused.
    void* attr = nullptr;
    ASSERT_EQ(Fn<attr_fn>("scePthreadMutexattrInit")(&attr), 0);
    EXPECT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSettype")(&attr, 5), kInval);
    EXPECT_EQ(Fn<attr_type_fn>("pthread_mutexattr_settype")(&attr, 0), 22);
    EXPECT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSetprotocol")(&attr, 3), kInval);
    ASSERT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSettype")(&attr, 2), 0);
    uint64_t r = 0;
    ASSERT_EQ(Fn<init_fn>("scePthreadMutexInit")(&r, &attr, "r"), 0);
    EXPECT_EQ(lock(&r), 0);
    EXPECT_EQ(lock(&r), 0);
    EXPECT_EQ(unlock(&r), 0);
    EXPECT_EQ(destroy(&r), kBusy);
    EXPECT_EQ(unlock(&r), 0);
    EXPECT_EQ(destroy(&r), 0);
    EXPECT_EQ(Fn<attr_fn>("scePthreadMutexattrDestroy")(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(Fn<attr_fn>("scePthreadMutexattrDestroy")(&attr), kInval);
}

// Handle words and attribute pointers that are not ours get invalid
// argument without being read, wherever they point.
TEST(KernelSync, ForeignHandlesAreRefusedWithoutBeingRead) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto trylock = Fn<word_fn>("scePthreadMutexTrylock");
    auto timed = Fn<timed_fn>("scePthreadMutexTimedlock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto destroy = Fn<word_fn>("scePthreadMutexDestroy");
    auto cond_signal = Fn<word_fn>("scePthreadCondSignal");
    auto cond_destroy = Fn<word_fn>("scePthreadCondDestroy");
    auto cond_wait = Fn<cond_wait_fn>("scePthreadCondWait");
    const uint64_t words[] = {
        0x1234'5678'0000ull, // unmapped, far away
        0xF'FFFF'0000ull,    // the handle range, never mapped
        0x10'0000'0040ull,   // the guest range
        0x8'0000'0008ull,    // below the handle range
        ~0ull & ~63ull,      // the top of the address space
    };
    for (const uint64_t value : words) {
        SCOPED_TRACE(value);
        uint64_t m = value;
        EXPECT_EQ(lock(&m), kInval);
        EXPECT_EQ(trylock(&m), kInval);
        EXPECT_EQ(timed(&m, 0), kInval);
        EXPECT_EQ(unlock(&m), kInval);
        EXPECT_EQ(destroy(&m), kInval);
        uint64_t c = value;
        EXPECT_EQ(cond_signal(&c), kInval);
        EXPECT_EQ(cond_destroy(&c), kInval);
        uint64_t good = 0;
        EXPECT_EQ(cond_wait(&good, &m), kInval);
        void* attr = reinterpret_cast<void*>(value);
        EXPECT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSettype")(&attr, 2), kInval);
        EXPECT_EQ(Fn<attr_fn>("scePthreadMutexattrDestroy")(&attr), kInval);
        EXPECT_EQ(Fn<attr_fn>("pthread_mutexattr_destroy")(&attr), 22);
        EXPECT_EQ(Fn<init_fn>("scePthreadMutexInit")(&m, &attr, "m"), kInval);
        EXPECT_EQ(Fn<attr_fn>("scePthreadCondattrDestroy")(&attr), kInval);
    }
    // Destroying an attribute object twice through a copy of its pointer.
    for (const char* kind : {"scePthreadMutexattr", "scePthreadCondattr"}) {
        SCOPED_TRACE(kind);
        void* attr = nullptr;
        ASSERT_EQ(Fn<attr_fn>((std::string(kind) + "Init").c_str())(&attr), 0);
        void* copy = attr;
        EXPECT_EQ(Fn<attr_fn>((std::string(kind) + "Destroy").c_str())(&attr), 0);
        EXPECT_EQ(Fn<attr_fn>((std::string(kind) + "Destroy").c_str())(&copy), kInval);
    }
}

TEST(KernelSync, StaticInitializerRaceGivesOneMutex) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    uint64_t m = 1;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(lock(&m), 0);
                ++counter;
                ASSERT_EQ(unlock(&m), 0);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 16000);
}

// Destroy is refused while any thread holds the mutex or is inside a lock
// attempt, also one that found it free and then had to wait: every lock
// that succeeds is followed by an unlock that works, and once destroy
// succeeds the lockers get invalid argument and none is left waiting. The
// first destroy meets the lockers at full speed, most often inside an
// attempt; once refused, they yield between attempts, so that the mutex
// soon falls idle while some of them are on their way in.
namespace {
using Deadline = std::chrono::steady_clock::time_point;

// One mutex's life, shared with its lockers (kept alive should one of them
// never return); the test thread sleeps until they have got on.
struct DestroyRace {
    static constexpr int kLockers = 4;
    uint64_t word = 0;
    std::atomic<bool> calm{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> abandoned{false}; // destroy never succeeded
    std::atomic<int> turned_away{0};    // attempts begun before destroy succeeded

    void Took() {
        if (++taken == wake_at.load()) {
            Notify();
        }
    }
    void Finished() {
        ++finished;
        Notify();
    }
    // Until the lockers have taken the mutex `more` times from now.
    bool AwaitTakes(int more, Deadline deadline) {
        wake_at = taken.load() + more;
        return Await(deadline, [&] { return taken.load() >= wake_at.load(); });
    }
    bool AwaitFinished(Deadline deadline) {
        return Await(deadline, [&] { return finished.load() == kLockers; });
    }

private:
    std::atomic<int> taken{0};
    std::atomic<int> wake_at{-1};
    std::atomic<int> finished{0};
    std::mutex lock;
    std::condition_variable changed;

    void Notify() {
        std::lock_guard<std::mutex> guard(lock);
        changed.notify_one();
    }
    template <typename Ready>
    bool Await(Deadline deadline, Ready ready) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_until(guard, deadline, ready);
    }
};

void HammerUntilDestroyed(DestroyRace& race, int first) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto timed = Fn<timed_fn>("scePthreadMutexTimedlock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    // Longer than the test waits for the lockers, so that an attempt
    // stranded by destroy shows as one that never returned.
    constexpr uint32_t kPatienceUs = 60'000'000;
    for (int i = first; !race.abandoned.load(); ++i) {
        const bool after = race.destroyed.load();
        const int32_t r = i % 2 != 0 ? lock(&race.word) : timed(&race.word, kPatienceUs);
        if (r != 0) {
            // Destroyed, or timed out on a very busy machine.
            EXPECT_TRUE(r == kInval || (r == kTimedOut && !after)) << r;
            race.turned_away += r == kInval && !after;
            break;
        }
        EXPECT_FALSE(after) << "locked after destroy";
        EXPECT_EQ(unlock(&race.word), 0);
        race.Took();
        if (race.calm.load()) {
            std::this_thread::yield();
        }
    }
    race.Finished();
}
} // namespace

TEST(KernelSync, DestroyWaitsOutEveryLockAttempt) {
    auto destroy = Fn<word_fn>("scePthreadMutexDestroy");
    int turned_away = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        auto race = std::make_shared<DestroyRace>();
        ASSERT_EQ(Fn<init_fn>("scePthreadMutexInit")(&race->word, nullptr, "hammered"), 0);
        const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::thread> threads;
        for (int t = 0; t < DestroyRace::kLockers; ++t) {
            threads.emplace_back([race, t] { HammerUntilDestroyed(*race, t); });
        }
        race->AwaitTakes(50, deadline);
        int32_t r = destroy(&race->word);
        race->calm = true;
        while (r == kBusy && race->AwaitTakes(DestroyRace::kLockers, deadline)) {
            r = destroy(&race->word);
        }
        EXPECT_EQ(r, 0);
        (r == 0 ? race->destroyed : race->abandoned) = true;
        const bool returned =
            race->AwaitFinished(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_TRUE(returned) << "a lock attempt did not return after destroy";
        for (auto& t : threads) {
            returned ? t.join() : t.detach();
        }
        EXPECT_EQ(race->word, 2u);
        turned_away += race->turned_away.load();
    }
    RecordProperty("attempts_turned_away", turned_away);
}

// What each mutex kind gives its owner's second lock and another thread's
// unlock; a normal mutex leaves both to the host (a timed relock waits out
// its time, another thread may unlock it).
TEST(KernelSync, MutexKindsOwnerAndOtherThreads) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto trylock = Fn<word_fn>("scePthreadMutexTrylock");
    auto timed = Fn<timed_fn>("scePthreadMutexTimedlock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto destroy = Fn<word_fn>("scePthreadMutexDestroy");
    struct row {
        int32_t type;
        int32_t relock, trylock, timed_relock, other_unlock;
    };
    const row rows[] = {
        {1, kDeadlock, kBusy, kDeadlock, kPerm},
        {2, 0, 0, 0, kPerm},
        {3, -1 /* would wait for ever */, kBusy, kTimedOut, 0},
        {4, kDeadlock, kBusy, kDeadlock, kPerm},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        void* attr = nullptr;
        ASSERT_EQ(Fn<attr_fn>("scePthreadMutexattrInit")(&attr), 0);
        ASSERT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSettype")(&attr, r.type), 0);
        uint64_t m = 0;
        ASSERT_EQ(Fn<init_fn>("scePthreadMutexInit")(&m, &attr, "kind"), 0);
        ASSERT_EQ(lock(&m), 0);
        int held = 1;
        if (r.relock != -1) {
            EXPECT_EQ(lock(&m), r.relock);
            held += r.relock == 0;
        }
        EXPECT_EQ(trylock(&m), r.trylock);
        held += r.trylock == 0;
        EXPECT_EQ(timed(&m, 1000), r.timed_relock);
        held += r.timed_relock == 0;
        OnOtherThread([&] {
            EXPECT_EQ(trylock(&m), kBusy);
            EXPECT_EQ(unlock(&m), r.other_unlock);
        });
        if (r.other_unlock == 0) {
            held = 0; // the other thread let it go
        }
        if (held > 0) {
            EXPECT_EQ(destroy(&m), kBusy);
        }
        for (; held > 0; --held) {
            EXPECT_EQ(unlock(&m), 0);
        }
        EXPECT_EQ(unlock(&m), kPerm);
        EXPECT_EQ(destroy(&m), 0);
        Fn<attr_fn>("scePthreadMutexattrDestroy")(&attr);
    }
}

// A condition wait gives the whole mutex up (also a recursive one held
// twice) and takes it back as it was; while it waits the mutex cannot be
// destroyed, and a thread that does not hold it cannot wait with it.
TEST(KernelSync, ConditionWaitKeepsTheMutexAccount) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto destroy = Fn<word_fn>("scePthreadMutexDestroy");
    auto wait = Fn<cond_wait_fn>("scePthreadCondWait");
    auto signal = Fn<word_fn>("scePthreadCondSignal");
    void* attr = nullptr;
    ASSERT_EQ(Fn<attr_fn>("scePthreadMutexattrInit")(&attr), 0);
    ASSERT_EQ(Fn<attr_type_fn>("scePthreadMutexattrSettype")(&attr, 2), 0);
    uint64_t m = 0, cond = 0;
    ASSERT_EQ(Fn<init_fn>("scePthreadMutexInit")(&m, &attr, "recursive"), 0);
    EXPECT_EQ(wait(&cond, &m), kPerm); // not held

    std::atomic<int> stage{0};
    bool ready = false;
    std::thread waiter([&] {
        ASSERT_EQ(lock(&m), 0);
        ASSERT_EQ(lock(&m), 0);
        stage = 1;
        while (!ready) {
            ASSERT_EQ(wait(&cond, &m), 0);
        }
        EXPECT_EQ(unlock(&m), 0);
        EXPECT_EQ(unlock(&m), 0);
        EXPECT_EQ(unlock(&m), kPerm);
    });
    WaitUntil([&] { return stage.load() == 1; });
    ASSERT_EQ(lock(&m), 0); // free only once the waiter is inside the wait
    EXPECT_EQ(destroy(&m), kBusy);
    ready = true;
    ASSERT_EQ(signal(&cond), 0);
    ASSERT_EQ(unlock(&m), 0);
    waiter.join();
    EXPECT_EQ(destroy(&m), 0);
    EXPECT_EQ(Fn<word_fn>("scePthreadCondDestroy")(&cond), 0);
    Fn<attr_fn>("scePthreadMutexattrDestroy")(&attr);
}

TEST(KernelSync, ConditionVariables) {
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto wait = Fn<cond_wait_fn>("scePthreadCondWait");
    auto signal = Fn<word_fn>("scePthreadCondSignal");
    auto timedwait =
        Fn<GUEST_ABI int32_t (*)(uint64_t*, uint64_t*, uint32_t)>("scePthreadCondTimedwait");
    auto posix_timedwait = Fn<posix_timedwait_fn>("pthread_cond_timedwait");

    uint64_t cond = 0, mutex = 0, unset = 0;
    EXPECT_EQ(wait(&cond, &unset), kInval); // the mutex word is still an initializer
    EXPECT_EQ(wait(&cond, nullptr), kInval);
    ASSERT_EQ(lock(&mutex), 0);
    const timespec bad{0, 1000000000};
    EXPECT_EQ(posix_timedwait(&cond, &mutex, &bad), 22);
    EXPECT_EQ(posix_timedwait(&cond, &mutex, nullptr), 22);
    EXPECT_EQ(timedwait(&cond, &mutex, 1000), kTimedOut);
    timespec past{};
    clock_gettime(CLOCK_REALTIME, &past);
    EXPECT_EQ(posix_timedwait(&cond, &mutex, &past), 60);

    // Hand-over: the waiter sees the flag set by the signaller.
    bool ready = false;
    std::thread signaller([&] {
        lock(&mutex);
        ready = true;
        signal(&cond);
        unlock(&mutex);
    });
    while (!ready) {
        ASSERT_EQ(wait(&cond, &mutex), 0);
    }
    EXPECT_EQ(unlock(&mutex), 0);
    signaller.join();
    EXPECT_EQ(Fn<word_fn>("scePthreadCondDestroy")(&cond), 0);
    EXPECT_EQ(cond, 0u);
    EXPECT_EQ(Fn<word_fn>("scePthreadCondDestroy")(&cond), 0);
}

TEST(KernelSync, ReaderWriterLockErrors) {
    auto read = Fn<word_fn>("scePthreadRwlockRdlock");
    auto write = Fn<word_fn>("scePthreadRwlockWrlock");
    auto tryread = Fn<word_fn>("scePthreadRwlockTryrdlock");
    auto trywrite = Fn<word_fn>("scePthreadRwlockTrywrlock");
    auto unlock = Fn<word_fn>("scePthreadRwlockUnlock");
    auto destroy = Fn<word_fn>("scePthreadRwlockDestroy");
    auto timedwrite = Fn<rw_timed_fn>("scePthreadRwlockTimedwrlock");

    uint64_t rw = 0;
    EXPECT_EQ(unlock(&rw), kInval);
    EXPECT_EQ(read(&rw), 0);
    EXPECT_EQ(read(&rw), 0);
    EXPECT_EQ(write(&rw), kDeadlock);
    EXPECT_EQ(trywrite(&rw), kBusy);
    OnOtherThread([&] {
        EXPECT_EQ(unlock(&rw), kPerm);               // holds nothing
        EXPECT_EQ(timedwrite(&rw, nullptr), kInval); // busy, no deadline
        EXPECT_EQ(tryread(&rw), 0);
        EXPECT_EQ(unlock(&rw), 0);
    });
    EXPECT_EQ(unlock(&rw), 0);
    EXPECT_EQ(unlock(&rw), 0);
    EXPECT_EQ(unlock(&rw), kPerm);
    EXPECT_EQ(timedwrite(&rw, nullptr), 0); // free: the deadline is not read
    EXPECT_EQ(read(&rw), kDeadlock);
    EXPECT_EQ(tryread(&rw), kBusy);
    EXPECT_EQ(unlock(&rw), 0);

    // Destroying a lock another thread reads.
    std::atomic<int> stage{0};
    std::thread reader([&] {
        EXPECT_EQ(read(&rw), 0);
        stage = 1;
        WaitUntil([&] { return stage.load() == 2; });
        EXPECT_EQ(unlock(&rw), 0);
    });
    WaitUntil([&] { return stage.load() == 1; });
    EXPECT_EQ(destroy(&rw), kBusy);
    stage = 2;
    reader.join();
    EXPECT_EQ(destroy(&rw), 0);
    EXPECT_EQ(rw, 1u);
    EXPECT_EQ(read(&rw), kInval);
    EXPECT_EQ(unlock(&rw), kInval);

    uint64_t fresh = 0;
    void* no_object = nullptr;
    EXPECT_EQ(Fn<init_fn>("scePthreadRwlockInit")(&fresh, &no_object, nullptr), kInval);
    void* object = &fresh;
    EXPECT_EXIT(Fn<init_fn>("scePthreadRwlockInit")(&fresh, &object, nullptr),
                testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented");
}

TEST(KernelSync, SemaphoreWaitOrderCancelAndDelete) {
    auto create = Fn<sem_create_fn>("sceKernelCreateSema");
    auto wait = Fn<sem_wait_fn>("sceKernelWaitSema");
    auto signal = Fn<sem_units_fn>("sceKernelSignalSema");
    auto poll = Fn<sem_units_fn>("sceKernelPollSema");
    auto cancel = Fn<sem_cancel_fn>("sceKernelCancelSema");
    auto remove = Fn<sem_id_fn>("sceKernelDeleteSema");

    const struct {
        const char* name;
        uint32_t attr;
        int32_t initial, maximum;
    } refused[] = {
        {"a", 0, 2, 1}, {nullptr, 0, 0, 1}, {"a", 3, 0, 1}, {"a", 0, -1, 1}, {"a", 0, 0, 0}};
    for (const auto& c : refused) {
        uint32_t id = 0;
        EXPECT_EQ(create(&id, c.name, c.attr, c.initial, c.maximum, nullptr), kInval);
    }

    uint32_t one = 0;
    ASSERT_EQ(create(&one, "one", 0, 0, 1, nullptr), 0);
    uint32_t timeout = 1000;
    EXPECT_EQ(wait(one, 1, &timeout), kTimedOut);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(poll(one, 1), kBusy);
    EXPECT_EQ(signal(one, 2), kInval); // past the maximum
    EXPECT_EQ(wait(one, 2, nullptr), kInval);
    EXPECT_EQ(wait(one, 0, nullptr), kInval);

    // Waiters needing 3 and 1: a signal of 1 wakes the second only.
    uint32_t id = 0;
    ASSERT_EQ(create(&id, "order", 0, 0, 8, nullptr), 0);
    std::atomic<int> woke3{0}, woke1{0};
    std::thread need3([&] { woke3 = wait(id, 3, nullptr) == 0 ? 1 : -1; });
    WaitUntil([&] { return runtime_sema_waiters(id) == 1; });
    std::thread need1([&] { woke1 = wait(id, 1, nullptr) == 0 ? 1 : -1; });
    WaitUntil([&] { return runtime_sema_waiters(id) == 2; });
    EXPECT_EQ(signal(id, 1), 0);
    need1.join();
    EXPECT_EQ(woke1.load(), 1);
    EXPECT_EQ(woke3.load(), 0);
    EXPECT_EQ(runtime_sema_waiters(id), 1);
    EXPECT_EQ(signal(id, 3), 0);
    need3.join();
    EXPECT_EQ(woke3.load(), 1);
    EXPECT_EQ(poll(id, 1), kBusy); // every unit went to the waiters

    // Cancel wakes every waiter and restores the initial count.
    std::atomic<int32_t> cancelled{0};
    std::thread c([&] { cancelled = wait(id, 2, nullptr); });
    WaitUntil([&] { return runtime_sema_waiters(id) == 1; });
    int32_t woken = -1;
    EXPECT_EQ(cancel(id, 9, &woken), kInval);
    EXPECT_EQ(cancel(id, -1, &woken), 0);
    c.join();
    EXPECT_EQ(cancelled.load(), kCanceled);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(poll(id, 1), kBusy); // initial count 0

    // Delete wakes waiters with their error; the id is gone afterwards.
    std::atomic<int32_t> deleted{0};
    std::thread d([&] { deleted = wait(id, 1, nullptr); });
    WaitUntil([&] { return runtime_sema_waiters(id) == 1; });
    EXPECT_EQ(remove(id), 0);
    d.join();
    EXPECT_EQ(deleted.load(), kAccess);
    EXPECT_EQ(wait(id, 1, nullptr), kNoSuch);
    EXPECT_EQ(signal(id, 1), kNoSuch);
    EXPECT_EQ(remove(id), kNoSuch);
    EXPECT_EQ(remove(9999), kNoSuch);
}

TEST(KernelSync, EventFlagModes) {
    auto create = Fn<ef_create_fn>("sceKernelCreateEventFlag");
    auto set = Fn<ef_bits_fn>("sceKernelSetEventFlag");
    auto clear = Fn<ef_bits_fn>("sceKernelClearEventFlag");
    auto wait = Fn<ef_wait_fn>("sceKernelWaitEventFlag");
    auto poll = Fn<ef_poll_fn>("sceKernelPollEventFlag");
    auto remove = Fn<ef_id_fn>("sceKernelDeleteEventFlag");

    const struct {
        uint64_t pattern, bits;
        uint32_t mode;
        int32_t result;
        uint64_t after;
    } cases[] = {
        {0x1, 0x3, 0x01, 0, 0x1},      // any bit
        {0x1, 0x3, 0x00, kAgain, 0x1}, // all bits: not met, unchanged
        {0x3, 0x3, 0x00, 0, 0x3},      // all bits
        {0x3, 0x1, 0x10, 0, 0x2},      // clear the waited bits
        {0x3, 0x1, 0x02, 0, 0x0},      // clear all
        {0x3, 0x1, 0x12, 0, 0x0},      // clear all wins
        {0x0, 0x1, 0x11, kAgain, 0x0},
    };
    for (const auto& c : cases) {
        uint64_t id = 0;
        ASSERT_EQ(create(&id, "f", 0, c.pattern, nullptr), 0);
        uint64_t seen = ~0ull;
        EXPECT_EQ(poll(id, c.bits, c.mode, &seen), c.result);
        uint64_t now = 0;
        // The pattern left behind (an empty one fails an any-bit poll).
        ASSERT_EQ(poll(id, ~0ull, 0x01, &now), c.after == 0 ? kAgain : 0);
        EXPECT_EQ(c.after == 0 ? 0 : now, c.after);
        if (c.result == 0) {
            EXPECT_EQ(seen, c.pattern);
        }
        EXPECT_EQ(remove(id), 0);
    }

    uint64_t id = 0;
    ASSERT_EQ(create(&id, "f", 0, 0x1, nullptr), 0);
    uint32_t timeout = 1000;
    EXPECT_EQ(wait(id, 0x3, 0, nullptr, &timeout), kTimedOut);
    EXPECT_EQ(clear(id, 0x2), 0); // keeps only bit 1
    EXPECT_EQ(poll(id, 0x1, 0x01, nullptr), kAgain);
    std::atomic<int32_t> woke{1};
    uint64_t seen = 0;
    std::thread waiter([&] { woke = wait(id, 0x6, 0, &seen, nullptr); });
    EXPECT_EQ(set(id, 0x2), 0);
    EXPECT_EQ(set(id, 0x4), 0);
    waiter.join();
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(seen, 0x6u);

    // Deleting a flag while several threads wait in it: all leave with the
    // error and nothing they use is freed under them.
    std::vector<std::thread> waiters;
    std::atomic<int> errors{0};
    std::atomic<int> inside{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            ++inside;
            if (wait(id, 0x100, 0, nullptr, nullptr) == kInval) {
                ++errors;
            }
        });
    }
    WaitUntil([&] { return inside.load() == 4; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(remove(id), 0);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(errors.load(), 4);
    EXPECT_EQ(set(id, 1), kInval);
    EXPECT_EQ(remove(id), kInval);
    EXPECT_EQ(set(0, 1), kInval);
    EXPECT_EQ(set(256, 1), kInval);
    EXPECT_EQ(create(nullptr, "f", 0, 0, nullptr), kInval);
}

namespace {
std::atomic<int> destructor_calls{0};
uint32_t second_key = 0;
GUEST_ABI void SetsAnotherKey(void*) {
    ++destructor_calls;
    Fn<key_set_fn>("scePthreadSetspecific")(second_key, 7);
}
uint32_t sticky_key = 0;
GUEST_ABI void SetsItself(void*) {
    ++destructor_calls;
    Fn<key_set_fn>("scePthreadSetspecific")(sticky_key, 7);
}
GUEST_ABI void Counts(void*) {
    ++destructor_calls;
}
uint32_t thread_key = 0;
GUEST_ABI uint64_t SetsKey(uint64_t) {
    Fn<key_set_fn>("scePthreadSetspecific")(thread_key, 1);
    return 0;
}
void RunGuestThreadSetting(uint32_t key) {
    thread_key = key;
    void* handle = nullptr;
    ASSERT_EQ(Fn<create_fn>("scePthreadCreate")(&handle, nullptr,
                                                reinterpret_cast<uint64_t>(&SetsKey), 0, nullptr),
              0);
    ASSERT_EQ(Fn<join_fn>("scePthreadJoin")(handle, nullptr), 0);
}

// Executable call sites: each calls a target from a call instruction whose
// return address ends in the given low 12 bits, as a game's call site does,
// passing its arguments through (sub rsp, 8; mov r11, target; call r11;
// add rsp, 8; ret).
class CallSites {
public:
    struct Site {
        uint16_t low12;
        void* target;
    };
    explicit CallSites(std::initializer_list<Site> sites) {
        page_ = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (const Site& site : sites) {
            uint8_t* code = page_ + site.low12 - 17;
            const uint8_t head[] = {0x48, 0x83, 0xEC, 0x08, 0x49, 0xBB};
            const uint8_t tail[] = {0x41, 0xFF, 0xD3, 0x48, 0x83, 0xC4, 0x08, 0xC3};
            std::memcpy(code, head, sizeof(head));
            std::memcpy(code + sizeof(head), &site.target, 8);
            std::memcpy(code + sizeof(head) + 8, tail, sizeof(tail));
        }
        mprotect(page_, 4096, PROT_READ | PROT_EXEC);
    }
    ~CallSites() { munmap(page_, 4096); }
    template <typename F>
    F At(uint16_t low12) const {
        return reinterpret_cast<F>(page_ + low12 - 17);
    }

private:
    uint8_t* page_;
};
} // namespace

TEST(KernelSync, KeysReuseAndDestructorPasses) {
    // Singleton creator sites share one key; other sites get their own.
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(runtime_key_create_by(&a, 0, 0x401BED), 0);
    ASSERT_EQ(runtime_key_create_by(&b, 0, 0x401BED), 0);
    ASSERT_EQ(runtime_key_create_by(&c, 0, 0x402C0E), 0);
    ASSERT_EQ(runtime_key_create_by(&d, 0, 0x401000), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(Fn<key_set_fn>("scePthreadSetspecific")(0, 1), kInval);
    EXPECT_EQ(Fn<key_set_fn>("pthread_setspecific")(300, 1), 22);

    // The lazy state of the two special sites, except for one reader site.
    uint32_t lazy = 0;
    ASSERT_EQ(runtime_key_create_by(&lazy, 0, 0x500F82), 0);
    EXPECT_EQ(runtime_key_get_by(lazy, 0x40079D), nullptr);
    auto* state = static_cast<uint32_t*>(runtime_key_get_by(lazy, 0x400100));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state[0], static_cast<uint32_t>(gettid()) ^ 0xF7A0B5ECu);
    EXPECT_EQ(state[1], 1812433253u * (state[0] ^ (state[0] >> 30)) + 1);
    EXPECT_EQ(state[1248], 624u); // the index at byte 4992
    EXPECT_EQ(runtime_key_get_by(lazy, 0x400200), state);

    // A destructor that sets another key causes a second pass; one that
    // keeps setting its own key stops after four.
    uint32_t first = 0;
    ASSERT_EQ(Fn<key_create_fn>("scePthreadKeyCreate")(&first,
                                                       reinterpret_cast<uint64_t>(&SetsAnotherKey)),
              0);
    ASSERT_EQ(
        Fn<key_create_fn>("scePthreadKeyCreate")(&second_key, reinterpret_cast<uint64_t>(&Counts)),
        0);
    destructor_calls = 0;
    RunGuestThreadSetting(first);
    EXPECT_EQ(destructor_calls.load(), 2);
    ASSERT_EQ(Fn<key_create_fn>("scePthreadKeyCreate")(&sticky_key,
                                                       reinterpret_cast<uint64_t>(&SetsItself)),
              0);
    destructor_calls = 0;
    RunGuestThreadSetting(sticky_key);
    EXPECT_EQ(destructor_calls.load(), 4);

    // Deleted keys are refused and free again.
    EXPECT_EQ(Fn<key_set_fn>("scePthreadKeyDelete")(first, 0), 0);
    EXPECT_EQ(Fn<key_set_fn>("scePthreadKeyDelete")(first, 0), kInval);
    EXPECT_EQ(Fn<key_set_fn>("scePthreadSetspecific")(first, 1), kInval);

    // Exhaustion, in a child so the table stays usable here.
    EXPECT_EXIT(
        {
            uint32_t k = 0;
            int32_t r = 0;
            while ((r = Fn<key_create_fn>("scePthreadKeyCreate")(&k, 0)) == 0) {
            }
            const bool ok = r == kAgain && Fn<key_create_fn>("pthread_key_create")(&k, 0) == 35;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {
std::atomic<int> once_runs{0};
GUEST_ABI void OnceRoutine() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++once_runs;
}
} // namespace

// Keys created through the guest entries from the six singleton call sites
// come back as one key per site, also through the POSIX form; any other
// site gets a new key each time.
TEST(KernelSync, SingletonCallSitesShareTheirKey) {
    void* create = Fn<void*>("scePthreadKeyCreate");
    void* posix = Fn<void*>("pthread_key_create");
    const uint16_t singletons[] = {0xBED, 0xC0E, 0xDB3, 0xDD4, 0xF82, 0xFA3};
    const CallSites sites{{0xBED, create}, {0xC0E, create}, {0xDB3, create}, {0xDD4, create},
                          {0xF82, create}, {0xFA3, posix},  {0xA11, create}, {0x911, posix}};
    std::vector<uint32_t> created;
    for (const uint16_t low12 : singletons) {
        SCOPED_TRACE(low12);
        uint32_t first = 0, again = 0;
        ASSERT_EQ(sites.At<key_create_fn>(low12)(&first, 0), 0);
        ASSERT_EQ(sites.At<key_create_fn>(low12)(&again, 0), 0);
        EXPECT_EQ(again, first);
        for (const uint32_t other : created) {
            EXPECT_NE(other, first);
        }
        created.push_back(first);
    }
    for (const uint16_t low12 : {0xA11, 0x911}) {
        uint32_t first = 0, again = 0;
        ASSERT_EQ(sites.At<key_create_fn>(low12)(&first, 0), 0);
        ASSERT_EQ(sites.At<key_create_fn>(low12)(&again, 0), 0);
        EXPECT_NE(again, first);
        created.push_back(first);
        created.push_back(again);
    }
    for (const uint32_t key : created) {
        EXPECT_EQ(Fn<key_set_fn>("scePthreadKeyDelete")(key, 0), 0);
    }
}

// A key from one of the two lazy-state sites reads, on a thread that never
// set it, a generator state equal to the standard library's MT19937 seeded
// with the thread id xor 0xF7A0B5EC, the same state on every later read,
// and nothing from the one excluded reader site.
TEST(KernelSync, LazyKeyStateIsASeededMersenneTwister) {
    void* create = Fn<void*>("scePthreadKeyCreate");
    void* get = Fn<void*>("scePthreadGetspecific");
    const CallSites sites{{0xF82, create}, {0x79D, get}, {0x5A0, get}};
    uint32_t key = 0;
    ASSERT_EQ(sites.At<key_create_fn>(0xF82)(&key, 0), 0);
    std::thread([&] {
        EXPECT_EQ(sites.At<key_get_fn>(0x79D)(key), nullptr);
        testing::internal::CaptureStderr();
        auto* state = static_cast<const uint32_t*>(sites.At<key_get_fn>(0x5A0)(key));
        const std::string line = testing::internal::GetCapturedStderr();
        ASSERT_NE(state, nullptr);
        const uint32_t tid = static_cast<uint32_t>(gettid());
        std::mt19937 reference(tid ^ 0xF7A0B5ECu);
        std::stringstream words;
        words << reference; // the 624 state words, oldest first
        for (int i = 0; i < 624; ++i) {
            uint32_t word = 0;
            words >> word;
            ASSERT_EQ(state[i], word) << "word " << i;
        }
        EXPECT_EQ(state[1248], 624u); // the index, at byte 4992
        EXPECT_EQ(sites.At<key_get_fn>(0x5A0)(key), state);
        EXPECT_NE(line.find("Runtime: lazy MT19937 TLS initialized for key " + std::to_string(key)),
                  std::string::npos)
            << line;
    }).join();
    EXPECT_EQ(Fn<key_set_fn>("scePthreadKeyDelete")(key, 0), 0);
}

TEST(KernelSync, OnceRunsOnce) {
    using once_fn = GUEST_ABI int32_t (*)(int32_t*, uint64_t);
    auto once = Fn<once_fn>("scePthreadOnce");
    once_runs = 0; // counted across repeats
    int32_t word = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            [&] { EXPECT_EQ(once(&word, reinterpret_cast<uint64_t>(&OnceRoutine)), 0); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(word, 1);
    EXPECT_EQ(once(nullptr, 1), kInval);
    EXPECT_EQ(Fn<once_fn>("pthread_once")(&word, 0), 22);
}

TEST(KernelSync, ClockIdsSleepsAndSysctl) {
    using clock_fn = GUEST_ABI int32_t (*)(int32_t, timespec*);
    auto sce_clock = Fn<clock_fn>("sceKernelClockGettime");
    auto posix_clock = Fn<clock_fn>("clock_gettime");
    auto getres = Fn<clock_fn>("clock_getres");
    const struct {
        int32_t id;
        bool valid;
    } ids[] = {{0, true},  {1, false}, {2, true},  {3, false}, {4, true},   {6, false}, {9, true},
               {13, true}, {14, true}, {15, true}, {19, true}, {20, false}, {-1, false}};
    for (const auto& c : ids) {
        timespec t{};
        *runtime_errno() = 0;
        EXPECT_EQ(posix_clock(c.id, &t), c.valid ? 0 : -1) << c.id;
        EXPECT_EQ(*runtime_errno(), c.valid ? 0 : 22) << c.id;
        EXPECT_EQ(sce_clock(c.id, &t), c.valid ? 0 : kInval) << c.id;
        EXPECT_EQ(getres(c.id, &t), c.valid ? 0 : -1) << c.id;
    }
    timespec coarse{1, 1};
    ASSERT_EQ(sce_clock(13, &coarse), 0);
    EXPECT_EQ(coarse.tv_nsec, 0);
    EXPECT_GT(coarse.tv_sec, 1600000000);
    EXPECT_EQ(sce_clock(0, nullptr), kInval);

    using sleep_fn = GUEST_ABI int32_t (*)(const timespec*, timespec*);
    const timespec too_long{0, 1000000000}, negative{-1, 0}, almost{0, 999999999};
    *runtime_errno() = 0;
    EXPECT_EQ(Fn<sleep_fn>("nanosleep")(&too_long, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(Fn<sleep_fn>("sceKernelNanosleep")(&negative, nullptr), kInval);
    EXPECT_EQ(Fn<sleep_fn>("sceKernelNanosleep")(nullptr, nullptr), kInval);
    timespec left{5, 5};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fn<sleep_fn>("nanosleep")(&almost, &left), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(999));
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);

    using sysctl_fn =
        GUEST_ABI int (*)(const int32_t*, uint32_t, void*, uint64_t*, const void*, uint64_t);
    auto sysctl = Fn<sysctl_fn>("sysctl");
    const int32_t cpus[2] = {6, 3}, page[2] = {6, 7}, random[2] = {1, 37}, other[3] = {4, 5, 6};
    uint32_t value = 0;
    uint64_t length = 4;
    ASSERT_EQ(sysctl(cpus, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 7u);
    ASSERT_EQ(sysctl(page, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 16384u);
    length = 3;
    *runtime_errno() = 0;
    EXPECT_EQ(sysctl(page, 2, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(*runtime_errno(), 12);
    EXPECT_EQ(sysctl(page, 2, &value, nullptr, nullptr, 0), -1);
    EXPECT_EQ(sysctl(page, 1, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(sysctl(page, 2, &value, &length, &value, 4), -1);
    uint8_t bytes[64] = {};
    length = sizeof(bytes);
    ASSERT_EQ(sysctl(random, 2, bytes, &length, nullptr, 0), 0);
    int nonzero = 0;
    for (uint8_t byte : bytes) {
        nonzero += byte != 0;
    }
    EXPECT_GT(nonzero, 32);
    EXPECT_EXIT(sysctl(other, 3, bytes, &length, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 4 5 6\n");
}

TEST(KernelSync, ErrorNumbersBySymbolicName) {
    const struct {
        int host;
        int guest;
    } cases[] = {{0, 0},          {EPERM, 1},      {EINTR, 4},
                 {EAGAIN, 35},    {EDEADLK, 11},   {ENAMETOOLONG, 63},
                 {ENOSYS, 78},    {ENOTEMPTY, 66}, {ELOOP, 62},
                 {EOVERFLOW, 84}, {ECANCELED, 85}, {ETIMEDOUT, 60},
                 {ERANGE, 34},    {60, 5},         {139, 5},
                 {EDOM, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << c.host;
    }
    using signal_fn = GUEST_ABI uint64_t (*)(int32_t, uint64_t);
    auto sig = Fn<signal_fn>("signal");
    for (int32_t bad : {0, 128}) {
        *runtime_errno() = 0;
        EXPECT_EQ(sig(bad, 1), ~0ull);
        EXPECT_EQ(*runtime_errno(), 22);
    }
}
