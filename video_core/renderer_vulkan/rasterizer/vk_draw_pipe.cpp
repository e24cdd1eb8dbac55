/*
 * Moves packets from one producing thread to one consuming thread through a byte ring whose
 * positions count up and wrap only when used as an index. Begin reserves a slot, the caller fills
 * it, and Commit publishes it; Run then passes the payload to the consumer and advances the read
 * position, which frees the slot. The published and read positions carry the hand-over between the
 * threads, while the wake word and consumed_point serve to put a waiting side to sleep and wake
 * it. Drain ends when the read position has caught up with the written one.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"

#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/switch_rules.h"
#include "common/assert.h"
#include "common/thread.h"
#include "host/cpu_count.h"

namespace Vulkan {

namespace {

constexpr u32 ProcessorsForLongSpin = 12;
constexpr u32 ShortSpinUs = 50;
constexpr u32 LongSpinUs = 200;
constexpr u32 TimeCheckEvery = 256;
constexpr u64 PrefetchBytes = 1024;

struct OpcodeName {
    u32 opcode;
    const char* name;
};

// PM4 type-3 opcodes by their enumerator names.
constexpr OpcodeName OpcodeNames[] = {
    {0x10, "Nop"},
    {0x11, "SetBase"},
    {0x12, "ClearState"},
    {0x13, "IndexBufferSize"},
    {0x15, "DispatchDirect"},
    {0x16, "DispatchIndirect"},
    {0x1D, "AtomicGds"},
    {0x1E, "Atomic"},
    {0x1F, "OcclusionQuery"},
    {0x20, "SetPredication"},
    {0x21, "RegRmw"},
    {0x22, "CondExec"},
    {0x23, "PredExec"},
    {0x24, "DrawIndirect"},
    {0x25, "DrawIndexIndirect"},
    {0x26, "IndexBase"},
    {0x27, "DrawIndex2"},
    {0x28, "ContextControl"},
    {0x2A, "IndexType"},
    {0x2C, "DrawIndirectMulti"},
    {0x2D, "DrawIndexAuto"},
    {0x2F, "NumInstances"},
    {0x30, "DrawIndexMultiAuto"},
    {0x33, "IndirectBufferConst"},
    {0x34, "StrmoutBufferUpdate"},
    {0x35, "DrawIndexOffset2"},
    {0x37, "WriteData"},
    {0x38, "DrawIndexIndirectMulti"},
    {0x39, "MemSemaphore"},
    {0x3C, "WaitRegMem"},
    {0x3F, "IndirectBuffer"},
    {0x40, "CopyData"},
    {0x41, "CommandProcessorDma"},
    {0x42, "PfpSyncMe"},
    {0x43, "SurfaceSync"},
    {0x45, "CondWrite"},
    {0x46, "EventWrite"},
    {0x47, "EventWriteEop"},
    {0x48, "EventWriteEos"},
    {0x49, "ReleaseMem"},
    {0x4A, "PreambleCntl"},
    {0x50, "DmaData"},
    {0x51, "ContextRegRmw"},
    {0x58, "AcquireMem"},
    {0x59, "Rewind"},
    {0x5F, "LoadShReg"},
    {0x60, "LoadConfigReg"},
    {0x61, "LoadContextReg"},
    {0x68, "SetConfigReg"},
    {0x69, "SetContextReg"},
    {0x73, "SetContextRegIndirect"},
    {0x76, "SetShReg"},
    {0x77, "SetShRegOffset"},
    {0x78, "SetQueueReg"},
    {0x79, "SetUconfigReg"},
    {0x81, "WriteConstRam"},
    {0x83, "DumpConstRam"},
    {0x84, "IncrementCeCounter"},
    {0x85, "IncrementDeCounter"},
    {0x86, "WaitOnCeCounter"},
    {0x88, "WaitOnDeCounterDiff"},
};

constexpr const char* NamedReasons[] = {"ConstRam",       "commands", "compute",
                                        "submission end", "draw",     "rasterizer"};

struct Sites {
    std::mutex mutex;
    DrawPipe::SiteMap map;
};

Sites& DrainSites() {
    static Sites sites;
    return sites;
}

// A position already on a boundary gives the next one: 16 MiB gives 32 MiB, so a slot starting
// there has a whole lap ahead.
u64 NextBoundary(u64 position) {
    return (position / DrawPipe::RingBytes + 1) * DrawPipe::RingBytes;
}

// Worked out once per process, so later changes to the variable have no effect. A processor count
// of 0 is taken as 1, which selects the short spin unless the variable says otherwise.
u32 SpinTime() {
    static const u32 us = DrawPipe::SpinMicroseconds(std::getenv("TARVEX_PIPE_SPIN_US"), [] {
        const unsigned count = Host::AffinityCpuCount();
        return count == 0 ? 1u : count;
    }());
    return us;
}

} // namespace

u64 DrawPipe::Cycles() {
    return __rdtsc();
}

void DrawPipe::Pause() {
    _mm_pause();
}

bool DrawPipe::StatsEnabled() {
    static const bool on = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    return on;
}

u32 DrawPipe::SpinMicroseconds(const char* value, u32 processors) {
    const u32 by_processors = processors < ProcessorsForLongSpin ? ShortSpinUs : LongSpinUs;
    return u32(Host::NumberSwitchOr("TARVEX_PIPE_SPIN_US", value, by_processors));
}

std::string DrawPipe::ReasonName(u32 reason) {
    reason = std::min(reason, NumReasons - 1);
    // Named reasons start at 256, so 258 is "compute"; an opcode missing from the table, such as
    // 0x99, comes back as its number.
    if (reason >= 256) {
        return NamedReasons[reason - 256];
    }
    for (const OpcodeName& entry : OpcodeNames) {
        if (entry.opcode == reason) {
            return entry.name;
        }
    }
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", reason);
    return text;
}

DrawPipe::SiteMap DrawPipe::TakeDrainSites() {
    Sites& sites = DrainSites();
    std::scoped_lock lock{sites.mutex};
    // Empties the map, so each call returns the cycles added since the one before.
    return std::exchange(sites.map, {});
}

DrawPipe::DrawPipe(Consumer consumer_, void* user_)
    : consumer{consumer_}, user{user_}, ring{static_cast<u8*>(Host::VmAllocate(RingBytes))} {
    ASSERT_MSG(ring != nullptr,
               "video_core/renderer_vulkan/rasterizer/vk_draw_pipe: no memory "
               "for the {}-byte ring",
               RingBytes);
    // Started last, since Run uses the ring and the positions at once.
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    Drain(NumReasons - 1, __LINE__, "~DrawPipe");
    // The stop has to be set before the word changes: stage B, once woken, must find it or it
    // would go back to sleep.
    thread.request_stop();
    wake.word.fetch_add(1, std::memory_order_seq_cst);
    wake.word.notify_one();
    thread.join();
}

u8* DrawPipe::Begin(u32 capacity) {
    const u64 size = (u64{capacity} + HeaderBytes + SlotAlign - 1) / SlotAlign * SlotAlign;
    ASSERT_MSG(
        size <= MaxSlotBytes,
        "video_core/renderer_vulkan/rasterizer/vk_draw_pipe: Begin: a slot of {} bytes is above "
        "the limit of {}",
        size, MaxSlotBytes);
    const u64 boundary = NextBoundary(write);
    // A slot stays in one piece, so one that would cross the boundary leaves a zero size as a skip
    // marker and starts the next lap. Slots are multiples of 64 bytes, so the 4-byte marker has
    // room.
    if (write + size > boundary) {
        WaitForRoom(boundary);
        std::memset(&ring[write % RingBytes], 0, sizeof(u32));
        write = boundary;
        // No wake is needed here: a sleeping stage B has consumed everything up to the marker, so
        // less than 8 MiB lie between it and the new slot's end, the wait below returns, and
        // Commit does the waking.
        published.value.store(write, std::memory_order_release);
    }
    WaitForRoom(write + size);
    slot_size = u32(size);
    u8* slot = &ring[write % RingBytes];
    std::memcpy(slot, &slot_size, sizeof(u32));
    return slot + HeaderBytes;
}

void DrawPipe::WaitForRoom(u64 end) {
    // An old consumed_seen is too low at worst, so it can understate the room but not overstate
    // it. With 1 MiB consumed, end may reach 17 MiB.
    if (end - consumed_seen <= RingBytes) {
        return;
    }
    consumed_point.Wait([&] {
        consumed_seen = Consumed();
        return end - consumed_seen <= RingBytes;
    });
}

void DrawPipe::WaitIdle() {
    const u64 produced = Produced();
    consumed_point.Wait([&] { return Consumed() == produced; });
}

void DrawPipe::Commit(u32 payload_bytes) {
    std::memcpy(&ring[write % RingBytes + 4], &payload_bytes, sizeof(u32));
    write += slot_size;
    // Publishing before reading sleeping mirrors WaitForWork, which sets sleeping before it
    // rereads published. With both sequentially consistent, at least one side sees the other, so
    // no packet is left beside a sleeping thread.
    published.value.exchange(write, std::memory_order_seq_cst);
    ++packets;
    if (wake.sleeping.load(std::memory_order_seq_cst) == 1) {
        wake.word.fetch_add(1, std::memory_order_seq_cst);
        wake.word.notify_one();
    }
    // The next packets are written to lines last used a whole ring ago:
    // fetch them while the command processor works on the next draw.
    const u64 end = std::min(write + PrefetchBytes, NextBoundary(write));
    for (prefetched = std::max(prefetched, write); prefetched < end; prefetched += SlotAlign) {
        __builtin_prefetch(&ring[prefetched % RingBytes], 1, 3);
    }
}

void DrawPipe::Drain(u32 reason, u32 line, const char* name) {
    if (Consumed() == write) {
        return;
    }
    reason = std::min(reason, NumReasons - 1);
    drains_waited.fetch_add(1, std::memory_order_relaxed);
    ++drain_counts[reason];
    const u64 begin = Cycles();
    consumed_point.Wait([&] { return Consumed() == write; });
    const u64 cycles = Cycles() - begin;
    wait_cycles += cycles;
    drain_cycles[reason] += cycles;
    if (StatsEnabled()) {
        Sites& sites = DrainSites();
        std::scoped_lock lock{sites.mutex};
        sites.map[name != nullptr ? name : "?"][line] += cycles;
    }
}

// Nothing yet at `position`: spin, then sleep on the wake word. False when
// a stop was requested.
bool DrawPipe::WaitForWork(u64 position, const std::stop_token& stop) {
    const auto spin = std::chrono::microseconds(SpinTime());
    const auto begin = std::chrono::steady_clock::now();
    // The stop is looked at only while nothing is published, so packets already posted are
    // consumed before the thread ends.
    for (u32 i = 1; published.value.load(std::memory_order_acquire) == position; ++i) {
        if (stop.stop_requested()) {
            return false;
        }
        Pause();
        if (i % TimeCheckEvery != 0 || std::chrono::steady_clock::now() - begin < spin) {
            continue;
        }
        // Read before sleeping is announced: a change of the word after this point makes the wait
        // return at once.
        const u32 noted = wake.word.load(std::memory_order_seq_cst);
        wake.sleeping.exchange(1, std::memory_order_seq_cst);
        if (published.value.load(std::memory_order_seq_cst) == position && !stop.stop_requested()) {
            wake.word.wait(noted, std::memory_order_seq_cst);
        }
        wake.sleeping.store(0, std::memory_order_seq_cst);
    }
    return true;
}

void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("port:DrawRec");
    on_stage_b = true;
    wake.tid.store(u32(gettid()), std::memory_order_release);
    u64 position = 0;
    while (WaitForWork(position, stop)) {
        const u8* slot = &ring[position % RingBytes];
        u32 size = 0;
        u32 payload = 0;
        std::memcpy(&size, slot, sizeof(u32));
        if (size == 0) {
            position = NextBoundary(position);
        } else {
            std::memcpy(&payload, slot + 4, sizeof(u32));
            const u64 begin = Cycles();
            consumer(user, slot + HeaderBytes, payload);
            busy_cycles.fetch_add(Cycles() - begin, std::memory_order_relaxed);
            position += size;
        }
        // Frees the slot for stage A to overwrite, so the consumer must be done with the payload
        // when it returns.
        read.value.store(position, std::memory_order_release);
        consumed_point.Wake();
    }
}

} // namespace Vulkan
