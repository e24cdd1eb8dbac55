// Descriptors of a stage's resources at draw time, read from its user data
// and flat buffer, with the rewrites recorded at translation redone.

#include <algorithm>
#include <cstring>
#include <optional>

#include "shader_recompiler/info.h"

namespace Shader {

thread_local std::array<Info::UdSnapshot, 6> Info::ud_snapshots{};
thread_local u32 Info::num_ud_snapshots = 0;

namespace {

constexpr std::array<u32, 4> NULL_BUFFER{1, 0, 0, 0};

// The flat buffer and program base of a record, or of the calling thread's
// snapshot of it.
struct Views {
    std::span<const u32> flat_buffer;
    u64 pgm_base;
};

Views ViewsOf(const Info& info) {
    const u32 count = std::min<u32>(Info::num_ud_snapshots, Info::ud_snapshots.size());
    for (u32 i = 0; i < count; ++i) {
        const Info::UdSnapshot& snapshot = Info::ud_snapshots[i];
        if (snapshot.info == &info) {
            return {snapshot.flat_buffer, snapshot.pgm_base};
        }
    }
    return {info.flat_buffer, info.pgm_base};
}

// The descriptor's dwords; none when it is missing or a flat offset lies
// past the flat buffer.
template <size_t N, typename Resource>
std::optional<std::array<u32, N>> Gather(const Resource& res, std::span<const u32> flat) {
    std::array<u32, N> dwords{};
    const auto read = [&](u32 offset, u32& out) {
        if (offset >= flat.size()) {
            return false;
        }
        out = flat[offset];
        return true;
    };
    switch (res.sharp_source) {
    case SharpSource::FlatRange:
        for (u32 i = 0; i < N; ++i) {
            if (!read(u32{res.flat_offsets[0]} + i, dwords[i])) {
                return std::nullopt;
            }
        }
        return dwords;
    case SharpSource::PerDword:
        for (u32 i = 0; i < N; ++i) {
            if (((res.flat_mask >> i) & 1) == 0) {
                dwords[i] = res.inline_dwords[i];
            } else if (!read(res.flat_offsets[i], dwords[i])) {
                return std::nullopt;
            }
        }
        return dwords;
    default:
        return std::nullopt;
    }
}

template <typename Sharp, size_t N>
Sharp FromDwords(const std::array<u32, N>& dwords) {
    static_assert(sizeof(Sharp) == N * sizeof(u32));
    Sharp sharp;
    std::memcpy(&sharp, dwords.data(), sizeof(sharp));
    return sharp;
}

void PatchBuffer(const BufferResource& res, u64 pgm_base, std::array<u32, 4>& d) {
    switch (res.patch) {
    case SharpPatchKind::StridePatch:
        d[1] |= res.patch_or_mask;
        break;
    case SharpPatchKind::InlineCbuf: {
        // The base is code-relative: only its 40 address bits move.
        const u64 sum = (u64{d[1]} << 32 | d[0]) + pgm_base;
        d[0] = static_cast<u32>(sum);
        d[1] = (d[1] & ~0xFFu) | static_cast<u32>((sum >> 32) & 0xFF);
        break;
    }
    case SharpPatchKind::ClearStrideAndPatchRecords:
        d[1] &= ~(0x3FFFu << 16);
        d[2] <<= res.patch_shift % 32;
        break;
    default:
        break;
    }
}

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    const Views views = ViewsOf(info);
    std::optional<std::array<u32, 4>> dwords = Gather<4>(*this, views.flat_buffer);
    if (!dwords) {
        return FromDwords<AmdGpu::Buffer>(NULL_BUFFER);
    }
    PatchBuffer(*this, views.pgm_base, *dwords);
    // A type field above 0 in the top bits is not a buffer.
    if ((*dwords)[3] >= 0x40000000u) {
        return FromDwords<AmdGpu::Buffer>(NULL_BUFFER);
    }
    return FromDwords<AmdGpu::Buffer>(*dwords);
}

} // namespace Shader
