#pragma once
// The state outside a shader's code that its SPIR-V depends on, for one
// stage at one draw or dispatch: the descriptors it binds, its fetch shader,
// tessellation constants, runtime information and the pipeline's running
// binding counters. Two draws whose specializations compare equal can share
// one compiled module. The records are stored raw in shader metadata, so
// their layouts are fixed and every byte is defined.

#include <array>
#include <bitset>
#include <cstddef>
#include <type_traits>

#include "common/small_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader {

struct VsAttribSpecialization {
    u32 divisor = 0;
    u8 num_class = 0; // 0 float, 1 signed integer, 2 unsigned integer
    AmdGpu::CompMapping dst_select{};
    std::array<u8, 3> zero{};
    bool operator==(const VsAttribSpecialization&) const = default;
};
static_assert(sizeof(VsAttribSpecialization) == 12);
static_assert(offsetof(VsAttribSpecialization, dst_select) == 5);

struct BufferSpecialization {
    u32 stride : 14 = 0;
    u32 is_formatted : 1 = 0;
    u32 swizzle_enable : 1 = 0;
    u32 data_format : 6 = 0;
    u32 num_format : 4 = 0;
    u32 index_stride : 2 = 0;
    u32 element_size : 2 = 0;
    u32 zero : 2 = 0;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};
};
static_assert(sizeof(BufferSpecialization) == 12);

struct ImageSpecialization {
    u64 type = u64(AmdGpu::ImageType::Color2D);
    bool is_integer = false;
    bool is_storage = false;
    bool is_srgb = false;
    AmdGpu::CompMapping dst_select{};
    u8 zero0 = 0;
    AmdGpu::NumberConversion num_conversion{};
    u32 num_bindings = 0;
    bool is_fmask = false;
    std::array<u8, 7> zero1{};
    bool operator==(const ImageSpecialization&) const = default;
};
static_assert(sizeof(ImageSpecialization) == 32);
static_assert(offsetof(ImageSpecialization, dst_select) == 11);
static_assert(offsetof(ImageSpecialization, num_conversion) == 16);
static_assert(offsetof(ImageSpecialization, num_bindings) == 20);
static_assert(offsetof(ImageSpecialization, is_fmask) == 24);

struct FMaskSpecialization {
    u32 width = 0; // stored size minus one
    u32 height = 0;
    bool operator==(const FMaskSpecialization&) const = default;
};
static_assert(sizeof(FMaskSpecialization) == 8);

struct SamplerSpecialization {
    u8 bits = 0; // bit 0 force_unnormalized, bit 1 force_degamma
    bool ForceUnnormalized() const { return bits & 1; }
    bool ForceDegamma() const { return (bits >> 1) & 1; }
    bool operator==(const SamplerSpecialization&) const = default;
};
static_assert(sizeof(SamplerSpecialization) == 1);

// Fields compared when the formats are in use (the formatted and swizzled
// parts only then).
bool SameBuffer(const BufferSpecialization& a, const BufferSpecialization& b);
bool operator==(const BufferSpecialization& a, const BufferSpecialization& b);

// The descriptor remaps the specializations share.
using AmdGpu::RemapNumberFormat;
AmdGpu::DataFormat RemapBufferDataFormat(AmdGpu::DataFormat df);
AmdGpu::CompMapping RemapSelects(AmdGpu::DataFormat df, AmdGpu::CompMapping m);

struct StageSpecialization {
    static constexpr std::size_t MAX_BINDING_POSITIONS = 128;

    const Info* info = nullptr;
    RuntimeInfo runtime_info{};
    std::bitset<MAX_BINDING_POSITIONS> valid_sharps{};
    Gcn::FetchShaderData fetch_shader_data{};
    Common::SmallVector<VsAttribSpecialization, 32> vs_attribs;
    Common::SmallVector<BufferSpecialization, 16> buffers;
    Common::SmallVector<ImageSpecialization, 16> images;
    Common::SmallVector<FMaskSpecialization, 8> fmasks;
    Common::SmallVector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start_bindings{};

    StageSpecialization() = default;
    // May read guest memory through the descriptor readers; the profile is
    // accepted and not consulted.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start_bindings);

    // The permutation test: this (a stored permutation's) against the
    // current one. The right operand's validity bits choose what is compared.
    bool operator==(const StageSpecialization& other) const;
};

} // namespace Shader
