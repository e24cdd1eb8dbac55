#pragma once
// The description of one draw's graphics pipeline, taken from the guest
// registers: the 352-byte key the pipeline maps are keyed by (hashed and
// compared byte-wise, stored raw in pipeline records), and the helpers that
// fill the stages' runtime information.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
struct ShaderBinaryTrailer;
struct VsOutputControl;
} // namespace AmdGpu

namespace Vulkan {

// Every byte is defined: the key is cleared before it is filled, padding
// and unused fields stay zero.
struct GraphicsPipelineKey {
    std::array<u64, 6> stage_keys{};         // by logical stage; 0 when the stage is off
    std::array<u32, 32> attribute_formats{}; // vk::Format per fetch attribute
    u32 patch_points = 0;
    u32 color_target_count = 0;
    std::array<Shader::ColorTargetFormat, 8> color_targets{};
    std::array<u32, 8> blend_words{};
    std::array<u32, 8> target_write_masks{};
    u32 shader_target_mask = 0;
    u32 rop3 = 0;
    u8 max_samples = 0;
    u8 depth_sample_count = 0;
    std::array<u8, 8> target_sample_counts{};
    u16 reserved0 = 0;
    u32 written_targets_mask = 0;
    u32 object_motion = 0;
    // Bits 0-1 z_format, 2 stencil_format, 3 depth_clamp.
    u32 depth_state = 0;
    // Bits 0-4 primitive, 5-6 fill_mode, 7 zero_to_one_depth,
    // 8 last_vertex_provokes, 9 depth_clip.
    u32 raster_state = 0;
    u32 reserved1 = 0;

    u32 ZFormat() const { return depth_state & 3; }
    bool StencilFormat() const { return (depth_state >> 2) & 1; }
    bool DepthClamp() const { return (depth_state >> 3) & 1; }
    u32 Primitive() const { return raster_state & 0x1F; }
    u32 FillMode() const { return (raster_state >> 5) & 3; }
    bool ZeroToOneDepth() const { return (raster_state >> 7) & 1; }
    bool LastVertexProvokes() const { return (raster_state >> 8) & 1; }
    bool DepthClip() const { return (raster_state >> 9) & 1; }

    std::span<const u8, GraphicsKeyBytes> Bytes() const {
        return std::span<const u8, GraphicsKeyBytes>{reinterpret_cast<const u8*>(this),
                                                     GraphicsKeyBytes};
    }
    bool operator==(const GraphicsPipelineKey& other) const;
    // XXH3-64 of all 352 bytes.
    u64 Hash() const;
};
static_assert(sizeof(GraphicsPipelineKey) == GraphicsKeyBytes);
static_assert(std::has_unique_object_representations_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, attribute_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_target_count) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_targets) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_words) == 248);
static_assert(offsetof(GraphicsPipelineKey, target_write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, shader_target_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, rop3) == 316);
static_assert(offsetof(GraphicsPipelineKey, max_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_sample_count) == 321);
static_assert(offsetof(GraphicsPipelineKey, target_sample_counts) == 322);
static_assert(offsetof(GraphicsPipelineKey, written_targets_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, object_motion) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth_state) == 340);
static_assert(offsetof(GraphicsPipelineKey, raster_state) == 344);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const { return key.Hash(); }
};

// Fills up to three output vectors from PA_CL_VS_OUT_CNTL; returns how
// many it filled.
u32 MapOutputs(std::span<std::array<u8, 4>, 3> outputs, const AmdGpu::VsOutputControl& control);

// A data format with its channel-order twins folded onto one value (7 onto
// 6, 18 onto 17, 8 onto 9), as pipeline and texture keys compare them.
u32 ColorDataFormat(u32 format);

// Counts one prepared draw whose vertex buffer descriptors had changed; a
// line with the count at most every five seconds.
void NoteStaleVertexInputs();
// The count so far (for tests and diagnostics).
u64 StaleVertexInputCount();

struct Program;

// The working record of one draw's pipeline selection; never shared
// between threads.
struct PipelineSelection {
    const AmdGpu::Regs* regs = nullptr;
    // The program registers of the compute queue that issued the dispatch;
    // the compute stage's runtime information is built from them.
    const AmdGpu::ComputeProgram* compute_program = nullptr;
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::array<Program*, 6> programs{};
    std::array<u64, 6> permutations{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey key{};
    bool object_motion = false;
    bool pending_stage = false;
    bool pending_noted = false;
    bool program_recorded = false;
    std::array<u32, 3> draw_params{};
    const void* prepared_context = nullptr;
};

// What a stage's program is compiled from.
struct ShaderParams {
    std::span<const u32> user_data;
    u64 code_address = 0;
    u32 length_dwords = 0;
    u64 hash = 0;
};

// What GetProgram answers for one stage.
struct StageProgram {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    u64 stage_key = 0;
};

// The seam to the shader programs: translation, permutations and modules,
// and where a program's trailer is found. GetProgram receives the selection
// with the stage's runtime information already built.
class ProgramSource {
public:
    virtual ~ProgramSource() = default;
    virtual StageProgram GetProgram(PipelineSelection& selection, Shader::HwStage hw,
                                    Shader::SwStage sw, const ShaderParams& params,
                                    Shader::Backend::Bindings& bindings) = 0;
    // The program's trailer, null when it has none.
    virtual const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 code_address);
};

// The device features and profile flags the description depends on.
struct GraphicsKeyDevice {
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool vertex_input_dynamic_state = false;
    bool depth_clip_control = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool nvidia_driver = false;
    bool explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    // Locations a geometry stage reads (maxGeometryInputComponents / 4).
    u32 geometry_input_locations = 32;
};

// Why a draw is refused instead of described.
enum class KeyRefusal : u8 {
    None = 0,
    PrimitiveType,
    FillMode,
    BlendFactor,
    BlendOp,
    DepthFormat,
    TooManyAttributes,
    TessellationTopology,
    NoProgramTrailer,
};
std::string_view KeyRefusalName(KeyRefusal refusal);

// Whether the program at the address a draw or dispatch names is gone (its
// first words are not readable guest memory, e.g. freed under queued work):
// then the work is skipped, and `work` ("Draw", "Dispatch") with the stage
// and the address is logged for the first five of `count` and then at every
// power of two.
bool ProgramGone(std::string_view work, Shader::HwStage hw, u64 address, std::atomic<u64>& count);

// The one check of guest values without a Vulkan translation, for fresh
// and stored keys alike.
KeyRefusal CheckGraphicsKey(const GraphicsPipelineKey& key);

// Turns registers into the key and the stages' runtime information.
class GraphicsKeyBuilder {
public:
    GraphicsKeyBuilder(const GraphicsKeyDevice& device, ProgramSource& programs,
                       const std::atomic<u64>* motion_positions = nullptr)
        : device{device}, programs{programs}, motion_positions{motion_positions} {}

    // True when the key is complete and every module ready.
    bool RefreshGraphicsKey(PipelineSelection& selection);
    bool RefreshGraphicsStages(PipelineSelection& selection);
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage hw,
                                                Shader::SwStage sw);
    // The reason of the last refused draw, None when it was described.
    KeyRefusal LastRefusal() const { return last_refusal; }
    // For a draw described without a refresh (the lookup's memo).
    void ClearRefusal() { last_refusal = KeyRefusal::None; }
    // Whether a draw may be chosen for object-motion capture (the positions
    // are being written).
    bool MotionPossible() const {
        return motion_positions != nullptr &&
               motion_positions->load(std::memory_order_relaxed) != 0;
    }
    // How many draws were refused so far in the process.
    static u64 RefusedDraws();
    // Tests: the count starts again, so that a test meets the first lines
    // however many tests ran before it in the process.
    static void ResetRefusedDraws();

private:
    bool StageProgramStep(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage sw,
                          Shader::Backend::Bindings& bindings);
    bool VertexTableReady(const PipelineSelection& selection);
    bool FillAttributeFormats(PipelineSelection& selection);
    bool Refuse(KeyRefusal refusal);
    // A stage whose program has no trailer or is gone.
    bool RefuseProgram(const PipelineSelection& selection, Shader::HwStage hw, u64 address);
    // RefreshGraphicsKey's steps with colour output on.
    bool RefreshColorTargets(PipelineSelection& selection, u32& last_k, bool& all_equal);
    bool SelectObjectMotion(PipelineSelection& selection);

    GraphicsKeyDevice device;
    ProgramSource& programs;
    const std::atomic<u64>* motion_positions;
    KeyRefusal last_refusal = KeyRefusal::None;
};

} // namespace Vulkan
