/*
 * Reduces the raw descriptors a shader binds to small comparable records and decides whether a
 * stored permutation fits the current draw. The constructor walks the shader's resource lists
 * once, cutting bit fields out of the descriptor words. One running position goes through buffers,
 * then images, then fmasks, and marks in valid_sharps which slots are bound. The equality test
 * repeats that walk over buffers and images, so both must count in the same order. The remap
 * functions pair a substitute data format with component selects that undo its reordering.
 */
#include "shader_recompiler/specialization.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Shader {

using AmdGpu::CompMapping;
using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

namespace {

// Count must stay below 32, because shifting 1u by 32 is undefined. Bits(0x00108000, 15, 1) gives
// 1.
u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// Copying through memcpy reads the descriptor's bits without breaking aliasing rules, and the
// assertion ties N to its exact size.
template <std::size_t N, typename T>
std::array<u32, N> Dwords(const T& descriptor) {
    static_assert(sizeof(T) == N * 4);
    std::array<u32, N> d;
    std::memcpy(d.data(), &descriptor, sizeof(T));
    return d;
}

// Four 3-bit selects sit in the low 12 bits, red first: 0xFAC unpacks to 4, 5, 6, 7.
CompMapping Selects(u32 word3) {
    return {CompSwizzle(Bits(word3, 0, 3)), CompSwizzle(Bits(word3, 3, 3)),
            CompSwizzle(Bits(word3, 6, 3)), CompSwizzle(Bits(word3, 9, 3))};
}

bool IsMsaa(u64 type) {
    return type == u64(ImageType::Color2DMsaa) || type == u64(ImageType::Color2DMsaaArray);
}

// The T#'s type with multisampling off and arrays not used as arrays
// collapsed.
u64 CollapsedType(u32 raw, bool is_array) {
    auto type = ImageType(raw);
    if (AmdGpu::no_msaa) {
        if (type == ImageType::Color2DMsaa) {
            type = ImageType::Color2D;
        } else if (type == ImageType::Color2DMsaaArray) {
            type = ImageType::Color2DArray;
        }
    }
    // Both steps can apply to one type: with no_msaa set, an unarrayed Color2DMsaaArray becomes
    // Color2DArray above and Color2D here.
    if (!is_array) {
        switch (type) {
        case ImageType::Color1DArray:
            type = ImageType::Color1D;
            break;
        case ImageType::Color2DArray:
            type = ImageType::Color2D;
            break;
        case ImageType::Color2DMsaaArray:
            type = ImageType::Color2DMsaa;
            break;
        default:
            break;
        }
    }
    return u64(type);
}

// One binding per mip level in mip-fallback mode.
u32 NumBindings(const ImageResource& resource, const std::array<u32, 8>& d, u64 type) {
    if (resource.mip_mode == MipMode::None || IsMsaa(type)) {
        return 1;
    }
    // Sizes are stored minus one, so the extent is at least 1 and the level count below can't be
    // 0.
    u32 extent = std::max(Bits(d[2], 0, 14), Bits(d[2], 14, 14)) + 1;
    if (type == u64(ImageType::Color3D)) {
        extent = std::max(extent, Bits(d[4], 0, 13) + 1);
    }
    const u32 levels = u32(std::bit_width(extent));
    const u32 base_level = Bits(d[3], 12, 4);
    // The last level is capped by what the size allows. With extent 256, levels is 9; base 2 and a
    // stored last of 15 give last = 8, hence 7 bindings.
    const u32 last = std::min(std::min(levels, Bits(d[3], 16, 4) + 1) - 1, Bits(d[3], 16, 4));
    // The subtraction is unsigned, so a base above the last level falls back to one binding
    // instead of wrapping.
    return last >= base_level ? last - base_level + 1 : 1;
}

VsAttribSpecialization AttribSpecialization(const Gcn::VertexAttribute& attrib, const Info& info,
                                            const VertexRuntimeInfo& vs) {
    VsAttribSpecialization spec{};
    const AmdGpu::Buffer sharp = attrib.GetSharp(info);
    // An empty buffer yields the default record, whatever its other descriptor bits hold.
    if (sharp.num_records == 0) {
        return spec;
    }
    const std::array<u32, 4> d = Dwords<4>(sharp);
    // The index register tells the instance-data kind: v0 the vertex index,
    // v1 and v2 the two step-rate instance indices, others the instance index.
    switch (attrib.index_vgpr) {
    case 0:
        break;
    case 1:
        spec.divisor = vs.step_rate_0;
        break;
    case 2:
        spec.divisor = vs.step_rate_1;
        break;
    default:
        spec.divisor = 1;
        break;
    }
    const auto df = DataFormat(Bits(d[3], 15, 4));
    const NumberFormat nf = RemapNumberFormat(NumberFormat(Bits(d[3], 12, 3)), df);
    // The class comes from the remapped number format, so a format that RemapNumberFormat changes
    // is classed by its replacement.
    spec.num_class = nf == NumberFormat::Uint ? 2 : nf == NumberFormat::Sint ? 1 : 0;
    spec.dst_select = RemapSelects(df, Selects(d[3]));
    return spec;
}

// Format and swizzle fields stay zero when their flag is off, so irrelevant descriptor bits never
// reach the record.
BufferSpecialization BufferSpec(const BufferResource& resource, const AmdGpu::Buffer& sharp) {
    const std::array<u32, 4> d = Dwords<4>(sharp);
    BufferSpecialization spec{};
    spec.stride = Bits(d[1], 16, 14);
    spec.is_formatted = resource.is_formatted != 0;
    spec.swizzle_enable = Bits(d[1], 31, 1);
    if (spec.is_formatted) {
        const auto df = DataFormat(Bits(d[3], 15, 4));
        const auto nf = NumberFormat(Bits(d[3], 12, 3));
        // The stored data format is the substitute, while the selects and the number conversion
        // are worked out from the original df. Passing the remapped format to RemapSelects would
        // skip the reordering.
        spec.data_format = u32(RemapBufferDataFormat(df));
        spec.num_format = u32(RemapNumberFormat(nf, df));
        spec.dst_select = RemapSelects(df, Selects(d[3]));
        spec.num_conversion = AmdGpu::MapNumberConversion(nf, df);
    }
    if (spec.swizzle_enable) {
        spec.index_stride = Bits(d[3], 21, 2);
        spec.element_size = Bits(d[3], 19, 2);
    }
    return spec;
}

// Also runs for unbound images, whose num_bindings still takes part in the equality test. The type
// is collapsed first because NumBindings depends on it.
ImageSpecialization ImageSpec(const ImageResource& resource, const std::array<u32, 8>& d) {
    ImageSpecialization spec{};
    spec.type = CollapsedType(Bits(d[3], 28, 4), resource.is_array != 0);
    const auto df = DataFormat(Bits(d[1], 20, 6));
    const auto nf = NumberFormat(Bits(d[1], 26, 4));
    const NumberFormat remapped = RemapNumberFormat(nf, df);
    spec.is_integer = remapped == NumberFormat::Uint || remapped == NumberFormat::Sint;
    spec.is_storage = resource.is_written != 0;
    // Only storage images record their selects and only the others record sRGB; the unused field
    // keeps its default, so it can't split permutations.
    if (spec.is_storage) {
        AmdGpu::Image image;
        std::memcpy(&image, d.data(), sizeof(image));
        spec.dst_select = image.DstSelect();
    } else {
        spec.is_srgb = remapped == NumberFormat::Srgb;
    }
    spec.num_conversion = AmdGpu::MapNumberConversion(nf, df);
    spec.num_bindings = NumBindings(resource, d, spec.type);
    spec.is_fmask = u32(df) >= 44 && u32(df) <= 56;
    return spec;
}

} // namespace

// Must stay in step with RemapSelects: each format replaced here needs its selects reordered
// there.
AmdGpu::DataFormat RemapBufferDataFormat(DataFormat df) {
    switch (df) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    default:
        return df;
    }
}

AmdGpu::CompMapping RemapSelects(DataFormat df, CompMapping m) {
    switch (df) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // The pointers refer to the by-value parameter, so the caller's mapping is untouched. Red,
        // Green, Blue, Alpha becomes Red, Green, Blue, Red.
        for (CompSwizzle* s : {&m.r, &m.g, &m.b, &m.a}) {
            if (*s == CompSwizzle::Alpha) {
                *s = CompSwizzle::Red;
            }
        }
        return m;
    case DataFormat::Format11_11_10:
        return {m.b, m.g, m.r, m.a};
    case DataFormat::Format10_10_10_2:
        return {m.a, m.b, m.g, m.r};
    default:
        return m;
    }
}

// Compares every byte, including fields SameBuffer would ignore. The bit fields add up to exactly
// 32 bits, so no padding bits enter the comparison.
bool operator==(const BufferSpecialization& a, const BufferSpecialization& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool SameBuffer(const BufferSpecialization& a, const BufferSpecialization& b) {
    if (a.stride != b.stride || a.is_formatted != b.is_formatted ||
        a.swizzle_enable != b.swizzle_enable) {
        return false;
    }
    // The flags are already known to match, so testing those of a alone covers both sides.
    if (a.is_formatted && (a.data_format != b.data_format || a.num_format != b.num_format ||
                           a.dst_select != b.dst_select || a.num_conversion != b.num_conversion)) {
        return false;
    }
    return !a.swizzle_enable ||
           (a.index_stride == b.index_stride && a.element_size == b.element_size);
}

StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile&, Backend::Bindings start_bindings_)
    : info{&info_}, runtime_info{runtime_info_}, start_bindings{start_bindings_} {
    if (info_.sw_stage == SwStage::Vertex && Gcn::ParseFetchShader(info_, fetch_shader_data)) {
        for (const Gcn::VertexAttribute& attrib : fetch_shader_data.attributes) {
            vs_attribs.push_back(AttribSpecialization(attrib, info_, runtime_info.sw.vs_info));
        }
    }
    std::size_t position = 0;
    for (const BufferResource& resource : info_.buffers) {
        // The entry is pushed before the null check, so an unbound buffer keeps a default record
        // and indexes stay aligned with info_.buffers.
        BufferSpecialization& spec = buffers.push_back({});
        const AmdGpu::Buffer sharp = resource.GetSharp(info_);
        if (sharp.num_records != 0) {
            valid_sharps.set(position);
            spec = BufferSpec(resource, sharp);
        }
        ++position;
    }
    for (const ImageResource& resource : info_.images) {
        const std::array<u32, 8> d = Dwords<8>(resource.GetSharp(info_));
        // An image counts as bound when the 38 bits made of word 0 and the low six bits of word 1
        // are not all zero.
        if ((d[0] | Bits(d[1], 0, 6)) != 0) {
            valid_sharps.set(position); // std::out_of_range past 127
        }
        images.push_back(ImageSpec(resource, d));
        ++position;
    }
    const std::span<const u32> flat = info_.CurrentFlatBuffer();
    for (const FMaskResource& resource : info_.fmasks) {
        FMaskSpecialization& spec = fmasks.push_back({});
        std::array<u32, 8> d{};
        // A descriptor that would run past the flat buffer stays zero and is treated as unbound.
        // Offset 10 needs at least 18 words.
        if (resource.flat_offset + d.size() <= flat.size()) {
            std::copy_n(flat.begin() + resource.flat_offset, d.size(), d.begin());
        }
        if ((d[0] | Bits(d[1], 0, 6)) != 0) {
            valid_sharps.set(position);
            spec.width = Bits(d[2], 0, 14);
            spec.height = Bits(d[2], 14, 14);
        }
        ++position;
    }
    // Samplers take no position and set no validity bit; the equality test compares them in full.
    for (const SamplerResource& resource : info_.samplers) {
        SamplerSpecialization& spec = samplers.push_back({});
        const std::array<u32, 4> d = Dwords<4>(resource.GetSharp(info_, false));
        if ((d[0] | d[1] | d[2] | d[3]) != 0) {
            // Shifts bind tighter than the or: bit 15 lands in bit 0 and bit 20 in bit 1, so
            // 0x00108000 gives 3.
            spec.bits = u8(Bits(d[0], 15, 1) | Bits(d[0], 20, 1) << 1);
        }
    }
    // The constants are written into this object's own runtime_info, whose sw part the equality
    // test passes to HasSameSwInfo.
    if (info_.sw_stage == SwStage::TessellationControl ||
        info_.sw_stage == SwStage::TessellationEval) {
        TessellationDataConstantBuffer constants{};
        info_.ReadTessConstantBuffer(constants);
        if (runtime_info.sw_stage == SwStage::TessellationEval) {
            runtime_info.sw.te_info.output_cp_stride = constants.output_cp_stride;
        } else if (runtime_info.sw_stage == SwStage::TessellationControl) {
            runtime_info.sw.tc_info.output_cp_stride = constants.output_cp_stride;
            runtime_info.sw.tc_info.input_cp_stride = constants.input_cp_stride;
            runtime_info.sw.tc_info.output_cp_base = constants.output_cp_base;
        }
    }
}

// A default-constructed record has a null info and equals nothing, not even itself.
bool StageSpecialization::operator==(const StageSpecialization& other) const {
    if (info == nullptr || vs_attribs != other.vs_attribs ||
        runtime_info.hw_stage != other.runtime_info.hw_stage ||
        runtime_info.sw_stage != other.runtime_info.sw_stage ||
        runtime_info.stage_word != other.runtime_info.stage_word ||
        !runtime_info.HasSameSwInfo(other.runtime_info.sw) ||
        !runtime_info.HasSameHwInfo(other.runtime_info.hw) ||
        !(fetch_shader_data == other.fetch_shader_data) || fmasks != other.fmasks) {
        return false;
    }
    // The lists of one shader have equal lengths; lengths that differ mean
    // different shaders (or a stored list that lost its entries), never
    // equal, with or without resources on the left.
    if (buffers.size() != other.buffers.size() || images.size() != other.images.size() ||
        samplers.size() != other.samplers.size()) {
        return false;
    }
    // Without these resources the starting binding counters are not compared.
    if (buffers.empty() && images.empty() && samplers.empty()) {
        return true;
    }
    if (start_bindings.unified != other.start_bindings.unified ||
        start_bindings.buffer != other.start_bindings.buffer) {
        return false;
    }
    // Has to advance exactly as in the constructor: with three buffers, the first image is at
    // position 3.
    std::size_t position = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i, ++position) {
        if (other.valid_sharps.test(position) && !SameBuffer(buffers[i], other.buffers[i])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < images.size(); ++i, ++position) {
        // If the current image is unbound, its other fields are ignored, but the number of
        // bindings it occupies must still agree.
        const bool compared_fully = other.valid_sharps.test(position);
        if (compared_fully ? !(images[i] == other.images[i])
                           : images[i].num_bindings != other.images[i].num_bindings) {
            return false;
        }
    }
    return samplers == other.samplers;
}

} // namespace Shader
