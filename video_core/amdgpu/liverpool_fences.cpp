// End-of-pipe and end-of-shader fences, the pending-fence book, GPU memory
// writes and the report of graphics memory waits.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/log.h"
#include "gpu/shim/write_log.h"
#include "host/fault.h"
#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"

namespace AmdGpu {

namespace {

// Steady rather than wall time, so the count never runs backwards when the host clock is set. It
// is the default counter behind GpuClockCounter and pairs with NsFrequency.
u64 SteadyNs() {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count());
}
// SteadyNs counts nanoseconds, so its matching frequency is 1,000,000,000 ticks a second. The two
// defaults belong together.
u64 NsFrequency() {
    return 1'000'000'000;
}
u64 ZeroMask() {
    return 0;
}

// Null until SetBackingWriter installs one; FenceWrite then goes straight to PlainStore.
std::atomic<BackingWriter> backing_writer{nullptr};
std::atomic<RangeCheck> fence_range_check{nullptr};
// Never null: SetTscSource puts the default back in place of a null, so GpuClockCounter calls both
// pointers without a test. The same holds for mask_reader below.
std::atomic<CounterRead> tsc_read{&SteadyNs};
std::atomic<CounterRead> tsc_frequency{&NsFrequency};
std::atomic<CounterRead> mask_reader{&ZeroMask};

// With the memory manager's check the store is plain; without it the host
// stores only into the guest range, and only where it cannot fault.
bool Store(u64 address, u64 value, u32 size) {
    if (const RangeCheck check = fence_range_check.load()) {
        if (!check(address, size)) {
            return false;
        }
        // Copies the low `size` bytes of the value on a little-endian host. The value is the only
        // source, so size must not exceed 8.
        std::memcpy(reinterpret_cast<void*>(address), &value, size);
        return true;
    }
    // The end is tested by subtraction, because address + size could wrap. The test of address
    // against GuestRangeEnd comes first and keeps the subtraction from going below zero. For an
    // address 4 bytes before the end and a size of 8, 8 <= 4 fails and the store is refused.
    const bool guest =
        address >= GuestRangeBegin && address <= GuestRangeEnd && size <= GuestRangeEnd - address;
    return guest && Host::WriteChecked(address, &value, size);
}

} // namespace

// Probes by reading into a scratch word that is then dropped. A size above 8 answers false without
// a read.
bool GuestStillReadable(u64 address, u64 size) {
    u64 word = 0;
    return size <= sizeof(word) && Host::ReadChecked(&word, address, size);
}

namespace {

// A refused write: logged a few times per site, so that a broken stream in
// a loop cannot flood the log.
#define LOG_SKIPPED(...)                                                                           \
    do {                                                                                           \
        static std::atomic<u32> seen{0};                                                           \
        if (seen.fetch_add(1, std::memory_order_relaxed) < 16) {                                   \
            LOG_WARNING("Render", __VA_ARGS__);                                                    \
        }                                                                                          \
    } while (0)

// Takes the same arguments as FenceWrite, so either can be handed to a packet's SignalFence. This
// one neither notes the write in the log nor tries the backing writer.
void PlainStore(u64 address, u64 value, u32 size) {
    if (!Store(address, value, size)) {
        LOG_SKIPPED("fence store of {} bytes to {:#x} outside writable memory; skipped", size,
                    address);
    }
}

// The environment is read on the first call and the answer kept, so a later change of the variable
// has no effect.
bool AsyncFences() {
    static const bool on = AsyncFencesFrom(std::getenv("TARVEX_ASYNC_FENCES"));
    return on;
}

// The returned packet points into `copy`, not into the span. The caller's array must therefore
// outlive every use of the result.
template <typename Packet>
Packet View(std::span<const u8> packet, std::array<u32, 8>& copy) {
    // Bounded by both sizes: a 24-byte packet fills six words and leaves the last two as the
    // caller set them, which is zero in the handlers here. Anything past 32 bytes is dropped.
    std::memcpy(copy.data(), packet.data(), std::min(packet.size(), sizeof(copy)));
    return Packet{{copy.data()}};
}

// Start of the current report window. Empty until the first PrintWaitNotes call, and again after
// ResetWaitNotes.
std::optional<Clock::time_point> report_window;

} // namespace

// The drain comes first because packets still in the pipe can add work for the other two waits:
// RunEventWriteEop may queue a signal behind host copies. In another order such a signal could be
// missed.
void WaitHostCopiesFirst(RasterizerInterface& r) {
    r.DrainDrawPipe(261, 96, "WaitHostCopies");
    r.WaitHostCopies();
    r.WaitDeferredSignals();
}

void SetBackingWriter(BackingWriter writer) {
    backing_writer.store(writer);
}
// Passing null returns Store to its own test against the guest range.
void SetFenceRangeCheck(RangeCheck check) {
    fence_range_check.store(check);
}
// Each null falls back on its own. A custom counter given without its frequency would be scaled as
// if it ticked in nanoseconds, so pass both or neither.
void SetTscSource(CounterRead read, CounterRead frequency) {
    tsc_read.store(read ? read : &SteadyNs);
    tsc_frequency.store(frequency ? frequency : &NsFrequency);
}
void SetDisabledOptimizationsReader(CounterRead reader) {
    mask_reader.store(reader ? reader : &ZeroMask);
}
// Asks the reader on every call and keeps nothing, so a changed mask applies from the next packet
// on.
u64 DisabledOptimizations() {
    return mask_reader.load(std::memory_order_relaxed)();
}

u64 HostClockNs() {
    return SteadyNs();
}

// Converts from the source's frequency to 800 MHz. With the defaults, one second is 1,000,000,000
// counts and comes out as 800,000,000.
u64 GpuClockCounter() {
    return ScaleCounter(tsc_read.load()(), tsc_frequency.load()(), GpuCoreClockHz);
}

bool AsyncFencesFrom(const char* raw) {
    return Host::SwitchOn(raw, Host::SwitchRule::BeginsWithOne);
}

bool FrameStats() {
    static const bool on = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    return on;
}

void FenceWrite(u64 address, u64 value, u32 size) {
    // Noted before the store is tried, so the log also holds writes that are then skipped.
    PortWriteLog::Note(address, &value, size, PortWriteLog::Source::Fence);
    if (const BackingWriter writer = backing_writer.load()) {
        // A false answer means the backing view did not take the write, and the direct store below
        // is tried instead.
        if (writer(address, &value, size)) {
            return;
        }
    }
    PlainStore(address, value, size);
}

void SignalEop(const PM4CmdEventWriteEop& eop) {
    eop.SignalFence(FenceWrite, [] { Liverpool::SignalInterrupt(InterruptId::GfxEop); });
}

void SignalReleaseMem(RasterizerInterface* rasterizer, const PM4CmdReleaseMem& release,
                      u32 pipe_id) {
    // The pipe number is cast straight to an interrupt id, so callers must pass numbers that are
    // valid InterruptId values. The stores use PlainStore and so bypass the backing writer.
    release.SignalFence(
        PlainStore, [pipe_id] { Liverpool::SignalInterrupt(InterruptId(pipe_id)); },
        [rasterizer](u64 address, u32 offset, u32 dwords) {
            if (!rasterizer) {
                LOG_SKIPPED("RELEASE_MEM GDS copy to {:#x} without a renderer; skipped", address);
                return;
            }
            // The length arrives in dwords and CopyBuffer takes bytes: 3 dwords copy 12. The flags
            // mark the source, not the destination, as GDS, as in DmaSelect.
            rasterizer->CopyBuffer(address, offset, dwords * 4, false, true);
        });
}

// Sends the signal in one of three ways: handed to PortCopy, queued behind host copies, or, when
// neither applies, sent here after waiting for the copies.
void RunEventWriteEop(RasterizerInterface& r, std::span<const u8> packet) {
    std::array<u32, 8> words{};
    View<PM4CmdEventWriteEop>(packet, words);
    r.OnFence();
    const u64 mask = DisabledOptimizations();
    // Captures the words by value and rebuilds the packet inside the lambda. The signal may run
    // after this function has returned, when a view of the local array would dangle.
    auto signal = [words] { SignalEop(PM4CmdEventWriteEop{{words.data()}}); };
    // Needs both the environment switch on and the mask bit clear; the mask can turn this path off
    // while running, the switch cannot.
    if (AsyncFences() && !(mask & DisabledBit::AsyncFences)) {
        PortCopy::AfterCopies(std::move(signal));
        return;
    }
    if (r.OnDrawRecordThread() && !(mask & DisabledBit::EopOnRecordThread)) {
        r.SignalAfterHostCopies(std::move(signal));
        return;
    }
    WaitHostCopiesFirst(r);
    signal();
}

void RunEventWriteEos(RasterizerInterface& r, std::span<const u8> packet) {
    std::array<u32, 8> words{};
    const auto eos = View<PM4CmdEventWriteEos>(packet, words);
    WaitHostCopiesFirst(r);
    r.OnFence();
    // Command 1 stores a dword out of GDS instead of a value held in the packet. Finish has to
    // come before the read, so that GPU work which writes that dword is complete.
    if (eos.Command() == 1) {
        ASSERT(eos.GdsSize() == 1);
        r.Finish();
        const u32 value = r.ReadDataFromGds(eos.GdsOffset());
        PlainStore(eos.Address(), value, 4);
        return;
    }
    eos.SignalFence(FenceWrite);
}

// Does not test the destination: WriteData in the queue program has done so before handing the
// packet on.
void RunWriteData(RasterizerInterface& r, std::span<const u8> packet) {
    WaitHostCopiesFirst(r);
    r.OnFence();
    const PM4CmdWriteData write{{reinterpret_cast<const u32*>(packet.data())}};
    // The first 16 bytes are the header, the control word and two address words. A 24-byte packet
    // carries 8 bytes of payload.
    const u64 bytes = packet.size() - 16;
    PortWriteLog::Note(write.Address(), write.Payload(), bytes, PortWriteLog::Source::WriteData);
    // The payload may land on the command buffer it came from.
    std::memmove(reinterpret_cast<void*>(write.Address()), write.Payload(), bytes);
}

// Source 0 or 3 is memory, 1 is GDS and 2 is the immediate word; destination 1 is GDS. The
// trailing flags of CopyBuffer say whether the destination and then the source is GDS. A GDS
// destination takes its offset from the low address word, and a GDS source takes it from the data
// word.
void DmaSelect(RasterizerInterface& r, const PM4DmaData& dma) {
    ASSERT(!dma.DstIsRegister());
    const u32 src = dma.SrcSel();
    const u32 dst = dma.DstSel();
    const bool src_memory = src == 0 || src == 3;
    const u32 bytes = dma.NumBytes();
    if (src == 2 && dst == 1) {
        r.FillBuffer(dma.DstLow(), bytes, dma.SrcData(), true);
    } else if (src_memory && dst == 1) {
        r.CopyBuffer(dma.DstLow(), dma.SrcAddress(), bytes, true, false);
    } else if (src == 1 && dma.DstIsMemory()) {
        r.CopyBuffer(dma.DstAddress(), dma.SrcData(), bytes, false, true);
    } else if (src == 2 && dma.DstIsMemory()) {
        r.FillBuffer(dma.DstAddress(), bytes, dma.SrcData(), false);
    } else if (src_memory && dma.DstIsMemory()) {
        r.CopyBuffer(dma.DstAddress(), dma.SrcAddress(), bytes, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", src, dst);
    }
}

void RunDmaData(RasterizerInterface& r, std::span<const u8> packet) {
    std::array<u32, 8> words{};
    DmaSelect(r, View<PM4DmaData>(packet, words));
}

// The book lives on the command-processor thread only.
u64 Liverpool::PipeProduced() const {
    // Without a pipe the position is 0 and carries no meaning, since RetirePendingFences then
    // empties the book anyway.
    return rasterizer && rasterizer->HasDrawPipe() ? rasterizer->DrawPipeProduced() : 0;
}

void Liverpool::RetirePendingFences() {
    const bool pipe = rasterizer && rasterizer->HasDrawPipe();
    const u64 consumed = pipe ? rasterizer->DrawPipeConsumed() : 0;
    // Entries are added in stream order, so positions never fall and the loop can stop at the
    // first one not yet consumed. With positions 5 and 9 and 7 consumed, the first goes and the
    // second stays. Without a pipe all entries go.
    while (!pending_fences.empty() && (!pipe || consumed >= pending_fences.front().pipe_position)) {
        pending_fences.pop_front();
    }
}

// Call it after the packet has been queued, so that the produced count covers the packet. The
// entry then stays in the book until the consumer has passed it.
template <typename Packet>
void Liverpool::NotePendingFences(const Packet& packet) {
    const u64 position = PipeProduced();
    RetirePendingFences();
    constexpr bool eop = std::is_same_v<Packet, PM4CmdEventWriteEop>;
    const auto source = eop ? PortWriteLog::Source::EopDecoded : PortWriteLog::Source::EosDecoded;
    const auto record = [&](u64 address, u64 value, u32 size) {
        PortWriteLog::NoteIntent(address, &value, size, source);
        pending_fences.push_back({address, value, size, position});
        if (rasterizer) {
            rasterizer->NotePendingGpuWrite(address, size);
        }
    };
    // SignalFence serves here as a decoder: `record` takes the place of the store and the
    // interrupt does nothing, so guest memory is untouched.
    if constexpr (eop) {
        packet.SignalFence(record, [] {});
    } else {
        packet.SignalFence(record);
    }
}

// The template body is in this file while the callers are in another, so each packet type used
// needs its instantiation here.
template void Liverpool::NotePendingFences(const PM4CmdEventWriteEop&);
template void Liverpool::NotePendingFences(const PM4CmdEventWriteEos&);

// Retires like a fence does, so that a stream of label writes without
// fences cannot grow the book without bound.
void Liverpool::NotePendingWrite(const u32* write_data, u32 length) {
    // An entry holds its value in one u64, so longer payloads are not booked.
    if (length > 8) {
        return;
    }
    const u64 position = PipeProduced();
    RetirePendingFences();
    const PM4CmdWriteData write{{write_data}};
    u64 value = 0;
    // A 4-byte payload fills the low half and leaves the high half zero.
    std::memcpy(&value, write.Payload(), length);
    pending_fences.push_back({write.Address(), value, length, position});
}

bool Liverpool::PendingFenceValue(u64 address, u32& value) const {
    const bool pipe = rasterizer && rasterizer->HasDrawPipe();
    const u64 consumed = pipe ? rasterizer->DrawPipeConsumed() : 0;
    // Searched from newest to oldest, so the last write to an address wins.
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        // Everything older has been consumed too, so the search ends and the caller must look at
        // memory.
        if (!pipe || consumed >= it->pipe_position) {
            return false;
        }
        // The entry must cover all four bytes. With an 8-byte entry at 0x1000, a read at 0x1004
        // shifts the value right by 32 and returns its upper dword.
        if (it->address <= address && address + 4 <= it->address + it->size) {
            value = u32(it->value >> ((address - it->address) * 8));
            return true;
        }
    }
    return false;
}

std::unordered_map<u64, WaitNote>& WaitNotes() {
    static std::unordered_map<u64, WaitNote> notes;
    return notes;
}

std::unordered_map<u64, u64>& ComputeWrites() {
    static std::unordered_map<u64, u64> writes;
    return writes;
}

void ResetWaitNotes() {
    WaitNotes().clear();
    ComputeWrites().clear();
    report_window.reset();
}

void PrintWaitNotes() {
    PrintWaitNotes(Clock::now());
}

void PrintWaitNotes(Clock::time_point now) {
    // The first call only opens the window: zero seconds have passed, so it returns below.
    if (!report_window) {
        report_window = now;
    }
    const double seconds =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *report_window).count()) /
        1e9;
    // Nothing is cleared on this path, and the notes go on adding up until a report is due.
    if (seconds < 5) {
        return;
    }
    // Copied out because the map has no order to sort; the six addresses with the longest total
    // wait are shown.
    std::vector<std::pair<u64, WaitNote>> entries(WaitNotes().begin(), WaitNotes().end());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
    std::string line = "GFX memory waits by time, per second:";
    const std::size_t shown = std::min<std::size_t>(entries.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& [address, n] = entries[i];
        // Uses find rather than the index operator, which would add an empty entry for each
        // address looked up.
        const auto found = ComputeWrites().find(address);
        const double compute = found == ComputeWrites().end() ? 0.0 : double(found->second);
        char text[320];
        // Rates divide by the time that really passed, not by 5: 12 waits in a 6 s window print as
        // 2. Text beyond the buffer is cut off but still terminated.
        std::snprintf(text, sizeof(text),
                      " %#llx: %.0f waits %.1f ms (fence %.0f, GPU write %.0f; drain met %.0f, "
                      "not %.0f, then %.1f ms; compute wrote %.0f);",
                      static_cast<unsigned long long>(address), double(n.waits) / seconds,
                      n.total_ms / seconds, double(n.fence_hits) / seconds,
                      double(n.gpu_write_hits) / seconds, double(n.drain_met) / seconds,
                      double(n.drain_not_met) / seconds, n.after_drain_ms / seconds,
                      compute / seconds);
        line += text;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // The maps and the window start restart together; otherwise the next report would divide old
    // counts by new time.
    WaitNotes().clear();
    ComputeWrites().clear();
    report_window = now;
}

} // namespace AmdGpu
