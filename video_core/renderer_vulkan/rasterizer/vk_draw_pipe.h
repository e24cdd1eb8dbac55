#pragma once
// A single-producer, single-consumer byte ring between the command
// processor's thread (stage A), which posts packets, and the draw-recording
// thread "port:DrawRec" (stage B), which hands each packet to a consumer
// callback in order. Both sides spin for a moment and then sleep: stage A
// until stage B consumed what it waits for, stage B on a wake word until a
// packet comes.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/types.h"
#include "common/wait_point.h"
#include "host/vm.h"

namespace Vulkan {

class DrawPipe {
public:
    static constexpr u64 RingBytes = u64{16} << 20;
    static constexpr u32 MaxSlotBytes = u32{4} << 20;
    static constexpr u32 SlotAlign = 64;
    static constexpr u32 HeaderBytes = 8;
    // The largest payload one slot carries.
    static constexpr u32 MaxPayload = MaxSlotBytes - HeaderBytes;
    // 0..255 are PM4 opcodes; then the named reasons; above the last counts
    // as the last.
    static constexpr u32 NumReasons = 262;

    using Consumer = void (*)(void* user, const u8* payload, u32 size);

    static inline thread_local bool on_stage_b = false;

    DrawPipe(Consumer consumer, void* user);
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    // Stage A: a payload area of `capacity` bytes (waits while the ring is
    // full), then Commit with the bytes written. A capacity above
    // MaxPayload is fatal.
    u8* Begin(u32 capacity);
    void Commit(u32 payload_bytes);

    // Stage A: waits until stage B consumed everything posted; counted
    // under the reason (and the site when site accounting is on) only when
    // it had to wait.
    void Drain(u32 reason, u32 line, const char* name);
    // Any thread but stage B: waits until stage B consumed everything
    // published so far; uncounted.
    void WaitIdle();

    u64 Produced() const { return published.value.load(std::memory_order_acquire); }
    u64 Consumed() const { return read.value.load(std::memory_order_acquire); }
    bool Idle() const { return Consumed() == Produced(); }
    u32 StageBThreadId() const { return stage_b_tid.load(std::memory_order_acquire); }

    // Statistics (stage A owns all but the busy cycles).
    std::array<u64, NumReasons> drain_counts{};
    std::array<u64, NumReasons> drain_cycles{};
    u64 packets = 0;
    // Atomic so that other threads may watch it (tests); written by stage A.
    std::atomic<u64> drains_waited{0};
    u64 wait_cycles = 0;
    // Written by stage B after every packet: kept off stage A's lines.
    alignas(64) std::atomic<u64> busy_cycles{0};

    // The reason's name: PM4 opcode names, then the named reasons.
    static std::string ReasonName(u32 reason);
    // Process-wide cycles stage A waited, by site name and line.
    using SiteMap = std::map<std::string, std::map<u32, u64>>;
    static SiteMap TakeDrainSites();
    // Whether site accounting and the periodic report are on
    // (TARVEX_FRAME_STATS set to any value).
    static bool StatsEnabled();

    // Stage B's spin time in microseconds: the switch text as a decimal
    // (negative counts as 0), else 50 below 12 processors and 200 from 12.
    static u32 SpinMicroseconds(const char* value, u32 processors);

    // Time-stamp counter.
    static u64 Cycles();
    static void Pause();

private:
    void Run(std::stop_token stop);
    bool WaitForWork(u64 position, const std::stop_token& stop);
    // Stage A: waits until the ring's bytes before `end` are free.
    void WaitForRoom(u64 end);

    struct alignas(64) Position {
        std::atomic<u64> value{0};
    };

    Consumer consumer;
    void* user;
    // Zero-filled pages made resident as the ring first reaches them.
    std::unique_ptr<u8[], Host::VmDeleter<RingBytes>> ring;
    u64 write = 0;
    u32 slot_size = 0;
    // Stage A's last reading of the consumed position; read again only
    // when the ring looks full with it.
    u64 consumed_seen = 0;
    // Stage A: the ring position up to which lines were prefetched.
    u64 prefetched = 0;
    Position published;
    Position read;
    // Stage B wakes it after every packet: stage A's drains and waits for
    // room sleep there.
    alignas(64) Common::WaitPoint consumed_point;
    struct alignas(64) Wake {
        std::atomic<u32> word{0};
        std::atomic<u8> sleeping{0};
        std::atomic<u32> tid{0};
    } wake;
    std::atomic<u32>& stage_b_tid = wake.tid;
    std::jthread thread;
};

} // namespace Vulkan
