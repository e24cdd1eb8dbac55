#pragma once
// The one entry of the shader recompiler: GCN machine code of one stage in,
// an optimised IR program and a filled information record out.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

// The program lives in pools until the next translation with the same pools.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile);

// One IR block per graph block, translated in graph order, with the prologue
// in the first block and the graph's edges.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile);

// The block of every Block node, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

// Called after every pipeline step that applies to the stage, with the
// step's name; for tests and diagnostics. Set per thread; empty to remove.
using StepTrace = std::function<void(std::string_view step, IR::Program& program)>;
void SetStepTrace(StepTrace trace);

// The names of the pipeline steps that run for a stage, in order.
[[nodiscard]] std::vector<std::string_view> PipelineSteps(SwStage stage, const Profile& profile);

} // namespace Shader
