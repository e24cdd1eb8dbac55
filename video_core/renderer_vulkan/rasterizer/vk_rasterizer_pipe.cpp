// The rasterizer's side of the draw pipe: packets posted on the command
// processor's thread and replayed on the draw-recording thread against its
// own register copy, in-order callbacks, drains, submission retirement and
// the wait-or-skip rule for pipelines still being built.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/assert.h"
#include "host/switch_rules.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/fault_recovery.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe_packet.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

using namespace DrawPacket;

// Offset in register words, not bytes, from a colour target's base register to its info register.
constexpr u32 CbColorInfoOffset = 4;
// Smallest width and height, in pixels, at which a target is worth waiting for in
// TargetsVisibleSceneAttachment.
constexpr u32 VisibleExtent = 256;
// Limits the printed lines for each kind of mismatch. The counters themselves go on past it.
constexpr u32 MaxReports = 32;

// Each of these bits, when set in DisabledOptimizations(), turns one posted path off and sends its
// work the direct way. NoPipeCallbacksBit also covers pass draws, which PostedDraw then declines.
constexpr u64 NoConstantRingBit = u64{1} << 36;
constexpr u64 NoPipeCallbacksBit = u64{1} << 42;
constexpr u64 NoPostedDispatchBit = u64{1} << 40;
constexpr u64 NoPostedIndirectBit = u64{1} << 46;

// Read once, on first use, so later changes to the environment have no effect. Zero turns
// verification off; a value N makes PostDraw attach a full register copy whenever the packet count
// is a multiple of N.
u32 VerifyInterval() {
    static const u32 interval = [] {
        return u32(Host::NumberSwitch("TARVEX_PIPE_VERIFY", std::getenv("TARVEX_PIPE_VERIFY")));
    }();
    return interval;
}

// Waiting is the default for draws into visible targets; only the exact value "skip" makes
// ResolvePendingGraphics drop them without waiting.
bool SkipPendingDraws() {
    static const bool skip = [] {
        const char* value = std::getenv("TARVEX_PENDING_DRAWS");
        return value != nullptr && std::string_view{value} == "skip";
    }();
    return skip;
}

// The walker over the packet's user data, under a recovery point: false
// when it faulted.
bool RunWalkerGuarded(Shader::PersistentSrtInfo::Walker walker, u32* buffer) {
    // Both arguments are the same buffer: the walker finds the user data at its start and leaves
    // the flattened tables in the same storage.
    auto walk = [&] { walker(buffer, buffer); };
    return Bridge::RunRecoverable(walk);
}

// These count mismatches found, not lines printed: fetch_add runs for every mismatch, and only the
// first 32 results pass the comparison with MaxReports. VerificationCounts hands the totals out.
std::atomic<u32> table_reports{0};
std::atomic<u32> register_reports{0};
std::atomic<u64> verified_packets{0};

// Compares a stage's flat buffer with a fresh walk of its user data.
void VerifyStage(const Shader::Info& info, std::span<const u32> user_data,
                 std::span<const u32> flat) {
    const auto walker = info.srt_info.walker_code;
    if (walker == nullptr || flat.empty() || user_data.empty()) {
        return;
    }
    std::vector<u32> fresh(std::max<std::size_t>(flat.size(), 16), 0);
    std::copy_n(user_data.begin(), std::min(flat.size(), user_data.size()), fresh.begin());
    if (!RunWalkerGuarded(walker, fresh.data())) {
        // A walk that faulted leaves a partly filled buffer, so comparing it would report
        // differences that mean nothing.
        return;
    }
    u32 differing = 0;
    u32 first = 0;
    for (u32 i = 0; i < flat.size(); ++i) {
        // The increment runs only for words that differ, so the same test counts them and catches
        // the index of the first one.
        if (flat[i] != fresh[i] && differing++ == 0) {
            first = i;
        }
    }
    if (differing != 0 && table_reports.fetch_add(1) < MaxReports) {
        std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread "
                    "read them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                    static_cast<unsigned long long>(info.pgm_hash), differing, u32(flat.size()),
                    first, flat[first], fresh[first], u32(user_data.size()));
        std::fflush(stdout);
    }
}

// Checks the recording side's registers, built up from dirty blocks, against the full copy in the
// packet. A register changed without its dirty bit being set shows up here. At most one word is
// reported per 32-word block.
void VerifyRegisters(const AmdGpu::Regs& mine, const u32* copy) {
    for (u32 block = 0; block < AmdGpu::NumRegBlocks; ++block) {
        const u32* have = &mine.reg_array[block * 32];
        const u32* want = copy + block * 32;
        if (std::memcmp(have, want, 32 * sizeof(u32)) == 0) {
            continue;
        }
        u32 i = 0;
        // The loop needs no bound, since memcmp has just found a difference in this block. A
        // difference at word 5 of block 2 is reported as word 2 * 32 + 5 = 69, or 0x45.
        while (have[i] == want[i]) {
            ++i;
        }
        if (register_reports.fetch_add(1) < MaxReports) {
            std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n",
                        block * 32 + i, have[i], want[i]);
            std::fflush(stdout);
        }
    }
}

std::atomic_flag warned_oversize;

} // namespace

// Tells the two sides apart: ReplayPacket sets it on the recording thread, where it stays set
// between packets, while on other threads it is null and the extents come from the command
// processor's live state.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
// Points into the packet being replayed, so it is set only around the recording of a dispatch and
// is null otherwise.
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

Rasterizer::PipeVerification Rasterizer::VerificationCounts() {
    return {verified_packets.load(), table_reports.load(), register_reports.load()};
}

bool Rasterizer::HasDrawPipe() const {
    return draw_pipe != nullptr;
}

// Produced and consumed are compared with each other to tell how far recording has come; without a
// pipe both are 0, which reads as nothing outstanding.
u64 Rasterizer::DrawPipeProduced() const {
    return draw_pipe ? draw_pipe->Produced() : 0;
}

u64 Rasterizer::DrawPipeConsumed() const {
    return draw_pipe ? draw_pipe->Consumed() : 0;
}

bool Rasterizer::DrawPipeBusy() const {
    return draw_pipe != nullptr && !draw_pipe->Idle();
}

// On the recording side the live extents may already belong to a later draw, so the ones that
// travelled in the packet head are used. Entries 0 to 7 are the colour targets and entry 8 is
// depth.
AmdGpu::CbDbExtent Rasterizer::CurrentColorExtent(u32 slot) const {
    return stage_regs != nullptr ? stage_b_extents[slot] : liverpool->cb_extents[slot];
}

AmdGpu::CbDbExtent Rasterizer::CurrentDepthExtent() const {
    return stage_regs != nullptr ? stage_b_extents[8] : liverpool->db_extent;
}

// The pipe is created last because its handler, RunDrawPacket, uses the register copy and the ring
// as soon as a packet arrives.
void Rasterizer::StartDrawPipe() {
    stage_b_regs = std::make_unique<AmdGpu::Regs>();
    constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
    draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this);
}

// The pipe goes first, so that no packet is left to be replayed when the submissions and the ring
// that packets refer to are released.
void Rasterizer::StopDrawPipe() {
    draw_pipe.reset();
    retire_queue.clear();
    if (constant_ring != nullptr) {
        // Recorded work may bind the ring's buffer: it goes once the GPU is done.
        runtime.FlushBarriers();
        scheduler.Finish();
        constant_ring.reset();
    }
}

// Does nothing on any thread but the command processor's. The recording thread in particular must
// not wait here: it would be waiting for itself to finish the packet it is in.
void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* name) {
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    draw_pipe->Drain(reason, line, name);
}

// Returns true when the handler was queued and false when it has already run on this thread. In
// the second case the pipe is drained first, so the handler still comes after the draws posted
// before it. The caller's mask names the optimisation bits that force the direct way.
bool Rasterizer::RunInOrder(InOrderHandler handler, std::span<const u8> payload, u64 mask) {
    const u64 disabled = DisabledOptimizations();
    if (!PipeUsableHere() || (disabled & mask) != 0) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "RunInOrder");
        handler(*this, payload);
        return false;
    }
    const u32 size = u32(payload.size());
    // The payload is copied into the packet, so the caller's buffer may go away on return.
    // Anything the payload points to is not copied and must live until the handler has run.
    u8* out = draw_pipe->Begin(CallbackCapacity(size));
    const CallbackHead head{KindCallback, size, reinterpret_cast<u64>(handler)};
    std::memcpy(out, &head, sizeof(head));
    if (size != 0) {
        std::memcpy(out + sizeof(head), payload.data(), size);
    }
    draw_pipe->Commit(u32(sizeof(head)) + size);
    return true;
}

// Keeps the current submission alive until the recording thread has passed every packet posted so
// far. With 10 packets consumed and 14 produced, the entry is stored under 14 and dropped by a
// later call that sees at least 14 consumed. The stored counts never decrease, so checking the
// front is enough.
void Rasterizer::RetireSubmission() {
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    const u64 consumed = draw_pipe->Consumed();
    while (!retire_queue.empty() && consumed >= retire_queue.front().first) {
        retire_queue.pop_front();
    }
    const u64 produced = draw_pipe->Produced();
    if (consumed != produced) {
        retire_queue.emplace_back(produced, draw_preparation->CurrentSubmission());
    }
}

// Decides whether a draw is worth a stall: at least one of the eight targets must have an address
// and a format, be enabled in both the target mask and the shader's written mask, and be large
// enough. A colour mode of 0 answers false at once.
bool Rasterizer::TargetsVisibleSceneAttachment(u32 mask) const {
    const AmdGpu::Regs& regs = CurrentRegs();
    const auto& a = regs.reg_array;
    if (((a[CbColorControl] >> 4) & 7) == 0) {
        return false;
    }
    for (u32 i = 0; i < 8; ++i) {
        const u32 base = CbColor0Base + i * CbColorStride;
        const u32 extent = CurrentColorExtent(i);
        // The target mask has four bits per target, so target 2 uses bits 8 to 11. The extent
        // packs two 16-bit sizes: 0x02D00500 holds 1280 and 720 and passes, while 0x00800100 holds
        // 256 and 128 and fails.
        if (a[base] != 0 && ((a[base + CbColorInfoOffset] >> 2) & 0x1F) != 0 &&
            ((a[CbTargetMask] >> (4 * i)) & 0xF) != 0 && ((mask >> i) & 1) != 0 &&
            (extent & 0xFFFF) >= VisibleExtent && (extent >> 16) >= VisibleExtent) {
            return true;
        }
    }
    return false;
}

// Passes a finished pipeline straight through. A null one is waited for only if the cache's last
// key is still being built and the draw reaches a visible target; in the other cases null comes
// back and the callers drop the draw. It relies on last_key, so it has to follow the lookup
// directly.
const GraphicsPipeline* Rasterizer::ResolvePendingGraphics(const GraphicsPipeline* pipeline) {
    if (pipeline != nullptr || !pipeline_cache.last_key_valid ||
        !pipeline_cache.IsGraphicsPending(pipeline_cache.last_key)) {
        return pipeline;
    }
    const u64 frame = FrameCapture::flips.load(std::memory_order_relaxed);
    const GraphicsPipelineKey key = pipeline_cache.last_key;
    const GraphicsPipeline* ready = nullptr;
    if (!SkipPendingDraws() && TargetsVisibleSceneAttachment(key.written_targets_mask)) {
        ready = pipeline_cache.WaitGraphics(key);
    }
    FrameCapture::LogSkipStall(frame, FrameCapture::draw_seq.fetch_add(1), 0, key.stage_keys[0],
                               key.stage_keys[1], ready != nullptr);
    return ready;
}

// What one packet carries besides its fixed parts: the dirty register
// blocks and each stage's ring bindings and views (user data and flat
// buffer), taken once for the size and the copy.
struct Rasterizer::PostedPacket {
    // These two refer to the posting thread's reusable storage, which has to outlive this struct.
    std::array<u16, AmdGpu::NumRegBlocks>& blocks;
    std::array<RingBindingList, MaxStages>& rings;
    u32 num_blocks = 0;
    // Stages are packed: entry n of the arrays is the nth stage present, not stage number n, and
    // entries from num_stages on are unset. The spans are views, so the data behind them must not
    // change between sizing and copying.
    u32 num_stages = 0;
    std::array<const Shader::Info*, MaxStages> infos{};
    std::array<std::span<const u32>, MaxStages> users{};
    std::array<std::span<const u32>, MaxStages> flats{};
};

namespace {

u32 CollectDirtyBlocks(const AmdGpu::RegDirty& dirty,
                       std::array<u16, AmdGpu::NumRegBlocks>& blocks) {
    u32 num_blocks = 0;
    for (u32 word = 0; word < dirty.block_bits.size(); ++word) {
        // Clearing the lowest set bit on each turn visits only the dirty blocks, in ascending
        // order. Bits 0 and 2 set in word 1 give blocks 64 and 66.
        for (u64 bits = dirty.block_bits[word]; bits != 0; bits &= bits - 1) {
            blocks[num_blocks++] = u16(word * 64 + std::countr_zero(bits));
        }
    }
    return num_blocks;
}

u32 PacketKind(const Pipeline* pipeline, const AmdGpu::ComputeProgram* cs,
               const IndirectDraw* indirect) {
    // A compute program decides first, then an indirect argument. A null pipeline means a pass
    // draw only when neither is given.
    return cs != nullptr         ? (indirect != nullptr ? KindIndirectDispatch : KindDispatch)
           : indirect != nullptr ? KindIndirectDraw
           : pipeline == nullptr ? KindPassDraw
                                 : KindDraw;
}

} // namespace

// The pipe packet of one draw or dispatch; false when it was too large for
// a slot (the caller then records it directly).
bool Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* cs,
                          const IndirectDraw* indirect) {
    AmdGpu::RegDirty& dirty = liverpool->reg_dirty;
    // The first packet has nothing to be a difference from, so the whole register file is copied
    // straight into the recording side's copy. No draw packet has been posted yet that could be
    // reading it. From then on only dirty blocks travel.
    if (!baseline_sent) {
        *stage_b_regs = liverpool->regs;
        dirty.Clear();
        baseline_sent = true;
    }
    // On the heap: the static thread-local block must fit in every thread's
    // stack, library threads with small stacks included.
    static thread_local const auto blocks_store =
        std::make_unique<std::array<u16, AmdGpu::NumRegBlocks>>();
    static thread_local const auto rings_store =
        std::make_unique<std::array<RingBindingList, MaxStages>>();
    auto& blocks = *blocks_store;
    auto& rings = *rings_store;
    PostedPacket packet{blocks, rings};
    packet.num_blocks = CollectDirtyBlocks(dirty, blocks);
    const u32 kind = PacketKind(pipeline, cs, indirect);
    // Begin needs an upper bound before anything is written, so every part that is put below must
    // be counted here. Three dirty blocks take a 6-byte index list, padded to 8, plus three blocks
    // of registers.
    u64 capacity = HeadBytes + Align8(packet.num_blocks * 2) + u64(packet.num_blocks) * BlockBytes;
    capacity += CollectPostedStages(pipeline, prepared, cs != nullptr, packet);
    capacity += cs != nullptr ? sizeof(AmdGpu::ComputeProgram) : 0;
    capacity += indirect != nullptr ? sizeof(IndirectDraw) : 0;
    const u32 interval = VerifyInterval();
    const bool verify = interval != 0 && draw_pipe->packets % interval == 0;
    capacity += verify ? sizeof(AmdGpu::Regs) : 0;
    if (capacity > DrawPipe::MaxPayload) {
        if (!warned_oversize.test_and_set()) {
            LOG_WARNING("Render.Vulkan",
                        "A draw needs {} bytes of draw-pipe packet, above the slot limit; it is "
                        "recorded on the command processor's thread",
                        capacity);
        }
        // Nothing has been reserved and the dirty bits are still set, so the next packet that fits
        // carries these register changes too. The caller must drain before it records, to keep the
        // draw in order.
        return false;
    }
    PacketWriter out{draw_pipe->Begin(u32(capacity))};
    // Built before dirty.Clear(), because the head takes over the flag for a full register reset.
    const PacketHead head =
        PostedHead(packet, kind, pipeline, prepared, index_offset, is_indexed, verify);
    WritePostedPacket(out, head, packet);
    // The optional parts follow in a fixed order: compute program, indirect arguments, register
    // copy. ReplayPacket reads them in the same order, so a change here needs the same change
    // there.
    if (cs != nullptr) {
        out.Put(cs, sizeof(*cs));
    }
    if (indirect != nullptr) {
        out.Put(indirect, sizeof(*indirect));
    }
    if (verify) {
        out.Put(liverpool->regs.reg_array.data(), sizeof(AmdGpu::Regs));
    }
    // Cleared only once the blocks are in the packet; clearing earlier would lose the record of
    // what has to be sent.
    dirty.Clear();
    draw_pipe->Commit(out.Written());
    PrintPipeStats();
    return true;
}

// Each stage the packet carries (the compute stage alone for a dispatch),
// with its constant-ring copies made and listed; returns their record bytes.
[[gnu::always_inline]] inline u64 Rasterizer::CollectPostedStages(const Pipeline* pipeline,
                                                                  const PreparedDraw* prepared,
                                                                  bool compute,
                                                                  PostedPacket& packet) {
    u64 bytes = 0;
    const bool use_ring =
        constant_ring != nullptr && (DisabledOptimizations() & NoConstantRingBit) == 0;
    // A pass draw has no pipeline and so no stages; its packet carries registers alone.
    if (pipeline == nullptr) {
        return bytes;
    }
    const std::size_t first = compute ? std::size_t(Shader::SwStage::Compute) : 0;
    const std::size_t last = compute ? first + 1 : MaxStages;
    for (std::size_t s = first; s < last; ++s) {
        const Shader::Info* info = pipeline->Stage(s);
        if (info == nullptr) {
            continue;
        }
        const u32 n = packet.num_stages;
        RingBindingList& ring = packet.rings[n];
        // The lists are reused from one packet to the next, so what the previous one left is
        // removed first.
        ring.clear();
        if (use_ring) {
            CollectRingBindings(*info, PostingStage(prepared, *info), ring, *constant_ring);
        }
        packet.users[n] = info->CurrentUserData();
        packet.flats[n] = info->CurrentFlatBuffer();
        bytes += StageRecordBytes(u32(ring.size()), u32(packet.users[n].size()),
                                  u32(packet.flats[n].size()));
        packet.infos[n] = info;
        packet.num_stages = n + 1;
    }
    return bytes;
}

[[gnu::always_inline]] inline PacketHead Rasterizer::PostedHead(const PostedPacket& packet,
                                                                u32 kind, const Pipeline* pipeline,
                                                                const PreparedDraw* prepared,
                                                                u32 index_offset, bool is_indexed,
                                                                bool verify) const {
    PacketHead head{};
    head.kind = kind;
    // Pipeline and prepared slot travel as plain addresses, so both objects must stay valid until
    // the recording thread has replayed the packet.
    head.pipeline = reinterpret_cast<u64>(pipeline);
    head.prepared = reinterpret_cast<u64>(prepared);
    head.index_offset = index_offset;
    head.is_indexed = is_indexed;
    head.full_clear = liverpool->reg_dirty.full;
    head.num_blocks = u16(packet.num_blocks);
    head.num_stages = packet.num_stages;
    head.verify = verify ? 1 : 0;
    std::copy(liverpool->cb_extents.begin(), liverpool->cb_extents.end(), head.extents.begin());
    head.extents[8] = liverpool->db_extent;
    // Zero stands for no ring position, and ReplayPacket does not note it.
    head.ring_position = constant_ring != nullptr ? constant_ring->Book().Head() : 0;
    return head;
}

// The head, the dirty register blocks and the stage records, in the order
// the recording side reads them.
[[gnu::always_inline]] inline void Rasterizer::WritePostedPacket(PacketWriter& out,
                                                                 const PacketHead& head,
                                                                 const PostedPacket& packet) {
    out.Put(&head, sizeof(head));
    out.Put(packet.blocks.data(), packet.num_blocks * 2);
    out.Pad8();
    for (u32 i = 0; i < packet.num_blocks; ++i) {
        // The values are copied at posting time, so the command processor can go on changing its
        // registers while the packet waits.
        out.Put(&liverpool->regs.reg_array[packet.blocks[i] * 32u], BlockBytes);
    }
    for (u32 i = 0; i < packet.num_stages; ++i) {
        const Shader::Info& info = *packet.infos[i];
        const std::span<const u32> user = packet.users[i];
        const std::span<const u32> flat = packet.flats[i];
        const RingBindingList& ring = packet.rings[i];
        // The counts are in elements, not bytes, and ReplayPacket uses them to find where each
        // array ends.
        const StageHead stage{reinterpret_cast<u64>(&info),
                              info.pgm_base,
                              u32(user.size()),
                              u32(flat.size()),
                              u32(ring.size()),
                              0};
        out.Put(&stage, sizeof(stage));
        out.Put(ring.data(), ring.size() * sizeof(RingBinding));
        out.Put(user.data(), user.size_bytes());
        out.Put(flat.data(), flat.size_bytes());
        // User and flat data are 4-byte words, so a record can end between 8-byte boundaries,
        // while the next one starts with a 64-bit address.
        out.Pad8();
    }
}

void Rasterizer::RunDrawPacket(void* user, const u8* payload, u32 size) {
    Rasterizer& r = *static_cast<Rasterizer*>(user);
    PacketReader in{payload, size};
    u32 kind = 0;
    // The kind is read without advancing the reader, so both head types must begin with it; the
    // matching head is then read whole from the start.
    std::memcpy(&kind, payload, sizeof(kind));
    if (kind == KindCallback) {
        CallbackHead head{};
        in.Get(&head, sizeof(head));
        const auto handler = reinterpret_cast<InOrderHandler>(head.callback);
        handler(r, {payload + sizeof(head), head.size});
        return;
    }
    r.ReplayPacket(in);
}

void Rasterizer::ReplayPacket(PacketReader& in) {
    PacketHead head{};
    in.Get(&head, sizeof(head));
    AmdGpu::Regs& regs = *stage_b_regs;
    // The reset comes before the dirty blocks are applied. The other way round it would wipe out
    // the values this packet brought.
    if (head.full_clear) {
        regs.SetDefaults();
    }
    const u16* blocks = in.Take<u16>(head.num_blocks);
    in.Pad8();
    for (u32 i = 0; i < head.num_blocks; ++i) {
        in.Get(&regs.reg_array[u32(blocks[i]) * 32], BlockBytes);
    }
    // The stage count indexes fixed arrays below, so a damaged packet has to be stopped before it
    // writes past them.
    ASSERT_MSG(head.num_stages <= MaxStages, "A draw-pipe packet with {} stage records",
               head.num_stages);
    binding.ring_stage_count = 0;
    for (u32 i = 0; i < head.num_stages; ++i) {
        StageHead stage{};
        in.Get(&stage, sizeof(stage));
        const auto* info = reinterpret_cast<const Shader::Info*>(stage.info);
        const RingBinding* rings = in.Take<RingBinding>(stage.ring_count);
        const u32* user = in.Take<u32>(stage.user_count);
        const u32* flat = in.Take<u32>(stage.flat_count);
        in.Pad8();
        // The ring list, user data and flat buffer are not copied: these entries point into the
        // packet and hold only while it is being replayed.
        binding.ring_bindings[i] = {info, rings, stage.ring_count};
        Shader::Info::ud_snapshots[i] = {
            info, {user, stage.user_count}, {flat, stage.flat_count}, stage.word};
    }
    binding.ring_stage_count = head.num_stages;
    binding.ring_buffer = constant_ring != nullptr ? constant_ring->Handle() : vk::Buffer{};
    Shader::Info::num_ud_snapshots = head.num_stages;
    const AmdGpu::ComputeProgram* cs = nullptr;
    if (head.kind == KindDispatch || head.kind == KindIndirectDispatch) {
        cs = in.Take<AmdGpu::ComputeProgram>(1);
    }
    IndirectDraw indirect{};
    if (head.kind == KindIndirectDraw || head.kind == KindIndirectDispatch) {
        in.Get(&indirect, sizeof(indirect));
    }
    // Runs after the dirty blocks have been applied, so the registers should now equal the
    // poster's. For the stages, a fresh walk that differs means that memory changed between
    // posting and replay.
    if (head.verify != 0) {
        const u32* copy = in.Take<u32>(AmdGpu::NumRegs);
        for (u32 i = 0; i < head.num_stages; ++i) {
            const Shader::Info::UdSnapshot& snapshot = Shader::Info::ud_snapshots[i];
            VerifyStage(*snapshot.info, snapshot.user_data, snapshot.flat_buffer);
        }
        VerifyRegisters(regs, copy);
        verified_packets.fetch_add(1, std::memory_order_relaxed);
    }
    // Every byte must have been read. A part that one side writes and the other does not read, or
    // reads with another size, is caught here before anything is recorded from it.
    ASSERT_MSG(in.Done(), "A draw-pipe packet of {} bytes was read as {}", in.Size(), in.Read());
    stage_regs = &regs;
    stage_b_extents = head.extents;
    if (constant_ring != nullptr && head.ring_position != 0) {
        constant_ring->Book().NotePacketPosition(head.ring_position);
    }
    RecordPacket(head, cs, indirect);
    // The snapshots and ring bindings point into the packet, whose storage is finished with after
    // this call, so both counts go back to zero.
    Shader::Info::num_ud_snapshots = 0;
    binding.ring_stage_count = 0;
}

void Rasterizer::RecordPacket(const PacketHead& head, const AmdGpu::ComputeProgram* cs,
                              const IndirectDraw& indirect) {
    // Used by the ordinary draw case alone; the other posted kinds carry no prepared draw.
    const auto* prepared = reinterpret_cast<const PreparedDraw*>(head.prepared);
    switch (head.kind) {
    case KindPassDraw:
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        FilterDraw();
        break;
    case KindDispatch:
        // Makes the packet's copy the current compute program while the dispatch is recorded,
        // since the command processor may already have set up another one.
        stage_cs = cs;
        DispatchRecord(reinterpret_cast<const ComputePipeline*>(head.pipeline));
        stage_cs = nullptr;
        break;
    case KindIndirectDispatch:
        stage_cs = cs;
        DispatchIndirectRecord(reinterpret_cast<const ComputePipeline*>(head.pipeline),
                               indirect.argument_address, indirect.stride);
        stage_cs = nullptr;
        break;
    case KindIndirectDraw:
        DrawIndirectRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline),
                           head.is_indexed != 0, indirect);
        break;
    default:
        DrawRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline), prepared,
                   head.is_indexed != 0, head.index_offset);
        break;
    }
}

// ---- Entry points' posted ways ----

// Stage B binds with the prepared sharps: the copies take what they name.
const PreparedStage* Rasterizer::PostingStage(const PreparedDraw* prepared,
                                              const Shader::Info& info) {
    return FindPreparedStage(ReadySlot(prepared), info);
}

const PreparedDraw* Rasterizer::ReadySlot(const PreparedDraw* prepared) {
    if (prepared == nullptr) {
        return nullptr;
    }
    // Published by the worker with release; read with acquire so that the
    // rest of the slot is seen as the worker wrote it.
    const u32 state =
        std::atomic_ref<u32>(const_cast<u32&>(prepared->state)).load(std::memory_order_acquire);
    // A slot the worker has not finished counts as absent, and the draw is posted without prepared
    // data instead of waiting for it.
    return state == PreparedDraw::Ready ? prepared : nullptr;
}

// The conditions under which FilterDraw performs a pass instead of letting
// the draw through.
bool Rasterizer::FilterDrawPasses() const {
    // True means that the draw goes on as an ordinary one; IsPassDraw is the opposite. Colour
    // modes 2, 3 and 5 and a primitive type of 0 always answer false.
    const auto& a = CurrentRegs().reg_array;
    const u32 mode = (a[CbColorControl] >> 4) & 7;
    if (mode == 2 || mode == 3 || mode == 5 || a[VgtPrimitiveType] == 0) {
        return false;
    }
    // A copy needs both of its override bits, a format, and read and write bases that are non-zero
    // and different. For depth the bits are 27 and 29, so an override word of 0x28000000 qualifies
    // if the other conditions hold. It counts only in colour mode 0.
    const auto copy = [&](u32 dirty_bit, u32 valid_bit, u32 read, u32 format, u32 write) {
        const u32 word = a[DbRenderOverride];
        return ((word >> dirty_bit) & 1) != 0 && ((word >> valid_bit) & 1) != 0 && a[read] != 0 &&
               format != 0 && a[write] != 0 && a[write] != a[read];
    };
    const bool depth = copy(27, 29, DbZReadBase, a[DbZInfo] & 3, DbZWriteBase);
    const bool stencil = copy(28, 30, DbStencilReadBase, a[DbStencilInfo] & 1, DbStencilWriteBase);
    return !(mode == 0 && (depth || stencil));
}

bool Rasterizer::IsPassDraw() const {
    return !FilterDrawPasses();
}

// Only the command processor's thread posts. Another caller of an entry
// point (a test driving the rasterizer by hand while the command processor
// is idle) records directly once the recording thread is idle.
bool Rasterizer::PipeUsableHere() {
    if (!UseDrawPipe()) {
        return false;
    }
    if (OnStageA()) {
        return true;
    }
    // The recording thread skips this wait, because the pipe cannot become idle while that thread
    // is still inside a packet.
    if (!DrawPipe::on_stage_b) {
        draw_pipe->WaitIdle();
    }
    return false;
}

// True means that the draw is dealt with, whether posted, recorded here after a drain, or dropped;
// false means that the caller has to take the direct way.
bool Rasterizer::PostedDraw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    if (!PipeUsableHere()) {
        return false;
    }
    if (IsPassDraw()) {
        if ((DisabledOptimizations() & NoPipeCallbacksBit) != 0) {
            return false;
        }
        // Pass draws go through the pipe too, so that their host work is recorded between the
        // draws before and after them. RecordPacket runs FilterDraw for this kind.
        if (!PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr)) {
            DrainDrawPipe(DrainDraw, __LINE__, "draw");
            FilterDraw();
        }
        return true;
    }
    // A draw with no indices produces nothing. The test comes after the pass check, since a pass
    // is carried out whatever the index count.
    if (liverpool->regs.reg_array[VgtNumIndices] == 0) {
        return true;
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline({}, ReadySlot(prepared));
    const PreparedDraw* used = pipeline_cache.used_prepared_draw;
    if (prepared != nullptr) {
        // Counts whether the prepared slot was really used: the lookup may have been given no
        // ready slot or may have turned it down.
        draw_preparation->Count(pipeline != nullptr && used == prepared);
    }
    if (pipeline == nullptr) {
        pipeline = ResolvePendingGraphics(nullptr);
        // A pipeline that came from waiting was not matched with the prepared slot, so the draw
        // goes on without it.
        used = nullptr;
        if (pipeline == nullptr) {
            return true;
        }
    }
    if (!PostDraw(pipeline, used, is_indexed, index_offset, nullptr, nullptr)) {
        DrainDrawPipe(DrainDraw, __LINE__, "draw");
        DrawRecord(pipeline, used, is_indexed, index_offset);
    }
    return true;
}

bool Rasterizer::PostedDrawIndirect(bool is_indexed, const IndirectDraw& args,
                                    DrawIndirectParams params) {
    // Pass draws are declined here and left to the caller's direct way, unlike in PostedDraw.
    if (!PipeUsableHere() || (DisabledOptimizations() & NoPostedIndirectBit) != 0 || IsPassDraw()) {
        return false;
    }
    const GraphicsPipeline* pipeline =
        ResolvePendingGraphics(pipeline_cache.GetGraphicsPipeline(params));
    if (pipeline == nullptr) {
        return true;
    }
    if (!PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &args)) {
        DrainDrawPipe(DrainDraw, __LINE__, "DrawIndirect");
        DrawIndirectRecord(pipeline, is_indexed, args);
    }
    return true;
}

// A null argument means a direct dispatch. The two forms have separate switches, so one can be
// turned off while the other is still posted.
bool Rasterizer::PostedDispatch(const IndirectDraw* indirect) {
    const u64 bit = indirect != nullptr ? NoPostedIndirectBit : NoPostedDispatchBit;
    if (!PipeUsableHere() || (DisabledOptimizations() & bit) != 0) {
        return false;
    }
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline == nullptr) {
        return true;
    }
    const AmdGpu::ComputeProgram& cs = CurrentComputeProgram();
    // The compute program is copied into the packet, so the reference needs to hold only until
    // PostDraw returns.
    if (!PostDraw(pipeline, nullptr, false, 0, &cs, indirect)) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "Dispatch");
        if (indirect != nullptr) {
            DispatchIndirectRecord(pipeline, indirect->argument_address, indirect->stride);
        } else {
            DispatchRecord(pipeline);
        }
    }
    return true;
}

// ---- Statistics ----

void Rasterizer::PrintPipeStats() {
    // The clock is looked at once per 1024 packets, which keeps the cost per draw small. A report
    // therefore comes at the first such check at least five seconds after the window opened.
    if (!DrawPipe::StatsEnabled() || (draw_pipe->packets & 0x3FF) != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const u64 cycles = DrawPipe::Cycles();
    PipeWindow& w = pipe_window;
    const auto open_window = [&](u64 busy_cycles) {
        w = {true,
             now,
             cycles,
             draw_pipe->packets,
             draw_pipe->drains_waited.load(),
             draw_pipe->wait_cycles,
             busy_cycles};
    };
    if (!w.open) {
        open_window(draw_pipe->busy_cycles.load());
        return;
    }
    const double seconds = std::chrono::duration<double>(now - w.start).count();
    if (seconds < 5.0) {
        return;
    }
    // At least one cycle, so that the percentages below never divide by zero.
    const double window = double(std::max<u64>(cycles - w.cycles, 1));
    const u64 busy = draw_pipe->busy_cycles.load();
    std::string text = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited "
        "{:.1f}%, stage B busy {:.1f}%\n  drains by reason/s:",
        double(draw_pipe->packets - w.packets) / seconds,
        double(draw_pipe->drains_waited.load() - w.drains) / seconds,
        100.0 * double(draw_pipe->wait_cycles - w.wait_cycles) / window,
        100.0 * double(busy - w.busy_cycles) / window);
    // These counters are reset after each report, while packets, waits and busy cycles are running
    // totals from which the window's starting values are subtracted.
    for (u32 reason = 0; reason < DrawPipe::NumReasons; ++reason) {
        if (draw_pipe->drain_counts[reason] != 0) {
            text += fmt::format(" {}={:.0f} ({:.1f}%)", DrawPipe::ReasonName(reason),
                                double(draw_pipe->drain_counts[reason]) / seconds,
                                100.0 * double(draw_pipe->drain_cycles[reason]) / window);
        }
        draw_pipe->drain_cycles[reason] = 0;
        draw_pipe->drain_counts[reason] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    for (const auto& [name, lines] : DrawPipe::TakeDrainSites()) {
        for (const auto& [line, site_cycles] : lines) {
            // Only sites above half a percent are listed: in a window of 10,000,000 cycles, a site
            // needs more than 50,000.
            if (double(site_cycles) > 0.005 * window) {
                text +=
                    fmt::format(" {}:{} {:.1f}%", name, line, 100.0 * double(site_cycles) / window);
            }
        }
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // The new window starts from the time and cycle count taken on entry, so the time spent on
    // formatting and printing belongs to the next report.
    open_window(busy);
}

} // namespace Vulkan
