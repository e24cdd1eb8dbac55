#include "video_core/amdgpu/regs_shader.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// s_mov_b32 vcc_hi, <32-bit literal>
constexpr u32 ProloguePositionMarker = 0xBEEB03FF;
constexpr std::size_t RecordDwords = sizeof(ShaderBinaryTrailer) / 4;
constexpr std::size_t LastScanPosition = 0xFFFC / 4;

bool HasSignature(const u32* at) {
    return std::memcmp(at, ShaderBinaryTrailer::Signature, sizeof(ShaderBinaryTrailer::Signature)) ==
           0;
}

} // namespace

const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program, std::size_t size_dwords) {
    if (size_dwords >= 2 && program[0] == ProloguePositionMarker) {
        // The literal is guest data: check the position against the size
        // before touching it.
        const u64 position = 2 * u64(program[1]) + 2;
        if (size_dwords >= RecordDwords && position <= size_dwords - RecordDwords &&
            HasSignature(program + position)) {
            return reinterpret_cast<const ShaderBinaryTrailer*>(program + position);
        }
    }
    if (size_dwords >= RecordDwords) {
        const std::size_t last = std::min(LastScanPosition, size_dwords - RecordDwords);
        for (std::size_t position = 0; position <= last; ++position) {
            if (HasSignature(program + position)) {
                return reinterpret_cast<const ShaderBinaryTrailer*>(program + position);
            }
        }
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program) {
    return SearchBinaryInfo(program, ShaderSearchWindowDwords);
}

} // namespace AmdGpu
