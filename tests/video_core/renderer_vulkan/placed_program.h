// Corpus programs in memory the way the guest lays them out: the code with
// its "OrbShdr" trailer right behind it, where the trailer scan finds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tests/shader_recompiler/corpus/corpus_code.h"
#include "video_core/amdgpu/regs_shader.h"

namespace ProgramPlacement {

// Writes the code and its trailer at `at`; the bytes written.
inline std::size_t WriteWithTrailer(void* at, std::span<const u32> code, u64 hash) {
    const std::size_t code_bytes = code.size() * 4;
    auto* base = static_cast<u8*>(at);
    std::memcpy(base, code.data(), code_bytes);
    AmdGpu::ShaderBinaryTrailer trailer{};
    std::memcpy(trailer.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
    trailer.length_word = u32(code_bytes) << 8;
    trailer.hash_lo = u32(hash);
    trailer.hash_hi = u32(hash >> 32);
    std::memcpy(base + code_bytes, &trailer, sizeof(trailer));
    return code_bytes + sizeof(trailer);
}

// The same for corpus program `name`.
inline std::size_t WriteWithTrailer(void* at, std::string_view name, u64 hash) {
    return WriteWithTrailer(at, Corpus::LoadCode(name), hash);
}

// A corpus program 256-byte aligned in memory of its own.
class PlacedProgram {
public:
    PlacedProgram(std::string_view name, u64 hash) {
        const std::vector<u32> code = Corpus::LoadCode(name);
        const std::size_t bytes = code.size() * 4 + sizeof(AmdGpu::ShaderBinaryTrailer);
        blocks = std::make_unique<Block[]>((bytes + sizeof(Block) - 1) / sizeof(Block));
        WriteWithTrailer(blocks[0].bytes.data(), code, hash);
    }
    u64 Address() const { return reinterpret_cast<u64>(blocks[0].bytes.data()); }

private:
    struct alignas(256) Block {
        std::array<u8, 256> bytes;
    };
    std::unique_ptr<Block[]> blocks;
};

} // namespace ProgramPlacement
