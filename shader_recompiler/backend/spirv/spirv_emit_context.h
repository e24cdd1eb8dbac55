#pragma once
// Per-shader declaration state of the SPIR-V back end: types, constants,
// stage inputs, resources and push constants. Every emitter receives it first.

#include <array>
#include <string_view>
#include <tuple>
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

// The ids every shader's module starts with: its arithmetic types and
// constants and the push block. Plain ids, copied in one piece.
struct CommonIds {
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

    Id push_data_type{};
    Id push_data_block{};
    // Push-block member holding the guest raster size (0 when not declared).
    u32 scene_size_member = 0;
};

class EmitContext final : public Sirit::Module, public CommonIds {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, const Info& info,
                Bindings& bindings);
    ~EmitContext() override;

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // Id of an instruction's result, or a constant for an immediate.
    Id Def(const IR::Value& value);
    // The 32-bit unsigned constant; small values are remembered here, so
    // that asking again skips the builder's lookup.
    Id ConstU32(u32 value) {
        if (value >= small_u32.size()) {
            return Constant(U32[1], value);
        }
        Id& id = small_u32[value];
        if (!id.IsValid()) {
            id = Constant(U32[1], value);
        }
        return id;
    }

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
    // Prologue work with AMD explicit vertex parameters: the three vertex
    // values of every per-vertex fragment input.
    void DefineAmdPerVertexAttribs();

    const Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage hw_stage;
    SwStage l_stage;

    Id last_label{};
    // By block label, from the first block's: the label the block's code
    // ends in (its own unless its instructions open further blocks).
    Id first_block_label{};
    boost::container::small_vector<Id, 64> block_last_labels;
    Id& BlockLastLabel(Id block_label) {
        return block_last_labels.at(block_label.value - first_block_label.value);
    }
    boost::container::small_vector<Id, 16> interfaces;

    // Built-ins (0 when not declared).
    Id subgroup_local_invocation_id{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id workgroup_id{};
    Id num_workgroups{};
    Id workgroup_index{};
    Id vertex_index{}, instance_index{}, base_vertex{}, base_instance{};
    Id front_facing{}, input_layer{}, sample_index{}, helper_invocation{}, input_sample_mask{};
    Id primitive_id{}, subgroup_lt_mask{};
    // Tessellation and geometry interfaces.
    Id invocation_id{}, patch_vertices{}, tess_coord{};
    Id tess_level_outer{}, tess_level_inner{};
    Id input_attr_array{}, output_attr_array{}; // "in_attrs" and "out_attrs"
    std::array<Id, 30> patches{};
    Id gl_in{};
    Id gl_per_vertex{}; // the input block type of gl_in
    Id output_sample_mask{}, frag_stencil_ref{};
    // Object motion in the fragment stage: the interpolated current and
    // previous clip positions, and the target 7 output they become.
    Id motion_vector{}, motion_cur_input{}, motion_prev_input{};
    // Object motion in a capturing vertex stage (0 when capture is off).
    Id motion_cur{}, motion_prev{};
    // The vertex stage captures object motion: capture was running when the
    // context was made and the draw asks for it.
    bool CapturesMotion() const { return captures_motion; }

    // Barycentric sources: the AMD built-ins, the KHR built-ins (three
    // weights), or the pair handed over by the per-vertex fallback stage.
    struct Barycentrics {
        Id smooth_amd{}, smooth_centroid_amd{}, smooth_sample_amd{}, pull_model_amd{};
        Id no_persp_amd{}, no_persp_centroid_amd{}, no_persp_sample_amd{};
        Id coord_khr{}, no_persp_khr{};
        Id coord_gs{};
    } bary;

    // One stage input or output slot: a vector of 4 of its component type.
    // A per-vertex input is an array over the primitive's vertices, or, with
    // AMD explicit vertex parameters, three values loaded by the prologue.
    struct InterfaceAttribute {
        Id id{};
        Id pointer_type{};
        Id component_type{};
        bool is_integer = false;
        bool per_vertex = false;
        bool is_loaded = false;
        std::array<Id, 3> vertex{};
    };
    std::array<InterfaceAttribute, 32> input_params{};
    std::array<InterfaceAttribute, 40> output_params{}; // 32 + k: render target k
    Id frag_coord{}, frag_depth{}, output_position{};
    Id clip_distance{}, cull_distance{}, point_size{}, output_layer{}, output_viewport_index{};
    // Clip distances as the vector "cldist_attr0" at location 0 instead of
    // the built-in array.
    bool clip_distance_emulated = false;

    struct View {
        Id var{};
        Id pointer_type{};
    };
    struct BufferDefinition {
        u32 offset_slot = 0;
        BufferKind kind = BufferKind::Guest;
        // The descriptor's element size is 0 (read from the info once).
        bool word_aligned = false;
        Id offset{}, offset_words{}, offset_dwords{}, offset_qwords{};
        View u8_view{}, u16_view{}, u32_view{}, f32_view{}, u64_view{};
    };
    boost::container::small_vector<BufferDefinition, 16> buffers;
    std::optional<u32> flatbuf_index;
    std::optional<u32> bda_pagetable_index;
    std::optional<u32> fault_buffer_index;
    Id physical_u32_pointer{};

    struct TextureDefinition {
        Id component_type{};
        Id var{};
        Id image_type{};
        AmdGpu::ImageType view_type{};
        bool is_integer = false;
        bool is_storage = false;
        // With the level chosen at run time the variable is an array of one
        // image per level, each at its own binding.
        MipMode mip_mode = MipMode::None;
        u32 binding_count = 1;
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
    Id get_bda_pointer{}, read_const{}, read_const_dynamic{};

private:
    // The declarations every shader of the same version, float widths and
    // push block starts with, made once per thread and copied after that.
    struct CommonStart;
    void DefineCommonStart(std::string_view hash_text);
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    bool HasMotionAddresses() const;
    void DefineInputs();
    void DefineFragmentInputs();
    void DefineFragmentBuiltins();
    void DefineBarycentrics();
    void DefineFragmentAttributes();
    void DefineFragmentAttribute(u32 input, u32 location);
    void DefineVertexAttributes();
    void DefineTessControlInputs();
    void DefineTessEvalInputs();
    void DefineGeometryInputs();
    void DefineTessControlOutputs();
    void DefineParamOutputs(u32 first_location, u32 hop_params = ~0U);
    // An array of `outer` arrays of ceil(stride / 16) vectors at location 0.
    Id DefineAttrArray(u32 stride, u32 outer, spv::StorageClass storage, std::string_view name);
    void DefinePatches(spv::StorageClass storage, u32 first_location, std::string_view name);
    void DefineOutputs();
    void DefineFragmentOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImages();
    void DefineFunctions();
    View DefineBuffer(bool is_written, bool coherent, u32 shift, BufferKind kind, Id element_type);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);

    Bindings& bindings;
    std::array<Id, 64> small_u32{};
    // Runtime arrays decorated so far; a handful per shader.
    boost::container::small_vector<Id, 8> decorated_arrays;
    bool captures_motion = false;
};

} // namespace Shader::Backend::SPIRV
