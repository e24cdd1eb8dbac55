// The graphics queue program: walks a draw command buffer packet by packet.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "gpu/shim/write_log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/liverpool_queue_steps.h"
#include "video_core/amdgpu/liverpool_refused.h"
#include "video_core/amdgpu/register_packet.h"

namespace AmdGpu {

namespace {

// What the packets of one buffer share.
struct Submission {
    DrawPreparationInterface* prep;         // draws prepared ahead, or null
    u32 depth;                              // nesting level of the buffer
    // Empty when the submission came without a constant engine buffer; StepConstantEngine then
    // returns at once.
    std::optional<Liverpool::Task> ce_task; // the constant engine's program
};

// One type-3 packet as a handler sees it. words[0] is the header; the body
// has `body` words and `remaining` words are left in the buffer from the
// header on (at least body + 1).
struct Packet {
    const u32* words;
    u32 body;
    std::size_t remaining;
    Submission* submission;
    u32 extra_skip = 0; // words to skip past the packet (COND_EXEC)

    // The raw 14-bit count field, which in PM4 is the body length less one: five body words read
    // as 4.
    u32 Count() const { return (words[0] >> 16) & 0x3FFF; }
    // Joins two neighbouring words, low one first. 0x1000 followed by 0x2 gives 0x200001000. The
    // mask drops high bits that are not part of the address.
    u64 Address(u32 lo_word, u32 hi_mask) const {
        return u64(words[lo_word + 1] & hi_mask) << 32 | words[lo_word];
    }
};

using Handler = void (*)(Liverpool&, Packet&);

// For opcodes that need no action beyond what Ready has applied. The entry must still be non-null,
// or Known() would be false and the packet treated as an unknown opcode.
void Nothing(Liverpool&, Packet&) {
}

// Runs a draw or dispatch inside a debug label when labels are on.
template <typename F>
void Labelled(Liverpool& lp, const Packet& p, std::string_view name, F&& call) {
    // Dereferences the rasterizer without a test, so callers check it first.
    RasterizerInterface& r = *lp.rasterizer;
    if (!r.DebugLabelsEnabled()) {
        call(r);
        return;
    }
    // The label carries the packet's address, which lets a capture be matched to the place in the
    // command buffer.
    r.ScopeMarkerBegin(fmt::format("gfx:{}:{}", fmt::ptr(p.words), name), false);
    call(r);
    r.ScopeMarkerEnd(false);
}

const PreparedDraw* NextPrepared(const Packet& p) {
    DrawPreparationInterface* prep = p.submission->prep;
    return prep ? prep->NextDraw() : nullptr;
}

template <bool indexed, u32 offset_word>
void DirectDraw(Liverpool& lp, Packet& p, std::string_view name) {
    // Each direct draw takes one prepared entry, in packet order. Indirect draws and dispatches
    // take none, so adding or leaving out a call here would pair later draws with the wrong entry.
    const PreparedDraw* prepared = NextPrepared(p);
    if (!lp.rasterizer) {
        return;
    }
    // Word 0 is the header and never an offset, which lets 0 stand for "no offset word" in the
    // template argument.
    const u32 index_offset = offset_word ? p.words[offset_word] : 0;
    Labelled(lp, p, name, [&](RasterizerInterface& r) { r.Draw(indexed, index_offset, prepared); });
}

void DrawIndex2(Liverpool& lp, Packet& p) {
    DirectDraw<true, 0>(lp, p, "DrawIndex2");
}
void DrawIndexAuto(Liverpool& lp, Packet& p) {
    DirectDraw<false, 0>(lp, p, "DrawIndexAuto");
}
void DrawIndexOffset2(Liverpool& lp, Packet& p) {
    DirectDraw<true, 2>(lp, p, "DrawIndexOffset2");
}

// Describes where one indirect opcode keeps its operands, so that a single template serves all
// six. Word numbers count from the header, hence 0 is free to mean "absent".
struct IndirectForm {
    bool indexed;
    u32 stride;       // a fixed stride, or 0 to read it from stride_word
    u32 stride_word;  // word holding the stride
    u32 max_word;     // word holding the maximum count, or 0 for one draw
    u32 count_word;   // first word of the count address, or 0 for none
    u32 count_enable; // bit of word 4 that enables the count address, or 0
    const char* name;
};

template <const IndirectForm& form>
void IndirectDraw(Liverpool& lp, Packet& p) {
    // Done even without a rasterizer, as it is register state that later packets may depend on.
    // Dirty tracking works in blocks of 32 registers: 0xA29E is 41630, which falls in block 1300.
    // Without the mark the draw pipe would keep the old size.
    if (form.indexed) {
        lp.regs.reg_array[0xA29E] = lp.index_buffer_size; // VGT_DMA_MAX_SIZE
        lp.reg_dirty.MarkBlock(0xA29E / 32);              // the draw pipe's copy follows it
    }
    if (!lp.rasterizer) {
        return;
    }
    const u32 stride = form.stride ? form.stride : p.words[form.stride_word];
    const u32 max_count = form.max_word ? p.words[form.max_word] : 1;
    u64 count_address = 0;
    // A form with no enable bit uses its count address unconditionally. With one, the address
    // stays 0 while the bit in word 4 is clear.
    if (form.count_word && (!form.count_enable || (p.words[4] & form.count_enable))) {
        count_address = p.Address(form.count_word, 0xFFFFFFFF);
    }
    // The offset is relative to the base left by SetBase, so that packet has to come earlier in
    // the stream.
    const u32 offset = p.words[1];
    // Only the low 16 bits of words 2 and 3 are used; the upper halves are dropped.
    const u16 base_vertex = u16(p.words[2]);
    const u16 start_instance = u16(p.words[3]);
    Labelled(lp, p, form.name, [&](RasterizerInterface& r) {
        r.DrawIndirect(form.indexed, lp.indirect_args_base, offset, stride, max_count,
                       count_address, base_vertex, start_instance);
    });
}

void DispatchDirect(Liverpool& lp, Packet& p) {
    // current_queue can be negative, and std::max then selects queue 0. The dimensions are stored
    // whether or not the dispatch runs, so the compute state matches the packet in both cases.
    ComputeProgram& cs = lp.gpu_queues[std::max(lp.current_queue.load(), 0)].compute_program;
    cs.dispatch_initiator = p.words[4];
    cs.dim_x = p.words[1];
    cs.dim_y = p.words[2];
    cs.dim_z = p.words[3];
    // Bit 0 of the initiator decides whether anything is dispatched.
    if (lp.rasterizer && (cs.dispatch_initiator & 1)) {
        Labelled(lp, p, "DispatchDirect", [](RasterizerInterface& r) { r.DispatchDirect(); });
    }
}

void DispatchIndirect(Liverpool& lp, Packet& p) {
    const ComputeProgram& cs = lp.gpu_queues[std::max(lp.current_queue.load(), 0)].compute_program;
    // Tests the initiator already held in the compute state, not a word of this packet, so what an
    // earlier packet stored decides here.
    if (lp.rasterizer && (cs.dispatch_initiator & 1)) {
        const u32 offset = p.words[1];
        Labelled(lp, p, "DispatchIndirect", [&](RasterizerInterface& r) {
            // 12 bytes are the three dword dimensions of one dispatch.
            r.DispatchIndirect(lp.indirect_args_base, offset, 12);
        });
    }
}

void SetBase(Liverpool& lp, Packet& p) {
    const auto* cmd = reinterpret_cast<const PM4CmdSetBase*>(p.words);
    // Base index 1 is the one kind handled; the address becomes the base for the indirect draws
    // and dispatches that follow.
    ASSERT(cmd->base_index == 1);
    lp.indirect_args_base = cmd->Address();
}

void IndexBufferSize(Liverpool& lp, Packet& p) {
    lp.index_buffer_size = p.words[1];
}

// A type-3 header with opcode 0x10, which OpcodeTable gives to Nop, and a count field of 0, so a
// single word follows it.
constexpr u32 NopHintHeader = 0xC0001000;

// The word `index` words after the header, when the buffer holds it.
bool WordAt(const Packet& p, std::size_t index, u32& value) {
    // `remaining` includes the header, so an index equal to it is already one past the end.
    if (index >= p.remaining) {
        return false;
    }
    value = p.words[index];
    return true;
}

// Looks past the current packet for a NOP that carries the surface extent in its one body word.
// Both reads are bounded by the buffer, and the second happens only when the first word is the
// expected header. The walk later reaches that NOP by itself, and Nop ignores it because its count
// is 0.
u32 HintedExtent(const Packet& p, std::size_t hint_word, const char* what) {
    u32 hint = 0;
    u32 extent = 0;
    const bool present =
        WordAt(p, hint_word, hint) && hint == NopHintHeader && WordAt(p, hint_word + 1, extent);
    ASSERT_MSG(present, "NOP hint is missing in {} setup sequence", what);
    return extent;
}

void SetContextReg(Liverpool& lp, Packet& p) {
    const u32 offset = p.words[1] & 0xFFFF;
    const u32 count = p.Count();
    if (offset == 0x010) {
        // Only a packet with count 8 is followed by the hint, at word 22 from its header. Any
        // other count clears the extent, so that one from an earlier depth buffer is not kept.
        lp.db_extent = count == 8 ? HintedExtent(p, 22, "DB") : 0;
        return;
    }
    // Eight colour targets of 15 registers each start at 0x318, so the range ends before 0x390.
    if (offset < 0x318 || offset >= 0x318 + 15 * 8) {
        return;
    }
    // Offset 0x327 is 15 past the start, which gives target 1, register 0.
    const u32 target = (offset - 0x318) / 15;
    const u32 reg = (offset - 0x318) % 15;
    if (reg == 0) {
        // These counts are the ones followed directly by a hint. The header and count + 1 body
        // words precede it, so it sits at word count + 2: for count 11, word 13. Other counts
        // clear the extent.
        const bool hinted = count == 11 || count == 13 || count == 14;
        lp.cb_extents[target] = hinted ? HintedExtent(p, count + 2, "CB") : 0;
    } else if (reg == 7 && count == 4) {
        // Again the first word after the packet: count 4 makes six words, numbered 0 to 5.
        lp.cb_extents[target] = HintedExtent(p, 6, "CB");
    }
}

void SetShReg(Liverpool& lp, Packet& p) {
    // Feeds the compute side only, and for queue 0, the graphics queue. The register file itself
    // has been handled before this runs, by Ready or by ApplyRegisterRun.
    SetComputeBlock(lp.gpu_queues[0].compute_program, p.words, p.body);
}

// Gaps stay null and EventWrite turns them into an empty string. The 64 entries match the 6-bit
// type field, so the lookup needs no range test.
constexpr std::array<const char*, 64> EventTypeNames = [] {
    std::array<const char*, 64> names{};
    names[0x07] = "CacheFlushTs";
    names[0x0F] = "CsPartialFlush";
    names[0x10] = "VsPartialFlush";
    names[0x11] = "PsPartialFlush";
    names[0x14] = "CacheFlushAndInvTsEvent";
    names[0x16] = "CacheFlushAndInvEvent";
    names[0x1F] = "SoVgtStreamoutFlush";
    names[0x28] = "FlushAndInvDbMeta";
    names[0x2C] = "FlushAndInvCbMeta";
    names[0x2E] = "CsDone";
    names[0x2F] = "PsDone";
    names[0x39] = "PixelPipeStatDump";
    return names;
}();
// The index field is 4 bits wide and can exceed these eight names, so EventWrite tests it before
// the lookup.
constexpr std::array<const char*, 8> EventIndexNames = {"Other",
                                                        "ZpassDone",
                                                        "SamplePipelineStat",
                                                        "SampleStreamoutStatSx",
                                                        "CsVsPsPartialFlush",
                                                        "Reserved",
                                                        "EopEvent",
                                                        "EosEvent"};

constexpr u32 PixelPipeStatDump = 57;
constexpr u32 ZpassDone = 1;

void EventWrite(Liverpool& lp, Packet& p) {
    const u32 type = p.words[1] & 0x3F;
    const u32 index = (p.words[1] >> 8) & 0xF;
    const char* type_name = EventTypeNames[type] ? EventTypeNames[type] : "";
    const char* index_name = index < EventIndexNames.size() ? EventIndexNames[index] : "";
    LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}", type_name,
              index_name);
    // Only the occlusion dump has an effect here; other events end at the debug log.
    if (type != PixelPipeStatDump || index != ZpassDone) {
        return;
    }
    // The table asks for one body word only, since most events have no address. The dump also
    // reads words 2 and 3, so it tests the length itself.
    if (p.body < 3) {
        LOG_REFUSED("occlusion dump without an address (body of {} words); skipped", p.body);
        return;
    }
    const u64 address = p.Address(2, 0xFFFFFFFF);
    // Each render backend owns a 16-byte slot: 8 backends need 128 bytes in guest memory.
    const u64 bytes = u64(lp.render_backend_count) * 16;
    if (!lp.IsGuestRange(address, bytes)) {
        LOG_REFUSED("occlusion dump to {:#x} outside guest memory; skipped", address);
        return;
    }
    for (u32 rb = 0; rb < lp.render_backend_count; ++rb) {
        // Sets bit 63 in the stored copy and not in the counter. Only the first 8 bytes of each
        // slot are written; the rest keeps what the guest had there.
        const u64 value = lp.zpass_counter | 0x8000000000000000ull;
        std::memcpy(reinterpret_cast<void*>(address + rb * 16), &value, sizeof(value));
    }
    // Advances once per dump rather than by samples counted. The next dump is therefore 0x2FFFFFF
    // higher on every backend, whatever was drawn in between.
    lp.zpass_counter += 0x2FFFFFF;
}

void SetPredication(Liverpool&, Packet&) {
    // One warning for the whole run, however often the packet appears.
    static std::atomic_flag warned;
    if (!warned.test_and_set()) {
        LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
    }
}

constexpr std::array<const char*, 4> SourceSelectNames = {
    "BufferOffset", "VgtStrmoutBufferFilledSize", "SrcAddress", "None"};

void StrmoutBufferUpdate(Liverpool&, Packet& p) {
    const u32 w = p.words[1];
    LOG_WARNING("Render.Vulkan",
                "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, source_select = {}, "
                "buffer_select = {}",
                w & 1, SourceSelectNames[(w >> 1) & 3], (w >> 8) & 3);
}

void CopyData(Liverpool&, Packet& p) {
    const u32 w = p.words[1];
    LOG_WARNING("Render",
                "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, wr_confirm = "
                "{}, engine_sel = {}",
                w & 0xF, (w >> 8) & 0xF, (w >> 16) & 1, (w >> 20) & 1, w >> 30);
}

void GetLodStats(Liverpool&, Packet&) {
    LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
}

void IncrementDeCounter(Liverpool& lp, Packet&) {
    // StepConstantEngine compares this count with the constant engine's to decide which side is
    // ahead.
    ++lp.de_counter;
}

// Sets extra_skip for the walk instead of moving the buffer itself. With word 3 equal to 6 and a
// zero flag, the walk passes this packet and six more words. The table marks the opcode as
// draining, so writes queued in the draw pipe before it have run when the flag is read.
void CondExec(Liverpool& lp, Packet& p) {
    if (p.words[2] >= 0x10000000) {
        LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
    }
    const u64 address = p.Address(1, 0xFFFF) & ~u64(3);
    if (!lp.IsGuestRange(address, 1)) {
        LOG_REFUSED("IT_COND_EXEC flag at {:#x} outside guest memory; packets run", address);
        return;
    }
    // Loaded atomically because another thread may be writing the flag; one byte at the aligned
    // address is tested.
    const u8 flag = std::atomic_ref<u8>(*reinterpret_cast<u8*>(address)).load();
    if (flag == 0) {
        p.extra_skip = p.words[3] & 0x3FFF;
    }
}

void WriteData(Liverpool& lp, Packet& p) {
    const PM4CmdWriteData write{{p.words}};
    ASSERT((write.DstSel() == 2 || write.DstSel() == 5) && !write.WriteOneAddress());
    const u64 address = write.Address();
    // The control word and two address words precede the payload, so a body of 5 words writes 8
    // bytes. The table's minimum of 3 keeps the subtraction from wrapping.
    const u32 bytes = (p.body - 3) * 4;
    if (!lp.IsGuestRange(address, bytes)) {
        LOG_REFUSED("WRITE_DATA of {} bytes to {:#x} outside guest memory; skipped", bytes,
                    address);
        return;
    }
    if (!lp.rasterizer) {
        // The payload may land on the command buffer it came from.
        std::memmove(reinterpret_cast<void*>(address), write.Payload(), bytes);
        return;
    }
    PortWriteLog::NoteIntent(address, write.Payload(), bytes,
                             PortWriteLog::Source::WriteDataDecoded);
    const std::span<const u8> bytes_of_packet{reinterpret_cast<const u8*>(p.words),
                                              (p.body + 1) * sizeof(u32)};
    // RunWriteData does the store at its place in the draw pipe's order. The books are updated
    // only on a true answer, and after the call, so the position taken covers this packet.
    // PendingFenceValue can then answer waits on small payloads.
    if (lp.rasterizer->RunInOrder(RunWriteData, bytes_of_packet, DisabledBit::WritesInPlace)) {
        lp.NotePendingWrite(p.words, bytes);
        lp.rasterizer->NotePendingGpuWrite(address, bytes);
    }
}

std::span<const u8> Bytes(const Packet& p, u32 words) {
    return {reinterpret_cast<const u8*>(p.words), words * sizeof(u32)};
}

void EventWriteEop(Liverpool& lp, Packet& p) {
    const PM4CmdEventWriteEop eop{{p.words}};
    if (!lp.rasterizer) {
        // With no pipe to order it against, the fence is signalled at once; a guest waiting on it
        // would otherwise never go on.
        SignalEop(eop);
        return;
    }
    // Booked only when RunInOrder answers true, so that a wait later in this buffer can be
    // answered from the book before the fence is written.
    if (lp.rasterizer->RunInOrder(RunEventWriteEop, Bytes(p, eop.Words),
                                  DisabledBit::FencesInPlace)) {
        lp.NotePendingFences(eop);
    }
}

void EventWriteEos(Liverpool& lp, Packet& p) {
    const PM4CmdEventWriteEos eos{{p.words}};
    if (!lp.rasterizer) {
        return;
    }
    if (lp.rasterizer->RunInOrder(RunEventWriteEos, Bytes(p, eos.Words),
                                  DisabledBit::FencesInPlace)) {
        lp.NotePendingFences(eos);
    }
}

void DmaData(Liverpool& lp, Packet& p) {
    const PM4DmaData dma{{p.words}};
    // The range is tested last and here, at decode time, since RunDmaData goes straight to the
    // selection rules.
    if (dma.DstLow() == dma.IgnoredDestination || !lp.rasterizer || !lp.DmaInGuestMemory(p.words)) {
        return;
    }
    // Only the address range is noted, not a value, because a copy's result is unknown at decode
    // time. A GDS destination is left out as it changes no guest memory.
    if (lp.rasterizer->RunInOrder(RunDmaData, Bytes(p, dma.Words), DisabledBit::WritesInPlace) &&
        dma.DstIsMemory()) {
        lp.rasterizer->NotePendingGpuWrite(dma.DstAddress(), dma.NumBytes());
    }
}

// Declared ahead because the marker table below refers to it.
void SignalFlip(RasterizerInterface& r, std::span<const u8>);

struct NopMarker {
    u32 code;
    void (*act)(Liverpool&, const Packet&, std::string_view name);
};

std::string_view MarkerName(const Packet& p) {
    // The count gives 2 bytes of text per unit, limited to what the body really holds after the
    // code word. Count 9 with 10 body words gives min(18, 36) = 18 bytes. The body must have at
    // least one word or the subtraction wraps; Nop calls this with two or more.
    const std::size_t bytes = std::min<std::size_t>(2 * std::size_t(p.Count()), (p.body - 1) * 4);
    std::string_view name{reinterpret_cast<const char*>(p.words + 2), bytes};
    // Cut at the first NUL. When there is none, find returns npos and the whole text stays.
    return name.substr(0, name.find('\0'));
}

constexpr std::array<NopMarker, 4> NopMarkers = {{
    {0x68750001,
     [](Liverpool& lp, const Packet&, std::string_view name) {
         if (lp.markers_enabled && lp.rasterizer) {
             lp.rasterizer->ScopeMarkerBegin(name, true);
         }
     }},
    {0x68750002,
     [](Liverpool& lp, const Packet&, std::string_view) {
         if (lp.markers_enabled && lp.rasterizer) {
             lp.rasterizer->ScopeMarkerEnd(true);
         }
     }},
    {0x6875000E,
     [](Liverpool& lp, const Packet& p, std::string_view name) {
         // The colour follows the text directly, and this is the last word its four bytes touch.
         // For count 9 it takes bytes 18 to 21 after word 2, ending in word 7, so the body must
         // have at least 7 words.
         const std::size_t color_word = 2 + (2 * std::size_t(p.Count()) + 3) / 4;
         if (lp.markers_enabled && lp.rasterizer && color_word <= p.body) {
             u32 color = 0;
             // Copied bytewise, as an odd count puts the colour off a word boundary.
             std::memcpy(&color, reinterpret_cast<const u8*>(p.words + 2) + 2 * p.Count(), 4);
             lp.rasterizer->ScopedMarkerInsertColor(name, color, true);
         }
     }},
    {0x68750776,
     [](Liverpool& lp, const Packet& p, std::string_view) {
         if (!lp.rasterizer) {
             lp.SignalInterrupt(InterruptId::GfxFlip);
             return;
         }
         // Goes through the draw pipe so that the flip interrupt keeps its place behind earlier
         // packets. SignalFlip ignores its span, so the header alone is passed. Bit 42 is the one
         // named WritesInPlace.
         lp.rasterizer->RunInOrder(SignalFlip, {reinterpret_cast<const u8*>(p.words), 4},
                                   1ull << 42);
     }},
}};

void Nop(Liverpool& lp, Packet& p) {
    // A one-word NOP has room for no more than a code and is treated as padding or as an extent
    // hint.
    if (p.Count() == 0 || p.body < 1) {
        return;
    }
    // The codes differ, so at most one entry acts, and an unknown code passes silently.
    for (const NopMarker& marker : NopMarkers) {
        if (marker.code == p.words[1]) {
            marker.act(lp, p, p.body >= 2 ? MarkerName(p) : std::string_view{});
        }
    }
}

// The action of a packet that may suspend the queue: a program the walk
// steps once per visit until it is done.
using Waiter = Liverpool::Task (*)(Liverpool&, const Packet&);

struct OpcodeEntry {
    Handler handler = nullptr; // runs at once; or
    Waiter wait = nullptr;     // may suspend; both null: not a graphics-queue opcode
    u8 min_body = 0;           // words the action reads past the header
    bool drains = true;        // waits for the draw pipe's consumer first

    bool Known() const { return handler || wait; }
};

Liverpool::Task WaitMemSemaphore(Liverpool& lp, const Packet& p) {
    return MemSemaphore<QueueKind::Graphics>(lp, p.words, 0);
}

// Declared here for the table and defined further down, after the measuring code it uses.
Liverpool::Task WaitRegMem(Liverpool& lp, const Packet& p);

Liverpool::Task RewindWhen(Liverpool& lp, const u32* w) {
    if (!lp.rasterizer) {
        co_return;
    }
    // Bit 31 of the packet's own word releases the wait. It is loaded afresh at each visit because
    // the guest sets it in the command buffer while the queue is suspended.
    while (!(std::atomic_ref<const u32>(w[1]).load() & (1u << 31))) {
        co_await std::suspend_always{};
    }
}

Liverpool::Task Rewind(Liverpool& lp, const Packet& p) {
    // Hands over the pointer to the words, so the suspended task depends on the command buffer and
    // not on the Packet.
    return RewindWhen(lp, p.words);
}

// A constant engine that makes no step forward suspends this task instead
// of spinning the worker. `until_ahead`: only while it is not ahead of the
// draw engine's counter.
Liverpool::Task StepConstantEngine(Liverpool& lp, std::optional<Liverpool::Task>& ce,
                                   bool until_ahead) {
    // With until_ahead and both counters at 2, the engine is stepped until its counter reaches 3
    // or it is done. Without it the engine runs to its end.
    while (ce && (!until_ahead || lp.ce_counter <= lp.de_counter) && !ce->Done()) {
        const u32 before = lp.ce_counter;
        // An unfinished step that still raised the counter counts as progress, and the loop goes
        // on without suspending.
        if (!ce->Step() && lp.ce_counter == before) {
            co_await std::suspend_always{};
        }
    }
}

Liverpool::Task WaitOnCeCounter(Liverpool& lp, const Packet& p) {
    return StepConstantEngine(lp, p.submission->ce_task, true);
}

Liverpool::Task IndirectBuffer(Liverpool& lp, const Packet& p) {
    const IndirectTarget target{p.words};
    const u32 depth = p.submission->depth;
    // Two separate bounds: one on how deep buffers nest, one on how many a top-level submission
    // starts in all. The second stops a buffer that keeps calling others without nesting deeply. A
    // refused call returns a finished task, so the walk goes on with the next packet.
    if (depth + 1 >= Liverpool::MaxIndirectDepth ||
        lp.nested_started >= Liverpool::MaxIndirectPerSubmission) {
        LOG_REFUSED("INDIRECT_BUFFER at {:#x} beyond the nesting bound (depth {}, {} "
                    "started); skipped",
                    target.address, depth + 1, lp.nested_started);
        return Finished();
    }
    if (!InGuestMemory<QueueKind::Graphics>(lp, target)) {
        return Finished();
    }
    ++lp.nested_started;
    // Sequence -1 marks the buffer as nested: it gets no prepared draws, and it neither publishes
    // nor retires the submission. The empty span means it brings no constant engine program.
    return RunNested(lp.nested_depth, depth, lp.ProcessGraphics(target.Words(), {}, -1));
}

// The fixed strides are one argument record: four dwords for a plain draw, five for an indexed
// one.
constexpr IndirectForm DrawIndirectForm{false, 16, 0, 0, 0, 0, "DrawIndirect"};
constexpr IndirectForm DrawIndexIndirectForm{true, 20, 0, 0, 0, 0, "DrawIndexIndirect"};
// Stride 0 sends IndirectDraw to word 5 for it, and the maximum count is in word 4.
constexpr IndirectForm DrawIndirectMultiForm{false, 0, 5, 4, 0, 0, "DrawIndirectMulti"};
constexpr IndirectForm DrawIndexIndirectMultiForm{true, 0, 5, 4, 0, 0, "DrawIndexIndirectMulti"};
// The count address takes words 6 and 7, which moves the stride to word 8 and the maximum to word
// 5.
constexpr IndirectForm DrawIndirectCountMultiForm{false, 0, 8, 5, 6, 0, "DrawIndirectCountMulti"};
constexpr IndirectForm DrawIndexIndirectCountMultiForm{
    true, 0, 8, 5, 6, 1u << 30, "DrawIndexIndirectCountMulti"};

// Built at compile time and indexed by the 8-bit opcode, so no lookup can fall outside. Entries
// not set here have neither action and are treated as unknown. Each minimum body must cover the
// highest word its action reads without testing: the count forms read word 8 and ask for 8.
constexpr std::array<OpcodeEntry, 256> OpcodeTable = [] {
    std::array<OpcodeEntry, 256> t{};
    const auto set = [&t](u32 op, Handler h, u8 min_body, bool drains) {
        t[op] = {h, nullptr, min_body, drains};
    };
    // For opcodes whose action needs no finished GPU work, or which pass through the draw pipe in
    // order themselves.
    const auto quiet = [&](u32 op, Handler h, u8 min_body) { set(op, h, min_body, false); };
    const auto suspends = [&t](u32 op, Waiter w, u8 min_body, bool drains) {
        t[op] = {nullptr, w, min_body, drains};
    };
    quiet(0x10, Nop, 0);
    quiet(0x11, SetBase, 3);
    quiet(0x12, Nothing, 0);
    quiet(0x13, IndexBufferSize, 1);
    quiet(0x15, DispatchDirect, 4);
    quiet(0x16, DispatchIndirect, 1);
    quiet(0x20, SetPredication, 0);
    set(0x22, CondExec, 3, true);
    quiet(0x24, IndirectDraw<DrawIndirectForm>, 3);
    quiet(0x25, IndirectDraw<DrawIndexIndirectForm>, 3);
    quiet(0x26, Nothing, 0);
    quiet(0x27, DrawIndex2, 5);
    quiet(0x28, Nothing, 0);
    quiet(0x2A, Nothing, 0);
    quiet(0x2C, IndirectDraw<DrawIndirectMultiForm>, 5);
    quiet(0x2D, DrawIndexAuto, 2);
    quiet(0x2F, Nothing, 0);
    set(0x34, StrmoutBufferUpdate, 1, true);
    quiet(0x35, DrawIndexOffset2, 4);
    quiet(0x37, WriteData, 3);
    quiet(0x38, IndirectDraw<DrawIndexIndirectMultiForm>, 5);
    suspends(0x39, WaitMemSemaphore, 2, true);
    // Not marked as draining because WaitRegMemAt drains by itself, and only when the condition
    // does not hold yet. Draining up front would stall on waits that are already met.
    suspends(0x3C, WaitRegMem, 5, false);
    // Needs no drain of its own: each packet inside the nested buffer follows its own entry.
    suspends(0x3F, IndirectBuffer, 3, false);
    set(0x40, CopyData, 1, true);
    quiet(0x42, Nothing, 0);
    quiet(0x46, EventWrite, 1);
    quiet(0x47, EventWriteEop, 5);
    quiet(0x48, EventWriteEos, 4);
    quiet(0x50, DmaData, 6);
    quiet(0x58, Nothing, 0);
    suspends(0x59, Rewind, 1, true);
    quiet(0x68, Nothing, 0);
    quiet(0x69, SetContextReg, 1);
    quiet(0x76, SetShReg, 1);
    quiet(0x79, Nothing, 0);
    quiet(0x85, IncrementDeCounter, 0);
    suspends(0x86, WaitOnCeCounter, 0, false);
    set(0x8E, GetLodStats, 0, true);
    set(0x9C, IndirectDraw<DrawIndirectCountMultiForm>, 8, true);
    quiet(0x9D, IndirectDraw<DrawIndexIndirectCountMultiForm>, 8);
    return t;
}();

void SignalFlip(RasterizerInterface& r, std::span<const u8>) {
    // Fences deferred behind host copies go out first, so the guest does not see the flip before
    // the fences that precede it.
    r.WaitDeferredSignals();
    Liverpool::SignalInterrupt(InterruptId::GfxFlip);
}

// A measured graphics memory wait (TARVEX_FRAME_STATS).
struct WaitMeasure {
    bool on = false;
    bool fence = false;
    bool gpu_write = false;
    bool drained = false;
    u64 drain_met = 0;
    u64 drain_not_met = 0;
    Clock::time_point start{};
    Clock::time_point first_drain{};

    // Measured only when it is a memory wait that does not hold at once.
    void Begin(const Liverpool& lp, const PM4CmdWaitRegMem& wait, u32 value,
               Clock::time_point now) {
        // An inactive measurement leaves `on` false, which turns Drained and Finish into no-ops.
        if (!FrameStats() || !wait.Memory() || wait.TestValue(value)) {
            return;
        }
        u32 pending = 0;
        on = true;
        start = now;
        // Records only that a queued write covers the address. The value is not compared, so this
        // counts waits which the shortcut could not answer.
        fence = lp.PendingFenceValue(wait.MemAddress(), pending);
        gpu_write = lp.rasterizer && lp.rasterizer->PendingWriteOverlaps(wait.MemAddress(), 4);
    }
    void Drained(bool met) {
        // Only the first drain is kept; after_drain_ms then shows how long the wait lasted beyond
        // it.
        if (on && !drained) {
            drained = true;
            first_drain = Clock::now();
            (met ? drain_met : drain_not_met) = 1;
        }
    }
    double Ms(Clock::time_point from, Clock::time_point to) const {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }
    void Finish(u64 address) const {
        if (!on) {
            return;
        }
        const auto now = Clock::now();
        // The first wait on an address creates its note, zeroed. The booleans below add 0 or 1.
        WaitNote& note = WaitNotes()[address];
        ++note.waits;
        note.fence_hits += fence;
        note.gpu_write_hits += gpu_write;
        note.drain_met += drain_met;
        note.drain_not_met += drain_not_met;
        note.total_ms += Ms(start, now);
        if (drained) {
            note.after_drain_ms += Ms(first_drain, now);
        }
        // Reports are driven from here, so a window is printed when a measured wait ends and not
        // by a timer.
        PrintWaitNotes();
    }
};

// One nanosecond over 2 s, the same limit StallReport uses.
constexpr u32 WaitReportNs = 2'000'000'001;

void ReportUnmet(const PM4CmdWaitRegMem& wait, u32 value) {
    std::printf(
        "Liverpool: GFX WaitRegMem unmet for 2 s: %s %#llx, function "
        "%u, ref %#x, mask %#x, value %#x\n",
        wait.Memory() ? "address" : "register",
        static_cast<unsigned long long>(wait.Memory() ? wait.MemAddress() : wait.RegIndex()),
        wait.Function(), wait.Reference(), wait.Mask(), value);
    std::fflush(stdout);
}

// A fence the draw pipe will write answers the wait without waiting.
bool PendingFenceAnswers(const Liverpool& lp, const PM4CmdWaitRegMem& wait) {
    u32 pending = 0;
    // The queued value must pass the wait's own test; any other value leads to a real wait. Later
    // packets that go through the pipe run behind that fence, so going on early keeps their order.
    // The mask bit turns the shortcut off.
    return wait.Memory() && !(DisabledOptimizations() & DisabledBit::FenceShortcut) &&
           lp.PendingFenceValue(wait.MemAddress(), pending) && wait.TestValue(pending);
}

// While the draw pipe is busy it is drained rather than the queue suspended.
Liverpool::Task WaitRegMemAt(Liverpool& lp, const u32* w) {
    const PM4CmdWaitRegMem wait{{w}};
    const u32* polled = WaitRegMemTarget<QueueKind::Graphics>(lp, wait);
    // Without a target to poll the wait is given up, so the queue goes on instead of hanging.
    if (!polled || PendingFenceAnswers(lp, wait)) {
        co_return;
    }
    const auto read = [polled, &wait] { return ReadWaitTarget<QueueKind::Graphics>(polled, wait); };
    const auto start = Clock::now();
    WaitMeasure measure;
    std::optional<u32> value = read();
    // An empty value means the target could not be read. The wait then ends, here and in the loop
    // condition below.
    if (!value) {
        co_return;
    }
    measure.Begin(lp, wait, *value, start);
    bool reported = false;
    while (value && !wait.TestValue(*value)) {
        // The awaited write may itself sit in the draw pipe, so the pipe is emptied and the value
        // read again before suspending is considered. The queue suspends only once the pipe is
        // idle and the condition still fails.
        if (lp.rasterizer && lp.rasterizer->DrawPipeBusy()) {
            lp.rasterizer->DrainDrawPipe(60, 1386, "ProcessGraphics");
            value = read();
            measure.Drained(value && wait.TestValue(*value));
            continue;
        }
        // Reported once per wait, which carries on afterwards. Time spent draining counts, as the
        // start was taken before the first read.
        if (!reported && Clock::now() - start >= std::chrono::nanoseconds(WaitReportNs)) {
            ReportUnmet(wait, *value);
            reported = true;
        }
        // Gives the other queues a turn; one of them may make the write this wait needs.
        co_await std::suspend_always{};
        value = read();
    }
    measure.Finish(wait.MemAddress());
}

Liverpool::Task WaitRegMem(Liverpool& lp, const Packet& p) {
    return WaitRegMemAt(lp, p.words);
}

[[gnu::cold, gnu::noinline]] void ReportBadHeader(std::span<const u32> dcb, std::size_t total) {
    static std::atomic<u32> bad_headers{0};
    const PM4Header header{dcb[0]};
    // The limit of 16 is shared by all buffers, so a stream of bad data cannot flood the log.
    if (bad_headers.fetch_add(1) < 16) {
        LOG_WARNING("Render.Vulkan",
                    "PM4 type {} header {:#010x} at word {} of {} (skipping rest of "
                    "buffer)",
                    header.Type(), header.raw, total - dcb.size(), dcb.size());
    }
}

[[gnu::cold, gnu::noinline]] void ReportShortBody(u32 opcode, u32 body, u32 min_body) {
    LOG_REFUSED("PM4 opcode {:#x} with {} body words, needs {}; skipped", opcode, body, min_body);
}

// The length of the type-3 packet at the front of the buffer, or 0 when the
// walk cannot go on (logged).
[[gnu::always_inline]] inline u32 WalkableLength(PM4Header header, std::span<const u32> dcb,
                                                 std::size_t total) {
    // The walk has already passed type 2 words. For other types no length is known here, so the
    // rest of the buffer is given up.
    if (header.Type() != 3) [[unlikely]] {
        ReportBadHeader(dcb, total);
        return 0;
    }
    const u32 length = header.type3.NumWords();
    if (length > dcb.size()) [[unlikely]] {
        NextPacket(dcb, length); // logs the overrun
        return 0;
    }
    return length;
}

// Applies the packet's register side and readies its action: null when the
// packet is refused (logged).
[[gnu::always_inline]] inline const OpcodeEntry* Ready(Liverpool& lp, const Packet& p) {
    const PM4Header header{p.words[0]};
    const u32 opcode = header.type3.opcode;
    const OpcodeEntry& entry = OpcodeTable[opcode];
    // Runs before the action, so a draw or dispatch sees the registers as they stand at its place
    // in the stream. It also extends the running hash, and it does so before the length test
    // below.
    Liverpool::ApplyGraphicsRegisterPacket(lp.regs, reinterpret_cast<const PM4Header*>(p.words),
                                           lp.reg_hash, &lp.reg_dirty);
    if (!entry.Known()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", opcode, p.body);
    }
    // Comes before the action because these opcodes read memory or state that queued draws and
    // fences may still change.
    if (lp.rasterizer && entry.drains) {
        lp.rasterizer->DrainDrawPipe(opcode, 847, "ProcessGraphics");
        lp.rasterizer->WaitDeferredSignals();
    }
    if (p.body < entry.min_body) [[unlikely]] {
        ReportShortBody(opcode, p.body, entry.min_body);
        // Null skips only the action; the walk still steps over the packet by its length.
        return nullptr;
    }
    return &entry;
}

// Where a SET_*_REG packet writes, or null for other opcodes.
[[gnu::always_inline]] inline const RegisterPacket::SetTarget* RegisterSetTarget(u32 opcode) {
    switch (PM4ItOpcode(opcode)) {
    case PM4ItOpcode::SetConfigReg:
        return &RegisterPacket::ConfigTarget;
    case PM4ItOpcode::SetContextReg:
        return &RegisterPacket::ContextTarget;
    case PM4ItOpcode::SetShReg:
        return &RegisterPacket::ShTarget;
    case PM4ItOpcode::SetUconfigReg:
        return &RegisterPacket::UconfigTarget;
    default:
        return nullptr;
    }
}

// A run of SET_*_REG packets, the bulk of most buffers, in one loop with the
// same effect as the walk's packet by packet: the register file, the running
// hash and each opcode's action (none of them drains or suspends). The hash
// stays in a register from packet to packet; it is stored after each one.
// Stops before a packet of another kind, one that does not fit or is too
// short for its action, and when host commands are pending; the walk takes
// over there. The caller has served host commands and the split check for
// the first packet. Returns the words left.
std::span<const u32> ApplyRegisterRun(Liverpool& lp, std::span<const u32> dcb,
                                      Submission& submission) {
    u64 hash = lp.reg_hash;
    for (bool first = true; !dcb.empty(); first = false) {
        const PM4Header header{dcb[0]};
        const RegisterPacket::SetTarget* target = RegisterSetTarget(header.type3.opcode);
        const u32 body = header.type3.BodyWords();
        const OpcodeEntry& entry = OpcodeTable[header.type3.opcode];
        // All tests come before anything is applied, so a packet refused here reaches the walk
        // untouched and is not hashed twice.
        if (header.Type() != 3 || !target || body + 1 > dcb.size() || body < entry.min_body) {
            break;
        }
        // The walk has done both steps for the first packet; they are repeated here so that a long
        // run does not hold up host commands or the splitting of long submissions.
        if (!first) {
            if (lp.pending_commands.load(std::memory_order_relaxed)) {
                break;
            }
            if (lp.rasterizer) {
                lp.rasterizer->SplitLongSubmission();
            }
        }
        const u32* words = dcb.data();
        // Compute shader registers belong to the queue's compute program, which SetShReg fills, so
        // they must not land in the graphics register file. They still enter the hash below.
        if (target != &RegisterPacket::ShTarget ||
            !RegisterPacket::IsComputeShOffset(words, body)) {
            RegisterPacket::SetRegs(lp.regs, &lp.reg_dirty, words, body, *target);
        }
        hash = RegisterPacket::HashWords(hash, words, body + 1);
        lp.reg_hash = hash;
        Packet p{words, body, dcb.size(), &submission};
        // Called without a null test: the four SET opcodes all have a handler in OpcodeTable. Any
        // opcode added to RegisterSetTarget needs one too.
        entry.handler(lp, p);
        dcb = dcb.subspan(body + 1);
    }
    // When nothing was applied this is the caller's own span, which is how the walk tells that it
    // must handle the packet itself.
    return dcb;
}

DrawPreparationInterface* BeginSubmission(Liverpool& lp, std::span<const u32> dcb, s64 sequence,
                                          u32 depth) {
    DrawPreparationInterface* prep = nullptr;
    // Only a top-level submission with a rasterizer gets a preparer, and null is returned
    // otherwise. The preparer starts from the registers and hash as they are before the first
    // packet.
    if (sequence != -1 && lp.rasterizer && (prep = lp.rasterizer->DrawPreparation())) {
        prep->BeginSubmission(u64(sequence), lp.regs, lp.reg_hash);
    }
    NoteDcbStats(dcb, depth);
    lp.de_counter = 0;
    lp.ce_counter = 0;
    return prep;
}

} // namespace

Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                           s64 sequence) {
    // Kept locally because nested buffers change nested_depth while this walk is suspended.
    const u32 depth = nested_depth;
    if (depth == 0) {
        // The count of started buffers covers one whole top-level submission, so only depth 0
        // resets it.
        nested_started = 0;
    }
    Submission submission{BeginSubmission(*this, dcb, sequence, depth), depth, {}};
    std::optional<Task>& ce_task = submission.ce_task;
    if (!ccb.empty()) {
        ce_task.emplace(ProcessCeUpdate(ccb));
        // Gives the constant engine a first step before the draw engine reads any packet; later
        // steps come from WaitOnCeCounter and from the end of the walk.
        ce_task->Step();
    }
    const std::size_t total = dcb.size();
    while (!dcb.empty()) {
        // A relaxed load is enough for a poll made at every packet: a command missed now is seen
        // at the next one.
        if (pending_commands.load(std::memory_order_relaxed)) {
            ProcessCommands();
        }
        if (rasterizer) {
            rasterizer->SplitLongSubmission();
        }
        const PM4Header header{dcb[0]};
        // Type 2 is a single filler word with no body, so it has to be passed before a length is
        // taken from the header.
        if (header.Type() == 2) {
            dcb = dcb.subspan(1);
            continue;
        }
        if (RegisterSetTarget(header.type3.opcode)) {
            // Comparing the data pointers shows whether the run took anything. If it did not, the
            // packet falls through to the general path, which handles or refuses it; continuing
            // here would loop forever on the same packet.
            if (const auto rest = ApplyRegisterRun(*this, dcb, submission);
                rest.data() != dcb.data()) {
                dcb = rest;
                continue;
            }
        }
        const u32 length = WalkableLength(header, dcb, total);
        if (length == 0) {
            // Ends the packet loop only; the constant engine and the closing steps below still
            // run.
            break;
        }
        Packet p{dcb.data(), header.type3.BodyWords(), dcb.size(), &submission};
        if (const OpcodeEntry* entry = Ready(*this, p); entry && entry->handler) {
            entry->handler(*this, p);
        } else if (entry) {
            // Steps the wait once per visit of the queue until it is done. The wait may refer to
            // the packet, which lives in this coroutine's frame and so survives each suspension.
            for (Task step = entry->wait(*this, p); !step.Step();) {
                co_await std::suspend_always{};
            }
        }
        // The packet itself is known to fit; only a skip can overrun.
        dcb = p.extra_skip ? NextPacket(dcb, std::size_t(length) + p.extra_skip)
                           : dcb.subspan(length);
    }
    // Runs what is left of the constant engine's program, without regard to the counters, before
    // the submission counts as complete.
    if (ce_task) {
        for (Task step = StepConstantEngine(*this, ce_task, false); !step.Step();) {
            co_await std::suspend_always{};
        }
        ce_task.reset();
    }
    // Nested buffers pass -1 and skip this, so a submission is published and retired once, by its
    // outermost buffer.
    if (sequence != -1 && rasterizer) {
        rasterizer->PublishCompletedWork();
        rasterizer->RetireSubmission();
    }
    if (submission.prep) {
        submission.prep->EndSubmission();
    }
    // Noted at depth 0 only, since a nested buffer's end is not the end of the submission.
    if (depth == 0) {
        NoteSubmissionEnd();
    }
}

} // namespace AmdGpu
