#pragma once
// The one object behind the command processor: it takes every draw,
// dispatch, DMA fill and copy, GDS read, fence and submission boundary,
// owns the GPU-side caches, records on the main scheduler, and is the entry
// through which guest memory changes reach the caches.

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "gpu/shim/memory_manager.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_debug_markers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe_packet.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep.h"
#include "video_core/renderer_vulkan/device/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_index_clamp.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene_scaling.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_standins.h"
#include "video_core/renderer_vulkan/rasterizer/vk_ring_bindings.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_target_memo.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

// Below this a guest address is taken for a null pointer.
inline constexpr u64 LowAddressLimit = 0x10000;

// What the viewport translation needs besides the registers: the device's
// viewport limits and depth-range support, the raster scale and the jitter.
struct ViewportLimits {
    u32 max_width = 16384;
    u32 max_height = 16384;
    bool depth_unrestricted = false;
    float sx = 1.0f;
    float sy = 1.0f;
    float jx = 0.0f;
    float jy = 0.0f;
};
// The viewports of a draw and, into `scissors`, one scissor per viewport.
// Bytes of the HTILE of a depth target: one dword per 8x8 tile, tile counts
// aligned up to 64.
u64 HtileBytes(u32 width, u32 height, u32 layers);
DynamicState::ViewportList ComputeViewports(const AmdGpu::Regs& regs, const ViewportLimits& limits,
                                            DynamicState::ScissorList& scissors);

class Instance;
class Runtime;
class Scheduler;
class GraphicsPipeline;
class ComputePipeline;

class Rasterizer final : public AmdGpu::RasterizerInterface,
                         public Core::GpuMemoryClient,
                         public VideoCore::PageFaultRasterizer {
public:
    // Bits of the disabled-optimisations mask read here.
    static constexpr u64 NoDrawPipeBit = u64{1} << 37;
    static constexpr u64 NoPerThreadRangesBit = u64{1} << 58;
    static constexpr u64 NoBeginMemoBit = u64{1} << 44;
    static constexpr u64 NoTextureSetsBit = u64{1} << 45;
    // Textures never bind a scene target's proxy.
    static constexpr u64 NoSceneProxySamplingBit = u64{1} << 48;
    // Drain reasons.
    static constexpr u32 DrainDraw = 260;
    static constexpr u32 DrainRasterizer = 261;

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool);
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;
    // The command processor is gone (its owner stopped it first): nothing
    // here touches it again.
    void ForgetLiverpool() {
        liverpool = nullptr;
        attached_to_liverpool = false;
    }

    // ---- Identity ----
    bool OnStageA() const;
    bool IsGpuSideThread() override;
    bool IsGpuSideThreadId(u32 thread_id) const;
    u32 GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;
    bool UseDrawPipe() const;
    bool DrawPipeWanted() const;
    bool BindHelperWanted() const;
    static void JoinBindHelper(void* rasterizer);
    // The stage of the prepared draw being recorded whose program is this
    // record and whose resource counts still match, or null.
    const PreparedStage* FindPreparedStage(const Shader::Info& info) const;
    static const PreparedStage* FindPreparedStage(const PreparedDraw* prepared,
                                                  const Shader::Info& info);
    // The stage a posted draw's constant-ring copies read their sharps from:
    // the prepared draw's, once its preparation is ready.
    static const PreparedStage* PostingStage(const PreparedDraw* prepared,
                                             const Shader::Info& info);

    // ---- Entry points of the command processor ----
    void Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 vertex_offset_location,
                      u16 instance_offset_location) override;
    void DispatchDirect() override;
    void DispatchIndirect(u64 base, u32 offset, u32 size) override;
    bool RunInOrder(InOrderHandler handler, std::span<const u8> payload, u64 mask) override;
    void FillBuffer(u64 address, u32 size, u32 value, bool to_gds) override;
    void CopyBuffer(u64 dst, u64 src, u32 size, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 byte_offset) override;
    void OnFence() override;
    // Returns the tick it submitted.
    u64 FlushWork();
    void Flush() override { FlushWork(); }
    void Finish() override;
    void SplitLongSubmission() override;
    void OnSubmit() override;
    void RetireSubmission() override;
    void PublishCompletedWork() override;
    void NotePendingGpuWrite(u64 address, u64 size) override;
    bool PendingWriteOverlaps(u64 address, u64 size) override;
    void DrainDrawPipe(u32 reason, u32 line, const char* name) override;
    void WaitDeferredSignals() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(std::function<void()> signal) override;
    bool DebugLabelsEnabled() const override { return guest_markers; }
    bool OnDrawRecordThread() const override { return DrawPipe::on_stage_b; }
    void ScopeMarkerBegin(std::string_view name, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest) override;
    void ScopedMarkerInsert(std::string_view name, bool from_guest);
    // Labels the callable's work with the formatted name (host labels).
    template <typename F, typename... Args>
    void ScopeMarker(F&& callable, fmt::format_string<Args...> format, Args&&... args) {
        if (!host_markers) {
            callable();
            return;
        }
        ScopeMarkerBegin(fmt::format(format, std::forward<Args>(args)...), false);
        callable();
        ScopeMarkerEnd(false);
    }
    // Labels recorded so far (tests).
    u64 LabelsRecorded() const { return labels_recorded; }

    // ---- Pass diagnostics (vk_rasterizer_diagnostics.cpp) ----
    void DiagPassBoundary(bool force);
    void NotePassTextures(std::span<const VideoCore::ImageId> ids) {
        if (pass_dumps_on) {
            NoteEachPassTexture(ids);
        }
    }
    void NoteFrameStart();
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    // Describes a beginning pass to a running frame capture.
    void DescribePass(const GraphicsPipeline* pipeline, const RenderState& state);
    // Tells a frame capture of a recorded draw (count and instances 0 for
    // an indirect one) or dispatch.
    void CaptureDraw(const GraphicsPipeline* pipeline, u32 count, u32 instances);
    void CaptureDispatch(u64 hash, u32 x, u32 y, u32 z);
    const PassBoundary& PassDiagnostics() const { return pass_boundary; }

    // ---- Guest memory ----
    void MapMemory(u64 address, u64 size) override;
    void RegisterMemory(u64 address, u64 size) override;
    void UnmapMemory(u64 address, u64 size) override;
    bool InvalidateMemory(u64 address, u64 size, bool on_gpu_thread) override;
    bool IsMapped(u64 address, u64 size) override;
    bool OnWriteFault(u64 address, bool on_gpu_thread) override;
    bool ReadMemory(u64 address, u64 size, bool on_gpu_thread) override;
    void NoteBackingWrite(u64 address, u64 size) override;
    bool OnDrawPreparationWorker() override { return Vulkan::DrawPreparation::OnWorkerThread(); }

    // ---- Owned objects ----
    VideoCore::BufferCache& GetBufferCache() { return buffer_cache; }
    VideoCore::TextureCache& GetTextureCache() { return texture_cache; }
    // The presenter asks it for host display buffers.
    TemporalUpscaler& GetTemporalUpscaler() { return *temporal_upscaler; }
    CameraMotion& GetCameraMotion() { return *camera_motion; }
    ObjectMotion& GetObjectMotion() { return *object_motion; }
    PipelineCache& GetPipelineCache() { return pipeline_cache; }
    VideoCore::PageManager& GetPageManager() { return page_manager; }
    const PendingWrites& GetPendingWrites() const { return pending_writes; }
    u64 MappedGeneration() const { return mapped_ranges.Generation(); }

    // What the host replacements of guest work record with
    // (vk_shader_hle.cpp, vk_rasterizer_compute_transfers.cpp).
    const Instance& GetInstance() const { return instance; }
    Runtime& GetRuntime() { return runtime; }
    Scheduler& GetScheduler() { return scheduler; }
    const MultiCopyProgram& GetMultiCopyProgram();
    // Compute dispatches that only copy or clear a surface, done as
    // transfers; true: handled, nothing to record.
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);

    // What the last bind gathered (tests read it, and reset it between
    // direct calls of BindBuffers).
    const BindingState& Binding() const { return binding; }
    BindingState& Binding() { return binding; }

    // Draw filtering and recording (vk_rasterizer_draw.cpp).
    bool FilterDraw();
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                    u32 first_index);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                            const IndirectDraw& args);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size);
    vk::Pipeline SquarePass(const GraphicsPipeline& pipeline) const;

    // Render pass begin and dynamic state (vk_rasterizer_render.cpp,
    // vk_rasterizer_dynamic.cpp).
    struct BeginSignature {
        std::array<Common::SlotId, 8> color_ids{VideoCore::NullImageId, VideoCore::NullImageId,
                                                VideoCore::NullImageId, VideoCore::NullImageId,
                                                VideoCore::NullImageId, VideoCore::NullImageId,
                                                VideoCore::NullImageId, VideoCore::NullImageId};
        Common::SlotId depth_id = VideoCore::NullImageId;
        std::array<VideoCore::ImageViewInfo, 8> color_views{};
        VideoCore::ImageViewInfo depth_view{};
        u32 color_mask = 0;
        u32 samples = 0;
        std::array<u8, 8> color_samples{};
        bool object_motion = false;
        u8 scene_frame = 0;
        bool raster_scaling = false;
        u64 redirect_state = 0;
        u64 registry_generation = 0;
        u32 depth_control = 0;
        bool has_depth = false;
        bool has_stencil = false;
        bool operator==(const BeginSignature& other) const;
    };
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline) const;
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool indexed);
    u64 BeginMemoHits() const { return begin_memo_hits; }
    // Draws whose vertex and index buffers the parallel bind resolved.
    u64 OverlappedResolutions() const { return overlapped_resolutions; }
    u64 BeginMemoMisses() const { return begin_memo_misses; }
    bool FeedbackLoop() const { return feedback_loop != 0; }
    const TargetMemo& GetTargetMemo() const { return target_memo; }

    // Scene scaling of render passes (vk_rasterizer_scene_scaling.cpp). Tests
    // switch the scene objects on with doubles.
    SceneTargets& GetSceneTargets() { return *scene_targets; }
    void ReplaceSceneObjects(std::unique_ptr<SceneTargets> targets,
                             std::unique_ptr<TemporalUpscaler> upscaler);
    SceneState& Scene() { return scene; }
    // The current draw's G-buffer pass flag and the scene's sampler LOD
    // bias, which tests set for direct binds.
    bool& GBufferPass() { return gbuffer_pass; }
    std::atomic<float>& SceneLodBias() { return scene_lod_bias; }
    std::array<float, 2> RasterScale() const { return raster_scale; }

    // Resource binding (vk_rasterizer_bind.cpp).
    bool BindResources(const Pipeline* pipeline);
    // A G-buffer pass's 864-byte constant buffer, offered to camera motion
    // when all of it is mapped.
    void OfferCameraBlock(u64 address, u64 size);
    void CaptureGuestBuffer(u64 hash, u32 slot, u64 address, u64 size);
    void BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                     u32& write_index);
    // Copies the stage's small read-only constant buffers of a draw being
    // posted into the ring and lists them (vk_rasterizer_rings.cpp).
    void CollectRingBindings(const Shader::Info& info, const PreparedStage* stage,
                             RingBindingList& out, ConstantRingSpace& ring);
    // The two shadow compute shaders read their first read-only buffer as
    // expanded HTILE: it is filled with the uncompressed word before they
    // run (vk_rasterizer_scene.cpp).
    void FillEvsmHtile(const Shader::Info& info);

    // Texture and sampler binding (vk_rasterizer_textures.cpp,
    // vk_rasterizer_texture_sets.cpp, vk_rasterizer_helper.cpp). False: the
    // bind could not hold the stage's samplers.
    bool BindTextures(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                      bool on_helper);
    bool BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index);
    bool BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage, bool& barrier,
                             TextureSet** out);
    ImageDescEntry& CachedImageDescEntry(const AmdGpu::Image& sharp,
                                         const Shader::ImageResource& resource, u64 key);
    bool HelperEligible(const Pipeline* pipeline) const;
    static void RunTextureTask(void* rasterizer);
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage);
    const TextureBindingState& Textures() const { return *textures; }
    const BindHelper& Helper() const { return bind_helper; }
    // After the draw: bound images touched, their binding flags cleared.
    void ReleaseBoundImages();

    // ---- Draw pipe (vk_rasterizer_pipe.cpp) ----
    using RingBinding = Vulkan::RingBinding;
    // Set on the recording thread: the registers and compute program every
    // recording reads instead of the command processor's.
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;
    bool HasDrawPipe() const override;
    u64 DrawPipeProduced() const override;
    u64 DrawPipeConsumed() const override;
    bool DrawPipeBusy() const override;
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return draw_preparation.get(); }
    Vulkan::DrawPreparation& Preparation() { return *draw_preparation; }
    DrawPipe* Pipe() { return draw_pipe.get(); }
    ConstantRing* Ring() { return constant_ring.get(); }
    bool PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* cs, const IndirectDraw* indirect);
    // Its steps (vk_rasterizer_pipe.cpp), sharing one packet's plan.
    struct PostedPacket;
    inline u64 CollectPostedStages(const Pipeline* pipeline, const PreparedDraw* prepared,
                                   bool compute, PostedPacket& packet);
    inline DrawPacket::PacketHead PostedHead(const PostedPacket& packet, u32 kind,
                                             const Pipeline* pipeline, const PreparedDraw* prepared,
                                             u32 index_offset, bool is_indexed, bool verify) const;
    inline void WritePostedPacket(DrawPacket::PacketWriter& out, const DrawPacket::PacketHead& head,
                                  const PostedPacket& packet);
    static void RunDrawPacket(void* rasterizer, const u8* payload, u32 size);
    const GraphicsPipeline* ResolvePendingGraphics(const GraphicsPipeline* pipeline);
    bool TargetsVisibleSceneAttachment(u32 mask) const;
    void PrintPipeStats();
    // Packets checked on the recording thread (TARVEX_PIPE_VERIFY) and the
    // differences it reported, process-wide.
    struct PipeVerification {
        u64 packets = 0;
        u32 table_reports = 0;
        u32 register_reports = 0;
    };
    static PipeVerification VerificationCounts();
    // Whether the draw passes the filter, on the current registers, without
    // acting on it.
    bool FilterDrawPasses() const;

private:
    // The posted ways of the entry points: false when the call goes the
    // direct way.
    bool PostedDraw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared);
    bool PostedDrawIndirect(bool is_indexed, const IndirectDraw& args, DrawIndirectParams params);
    bool PostedDispatch(const IndirectDraw* indirect);
    bool IsPassDraw() const;
    bool PipeUsableHere();
    // The slot when its worker finished it ready, else null.
    static const PreparedDraw* ReadySlot(const PreparedDraw* prepared);
    void ReplayPacket(DrawPacket::PacketReader& in);
    void RecordPacket(const DrawPacket::PacketHead& head, const AmdGpu::ComputeProgram* cs,
                      const IndirectDraw& indirect);
    void StartDrawPipe();
    void StopDrawPipe();
    AmdGpu::CbDbExtent CurrentColorExtent(u32 slot) const;
    AmdGpu::CbDbExtent CurrentDepthExtent() const;
    // The prepared draw DrawRecord is recording with, for FindPreparedStage.
    struct PreparedScope {
        PreparedScope(Rasterizer& r, const PreparedDraw* prepared) : r{r} {
            r.recording_prepared = prepared;
        }
        ~PreparedScope() { r.recording_prepared = nullptr; }
        Rasterizer& r;
    };
    // The vertex inputs of the draw being recorded when they were prepared
    // and may be used, else null.
    const PreparedVertexInputs* UsablePreparedVertexInputs(const GraphicsPipeline* pipeline) const;
    bool ResolvePreparedVertexBuffers(const PreparedVertexInputs& inputs);
    bool ObtainVertexRange(VertexRange& range);

public:
    u64 VertexLayoutKey() const { return vertex_layout_key; }

private:
    const AmdGpu::Regs& CurrentRegs() const;
    const AmdGpu::ComputeProgram& CurrentComputeProgram() const;
    // Host replacements of special draws and the steps the render-pass work
    // owns; each says it did nothing (vk_rasterizer_draw.cpp).
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy(bool depth, bool stencil);
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    bool MemoImagesStillBound(const BeginSignature& signature);
    void BeginColorAttachment(u32 slot, RenderState& state, u32 samples);
    void BeginDepthAttachment(RenderState& state);
    void BeginScenePass(const GraphicsPipeline* pipeline, u32 color_mask);
    bool ReserveSceneProxies(u32 color_mask);
    void SceneColorAttachment(u32 slot_index, ColorAttachment& attachment);
    void SceneDepthAttachment(RenderState& state);
    void CheckSceneRedirection(RenderState& state);
    void ApplyReducedArea(RenderState& state);
    std::string SceneImageText(VideoCore::ImageId id);
    void ExpandHtile(u64 address, const VideoCore::ImageInfo& info);
    u64 FillGuestWords(u64 address, u64 bytes, u32 word);
    void UpdateViewportScissorState();
    void UpdateDepthStencilState();
    void SetDepthBias(DynamicState& d, bool depth_test, u32 control, u32 mode);
    void SetStencil(DynamicState& d, u32 control, u32 render_control);
    // False: an indexed draw asked for an unsupported restart index.
    bool UpdatePrimitiveState(bool indexed);
    void UpdateRasterizationState();
    void UpdateColorBlendingState(const GraphicsPipeline* pipeline);
    void ResetBindings(bool compute);
    bool BindResourcesParallel(const Pipeline* pipeline);
    // Makes room for the stage's descriptor writes and notes its user data;
    // false, with the bind refused, when they do not fit.
    bool ReserveStageWrites(const Shader::Info& info);
    // Warns once per flag about a refused bind, else brings DMA buffers up to date.
    void FinishBind(std::atomic_flag& warned);
    // The helper's bind counts and cycles, with TARVEX_FRAME_STATS.
    void ReportHelperStats();
    // TARVEX_DIAG_IMAGES or TARVEX_DIAG_CS asks for pass dumps (read once).
    static bool PassDumpsOn();
    // A set checked in this generation binds without looking its images up
    // again (at a new epoch once each is seen as that check left it); false
    // changes nothing.
    template <u32 N>
    bool BindSettledSet(TextureSet& set, u32 count);
    // BindSettledSet's hit at a new epoch, and the end of either hit.
    template <u32 N>
    bool BindCheckedSet(TextureSet& set, u32 count, u64 epoch, u64 generation);
    template <u32 N>
    void AppendSetImages(TextureBindingState& t, TextureSet& set, u32 count, u64 epoch,
                         u64 generation);
    template <u32 N>
    bool BindTexturesOf(const Shader::Info& info, const PreparedStage* stage,
                        Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier);
    template <u32 N>
    bool BindRememberedSet(const Shader::Info& info, const PreparedStage* stage,
                           Shader::Backend::Bindings& bindings, u32& write_index);
    bool BindTexturesNotRemembered(const Shader::Info& info, const PreparedStage* stage,
                                   Shader::Backend::Bindings& bindings, u32& write_index,
                                   bool& barrier, bool on_helper, bool fallback);
    // The set path past the settled hit: the slot the key names, checked.
    bool BindTexturesFromSlot(const Shader::Info& info, std::span<const u64> hashes,
                              TextureSet* remembered, bool& barrier, TextureSet** out);
    // Its steps, in line in it (vk_rasterizer_texture_sets.cpp).
    inline bool BindSlotChecked(TextureSet& set, u32 count, u64 generation, bool& barrier,
                                TextureSet** out);
    inline vk::DescriptorImageInfo SlotTextureInfo(TextureSet& set, const TextureSetRecord& record,
                                                   VideoCore::Image* image, u32& live, u32& proxies,
                                                   bool& barrier);
    inline void TakeSlotForKey(const Shader::Info& info, std::span<const u64> hashes,
                               TextureSet& set, u64 key, bool same_key, u64 generation);
    // The stage's textures looked up one by one; fills the slot when given.
    bool BindTexturesAnew(const Shader::Info& info, const PreparedStage* stage,
                          Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                          bool on_helper, TextureSet* slot);
    // Its steps, in line in it (vk_rasterizer_textures.cpp), sharing one call's
    // state.
    struct TextureBindCall;
    inline void CollectTexture(TextureBindCall& call, u32 k);
    inline bool TextureAccepted(TextureBindCall& call, u32 k, const AmdGpu::Image& sharp,
                                u32 declared);
    inline bool AppendTextureElement(const TextureBindCall& call, ImageDescEntry& entry,
                                     const Shader::ImageResource& resource, u32 i, u32 elements);
    inline void PlaceTexture(TextureBindCall& call, u32 n);
    inline bool PlaceSubstitute(TextureBindCall& call, u32 n,
                                const TextureBindingState::Texture& texture,
                                VideoCore::Image& image, const VideoCore::ImageView& view,
                                bool storage);
    inline void FillTextureSet(const TextureBindCall& call, TextureSet& slot);
    inline void WriteImageDescriptors(const TextureBindCall& call, u32 resources,
                                      Shader::Backend::Bindings& bindings, u32& write_index);
    // The release of images not all from settled sets.
    void ReleaseLookedUp(bool set_images_settled);
    void NoteEachPassTexture(std::span<const VideoCore::ImageId> ids);
    // Each stored image still as the set saw it; the live images go to `images`.
    bool TextureSetStillValid(const TextureSet& set,
                              std::array<VideoCore::Image*, TextureSet::MaxTextures>& images);
    void ReportTextureReject(const Shader::Info& info, TextureRejectDiag::Reason reason, u32 slot,
                             const AmdGpu::Image& sharp, u64 guest_bytes);
    // Index in the image table, or ~0u when it is full.
    u32 AppendImageInfo(const vk::DescriptorImageInfo& info);
    void NoteBoundImage(VideoCore::ImageId id, VideoCore::Image& image);
    vk::ImageLayout MoveTextureImage(VideoCore::Image& image, const VideoCore::ImageView& view,
                                     bool storage, bool& barrier, bool& cacheable);
    void WriteImageDescriptor(const Shader::ImageResource& resource,
                              const vk::DescriptorImageInfo* infos, u32 count,
                              Shader::Backend::Bindings& bindings, u32& write_index);
    // BindBuffers' steps, in line in it (vk_rasterizer_bind.cpp).
    inline vk::DescriptorBufferInfo RingCopyDescriptor(const Shader::Info& info, u32 slot,
                                                       const RingBinding& ring_copy,
                                                       u32 buffer_index,
                                                       Shader::PushData& push_data);
    inline vk::DescriptorBufferInfo BufferDescriptor(const Shader::Info& info,
                                                     const PreparedStage* stage, u32 slot,
                                                     u32 buffer_index, Shader::PushData& push_data,
                                                     u64 alignment);
    inline vk::DescriptorBufferInfo
    GuestBufferDescriptor(const Shader::Info& info, const PreparedStage* stage, u32 slot,
                          u32 buffer_index, Shader::PushData& push_data, u64 alignment);
    inline void NoteGuestBuffer(const Shader::Info& info, const Shader::BufferResource& resource,
                                const AmdGpu::Buffer& sharp, u32 buffer_index);
    inline vk::DescriptorBufferInfo ObtainGuestBuffer(const Shader::Info& info,
                                                      const Shader::BufferResource& resource,
                                                      const AmdGpu::Buffer& sharp, u32 buffer_index,
                                                      u64 size, Shader::PushData& push_data,
                                                      u64 alignment);
    inline vk::DescriptorBufferInfo PageTableDescriptor();
    inline vk::DescriptorBufferInfo CacheBufferDescriptor(const Shader::BufferResource& resource);
    inline void WriteBufferDescriptor(const vk::DescriptorBufferInfo& descriptor,
                                      Shader::Backend::Bindings& bindings, u32& write_index);
    // A set hit's writes: one sampled image each, from image_infos[first_info].
    template <u32 N>
    void WriteSetDescriptors(u32 first_info, u32 count, Shader::Backend::Bindings& bindings,
                             u32& write_index);
    bool ResolveVertexBuffers(const GraphicsPipeline* pipeline);
    void EmitVertexBuffers();
    bool ResolveIndexBuffer(u32 first_index, bool indirect);
    // On the parallel bind, the armed draw's vertex and index buffers are
    // resolved while the helper binds its textures, unless bit 35 of the
    // disabled-optimisations mask is set (vk_rasterizer_helper.cpp).
    void ResolveOverlappedInputs();
    // The buffer and offset an indexed indirect draw reads its records from.
    std::pair<vk::Buffer, u64> ClampIndexedIndirect(const VideoCore::Buffer* args, u64 offset,
                                                    u64 guest_address, u32 count, u32 stride);
    // DrawIndirectRecord's steps (vk_rasterizer_draw.cpp).
    struct IndirectDrawCall {
        vk::Pipeline handle;
        vk::Pipeline square;
        vk::Buffer source;
        u64 source_offset = 0;
        vk::Buffer count_buffer;
        u64 count_offset = 0;
        u32 draws = 0;
        u32 stride = 0;
        bool indexed = false;
    };
    bool BindIndirectDrawInputs(const GraphicsPipeline* pipeline, bool indexed);
    std::pair<const VideoCore::Buffer*, u64> BindIndirectBuffer(u64 address, u32 bytes);
    vk::Pipeline EmitIndirectDrawBindings(const GraphicsPipeline* pipeline, bool indexed);
    void RecordIndirectDraws(const IndirectDrawCall& call);
    void EmitIndexBuffer();
    void FillViewportPushData();
    // The upscaler's texture LOD bias for a G-buffer draw, 0 otherwise.
    void ChooseSceneLodBias(const Pipeline* pipeline);

    // Scene objects and dispatch extras (vk_rasterizer_scene.cpp).
    void DetectFrameStart();
    void TellSceneObjects(u32 color_mask);
    // The viewport push constants at the pass's raster size.
    void ScaleViewportPushData();
    void NoteUpscalerDraw(const GraphicsPipeline* pipeline, u32 color_mask);
    void GateObjectMotion(const GraphicsPipeline* pipeline, bool indexed, u32 first_index);
    void ChooseJitter(const GraphicsPipeline* pipeline, bool direct);
    void LabelDispatch(u64 hash, u32 x, u32 y, u32 z);
    bool DumpsDispatchImages(u64 hash) const;
    void DumpDispatchImages(u64 hash);
    void FinishDispatch(u64 hash);

    // Bound targets and the begin memo's extras (vk_rasterizer_targets.cpp).
    void NoteTargetBound(VideoCore::ImageId id);
    void RebindFlaggedTarget(u32 slot_index);
    void ReportMemoStats();

    // DMA helpers.
    bool GdsRangeValid(u64 offset, u64 size, const char* what) const;
    void HostFill(u64 address, u32 size, u32 value);
    void HostCopy(u64 dst, u64 src, u32 size);
    u64 MappedExtent(u64 address, u64 size) const;

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::PageManager page_manager;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    MappedRanges mapped_ranges;
    PipelineCache pipeline_cache;
    std::unique_ptr<Vulkan::DrawPreparation> draw_preparation;
    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<SceneTargets> scene_targets;
    std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<TemporalUpscaler> temporal_upscaler;
    bool host_markers = false;
    bool guest_markers = false;
    bool LabelsWanted(bool from_guest) const;
    u64 labels_recorded = 0;
    PassBoundary pass_boundary;
    // PassDumpsOn, kept where every draw's release and pass boundary read it.
    const bool pass_dumps_on = PassDumpsOn();
    FrameLag frame_lag;
    bool attached_to_liverpool = false;
    BindHelper bind_helper;
    std::unique_ptr<TextureBindingState> textures;
    PendingWrites pending_writes;
    BindingState binding;
    struct IndexBinding {
        const VideoCore::Buffer* buffer = nullptr;
        u64 offset = 0;
        u32 count = 0;
        vk::IndexType type = vk::IndexType::eUint16;
    } index_binding;
    VertexBindings vertex_bindings;
    struct RenderTargetSlot {
        VideoCore::ImageId id = VideoCore::NullImageId;
        VideoCore::TextureCache::ImageDesc desc{};
    };
    struct {
        std::array<RenderTargetSlot, 8> color{};
        RenderTargetSlot depth{};
    } render_targets;
    // The render-target memos (vk_rasterizer_targets.cpp): a hit fills the
    // slot's id (and, from the table, its description).
    bool RecallTarget(TargetMemoRecord& last, const TargetKey& key, RenderTargetSlot& slot);
    void LookUpTarget(TargetMemoRecord& last, const TargetKey& key, RenderTargetSlot& slot);
    struct BeginMemo {
        bool valid = false;
        BeginSignature signature{};
        RenderState state{};
        u32 scene_size = 0;
        std::array<float, 2> raster_scale{1.0f, 1.0f};
    } begin_memo;
    u64 begin_memo_hits = 0;
    u64 begin_memo_misses = 0;
    u8 feedback_loop = 0;
    // The last depth attachment's clear came from its HTILE clear bit (census).
    bool depth_clear_from_htile = false;
    std::array<float, 2> raster_scale{1.0f, 1.0f};
    SceneState scene{};
    std::atomic_flag warned_restart;
    std::unordered_set<u64> expanded_htiles;
    std::shared_ptr<VideoCore::Buffer> clamp_output;
    u64 clamp_write = 0;
    std::unique_ptr<IndexClampPass> clamp_pass;
    std::unique_ptr<MultiCopyProgram, MultiCopyProgramDeleter> multi_copy_program;
    boost::container::static_vector<vk::VertexInputAttributeDescription2EXT, MaxVertexBindings>
        vertex_attributes;
    boost::container::static_vector<vk::VertexInputBindingDescription2EXT, MaxVertexBindings>
        vertex_descriptions;
    // Scene state of the current draw (the frame's lives in `scene`).
    std::array<float, 2> scene_jitter{};
    // Read by sampler binding, possibly on the helper thread.
    std::atomic<float> scene_lod_bias{0.0f};
    bool motion_capture = false;
    u64 motion_layout_key = 0;
    // The indices an object-motion range scan reads, copied out of guest
    // memory.
    std::vector<u8> motion_indices;
    TargetMemo target_memo;
    bool gbuffer_pass = false;

public:
    // Counters of the caches in front of binding, reported with the begin
    // memo's under TARVEX_FRAME_STATS (texture binding feeds the first seven).
    struct MemoStats {
        u64 texture_set_hits = 0;
        u64 texture_set_misses = 0;
        u64 miss_other_key = 0;
        u64 miss_generation = 0;
        u64 miss_image_check = 0;
        u64 miss_other = 0;
        u64 scene_proxy_direct = 0;
    } memo_stats;
    // The three report lines for the counters; the hits and misses are the
    // begin memo's.
    static std::string FormatMemoStats(const MemoStats& stats, u64 hits, u64 misses);
    // Due at every 2^18th counted begin.
    static constexpr bool MemoStatsDue(u64 hits, u64 misses) {
        return ((hits + misses) & 0x3FFFF) == 0x3FFFF;
    }
    // Draw-pipe state.
    std::unique_ptr<AmdGpu::Regs> stage_b_regs;
    bool baseline_sent = false;
    std::array<u32, 9> stage_b_extents{};
    std::deque<std::pair<u64, std::shared_ptr<AmdGpu::PreparedSubmission>>> retire_queue;
    std::unique_ptr<ConstantRing> constant_ring;
    std::unique_ptr<DrawPipe> draw_pipe;
    struct PipeWindow {
        bool open = false;
        std::chrono::steady_clock::time_point start{};
        u64 cycles = 0;
        u64 packets = 0;
        u64 drains = 0;
        u64 wait_cycles = 0;
        u64 busy_cycles = 0;
    } pipe_window;
    const PreparedDraw* recording_prepared = nullptr;
    // What DrawRecord arms for the parallel bind to resolve; `done` tells
    // it the bind did, `resolved` with what result.
    struct OverlappedInputs {
        const GraphicsPipeline* pipeline = nullptr; // null: not armed
        bool indexed = false;
        u32 first_index = 0;
        bool done = false;
        bool resolved = false;
    } overlapped_inputs;
    u64 overlapped_resolutions = 0;
    // XXH3-64 of the last resolved draw's vertex V#s (the prepared one when
    // preparation resolved them), 0 without any.
    u64 vertex_layout_key = 0;
};

} // namespace Vulkan
