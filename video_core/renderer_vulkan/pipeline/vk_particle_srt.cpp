/*
 * Recognises a few known vertex shaders by program hash and zeroes the unused tail of their two
 * descriptor tables in the flat buffer. Normalize looks up the hash in Groups, has Matches compare
 * the shader's whole resource layout with that group, then reads the live count and clears what
 * lies beyond it. Any mismatch returns a default Result before anything is written.
 */
#include "video_core/renderer_vulkan/pipeline/vk_particle_srt.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace WyParticleSrt {
namespace {

struct Group {
    std::array<u64, 2> hashes;
    u32 flat_size;
    u32 count_index;
    u32 images;
    u32 buffers; // or one less
    u32 table1;
    u32 table2;
    u32 first_image;
};

// In both rows table2 starts right where table1 ends (64 + 128 = 192, 40 + 128 = 168), and
// count_index lies past both tables, so clearing them cannot alter the count.
constexpr std::array<Group, 2> Groups{{
    {{2357872663ull, 2826513339ull}, 748, 649, 35, 10, 64, 192, 0},
    {{2906922929ull, 3344814871ull}, 700, 625, 33, 8, 40, 168, 1},
}};

constexpr u32 Entries = 16;
constexpr u32 SharpDwords = 8;
constexpr u32 TableDwords = Entries * SharpDwords;

std::optional<Group> GroupOf(u64 hash) {
    for (const Group& group : Groups) {
        if (std::ranges::find(group.hashes, hash) != group.hashes.end()) {
            return group;
        }
    }
    return std::nullopt;
}

// All eight dwords of the descriptor must be read, from consecutive flat offsets beginning at
// first_dword.
bool ImageInTable(const Shader::ImageResource& image, u32 first_dword) {
    if (image.sharp_source != Shader::SharpSource::FlatRange || image.flat_mask != 0xFF ||
        image.is_array != 0 || image.is_written != 0 || image.pad0[0] != 0 || image.is_r128 != 0 ||
        image.patch != Shader::SharpPatchKind::None) {
        return false;
    }
    for (u32 j = 0; j < SharpDwords; ++j) {
        if (image.flat_offsets[j] != first_dword + j) {
            return false;
        }
    }
    return true;
}

bool InTable(u32 index, u32 start) {
    return index >= start && index < start + TableDwords;
}

bool Matches(const Shader::Info& info, const Group& group) {
    if (info.sw_stage != Shader::SwStage::Vertex || info.flat_buffer.size() != group.flat_size ||
        info.images.size() != group.images || info.samplers.size() != 1 || !info.fmasks.empty() ||
        (info.buffers.size() != group.buffers && info.buffers.size() + 1 != group.buffers)) {
        return false;
    }
    // Images alternate between the tables. In the second group, k = 3 checks image 7 at dwords 64
    // to 71 and image 8 at 192 to 199.
    for (u32 k = 0; k < Entries; ++k) {
        if (!ImageInTable(info.images[group.first_image + 2 * k], group.table1 + SharpDwords * k) ||
            !ImageInTable(info.images[group.first_image + 2 * k + 1],
                          group.table2 + SharpDwords * k)) {
            return false;
        }
    }
    // A buffer whose descriptor came from inside a table would be damaged by the clearing, so such
    // a shader is refused.
    for (const Shader::BufferResource& buffer : info.buffers) {
        for (const u16 index : buffer.flat_offsets) {
            if (InTable(index, group.table1) || InTable(index, group.table2)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool Enabled() {
    static const bool on = [] {
        const char* value = std::getenv("TARVEX_PARTICLE_SRT_FIX");
        if (value == nullptr) {
            value = std::getenv("WY_PARTICLE_SRT_FIX");
        }
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

Result Normalize(Shader::Info& info) {
    const std::optional<Group> group = GroupOf(info.pgm_hash);
    if (!group || !Matches(info, *group)) {
        return {};
    }
    // Matches has pinned the flat buffer's size, which keeps this index in range. A count above 16
    // would make the subtraction below wrap.
    const u32 live = info.flat_buffer[group->count_index];
    if (live > Entries) {
        return {};
    }
    // With live = 5 this reports 2 * 11 = 22 slots, and dwords 40 to 127 of both tables are
    // zeroed.
    Result result{true, live, 2 * (Entries - live), 0};
    for (const u32 start : {group->table1, group->table2}) {
        for (u32 i = start + live * SharpDwords; i < start + TableDwords; ++i) {
            result.cleared_words += info.flat_buffer[i] != 0 ? 1 : 0;
            info.flat_buffer[i] = 0;
        }
    }
    return result;
}

} // namespace WyParticleSrt
