// Draws per second through Rasterizer::Draw (no draw pipe; the corpus
// triangle programs into a 64x64 colour target in guest memory, registers
// unchanged, so every draw after a round's first is a begin-memo hit and
// sends no state command), each round ended by one submission and wait,
// against the same draws of the same pipeline in bare Vulkan calls (bind,
// push constants, push descriptors when the bind has any, draw) inside one
// rendering scope of one command buffer, submitted and waited for. Then the
// parallel path (the texture helper on): an indexed draw from a vertex
// buffer (vs_fetch) that samples a texture (ps_texture), its vertex and
// index buffers resolved by the bind while the helper binds the texture
// (bit 35 of the disabled-optimisations mask clear) or by the draw after
// the bind (bit 35 set), in interleaved rounds. Medians of interleaved
// rounds; the ratios (time over time) are on the last lines.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/guest_window.h"
#include "bench/rasterizer_stack.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "gpu/shim/memory_manager.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

// Times draw recording in two separate parts that share one guest window. In the first,
// SetRegisters describes a triangle, the rasterizer draws it, and main takes the resulting
// pipeline, descriptor writes and push data to replay the draw in bare calls into a BareTarget. In
// the second, ParallelPath builds a new stack with the texture helper on and times an indexed,
// textured draw with one optimisation on and off. Both parts compare the rasterizer's counters
// with exact expected values, so a round that took another path is not mistaken for a result. The
// first stack is destroyed before the second is built.
constexpr u64 Guest = 0x10'A800'0000ull;
constexpr u64 GuestSize = 1ull << 20;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
// A target takes 64 * 64 * 4 = 0x4000 bytes, so this one ends at offset 0x14000, well below the
// parallel path's target at 0x20000.
constexpr u64 TargetAt = Guest + 0x10000;
// The first part's pages stay watched after its rasterizer: the parallel
// path draws into a target of its own.
constexpr u64 ParallelTargetAt = Guest + 0x20000;
// The parallel path's draw.
constexpr u64 FetchVsAt = Guest + 0x5000;
constexpr u64 FetchAt = Guest + 0x7000;
constexpr u64 TexturePsAt = Guest + 0x9000;
// The table, vertices, matrix and indices share the 4 KiB page at offset 0xB000, 256 bytes apart.
// The largest is the 64-byte matrix, so there is room, but bigger data would run into the next
// block.
constexpr u64 TableAt = Guest + 0xB000;
constexpr u64 VerticesAt = Guest + 0xB100;
constexpr u64 MatrixAt = Guest + 0xB200;
constexpr u64 IndicesAt = Guest + 0xB300;
constexpr u64 TextureAt = Guest + 0xC000;
// Setting this bit turns the overlapped resolution off; a clear bit leaves it on.
constexpr u64 NoOverlappedInputs = u64{1} << 35;
constexpr u32 Size = 64;
constexpr u32 Draws = 2000;
constexpr int Rounds = 9;

using Bench::Median;
using Bench::Now;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// The registers the render tests send as packets, written straight into
// the register file: both programs (placed at VsAt and PsAt), colour
// target 0 (linear 8_8_8_8) at `target`, viewport, scissors, interpolation
// and a three-vertex triangle list.
void SetRegisters(AmdGpu::Regs& regs, u64 target) {
    // Values go into the array with no mark that they changed, so this is called on a new stack
    // before its first draw. Changing registers between draws would need more than this function
    // does.
    auto& r = regs.reg_array;
    for (const auto& [base, address] : {std::pair{0x2C08u, PsAt}, {0x2C48u, VsAt}}) {
        // Program addresses are stored in units of 256 bytes, bits 8 to 39 here and the rest in
        // the next register. VsAt, 0x10A8001000, becomes 0x10A80010 and 0.
        r[base] = u32(address >> 8);
        r[base + 1] = u32(address >> 40);
        r[base + 2] = 7;
        // Sixteen user-data dwords for each stage, shifted past the lowest bit.
        // SetParallelRegisters relies on this count when it fills all sixteen.
        r[base + 3] = 16 << 1;
    }
    r[0xA202] = 0xCCu << 16 | 1u << 4;
    r[0xA08E] = 0xF;
    r[0xA08F] = 0xF;
    // Also in units of 256 bytes, so the target must be aligned to that: 0x10A8010000 becomes
    // 0x10A80100.
    r[0xA318] = u32(target >> 8);
    // Sizes are counted in 8x8 tiles, less one: a 64-pixel row is 8 tiles and gives 7, and the
    // whole target is 64 tiles and gives 63.
    r[0xA319] = Size / 8 - 1;
    r[0xA31A] = Size * Size / 64 - 1;
    r[0xA31B] = 0;
    r[0xA31C] = 10u << 2 | 1u << 7;
    r[0xA1C5] = 9;
    r[0xA1B3] = 1u << 1;
    r[0xA1B4] = 1u << 1;
    r[0xA1B6] = 2;
    r[0xA191] = 0;
    r[0xA192] = 2;
    for (u32 i = 0; i < 4; ++i) {
        // Scale and offset of x and y are all 16, so clip positions from -1 to 1 land on pixels 0
        // to 32. The triangle thus draws into one quarter of the target, and the bare path's
        // viewport of Size / 2 matches it.
        r[0xA10F + i] = Bits(Size / 4.0f);
    }
    // Depth scale and offset of 0.5 map -1 to 1 onto 0 to 1, the depth range of the bare viewport.
    r[0xA10F + 4] = Bits(0.5f);
    r[0xA10F + 5] = Bits(0.5f);
    r[0xA206] = 0x3F;
    // The size is packed into both halves of the dword: 64 gives 0x00400040, the lower right
    // corner of the full target.
    r[0xA00D] = Size << 16 | Size;
    r[0xA081] = 1u << 31;
    r[0xA082] = Size << 16 | Size;
    r[0xA091] = Size << 16 | Size;
    r[0xC242] = 4;
    // Three vertices, one instance in the next register; the bare draw(3, 1, 0, 0) has to agree
    // with both.
    r[0xC24C] = 3;
    r[0xC24D] = 1;
}

// The parallel path's draw over the registers above: vs_fetch reads three
// vertices of a V# through fetch_xyzw and an identity matrix, ps_texture
// samples a 16x16 linear texture with the all-zero sampler, three 16-bit
// indices.
void SetParallelRegisters(AmdGpu::Regs& regs) {
    // Must come first, because the writes further down replace some of its values: both program
    // addresses and one interpolation register.
    SetRegisters(regs, ParallelTargetAt);
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(FetchVsAt), "vs_fetch", 0x1F5);
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(FetchAt), "fetch_xyzw", 0x2F5);
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(TexturePsAt), "ps_texture", 0x7E);
    // Three positions of x, y, z, w: (-1, -1), (3, -1) and (-1, 3). The oversized triangle covers
    // the whole clip square, so each pixel of the viewport is shaded.
    const std::array<float, 12> vertices{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    std::memcpy(reinterpret_cast<void*>(VerticesAt), vertices.data(), sizeof(vertices));
    std::array<float, 16> identity{};
    for (u32 i = 0; i < 4; ++i) {
        // Steps of five walk the diagonal of a 4x4 matrix: elements 0, 5, 10 and 15.
        identity[i * 5] = 1.0f;
    }
    std::memcpy(reinterpret_cast<void*>(MatrixAt), identity.data(), sizeof(identity));
    // The stride of 16 bytes sits above the high address bits and the third dword is the record
    // count. Three records of 16 bytes are exactly the 48 bytes of vertices.
    const std::array<u32, 4> vertex_sharp{u32(VerticesAt), u32(VerticesAt >> 32) | 16u << 16, 3,
                                          0xFACu | 7u << 12 | 14u << 15};
    // Four dwords past the table's start, so the sharp fills the second 16-byte entry, at offset
    // 0xB010. The first entry is left alone.
    std::memcpy(reinterpret_cast<u32*>(TableAt) + 4, vertex_sharp.data(), sizeof(vertex_sharp));
    // The draw uses three indices; the fourth only fills the array up to eight bytes.
    const std::array<u16, 4> indices{0, 1, 2, 0};
    std::memcpy(reinterpret_cast<void*>(IndicesAt), indices.data(), sizeof(indices));
    // 1024 bytes of one value make all texels equal, so the sampled colour does not depend on the
    // coordinates.
    std::memset(reinterpret_cast<void*>(TextureAt), 0x80, 16 * 16 * 4);
    auto& r = regs.reg_array;
    // Only the addresses change; the two settings registers after them keep what SetRegisters
    // wrote.
    for (const auto& [base, address] : {std::pair{0x2C08u, TexturePsAt}, {0x2C48u, FetchVsAt}}) {
        r[base] = u32(address >> 8);
        r[base + 1] = u32(address >> 40);
    }
    // Dwords 0 and 1 point to the fetch program, 2 and 3 to the table with the vertex sharp, and
    // 12 to 15 are a buffer sharp for the 64-byte matrix. The positions are fixed by what the
    // shader reads, so the zeros between them must stay.
    const std::array<u32, 16> vs_data{u32(FetchAt),
                                      u32(FetchAt >> 32),
                                      u32(TableAt),
                                      u32(TableAt >> 32),
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      u32(MatrixAt),
                                      u32(MatrixAt >> 32),
                                      64,
                                      0xFACu | 7u << 12 | 4u << 15};
    std::copy(vs_data.begin(), vs_data.end(), &r[0x2C4C]);
    // T# (2D 8_8_8_8 unorm, linear, identity swizzle) in PS user data
    // 4..11; the zero S# in 12..15.
    AmdGpu::Image texture{};
    // The sharp keeps the address in units of 256 bytes. TextureAt, 0x10A800C000, is aligned and
    // becomes 0x10A800C0.
    texture.base_address = TextureAt >> 8;
    texture.data_format = 10;
    // Width, height and pitch are stored less one, so 15 stands for 16 texels.
    texture.width = 15;
    texture.height = 15;
    texture.dst_sel_x = 4;
    texture.dst_sel_y = 5;
    texture.dst_sel_z = 6;
    texture.dst_sel_w = 7;
    texture.tiling_index = u32(AmdGpu::TileMode::DisplayLinearAligned);
    texture.type = u32(AmdGpu::ImageType::Color2D);
    texture.pitch = 15;
    // 32 bytes are the eight dwords of user data 4 to 11. Another size would leave part of the
    // sharp unset or run into the sampler behind it.
    static_assert(sizeof(texture) == 32);
    std::memcpy(&r[0x2C0C + 4], &texture, sizeof(texture));
    std::fill(&r[0x2C0C + 12], &r[0x2C0C + 16], 0u);
    r[0xA192] = 0; // both pixel inputs from vs_fetch's one parameter
    // The high half goes into the lower register: IndicesAt, 0x10A800B300, is written as 0x10 and
    // then 0xA800B300.
    r[0xA1F9] = u32(IndicesAt >> 32);
    r[0xA1FA] = u32(IndicesAt);
    r[0xA29E] = 3;
    r[0xA29F] = 0;
}

// Draws per second on the parallel path, bit 35 clear and set in
// interleaved rounds; 0, 0 when the draws did not take that path.
std::pair<double, double> ParallelPath() {
    // The variable is set only while the stack is being constructed and removed right after, so
    // the helper is a property of this stack alone.
    setenv("TARVEX_TEXTURE_HELPER", "1", 1);
    Bench::RasterizerStack stack{true};
    unsetenv("TARVEX_TEXTURE_HELPER");
    auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;
    // Programs, buffers and texture are written to guest memory here, before the first draw reads
    // them.
    SetParallelRegisters(liverpool.regs);
    std::memset(reinterpret_cast<void*>(ParallelTargetAt), 0, Size * Size * 4);
    // The mask starts at zero, so the settling draws below run with the overlapped resolution on.
    TestSupport::DisabledOptimizations disabled{0};
    // The texture settles in the cache over the first draws.
    for (int i = 0; i < 4; ++i) {
        rasterizer.Draw(true, 0, nullptr);
    }
    rasterizer.Finish();
    // Both counters are read after the settling draws, so only the differences from here on count
    // as timed draws.
    const u64 parallel_before = rasterizer.Textures().binds_parallel;
    const u64 overlapped_before = rasterizer.OverlappedResolutions();
    std::vector<double> beside, after;
    for (int round = 0; round < Rounds; ++round) {
        for (const u64 bits : {u64{0}, NoOverlappedInputs}) {
            // Changed outside the timed span, and only after Finish has ended the previous group
            // of draws.
            disabled.Set(bits);
            const double t0 = Now();
            for (u32 i = 0; i < Draws; ++i) {
                rasterizer.Draw(true, 0, nullptr);
            }
            rasterizer.Finish();
            (bits == 0 ? beside : after).push_back(Now() - t0);
        }
    }
    AmdGpu::SetFenceRangeCheck(nullptr);
    AmdGpu::SetGuestReadableCheck(nullptr);
    const u64 parallel = rasterizer.Textures().binds_parallel - parallel_before;
    const u64 overlapped = rasterizer.OverlappedResolutions() - overlapped_before;
    // Both kinds of round must bind in parallel, 9 * 2 * 2000 = 36000 times, but only those with
    // the bit clear may overlap, 18000 times. A single draw off the path makes the comparison
    // void.
    if (parallel != u64(Rounds) * 2 * Draws || overlapped != u64(Rounds) * Draws) {
        std::printf("parallel binds %llu, overlapped resolutions %llu, expected %llu and %llu\n",
                    static_cast<unsigned long long>(parallel),
                    static_cast<unsigned long long>(overlapped),
                    static_cast<unsigned long long>(u64(Rounds) * 2 * Draws),
                    static_cast<unsigned long long>(u64(Rounds) * Draws));
        // Zero is the failure sign that main tests for; 2000 real draws take measurable time.
        return {0.0, 0.0};
    }
    return {Median(beside), Median(after)};
}

// A colour image of the bare path, in attachment layout.
struct BareTarget {
    // Creates the image, gives it memory, then makes the view. The order is fixed: memory must be
    // bound before a view of the image can be created.
    BareTarget(const Vulkan::Instance& instance) {
        const vk::Device device = instance.GetDevice();
        // Fields not set below keep the Vulkan defaults of the C++ bindings: one sample, optimal
        // tiling, undefined initial layout. The last is why the first barrier starts from
        // eUndefined.
        vk::ImageCreateInfo info{};
        info.imageType = vk::ImageType::e2D;
        info.format = vk::Format::eR8G8B8A8Unorm;
        info.extent = vk::Extent3D{Size, Size, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.usage = vk::ImageUsageFlagBits::eColorAttachment;
        image = device.createImageUnique(info);
        const auto req = device.getImageMemoryRequirements(*image);
        const auto& props = instance.GetMemoryProperties();
        u32 type = 0;
        // Any memory type the image accepts will do, since the host never maps it.
        while (type < props.memoryTypeCount && (req.memoryTypeBits & (1u << type)) == 0) {
            ++type;
        }
        memory = device.allocateMemoryUnique({req.size, type});
        device.bindImageMemory(*image, *memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             info.format,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    // Members are destroyed in reverse order, so the view goes before the image it refers to.
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

// Every state the pipeline leaves dynamic, once per command buffer as our
// path sends it.
void SetDynamicState(const Vulkan::Instance& instance, vk::CommandBuffer cmd) {
    // 32 by 32 pixels, the same quarter of the target as the viewport registers give, so both
    // sides shade the same number of pixels.
    const vk::Viewport viewport{0.0f, 0.0f, float(Size) / 2, float(Size) / 2, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {Size, Size}};
    cmd.setViewportWithCount(viewport);
    cmd.setScissorWithCount(scissor);
    cmd.setBlendConstants(std::array<float, 4>{}.data());
    cmd.setDepthTestEnable(false);
    cmd.setDepthWriteEnable(false);
    cmd.setDepthCompareOp(vk::CompareOp::eAlways);
    cmd.setDepthBiasEnable(false);
    cmd.setDepthBias(0.0f, 0.0f, 0.0f);
    cmd.setStencilTestEnable(false);
    cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmd.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmd.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                     vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
    cmd.setCullMode(vk::CullModeFlagBits::eNone);
    cmd.setFrontFace(vk::FrontFace::eCounterClockwise);
    cmd.setRasterizerDiscardEnable(false);
    cmd.setLineWidth(1.0f);
    cmd.setPrimitiveRestartEnable(false);
    // These calls are valid only where the device has the feature, so the tests here and below
    // decide which states are sent. They have to follow the pipeline's own choice of dynamic
    // states: one left dynamic but never set makes the draw invalid.
    if (instance.GetFeatures().depthBounds) {
        cmd.setDepthBoundsTestEnable(false);
        cmd.setDepthBounds(0.0f, 1.0f);
    }
    if (instance.Caps().dynamic_state_3 &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
        const vk::ColorComponentFlags all =
            vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        cmd.setColorWriteMaskEXT(0, all);
    }
    if (instance.Caps().vertex_input_dynamic_state) {
        // Empty lists: the first part's draw has no vertex buffers, so there are no bindings or
        // attributes to describe.
        cmd.setVertexInputEXT({}, {});
    }
}

} // namespace

int main() {
    const Bench::GuestBench run{Guest, GuestSize, "/tmp/draw_record_bench.XXXXXX",
                                "draw record bench"};
    if (!run.Ready()) {
        return 1;
    }
    PortSettings::Get()->async_shaders = false;
    int status = 0;
    // Declared outside the scope because the figures are printed after the first stack is gone and
    // the parallel path has run.
    double o = 0.0;
    double b = 0.0;
    {
        Bench::RasterizerStack stack{true};
        auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;
        ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(PsAt), "ps_interp_export", 0xF5);
        SetRegisters(liverpool.regs, TargetAt);
        // Done before the first draw, while the rasterizer has not yet touched these pages.
        std::memset(reinterpret_cast<void*>(TargetAt), 0, Size * Size * 4);
        rasterizer.Draw(false, 0, nullptr);
        rasterizer.Finish();
        // Fetched after a real draw, so the registers have already led to a pipeline and the bare
        // path can reuse its handle and layout.
        const Vulkan::GraphicsPipeline* pipeline =
            rasterizer.GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        // Hits and misses together must be exactly one: the single draw so far reached the
        // recording step once. Zero would mean that it was dropped on the way.
        if (pipeline == nullptr || !pipeline->Handle() ||
            rasterizer.BeginMemoHits() + rasterizer.BeginMemoMisses() != 1) {
            std::printf("the draw was not recorded; nothing to measure\n");
            return 1;
        }
        // Every draw after a round's first must be a memo hit.
        rasterizer.Draw(false, 0, nullptr);
        // Finish ended the earlier pass, so the first of these two draws opens a new one and
        // misses, and the second hits. The total of hits must then be one.
        rasterizer.Draw(false, 0, nullptr);
        rasterizer.Finish();
        if (rasterizer.BeginMemoHits() != 1) {
            std::printf("draws into the open pass were not memo hits; nothing to measure\n");
            return 1;
        }
        // Taken from the state the last draw left behind, so the bare path sends the same
        // descriptors and constants as the rasterizer did.
        const std::vector<vk::WriteDescriptorSet> writes = rasterizer.Binding().set_writes;
        const Shader::PushData push = rasterizer.Binding().push_data;
        // Must name each stage that the layout's push constant range covers, or the push is
        // invalid.
        const vk::ShaderStageFlags push_stages =
            vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment;

        const vk::Device device = instance.GetDevice();
        const BareTarget target{instance};
        const vk::UniqueCommandPool pool =
            device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                            instance.GetGraphicsQueueFamilyIndex()});
        const vk::CommandBuffer cmd =
            device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})[0];
        const vk::UniqueFence fence = device.createFenceUnique({});
        const vk::Queue queue = instance.GetGraphicsQueue();
        vk::RenderingAttachmentInfo color{};
        color.imageView = *target.view;
        color.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
        // Loading instead of clearing keeps the earlier contents, which requires the image to stay
        // in attachment layout between rounds.
        color.loadOp = vk::AttachmentLoadOp::eLoad;
        color.storeOp = vk::AttachmentStoreOp::eStore;
        // Refers to the attachment by pointer, so color has to outlive each use of this struct.
        const vk::RenderingInfo rendering{{}, {{0, 0}, {Size, Size}}, 1, 0, color};
        bool first_bare = true;

        std::vector<double> ours, bare;
        // Read after the trial draws, so their hit is not counted in the check behind the loop.
        const u64 hits_before = rasterizer.BeginMemoHits();
        for (int round = 0; round < Rounds; ++round) {
            double t0 = Now();
            for (u32 i = 0; i < Draws; ++i) {
                rasterizer.Draw(false, 0, nullptr);
            }
            // Ends the pass as well as the round, so the next round's first draw misses the memo
            // again.
            rasterizer.Finish();
            ours.push_back(Now() - t0);

            t0 = Now();
            cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            vk::ImageMemoryBarrier2 barrier{};
            barrier.dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
            barrier.dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite;
            // The undefined layout lets the driver discard the contents, so it is used only for
            // the very first round; after that the image is already in attachment layout. No
            // source stage is given because the fence wait has already finished the previous
            // round.
            barrier.oldLayout =
                first_bare ? vk::ImageLayout::eUndefined : vk::ImageLayout::eColorAttachmentOptimal;
            barrier.newLayout = vk::ImageLayout::eColorAttachmentOptimal;
            barrier.image = *target.image;
            barrier.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            // Recorded before beginRendering, since a layout change is not allowed inside the
            // rendering scope.
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
            first_bare = false;
            cmd.beginRendering(rendering);
            // Sent once per command buffer, outside the draw loop, because dynamic state holds
            // until it is changed. This mirrors the rasterizer's side, where memo hits send no
            // state.
            SetDynamicState(instance, cmd);
            for (u32 i = 0; i < Draws; ++i) {
                cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
                cmd.pushConstants(pipeline->Layout(), push_stages, 0, sizeof(push), &push);
                // Vulkan does not accept a push with zero writes, so a pipeline without
                // descriptors skips the call.
                if (!writes.empty()) {
                    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline->Layout(),
                                             0, writes);
                }
                cmd.draw(3, 1, 0, 0);
            }
            cmd.endRendering();
            cmd.end();
            queue.submit(vk::SubmitInfo{{}, {}, cmd}, *fence);
            (void)device.waitForFences(*fence, true, UINT64_MAX);
            // Fence and command buffer are reused by the next round, so both are reset here, after
            // the wait and inside the timed span.
            device.resetFences(*fence);
            cmd.reset();
            bare.push_back(Now() - t0);
        }
        AmdGpu::SetFenceRangeCheck(nullptr);
        AmdGpu::SetGuestReadableCheck(nullptr);
        const u64 hits = rasterizer.BeginMemoHits() - hits_before;
        // One miss per round leaves 9 * 1999 = 17991 hits. Another count means that state was sent
        // again within a round; the figures are still printed, but the exit status is 1.
        if (hits != u64(Rounds) * (Draws - 1)) {
            std::printf("memo hits %llu, expected %llu\n", static_cast<unsigned long long>(hits),
                        static_cast<unsigned long long>(u64(Rounds) * (Draws - 1)));
            status = 1;
        }
        o = Median(ours);
        b = Median(bare);
    }
    const auto [beside, after] = ParallelPath();
    // ParallelPath has already printed the counts that were off. Leaving here means that none of
    // the figures are shown, not even those of the first part.
    if (beside == 0.0) {
        return 1;
    }
    std::printf("%-64s %12.0f /s\n", "draws through Rasterizer::Draw", Draws / o);
    std::printf("%-64s %12.0f /s\n", "the same draws in bare Vulkan calls", Draws / b);
    std::printf("%-64s %12.0f /s\n",
                "parallel path, inputs resolved beside the helper (bit 35 clear)", Draws / beside);
    std::printf("%-64s %12.0f /s\n", "parallel path, inputs resolved after the bind (bit 35 set)",
                Draws / after);
    std::printf("\ntime of the parallel path's draws, bit 35 clear / bit 35 set\n");
    // Below 1.00x the overlap pays off: 1.8 ms against 2.0 ms prints 0.90x. Both times come from
    // the same stack, and no aim is set for this ratio.
    std::printf("ratio inputs resolved beside the helper: %.2fx\n", beside / after);
    std::printf("\ntime of this system / bare Vulkan calls\n");
    std::printf("ratio draw recording (aim: <= 5.00x): %.2fx\n", o / b);
    // Nonzero only for a wrong memo count; a ratio above the aim does not make the run fail.
    return status;
}
