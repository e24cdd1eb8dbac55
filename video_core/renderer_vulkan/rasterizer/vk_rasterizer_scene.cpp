// What draw and dispatch recording tell the scene objects: the frame start
// (the first draw into a display buffer), the object-motion gate, the
// jitter a draw receives, and the dispatch-side extras (shadow HTILE fill,
// profiler labels, image dumps, the sun copies).

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "common/port_stats.h"
#include "gpu/shim/memory_manager.h"
#include "host/switch_rules.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan::Scene {

namespace {

// Constant buffers of the vertex stage that identify an object: 16-byte
// records, 96 to 639 bytes, a multiple of 48. 864 bytes is the camera
// block and 16385 or more are streams; both are skipped.
constexpr u64 CameraBlockBytes = 864;
constexpr u64 StreamBytes = 16385;
// Also the size of the scratch array in ConstantHash: anything this large is turned away before
// the read, so the array cannot overflow.
constexpr u64 LargeConstantBytes = 640;
constexpr u64 SmallConstantBytes = 96;
constexpr u32 RecordLimit = 0x40000000;

} // namespace

// The returned pointer is the environment's own string, not a copy, and is looked up on the first
// call only.
const char* SceneDebugPath() {
    static const char* const path = [] {
        const char* raw = std::getenv("TARVEX_SCENE_DEBUG");
        return Host::SwitchOn(raw, Host::SwitchRule::NotEmpty) ? raw : nullptr;
    }();
    return path;
}

bool ObjectMotionAll() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_OBJECT_MOTION_ALL"), Host::SwitchRule::BeginsWithOne);
    return on;
}

// The second name is consulted only when the first is unset. A first variable that is set but
// empty still wins, because the test is for null.
bool EvsmHtileFill() {
    static const bool on = [] {
        const char* raw = std::getenv("TARVEX_EVSM_HTILE");
        raw = raw != nullptr ? raw : std::getenv("WY_EVSM_HTILE");
        return Host::SwitchOn(raw, Host::SwitchRule::OffOnZero);
    }();
    return on;
}

bool DiagImages() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_DIAG_IMAGES"), Host::SwitchRule::BeginsWithOne);
    return on;
}

u64 DiagComputeShader() {
    static const u64 hash = [] {
        const char* raw = std::getenv("TARVEX_DIAG_CS");
        return raw != nullptr ? ParseHex(raw) : 0;
    }();
    return hash;
}

std::span<const u32> JitterPs() {
    static const std::vector<u32> list = [] {
        const char* raw = std::getenv("TARVEX_JITTER_PS");
        return raw != nullptr ? ParseJitterList(raw) : std::vector<u32>{};
    }();
    return list;
}

u64 ParseHex(std::string_view text) {
    return Host::SwitchHex(text);
}

// Each round takes one number and the comma after it. "0x1A2B,ff" gives {0x1A2B, 0xFF}, and
// "12,zz,34" gives just {0x12}, because the round that meets "zz" reads no digit and ends the
// loop.
std::vector<u32> ParseJitterList(std::string_view text) {
    std::vector<u32> list;
    while (!text.empty()) {
        std::string_view digits = text;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
        }
        u64 value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // No digit was consumed: the text starts with something else, or nothing usable follows
        // the 0x prefix.
        if (end == digits.data()) {
            break;
        }
        if (error == std::errc::result_out_of_range) {
            // More digits than 64 bits hold: the low 32 bits of what a
            // wrapping reader would keep are not meaningful; stop here.
            break;
        }
        list.push_back(u32(value));
        // digits is a view into the same characters as text, so the distance from text.data()
        // includes a skipped prefix. For "0x1F,2" end lies at offset 4 and ",2" is left.
        text.remove_prefix(std::size_t(end - text.data()));
        if (!text.starts_with(',')) {
            break;
        }
        text.remove_prefix(1);
    }
    return list;
}

// The result is true only when this call removed the file, so one created file switches on one
// frame of scene debugging. lstat looks at the link itself, which is how a symlink is told from a
// regular file.
bool TakeTrigger(const char* path) {
    if (path == nullptr) {
        return false;
    }
    struct stat status {};
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // unlink never follows a symlink; a path swapped for one between the
    // two calls only loses that link.
    return unlink(path) == 0;
}

// Buffers are chained in the order given, so the same contents in another order normally give
// another hash. When no buffer qualifies the result is 0, which is still a value and goes through
// the gate; only nullopt bypasses it.
std::optional<u64> ConstantHash(std::span<const AmdGpu::Buffer> constants,
                                const GuestReader& read) {
    u64 hash = 0;
    std::array<u8, LargeConstantBytes> bytes{};
    for (const AmdGpu::Buffer& sharp : constants) {
        if (sharp.GetStride() != 16 || sharp.num_records >= RecordLimit) {
            continue;
        }
        const u64 size = sharp.GetSize();
        // This test has to come before the one for large buffers: a camera block of 864 bytes is
        // also above 640 and would otherwise make every draw that binds one return nullopt.
        if (size == CameraBlockBytes || size >= StreamBytes) {
            continue;
        }
        if (size >= LargeConstantBytes) {
            return std::nullopt;
        }
        // Sizes that pass are 96, 144, 192 and so on up to 624. A 160-byte buffer is skipped
        // because 160 % 48 is 16, and a failed read skips the buffer without spoiling the hash so
        // far.
        if (size < SmallConstantBytes || size % 48 != 0 ||
            !read(sharp.Address(), size, bytes.data())) {
            continue;
        }
        // The hash so far is the seed of the next one, which folds all the buffers into a single
        // value.
        hash = XXH3_64bits_withSeed(bytes.data(), size, hash);
    }
    return hash;
}

bool GateChanged(Motion::History& history, Motion::History::GateKey key, u64 constant_hash) {
    // Draws with identical keys are told apart by their order in the frame. The counter is looked
    // up with occurrence 0, then the key takes the counter's old value, so repeated draws get
    // consecutive numbers and are matched with last frame's draw of the same number.
    key.occurrence = 0;
    key.occurrence = history.gate_occurrences.Insert(key).first->value++;
    const u64* last = history.gate_previous.find(key);
    // A draw with no entry from last frame has nothing to be compared with and counts as still, as
    // does one whose hash is the same.
    const bool changed = last != nullptr && *last != constant_hash;
    const auto [slot, inserted] = history.gate_current.Insert(key);
    if (inserted) {
        slot->value = constant_hash;
    }
    if (!changed) {
        ++history.still;
    }
    return changed;
}

} // namespace Vulkan::Scene

namespace Vulkan {

using namespace RegisterIndices;

namespace {

constexpr u32 SunCopyShader = 0x7B1B18C9;
constexpr u32 EvsmHtileWord = 0x0000000F;
constexpr u64 DispatchLabelSalt = 0xD15A;

// Each flag lets its message through once per process. Relaxed order is enough because the flag
// guards no other data.
std::atomic_flag jitter_message;
std::atomic_flag index_overrun_message;

} // namespace

// Runs its frame work when color target 0 is a display buffer. The order inside matters: the
// upscaler moves to the new frame first, then its jitter is read, and only then do the object
// motion and the profiler start theirs.
void Rasterizer::DetectFrameStart() {
    const AmdGpu::Regs& regs = CurrentRegs();
    const AmdGpu::ColorBuffer& target = regs.color_buffers[0];
    if (target.base_address == 0 || target.info.format == 0 ||
        !FrameCapture::IsDisplayBuffer(target.Address())) {
        return;
    }
    if (!camera_motion->Active()) {
        // Without camera motion only the profiler's frame bookkeeping runs.
        if (GpuProfiler::instance_ptr != nullptr) {
            NoteFrameStart();
        }
        return;
    }
    // Stays 0 until BeginScenePass meets a pass with at least five color targets and an eligible
    // depth image, so passes before that one are not scaled.
    scene.frame = 0;
    camera_motion->OnDisplayPass(render_targets.color[0].id);
    // When the upscaler returns true, both the current and the previous camera state are marked
    // invalid and the object history is stepped two frames on, so motion is not measured against
    // what came before.
    if (temporal_upscaler->OnFrameStart()) {
        object_motion->history.NextFrame();
        object_motion->history.NextFrame();
        camera_motion->valid = false;
        camera_motion->prev_valid = false;
    }
    // The old value must be saved before the next statement replaces it. If the upscaler's pass is
    // already done the new jitter is zero.
    camera_motion->previous_jitter = camera_motion->jitter;
    camera_motion->jitter =
        temporal_upscaler->pass_done ? std::array<float, 2>{} : temporal_upscaler->jitter;
    object_motion->OnFrameStart();
    NoteFrameStart();
    // The flag holds until the next display pass, because the trigger is looked at only here. A
    // null path, when the switch is unset, simply gives 0.
    scene.debug = Scene::TakeTrigger(Scene::SceneDebugPath()) ? 1 : 0;
    scene_targets->debug = scene.debug;
}

void Rasterizer::TellSceneObjects(u32 color_mask) {
    const VideoCore::ImageId color = render_targets.color[0].id;
    const VideoCore::ImageId depth = render_targets.depth.id;
    gbuffer_pass = false;
    // The mask has one bit per color target, so 0x1F is the smallest contiguous mask that counts
    // as a G-buffer pass. Without a depth image gbuffer_pass stays false.
    if (camera_motion->Active() && std::popcount(color_mask) >= 5) {
        gbuffer_pass = depth != VideoCore::NullImageId;
        if (gbuffer_pass) {
            camera_motion->OnGBufferPass(depth);
        }
    }
    if (!temporal_upscaler->enabled) {
        return;
    }
    if (color != VideoCore::NullImageId) {
        temporal_upscaler->OnColorTarget(color);
        // The flag is read again because OnColorTarget may have switched the upscaler off.
        if (!temporal_upscaler->enabled) {
            return;
        }
    }
    // From here on only passes that draw over the G-buffer's own depth with at most two color
    // targets are of interest. gbuffer_depth is compared after OnGBufferPass above, so a G-buffer
    // pass is measured against up-to-date state and then dropped by its target count.
    if (depth == VideoCore::NullImageId || depth != camera_motion->gbuffer_depth ||
        color == VideoCore::NullImageId || std::popcount(color_mask) > 2) {
        return;
    }
    VideoCore::Image& color_image = texture_cache.GetImage(color);
    VideoCore::Image& depth_image = texture_cache.GetImage(depth);
    texture_cache.TouchImage(color_image);
    texture_cache.TouchImage(depth_image);
    // Scene color is recognised by its half-float RGBA format and by having exactly the depth
    // image's size.
    if (color_image.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        color_image.info.width != depth_image.info.width ||
        color_image.info.height != depth_image.info.height) {
        return;
    }
    temporal_upscaler->OnSceneColor(color);
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 count = regs.reg_array[VgtNumIndices];
    const u32 instances = regs.reg_array[VgtNumInstances];
    const bool blended = ((regs.reg_array[CbBlend0Control] >> 30) & 1) != 0 &&
                         regs.color_buffers[0].info.blend_bypass == 0 &&
                         ((regs.reg_array[DbDepthControl] >> 2) & 1) == 0;
    // Blended draws with more than 6 indices or several instances are reported as scene draws,
    // small single ones as composites whether blended or not. A blended 36-index draw takes the
    // first branch, a 3-index draw the second, and an opaque 36-index draw neither.
    if (blended && (count > 6 || instances >= 2)) {
        temporal_upscaler->OnBlendedSceneDraw();
    } else if (count <= 6 && instances <= 1) {
        temporal_upscaler->OnSceneComposite();
    }
}

void Rasterizer::NoteUpscalerDraw(const GraphicsPipeline* pipeline, u32 color_mask) {
    if (!temporal_upscaler->enabled || std::popcount(color_mask) != 1) {
        return;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    const float x_scale = std::bit_cast<float>(regs.reg_array[PaClVportXScale]);
    const float y_scale = std::bit_cast<float>(regs.reg_array[PaClVportYScale]);
    // The viewport scale registers hold half the extent, and a flipped axis is negative, hence the
    // doubling and the absolute values. Scales of 960 and -540 give 1920 and 1080 and count as
    // full HD.
    const bool full_hd = std::abs(2.0f * std::abs(x_scale) - 1920.0f) < 0.5f &&
                         std::abs(2.0f * std::abs(y_scale) - 1080.0f) < 0.5f;
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    temporal_upscaler->OnDraw(vs != nullptr ? vs->pgm_hash : 0, render_targets.color[0].id,
                              render_targets.depth.id, full_hd);
}

// Multiplies in place, so it must run once for each freshly written set of push data; a second run
// would apply raster_scale twice. raster_scale has to be final by then, after
// CheckSceneRedirection and ApplyReducedArea.
void Rasterizer::ScaleViewportPushData() {
    Shader::PushData& push = binding.push_data;
    push.xoffset *= raster_scale[0];
    push.yoffset *= raster_scale[1];
    push.xscale *= raster_scale[0];
    push.yscale *= raster_scale[1];
}

// Decides whether a draw takes part in motion capture. It builds an identity from the shader, the
// index range and the counts, lets the constant hash filter out draws that did not change, and
// hands the rest to PrepareDraw. motion_param is cleared first, so each early return leaves the
// draw without motion.
void Rasterizer::GateObjectMotion(const GraphicsPipeline* pipeline, bool indexed, u32 first_index) {
    binding.push_data.motion_param = 0;
    if (!motion_capture || motion_layout_key == 0) {
        return;
    }
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    if (vs == nullptr) {
        return;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 index_size = (regs.reg_array[VgtDmaIndexType] & 3) == 0 ? 2 : 4;
    // The base is put together from 8 high and 32 low bits, with the lowest bit cleared. High 0x12
    // and low 0x34567801 give 0x1234567800; with 16-bit indices a first_index of 10 then adds 20
    // bytes. Draws without indices use address 0.
    const u64 index_base =
        (u64(regs.reg_array[VgtDmaBaseHi] & 0xFF) << 32) | (regs.reg_array[VgtDmaBase] & ~1u);
    const u64 index_address = indexed ? index_base + u64(first_index) * index_size : 0;
    const u32 count = regs.reg_array[VgtNumIndices];
    const u32 instances = std::max(1u, regs.reg_array[VgtNumInstances]);
    const u32 vertex_offset = regs.reg_array[VgtIndxOffset];
    const u32 instance_offset = 0;
    // Indices past the draw's index buffer are no part of the object: its
    // vertex range and identity would come from whatever memory follows.
    const u32 buffer_indices = regs.reg_array[VgtDmaMaxSize];
    // The sum is made in 64 bits because it could wrap in 32: a first index of 0xFFFFFFF0 plus 32
    // indices would become 16 and pass the test.
    if (indexed && u64(first_index) + count > buffer_indices) {
        if (!index_overrun_message.test_and_set(std::memory_order_relaxed)) {
            std::printf("Object motion: a draw (vs %016llx) asks for %u indices from index %u of "
                        "a %u-index buffer; such draws are drawn without motion\n",
                        static_cast<unsigned long long>(vs->pgm_hash), count, first_index,
                        buffer_indices);
        }
        return;
    }
    boost::container::static_vector<AmdGpu::Buffer, BindingState::MaxBuffers> constants;
    for (const Shader::BufferResource& resource : vs->buffers) {
        if (resource.buffer_kind == Shader::BufferKind::Guest &&
            constants.size() < constants.capacity()) {
            constants.push_back(resource.GetSharp(*vs));
        }
    }
    const auto read = [this](u64 address, u64 size, u8* destination) {
        // Both checks are needed to keep the reader's promise of whole ranges: a range that clamps
        // to fewer bytes is refused rather than partly copied.
        if (!memory->IsValidGpuMapping(address, size) ||
            memory->ClampRangeSize(address, size) != size) {
            return false;
        }
        memory->CopySparseMemory(address, destination, size);
        return true;
    };
    const std::optional<u64> hash = Scene::ConstantHash({constants.data(), constants.size()}, read);
    // The order of the tests matters. Without a hash, or with ObjectMotionAll on, GateChanged is
    // not called, so such draws leave no entry in the gate maps and go straight to capture.
    if (hash && !Scene::ObjectMotionAll() &&
        !Scene::GateChanged(
            object_motion->history,
            {vs->pgm_hash, motion_layout_key, index_address, count, instances, instance_offset, 0},
            *hash)) {
        return;
    }
    Motion::Draw draw{vs->pgm_hash, motion_layout_key, index_address,  0,
                      count,        instances,         instance_offset};
    const u64 index_bytes = u64(count) * index_size;
    // Without indices the vertex range follows directly from the registers. With indices it has to
    // come from the index data; if that is not wholly mapped, the range and index hash stay zero.
    if (!indexed) {
        draw.first_vertex = vertex_offset;
        draw.vertex_count = count;
    } else if (index_address != 0 && memory->IsValidGpuMapping(index_address, index_bytes) &&
               memory->ClampRangeSize(index_address, index_bytes) == index_bytes) {
        const bool restart = regs.reg_array[VgtMultiPrimIbResetEn] != 0;
        const Motion::IndexRangeCache::Key key{index_address, count, index_size, s32(vertex_offset),
                                               restart};
        // Read through the memory manager: a page the GPU wrote may be
        // protected against the host.
        const Motion::IndexRangeCache::Result range = object_motion->IndexRange(key, [&] {
            // The copy sits in a callback and costs nothing unless IndexRange calls it.
            // motion_indices is scratch storage shared by all draws, so the pointer handed back
            // holds only until the next resize.
            motion_indices.resize(index_bytes);
            memory->CopySparseMemory(index_address, motion_indices.data(), index_bytes);
            return Motion::IndexRangeCache::Indices{motion_indices.data(), index_size, count,
                                                    s32(vertex_offset),    restart,    index_bytes};
        });
        draw.index_hash = range.index_hash;
        draw.first_vertex = range.first_vertex;
        draw.vertex_count = range.vertex_count;
    }
    binding.push_data.motion_param = object_motion->PrepareDraw(draw);
}

// Gives the scene jitter to draws that use the G-buffer depth, except small direct ones. Those,
// and direct draws on other depth images, get it only when their pixel shader is listed. The value
// is cleared first so that no draw inherits the jitter of the one before.
void Rasterizer::ChooseJitter(const GraphicsPipeline* pipeline, bool direct) {
    scene_jitter = {};
    if (!temporal_upscaler->enabled) {
        return;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    const std::array<float, 2> jitter =
        temporal_upscaler->pass_done ? std::array<float, 2>{} : temporal_upscaler->jitter;
    const bool scene_depth = render_targets.depth.id != VideoCore::NullImageId &&
                             render_targets.depth.id == camera_motion->gbuffer_depth;
    const bool large = regs.reg_array[VgtNumIndices] > 6 || regs.reg_array[VgtNumInstances] >= 2;
    // The size test applies to direct draws only, where the registers carry the counts; an
    // indirect draw on the scene depth is always accepted.
    if (scene_depth && (!direct || large)) {
        scene_jitter = jitter;
        return;
    }
    const Shader::Info* ps = pipeline->Stage(std::size_t(Shader::SwStage::Fragment));
    if (!direct || ps == nullptr) {
        return;
    }
    const std::span<const u32> listed = Scene::JitterPs();
    // Compared on the low 32 bits, the same width to which ParseJitterList cuts its entries.
    if (std::find(listed.begin(), listed.end(), u32(ps->pgm_hash)) == listed.end()) {
        return;
    }
    scene_jitter = jitter;
    if (!jitter_message.test_and_set(std::memory_order_relaxed)) {
        std::printf("Upscaler: full-screen pass %08x gets the scene jitter\n", u32(ps->pgm_hash));
    }
}

// Acts on the first guest buffer that the shader only reads; later ones are not looked at.
// Barriers are flushed only when FillGuestWords reports a result other than 0.
void Rasterizer::FillEvsmHtile(const Shader::Info& info) {
    if (!Scene::EvsmHtileFill()) {
        return;
    }
    const auto first = std::find_if(info.buffers.begin(), info.buffers.end(), [](const auto& r) {
        return r.buffer_kind == Shader::BufferKind::Guest && r.is_written == 0;
    });
    if (first == info.buffers.end()) {
        return;
    }
    const AmdGpu::Buffer sharp = first->GetSharp(info);
    const u64 address = sharp.Address();
    if (address != 0 && FillGuestWords(address, sharp.GetSize(), EvsmHtileWord) != 0) {
        runtime.FlushBarriers();
    }
}

void Rasterizer::LabelDispatch(u64 hash, u32 x, u32 y, u32 z) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr) {
        return;
    }
    // The salt keeps a dispatch label apart from a label that uses the bare shader hash.
    const u64 label = hash ^ DispatchLabelSalt;
    // The name is made once per shader, so it shows the group counts of the first dispatch seen,
    // even if later ones differ.
    if (!profiler->label_names.contains(label)) {
        profiler->label_names.emplace(
            label, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", hash, x, y, z));
    }
    profiler->WriteTimestamp(label);
}

bool Rasterizer::DumpsDispatchImages(u64 hash) const {
    const u64 wanted = Scene::DiagComputeShader();
    // A wanted hash of 0, the value when the switch is unset, matches every dispatch.
    return Scene::DiagImages() && FrameCapture::state.load(std::memory_order_relaxed) == 2 &&
           (wanted == 0 || wanted == hash);
}

// The images the dispatch bound (its textures and storage images, then any
// target), before the bindings are released.
void Rasterizer::DumpDispatchImages(u64 hash) {
    const std::string tag = fmt::format("cs{:08x}", u32(hash));
    const TextureBindingState& bound_textures = *textures;
    u32 dumped = 0;
    // One counter runs across both lists, so MaxBoundImages limits the whole dispatch and the
    // textures' images come first. Images that are no longer live are passed over without using up
    // the count.
    const auto dump = [&](VideoCore::ImageId id) {
        if (dumped < BindingState::MaxBoundImages && texture_cache.IsImageLive(id)) {
            texture_cache.DiagDumpImage(id, tag.c_str());
            ++dumped;
        }
    };
    for (u32 i = 0; i < bound_textures.bound_count; ++i) {
        dump(bound_textures.bound_images[i]);
    }
    for (const u32 id : binding.bound_images) {
        dump(VideoCore::ImageId{id});
    }
}

// The dump must come before ResetBindings, which releases the image lists it walks. The recording
// is kicked last, after any sun copies have been recorded.
void Rasterizer::FinishDispatch(u64 hash) {
    if (DumpsDispatchImages(hash)) {
        DumpDispatchImages(hash);
    }
    ResetBindings(true);
    if (hash == SunCopyShader) {
        buffer_cache.RecordSunCopies();
    }
    scheduler.KickRecording(false);
}

} // namespace Vulkan
