#pragma once
// One graphics pipeline key and its stage modules as a Vulkan pipeline for
// dynamic rendering, with the generated stages the guest draw needs, the
// squaring pass of scaled MIN/MAX blends and the face-depth variant.

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_serialization.h"

namespace Vulkan {

struct PipelineDriver;

inline std::atomic<u64> g_port_pipeline_total_ns{0};
inline std::atomic<u32> g_port_pipelines_built{0};

template <typename T>
using VertexInputList = boost::container::static_vector<T, MaxVertexInputs>;

// The module of a generated stage (auxiliary tessellation or per-vertex
// geometry stage, discard fragment stage). Pipelines of one fragment program
// repeat the same words, so each distinct word list has one module, shared
// by the pipelines built with it and destroyed with the last of them.
class GeneratedModule {
public:
    GeneratedModule(vk::Device device, vk::ShaderModule module, std::vector<u32> words);
    ~GeneratedModule();
    GeneratedModule(const GeneratedModule&) = delete;
    GeneratedModule& operator=(const GeneratedModule&) = delete;

    vk::Device Device() const { return device; }
    vk::ShaderModule Handle() const { return module; }
    std::span<const u32> Words() const { return words; }

private:
    vk::Device device;
    vk::ShaderModule module;
    std::vector<u32> words;
};

// The live module of exactly these words on this device, or a new one: made
// with CompileSPV when strict (a refusal stops), else with TryCompileSPV
// (null when the driver refuses; nothing is kept then).
std::shared_ptr<const GeneratedModule>
AcquireGeneratedModule(vk::Device device, std::span<const u32> words, bool strict);

class GraphicsPipeline final : public Pipeline {
public:
    struct SerializationSupport {
        VertexInputList<vk::VertexInputAttributeDescription> attributes;
        VertexInputList<vk::VertexInputBindingDescription> bindings;
        VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        vk::PipelineMultisampleStateCreateInfo multisample;
        std::vector<u32> aux_tcs_words;
        std::vector<u32> aux_tes_words;
        std::vector<u32> discard_fs_words;
        std::vector<u32> per_vertex_gs_words;
    };

    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, std::span<const Shader::Info*, 6> stages,
                     std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                     const Shader::Gcn::FetchShaderData* fetch_shader,
                     std::span<const vk::ShaderModule> modules, SerializationSupport& sdata,
                     bool restoring);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetKey() const { return key; }
    vk::Pipeline SquaringPipeline() const { return squaring_pipeline; }
    vk::Pipeline FaceDepthPipeline() const { return face_depth_pipeline; }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }
    u32 PushDataSize() const { return push_data_size; }
    // No attributes when the vertex stage has no fetch shader.
    const Shader::Gcn::FetchShaderData& FetchShader() const { return fetch_shader; }

    // The vertex input of the fetch shader against the vertex stage's
    // current descriptors: the static records, or the EXT records of
    // dynamic vertex input (their divisors inside the bindings).
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
                         VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

private:
    void BuildDescSetLayout(bool restoring);

    GraphicsPipelineKey key;
    Shader::Gcn::FetchShaderData fetch_shader;
    vk::Pipeline squaring_pipeline{};
    vk::ShaderModule face_depth_module{};
    vk::Pipeline face_depth_pipeline{};
    std::vector<std::shared_ptr<const GeneratedModule>> generated_modules;
};

// A module from stored words, null when the driver refuses it.
vk::ShaderModule TryCompileSPV(std::span<const u32> code, vk::Device device);

// Graphics pipelines are created through this driver table instead of the
// device's own entry points while it is set (tests put a double here); null
// goes back to the device's.
void SetGraphicsPipelineDriver(const PipelineDriver* driver);

// The "driver refused" lines printed so far; at most 16 per process.
u32 RefusalLinesPrinted();

} // namespace Vulkan
