/*
 * Moves the persistent part of a shader's info to and from cache bytes, refills the flat buffer
 * from user data, and compares runtime state. The byte form is a raw copy of the object, so any
 * layout change alters what is stored. The two comparisons switch on this object's own stage to
 * pick the union member to read, so the other side must hold state for the same stage. They look
 * at selected fields and bits, not at whole structs in every case.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/switch_rules.h"

#include "shader_recompiler/info.h"

namespace Shader {

// Initialised at run time, so static initialisers in other source files may still see it as false.
const bool g_point_light_guard =
    Host::SwitchOn(std::getenv("TARVEX_POINT_LIGHT_GUARD"), Host::SwitchRule::OffOnZero);

std::vector<u8> InfoPersistent::Serialize() const {
    std::vector<u8> bytes(sizeof(InfoPersistent));
    std::memcpy(bytes.data(), this, sizeof(InfoPersistent));
    return bytes;
}

bool InfoPersistent::Deserialize(std::span<const u8> bytes) {
    if (bytes.size() != sizeof(InfoPersistent)) {
        return false;
    }
    // Filled and checked as a local, so a rejected entry leaves this object unchanged.
    InfoPersistent read;
    std::memcpy(&read, bytes.data(), sizeof(InfoPersistent));
    // A damaged cache entry must not make the lists run past their storage.
    if (read.buffers.count > read.buffers.capacity() ||
        read.images.count > read.images.capacity() ||
        read.samplers.count > read.samplers.capacity() ||
        read.fmasks.count > read.fmasks.capacity()) {
        return false;
    }
    // As bytes, padding included: a round trip gives back the same bytes.
    std::memcpy(static_cast<void*>(this), &read, sizeof(InfoPersistent));
    return true;
}

void Info::RefreshFlatBuf() {
    flat_buffer.resize(srt_info.flat_buffer_dwords);
    ASSERT(user_data.size() <= 16);
    ASSERT(flat_buffer.size() >= 16);
    std::copy(user_data.begin(), user_data.end(), flat_buffer.begin());
    // Resizing keeps old contents, so the rest of the head is cleared: with 6 user dwords, entries
    // 6 to 15 become zero and no value from an earlier refresh reaches the walker.
    std::fill(flat_buffer.begin() + user_data.size(), flat_buffer.begin() + 16, 0u);
    if (srt_info.walker_code) {
        // The walker reads its root pointers from the buffer's head, which
        // always holds 16 dwords, whatever the caller's user data holds.
        srt_info.walker_code(flat_buffer.data(), flat_buffer.data());
    }
}

bool RuntimeInfo::HasSameSwInfo(const SwInfo& other) const {
    switch (sw_stage) {
    case SwStage::Vertex:
        return sw.vs_info == other.vs_info;
    case SwStage::TessellationEval:
        return sw.te_info == other.te_info;
    case SwStage::TessellationControl:
        return sw.tc_info == other.tc_info;
    // The remaining stages have no member in SwInfo, so there is nothing that could differ.
    default:
        return true;
    }
}

namespace {

// Bits outside the masks do not count as a difference, so two states can match here without being
// equal byte for byte.
bool SameFragment(const FragmentRuntimeInfo& a, const FragmentRuntimeInfo& b) {
    constexpr u32 LOW16 = 0xFFFF;
    constexpr u32 FLAG_BITS = (1u << 22) - 1;
    constexpr u32 COLOR_LOW = (1u << 18) - 1;
    if ((a.ps_input_ena & LOW16) != (b.ps_input_ena & LOW16) ||
        (a.ps_input_addr & LOW16) != (b.ps_input_addr & LOW16) || a.num_inputs != b.num_inputs ||
        (a.flags & FLAG_BITS) != (b.flags & FLAG_BITS)) {
        return false;
    }
    for (std::size_t i = 0; i < a.color_buffers.size(); ++i) {
        const ColorTargetFormat& x = a.color_buffers[i];
        const ColorTargetFormat& y = b.color_buffers[i];
        if ((x.word & COLOR_LOW) != (y.word & COLOR_LOW) || x.mapping != y.mapping) {
            return false;
        }
    }
    // The count may exceed the array, so it is capped at 32. Both counts are already known to be
    // equal, so one bound serves both sides, and entries past it are ignored.
    const u32 inputs = std::min<u32>(a.num_inputs, u32(a.inputs.size()));
    for (u32 i = 0; i < inputs; ++i) {
        if ((a.inputs[i] & 0x1FF) != (b.inputs[i] & 0x1FF)) {
            return false;
        }
    }
    return true;
}

// The item sizes and the copy shader follow from the compared fields.
bool SameGeometry(const GeometryRuntimeInfo& a, const GeometryRuntimeInfo& b) {
    return a.num_outputs == b.num_outputs && a.outputs == b.outputs &&
           a.num_invocations == b.num_invocations &&
           a.max_output_vertices == b.max_output_vertices &&
           a.input_primitive == b.input_primitive && a.out_primitives == b.out_primitives &&
           a.copy_shader_hash == b.copy_shader_hash;
}

} // namespace

bool RuntimeInfo::HasSameHwInfo(const HwInfo& other) const {
    switch (hw_stage) {
    case HwStage::fs:
        return SameFragment(hw.fs_info, other.fs_info);
    case HwStage::vs:
        return hw.vs_info == other.vs_info;
    case HwStage::es:
        return hw.es_info.value == other.es_info.value;
    case HwStage::ls:
        return hw.ls_info.value == other.ls_info.value;
    case HwStage::cs:
        return hw.cs_info.workgroup_size == other.cs_info.workgroup_size &&
               hw.cs_info.tgid_enable == other.cs_info.tgid_enable;
    case HwStage::gs:
        return SameGeometry(hw.gs_info, other.gs_info);
    // HwInfo has no member for this stage, so nothing is compared.
    case HwStage::hs:
        return true;
    default:
        UNREACHABLE_MSG("Unknown hardware stage {}", static_cast<u32>(hw_stage));
    }
}

} // namespace Shader
