// Trailers for programs that are not in memory: one per address, of a
// 64-dword program whose hash is its address, made on first lookup.
#pragma once

#include <cstring>
#include <map>

#include "video_core/amdgpu/regs_shader.h"

namespace ProgramPlacement {

class SyntheticTrailers {
public:
    const AmdGpu::ShaderBinaryTrailer* At(u64 address) {
        auto [it, fresh] = trailers.try_emplace(address);
        if (fresh) {
            std::memcpy(it->second.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
            it->second.length_word = 64u << 10;
            it->second.hash_lo = u32(address);
        }
        return &it->second;
    }

private:
    std::map<u64, AmdGpu::ShaderBinaryTrailer> trailers;
};

} // namespace ProgramPlacement
