// The bridge's module tables. The FSR 3.1 upscaler modules are not carried
// (the frame-generation effects always hand in their own SPIR-V), so only
// their names answer. The frame-generation table names all its passes but
// carries a module only where a pass of ours stands in the entry (3 motion
// field, 6 interpolation, 11 luma, 15 optical flow, the ones the
// frame-generation context runs); the other entries refuse, as the FSR 3.1
// table refuses modules it does not carry.

#include <array>
#include <string_view>

#include "ffx/framegen_11_spv.h"
#include "ffx/framegen_15_spv.h"
#include "ffx/framegen_3_spv.h"
#include "ffx/framegen_6_spv.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"

namespace Ffx {
namespace {

using Fsr3::FfxShaderBlob;

// N is deduced from the array, so the word count cannot disagree with the data. Only the pointer
// is kept, so the words must have static storage.
template <std::size_t N>
constexpr BridgeEmbeddedModule Embedded(const char* name, const std::uint32_t (&words)[N]) {
    return {name, words, N};
}

// An entry with no pass of ours.
constexpr BridgeEmbeddedModule NotCarried(const char* name) {
    // Keeps the slot occupied so that later entries hold their index; FillBlob refuses it by its
    // null words and zero count.
    return {name, nullptr, 0};
}

struct Fsr3Pass {
    const char* passName;
    const char* module;
};

// The row index is the pass number: ffxVkFsr3_3_1_5PassFromName returns it and
// ffxVkFsr3_3_1_5GetModule indexes with it, so reordering rows renumbers the passes.
constexpr std::array<Fsr3Pass, 11> kFsr3Passes{{
    {"FSR3-PREPARE-INPUTS", "fsr3_3_1_5_prepare_inputs.spv"},
    {"FSR3-LUMA-PYRAMID", "fsr3_3_1_5_luma_pyramid.spv"},
    {"FSR3-SHADING-CHANGE-PYRAMID", "fsr3_3_1_5_shading_change_pyramid.spv"},
    {"FSR3-SHADING-CHANGE", "fsr3_3_1_5_shading_change.spv"},
    {"FSR3-PREPARE-REACTIVITY", "fsr3_3_1_5_prepare_reactivity.spv"},
    {"FSR3-LUMA-INSTABILITY", "fsr3_3_1_5_luma_instability.spv"},
    {"FSR3-ACCUMULATE", "fsr3_3_1_5_accumulate.spv"},
    {"FSR3-ACCUM_SHARP", "fsr3_3_1_5_accumulate_sharpen.spv"},
    {"FSR3-RCAS", "fsr3_3_1_5_rcas.spv"},
    {"FSR3-DEBUG-VIEW", "fsr3_3_1_5_debug_view.spv"},
    {"FSR3-GEN_REACTIVE", "fsr3_3_1_5_autogen_reactive.spv"},
}};

// Index of the FSR3-ACCUM_SHARP row above; it must move with that row.
constexpr std::uint32_t kAccumulateSharpen = 7;

// Entries are found by position alone: 0 to 10 belong to frame interpolation and 11 to 17 to
// optical flow. An insertion in the first group must also raise kOpticalFlowBase.
constexpr std::array<BridgeEmbeddedModule, 18> FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV{{
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_and_dilate.spv"),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_setup.spv"),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_previous_depth.spv"),
    Embedded("fsr3_3_1_6_fi_ffx_frameinterpolation_game_motion_vector_field.spv", kFramegenSpv3),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_optical_flow_vector_field.spv"),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_disocclusion_mask.spv"),
    Embedded("fsr3_3_1_6_fi_ffx_frameinterpolation.spv", kFramegenSpv6),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_compute_inpainting_pyramid.spv"),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_inpainting.spv"),
    NotCarried(
        "fsr3_3_1_6_fi_ffx_frameinterpolation_compute_game_vector_field_inpainting_pyramid.spv"),
    NotCarried("fsr3_3_1_6_fi_ffx_frameinterpolation_debug_view.spv"),
    Embedded("fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv", kFramegenSpv11),
    NotCarried("fsr3_3_1_6_of_ffx_opticalflow_compute_luminance_pyramid.spv"),
    NotCarried("fsr3_3_1_6_of_ffx_opticalflow_generate_scd_histogram.spv"),
    NotCarried("fsr3_3_1_6_of_ffx_opticalflow_compute_scd_divergence.spv"),
    Embedded("fsr3_3_1_6_of_ffx_opticalflow_compute_optical_flow_advanced_pass_v5.spv",
             kFramegenSpv15),
    NotCarried("fsr3_3_1_6_of_ffx_opticalflow_filter_optical_flow_pass_v5.spv"),
    NotCarried("fsr3_3_1_6_of_ffx_opticalflow_scale_optical_flow_advanced_pass_v5.spv"),
}};

constexpr std::uint32_t kOpticalFlowBase = 11;

// Does not check `entry`, so callers must bound it first. On refusal the caller's blob is left
// untouched.
FfxErrorCode FillBlob(std::uint32_t entry, FfxShaderBlob* blob) {
    const BridgeEmbeddedModule& m = FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[entry];
    if (m.words == nullptr || m.wordCount == 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    *blob = {};
    // The blob borrows the table's static words, so nobody frees them.
    blob->data = reinterpret_cast<const std::uint8_t*>(m.words);
    // The table counts 32-bit words and the blob counts bytes: 1000 words become 4000.
    blob->size = static_cast<std::uint32_t>(m.wordCount * 4);
    // Every blob gets this one name, so a module added to the table must export its entry point as
    // CS.
    blob->entryPoint = "CS";
    return FFX_OK;
}

} // namespace

int ffxVkFsr3_3_1_5GetModule(std::uint32_t pass, std::uint32_t options, BridgeModuleChoice* out) {
    if (out == nullptr) {
        return BRIDGE_NULL;
    }
    // Options must match exactly, not as a mask: pass 7 takes only 39, and pass 6 with 39 is
    // refused.
    const std::uint32_t wanted = pass == kAccumulateSharpen ? 39 : 7;
    if (pass >= kFsr3Passes.size() || options != wanted) {
        return BRIDGE_UNSUPPORTED;
    }
    *out = {kFsr3Passes[pass].module, options};
    return BRIDGE_OK;
}

// Never returns BRIDGE_OK: a valid pass and options pair gives BRIDGE_NOT_FOUND, any other pair
// BRIDGE_UNSUPPORTED. Neither output is written.
int ffxVkFsr3_3_1_5GetEmbeddedModule(std::uint32_t pass, std::uint32_t options,
                                     const std::uint32_t** words, std::uint64_t* wordCount) {
    if (words == nullptr || wordCount == nullptr) {
        return BRIDGE_NULL;
    }
    BridgeModuleChoice choice{};
    if (ffxVkFsr3_3_1_5GetModule(pass, options, &choice) != BRIDGE_OK) {
        return BRIDGE_UNSUPPORTED;
    }
    return BRIDGE_NOT_FOUND;
}

// The match is exact and case-sensitive. A -1 cast to an unsigned pass becomes 0xFFFFFFFF, which
// ffxVkFsr3_3_1_5GetModule refuses as out of range.
int ffxVkFsr3_3_1_5PassFromName(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    for (std::size_t i = 0; i < kFsr3Passes.size(); ++i) {
        if (std::string_view{name} == kFsr3Passes[i].passName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int ffxVkFsr3_3_1_5PassFromName(const wchar_t* name) {
    // Pass names are ASCII: narrow character by character.
    char narrow[kBridgeNameBytes] = {};
    for (std::size_t i = 0; name != nullptr && name[i] != L'\0'; ++i) {
        // The last byte stays zero as the terminator. An overlong name is rejected rather than
        // cut, since a cut one could match another pass. The test against zero matters where
        // wchar_t is signed.
        if (i + 1 >= sizeof(narrow) || name[i] <= 0 || name[i] >= 0x80) {
            return -1;
        }
        narrow[i] = static_cast<char>(name[i]);
    }
    return name == nullptr ? -1 : ffxVkFsr3_3_1_5PassFromName(narrow);
}

// The pointer is to static storage, and the count covers entries that carry no module, so callers
// must check `words` before using one.
const BridgeEmbeddedModule* ffxVkFsr3_3_1_6FramegenModules(std::uint32_t* count) {
    if (count != nullptr) {
        *count = static_cast<std::uint32_t>(FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV.size());
    }
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV.data();
}

FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(std::uint32_t pass,
                                                                 std::uint32_t options,
                                                                 FfxShaderBlob* blob) {
    if (blob == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The bound keeps callers out of the optical-flow entries that follow in the same table. Pass
    // 6 with options 1 yields a blob; pass 0 is in range but FillBlob refuses it.
    if (pass >= kOpticalFlowBase || options != 1) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return FillBlob(pass, blob);
}

FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(std::uint32_t pass, std::uint32_t options,
                                                          FfxShaderBlob* blob) {
    if (blob == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Passes count from the optical-flow group's start: 18 - 11 leaves 0 to 6, and pass 4 reads
    // entry 15. Checking before the addition keeps a huge pass from wrapping into range. Options
    // must be 0 here, not 1.
    if (pass >= FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV.size() - kOpticalFlowBase ||
        options != 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return FillBlob(kOpticalFlowBase + pass, blob);
}

} // namespace Ffx
