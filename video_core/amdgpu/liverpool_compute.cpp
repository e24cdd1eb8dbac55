// The compute ring program and the constant engine.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/liverpool_queue_steps.h"
#include "video_core/amdgpu/liverpool_refused.h"

namespace AmdGpu {

// Runs two kinds of PM4 command buffer as coroutines: compute buffers, per queue, and constant
// engine buffers, which fill and dump the constant RAM defined here. A compute program frames one
// packet at a time, checks it against an opcode table, then runs its action or steps its waiter
// before the ring's read offset moves on. A packet cut by the end of a buffer is kept in the queue
// entry and completed by the next program on that queue, so buffers of one queue must arrive in
// order. Waits and nested buffers suspend the program holding them, so later packets cannot
// overtake them.
std::array<u8, Liverpool::ConstantEngine::HeapBytes> Liverpool::ConstantEngine::constants_heap{};

namespace {

using Op = PM4ItOpcode;
using AscQueueInfo = Liverpool::AscQueueInfo;

// A dispatch whose counts a DMA of the same task would have written.
struct IndirectPatch {
    const u32* header;
    u64 source;
};

// Keeps the type and opcode bits of a type 3 header and ignores the count, so a dispatch header
// matches whatever its length field holds.
constexpr u32 DispatchHeaderMask = 0xC000FF00;
constexpr u32 DispatchHeader = 0xC0001500;
constexpr u32 ShRegBase = 0x2C00;
constexpr u64 RegHashSalt = 0xA5C0A5C0A5C0ull;

// One whole compute packet as its action sees it.
struct ComputePacket {
    const u32* words; // in the ring, or in the queue's split buffer
    u32 body;
    u32 slot;
    u32 pipe_id;
    const u32* guest_second; // where the guest keeps dword 1 (a REWIND polls it there)
    u32 depth;
    std::span<const u32> buffer; // the whole buffer the program walks
    std::vector<IndirectPatch>* patches;
};

using ComputeAction = void (*)(Liverpool&, const ComputePacket&);
// An action that may suspend: a program the walk steps once per visit.
using ComputeWaiter = Liverpool::Task (*)(Liverpool&, const ComputePacket&);

// Words of a packet from its header; 0 for the types that are refused.
u32 PacketLength(u32 header) {
    const PM4Header h{header};
    return h.Type() == 3 ? h.type3.NumWords() : h.Type() == 2 ? 1 : 0;
}

// Records where the guest keeps dword 1 of a packet being collected, as
// `words` more of it are copied from `from`.
void NoteSecondDword(AscQueueInfo& queue, const u32* from, u32 words) {
    if (queue.split_count <= 1 && queue.split_count + words > 1) {
        queue.split_second = from + (1 - queue.split_count);
    }
}

// Copies the first `words` of the span behind what the split buffer holds.
void Collect(AscQueueInfo& queue, std::span<const u32> span, u32 words) {
    std::memcpy(&queue.split_buffer[queue.split_count], span.data(), words * 4);
    NoteSecondDword(queue, span.data(), words);
    queue.split_count += words;
}

// The packet at the front of the span, whole; `packet` is null when the span
// ends inside it and the program ends after taking `consumed` words.
struct Framed {
    const u32* packet;
    const u32* guest_second;
    u32 consumed;
};

// The rest of a packet the split buffer holds the start of.
Framed Complete(AscQueueInfo& queue, std::span<const u32> span) {
    const u32 missing = PacketLength(queue.split_buffer[0]) - queue.split_count;
    if (span.size() < missing) {
        // The continuation is shorter still: keep collecting.
        Collect(queue, span, u32(span.size()));
        return {nullptr, nullptr, u32(span.size())};
    }
    Collect(queue, span, missing);
    // Only the count is cleared. The words stay in the buffer, and the returned packet pointer
    // refers to them while the action runs.
    queue.split_count = 0;
    return {queue.split_buffer.data(), queue.split_second, missing};
}

// A packet cut at the ring end: its start is kept, or it is dropped when
// longer than the split buffer.
u32 Hold(AscQueueInfo& queue, std::span<const u32> span, u32 length) {
    const u32 held = u32(span.size());
    if (length > AscQueueInfo::SplitDwords) {
        LOG_REFUSED("compute packet of {} words cut at the ring end is longer than "
                    "the {}-word split buffer; dropped",
                    length, AscQueueInfo::SplitDwords);
        queue.split_skip = length - held;
    } else {
        Collect(queue, span, held);
    }
    return held;
}

// The span must not be empty, and TakeSkip must have run first. Held words are tested before
// span[0] is decoded, because with a packet in progress span[0] is payload and not a header. Types
// 0 and 1 stop here, so later steps see only types 2 and 3.
Framed Frame(AscQueueInfo& queue, std::span<const u32> span) {
    if (queue.split_count) {
        return Complete(queue, span);
    }
    const u32 type = PM4Header{span[0]}.Type();
    if (type < 2) {
        UNREACHABLE_MSG("Invalid PM4 type {}", type);
    }
    const u32 length = PacketLength(span[0]);
    if (span.size() < length) {
        return {nullptr, nullptr, Hold(queue, span, length)};
    }
    return {span.data(), span.data() + 1, length};
}

// Words to drop now of a packet refused as too long for the split buffer.
u32 TakeSkip(AscQueueInfo& queue, std::size_t available) {
    const u32 skip = u32(std::min<std::size_t>(queue.split_skip, available));
    queue.split_skip -= skip;
    return skip;
}

// Moves the guest's read offset of a ring on by the words taken.
void AdvanceRead(const AscQueueInfo& queue, u32 consumed) {
    if (queue.ring_size_dw == 0 || consumed == 0 || queue.read_ptr_addr == 0) {
        return;
    }
    std::atomic_ref<u32> offset(*reinterpret_cast<u32*>(queue.read_ptr_addr));
    offset.store(u32((u64(offset.load()) + consumed) % queue.ring_size_dw));
}

template <typename F>
void Marked(Liverpool& lp, u32 slot, const u32* packet, const char* name, F&& call) {
    RasterizerInterface& r = *lp.rasterizer;
    if (!r.DebugLabelsEnabled()) {
        call(r);
        return;
    }
    r.ScopeMarkerBegin(fmt::format("asc[{}]:{}:{}", slot, fmt::ptr(packet), name), false);
    call(r);
    r.ScopeMarkerEnd(false);
}

void CountComputeWrite(u64 address) {
    if (FrameStats()) {
        ++ComputeWrites()[address];
    }
}

// Serves opcodes that are accepted but need no work here. They still need a non-null action, since
// an entry with neither action nor waiter counts as unknown and stops the program.
void Nothing(Liverpool&, const ComputePacket&) {
}

void DispatchDirect(Liverpool& lp, const ComputePacket& p) {
    const u32* w = p.words;
    // PatchesDispatch made DmaData return without copying, so the counts in w[1] to w[3] were not
    // updated by that DMA. The match is by header address, and the 12 bytes of counts are taken
    // from the copy's source instead.
    const auto patch = std::find_if(p.patches->begin(), p.patches->end(),
                                    [w](const IndirectPatch& e) { return e.header == w; });
    if (patch != p.patches->end()) {
        if (lp.rasterizer) {
            lp.rasterizer->DispatchIndirect(patch->source, 0, 12);
        }
        return;
    }
    // Entry 0 of gpu_queues belongs to no compute slot, so slot 0 uses entry 1. The values are
    // stored before the call because the rasterizer's DispatchDirect receives no counts as
    // arguments.
    ComputeProgram& cs = lp.gpu_queues[p.slot + 1].compute_program;
    cs.dispatch_initiator = w[4];
    cs.dim_x = w[1];
    cs.dim_y = w[2];
    cs.dim_z = w[3];
    if (lp.rasterizer && (cs.dispatch_initiator & 1)) {
        Marked(lp, p.slot, w, "DispatchDirect", [](RasterizerInterface& r) { r.DispatchDirect(); });
    }
}

void DispatchIndirect(Liverpool& lp, const ComputePacket& p) {
    // Joins a 48-bit address: w[1] = 0x1000 and w[2] = 0x2 give 0x200001000. The upper half of
    // w[2] is masked off.
    const u64 address = u64(p.words[2] & 0xFFFF) << 32 | p.words[1];
    if (lp.rasterizer && (lp.gpu_queues[p.slot + 1].compute_program.dispatch_initiator & 1)) {
        Marked(lp, p.slot, p.words, "DispatchIndirect",
               [address](RasterizerInterface& r) { r.DispatchIndirect(address, 0, 12); });
    }
}

void WriteData(Liverpool& lp, const ComputePacket& p) {
    if (lp.rasterizer) {
        WaitHostCopiesFirst(*lp.rasterizer);
    }
    const PM4CmdWriteData write{{p.words}};
    ASSERT(write.DstSel() == 2 || write.DstSel() == 5);
    if (write.WriteOneAddress()) {
        UNREACHABLE();
    }
    if (lp.rasterizer) {
        lp.rasterizer->OnFence();
    }
    // Three body words, the control word and the two address halves, precede the payload, so a
    // body of 5 writes 8 bytes. The table's minimum body of 3 keeps the subtraction from wrapping.
    const u64 bytes = u64(p.body - 3) * 4;
    if (!lp.IsGuestRange(write.Address(), bytes)) {
        LOG_REFUSED("compute WRITE_DATA of {} bytes to {:#x} outside guest memory; skipped", bytes,
                    write.Address());
        return;
    }
    // The payload can itself lie in guest memory and overlap the destination, which memmove allows
    // and memcpy does not.
    std::memmove(reinterpret_cast<void*>(write.Address()), write.Payload(), bytes);
    CountComputeWrite(write.Address());
}

void ReleaseMem(Liverpool& lp, const ComputePacket& p) {
    if (lp.rasterizer) {
        WaitHostCopiesFirst(*lp.rasterizer);
        lp.rasterizer->OnFence();
    }
    const PM4CmdReleaseMem release{{p.words}};
    SignalReleaseMem(lp.rasterizer, release, p.pipe_id);
    CountComputeWrite(release.Address());
}

// A 12-byte memory copy onto the counts of a dispatch later in this buffer
// becomes an indirect dispatch from the copy's source. The whole dispatch,
// and so all 12 bytes, must lie in the buffer: a dispatch cut by its end is
// read again from the split buffer, which no patch names.
bool PatchesDispatch(const ComputePacket& p, const PM4DmaData& dma) {
    const u64 dst = dma.DstAddress();
    const bool memory_copy =
        (dma.SrcSel() == 0 || dma.SrcSel() == 3) && dma.DstIsMemory() && dma.NumBytes() == 12;
    const auto* target = reinterpret_cast<const u32*>(dst);
    const u32* begin = p.buffer.data();
    const u32* end = begin + p.buffer.size();
    // The order of tests matters: target must be above begin before target[-1] may be read, and
    // below end so the header is in the buffer. With the header at word 4 of a 9-word buffer, 5
    // words remain, enough for a 5-word dispatch; in an 8-word buffer the patch is refused and the
    // copy runs normally. The floor of 4 words covers the header and the three counts even if the
    // header claims less.
    if (memory_copy && dst % 4 == 0 && target > begin && target < end &&
        (target[-1] & DispatchHeaderMask) == DispatchHeader &&
        end - (target - 1) >= std::max(PacketLength(target[-1]), 4u)) {
        p.patches->push_back({target - 1, dma.SrcAddress()});
        return true;
    }
    return false;
}

void DmaData(Liverpool& lp, const ComputePacket& p) {
    const PM4DmaData dma{{p.words}};
    if (dma.DstLow() == dma.IgnoredDestination || !lp.rasterizer) {
        return;
    }
    ASSERT(!dma.DstIsRegister());
    // The range check comes first, so a recorded patch has a source already checked against guest
    // memory. When PatchesDispatch accepts, the copy must not run as well: its destination is the
    // command buffer itself.
    if (!lp.DmaInGuestMemory(p.words) || PatchesDispatch(p, dma)) {
        return;
    }
    DmaSelect(*lp.rasterizer, dma);
}

// The compute block lives per queue; other registers go to the shared file.
void SetShReg(Liverpool& lp, const ComputePacket& p) {
    const u32* w = p.words;
    if (SetComputeBlock(lp.gpu_queues[p.slot + 1].compute_program, w, p.body)) {
        return;
    }
    const u32 values = p.body - 1;
    const u32 offset = w[1] & 0xFFFF;
    const u32 reg = ShRegBase + offset;
    // The 16-bit offset can reach beyond the register file. Values past the end are cut off, and a
    // start beyond it gives a count of 0; the clamped index then keeps the address formed for the
    // empty copy inside the array.
    const u32 count = reg < NumRegs ? std::min(values, NumRegs - reg) : 0;
    std::memcpy(&lp.regs.reg_array[std::min(reg, NumRegs - 1)], w + 2, count * sizeof(u32));
    // The previous hash feeds the new one, so the result depends on the order of packets. The
    // whole packet is hashed, header included, even when the copy was shortened.
    lp.reg_hash = HashPacketWords(lp.reg_hash ^ RegHashSalt, w, p.body + 1);
}

void SetQueueReg(Liverpool&, const ComputePacket& p) {
    LOG_WARNING("Render", "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                (p.words[1] >> 16) & 0x3FF, p.words[1] & 0xFF);
}

Liverpool::Task WaitMemSemaphore(Liverpool& lp, const ComputePacket& p) {
    return MemSemaphore<QueueKind::Compute>(lp, p.words, p.slot + 1);
}

// The packet pointer and queue number are taken by value, so they live in the coroutine frame
// across suspensions. So does the decoded wait, which the read lambda holds by reference.
Liverpool::Task WaitRegMemAt(Liverpool& lp, const u32* w, u32 vqid) {
    const PM4CmdWaitRegMem wait{{w}};
    ASSERT(!wait.Engine());
    const u32* polled = WaitRegMemTarget<QueueKind::Compute>(lp, wait);
    if (!polled) {
        co_return;
    }
    const auto read = [polled, &wait] { return ReadWaitTarget<QueueKind::Compute>(polled, wait); };
    StallReport stall;
    std::optional<u32> value = read();
    // An empty value ends the wait like a satisfied one, as does a null target above. Otherwise
    // the target is read afresh after each suspension, since the value tested before it may be out
    // of date.
    while (value && !wait.TestValue(*value)) {
        if (stall.Due()) {
            std::printf("Liverpool: ASC[%u] WaitRegMem unmet for 2 s: %s %#llx, "
                        "function %u, ref %#x, mask %#x, value %#x\n",
                        vqid, wait.Memory() ? "address" : "register",
                        static_cast<unsigned long long>(wait.Memory() ? wait.MemAddress()
                                                                      : wait.RegIndex()),
                        wait.Function(), wait.Reference(), wait.Mask(), *value);
            std::fflush(stdout);
        }
        co_await std::suspend_always{};
        value = read();
    }
}

Liverpool::Task WaitRegMem(Liverpool& lp, const ComputePacket& p) {
    return WaitRegMemAt(lp, p.words, p.slot + 1);
}

Liverpool::Task IndirectBuffer(Liverpool& lp, const ComputePacket& p) {
    const IndirectTarget target{p.words};
    // The deepest program allowed runs at MaxIndirectDepth - 1. With a bound of 4, a packet at
    // depth 2 may start another buffer and one at depth 3 is skipped. This also stops a buffer
    // that calls itself.
    if (p.depth + 1 >= Liverpool::MaxIndirectDepth) {
        LOG_REFUSED("compute INDIRECT_BUFFER at {:#x} beyond the nesting bound; "
                    "skipped",
                    target.address);
        return Finished();
    }
    if (!InGuestMemory<QueueKind::Compute>(lp, target)) {
        return Finished();
    }
    // The nested program gets the same slot, and with it the same compute block and split state.
    // It is the indirect variant because its words are not part of the ring and must not move the
    // read offset.
    return RunNested(lp.nested_compute_depth, p.depth,
                     lp.ProcessCompute<true>(target.Words(), p.slot));
}

Liverpool::Task PollRewind(const u32* guest_second) {
    // Each visit makes a new atomic load of the guest's word. Polling the packet words instead
    // would never end for a packet gathered in the split buffer, since the guest does not write to
    // that copy.
    while (!(std::atomic_ref<const u32>(*guest_second).load() & (1u << 31))) {
        co_await std::suspend_always{};
    }
}

// A REWIND whose valid bit is not set yet waits for the guest to set it in
// its own copy of the packet.
Liverpool::Task Rewind(Liverpool& lp, const ComputePacket& p) {
    if (lp.rasterizer && !(p.words[1] & (1u << 31))) {
        return PollRewind(p.guest_second);
    }
    return Finished();
}

// What an opcode does and the words it reads past its header; opcodes
// without an action stop the program.
struct ComputeOpcode {
    ComputeAction act = nullptr;
    ComputeWaiter wait = nullptr;
    u8 min_body = 0;

    bool Known() const { return act || wait; }
};

// Indexed directly by the opcode byte. Each entry set here has either an action or a waiter, not
// both. When an action reads more body words, its minimum must rise too: DispatchDirect reads w[1]
// to w[4], so it asks for 4.
constexpr std::array<ComputeOpcode, 256> ComputeOpcodes = [] {
    std::array<ComputeOpcode, 256> t{};
    const auto set = [&t](Op op, ComputeAction act, ComputeWaiter wait, u8 min_body) {
        t[u32(op)] = {act, wait, min_body};
    };
    set(Op::Nop, Nothing, nullptr, 0);
    set(Op::DispatchDirect, DispatchDirect, nullptr, 4);
    set(Op::DispatchIndirect, DispatchIndirect, nullptr, 2);
    set(Op::WriteData, WriteData, nullptr, 3);
    set(Op::MemSemaphore, nullptr, WaitMemSemaphore, 2);
    set(Op::WaitRegMem, nullptr, WaitRegMem, 5);
    set(Op::IndirectBuffer, nullptr, IndirectBuffer, 3);
    set(Op::EventWrite, Nothing, nullptr, 0);
    set(Op::ReleaseMem, ReleaseMem, nullptr, 6);
    set(Op::DmaData, DmaData, nullptr, 6);
    set(Op::AcquireMem, Nothing, nullptr, 0);
    set(Op::Rewind, nullptr, Rewind, 1);
    set(Op::SetShReg, SetShReg, nullptr, 1);
    set(Op::SetQueueReg, SetQueueReg, nullptr, 1);
    return t;
}();

// The packet's entry, or null when it is skipped: a filler, or too short
// (logged).
const ComputeOpcode* Ready(const ComputePacket& p) {
    const PM4Header header{p.words[0]};
    if (header.Type() == 2) {
        return nullptr;
    }
    const u32 opcode = header.type3.opcode;
    const ComputeOpcode& entry = ComputeOpcodes[opcode];
    if (!entry.Known()) {
        UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", opcode, p.body);
    }
    if (p.body < entry.min_body) {
        LOG_REFUSED("compute PM4 opcode {:#x} with {} body words, needs {}; skipped", opcode,
                    p.body, entry.min_body);
        return nullptr;
    }
    return &entry;
}

// The lock covers only the lookup. The caller goes on using the pointer after it is released and
// across suspensions, so the entry must stay in place while the program runs.
AscQueueInfo* MappedQueue(Liverpool& lp, u32 slot) {
    std::scoped_lock lock{lp.asc_mutex};
    return lp.asc_queues.IsOccupied(slot) ? &lp.asc_queues[slot] : nullptr;
}

// A read offset outside guest memory is not kept.
void CheckReadOffset(const Liverpool& lp, AscQueueInfo& queue, u32 slot) {
    if (queue.read_ptr_addr && !lp.IsGuestRange(queue.read_ptr_addr, 4)) {
        LOG_REFUSED("compute queue {} read offset at {:#x} outside guest memory; not kept",
                    slot + 1, queue.read_ptr_addr);
        // AdvanceRead takes zero as no offset, so the bad address is neither written nor reported
        // again by later programs on this queue.
        queue.read_ptr_addr = 0;
    }
}

} // namespace

// Returns the slot plus one, the same numbering as the entries of gpu_queues, which leaves 0 free
// to mean refusal. One entry is not available to compute rings, hence the limit of NumGpuQueues -
// 1.
u32 Liverpool::MapAscQueue(u64 ring_base, u64 read_ptr_addr, u32 ring_size_dw, u32 pipe_id) {
    std::scoped_lock lock{asc_mutex};
    if (asc_queue_count >= NumGpuQueues - 1) {
        LOG_ERROR("Render", "compute ring at {:#x} not mapped: all {} queue ids are in use",
                  ring_base, NumGpuQueues - 1);
        return 0;
    }
    ++asc_queue_count;
    const Common::SlotId id = asc_queues.Insert();
    AscQueueInfo& info = asc_queues[id];
    info.ring_base = ring_base;
    info.read_ptr_addr = read_ptr_addr;
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    // The split state is cleared explicitly, so a new ring cannot start by completing or skipping
    // a packet left over from an earlier use of the slot.
    info.split_count = 0;
    info.split_skip = 0;
    info.split_second = nullptr;
    return id + 1;
}

bool Liverpool::DmaInGuestMemory(const u32* dma_data) const {
    const PM4DmaData dma{{dma_data}};
    const u64 bytes = dma.NumBytes();
    // Source selections 0 and 3 read memory; for others the source field is not treated as an
    // address and passes. Both sides are evaluated before logging, so one message covers either
    // failure.
    const bool src_ok =
        !(dma.SrcSel() == 0 || dma.SrcSel() == 3) || IsGuestRange(dma.SrcAddress(), bytes);
    const bool dst_ok = !dma.DstIsMemory() || IsGuestRange(dma.DstAddress(), bytes);
    if (!src_ok || !dst_ok) {
        LOG_REFUSED("DMA_DATA of {} bytes from {:#x} to {:#x} outside guest memory; skipped", bytes,
                    dma.SrcAddress(), dma.DstAddress());
    }
    return src_ok && dst_ok;
}

// The ring variant publishes progress through the guest's read offset; the indirect variant leaves
// that to the ring program that called it. Each pass takes a packet or a skipped stretch from the
// front of the span, and pending commands are served only between packets, never within one.
template <bool indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> span, u32 slot) {
    // Lives in this coroutine's frame, so whatever split state it gathers ends with the program
    // and is not carried to the next buffer.
    AscQueueInfo unmapped{};
    AscQueueInfo* queue = MappedQueue(*this, slot);
    if (!queue) {
        LOG_REFUSED("compute queue {} was never mapped: no read offset, pipe 0", slot + 1);
        queue = &unmapped;
    }
    const auto advance_read = [queue](u32 consumed) {
        if constexpr (!indirect) {
            AdvanceRead(*queue, consumed);
        } else {
            (void)queue;
        }
    };
    if constexpr (!indirect) {
        CheckReadOffset(*this, *queue, slot);
    }
    // Copied once, because the member is shared and may hold another program's depth when this one
    // resumes.
    const u32 depth = nested_compute_depth;
    // The span shrinks as packets are taken, but patch detection needs the bounds of the full
    // buffer.
    const std::span<const u32> buffer = span;
    std::vector<IndirectPatch> patches;
    patches.reserve(4);
    while (!span.empty()) {
        if (pending_commands.load(std::memory_order_relaxed)) {
            ProcessCommands();
        }
        if (rasterizer) {
            rasterizer->DrainDrawPipe(258, 1563, "ProcessCompute");
            rasterizer->SplitLongSubmission();
        }
        // Must come before framing: the words left over from a dropped packet are payload and
        // would be misread as headers.
        if (const u32 skip = TakeSkip(*queue, span.size())) {
            span = span.subspan(skip);
            advance_read(skip);
            continue;
        }
        const Framed framed = Frame(*queue, span);
        if (!framed.packet) {
            // The words taken are already in the queue entry or written off, so the offset moves
            // past them although no packet ran.
            advance_read(framed.consumed);
            co_return;
        }
        const ComputePacket p{framed.packet,
                              PM4Header{framed.packet[0]}.type3.BodyWords(),
                              slot,
                              queue->pipe_id,
                              framed.guest_second,
                              depth,
                              buffer,
                              &patches};
        if (const ComputeOpcode* entry = Ready(p); entry && entry->wait) {
            // Suspending here holds back the whole program. The packet stays valid meanwhile, as
            // it lives in this frame.
            for (Task step = entry->wait(*this, p); !step.Step();) {
                co_await std::suspend_always{};
            }
        } else if (entry) {
            entry->act(*this, p);
        }
        span = span.subspan(framed.consumed);
        // Moved only after the action or wait has finished, so the guest does not see a packet as
        // consumed while it is still being processed. For a completed packet this counts just the
        // words from this span: with 2 of 5 held earlier, it adds 3.
        advance_read(framed.consumed);
    }
}

// The template body is defined in this source file, so both variants are instantiated here for
// callers elsewhere to link against.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32);

namespace {

// Whether [offset, offset + bytes) lies inside the constant RAM.
bool InHeap(u32 offset, u64 bytes) {
    return offset <= Liverpool::ConstantEngine::HeapBytes &&
           bytes <= Liverpool::ConstantEngine::HeapBytes - offset;
}

} // namespace

// Unlike the compute walk, it keeps no partial packets: one that runs past the end of the buffer
// ends the program. The constant RAM is static, so nested and later programs see what earlier ones
// wrote.
Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb) {
    auto& heap = ConstantEngine::constants_heap;
    const u32 depth = nested_ce_depth;
    while (!ccb.empty()) {
        if (pending_commands.load(std::memory_order_relaxed)) {
            ProcessCommands();
        }
        const PM4Header header{ccb[0]};
        if (header.Type() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.Type());
        }
        const u32 length = header.type3.NumWords();
        const u32 body = header.type3.BodyWords();
        const u32 opcode = header.type3.opcode;
        if (length > ccb.size()) {
            NextPacket(ccb, length); // logs the overrun
            // Outside the switch, so this leaves the packet loop, before any word of the cut
            // packet is read.
            break;
        }
        const u32* w = ccb.data();
        switch (Op(opcode)) {
        case Op::Nop:
            break;
        case Op::IndirectBufferConst: {
            if (body < 3) {
                LOG_REFUSED("INDIRECT_BUFFER_CONST with {} body words; skipped", body);
                break;
            }
            const u64 address = u64(w[2] & 0xFFFF) << 32 | w[1];
            const u32 words = w[3] & 0xFFFFF;
            if (depth + 1 >= MaxIndirectDepth || !IsGuestRange(address, u64(words) * 4)) {
                LOG_REFUSED("INDIRECT_BUFFER_CONST of {} words at {:#x} outside guest memory or "
                            "too deep; skipped",
                            words, address);
                break;
            }
            // The child works on its own span and this program suspends until it finishes, so
            // constant RAM writes in the nested buffer land before the next packet here.
            Task child = ProcessCeUpdate({reinterpret_cast<const u32*>(address), words});
            for (Task step = RunNested(nested_ce_depth, depth, std::move(child)); !step.Step();) {
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::WriteConstRam: {
            const u32 offset = body >= 1 ? w[1] & 0xFFFF : 0;
            // One body word is the offset and the rest is data: a body of 5 writes 16 bytes, a
            // body of 1 writes none. With no body, w[1] is outside the packet, so zeros stand in
            // for the log.
            const u64 bytes = body >= 1 ? u64(body - 1) * 4 : 0;
            if (body < 1 || !InHeap(offset, bytes)) {
                LOG_REFUSED("WRITE_CONST_RAM of {} bytes at {:#x} leaves the {}-byte constant "
                            "RAM; refused",
                            bytes, offset, ConstantEngine::HeapBytes);
                break;
            }
            std::memcpy(heap.data() + offset, w + 2, bytes);
            break;
        }
        case Op::DumpConstRam: {
            if (body < 4) {
                LOG_REFUSED("DUMP_CONST_RAM with {} body words; skipped", body);
                break;
            }
            const u32 offset = w[1] & 0xFFFF;
            // The size is given in dwords, so a count of 4 dumps 16 bytes. Both ends are checked
            // before the copy, and a dump that fails either check is refused whole, not shortened.
            const u64 bytes = u64(w[2] & 0x7FFF) * 4;
            const u64 dst = u64(w[4]) << 32 | w[3];
            if (!InHeap(offset, bytes) || !IsGuestRange(dst, bytes)) {
                LOG_REFUSED("DUMP_CONST_RAM of {} bytes from {:#x} to {:#x} leaves the constant "
                            "RAM or guest memory; refused",
                            bytes, offset, dst);
                break;
            }
            if (rasterizer) {
                rasterizer->DrainDrawPipe(256, 495, "ProcessCeUpdate");
            }
            std::memcpy(reinterpret_cast<void*>(dst), heap.data() + offset, bytes);
            break;
        }
        case Op::IncrementCeCounter:
            ++ce_counter;
            break;
        case Op::WaitOnDeCounterDiff: {
            const u32 diff = body >= 1 ? w[1] : 0;
            StallReport stall;
            // The first test also guards the unsigned subtraction, which would wrap if ce_counter
            // were below de_counter. With ce 5, de 3 and diff 2 the gap of 2 is not below 2, so it
            // waits; once de reaches 4 the gap is 1 and it goes on. With diff 0 it passes only
            // when ce is below de. Nothing in the loop changes either counter, so it has to
            // suspend to let them move.
            while (!(ce_counter < de_counter || ce_counter - de_counter < diff)) {
                if (stall.Due()) {
                    std::printf("Liverpool: CE WaitOnDeCounterDiff unmet for 2 s: ce %u, de %u, "
                                "diff %u\n",
                                ce_counter, de_counter, diff);
                    std::fflush(stdout);
                }
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", opcode, body);
        }
        // Refused packets also arrive here and are stepped over by their full length, which keeps
        // the walk aligned on the next header.
        ccb = ccb.subspan(length);
    }
}

} // namespace AmdGpu
