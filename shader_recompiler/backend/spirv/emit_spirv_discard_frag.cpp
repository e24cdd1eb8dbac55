/*
 * Builds a small fragment shader, as a SPIR-V module, that demotes fragments lying behind a clip
 * plane. The constructor scans the vertex output map and records where each clip distance sits;
 * EmitDiscardShader turns that list into one sign test per usable distance and returns the
 * assembled words. The two steps share only the positions list, which does not change after
 * construction. When there is no distance to test, the module still gets a main function, which
 * returns at once.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {
namespace {

using Sirit::Id;

// Output kinds ClipDist0 to ClipDist7.
constexpr u8 CLIP_DIST_FIRST = 15;
constexpr u8 CLIP_DIST_LAST = 22;
// The vertex stage writes emulated clip distances as one vector at location 0.
constexpr u32 CLIP_DISTANCE_LOCATION = 0;

struct ClipPosition {
    u8 vector;
    u8 component;
    u8 distance; // index of the clip distance (kind - ClipDist0)
};

class DiscardShaderEmitter : public Sirit::Module {
public:
    // 0x00010500 is the version word of SPIR-V 1.5. From 1.4 on, an entry point must list every
    // global variable it uses, hence the input passed to AddEntryPoint below.
    explicit DiscardShaderEmitter(const VertexOutputMap& outputs) : Sirit::Module(0x00010500) {
        for (u8 v = 0; v < outputs.size(); ++v) {
            for (u8 c = 0; c < 4; ++c) {
                const u8 kind = outputs[v][c];
                if (kind >= CLIP_DIST_FIRST && kind <= CLIP_DIST_LAST) {
                    // Kind 17 found at outputs[1][2] is stored as {1, 2, 2}.
                    positions.push_back({v, c, u8(kind - CLIP_DIST_FIRST)});
                }
            }
        }
    }

    std::vector<u32> EmitDiscardShader() {
        AddCapability(spv::Capability::Shader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id void_id = OpTypeVoid();
        const Id bool_id = OpTypeBool();
        const Id f32 = OpTypeFloat(32);
        const Id f32x4 = OpTypeVector(f32, 4);
        const Id zero = Constant(f32, 0.0f);

        std::vector<u8> vectors;
        for (const ClipPosition& p : positions) {
            if (std::find(vectors.begin(), vectors.end(), p.vector) == vectors.end()) {
                vectors.push_back(p.vector);
            }
        }
        // The map has three vectors, so this fails only when clip distances are spread over all of
        // them.
        ASSERT_MSG(vectors.size() <= 2, "more than 2 clip planes locations");
        // The vertex stage writes distance i as component i of one vector at
        // location 0, wherever the guest exported it; it has room for four.
        std::vector<ClipPosition> kept;
        for (const ClipPosition& p : positions) {
            if (p.distance < 4) {
                kept.push_back(p);
            }
        }
        if (kept.size() != positions.size()) {
            LOG_WARNING("Render.Recompiler", "Only 4 emulated clip distances are tested, not {}",
                        positions.size());
        }
        // Stays invalid when no distance is kept, which later leaves out both the load and the
        // interface entry.
        Id input{};
        if (!kept.empty()) {
            input = AddGlobalVariable(OpTypePointer(spv::StorageClass::Input, f32x4),
                                      spv::StorageClass::Input);
            Decorate(input, spv::Decoration::Location, CLIP_DISTANCE_LOCATION);
            Name(input, "ccdist0_in");
        }

        const Id main =
            OpFunction(void_id, spv::FunctionControlMask::MaskNone, OpTypeFunction(void_id));
        AddLabel();
        if (input.IsValid()) {
            const Id value = Name(OpLoad(f32x4, input), "ccdist0");
            for (const ClipPosition& p : kept) {
                const Id d = OpCompositeExtract(f32, value, u32(p.distance));
                // The debug name tells the guest slot, not the component tested: vector 1,
                // component 2 gives plane6.
                Name(d, fmt::format("plane{}", 4 * p.vector + p.component));
                // An ordered compare is false for NaN, so a NaN distance keeps the fragment, as
                // does exactly zero.
                const Id negative = OpFOrdLessThan(bool_id, d, zero);
                const Id then_label = OpLabel();
                const Id merge_label = OpLabel();
                OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
                OpBranchConditional(negative, then_label, merge_label);
                AddLabel(then_label);
                // Demoting does not end the block, so a branch has to follow. The invocation runs
                // on as a helper and goes through the remaining tests.
                OpDemoteToHelperInvocationEXT();
                OpBranch(merge_label);
                // The next test, or the final return, continues in this merge block.
                AddLabel(merge_label);
            }
        }
        OpReturn();
        OpFunctionEnd();
        if (input.IsValid()) {
            AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", input);
        } else {
            AddEntryPoint(spv::ExecutionModel::Fragment, main, "main");
        }
        AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        return Assemble();
    }

private:
    std::vector<ClipPosition> positions;
};

} // namespace

std::vector<u32> EmitDiscardFragmentShader(const VertexOutputMap& outputs) {
    DiscardShaderEmitter emitter{outputs};
    return emitter.EmitDiscardShader();
}

} // namespace Shader::Backend::SPIRV
