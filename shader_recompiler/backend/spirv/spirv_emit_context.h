#pragma once
// Per-shader declaration state of the SPIR-V back end: types, constants,
// stage inputs, resources and push constants. Every emitter receives it first.

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

// Push-constant slots declared for buffer byte offsets. The block is widened
// past the 40 slots of the original layout so every slot the host side can
// write is reachable (bytes 16-71).
inline constexpr u32 NUM_OFFSET_SLOTS = 56;

class EmitContext final : public Sirit::Module {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, const Info& info,
                Bindings& bindings);
    ~EmitContext() override;

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // Id of an instruction's result, or a constant for an immediate.
    Id Def(const IR::Value& value);

    using Sirit::Module::AddLabel;
    Id AddLabel(Id label) override;

    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage,
                      std::optional<Id> initializer = std::nullopt);
    Id DefineInput(Id type, std::optional<u32> location, std::optional<spv::BuiltIn> builtin);

    // One dword of the flat buffer (user data and resource table copies).
    Id EmitFlatbufferLoad(Id index);

    // Prologue work: the flattened workgroup index, and buffer offsets out
    // of the push constants.
    void DefineWorkgroupIndex();
    void DefineBufferProperties();

    const Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage hw_stage;
    SwStage l_stage;

    Id last_label{};
    std::unordered_map<Id, Id> block_last_labels;
    std::vector<Id> interfaces;

    Id void_id{};
    Id bool_id{};
    Id U8{}, S8{}, U16{}, S16{}, U64{};
    std::array<Id, 5> F16{}, F32{}, F64{}, S32{}, U32{}, U1{};

    Id true_value{}, false_value{};
    Id u8_one_value{}, u8_zero_value{}, u16_zero_value{};
    Id u32_one_value{}, u32_zero_value{};
    Id f32_one_value{}, f32_zero_value{};
    Id u64_one_value{}, u64_zero_value{};
    Id pi_x2{};

    Id input_f32{}, input_u32{}, input_s32{};
    Id output_f32{}, output_u32{}, output_s32{};
    Id full_result_i32x2{}, full_result_u32x2{};
    Id frexp_result_f32{}, frexp_result_f64{};

    // Built-ins (0 when not declared).
    Id subgroup_local_invocation_id{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id workgroup_id{};
    Id num_workgroups{};
    Id workgroup_index{};
    Id vertex_index{}, instance_index{}, base_vertex{}, base_instance{};

    // One stage input or output slot: a vector of 4 of its component type.
    struct InterfaceAttribute {
        Id id{};
        Id pointer_type{};
        Id component_type{};
        bool is_integer = false;
    };
    std::array<InterfaceAttribute, 32> input_params{};
    std::array<InterfaceAttribute, 40> output_params{}; // 32 + k: render target k
    Id frag_coord{}, frag_depth{}, output_position{};
    Id clip_distance{}, cull_distance{}, point_size{}, output_layer{}, output_viewport_index{};

    Id push_data_type{};
    Id push_data_block{};

    struct View {
        Id var{};
        Id pointer_type{};
    };
    struct BufferDefinition {
        u32 offset_slot = 0;
        BufferKind kind = BufferKind::Guest;
        Id offset{}, offset_words{}, offset_dwords{}, offset_qwords{};
        View u8_view{}, u16_view{}, u32_view{}, f32_view{}, u64_view{};
    };
    boost::container::small_vector<BufferDefinition, 16> buffers;
    std::optional<u32> flatbuf_index;

    struct TextureDefinition {
        Id component_type{};
        Id var{};
        Id image_type{};
        AmdGpu::ImageType view_type{};
        bool is_integer = false;
        bool is_storage = false;
        // 1: the binding is an array of one image per mip level.
        u32 mip_fallback_mode = 0;
    };
    boost::container::small_vector<TextureDefinition, 8> images;
    Id image_u32_pointer{}, image_f32_pointer{};
    Id sampler_type{}, sampler_pointer_type{};
    boost::container::small_vector<Id, 4> samplers;

    struct SharedView {
        Id var{};
        Id element_pointer{};
        Id pointer_type{};
    };
    SharedView shared_u16{}, shared_u32{}, shared_u64{};
    bool shared_aliased = false;

    Id f32_to_uf11{}, f32_to_uf10{}, uf11_to_f32{}, uf10_to_f32{};

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineFragmentInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImages();
    void DefineFunctions();
    View DefineBuffer(bool is_written, bool coherent, u32 shift, BufferKind kind, Id element_type);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);

    Bindings& bindings;
    std::unordered_map<Id, bool> decorated_arrays;
};

} // namespace Shader::Backend::SPIRV
