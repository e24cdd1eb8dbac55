#pragma once
// Small read-only constant buffers of a posted draw, copied into the
// constant ring when the draw is posted and bound from there when it is
// recorded; and the user-data note of a frame capture.

#include <optional>
#include <string>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

// One constant-buffer copy: the buffer slot in the shader's list, the bytes
// copied, where they lie in the ring and the guest address they came from
// (0 for the flat user-data buffer).
struct RingBinding {
    u32 index = 0;
    u32 size = 0;
    u64 offset = 0;
    u64 address = 0;
};
static_assert(sizeof(RingBinding) == 24);
constexpr u32 MaxRingBindings = 56;
using RingBindingList = boost::container::static_vector<RingBinding, MaxRingBindings>;

// What collection needs of the constant ring: room for a copy, the host
// mapping and the buffer the copies are bound from.
class ConstantRingSpace {
public:
    virtual ~ConstantRingSpace() = default;
    // The buffer offset of size bytes at alignment (a power of two), or
    // none while the GPU may still read the space.
    virtual std::optional<u64> Reserve(u64 size, u64 alignment) = 0;
    virtual u8* Mapped() = 0;
    virtual vk::Buffer Handle() const = 0;
    virtual void Flush(u64 offset, u64 size) = 0;
};

// "ud <hash>:" followed by " s<index>=<value>" for every user-data word.
std::string FormatUserData(const Shader::Info& info);
// Adds the stage's user data to the open capture entry while capturing.
void NoteUserData(const Shader::Info& info);

} // namespace Vulkan
