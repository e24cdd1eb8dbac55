#pragma once
// A shader permutation's background compile record, read only by the
// pipeline cache's background steps (it holds the whole IR program).

#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"

namespace Vulkan {

// One shader permutation captured now and compiled in the background. A
// record that dies with its module unpublished destroys the module and
// gives its IR pools back.
struct BackgroundCompile {
    AsyncJob<bool> capture;
    AsyncJob<bool> job;
    Shader::Info info;
    std::vector<u32> code;
    std::vector<u32> user_data;
    Shader::RuntimeInfo runtime_info{};
    std::vector<u32> copy_shader_code;
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool<Shader::Pools>* pool_home = nullptr;
    std::optional<Shader::IR::Program> ir_program;
    std::optional<Shader::StageSpecialization> spec;
    Shader::Gcn::FetchShaderSnapshot snapshot;
    std::vector<u32> spirv;
    vk::ShaderModule module{};
    vk::Device device{};
    Shader::Backend::Bindings bindings{};
    u64 perm_index = 0;
    bool new_program = false;

    ~BackgroundCompile();
};
using AsyncShaderCompilation = BackgroundCompile;

} // namespace Vulkan
