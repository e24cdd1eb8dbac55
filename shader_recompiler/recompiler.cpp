/*
 * Turns the GCN machine code of one shader stage into an IR program. The words are decoded to
 * instructions, grouped into a control flow graph and translated block by block, and the result
 * then goes through a constant table of steps in fixed order. The steps share one context, through
 * which an early step leaves results for a later one, so moving a table entry can break a pass
 * further down. A step's condition sees only the stage and the device profile, which lets the list
 * of step names be worked out without translating anything.
 */
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/ir_dump.h"
#include "shader_recompiler/ir/passes/clip_planes.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/resource_patching.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"

namespace Shader {

namespace {

constexpr u32 STAGE_OPENING_WORD = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
// Static storage matters here: TranslateProgram points its span at this array when the input is
// empty, and a local array could die before its readers.
constexpr std::array<u32, 1> ENDPGM_STREAM{0xBF810000};

// One hook per thread, so a translation on another thread neither calls it nor races with its
// replacement.
thread_local StepTrace step_trace;

// Lives for one TranslateProgram call and owns nothing but the two values at the end; the
// references must outlive the pipeline loop.
struct Context {
    IR::Program& program;
    Pools& pools;
    Gcn::CFG& cfg;
    Info& info;
    RuntimeInfo& runtime_info;
    const Profile& profile;
    // Kept from resource discovery for resource patching; held outside, so
    // that making the context does not clear its in-place room.
    Optimization::ResourceList& resources;
    // Kept from the first SSA rewrite for the second.
    bool every_block_reached = false;
    // The program's register counter just after the first rewrite. A different counter later means
    // that a step in between has made new virtual registers, which may be read.
    u32 virtual_regs = 0;
};

using StepFn = void (*)(Context&);
// Whether a step runs depends only on the stage and the device.
struct StepScope {
    SwStage stage;
    const Profile& profile;
};
using AppliesFn = bool (*)(const StepScope&);

// One step of the pass pipeline.
struct Step {
    std::string_view name;
    StepFn run;
    // Null means that the step runs for every stage on every device.
    AppliesFn applies = nullptr;
};

bool IsHull(const StepScope& c) {
    return c.stage == SwStage::TessellationControl;
}
bool IsDomain(const StepScope& c) {
    return c.stage == SwStage::TessellationEval;
}
bool IsTessellation(const StepScope& c) {
    return IsHull(c) || IsDomain(c);
}

// The label is a template argument, so each instantiation is an ordinary function that fits StepFn
// without captured state.
template <const char* Label>
void Dump(Context& c) {
    IR::DumpProgram(c.program, IR::DumpId{c.info.hw_stage, c.info.pgm_hash}, Label);
}
// Named arrays are needed, since a string literal itself cannot be a template argument.
constexpr char PRE_RES_DISCOVER[] = "pre-res-discover.";
constexpr char PRE_RES_PATCH[] = "pre-res-patch.";
constexpr char PRE_LOWER_PHI[] = "pre-lower-phi.";
constexpr char FINAL[] = "";

void ResourceDiscover(Context& c) {
    // The list has to survive FlattenExtendedUserdataPass, which runs between discovery and
    // ResourcePatchingPass.
    c.resources = Optimization::ResourceDiscoverPass(c.program, c.profile);
}

// Every read these resolve, and every folded instruction, is left Void in
// its block; nothing after them needs those.
void ConstantPropagation(Context& c) {
    // Walks the current post order. On its second run that is the order Structurize rebuilt, not
    // the one from EmitControlFlowGraph.
    Optimization::ConstantPropagationDroppingVoid(c.program.post_order_blocks);
}

// After the first rewrite, register reads come only from lowered phis,
// repaired values (both new virtual registers or phis) and goto variables,
// or from blocks the first rewrite did not reach.
bool MayReadRegisters(const Context& c) {
    // Errs towards true: one unreached block, one new virtual register or one possible Phi or
    // GetGotoVariable is enough to make the second rewrite run in full.
    static constexpr std::array SOURCES{IR::Opcode::Phi, IR::Opcode::GetGotoVariable};
    return !c.every_block_reached || c.program.next_virtual_reg != c.virtual_regs ||
           Optimization::MayHold(c.program, SOURCES);
}

void FirstSsaRewrite(Context& c) {
    // The post order holds just the blocks reachable from the first one, so equal sizes mean that
    // all were reached. With 5 blocks and 4 in the post order this is false, and the second
    // rewrite cannot be skipped. It is taken now because Structurize replaces both lists.
    c.every_block_reached = c.program.post_order_blocks.size() == c.program.blocks.size();
    Optimization::SsaRewriteDroppingVoid(c.program);
    // Taken after the rewrite, so that registers made up to this point do not count as new.
    c.virtual_regs = c.program.next_virtual_reg;
}

// Without reads the second rewrite would only drop the Void instructions.
void SecondSsaRewrite(Context& c) {
    if (!MayReadRegisters(c)) {
        Optimization::DropVoidInstructions(c.program.blocks);
        return;
    }
    Optimization::SsaRewriteDroppingVoid(c.program);
}

// The structurizer adds the edges anew.
void ForgetEdges(Context& c) {
    for (IR::Block* block : c.program.blocks) {
        block->ClearBranches();
        // The values per register are emptied along with the edges, so none recorded before the
        // rebuild is left for the second rewrite to find.
        block->ssa_reg_values.fill(IR::Value{});
    }
}

// Each result feeds the next: the graph gives the syntax list, the list gives the blocks, and its
// first node gives the root of the new post order. That first node must therefore be a Block node,
// and the list must not be empty.
void Structurize(Context& c) {
    c.program.syntax_list = Gcn::BuildASL(c.pools, c.cfg);
    c.program.blocks = GenerateBlocks(c.program.syntax_list);
    ASSERT(!c.program.syntax_list.empty());
    c.program.post_order_blocks = IR::PostOrder(c.program.syntax_list.front().data.block);
}

// A lambda without captures converts to StepFn, which keeps the table constexpr.
#define PASS(fn) [](Context& c) { Optimization::fn(c.program); }

// Steps 7 to 41 of a translation, in their fixed order.
constexpr Step PIPELINE[] = {
    {"InjectClipDistanceAttributes",
     [](Context& c) { InjectClipDistanceAttributes(c.program, c.runtime_info); }},
    {"LowerFp64ToFp32", PASS(LowerFp64ToFp32),
     [](const StepScope& c) { return !c.profile.supports_float64(); }},
    {"SsaRewritePass", FirstSsaRewrite},
    {"ConstantPropagationPass", ConstantPropagation},
    {"ReadLaneEliminationPass", PASS(ReadLaneEliminationPass)},
    {"TessellationPreprocess",
     [](Context& c) { Optimization::TessellationPreprocess(c.program, c.runtime_info); },
     IsTessellation},
    {"HullShaderTransform",
     [](Context& c) { Optimization::HullShaderTransform(c.program, c.runtime_info); }, IsHull},
    {"DomainShaderTransform",
     [](Context& c) { Optimization::DomainShaderTransform(c.program, c.runtime_info); }, IsDomain},
    {"RingAccessElimination",
     [](Context& c) { Optimization::RingAccessElimination(c.program, c.runtime_info); }},
    {"DumpProgram pre-res-discover.", Dump<PRE_RES_DISCOVER>},
    {"ResourceDiscoverPass", ResourceDiscover},
    {"FlattenExtendedUserdataPass",
     [](Context& c) {
         Optimization::FlattenExtendedUserdataPass(c.program);
         // Done after the flattening pass and ahead of ResourcePatchingPass, so patching starts
         // from the refreshed flat buffer.
         c.info.RefreshFlatBuf();
     }},
    {"DumpProgram pre-res-patch.", Dump<PRE_RES_PATCH>},
    {"ResourcePatchingPass",
     [](Context& c) { Optimization::ResourcePatchingPass(c.info, c.resources, c.profile); }},
    {"InsertSsboStoreLoadBarrier",
     [](Context& c) { Optimization::InsertSsboStoreLoadBarrier(c.program, c.profile); }},
    {"LowerBufferFormatToRaw", PASS(LowerBufferFormatToRaw)},
    {"SharedMemorySimplifyPass",
     [](Context& c) { Optimization::SharedMemorySimplifyPass(c.program, c.profile); }},
    {"SharedMemoryToStoragePass",
     [](Context& c) {
         Optimization::SharedMemoryToStoragePass(c.program, c.runtime_info, c.profile);
     }},
    {"LowerUserClipPlanes",
     [](Context& c) { Optimization::LowerUserClipPlanes(c.program, c.runtime_info); }},
    {"PhiSimplificationPass", PASS(PhiSimplificationPass)},
    {"InverseBallotEliminationPass", PASS(InverseBallotEliminationPass)},
    {"DumpProgram pre-lower-phi.", Dump<PRE_LOWER_PHI>},
    {"ForgetEdges", ForgetEdges},
    {"LowerPhisToRegsPass", PASS(LowerPhisToRegsPass)},
    {"BuildASL", Structurize},
    {"SsaRepairPass", PASS(SsaRepairPass)},
    {"SsaRewritePass", SecondSsaRewrite},
    {"SharedMemoryBarrierPass",
     [](Context& c) {
         Optimization::SharedMemoryBarrierPass(c.program, c.runtime_info, c.profile);
     }},
    {"DeadCodeEliminationPass", PASS(DeadCodeEliminationPass)},
    {"LowerWave64BallotPass",
     [](Context& c) { Optimization::LowerWave64BallotPass(c.program, c.runtime_info, c.profile); }},
    {"LowerHardwareIntrinsics", PASS(LowerHardwareIntrinsics)},
    {"ConstantPropagationPass", ConstantPropagation},
    {"DeadCodeEliminationPass", PASS(DeadCodeEliminationPass)},
    {"InterpolatedIntegerPass", PASS(InterpolatedIntegerPass),
     [](const StepScope& c) {
         // Uses nothing but stage and profile, so PipelineSteps gets the same answer as a real
         // translation.
         return c.stage == SwStage::Fragment && c.profile.fix_interpolated_integers();
     }},
    {"CollectShaderInfoPass",
     [](Context& c) { Optimization::CollectShaderInfoPass(c.program, c.profile); }},
    {"DumpProgram", Dump<FINAL>},
};

#undef PASS

// The null-pointer sanitizer makes these addresses non-constant; the plain
// build checks.
#ifndef TARVEX_SANITIZE_NULL
static_assert(std::ranges::all_of(PIPELINE, [](const Step& step) { return step.run != nullptr; }),
              "every pipeline step has its pass");
#endif

void Trace(std::string_view name, IR::Program& program) {
    // Calling an empty std::function would throw, hence the test.
    if (step_trace) {
        step_trace(name, program);
    }
}

std::vector<Gcn::GcnInst> Decode(std::span<const u32> code) {
    std::vector<Gcn::GcnInst> insts;
    // An instruction takes at least one dword, so the word count is an upper bound and the vector
    // does not reallocate.
    insts.reserve(code.size());
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice(code.data(), code.data() + code.size());
    // Decoding goes on to the end of the span, past an s_endpgm if more words follow. The loop
    // ends because the decoder advances the slice it is given.
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

} // namespace

void SetStepTrace(StepTrace trace) {
    step_trace = std::move(trace);
}

std::vector<std::string_view> PipelineSteps(SwStage stage, const Profile& profile) {
    const StepScope scope{stage, profile};
    // The first entry is not in the table; TranslateProgram traces it separately before the loop.
    std::vector<std::string_view> names{"EmitControlFlowGraph"};
    for (const Step& step : PIPELINE) {
        // Must stay the same test as in TranslateProgram's loop, or the names would no longer
        // match what the trace reports. A pass that is listed twice in the table appears twice
        // here.
        if (!step.applies || step.applies(scope)) {
            names.push_back(step.name);
        }
    }
    return names;
}

IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    const auto is_block = [](const IR::AbstractSyntaxNode& node) {
        return node.type == IR::AbstractSyntaxNode::Type::Block;
    };
    IR::BlockList blocks;
    // Counting first gives one allocation of the exact size.
    blocks.reserve(std::count_if(syntax_list.begin(), syntax_list.end(), is_block));
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (is_block(node)) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile) {
    // Straight-line code without s_endpgm leaves the graph without blocks.
    ASSERT_MSG(!cfg.blocks.empty(), "Control runs past the end of the code without s_endpgm");
    Gcn::Translator translator{*program.info, runtime_info, profile};
    // Planned from the whole instruction list before the first block is translated.
    translator.PlanInterpolation(program.gcn_instructions);
    program.blocks.reserve(cfg.blocks.size());
    for (Gcn::Block& cfg_block : cfg.blocks) {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        // Graph block and IR block point at each other; the edge loop below and the structurizer
        // get from the graph to the IR this way.
        block->cfg_block = &cfg_block;
        cfg_block.ir = block;
        // The end index is inclusive, hence the + 1: begin 4 and end 7 give the four instructions
        // 4, 5, 6 and 7.
        const auto insts =
            std::span(program.gcn_instructions)
                .subspan(cfg_block.begin_index, cfg_block.end_index - cfg_block.begin_index + 1);
        translator.Translate(block, cfg_block.begin, cfg_block.cond, insts);
        program.blocks.push_back(block);
    }
    // Emitted once all blocks are translated, although it belongs to the first one.
    translator.EmitPrologue(program.blocks.front());
    // A failure is only flagged in the record while blocks are translated, and is checked here
    // once for all of them.
    if (program.info->translation_failed) {
        ASSERT_MSG(false, "Shader translation has failed");
    }
    // A second loop is needed because a branch may lead to a later block, whose IR block does not
    // exist yet during the first. The true edge is added before the false edge.
    for (Gcn::Block& cfg_block : cfg.blocks) {
        if (cfg_block.branch_true) {
            cfg_block.ir->AddBranch(cfg_block.branch_true->ir);
        }
        if (cfg_block.branch_false) {
            cfg_block.ir->AddBranch(cfg_block.branch_false->ir);
        }
    }
    // Follows the edges, so it has to come after they are added.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile) {
    if (code.empty()) {
        LOG_WARNING("Render.Recompiler",
                    "TranslateProgram received an empty instruction stream; substituting s_endpgm");
        // Replaces the local span only. Without it, code.front() below would read from an empty
        // span.
        code = ENDPGM_STREAM;
    }
    if (code.front() != STAGE_OPENING_WORD) {
        LOG_DEBUG("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }
    IR::Program program;
    program.info = &info;
    program.gcn_instructions = Decode(code);

    // Ends the life of the previous program made with these pools, and must come before the graph
    // and the IR blocks take their memory from them.
    pools.ReleaseContents();

    Gcn::CFG cfg{pools.gcn_block_pool, program.gcn_instructions};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);
    Trace("EmitControlFlowGraph", program);

    Optimization::ResourceList resources;
    Context context{program, pools, cfg, info, runtime_info, profile, resources};
    const StepScope scope{info.sw_stage, profile};
    for (const Step& step : PIPELINE) {
        if (step.applies && !step.applies(scope)) {
            continue;
        }
        step.run(context);
        Trace(step.name, program);
    }
    return program;
}

} // namespace Shader
