#pragma once
// Finds where each resource descriptor of a shader comes from. Game shaders
// sometimes rewrite a descriptor dword in registers before use; the known
// rewrites are recorded so that binding can redo them on the stored copy.

#include <array>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using Shader::SharpPatchKind;

// The sources of one descriptor's dwords, in dword order.
struct SharpReference {
    std::array<IR::Value, 8> values{};
    u32 num_values = 0;
    SharpPatchKind patch = SharpPatchKind::None;
    // The rewrite's operand: an immediate, or a value for DisableAnisoLod0.
    u32 patch_imm = 0;
    IR::Value patch_value{};
};

struct ResourceDiscovery {
    IR::Inst* inst = nullptr;
    SharpReference sharp{};
    SharpReference sampler{}; // image samples only
};

using ResourceList = boost::container::small_vector<ResourceDiscovery, 32>;

// One entry per buffer, image and data-ring instruction, in program order.
// Sets reads_sharp on constant-buffer reads that feed a descriptor.
[[nodiscard]] ResourceList ResourceDiscoverPass(IR::Program& program, const Profile& profile);

bool IsBufferInstruction(const IR::Inst& inst);
bool IsImageInstruction(const IR::Inst& inst);
bool IsDataRingInstruction(const IR::Inst& inst);

void DiscoverBufferSharp(IR::Block& block, IR::Inst& inst, ResourceList& list);
void DiscoverImageSharp(IR::Block& block, IR::Inst& inst, ResourceList& list);
void MarkReadConstBufferSharpSources(const SharpReference& sharp);
// The instruction itself when it reads a descriptor from memory or user data.
IR::Inst* FindSharpSource(IR::Inst* inst);

// A shape test's result: the traced dword(s) and the rewrite's operand. On
// no match the inputs come back unchanged and found is false.
struct ShapeMatch {
    IR::Value first;
    IR::Value second;
    u32 imm = 0;
    IR::Value operand{};
    bool found = false;
};
ShapeMatch CheckStridePatchPattern(const IR::Value& dword1);
ShapeMatch CheckInlineCbufPattern(const IR::Value& dword0);
ShapeMatch CheckClearStrideAndPatchRecordsPattern(const IR::Value& dword1, const IR::Value& dword2);
ShapeMatch CheckCubeTo2DArrayPattern(const IR::Value& dword3, const IR::Value& dword4);
ShapeMatch CheckDisableAnisoLod0Pattern(const IR::Value& dword0);
ShapeMatch CheckForceClampToWrapPattern(const IR::Value& dword0);
ShapeMatch CheckForceClampToLastTexelPattern(const IR::Value& dword0);
ShapeMatch CheckClearAnisoRatioAndThresholdPattern(const IR::Value& dword0);

} // namespace Shader::Optimization

namespace Shader::Optimization {

// Feature flags, attribute use and special bindings of the finished program.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);
void Visit(Info& info, const IR::Inst& inst);
// The flat-buffer binding, added once.
void AddFlatbuf(Info& info);

} // namespace Shader::Optimization
