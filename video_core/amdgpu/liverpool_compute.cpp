// The compute ring program and the constant engine.

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/liverpool_refused.h"

namespace AmdGpu {

std::array<u8, Liverpool::ConstantEngine::HeapBytes> Liverpool::ConstantEngine::constants_heap{};

namespace {

using Op = PM4ItOpcode;

// A dispatch whose counts a DMA of the same task would have written.
struct IndirectPatch {
    const u32* header;
    u64 source;
};

constexpr u32 DispatchHeaderMask = 0xC000FF00;
constexpr u32 DispatchHeader = 0xC0001500;
constexpr u32 ComputeBlockFirst = 0x200;
constexpr u32 ComputeBlockLast = 0x250;
constexpr u32 ComputeProgramDwords = sizeof(ComputeProgram) / sizeof(u32);
constexpr u32 ShRegBase = 0x2C00;
constexpr u64 RegHashSalt = 0xA5C0A5C0A5C0ull;

// Words an opcode reads past its header; opcodes without an entry stop.
struct ComputeOpcode {
    bool known = false;
    u8 min_body = 0;
};

constexpr std::array<ComputeOpcode, 256> ComputeOpcodes = [] {
    std::array<ComputeOpcode, 256> t{};
    const std::pair<u32, u8> known[] = {{0x10, 0}, {0x46, 0}, {0x58, 0}, {0x15, 4}, {0x16, 2},
                                        {0x37, 3}, {0x39, 2}, {0x3C, 5}, {0x3F, 3}, {0x49, 6},
                                        {0x50, 6}, {0x59, 1}, {0x76, 1}, {0x78, 1}};
    for (const auto& [op, body] : known) {
        t[op] = {true, body};
    }
    return t;
}();

// Words of a packet from its header; 0 for the types that are refused.
u32 PacketLength(u32 header) {
    const PM4Header h{header};
    return h.Type() == 3 ? h.type3.NumWords() : h.Type() == 2 ? 1 : 0;
}

// Records where the guest keeps dword 1 of a packet being collected, as
// `words` more of it are copied from `from`.
void NoteSecondDword(Liverpool::AscQueueInfo& queue, const u32* from, u32 words) {
    if (queue.split_count <= 1 && queue.split_count + words > 1) {
        queue.split_second = from + (1 - queue.split_count);
    }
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

void WaitHostCopiesFirst(RasterizerInterface* r) {
    if (r) {
        r->DrainDrawPipe(261, 96, "WaitHostCopies");
        r->WaitHostCopies();
        r->WaitDeferredSignals();
    }
}

void CountComputeWrite(u64 address) {
    if (FrameStats()) {
        ++ComputeWrites()[address];
    }
}

void ComputeWriteData(Liverpool& lp, const u32* w, u32 body) {
    WaitHostCopiesFirst(lp.rasterizer);
    const PM4CmdWriteData write{{w}};
    ASSERT(write.DstSel() == 2 || write.DstSel() == 5);
    if (write.WriteOneAddress()) {
        UNREACHABLE();
    }
    if (lp.rasterizer) {
        lp.rasterizer->OnFence();
    }
    const u64 bytes = u64(body - 3) * 4;
    if (!lp.IsGuestRange(write.Address(), bytes)) {
        LOG_REFUSED("compute WRITE_DATA of {} bytes to {:#x} outside guest memory; skipped", bytes,
                    write.Address());
        return;
    }
    std::memmove(reinterpret_cast<void*>(write.Address()), write.Payload(), bytes);
    CountComputeWrite(write.Address());
}

void ComputeReleaseMem(Liverpool& lp, const u32* w, u32 pipe_id) {
    WaitHostCopiesFirst(lp.rasterizer);
    if (lp.rasterizer) {
        lp.rasterizer->OnFence();
    }
    const PM4CmdReleaseMem release{{w}};
    SignalReleaseMem(lp.rasterizer, release, pipe_id);
    CountComputeWrite(release.Address());
}

void SetComputeShReg(Liverpool& lp, const u32* w, u32 body, u32 slot) {
    const u32 offset = w[1] & 0xFFFF;
    const u32 values = body - 1;
    if (offset >= ComputeBlockFirst && offset <= ComputeBlockLast) {
        const u32 first = offset - ComputeBlockFirst;
        // A run that would leave the 80 words stops like one of more than 80.
        ASSERT(values <= ComputeProgramDwords && first + values <= ComputeProgramDwords);
        auto* dst = reinterpret_cast<u32*>(&lp.gpu_queues[slot + 1].compute_program);
        std::memcpy(dst + first, w + 2, values * sizeof(u32));
        return;
    }
    const u32 reg = ShRegBase + offset;
    const u32 count = reg < NumRegs ? std::min(values, NumRegs - reg) : 0;
    std::memcpy(&lp.regs.reg_array[std::min(reg, NumRegs - 1)], w + 2, count * sizeof(u32));
    lp.reg_hash = HashPacketWords(lp.reg_hash ^ RegHashSalt, w, body + 1);
}

} // namespace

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
    info.split_count = 0;
    info.split_skip = 0;
    info.split_second = nullptr;
    return id + 1;
}

bool Liverpool::DmaInGuestMemory(const u32* dma_data) const {
    const PM4DmaData dma{{dma_data}};
    const u64 bytes = dma.NumBytes();
    const bool src_ok =
        !(dma.SrcSel() == 0 || dma.SrcSel() == 3) || IsGuestRange(dma.SrcAddress(), bytes);
    const bool dst_ok = !dma.DstIsMemory() || IsGuestRange(dma.DstAddress(), bytes);
    if (!src_ok || !dst_ok) {
        LOG_REFUSED("DMA_DATA of {} bytes from {:#x} to {:#x} outside guest memory; skipped", bytes,
                    dma.SrcAddress(), dma.DstAddress());
    }
    return src_ok && dst_ok;
}

template <bool indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> span, u32 slot) {
    AscQueueInfo unmapped{};
    AscQueueInfo* queue = &unmapped;
    {
        std::scoped_lock lock{asc_mutex};
        if (asc_queues.IsOccupied(slot)) {
            queue = &asc_queues[slot];
        }
    }
    if (queue == &unmapped) {
        LOG_REFUSED("compute queue {} was never mapped: no read offset, pipe 0", slot + 1);
    }
    const u32 depth = nested_compute_depth;
    const u32* const span_begin = span.data();
    const u32* const span_end = span.data() + span.size();
    std::vector<IndirectPatch> patches;
    patches.reserve(4);

    const auto advance_read = [queue](u32 consumed) {
        if constexpr (!indirect) {
            if (queue->ring_size_dw == 0 || consumed == 0) {
                return;
            }
            auto* read_ptr = reinterpret_cast<u32*>(queue->read_ptr_addr);
            if (queue->read_ptr_addr == 0) {
                return;
            }
            std::atomic_ref<u32> offset(*read_ptr);
            offset.store(u32((u64(offset.load()) + consumed) % queue->ring_size_dw));
        }
    };
    if constexpr (!indirect) {
        if (queue->read_ptr_addr && !IsGuestRange(queue->read_ptr_addr, 4)) {
            LOG_REFUSED("compute queue {} read offset at {:#x} outside guest memory; not kept",
                        slot + 1, queue->read_ptr_addr);
            queue->read_ptr_addr = 0;
        }
    }

    while (!span.empty()) {
        if (pending_commands.load(std::memory_order_relaxed)) {
            ProcessCommands();
        }
        if (rasterizer) {
            rasterizer->DrainDrawPipe(258, 1563, "ProcessCompute");
            rasterizer->SplitLongSubmission();
        }
        // The rest of a packet refused as too long for the split buffer.
        if (queue->split_skip) {
            const u32 skip = u32(std::min<std::size_t>(queue->split_skip, span.size()));
            queue->split_skip -= skip;
            span = span.subspan(skip);
            advance_read(skip);
            continue;
        }
        const u32* packet = span.data();
        // Where the guest keeps the packet's dword 1 (a REWIND polls it there).
        const u32* guest_second = packet + 1;
        u32 consumed = 0;
        if (queue->split_count) {
            const u32 length = PacketLength(queue->split_buffer[0]);
            const u32 missing = length - queue->split_count;
            if (span.size() < missing) {
                // The continuation is shorter still: keep collecting.
                std::memcpy(&queue->split_buffer[queue->split_count], span.data(),
                            span.size_bytes());
                NoteSecondDword(*queue, span.data(), u32(span.size()));
                queue->split_count += u32(span.size());
                advance_read(u32(span.size()));
                co_return;
            }
            std::memcpy(&queue->split_buffer[queue->split_count], span.data(), missing * 4);
            NoteSecondDword(*queue, span.data(), missing);
            guest_second = queue->split_second;
            queue->split_count = 0;
            packet = queue->split_buffer.data();
            consumed = missing;
        } else {
            const u32 type = PM4Header{span[0]}.Type();
            if (type < 2) {
                UNREACHABLE_MSG("Invalid PM4 type {}", type);
            }
            const u32 length = PacketLength(span[0]);
            if (span.size() < length) {
                const u32 held = u32(span.size());
                if (length > AscQueueInfo::SplitDwords) {
                    LOG_REFUSED("compute packet of {} words cut at the ring end is longer than "
                                "the {}-word split buffer; dropped",
                                length, AscQueueInfo::SplitDwords);
                    queue->split_skip = length - held;
                } else {
                    std::memcpy(queue->split_buffer.data(), span.data(), held * 4);
                    NoteSecondDword(*queue, span.data(), held);
                    queue->split_count = held;
                }
                advance_read(held);
                co_return;
            }
            consumed = length;
        }

        const PM4Header header{packet[0]};
        if (header.Type() == 2) {
            span = span.subspan(consumed);
            advance_read(consumed);
            continue;
        }
        const u32 opcode = header.type3.opcode;
        const u32 body = header.type3.BodyWords();
        if (!ComputeOpcodes[opcode].known) {
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", opcode, body);
        }
        const u32* w = packet;
        if (body < ComputeOpcodes[opcode].min_body) {
            LOG_REFUSED("compute PM4 opcode {:#x} with {} body words, needs {}; skipped", opcode,
                        body, ComputeOpcodes[opcode].min_body);
        } else {
            switch (Op(opcode)) {
            case Op::DispatchDirect: {
                const auto patch = std::find_if(patches.begin(), patches.end(),
                                                [w](const auto& p) { return p.header == w; });
                if (patch != patches.end()) {
                    if (rasterizer) {
                        rasterizer->DispatchIndirect(patch->source, 0, 12);
                    }
                    break;
                }
                ComputeProgram& cs = gpu_queues[slot + 1].compute_program;
                cs.dispatch_initiator = w[4];
                cs.dim_x = w[1];
                cs.dim_y = w[2];
                cs.dim_z = w[3];
                if (rasterizer && (cs.dispatch_initiator & 1)) {
                    Marked(*this, slot, w, "DispatchDirect",
                           [](RasterizerInterface& r) { r.DispatchDirect(); });
                }
                break;
            }
            case Op::DispatchIndirect: {
                const u64 address = u64(w[2] & 0xFFFF) << 32 | w[1];
                if (rasterizer && (gpu_queues[slot + 1].compute_program.dispatch_initiator & 1)) {
                    Marked(*this, slot, w, "DispatchIndirect", [address](RasterizerInterface& r) {
                        r.DispatchIndirect(address, 0, 12);
                    });
                }
                break;
            }
            case Op::WriteData:
                ComputeWriteData(*this, w, body);
                break;
            case Op::MemSemaphore: {
                const u64 address = u64(w[2] & 0xFF) << 32 | (w[1] & ~7u);
                if (!IsGuestRange(address, 8)) {
                    LOG_REFUSED("compute MEM_SEMAPHORE at {:#x} outside guest memory; skipped",
                                address);
                    break;
                }
                std::atomic_ref<u64> counter(*reinterpret_cast<u64*>(address));
                if ((w[2] >> 29) == 6) {
                    if (w[2] & (1u << 20)) {
                        counter.store(1);
                    } else {
                        counter.fetch_add(1);
                    }
                    break;
                }
                StallReport stall;
                bool unmapped = false;
                while (counter.load() == 0) {
                    if (stall.Due()) {
                        std::printf("Liverpool: ASC[%u] MemSemaphore at %#llx still 0 after 2 s\n",
                                    slot + 1, static_cast<unsigned long long>(address));
                        std::fflush(stdout);
                    }
                    co_await std::suspend_always{};
                    if (!GuestStillReadable(address, 8)) {
                        LOG_REFUSED("compute MEM_SEMAPHORE at {:#x} unmapped while waiting; "
                                    "skipped",
                                    address);
                        unmapped = true;
                        break;
                    }
                }
                if (!unmapped) {
                    counter.fetch_sub(1);
                }
                break;
            }
            case Op::WaitRegMem: {
                const PM4CmdWaitRegMem wait{{w}};
                ASSERT(!wait.Engine());
                const u32* polled = nullptr;
                if (wait.Memory()) {
                    if (IsGuestRange(wait.MemAddress(), 4)) {
                        polled = reinterpret_cast<const u32*>(wait.MemAddress());
                    }
                } else if (wait.RegIndex() < NumRegs) {
                    polled = &regs.reg_array[wait.RegIndex()];
                }
                if (!polled) {
                    LOG_REFUSED("compute WAIT_REG_MEM on {} {:#x} that the host cannot read; "
                                "skipped",
                                wait.Memory() ? "address" : "register",
                                wait.Memory() ? wait.MemAddress() : wait.RegIndex());
                    break;
                }
                const auto read = [polled] { return std::atomic_ref<const u32>(*polled).load(); };
                StallReport stall;
                while (!wait.TestValue(read())) {
                    if (stall.Due()) {
                        std::printf("Liverpool: ASC[%u] WaitRegMem unmet for 2 s: %s %#llx, "
                                    "function %u, ref %#x, mask %#x, value %#x\n",
                                    slot + 1, wait.Memory() ? "address" : "register",
                                    static_cast<unsigned long long>(
                                        wait.Memory() ? wait.MemAddress() : wait.RegIndex()),
                                    wait.Function(), wait.Reference(), wait.Mask(), read());
                        std::fflush(stdout);
                    }
                    co_await std::suspend_always{};
                    if (wait.Memory() && !GuestStillReadable(wait.MemAddress(), 4)) {
                        LOG_REFUSED("compute WAIT_REG_MEM at {:#x} unmapped while waiting; "
                                    "skipped",
                                    wait.MemAddress());
                        break;
                    }
                }
                break;
            }
            case Op::IndirectBuffer: {
                const u64 address = u64(w[2] & 0xFFFF) << 32 | w[1];
                const u32 words = w[3] & 0xFFFFF;
                if (depth + 1 >= MaxIndirectDepth) {
                    LOG_REFUSED("compute INDIRECT_BUFFER at {:#x} beyond the nesting bound; "
                                "skipped",
                                address);
                    break;
                }
                if (!IsGuestRange(address, u64(words) * 4)) {
                    LOG_REFUSED("compute INDIRECT_BUFFER of {} words at {:#x} outside guest "
                                "memory; skipped",
                                words, address);
                    break;
                }
                nested_compute_depth = depth + 1;
                Task child =
                    ProcessCompute<true>({reinterpret_cast<const u32*>(address), words}, slot);
                child.Step();
                nested_compute_depth = depth;
                while (!child.Done()) {
                    co_await std::suspend_always{};
                    nested_compute_depth = depth + 1;
                    child.Step();
                    nested_compute_depth = depth;
                }
                break;
            }
            case Op::ReleaseMem:
                ComputeReleaseMem(*this, w, queue->pipe_id);
                break;
            case Op::DmaData: {
                const PM4DmaData dma{{w}};
                if (dma.DstLow() == dma.IgnoredDestination || !rasterizer) {
                    break;
                }
                ASSERT(!dma.DstIsRegister());
                if (!DmaInGuestMemory(w)) {
                    break;
                }
                const u64 dst = dma.DstAddress();
                const bool memory_copy = (dma.SrcSel() == 0 || dma.SrcSel() == 3) &&
                                         dma.DstIsMemory() && dma.NumBytes() == 12;
                const auto* target = reinterpret_cast<const u32*>(dst);
                // All 12 bytes must lie in this span: a dispatch cut by its end is
                // read again from the split buffer, which no patch names.
                if (memory_copy && dst % 4 == 0 && target > span_begin && target < span_end &&
                    span_end - target >= 3 && (target[-1] & DispatchHeaderMask) == DispatchHeader) {
                    patches.push_back({target - 1, dma.SrcAddress()});
                    break;
                }
                DmaSelect(*rasterizer, dma);
                break;
            }
            case Op::Rewind:
                if (rasterizer && !(w[1] & (1u << 31))) {
                    while (!(std::atomic_ref<const u32>(*guest_second).load() & (1u << 31))) {
                        co_await std::suspend_always{};
                    }
                }
                break;
            case Op::SetShReg:
                SetComputeShReg(*this, w, body, slot);
                break;
            case Op::SetQueueReg:
                LOG_WARNING("Render",
                            "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                            (w[1] >> 16) & 0x3FF, w[1] & 0xFF);
                break;
            default: // NOP, EVENT_WRITE, ACQUIRE_MEM
                break;
            }
        }
        span = span.subspan(consumed);
        advance_read(consumed);
    }
}

template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32);

namespace {

// Whether [offset, offset + bytes) lies inside the constant RAM.
bool InHeap(u32 offset, u64 bytes) {
    return offset <= Liverpool::ConstantEngine::HeapBytes &&
           bytes <= Liverpool::ConstantEngine::HeapBytes - offset;
}

} // namespace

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
            nested_ce_depth = depth + 1;
            Task child = ProcessCeUpdate({reinterpret_cast<const u32*>(address), words});
            child.Step();
            nested_ce_depth = depth;
            while (!child.Done()) {
                co_await std::suspend_always{};
                nested_ce_depth = depth + 1;
                child.Step();
                nested_ce_depth = depth;
            }
            break;
        }
        case Op::WriteConstRam: {
            const u32 offset = body >= 1 ? w[1] & 0xFFFF : 0;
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
        ccb = ccb.subspan(length);
    }
}

} // namespace AmdGpu
