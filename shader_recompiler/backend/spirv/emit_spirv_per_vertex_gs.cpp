/*
 * Builds a SPIR-V 1.5 geometry shader that passes single triangles from a vertex stage to a
 * fragment stage. Emit runs in a fixed order: types, then input and output variables, then the
 * body, and last the entry point, which lists the interface variables gathered on the way.
 * DefineInputs fills carried_inputs, DefineOutputs adds the output ids to the same entries, and
 * EmitBody turns them into loads and stores. Input locations follow the vertex stage's packing of
 * its parameters, while output locations come from the map shared with the fragment stage.
 */
#include <algorithm>
#include <array>
#include <map>

#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex_gs.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {
namespace {

using Sirit::Id;
using spv::StorageClass;

constexpr u32 CLIP_PLANES_FLAG = 1U << 18;
constexpr u32 OBJECT_MOTION_FLAG = 1U << 20;
constexpr u32 PERSPECTIVE_CENTER = 1U << 1;
constexpr u32 MODE_PER_VERTEX = 3;

// One fragment input that is carried across. index is its position in fs.inputs, not in
// carried_inputs, because the interpolation table and the location map are indexed the same way.
// outputs[1] and outputs[2] stay unset when per_vertex is false.
struct CarriedInput {
    u32 index;
    bool per_vertex;
    Id input;
    std::array<Id, 3> outputs; // one, or three when per vertex
};

// Keeps references to info and to the fragment part of runtime_info, so both must outlive the
// emitter.
class PerVertexAuxGSEmitter : public Sirit::Module {
public:
    PerVertexAuxGSEmitter(const Profile& profile, const Info& info, const RuntimeInfo& runtime_info,
                          u32 motion_input_location, u32 hop_params)
        : Sirit::Module(0x00010500), info{info}, fs{runtime_info.hw.fs_info},
          locations{ComputePerVertexLocations(profile, info, runtime_info)},
          motion_input_location{motion_input_location}, hop_params{hop_params} {}

    std::vector<u32> Emit() {
        DefineTypes();
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Geometry);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        DefineInputs();
        DefineOutputs();
        const Id main =
            OpFunction(void_id, spv::FunctionControlMask::MaskNone, OpTypeFunction(void_id));
        AddLabel();
        EmitBody();
        OpReturn();
        OpFunctionEnd();
        // From SPIR-V 1.4 on, an entry point has to name the global variables it uses, built-in
        // blocks included, so this comes after DefineInputs and DefineOutputs have filled
        // interfaces.
        AddEntryPoint(spv::ExecutionModel::Geometry, main, "main", std::span<const Id>(interfaces));
        AddExecutionMode(main, spv::ExecutionMode::Triangles);
        AddExecutionMode(main, spv::ExecutionMode::OutputTriangleStrip);
        // Must cover the OpEmitVertex instructions in EmitBody, which are three.
        AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 3U);
        AddExecutionMode(main, spv::ExecutionMode::Invocations, 1U);
        return Assemble();
    }

private:
    bool ClipPlanes() const { return (fs.flags & CLIP_PLANES_FLAG) != 0; }
    bool Motion() const { return (fs.flags & OBJECT_MOTION_FLAG) != 0; }

    void DefineTypes() {
        void_id = OpTypeVoid();
        f32 = OpTypeFloat(32);
        u32_id = OpTypeInt(32, false);
        s32_id = OpTypeInt(32, true);
        f32x2 = OpTypeVector(f32, 2);
        f32x4 = OpTypeVector(f32, 4);
        const Id f32_array1 = OpTypeArray(f32, Constant(u32_id, 1U));
        // Has the shape of the usual per-vertex built-in block. The body reads and writes member
        // 0, the position, and does not touch point size or the distances.
        block = OpTypeStruct(f32x4, f32, f32_array1, f32_array1);
        Decorate(block, spv::Decoration::Block);
        MemberDecorate(block, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(block, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(block, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        MemberDecorate(block, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
        vertex_array = OpTypeArray(f32x4, Constant(u32_id, 3U));
        input_f32x4_pointer = OpTypePointer(StorageClass::Input, f32x4);
        output_f32x4_pointer = OpTypePointer(StorageClass::Output, f32x4);
    }

    // Records the variable in interfaces as well as creating it; a variable added by another route
    // would be left out of the entry point. The built-in blocks pass no location.
    Id AddVariable(Id type, StorageClass storage, std::optional<u32> location) {
        const Id var = AddGlobalVariable(OpTypePointer(storage, type), storage);
        if (location) {
            Decorate(var, spv::Decoration::Location, *location);
        }
        interfaces.push_back(var);
        return var;
    }
    Id AddInput(Id type, u32 location) { return AddVariable(type, StorageClass::Input, location); }
    Id AddOutput(Id type, u32 location) {
        return AddVariable(type, StorageClass::Output, location);
    }

    void DefineInputs() {
        input_blocks = AddVariable(OpTypeArray(block, Constant(u32_id, 3U)), StorageClass::Input,
                                   std::nullopt);
        // With the flag set, input locations move up by one and one entry fewer is walked:
        // num_inputs 5 gives n = 4, and parameter 3, with all parameters handed on, is read at
        // location 4.
        const u32 first = ClipPlanes() ? 1 : 0;
        const u32 count = std::min<u32>(fs.num_inputs, 32);
        // Guards the unsigned subtraction: no inputs with the flag set gives 0 instead of
        // wrapping.
        const u32 n = count > first ? count - first : 0;
        for (u32 i = 0; i < n; ++i) {
            const u16 control = fs.inputs[i];
            // Bit 5 without bit 6 marks an input that is not carried: 0x23 is skipped, while 0x63
            // is kept and reads parameter 3.
            if ((control & 0x20) != 0 && (control & 0x40) == 0) {
                continue;
            }
            CarriedInput& carried = carried_inputs.emplace_back();
            carried.index = i;
            carried.per_vertex = info.fs_interpolation[i].kind == MODE_PER_VERTEX;
            // Inputs that read the same attribute share its variable.
            const u32 location = HopLocation(hop_params, control & 0x1F) + first;
            auto [it, inserted] = inputs_by_location.try_emplace(location);
            if (inserted) {
                it->second = AddInput(vertex_array, location);
            }
            carried.input = it->second;
        }
        if (Motion()) {
            for (size_t m = 0; m < 2; ++m) {
                motion_inputs[m] = AddInput(vertex_array, motion_input_location + u32(m));
            }
        }
    }

    void DefineOutputs() {
        output_block = AddVariable(block, StorageClass::Output, std::nullopt);
        for (CarriedInput& carried : carried_inputs) {
            // A per-vertex input takes three consecutive locations, so a base of 4 uses 4, 5 and 6
            // for vertices 0, 1 and 2.
            const u32 location = locations.locations[carried.index];
            const u32 slots = carried.per_vertex ? 3 : 1;
            for (u32 k = 0; k < slots; ++k) {
                carried.outputs[k] = AddOutput(f32x4, location + k);
                if (carried.per_vertex) {
                    Decorate(carried.outputs[k], spv::Decoration::Flat);
                }
            }
        }
        if ((fs.ps_input_addr & PERSPECTIVE_CENTER) != 0) {
            bary_output = AddOutput(f32x2, locations.next_location);
        }
        if (Motion()) {
            for (size_t m = 0; m < 2; ++m) {
                motion_outputs[m] = AddOutput(f32x4, MOTION_LOCATION + u32(m));
            }
        }
    }

    Id LoadVertex(Id array, u32 vertex) {
        return OpLoad(f32x4,
                      OpAccessChain(input_f32x4_pointer, array, Constant(s32_id, s32(vertex))));
    }

    void EmitBody() {
        const Id s32_zero = Constant(s32_id, 0);
        std::array<Id, 3> positions{};
        for (u32 v = 0; v < 3; ++v) {
            positions[v] = OpLoad(f32x4, OpAccessChain(input_f32x4_pointer, input_blocks,
                                                       Constant(s32_id, s32(v)), s32_zero));
        }
        // Runs parallel to carried_inputs: values[a][v] is carried input a at vertex v.
        std::vector<std::array<Id, 3>> values;
        for (const CarriedInput& carried : carried_inputs) {
            values.push_back({LoadVertex(carried.input, 0), LoadVertex(carried.input, 1),
                              LoadVertex(carried.input, 2)});
        }
        std::array<std::array<Id, 3>, 2> motion{};
        if (Motion()) {
            for (size_t m = 0; m < 2; ++m) {
                for (u32 v = 0; v < 3; ++v) {
                    motion[m][v] = LoadVertex(motion_inputs[m], v);
                }
            }
        }
        const Id zero = Constant(f32, 0.0f);
        const Id one = Constant(f32, 1.0f);
        // The weights of vertices 1 and 2 at each corner. Smooth interpolation turns them into a
        // pair (i, j), with 1 - i - j left for vertex 0; the middle of a triangle with equal w
        // gives (1/3, 1/3).
        const std::array<Id, 3> bary{ConstantComposite(f32x2, zero, zero),
                                     ConstantComposite(f32x2, one, zero),
                                     ConstantComposite(f32x2, zero, one)};
        const Id position_pointer = OpAccessChain(output_f32x4_pointer, output_block, s32_zero);
        // Outputs are undefined after OpEmitVertex, so the whole set is stored again for each of
        // the three vertices.
        for (u32 v = 0; v < 3; ++v) {
            OpStore(position_pointer, positions[v]);
            for (size_t a = 0; a < carried_inputs.size(); ++a) {
                const CarriedInput& carried = carried_inputs[a];
                if (carried.per_vertex) {
                    // All three corner values go out with each vertex, so the flat outputs are the
                    // same whichever vertex is the provoking one.
                    for (u32 k = 0; k < 3; ++k) {
                        OpStore(carried.outputs[k], values[a][k]);
                    }
                } else {
                    OpStore(carried.outputs[0], values[a][v]);
                }
            }
            // Stays invalid unless DefineOutputs declared it for the perspective center bit.
            if (bary_output.IsValid()) {
                OpStore(bary_output, bary[v]);
            }
            if (Motion()) {
                for (size_t m = 0; m < 2; ++m) {
                    OpStore(motion_outputs[m], motion[m][v]);
                }
            }
            OpEmitVertex();
        }
        OpEndPrimitive();
    }

    const Info& info;
    const FragmentRuntimeInfo& fs;
    PerVertexLocationMap locations;
    u32 motion_input_location;
    u32 hop_params;
    Id void_id, f32, u32_id, s32_id, f32x2, f32x4, block, vertex_array;
    Id input_f32x4_pointer, output_f32x4_pointer;
    Id input_blocks, output_block, bary_output;
    std::array<Id, 2> motion_inputs{}, motion_outputs{};
    std::vector<CarriedInput> carried_inputs;
    std::map<u32, Id> inputs_by_location;
    std::vector<Id> interfaces;
};

} // namespace

std::vector<u32> EmitPerVertexAuxGS(const Profile& profile, const Info& info,
                                    const RuntimeInfo& runtime_info, u32 motion_input_location,
                                    u32 hop_params) {
    PerVertexAuxGSEmitter emitter{profile, info, runtime_info, motion_input_location, hop_params};
    return emitter.Emit();
}

} // namespace Shader::Backend::SPIRV
