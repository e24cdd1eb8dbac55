/*
 * Builds small SPIR-V modules that turn a patch of three or four vertices into a quad. A control
 * stage puts four vertices in a fixed order and sets every tessellation level to 1; the evaluation
 * stage then picks one of them for each corner of the domain. That order is the contract between
 * the two: vertex v * 2 + u belongs to corner (u, v). Both stages must be generated from the same
 * fragment inputs, since these decide which attribute locations are passed along.
 */
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {
namespace {

using Sirit::Id;
using spv::StorageClass;

constexpr u32 MAX_PATCH_VERTICES = 32;

// One object builds one module. The Emit methods append to the same attribute and interface lists,
// so a second call on an instance would declare everything twice.
class QuadRectListEmitter : public Sirit::Module {
public:
    explicit QuadRectListEmitter(const FragmentRuntimeInfo& fs_info)
        : Sirit::Module(0x00010500), fs_info{fs_info} {
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        void_id = OpTypeVoid();
        bool_id = OpTypeBool();
        f32 = OpTypeFloat(32);
        u32_id = OpTypeInt(32, false);
        s32_id = OpTypeInt(32, true);
        bool2 = OpTypeVector(bool_id, 2);
        f32x2 = OpTypeVector(f32, 2);
        f32x3 = OpTypeVector(f32, 3);
        f32x4 = OpTypeVector(f32, 4);
        one = Constant(f32, 1.0f);
        minus_one = Constant(f32, -1.0f);
        s32_zero = Constant(s32_id, 0);
        const Id f32_array1 = OpTypeArray(f32, Constant(u32_id, 1U));
        // Position has to stay member 0, because the access chains below reach it with a zero
        // index.
        block = OpTypeStruct(f32x4, f32, f32_array1, f32_array1);
        Decorate(block, spv::Decoration::Block);
        MemberDecorate(block, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(block, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(block, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        MemberDecorate(block, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
        // Inputs that take a default value have no source attribute.
        const u32 count = std::min<u32>(fs_info.num_inputs, 32);
        for (u32 i = 0; i < count; ++i) {
            const u16 control = fs_info.inputs[i];
            // Control 0x25 has bit 0x20 without 0x40 and is skipped, while 0x05 and 0x65 both name
            // location 5. The mask 0x1F keeps locations within 0 to 31.
            if ((control & 0x20) != 0 && (control & 0x40) == 0) {
                continue;
            }
            // Two inputs may read the same attribute; it is carried once.
            const u32 location = control & 0x1F;
            if (std::find(carried_locations.begin(), carried_locations.end(), location) ==
                carried_locations.end()) {
                carried_locations.push_back(location);
            }
        }
    }

    std::vector<u32> EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        StoreTessLevels();
        const std::array<Id, 3> p{InputPosition(0), InputPosition(1), InputPosition(2)};
        const auto xy = [&](Id v) { return OpVectorShuffle(f32x2, v, v, 0U, 1U); };
        std::array<Id, 3> e{};
        for (u32 i = 0; i < 3; ++i) {
            // Compares each vertex with the next one, x and y separately, so e[0] covers vertices
            // 0 and 1, e[1] covers 1 and 2, and e[2] covers 2 and 0.
            e[i] = OpFOrdEqual(bool2, xy(p[i]), xy(p[(i + 1) % 3]));
        }
        const auto bit = [&](Id v, u32 c) { return OpCompositeExtract(bool_id, v, c); };
        std::array<Id, 3> corner{};
        std::array<Id, 3> weight{};
        // The right-angled corner shares x with one neighbour and y with the other. For (0,0),
        // (1,0), (0,1), e[0] matches in y and e[2] in x, so vertex 0 is the corner. Its weight is
        // -1 and the others get 1, which makes the weighted sum (1,0) + (0,1) - (0,0) = (1,1), the
        // missing vertex.
        for (u32 i = 0; i < 3; ++i) {
            const Id prev = e[(i + 2) % 3];
            corner[i] = OpLogicalOr(bool_id, OpLogicalAnd(bool_id, bit(e[i], 0), bit(prev, 1)),
                                    OpLogicalAnd(bool_id, bit(e[i], 1), bit(prev, 0)));
            weight[i] = OpSelect(f32, corner[i], minus_one, one);
        }
        const Id c = OpSelect(s32_id, corner[1], Constant(s32_id, 1),
                              OpSelect(s32_id, corner[2], Constant(s32_id, 2), s32_zero));
        const Id id = OpLoad(s32_id, invocation_id);
        const Id last = OpIEqual(bool_id, id, Constant(s32_id, 3));
        // Invocation 0 emits the corner and 1 and 2 the vertices after it, wrapping around: with c
        // = 2 the sources are 2, 0, 1. The corner thus lies opposite output 3, the computed
        // vertex. Invocation 3 gets a valid source too, but the select discards it.
        const Id src = OpSMod(s32_id, OpIAdd(s32_id, c, id), Constant(s32_id, 3));
        const auto fourth = [&](const std::array<Id, 3>& v) {
            const auto scaled = [&](u32 i) { return OpVectorTimesScalar(f32x4, v[i], weight[i]); };
            return OpFAdd(f32x4, scaled(0), OpFAdd(f32x4, scaled(1), scaled(2)));
        };
        // A scalar condition selecting between whole vectors needs SPIR-V 1.4 or later, which the
        // version given to the constructor meets.
        const Id position = OpSelect(f32x4, last, fourth(p), InputPosition(src));
        OpStore(OutputPositionPointer(id), position);
        for (size_t a = 0; a < carried_locations.size(); ++a) {
            const std::array<Id, 3> v{InputAttribute(a, Constant(s32_id, 0)),
                                      InputAttribute(a, Constant(s32_id, 1)),
                                      InputAttribute(a, Constant(s32_id, 2))};
            // The weights found from the positions serve the attributes as well, so each one
            // continues linearly across the fourth corner.
            const Id value = OpSelect(f32x4, last, fourth(v), InputAttribute(a, src));
            OpStore(OpAccessChain(output_f32x4_pointer, output_attributes[a], id), value);
        }
        return Finish();
    }

    std::vector<u32> EmitQuadListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        const Id array_type = OpTypeArray(s32_id, Constant(u32_id, 4U));
        // Quad vertices run around the perimeter, while the evaluation stage expects rows. Outputs
        // 0 to 3 take inputs 1, 2, 0, 3, which leaves 1 opposite 3 and 2 opposite 0, as in the
        // source quad; an unchanged order would cross the edges.
        const Id order = ConstantComposite(array_type, Constant(s32_id, 1), Constant(s32_id, 2),
                                           s32_zero, Constant(s32_id, 3));
        // The table needs a variable because the invocation id is known only at run time, and
        // extraction from a constant takes literal indices. It is declared before the first store,
        // as function variables belong at the head of the entry block.
        const Id order_var = AddLocalVariable(OpTypePointer(StorageClass::Function, array_type),
                                              StorageClass::Function, order);
        StoreTessLevels();
        const Id id = OpLoad(s32_id, invocation_id);
        const Id src = OpLoad(
            s32_id, OpAccessChain(OpTypePointer(StorageClass::Function, s32_id), order_var, id));
        OpStore(OutputPositionPointer(id), InputPosition(src));
        for (size_t a = 0; a < carried_locations.size(); ++a) {
            OpStore(OpAccessChain(output_f32x4_pointer, output_attributes[a], id),
                    InputAttribute(a, src));
        }
        return Finish();
    }

    std::vector<u32> EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id coord = OpLoad(f32x3, tess_coord);
        // At level 1 the domain has only its corners, so u and v are 0 or 1 and the conversion
        // loses nothing: (1,0) reads vertex 1 and (0,1) reads vertex 2.
        const Id u = OpConvertFToS(s32_id, OpCompositeExtract(f32, coord, 0U));
        const Id v = OpConvertFToS(s32_id, OpCompositeExtract(f32, coord, 1U));
        const Id index = OpIAdd(s32_id, OpIMul(s32_id, v, Constant(s32_id, 2)), u);
        const Id position_pointer = OpAccessChain(output_f32x4_pointer, output_block, s32_zero);
        OpStore(position_pointer, InputPosition(index));
        for (size_t a = 0; a < carried_locations.size(); ++a) {
            OpStore(output_attributes[a], InputAttribute(a, index));
        }
        return Finish();
    }

private:
    void DefineEntry(spv::ExecutionModel model) {
        // Must be set first, as the input and output declarations branch on it. They in turn must
        // precede the entry point, which takes the finished interface list.
        is_control = model == spv::ExecutionModel::TessellationControl;
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        DefineInputs();
        DefineOutputs();
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, OpTypeFunction(void_id));
        AddLabel();
        AddEntryPoint(model, main, "main", std::span<const Id>(interfaces));
        if (is_control) {
            AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 4U);
        } else {
            AddExecutionMode(main, spv::ExecutionMode::Quads);
            AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        }
    }

    // Every global goes into the interface list; from SPIR-V 1.4 on the entry point must name all
    // globals it uses, not just inputs and outputs.
    Id Variable(Id type, StorageClass storage) {
        const Id var = AddGlobalVariable(OpTypePointer(storage, type), storage);
        interfaces.push_back(var);
        return var;
    }
    Id BuiltIn(Id type, StorageClass storage, spv::BuiltIn builtin) {
        const Id var = Variable(type, storage);
        Decorate(var, spv::Decoration::BuiltIn, builtin);
        return var;
    }

    void DefineInputs() {
        if (is_control) {
            invocation_id = BuiltIn(s32_id, StorageClass::Input, spv::BuiltIn::InvocationId);
        } else {
            tess_coord = BuiltIn(f32x3, StorageClass::Input, spv::BuiltIn::TessCoord);
        }
        // Sized for the largest patch, whatever the real vertex count; the emitted code reads only
        // the first three or four elements.
        input_blocks =
            Variable(OpTypeArray(block, Constant(u32_id, MAX_PATCH_VERTICES)), StorageClass::Input);
        const Id attribute_array = OpTypeArray(f32x4, Constant(s32_id, s32(MAX_PATCH_VERTICES)));
        for (const u32 location : carried_locations) {
            const Id var = Variable(attribute_array, StorageClass::Input);
            Decorate(var, spv::Decoration::Location, location);
            input_attributes.push_back(var);
        }
        input_f32x4_pointer = OpTypePointer(StorageClass::Input, f32x4);
    }

    void DefineOutputs() {
        output_f32x4_pointer = OpTypePointer(StorageClass::Output, f32x4);
        // Control outputs are arrays with one element per vertex, whereas the evaluation stage
        // writes a single vertex and so has no vertex index in its access chains.
        if (is_control) {
            output_block = Variable(OpTypeArray(block, Constant(u32_id, 4U)), StorageClass::Output);
            tess_inner = BuiltIn(OpTypeArray(f32, Constant(u32_id, 2U)), StorageClass::Output,
                                 spv::BuiltIn::TessLevelInner);
            tess_outer = BuiltIn(OpTypeArray(f32, Constant(u32_id, 4U)), StorageClass::Output,
                                 spv::BuiltIn::TessLevelOuter);
            Decorate(tess_inner, spv::Decoration::Patch);
            Decorate(tess_outer, spv::Decoration::Patch);
        } else {
            output_block = Variable(block, StorageClass::Output);
        }
        const Id type = is_control ? OpTypeArray(f32x4, Constant(u32_id, 4U)) : f32x4;
        for (const u32 location : carried_locations) {
            const Id var = Variable(type, StorageClass::Output);
            Decorate(var, spv::Decoration::Location, location);
            output_attributes.push_back(var);
        }
    }

    // Level 1 on all edges and inside leaves the quad undivided. Each control invocation writes
    // the same constants, so their order is irrelevant.
    void StoreTessLevels() {
        const Id pointer = OpTypePointer(StorageClass::Output, f32);
        for (u32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(pointer, tess_outer, Constant(s32_id, s32(i))), one);
        }
        for (u32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(pointer, tess_inner, Constant(s32_id, s32(i))), one);
        }
    }

    Id InputPosition(u32 vertex) { return InputPosition(Constant(s32_id, s32(vertex))); }
    Id InputPosition(Id vertex) {
        return OpLoad(f32x4, OpAccessChain(input_f32x4_pointer, input_blocks, vertex, s32_zero));
    }
    Id InputAttribute(size_t attribute, Id vertex) {
        return OpLoad(f32x4,
                      OpAccessChain(input_f32x4_pointer, input_attributes[attribute], vertex));
    }
    Id OutputPositionPointer(Id vertex) {
        return OpAccessChain(output_f32x4_pointer, output_block, vertex, s32_zero);
    }

    std::vector<u32> Finish() {
        OpReturn();
        OpFunctionEnd();
        return Assemble();
    }

    FragmentRuntimeInfo fs_info;
    bool is_control = false;
    Id void_id, bool_id, f32, u32_id, s32_id, bool2, f32x2, f32x3, f32x4;
    Id one, minus_one, s32_zero;
    Id block;
    Id main;
    Id invocation_id, tess_coord;
    Id input_blocks, output_block, tess_inner, tess_outer;
    Id input_f32x4_pointer, output_f32x4_pointer;
    std::vector<u32> carried_locations;
    std::vector<Id> input_attributes;
    std::vector<Id> output_attributes;
    std::vector<Id> interfaces;
};

} // namespace

// A fresh emitter per call keeps each module's lists separate; a type outside the enum falls
// through the switch to the assert.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const FragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        return emitter.EmitRectListTCS();
    case AuxShaderType::QuadListTCS:
        return emitter.EmitQuadListTCS();
    case AuxShaderType::PassthroughTES:
        return emitter.EmitPassthroughTES();
    }
    UNREACHABLE_MSG("Auxiliary shader type {}", u32(type));
}

} // namespace Shader::Backend::SPIRV
