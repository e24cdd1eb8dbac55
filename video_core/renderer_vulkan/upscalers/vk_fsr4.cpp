/*
 * Records FSR 4 upscaling into the caller's command buffer, by one of two routes chosen from the
 * settings on each call: the v07 INT8 model on a Vulkan provider, or the 4.1.1 replay. The v07
 * route builds its provider and model on first use and again when the preset or output size
 * changes, then begins a provider frame, registers the images and dispatches. Both routes remember
 * the scheduler tick of each recorded frame, so that resources are reused or freed only once the
 * GPU has passed it. Failures are kept as a text, and permanent ones stop the v07 route for good.
 */
#include "video_core/renderer_vulkan/upscalers/vk_fsr4.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/process.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_v07.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_upscaler.h"

namespace Vulkan {
namespace {

// "FSR4IMPL" read as a big-endian number.
constexpr u64 kFsr4GuardWord = 0x46535234494D504CULL;
// Value of the upscaler setting that sends Record to the 4.1.1 replay; other values take the v07
// route.
constexpr int kFsr4ModeReplay = 3;
constexpr u32 kFsr4MaxPreset = 4;
// Record411 waits for its oldest frame once this many are pending.
constexpr std::size_t kFsr4ReplayFramesInFlight = 8;
// Exact sizes of asset files 14 and 15; CreateBackend refuses any other length before the data
// reaches the provider.
constexpr std::uint64_t kFsr4WeightsSize = 89'216;
constexpr std::uint64_t kFsr4PreWeightsSize = 1'024;
constexpr const char* kFsr4AssetHint = " (see the README on FSR 4 assets)";

// Null selects the real feature check. It is atomic, as is the counter below, since both are
// shared by every upscaler in the process.
std::atomic<Fsr4Upscaler::DeviceCheck> g_fsr4_device_check{nullptr};
std::atomic<u64> g_fsr4_destroyed{0};

bool Fsr4HasExtension(const Instance& instance, const char* name) {
    // Compares the text, because equal extension names need not share an address.
    return std::ranges::any_of(instance.GetEnabledExtensions(),
                               [name](const char* e) { return std::strcmp(e, name) == 0; });
}

// The replay needs everything the v07 model needs plus one more extension, so replay support is
// never reported without v07 support.
Fsr4Upscaler::DeviceSupport Fsr4InstanceSupport(const Instance& instance) {
    const auto& vk12 = instance.GetVk12Features();
    const auto& features = instance.GetFeatures();
    const bool v07 = vk12.shaderFloat16 && vk12.shaderInt8 && features.shaderInt16 &&
                     instance.GetVk13Features().shaderIntegerDotProduct &&
                     Fsr4HasExtension(instance, "VK_KHR_compute_shader_derivatives") &&
                     instance.GetComputeDerivativeFeatures().computeDerivativeGroupLinear &&
                     features.shaderStorageImageExtendedFormats;
    return {v07, v07 && Fsr4HasExtension(instance, "VK_VALVE_shader_mixed_float_dot_product")};
}

Fsr4Upscaler::DeviceSupport Fsr4CheckDevice(const Instance& instance) {
    const Fsr4Upscaler::DeviceCheck check = g_fsr4_device_check.load();
    return check != nullptr ? check(instance) : Fsr4InstanceSupport(instance);
}

// The environment's folder when set and not empty; else the default folder
// next to the executable (not the working directory: these shaders are run).
std::string Fsr4AssetFolder(const char* variable, const char* default_name) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
        return value;
    }
    if (const auto exe = Host::OwnExecutablePath()) {
        return (std::filesystem::path(*exe).parent_path() / default_name).string();
    }
    return default_name;
}

// The sixteen shader entry points by provider slot, built once.
const std::array<std::string, Ffx::kFsr4ShaderKinds>& Fsr4EntryPoints() {
    // Static storage keeps the strings alive for the whole run, which lets CreateProvider hand out
    // their c_str pointers.
    static const auto names = [] {
        std::array<std::string, Ffx::kFsr4ShaderKinds> n;
        n.fill("main");
        for (u32 pass = 1; pass <= 12; ++pass) {
            // Slot 1 becomes "fsr4_model_v07_i8_pass1" and slot 12 ends in "pass12"; slots 0 and
            // 13 to 15 keep "main".
            n[pass] = "fsr4_model_v07_i8_pass" + std::to_string(pass);
        }
        return n;
    }();
    return names;
}

// The asset set's names in loading sequence: the sixteen shaders by slot
// (pre-pass, passes 1..12, post-pass, sharpening, exposure), then the
// weights and the pre-pass weights.
constexpr std::array<u32, Ffx::kFsr4AssetFiles> kFsr4LoadOrder{0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                               9, 10, 11, 12, 13, 16, 17, 14, 15};

Ffx::FfxApiResource Fsr4Resource(const Fsr4Upscaler::Image& image, u32 format, u32 state,
                                 u32 usage) {
    Ffx::FfxApiResource r{};
    // The view, not the image, identifies the resource. RegisterImages gives the backend the same
    // view along with its image and layout.
    r.resource = static_cast<VkImageView>(image.view);
    r.description = {
        Ffx::FFX_RESOURCE_TYPE_TEXTURE2D, format, image.width, image.height, 1, 1, 0, usage};
    r.state = state;
    return r;
}

} // namespace

// Holds all state behind the public class. The guard words are the first and last members so that
// a stray write over either end of the block shows up in the destructor; new members belong
// between them.
struct Fsr4Upscaler::Impl {
    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{&instance_}, scheduler{&scheduler_} {}
    ~Impl() { ++g_fsr4_destroyed; }

    bool Record(const Frame& frame);
    bool CreateBackend(u32 preset, u32 width, u32 height);
    bool LoadAssets(const Ffx::FfxFsr4AssetSet& set,
                    std::array<std::vector<u8>, Ffx::kFsr4AssetFiles>& files);
    bool CreateProvider(std::array<std::vector<u8>, Ffx::kFsr4AssetFiles>& files);
    bool CreateModel(u32 width, u32 height);
    bool BeginFrame(u64 index);
    bool RegisterImages(const Frame& frame, u64 index);
    void Retire();
    void Destroy(bool submitted_only);
    void Fail(const std::string& text, bool permanent);
    bool Record411(const Frame& frame);
    void WaitReplayFrames();

    u64 guard_head = kFsr4GuardWord;
    const Instance* instance;
    Scheduler* scheduler;
    // Working memory lent to the backend by pointer. It must not be resized while a provider
    // exists, so it is assigned just before the context is created.
    std::vector<u8> scratch;
    Ffx::FfxInterface backend{};
    // Tracked apart from model_ready because the provider can exist without a model when
    // CreateModel fails.
    bool provider_ready = false;
    void* model = nullptr;
    bool model_ready = false;
    // -1 matches no clamped preset, so it stands for no model.
    s32 model_preset = -1;
    u32 model_width = 0;
    u32 model_height = 0;
    std::string problem;
    // Once set it stays set for the life of the object.
    bool fatal = false;
    // Number of the next provider frame. It keeps counting across re-creation and is used up even
    // when a frame fails to begin.
    u64 next_frame = 1;
    std::deque<std::pair<u64, u64>> in_flight; // (provider frame, tick)
    std::unique_ptr<Fsr411::Upscaler> replay;
    // Ticks of replay frames that may still be running, oldest first.
    std::deque<u64> replay_ticks;
    std::string replay_description;
    u64 guard_tail = kFsr4GuardWord;
};

// Prints only when the text differs from the last one, so a failure repeated each frame is logged
// once. A successful frame clears the text, after which the same failure is printed again.
void Fsr4Upscaler::Impl::Fail(const std::string& text, bool permanent) {
    if (text != problem) {
        std::printf("Upscaler: FSR 4 unavailable: %s\n", text.c_str());
    }
    problem = text;
    fatal = fatal || permanent;
}

bool Fsr4Upscaler::Impl::Record(const Frame& frame) {
    // Read on every call, so a changed setting takes effect with the next frame.
    if (PortSettings::Get()->upscaler.load() == kFsr4ModeReplay) {
        return Record411(frame);
    }
    if (fatal) {
        return false;
    }
    if (!Fsr4CheckDevice(*instance).v07) {
        Fail("the GPU lacks INT8 dot product / compute derivative support", true);
        return false;
    }
    // An out-of-range preset is moved to the nearest end: 7 becomes 4 and -1 becomes 0.
    const s32 preset = std::clamp<s32>(frame.preset, 0, kFsr4MaxPreset);
    const u32 width = frame.output.width, height = frame.output.height;
    if (!model_ready || preset != model_preset || width != model_width || height != model_height) {
        // Waits for submitted work only, because the caller's command buffer is still open at this
        // point.
        Destroy(true);
        if (!CreateBackend(u32(preset), width, height)) {
            // Removes a provider that was created before a later step failed. It does nothing if
            // the failure came earlier, as neither ready flag is set then.
            Destroy(true);
            return false;
        }
    }
    // Returns finished frames to the provider first, so BeginFrame seldom has to wait.
    Retire();
    const u64 index = next_frame++;
    if (!BeginFrame(index) || !RegisterImages(frame, index)) {
        return false;
    }
    Ffx::FfxApiDispatchDescUpscale d{};
    d.header.type = Ffx::FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
    d.commandList = static_cast<VkCommandBuffer>(frame.command_buffer);
    d.color = Fsr4Resource(frame.color, Ffx::FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                           Ffx::FFX_RESOURCE_STATE_COMPUTE_READ, 0);
    d.depth = Fsr4Resource(frame.depth, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT,
                           Ffx::FFX_RESOURCE_STATE_COMPUTE_READ, 0);
    d.motionVectors = Fsr4Resource(frame.motion, Ffx::FFX_SURFACE_FORMAT_R16G16_FLOAT,
                                   Ffx::FFX_RESOURCE_STATE_COMPUTE_READ, 0);
    d.output = Fsr4Resource(frame.output, Ffx::FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                            Ffx::FFX_RESOURCE_STATE_UNORDERED_ACCESS, Ffx::FFX_RESOURCE_USAGE_UAV);
    d.jitterOffset = {frame.jitter_x, frame.jitter_y};
    // Motion vectors are passed on unscaled, so the motion image must already hold the units the
    // provider expects.
    d.motionVectorScale = {1.0f, 1.0f};
    d.renderSize = {frame.render_width, frame.render_height};
    d.upscaleSize = {width, height};
    // Sharpening needs both the switch and a strength above zero.
    d.enableSharpening = frame.sharpness > 0.0f && frame.sharpen;
    d.enableAutoExposure = frame.auto_exposure;
    d.sharpness = frame.sharpness;
    d.frameTimeDelta = frame.frame_time_ms;
    d.preExposure = 1.0f;
    d.reset = frame.reset;
    d.cameraNear = frame.camera_near;
    d.cameraFar = frame.camera_far;
    d.cameraFovAngleVertical = frame.vertical_fov;
    d.viewSpaceToMetersFactor = 1.0f;
    const u32 result = ffxFsr4V07Dispatch(&model, &d.header);
    // Queued before the result is looked at: the provider frame has begun even if the dispatch
    // failed, and it would stay busy if it were never retired.
    in_flight.emplace_back(index, scheduler->CurrentTick());
    if (result != 0) {
        // Not permanent, so the next frame tries again.
        Fail("dispatch failed (" + std::to_string(s32(result)) + ")", false);
        return false;
    }
    problem.clear();
    return true;
}

// Waits for the oldest frame while all provider frames are busy.
bool Fsr4Upscaler::Impl::BeginFrame(u64 index) {
    VkResult code = ffxFsr4VkBeginFrame(&backend, index);
    // The code 1 is VK_NOT_READY. Each turn waits for the oldest tick and retires what has
    // finished, then asks again. With nothing left in flight there is nothing to wait for, and the
    // code is reported as a failure below.
    while (code == 1 && !in_flight.empty()) {
        scheduler->Wait(in_flight.front().second);
        Retire();
        code = ffxFsr4VkBeginFrame(&backend, index);
    }
    if (code != VK_SUCCESS) {
        Fail("no free provider frame (" + std::to_string(s32(code)) + ")", false);
        return false;
    }
    return true;
}

// Tells the backend the layout, stage and access of the four images around the dispatch. They are
// expected in the general layout and are to be left in it. Must follow BeginFrame and come before
// the dispatch that uses the views.
bool Fsr4Upscaler::Impl::RegisterImages(const Frame& frame, u64 index) {
    struct Named {
        const char* name;
        const Image& image;
        VkAccessFlags final_access;
    };
    constexpr VkAccessFlags read = VK_ACCESS_SHADER_READ_BIT;
    const Named images[] = {{"color", frame.color, read},
                            {"depth", frame.depth, read},
                            {"motion", frame.motion, read},
                            {"output", frame.output, read | VK_ACCESS_SHADER_WRITE_BIT}};
    for (const Named& n : images) {
        const Ffx::FfxFsr4VkImageState state{sizeof(state),
                                             static_cast<VkImage>(n.image.image),
                                             static_cast<VkImageView>(n.image.view),
                                             VK_IMAGE_LAYOUT_GENERAL,
                                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                             read,
                                             VK_IMAGE_LAYOUT_GENERAL,
                                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                             n.final_access};
        const VkResult code = ffxFsr4VkSetExternalImageState(&backend, &state);
        if (code != VK_SUCCESS) {
            Fail(std::string("external image registration failed (") + n.name + ", " +
                     std::to_string(s32(code)) + ")",
                 false);
            // The frame has already begun, so it is queued for retirement although nothing was
            // dispatched.
            in_flight.emplace_back(index, scheduler->CurrentTick());
            return false;
        }
    }
    return true;
}

// Builds everything for one preset and output size in a fixed order: asset names, files, provider,
// model. On failure it may leave a provider behind, which the caller removes with Destroy.
bool Fsr4Upscaler::Impl::CreateBackend(u32 preset, u32 width, u32 height) {
    Ffx::FfxFsr4AssetSet set{};
    if (!ffxFsr4V07BuildAssetSet(std::min(preset, kFsr4MaxPreset), width, height, &set)) {
        Fail("output size is not supported by the v07 model", true);
        return false;
    }
    // The provider description points into these buffers, so they stay in scope until both the
    // provider and the model are created.
    std::array<std::vector<u8>, Ffx::kFsr4AssetFiles> files;
    if (!LoadAssets(set, files)) {
        return false;
    }
    if (files[14].size() != kFsr4WeightsSize || files[15].size() != kFsr4PreWeightsSize) {
        Fail("model weights have an unexpected size", true);
        return false;
    }
    if (!CreateProvider(files) || !CreateModel(width, height)) {
        return false;
    }
    // Set last, so Record sees a usable model only after every step has succeeded. The stored
    // preset and size are what it compares on later frames.
    model_ready = true;
    model_preset = s32(preset);
    model_width = width;
    model_height = height;
    std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                ffxFsr4ModelPresetName(preset), set.tier, width, height);
    return true;
}

// Reads all files of the set into the slots of their names. Each file is looked for in the "opt"
// subfolder first and in the main folder next, so a partly filled subfolder works.
bool Fsr4Upscaler::Impl::LoadAssets(const Ffx::FfxFsr4AssetSet& set,
                                    std::array<std::vector<u8>, Ffx::kFsr4AssetFiles>& files) {
    const std::string folder = Fsr4AssetFolder("TARVEX_FSR4_DIR", "fsr4_shaders") + "/";
    const char* opt_switch = std::getenv("TARVEX_FSR4_OPT");
    // On unless the variable starts with '0'; leaving it unset keeps it on.
    const bool optimised = opt_switch == nullptr || opt_switch[0] != '0';
    u32 from_opt = 0;
    for (const u32 slot : kFsr4LoadOrder) {
        const std::string name = set.names[slot];
        if (optimised && Fsr411::ReadFile(folder + "opt/" + name, files[slot])) {
            ++from_opt;
            continue;
        }
        if (!Fsr411::ReadFile(folder + name, files[slot])) {
            // The first file found in neither place ends the loading, and the failure is
            // permanent, so the disk isn't searched again each frame.
            Fail("missing " + folder + name + kFsr4AssetHint, true);
            return false;
        }
    }
    if (from_opt != 0) {
        std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", from_opt, folder.c_str());
    }
    return true;
}

bool Fsr4Upscaler::Impl::CreateProvider(std::array<std::vector<u8>, Ffx::kFsr4AssetFiles>& files) {
    Ffx::FfxFsr4VkContextDescription d{};
    d.device = static_cast<VkDevice>(instance->GetDevice());
    d.physical_device = static_cast<VkPhysicalDevice>(instance->GetPhysicalDevice());
    // Shader slots 0..13 are the first fourteen names, 14 and 15 names 16 and 17.
    for (u32 slot = 0; slot < Ffx::kFsr4ShaderKinds; ++slot) {
        // Files 14 and 15 are the weights, so the last two shader slots skip over them.
        const std::vector<u8>& code = files[slot < 14 ? slot : slot + 2];
        // SPIR-V is a stream of 32-bit words, so a size that isn't a multiple of four can't be a
        // whole module.
        if (code.size() % 4 != 0) {
            Fail("invalid SPIR-V asset", true);
            return false;
        }
        d.shaders[slot] = {reinterpret_cast<const std::uint32_t*>(code.data()), code.size(),
                           Fsr4EntryPoints()[slot].c_str()};
    }
    d.model_initializer = files[14].data();
    d.model_initializer_size = files[14].size();
    d.pre_pass_weights = files[15].data();
    d.pre_pass_weights_size = files[15].size();
    scratch.assign(ffxFsr4VkGetScratchMemorySize(), 0);
    d.scratch = scratch.data();
    d.scratch_size = scratch.size();
    const VkResult result = ffxFsr4VkCreateContext(&d, &backend);
    if (result != VK_SUCCESS) {
        // Clears whatever a failed creation left in the interface. provider_ready is still false,
        // so Destroy won't touch it.
        backend = {};
        Fail("Vulkan backend creation failed (" + std::to_string(s32(result)) + ")", true);
        return false;
    }
    // Set before the model is attempted, so that Destroy frees the provider if CreateModel fails.
    provider_ready = true;
    // Vulkan requires access to a queue to be synchronised by the application, so the backend has
    // to share the scheduler's lock for its own submissions.
    Ffx::ffxFsr4VkSetSubmitMutex(&backend, &Scheduler::SubmitMutex());
    return true;
}

bool Fsr4Upscaler::Impl::CreateModel(u32 width, u32 height) {
    // Rounds each side up to a multiple of 8: 1080 stays 1080, while 1366 becomes 1373 / 8 = 171,
    // times 8 = 1368. The render limit equals the output limit, so any render size up to the
    // output fits.
    const Ffx::FfxApiDimensions2D largest{(width + 7) / 8 * 8, (height + 7) / 8 * 8};
    Ffx::FfxApiCreateContextDescUpscale d{};
    d.header.type = Ffx::FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    d.flags = 0x21;
    d.maxRenderSize = largest;
    d.maxUpscaleSize = largest;
    // The interface is set just for the creation call and cleared before the result is tested, so
    // no pointer to this object's backend stays behind on either path.
    ffxFsr4V07SetBackendInterface(&backend);
    const u32 result = ffxFsr4V07CreateContext(&model, &d.header);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (result != 0) {
        Fail("provider context creation failed (" + std::to_string(s32(result)) + ")", true);
        return false;
    }
    return true;
}

// Hands finished frames back to the provider, oldest first, and stops at the first one still
// running, since later entries have the same or a later tick.
void Fsr4Upscaler::Impl::Retire() {
    while (!in_flight.empty()) {
        const auto [index, tick] = in_flight.front();
        if (scheduler->ReachedTick() < tick) {
            // The known tick may lag behind the GPU, so it is refreshed once before the frame is
            // taken to be unfinished.
            scheduler->GetMasterSemaphore().Refresh();
            if (scheduler->ReachedTick() < tick) {
                return;
            }
        }
        ffxFsr4VkRetireFrame(&backend, index);
        in_flight.pop_front();
    }
}

// Frees the model and provider after waiting for the GPU, and can be called again without effect.
// Pass true while the caller is recording a frame; the destructor passes false to finish all work.
void Fsr4Upscaler::Impl::Destroy(bool submitted_only) {
    if (!provider_ready && !model_ready) {
        return;
    }
    if (submitted_only) {
        scheduler->WaitSubmitted();
    } else {
        scheduler->Finish();
    }
    // The model was created through the backend, so it goes before it.
    if (model_ready) {
        ffxFsr4V07DestroyContext(&model);
    }
    if (provider_ready) {
        ffxFsr4VkDestroyContext(&backend);
    }
    model = nullptr;
    provider_ready = false;
    model_ready = false;
    backend = {};
    // The provider that owned these frames is gone, so they are dropped without being retired.
    in_flight.clear();
    model_preset = -1;
}

// The replay counterpart of the v07 path. It creates its upscaler on first use, limits the frames
// in flight, copies the frame's fields across and records.
bool Fsr4Upscaler::Impl::Record411(const Frame& frame) {
    if (!Fsr4CheckDevice(*instance).replay) {
        Fail("FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product", true);
        return false;
    }
    if (!replay) {
        replay = std::make_unique<Fsr411::Upscaler>(
            static_cast<VkPhysicalDevice>(instance->GetPhysicalDevice()),
            static_cast<VkDevice>(instance->GetDevice()),
            Fsr4AssetFolder("TARVEX_FSR411_DIR", "fsr4_411"));
    }
    // With eight ticks stored it waits for the oldest and drops it, leaving seven, so the one
    // added below brings the count back to eight at most.
    while (replay_ticks.size() >= kFsr4ReplayFramesInFlight) {
        scheduler->Wait(replay_ticks.front());
        replay_ticks.pop_front();
    }
    auto image = [](const Image& i) {
        return Fsr411::Image{static_cast<VkImage>(i.image), static_cast<VkImageView>(i.view),
                             i.width, i.height};
    };
    Fsr411::Frame f;
    f.command_buffer = static_cast<VkCommandBuffer>(frame.command_buffer);
    f.color = image(frame.color);
    f.depth = image(frame.depth);
    f.motion = image(frame.motion);
    f.output = image(frame.output);
    f.render_width = frame.render_width;
    f.render_height = frame.render_height;
    // Uses the caller's preset unclamped, so anything from 4 upwards counts.
    f.ultra = frame.preset >= 4;
    f.jitter_x = frame.jitter_x;
    f.jitter_y = frame.jitter_y;
    f.sharpness = frame.sharpness;
    f.sharpen = frame.sharpness > 0.0f && frame.sharpen;
    f.reset = frame.reset;
    f.auto_exposure = frame.auto_exposure;
    // Re-creation frees the pipelines and images of the frames in flight at
    // once: those frames must be done first.
    if (!replay_ticks.empty() && replay->NeedsCreate(f)) {
        WaitReplayFrames();
    }
    if (!replay->Record(f)) {
        const std::string& error = replay->Error();
        // Error texts that begin with "missing" are treated as permanent; others are tried again
        // next frame. Rewording those messages would change this behaviour.
        Fail("FSR 4.1.1: " + error, error.starts_with("missing"));
        return false;
    }
    replay_ticks.push_back(scheduler->CurrentTick());
    const std::string description = replay->Describe();
    // Logged only when the description changes, not once per frame.
    if (description != replay_description) {
        replay_description = description;
        std::printf("Upscaler: FSR 4.1.1 replay, %s\n", description.c_str());
    }
    problem.clear();
    return true;
}

// Submitted replay frames are waited for; one still being recorded belongs to
// the caller's open command buffer and is not submitted from here.
void Fsr4Upscaler::Impl::WaitReplayFrames() {
    scheduler->WaitSubmitted();
    // Keeps a tick equal to the current one, as that work is not yet submitted: with current tick
    // 12, the list 10, 11, 12 shrinks to 12.
    std::erase_if(replay_ticks, [&](u64 tick) { return tick < scheduler->CurrentTick(); });
}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl{new Impl(instance, scheduler)}, created{impl} {
}

Fsr4Upscaler::~Fsr4Upscaler() {
    // When the pointers differ, impl is only printed and not followed, as it may point anywhere.
    if (impl != created) {
        std::printf("FSR 4: context pointer changed before destruction: %p, created %p\n",
                    static_cast<void*>(impl), static_cast<void*>(created));
        std::fflush(stdout);
    } else if (impl != nullptr &&
               (impl->guard_head != kFsr4GuardWord || impl->guard_tail != kFsr4GuardWord)) {
        std::printf("FSR 4: context %p memory changed before destruction (head %016llx, tail "
                    "%016llx); %zu bytes:",
                    static_cast<void*>(impl), static_cast<unsigned long long>(impl->guard_head),
                    static_cast<unsigned long long>(impl->guard_tail), sizeof(Impl));
        const auto* bytes = reinterpret_cast<const unsigned char*>(impl);
        // Dumps the whole block in hex, 32 bytes to a line, so the overwritten range can be seen.
        for (std::size_t i = 0; i < sizeof(Impl); ++i) {
            std::printf("%s%02x", i % 32 == 0 ? "\n  " : "", bytes[i]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // The record made at construction, whatever the working pointer says now.
    if (created != nullptr) {
        created->Destroy(false);
        // Destroy returns at once when no v07 provider or model exists, so an upscaler that only
        // ran the replay needs its own wait before its resources go.
        if (!created->replay_ticks.empty()) {
            created->scheduler->Finish();
        }
        delete created;
    }
}

bool Fsr4Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// Null means no current problem. The pointer refers to the stored text, so it must be used before
// the next Record call, which may change it.
const char* Fsr4Upscaler::Problem() const {
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

// True once a permanent failure has been recorded; later successful frames don't reset it.
bool Fsr4Upscaler::Fatal() const {
    return impl->fatal;
}

// Replaces the device check for all upscalers in the process; null restores the real one.
void Fsr4Upscaler::SetDeviceCheckForTesting(DeviceCheck check) {
    g_fsr4_device_check.store(check);
}

// Running total of Impl destructions in the process, so a test should compare values before and
// after.
u64 Fsr4Upscaler::DestroyedImplsForTesting() {
    return g_fsr4_destroyed.load();
}

} // namespace Vulkan
