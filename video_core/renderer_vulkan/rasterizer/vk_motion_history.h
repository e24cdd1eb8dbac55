#pragma once
// What draw recording hands object-motion capture: the per-frame history
// of gated draws (so that motion is produced only for objects whose
// constants changed since the last frame) and the records of one draw.

#include <unordered_map>

#include "common/types.h"

namespace Vulkan::Motion {

// The vertex range an indexed draw reads, found by scanning its indices.
struct IndexKey {
    u64 index_address = 0;
    u32 count = 0;
    u32 index_size = 0;
    u32 vertex_offset = 0;
    bool primitive_restart = false;
};
struct Range {
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

// One draw offered to capture.
struct Draw {
    u64 vs_hash = 0;
    u64 layout_key = 0;
    u64 index_address = 0;
    IndexKey index_key{};
    u32 count = 0;
    u32 instances = 0;
    u32 instance_offset = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

class History {
public:
    // The same draw in two frames: same shader, layout, indices, size and
    // how many times the same key came before it in its frame.
    struct GateKey {
        u64 vs_hash = 0;
        u64 layout_key = 0;
        u64 index_address = 0;
        u32 count = 0;
        u32 instances = 0;
        u32 instance_offset = 0;
        u32 occurrence = 0;
        bool operator==(const GateKey&) const = default;
    };
    struct GateKeyHash {
        std::size_t operator()(const GateKey& key) const {
            u64 h = 0xCBF29CE484222325ull;
            for (const u64 word : {key.vs_hash, key.layout_key, key.index_address,
                                   u64(key.count) << 32 | key.instances,
                                   u64(key.instance_offset) << 32 | key.occurrence}) {
                h = (h ^ word) * 0x100000001B3ull;
                h ^= h >> 29;
            }
            return std::size_t(h);
        }
    };
    using GateMap = std::unordered_map<GateKey, u64, GateKeyHash>;

    // This frame's maps become last frame's; the new frame starts empty.
    void NextFrame() {
        last_gate.swap(current_gate);
        current_gate.clear();
        occurrences.clear();
    }

    GateMap occurrences; // key with occurrence 0 -> times seen this frame
    GateMap last_gate;   // key -> constant hash in the last frame
    GateMap current_gate;
    u64 unchanged_draws = 0;
};

} // namespace Vulkan::Motion
