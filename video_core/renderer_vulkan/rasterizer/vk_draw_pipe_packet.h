/*
 * Fixes the byte format of draw-pipe packets and gives the two cursors that write and read it. The
 * heads have asserted sizes, so they can be copied as raw bytes, and the variable parts after them
 * are padded to eight bytes. Nothing in the stream names a field, so the reader must repeat the
 * writer's order of puts and pads exactly.
 */
#pragma once
// The layout of draw-pipe packets: a fixed head, the dirty register blocks,
// one record per shader stage with its user data and flat buffer, then the
// compute program, the indirect record and, when verifying, the whole
// register file.

#include <array>
#include <cstring>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/rasterizer/vk_ring_bindings.h"

namespace Vulkan {

namespace DrawPacket {

constexpr u32 KindDraw = 0;
constexpr u32 KindCallback = 1;
constexpr u32 KindDispatch = 2;
constexpr u32 KindPassDraw = 3;
constexpr u32 KindIndirectDraw = 4;
constexpr u32 KindIndirectDispatch = 5;

constexpr u32 MaxStages = 6;
constexpr u32 BlockBytes = 32 * 4;

struct PacketHead {
    u32 kind = 0;
    u32 reserved0 = 0;
    u64 pipeline = 0;
    u64 prepared = 0;
    u32 index_offset = 0;
    u8 is_indexed = 0;
    u8 full_clear = 0;
    u16 num_blocks = 0;
    u32 num_stages = 0;
    u32 verify = 0;
    std::array<u32, 9> extents{};
    // The nine extents end at byte 76; this word puts ring_position at offset 80 with no hidden
    // padding.
    u32 reserved1 = 0;
    u64 ring_position = 0;
};
static_assert(sizeof(PacketHead) == 88);
constexpr u32 HeadBytes = sizeof(PacketHead);

struct StageHead {
    u64 info = 0;
    u64 word = 0;
    u32 user_count = 0;
    u32 flat_count = 0;
    u32 ring_count = 0;
    u32 zero = 0;
};
static_assert(sizeof(StageHead) == 32);

struct CallbackHead {
    u32 kind = KindCallback;
    u32 size = 0;
    u64 callback = 0;
};
static_assert(sizeof(CallbackHead) == 16);

constexpr u64 Align8(u64 bytes) {
    return (bytes + 7) & ~u64{7};
}

// User and flat dwords are padded together, not one by one: 3 and 3 make 24 bytes, where separate
// padding would give 32.
constexpr u64 StageRecordBytes(u32 rings, u32 user_dwords, u32 flat_dwords) {
    return sizeof(StageHead) + u64{rings} * sizeof(RingBinding) +
           Align8(u64{user_dwords} * 4 + u64{flat_dwords} * 4);
}

constexpr u32 CallbackCapacity(u32 payload) {
    return u32(Align8(payload)) + sizeof(CallbackHead);
}

// Does no bounds check, so the caller must supply a buffer sized beforehand for the whole packet,
// padding included.
class PacketWriter {
public:
    explicit PacketWriter(u8* base) : base{base} {}
    void Put(const void* data, u64 bytes) {
        if (bytes != 0) {
            std::memcpy(base + at, data, bytes);
        }
        at += u32(bytes);
    }
    void Pad8() {
        const u32 padded = u32(Align8(at));
        std::memset(base + at, 0, padded - at);
        at = padded;
    }
    u32 Written() const { return at; }

private:
    u8* base;
    u32 at = 0;
};

// Reads a packet in order; reading past its end is fatal.
class PacketReader {
public:
    PacketReader(const u8* base, u32 size) : base{base}, size{size} {}
    void Get(void* out, u64 bytes) { std::memcpy(out, Take<u8>(bytes), bytes); }
    template <typename T>
    const T* Take(u64 count) {
        const u64 bytes = count * sizeof(T);
        // The position stays at or below size, so the subtraction cannot wrap.
        ASSERT_MSG(bytes <= size - at, "A draw-pipe packet of {} bytes read past its end", size);
        const T* data = reinterpret_cast<const T*>(base + at);
        at += u32(bytes);
        return data;
    }
    // Clamped to the end, so a packet that stops without its padding can still satisfy Done.
    void Pad8() { at = std::min<u32>(u32(Align8(at)), size); }
    bool Done() const { return at == size; }
    u32 Read() const { return at; }
    u32 Size() const { return size; }

private:
    const u8* base;
    u32 size;
    u32 at = 0;
};

} // namespace DrawPacket
} // namespace Vulkan
