// The images a draw binds as targets: noted so that the draw's end touches
// and unflags them, found again when texture binding relocated them, and
// the begin memo's statistics.

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/rasterizer/vk_target_memo.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {
// Binding flags of an image (bit 1: bound as an attachment of this draw,
// bit 2: relocated, to be looked up again).
constexpr u32 BoundAsAttachment = 0x2;
constexpr u32 NeedsRebind = 0x4;

std::atomic_flag warned_bound_images;

// Byte layout of a colour key: a 4-byte kind, up to 60 bytes of buffer registers and a 4-byte
// extent, 4 + 60 + 4 = 68.
constexpr u32 ColorKeyBytes = 68;
// For depth: kind 4, register block 32, view 4, control 4, address 8, extent 4, together 56.
constexpr u32 DepthKeyBytes = 56;
constexpr u64 NoTargetMemoBit = u64{1} << 10;
constexpr u64 FnvBasis = 0xCBF29CE484222325ull;
constexpr u64 FnvPrime = 0x100000001B3ull;

// Appends the bytes of value at offset into the key's words.
template <typename T>
void Put(TargetKey& key, u32 offset, const T& value) {
    // Offsets such as 44 are not multiples of the 8-byte word, hence the byte copy. Nothing checks
    // bounds: offset + sizeof(T) must stay within the key's size.
    std::memcpy(reinterpret_cast<u8*>(key.words.data()) + offset, &value, sizeof(T));
}
} // namespace

TargetKey ColorTargetKey(const AmdGpu::ColorBuffer& buffer, u32 extent) {
    TargetKey key{};
    key.size = ColorKeyBytes;
    // Kind 1 for colour and 2 for depth keep the two apart in the one table they share.
    Put(key, 0, u32{1});
    Put(key, 4, buffer);
    Put(key, 64, extent);
    return key;
}

TargetKey DepthTargetKey(const AmdGpu::Regs& regs, u32 extent) {
    TargetKey key{};
    key.size = DepthKeyBytes;
    Put(key, 0, u32{2});
    std::memcpy(reinterpret_cast<u8*>(key.words.data()) + 4, &regs.reg_array[DbZInfo], 32);
    Put(key, 36, regs.reg_array[DbDepthView]);
    Put(key, 40, regs.reg_array[DbDepthControl]);
    // The register holds the address in units of 256 bytes. Widening before the shift keeps the
    // top bits: 0x12345678 becomes 0x1234567800.
    Put(key, 44, u64(regs.depth_htile_data_base) << 8);
    Put(key, 52, extent);
    return key;
}

u32 TargetMemoIndex(const TargetKey& key) {
    // 68 bytes reach into a ninth word, whose last 4 bytes stay zero from the key's
    // initialisation, so equal keys hash alike; 56 bytes are exactly 7 words.
    const u32 words = key.size == ColorKeyBytes ? 9 : 7;
    u64 h = (key.words[0] ^ FnvBasis) * FnvPrime;
    for (u32 i = 1; i < words; ++i) {
        h = ((h >> 29) ^ key.words[i] ^ h) * FnvPrime;
    }
    // Multiplication carries only upwards, so the high bits are folded down before masking. The
    // mask needs TableSize to be a power of two. Different keys may share an index, so a reader
    // must still compare the whole key.
    return u32(((h >> 29) ^ h) & (TargetMemo::TableSize - 1));
}

// Tries the slot's own last record, then the shared table. On false the slot is untouched, and the
// caller fills slot.desc before LookUpTarget.
bool Rasterizer::RecallTarget(TargetMemoRecord& last, const TargetKey& key,
                              RenderTargetSlot& slot) {
    ++target_memo.lookups;
    if ((DisabledOptimizations() & NoTargetMemoBit) != 0) {
        return false;
    }
    const u64 generation = texture_cache.RegistryGeneration();
    if (last.Valid(key, generation)) {
        ++target_memo.hits;
        // Only the id is written here; slot.desc stays as it was. A table hit writes both, since
        // the slot may last have described another target.
        slot.id = last.id;
        return true;
    }
    const TargetMemo::Entry& entry = target_memo.table[TargetMemoIndex(key)];
    if (!entry.record.Valid(key, generation)) {
        return false;
    }
    ++target_memo.table_hits;
    slot.desc = entry.desc;
    slot.id = entry.record.id;
    last = entry.record;
    return true;
}

void Rasterizer::LookUpTarget(TargetMemoRecord& last, const TargetKey& key,
                              RenderTargetSlot& slot) {
    // Read before the lookup, since FindImage itself can advance it.
    const u64 generation = texture_cache.RegistryGeneration();
    slot.id = texture_cache.FindImage(slot.desc);
    if (texture_cache.RegistryGeneration() != generation) {
        // The lookup made or dropped an image; nothing is kept for the key.
        last.generation = ~u64{0};
        return;
    }
    last = {key, generation, slot.id};
    // Overwrites whatever key held this index, so the latest lookup wins.
    target_memo.table[TargetMemoIndex(key)] = {last, slot.desc};
}

// Call once per bound target; an image noted twice is listed twice.
void Rasterizer::NoteTargetBound(VideoCore::ImageId id) {
    if (id == VideoCore::NullImageId) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    image.binding_state |= BoundAsAttachment;
    if (binding.bound_images.size() == binding.bound_images.capacity()) {
        // A draw's targets alone never fill the table; textures that did
        // leave this target unflagged at the draw's end.
        if (!warned_bound_images.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan", "More than {} images bound by one draw",
                        BindingState::MaxBoundImages);
        }
        binding.refused = true;
        return;
    }
    binding.bound_images.push_back(id);
}

void Rasterizer::RebindFlaggedTarget(u32 slot_index) {
    RenderTargetSlot& slot = render_targets.color[slot_index];
    if ((texture_cache.GetImage(slot.id).binding_state & NeedsRebind) == 0) {
        return;
    }
    // This record would hand back the id being replaced, so it is made stale. The new id is not
    // memoised here: the next recall passes over this record.
    target_memo.color[slot_index].generation = ~u64{0};
    slot.id = texture_cache.FindImage(slot.desc);
    // The image now found may be a different one, so it needs its own touch, flag and list entry.
    NoteTargetBound(slot.id);
}

std::string Rasterizer::FormatMemoStats(const MemoStats& stats, u64 hits, u64 misses) {
    return fmt::format("Render state memo: {} hits, {} misses; texture sets: {} hits, {} misses\n"
                       "  texture set misses: other key {}, generation {}, image check {}, other "
                       "{}\n"
                       "  scene proxies sampled directly: {} bindings\n",
                       hits, misses, stats.texture_set_hits, stats.texture_set_misses,
                       stats.miss_other_key, stats.miss_generation, stats.miss_image_check,
                       stats.miss_other, stats.scene_proxy_direct);
}

// Counters restart after each printed report, so its figures cover only the time since the
// previous one.
void Rasterizer::ReportMemoStats() {
    if (!PortStats::enabled || !MemoStatsDue(begin_memo_hits, begin_memo_misses)) {
        return;
    }
    std::fputs(FormatMemoStats(memo_stats, begin_memo_hits, begin_memo_misses).c_str(), stdout);
    std::fflush(stdout);
    begin_memo_hits = 0;
    begin_memo_misses = 0;
    memo_stats = {};
}

} // namespace Vulkan
