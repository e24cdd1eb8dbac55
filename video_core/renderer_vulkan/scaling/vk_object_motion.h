#pragma once
// Per-object motion: every accepted draw of a motion-capable vertex shader
// stores its vertices' clip positions at slots handed out for this frame,
// and finds the slots the same draw used in the previous frame, so that the
// shaders can write per-pixel object motion into an extra colour target.
// Draws are matched across frames by identity (shader, buffers, indices,
// counts, and how many identical draws came before in the frame).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;
struct Allocation;

namespace Motion {

// One draw offered to capture.
struct Draw {
    u64 vs_hash = 0;
    u64 vertex_buffers_hash = 0; // XXH3-64 of the vertex-buffer descriptors
    u64 index_address = 0;       // 0 when not indexed
    u64 index_hash = 0;          // of the index bytes; 0 when not indexed
    u32 index_count = 0;         // the vertex count when not indexed
    u32 instance_count = 1;
    u32 first_instance = 0;
    u32 first_vertex = 0; // of the index range when indexed
    u32 vertex_count = 0;
    bool operator==(const Draw&) const = default;
};

// The key hash of the flat maps: every field folded in, in declaration
// order, then mixed.
struct FieldHash {
    static constexpr u64 Golden = 0x9E3779B97F4A7C15ull;
    static constexpr u64 Fold(u64 seed, u64 field) {
        return seed ^ (field + Golden + (seed << 6) + (seed >> 2));
    }
    static constexpr u64 Finish(u64 seed) {
        const u64 h = seed * Golden;
        return h ^ (h >> 29);
    }
    template <typename... Fields>
    static constexpr u64 Of(Fields... fields) {
        u64 seed = 0;
        ((seed = Fold(seed, u64(fields))), ...);
        return Finish(seed);
    }
};

// Open addressing with linear probing; cleared in O(1) by a generation
// increment, so a frame's maps cost no allocation once they are large
// enough. A slot is occupied exactly when its generation is the map's.
template <typename K, typename V, typename Hash>
class FlatMap {
public:
    // A slot of exactly one cache line is aligned to one.
    static constexpr std::size_t SlotBytes = sizeof(K) + sizeof(V) + sizeof(u32);
    struct alignas(SlotBytes == 64 ? 64 : alignof(K)) Slot {
        K key{};
        V value{};
        u32 generation = 0;
    };
    static constexpr std::size_t InitialCapacity = 64;

    FlatMap() : slots(InitialCapacity) {}

    static u64 HashOf(const K& key) { return Hash{}(key); }

    V* find(const K& key) { return find(key, HashOf(key)); }
    const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }
    // With the key's hash already known (HashOf).
    V* find(const K& key, u64 hash) {
        Slot& slot = Probe(slots, key, hash);
        return Occupied(slot) ? &slot.value : nullptr;
    }

    // The key's slot; a new one holds value 0.
    std::pair<Slot*, bool> Insert(const K& key) { return Insert(key, HashOf(key)); }
    std::pair<Slot*, bool> Insert(const K& key, u64 hash) {
        if (slots.size() < 2 * count + 2) {
            Grow();
        }
        Slot& slot = Probe(slots, key, hash);
        if (Occupied(slot)) {
            return {&slot, false};
        }
        slot = Slot{key, V{}, generation};
        ++count;
        return {&slot, true};
    }

    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const u32 old_generation = generation;
        generation = 1;
        count = 0;
        for (const Slot& slot : old) {
            if (slot.generation == old_generation) {
                Slot& moved = Probe(slots, slot.key, HashOf(slot.key));
                moved = Slot{slot.key, slot.value, generation};
                ++count;
            }
        }
    }

    void Clear() {
        count = 0;
        if (generation == std::numeric_limits<u32>::max()) {
            // Slots stamped with generation 1 long ago would read as
            // occupied again.
            for (Slot& slot : slots) {
                slot.generation = 0;
            }
            generation = 1;
            return;
        }
        ++generation;
    }

    void swap(FlatMap& other) noexcept {
        slots.swap(other.slots);
        std::swap(count, other.count);
        std::swap(generation, other.generation);
    }

    u64 size() const { return count; }
    std::size_t Capacity() const { return slots.size(); }
    u32 Generation() const { return generation; }
    // Lets a test reach the generation wrap without four billion clears.
    void SetGenerationForTest(u32 value) {
        for (Slot& slot : slots) {
            slot.generation = slot.generation == generation ? value : 0;
        }
        generation = value;
    }

private:
    bool Occupied(const Slot& slot) const { return slot.generation == generation; }

    Slot& Probe(std::vector<Slot>& table, const K& key, u64 hash) {
        const std::size_t mask = table.size() - 1;
        std::size_t index = std::size_t(hash) & mask;
        while (table[index].generation == generation && !(table[index].key == key)) {
            index = (index + 1) & mask;
        }
        return table[index];
    }

    std::vector<Slot> slots;
    u64 count = 0;
    u32 generation = 1;
};

// Draw identity from one frame to the next.
class History {
public:
    static constexpr u32 DefaultCapacity = 0x400000;

    // A draw and how many identical draws came before it in its frame,
    // flat so that a map slot fills one cache line.
    struct Key {
        Key() = default;
        Key(const Draw& d, u32 occurrence_)
            : vs_hash{d.vs_hash}, vertex_buffers_hash{d.vertex_buffers_hash},
              index_address{d.index_address}, index_hash{d.index_hash}, index_count{d.index_count},
              instance_count{d.instance_count}, first_instance{d.first_instance},
              first_vertex{d.first_vertex}, vertex_count{d.vertex_count}, occurrence{occurrence_} {}
        u64 vs_hash = 0;
        u64 vertex_buffers_hash = 0;
        u64 index_address = 0;
        u64 index_hash = 0;
        u32 index_count = 0;
        u32 instance_count = 0;
        u32 first_instance = 0;
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u32 occurrence = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        // The draw's nine fields folded; a key's hash folds its occurrence
        // into that, so both keys of one draw share the work.
        static u64 DrawSeed(const Key& k) {
            u64 seed = FieldHash::Fold(0, k.vs_hash);
            seed = FieldHash::Fold(seed, k.vertex_buffers_hash);
            seed = FieldHash::Fold(seed, k.index_address);
            seed = FieldHash::Fold(seed, k.index_hash);
            seed = FieldHash::Fold(seed, k.index_count);
            seed = FieldHash::Fold(seed, k.instance_count);
            seed = FieldHash::Fold(seed, k.first_instance);
            seed = FieldHash::Fold(seed, k.first_vertex);
            return FieldHash::Fold(seed, k.vertex_count);
        }
        static u64 WithOccurrence(u64 draw_seed, u32 occurrence) {
            return FieldHash::Finish(FieldHash::Fold(draw_seed, occurrence));
        }
        u64 operator()(const Key& k) const { return WithOccurrence(DrawSeed(k), k.occurrence); }
    };
    // What the unchanged-constants gate keys on.
    struct GateKey {
        u64 vs_hash = 0;
        u64 vertex_buffers_hash = 0;
        u64 index_address = 0;
        u32 index_count = 0;
        u32 instance_count = 0;
        u32 first_instance = 0;
        u32 occurrence = 0;
        bool operator==(const GateKey&) const = default;
    };
    struct GateKeyHash {
        u64 operator()(const GateKey& k) const {
            return FieldHash::Of(k.vs_hash, k.vertex_buffers_hash, k.index_address, k.index_count,
                                 k.instance_count, k.first_instance, k.occurrence);
        }
    };
    // The slots of one draw; a base of 0 is none.
    struct Prepared {
        u32 current_base = 0;
        u32 previous_base = 0;
        u32 vertex_count = 0;
        u32 instance_count = 0;
        u32 first_vertex = 0;
        u32 first_instance = 0;
        bool operator==(const Prepared&) const = default;
    };

    explicit History(u32 capacity = DefaultCapacity) : capacity{capacity} {}

    Prepared Prepare(const Draw& draw);
    void NextFrame();
    void ClearCounters();

    // Cleared with every statistics line.
    u64 draws = 0;
    u64 stored = 0;
    u64 with_history = 0;
    u64 unmatched = 0;
    u64 capacity_skips = 0;
    u64 invalid = 0;
    u64 still = 0;

    u32 capacity;
    u32 used = 0;
    u64 frame = 0;
    FlatMap<Key, u32, KeyHash> previous;
    FlatMap<Key, u32, KeyHash> current;
    FlatMap<Key, u32, KeyHash> occurrences;
    FlatMap<GateKey, u64, GateKeyHash> gate_previous;
    FlatMap<GateKey, u64, GateKeyHash> gate_current;
    FlatMap<GateKey, u32, GateKeyHash> gate_occurrences;
};

// The vertex range an indexed draw reads and the hash of its indices,
// scanned at most once every 32 frames per key.
class IndexRangeCache {
public:
    static constexpr u64 RescanFrames = 32;
    static constexpr u64 EvictAfterFrames = 601;

    struct Key {
        u64 address = 0;
        u32 index_count = 0;
        u32 index_size = 0; // 2 or 4
        s32 base_vertex = 0;
        bool primitive_restart = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            u64 h = k.address * FieldHash::Golden;
            h ^= ((u64(k.index_count) << 32) + u64(u32(k.base_vertex))) + (h << 6) + (h >> 2);
            h ^= (h << 6) + (u64(k.primitive_restart) + 2 * u64(k.index_size)) + (h >> 2);
            return std::size_t(h);
        }
    };
    struct Entry {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 index_hash = 0;
        u64 scanned_frame = 0;
        u64 used_frame = 0;
        bool valid = false;
    };
    struct Result {
        u32 first_vertex = 0;
        u32 vertex_count = 0; // 0: empty range
        u64 index_hash = 0;
        bool operator==(const Result&) const = default;
    };
    // What a getter hands over when the indices must be read: never more
    // than `bytes` are read from `data`.
    struct Indices {
        const u8* data = nullptr;
        u32 index_size = 0;
        u32 index_count = 0;
        s32 base_vertex = 0;
        bool primitive_restart = false;
        u64 bytes = 0;
    };

    template <typename Getter>
    Result Find(const Key& key, u64 frame, Getter&& get) {
        Entry& entry = entries[key];
        entry.used_frame = frame;
        if (entry.valid && frame - entry.scanned_frame < RescanFrames) {
            ++reused;
            return {entry.first_vertex, entry.vertex_count, entry.index_hash};
        }
        ++scanned;
        const Result result = Scan(get());
        if (entry.valid &&
            (result.index_hash != entry.index_hash || result.first_vertex != entry.first_vertex ||
             result.vertex_count != entry.vertex_count)) {
            ++changed;
        }
        entry = {result.first_vertex, result.vertex_count, result.index_hash, frame, frame, true};
        return result;
    }

    // Drops every entry last used `EvictAfterFrames` or more frames ago.
    void Evict(u64 frame);
    // The range and hash of the indices; empty when they do not fit.
    static Result Scan(const Indices& indices);
    std::size_t Cached() const { return entries.size(); }
    void ClearCounters() { reused = scanned = changed = 0; }

    u64 reused = 0;
    u64 scanned = 0;
    u64 changed = 0;

private:
    std::unordered_map<Key, Entry, KeyHash> entries;
};

} // namespace Motion

// Object-motion capture: the parameter and position buffers, the draw
// records, and the object-motion image written as colour attachment 7.
class ObjectMotion {
public:
    static constexpr u32 RecordsPerFrame = 8192;
    static constexpr u32 ParamSlots = 4;
    static constexpr u32 RecordBytes = 32;
    static constexpr u64 ParamBytes = u64(ParamSlots) * RecordsPerFrame * RecordBytes + RecordBytes;
    static constexpr u64 PositionBytes = (2ull * Motion::History::DefaultCapacity + 1) * 16;
    static constexpr u64 StatisticsFrames = 600;
    static constexpr u32 MotionAttachment = 7;
    static constexpr vk::Format ImageFormat = vk::Format::eR32G32B32A32Sfloat;
    // The name in the device budget's lines.
    static constexpr const char* BudgetName = "Object motion";

    ObjectMotion(const Instance& instance, Scheduler& scheduler);
    ~ObjectMotion();
    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    void OnFrameStart();
    // The record index for the draw's vertex shader; 0 = no record.
    u32 PrepareDraw(const Motion::Draw& draw);
    template <typename Getter>
    Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key& key,
                                               Getter&& get) {
        return index_ranges.Find(key, frame, std::forward<Getter>(get));
    }
    void EnsureImage(u32 width, u32 height);
    void Attach(RenderState& state, u32 width, u32 height);
    // Records the image's barrier for the camera-motion pass; valid says
    // whether it holds this frame's motion at exactly width x height.
    vk::ImageView PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height, bool& valid);

    // Gives the position buffer and the image back to the device budget
    // and turns capture off for the rest of the run; the caller has drained
    // the recording. The record buffer stays, so that shaders built for
    // capture read record 0 (no motion). Returns the bytes given back.
    u64 GiveWay();

    // The record at an index, as the vertex shader reads it.
    std::array<u32, 8> RecordAt(u32 index) const;
    u64 Frame() const { return frame; }

    bool enabled = false;
    Motion::History history;
    Motion::IndexRangeCache index_ranges;
    VideoCore::UniqueImage image;
    vk::ImageView view;
    u32 width = 0;
    u32 height = 0;
    bool written = false;

private:
    bool CreateBuffers();
    void ReleaseImage();
    void PrintStatistics();

    const Instance& instance;
    Scheduler& scheduler;
    std::array<u64, ParamSlots> ticks{};
    vk::Buffer params;
    Allocation* params_allocation = nullptr;
    std::byte* params_mapped = nullptr;
    vk::Buffer positions;
    Allocation* positions_allocation = nullptr;
    // Bytes held in the device budget and the releaser registered there.
    u64 held = 0;
    u32 releaser = 0;
    u64 frame = 0;
    u32 draws = 0;
    // The first record that relates two frames' positions is said once.
    bool motion_said = false;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
};

} // namespace Vulkan
