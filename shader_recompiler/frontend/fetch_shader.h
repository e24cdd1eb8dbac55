#pragma once
// The fetch subroutine a vertex-type stage calls to load its attributes: we
// recognise its fixed shape instead of translating it, and record per
// attribute where the descriptor lives and which registers receive the data.

#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Gcn {

// sgpr_base value meaning the descriptor sits in the user data itself.
constexpr u8 DescriptorInUserData = 104;
constexpr u8 NoOffsetSgpr = 0xFF;

struct VertexAttribute {
    u8 dest_vgpr;
    u8 num_elements;
    u8 sgpr_base;
    u8 dword_offset;
    u8 index_vgpr;
    u8 inst_offset;
    u8 data_format;
    u8 num_format;

    bool operator==(const VertexAttribute&) const = default;

    // The descriptor with the load's offset and format override applied.
    AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(VertexAttribute) == 8);

struct FetchShaderData {
    u32 size = 0;
    boost::container::small_vector<VertexAttribute, 8> attributes;
    u8 vertex_offset_sgpr = NoOffsetSgpr;
    u8 instance_offset_sgpr = NoOffsetSgpr;

    // size is not compared: equal parses of differently sized code match.
    bool operator==(const FetchShaderData& other) const;

    // True when every attribute's descriptor equals descriptors[i] byte for
    // byte.
    bool SharpsUnchanged(const Info& info, std::span<const AmdGpu::Buffer> descriptors) const;
};

// The address of the fetch code in user-data registers sgpr and sgpr + 1.
u64 GetFetchShaderCode(const Info& info, u32 sgpr);

// Fills data and returns true when the stage calls a fetch subroutine.
bool ParseFetchShader(const Info& info, FetchShaderData& data);

// The parse and descriptors of one stage, taken where the user data is
// current and installed on the thread that compiles.
struct FetchShaderSnapshot {
    Info info;
    std::optional<FetchShaderData> data;
    std::vector<AmdGpu::Buffer> sharps;

    void Capture(const Info& info_);
};

// Makes a snapshot the calling thread's view while it lives.
class ScopedFetchShaderSnapshot {
public:
    explicit ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot);
    ~ScopedFetchShaderSnapshot();
    ScopedFetchShaderSnapshot(const ScopedFetchShaderSnapshot&) = delete;
    ScopedFetchShaderSnapshot& operator=(const ScopedFetchShaderSnapshot&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

} // namespace Shader::Gcn
