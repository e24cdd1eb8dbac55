#include "video_core/amdgpu/regs_shader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/assert.h"
#include "host/fault.h"

namespace AmdGpu {

namespace {

// s_mov_b32 vcc_hi, <32-bit literal>
constexpr u32 ProloguePositionMarker = 0xBEEB03FF;
constexpr std::size_t RecordDwords = sizeof(ShaderBinaryTrailer) / 4;
constexpr std::size_t LastScanPosition = 0xFFFC / 4;

bool HasSignature(const u32* at) {
    return std::memcmp(at, ShaderBinaryTrailer::Signature,
                       sizeof(ShaderBinaryTrailer::Signature)) == 0;
}

constexpr u64 PageBytes = 0x1000;

std::atomic<GuestReadableCheck> readable_check{&HostReadable};

// The record the prologue announces, when it lies where may_read allows and
// carries the signature.
template <typename MayRead>
const ShaderBinaryTrailer* Announced(const u32* program, MayRead&& may_read) {
    if (program[0] != ProloguePositionMarker) {
        return nullptr;
    }
    // The literal is guest data: check the position before touching it.
    const u64 position = 2 * u64(program[1]) + 2;
    if (!may_read(position) || !HasSignature(program + position)) {
        return nullptr;
    }
    return reinterpret_cast<const ShaderBinaryTrailer*>(program + position);
}

// The first record in the window, reading a page further only once
// may_read_to(end_dword) allows it.
template <typename MayReadTo>
const ShaderBinaryTrailer* Scan(const u32* program, std::size_t size_dwords,
                                MayReadTo&& may_read_to) {
    if (size_dwords >= RecordDwords) {
        const std::size_t last = std::min(LastScanPosition, size_dwords - RecordDwords);
        std::size_t readable_to = 0;
        for (std::size_t position = 0; position <= last; ++position) {
            if (position + RecordDwords > readable_to) {
                readable_to = may_read_to(position + RecordDwords);
                if (position + RecordDwords > readable_to) {
                    return nullptr;
                }
            }
            if (HasSignature(program + position)) {
                return reinterpret_cast<const ShaderBinaryTrailer*>(program + position);
            }
        }
    }
    return nullptr;
}

const ShaderBinaryTrailer* Found(const ShaderBinaryTrailer* trailer) {
    if (trailer == nullptr) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return trailer;
}

} // namespace

bool HostReadable(u64 address, u64 size) {
    std::array<u8, 256> bytes;
    while (size > 0) {
        const u64 chunk = std::min<u64>(size, bytes.size());
        if (!Host::ReadChecked(bytes.data(), address, chunk)) {
            return false;
        }
        address += chunk;
        size -= chunk;
    }
    return true;
}

void SetGuestReadableCheck(GuestReadableCheck check) {
    readable_check.store(check ? check : &HostReadable, std::memory_order_release);
}

const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program, std::size_t size_dwords) {
    if (size_dwords >= 2) {
        const auto inside = [size_dwords](u64 position) {
            return size_dwords >= RecordDwords && position <= size_dwords - RecordDwords;
        };
        if (const auto* trailer = Announced(program, inside)) {
            return trailer;
        }
    }
    return Found(Scan(program, size_dwords, [size_dwords](std::size_t) { return size_dwords; }));
}

const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program) {
    return Found(FindBinaryInfo(program));
}

bool ProgramReadable(const u32* program) {
    // The prologue's two words: the marker and its literal.
    return readable_check.load(std::memory_order_acquire)(reinterpret_cast<std::uintptr_t>(program),
                                                          2 * sizeof(u32));
}

const ShaderBinaryTrailer* FindBinaryInfo(const u32* program) {
    // The address comes from the guest's registers: its memory may have been
    // freed under queued work, so nothing is read before guest memory says
    // it may be. A program may be longer than the scan window, so the
    // announced record can lie beyond it.
    if (!ProgramReadable(program)) {
        return nullptr;
    }
    const GuestReadableCheck check = readable_check.load(std::memory_order_acquire);
    const u64 start = reinterpret_cast<std::uintptr_t>(program);
    const auto readable = [start, check](u64 position) {
        const u64 offset = position * 4;
        return offset <= ~start - sizeof(ShaderBinaryTrailer) &&
               check(start + offset, sizeof(ShaderBinaryTrailer));
    };
    if (const auto* trailer = Announced(program, readable)) {
        return trailer;
    }
    // The scan reads on a page at a time, each checked first.
    const auto readable_to = [start, check](std::size_t end_dword) -> std::size_t {
        const u64 from = start + (end_dword - RecordDwords) * 4;
        const u64 page_end = (start + end_dword * 4 + PageBytes - 1) & ~(PageBytes - 1);
        return check(from, page_end - from) ? (page_end - start) / 4 : 0;
    };
    return Scan(program, ShaderSearchWindowDwords, readable_to);
}

} // namespace AmdGpu
