// Reading the tessellation constants of a stage at compile and draw time;
// kept beside the pass that first reads them, in the library that uses it.

#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/guest_read.h"
#include "shader_recompiler/info.h"

namespace Shader {

namespace {

constexpr u32 DESCRIPTOR_IN_USER_DATA = 104;
constexpr u64 POINTER_MASK = (u64{1} << 48) - 1;
constexpr u64 BASE_MASK = (u64{1} << 40) - 1;

// The user data of a draw being recorded on this thread, else the record's.
std::span<const u32> CurrentUserData(const Info& info) {
    const u32 count = std::min<u32>(Info::num_ud_snapshots, Info::ud_snapshots.size());
    for (u32 i = 0; i < count; ++i) {
        if (Info::ud_snapshots[i].info == &info) {
            return Info::ud_snapshots[i].user_data;
        }
    }
    return info.user_data;
}

std::array<u32, 4> Descriptor(std::span<const u32> user_data, u32 ptr_base, u32 dword) {
    std::array<u32, 4> sharp{};
    if (ptr_base == DESCRIPTOR_IN_USER_DATA) {
        if (u64{dword} + sharp.size() <= user_data.size()) {
            std::copy_n(user_data.begin() + dword, sharp.size(), sharp.begin());
        }
    } else if (u64{ptr_base} + 1 < user_data.size()) {
        const u64 pointer =
            (user_data[ptr_base] | u64{user_data[ptr_base + 1]} << 32) & POINTER_MASK;
        PortGuest::Read(sharp.data(), pointer + 4 * u64{dword}, sizeof(sharp));
    }
    return sharp;
}

} // namespace

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const {
    ASSERT(tess_consts_dword_offset >= 0);
    const std::array<u32, 4> sharp = Descriptor(CurrentUserData(*this), tess_consts_ptr_base,
                                                static_cast<u32>(tess_consts_dword_offset));
    const u64 base = (sharp[0] | u64{sharp[1]} << 32) & BASE_MASK;
    out = {};
    PortGuest::Read(out.dwords.data(), base, sizeof(out.dwords));
}

} // namespace Shader
