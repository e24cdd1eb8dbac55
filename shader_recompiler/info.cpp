#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/switch_rules.h"

#include "shader_recompiler/info.h"

namespace Shader {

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
    InfoPersistent read;
    std::memcpy(&read, bytes.data(), sizeof(InfoPersistent));
    // A damaged cache entry must not make the lists run past their storage.
    if (read.buffers.count > read.buffers.capacity() ||
        read.images.count > read.images.capacity() ||
        read.samplers.count > read.samplers.capacity() ||
        read.fmasks.count > read.fmasks.capacity()) {
        return false;
    }
    *this = read;
    return true;
}

namespace {

// The descriptor dwords of a resource record, from the flat buffer or the
// dwords captured at translation.
template <std::size_t N, typename Resource>
std::array<u32, N> Gather(const Resource& res, const Info& info) {
    std::array<u32, N> dwords{};
    const auto flat = [&](u32 offset) {
        ASSERT_MSG(offset < info.flat_buffer.size(), "Descriptor dword beyond the flat buffer");
        return info.flat_buffer[offset];
    };
    for (std::size_t i = 0; i < N; ++i) {
        if (res.sharp_source == SharpSource::FlatRange) {
            dwords[i] = flat(res.flat_offsets[0] + u32(i));
        } else if (i < res.flat_offsets.size() && ((res.flat_mask >> i) & 1) != 0) {
            dwords[i] = flat(res.flat_offsets[i]);
        } else if (i < res.inline_dwords.size()) {
            dwords[i] = res.inline_dwords[i];
        }
    }
    return dwords;
}

template <typename Sharp, std::size_t N>
Sharp FromDwords(const std::array<u32, N>& dwords) {
    static_assert(sizeof(Sharp) == N * 4);
    Sharp sharp;
    std::memcpy(&sharp, dwords.data(), sizeof(Sharp));
    return sharp;
}

constexpr std::array<u32, 4> NULL_BUFFER{1, 0, 0, 0};
constexpr std::array<u32, 8> NULL_IMAGE{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
constexpr std::array<u32, 8> NULL_DEPTH_IMAGE{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};

void PatchBuffer(const BufferResource& res, u64 pgm_base, std::array<u32, 4>& d) {
    switch (res.patch) {
    case SharpPatchKind::StridePatch:
        d[1] |= res.patch_or_mask;
        break;
    case SharpPatchKind::InlineCbuf: {
        const u64 sum = ((u64{d[1]} << 32) | d[0]) + pgm_base;
        d[0] = u32(sum);
        d[1] = (d[1] & ~0xFFu) | u32((sum >> 32) & 0xFF);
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

// Descriptors whose fields cannot describe a usable image.
bool UnusableImage(const std::array<u32, 8>& d) {
    const u32 data_format = (d[1] >> 20) & 0x3F;
    const u64 address = (((u64{d[1]} << 32) | d[0]) << 8) & (((1ull << 46) - 1) & ~0xFFFFull);
    const u32 base_level = (d[3] >> 12) & 0xF;
    const u32 last_level = (d[3] >> 16) & 0xF;
    return data_format == 0 || address < 0x10000 || address >= (1ull << 40) ||
           base_level > last_level;
}

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    if (sharp_source == SharpSource::Missing) {
        return FromDwords<AmdGpu::Buffer>(NULL_BUFFER);
    }
    std::array<u32, 4> dwords = Gather<4>(*this, info);
    PatchBuffer(*this, info.pgm_base, dwords);
    return FromDwords<AmdGpu::Buffer>(dwords[3] >= 0x40000000 ? NULL_BUFFER : dwords);
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    const auto& null_image = is_depth ? NULL_DEPTH_IMAGE : NULL_IMAGE;
    if (sharp_source == SharpSource::Missing) {
        return FromDwords<AmdGpu::Image>(null_image);
    }
    std::array<u32, 8> d = Gather<8>(*this, info);
    if (is_r128) {
        d[4] = (d[2] << 13) & 0x07FFE000;
        d[5] = d[6] = d[7] = 0;
    }
    if (patch == SharpPatchKind::CubeTo2DArray) {
        d[3] = (d[3] & 0x0FFFFFFF) | (13u << 28);
        d[4] = (d[4] & ~0x1FFFu) | ((6 * d[4] + 5) & 0x1FFF);
    } else if ((d[3] >> 31) == 0) {
        return FromDwords<AmdGpu::Image>(null_image);
    }
    const u32 data_format = (d[1] >> 20) & 0x3F;
    if (UnusableImage(d) || (is_depth && data_format != 2 && data_format != 4)) {
        return FromDwords<AmdGpu::Image>(null_image);
    }
    return FromDwords<AmdGpu::Image>(d);
}

void Info::RefreshFlatBuf() {
    flat_buffer.resize(srt_info.flat_buffer_dwords);
    ASSERT(user_data.size() <= 16);
    ASSERT(flat_buffer.size() >= user_data.size());
    std::copy(user_data.begin(), user_data.end(), flat_buffer.begin());
    if (srt_info.walker_code) {
        srt_info.walker_code(user_data.data(), flat_buffer.data());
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
    default:
        return true;
    }
}

namespace {

bool SameFragment(const FragmentRuntimeInfo& a, const FragmentRuntimeInfo& b) {
    constexpr u32 LOW16 = 0xFFFF;
    constexpr u32 FLAG_BITS = (1u << 22) - 1;
    constexpr u64 COLOR_LOW = (1ull << 18) - 1;
    if ((a.ps_input_ena & LOW16) != (b.ps_input_ena & LOW16) ||
        (a.ps_input_addr & LOW16) != (b.ps_input_addr & LOW16) || a.num_inputs != b.num_inputs ||
        (a.flags & FLAG_BITS) != (b.flags & FLAG_BITS)) {
        return false;
    }
    for (std::size_t i = 0; i < a.color_buffers.size(); ++i) {
        const u64 mask = COLOR_LOW | (0xFFFFFFFFull << 32);
        if ((a.color_buffers[i] & mask) != (b.color_buffers[i] & mask)) {
            return false;
        }
    }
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
    case HwStage::hs:
        return true;
    default:
        UNREACHABLE_MSG("Unknown hardware stage {}", static_cast<u32>(hw_stage));
    }
}

} // namespace Shader
