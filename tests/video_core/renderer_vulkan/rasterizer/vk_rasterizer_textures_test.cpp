// Texture binding on lavapipe through the real command processor: corpus
// vs_passthrough and ps_texture (an llvm-mc pixel shader that samples its T#
// in s[4:11] with its S# in s[12:15]) draw a triangle into a linear guest
// colour target; the texture, linear or micro-tiled in guest memory, is
// sampled with point filtering, so every decided pixel equals the texel a
// plain model picks. The same scene with the helper thread is byte-identical.
// Also: the reject-reason table, the report rule and switch readings, and the
// texture-set cache. Validation is on; any message fails.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "shader_recompiler/info.h"
#include "tests/support/disabled_optimizations.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "tests/video_core/texture_cache/tiling_reference.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"

namespace {

using AmdGpu::Testing::Pm4;
using Reason = Vulkan::TextureRejectDiag::Reason;
using RasterizerTesting::At;

constexpr u64 Guest = 0x10'9800'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 TexAt = Guest + 0x8000;
constexpr u64 TargetAt = Guest + 0x10000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u32 Size = 64;
constexpr u32 Tex = 16;

// A 2D 8_8_8_8 unorm T# of w x h with the identity swizzle.
AmdGpu::Image MakeSharp(u64 address, u32 w, u32 h, AmdGpu::TileMode mode) {
    AmdGpu::Image s{};
    s.base_address = address >> 8;
    s.data_format = 10;
    s.num_format = 0;
    s.width = w - 1;
    s.height = h - 1;
    s.dst_sel_x = 4;
    s.dst_sel_y = 5;
    s.dst_sel_z = 6;
    s.dst_sel_w = 7;
    s.tiling_index = u32(mode);
    s.type = u32(AmdGpu::ImageType::Color2D);
    s.pitch = w - 1;
    return s;
}

// Flipped by a test that changes the texture between draws.
u8 texel_flip = 0;

std::array<u8, 4> Texel(u32 x, u32 y) {
    return {u8((x * 16 + 3) ^ texel_flip), u8((y * 16 + 5) ^ texel_flip),
            u8(((x ^ y) * 9 + 1) ^ texel_flip), u8(0x80 + x + y)};
}

// Byte offset of texel (x, y) in guest memory for the mode.
u32 TexelOffset(AmdGpu::TileMode mode, u32 x, u32 y) {
    if (mode == AmdGpu::TileMode::DisplayLinearAligned) {
        return (y * Tex + x) * 4;
    }
    const TilingReference::Params p = TilingReference::ParamsFor(mode, 32, 1);
    return TilingReference::MicroAddress(p, x, y, 0, Tex, Tex, p.thickness);
}

// The triangle of the render test (window corners (0,0), (Size,0),
// (0,Size), clipped to [0, Size / 2)); ps_texture samples at parameter 0,
// (x / Size, y / Size), with the tint parameter reading the (1,1,1,1) export.
struct ModelPixel {
    bool decided = false;
    bool inside = false;
    std::array<u8, 4> colour{};
};

ModelPixel Model(u32 px, u32 py) {
    const float x = px + 0.5f, y = py + 0.5f;
    const float half = Size / 2.0f;
    const float edge = std::min(
        {x, y, std::abs(Size - x - y) / std::sqrt(2.0f), std::abs(half - x), std::abs(half - y)});
    ModelPixel pixel;
    pixel.decided = edge >= 1.0f;
    pixel.inside = x + y <= Size && x < half && y < half;
    // Nearest texel of (x / Size) * Tex: never near a texel edge here.
    pixel.colour = Texel(u32(x * Tex / Size), u32(y * Tex / Size));
    return pixel;
}

class RasterizerTexturesTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    // Room for a 960 x 540 scene target past the small texture and target.
    RasterizerTexturesTest() : RasterizerGuestTest(Guest, "rasterizer textures test", 4ull << 20) {}

    static void Sh(Pm4& s, u32 reg, u32 value) { s.Op(0x76, {reg - 0x2C00, value}); }

    static void FillTexture(AmdGpu::TileMode mode) {
        u8* base = At<u8>(TexAt);
        std::memset(base, 0, Tex * Tex * 4);
        for (u32 y = 0; y < Tex; ++y) {
            for (u32 x = 0; x < Tex; ++x) {
                std::memcpy(base + TexelOffset(mode, x, y), Texel(x, y).data(), 4);
            }
        }
    }
    static void FillTarget() {
        u8* target = At<u8>(TargetAt);
        for (u32 i = 0; i < Size * Size * 4; ++i) {
            target[i] = u8(0x20 + (i & 3) * 0x20);
        }
    }

    // The pixel shader's T# in SPI_SHADER_USER_DATA_PS_4..11.
    static void PixelTexture(Pm4& s, const AmdGpu::Image& sharp) {
        std::array<u32, 8> t{};
        std::memcpy(t.data(), &sharp, sizeof(sharp));
        for (u32 i = 0; i < 8; ++i) {
            Sh(s, 0x2C0C + 4 + i, t[i]);
        }
    }

    // The textured triangle (the Tex x Tex texture at TexAt unless another
    // T# is given), then what `after` adds, then the end of pipe.
    Pm4 TexturedStream(AmdGpu::TileMode mode, const std::function<void(Pm4&)>& after = {},
                       const AmdGpu::Image* texture = nullptr) {
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_texture", 0x7E);
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        PixelTexture(s, texture != nullptr ? *texture : MakeSharp(TexAt, Tex, Tex, mode));
        for (u32 i = 0; i < 4; ++i) {
            Sh(s, 0x2C0C + 12 + i, 0); // the all-zero S#: point, clamp to LOD 0
        }
        ColorTargetState(s, TargetAt, Size);
        InterpolatedPassState(s, Size);
        s.Op(0x2D, {3, 2}); // DRAW_INDEX_AUTO
        if (after) {
            after(s);
        }
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }

    std::vector<u8> ReadTarget() { return ReadColorTarget(Size, Size); }

    static void CheckAgainstModel(const std::vector<u8>& pixels) {
        u32 checked = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const ModelPixel model = Model(x, y);
                if (!model.decided || !model.inside) {
                    continue;
                }
                for (u32 c = 0; c < 4; ++c) {
                    ASSERT_EQ(pixels[(y * Size + x) * 4 + c], model.colour[c])
                        << x << "," << y << " channel " << c;
                }
                ++checked;
            }
        }
        EXPECT_GT(checked, 300u);
    }

    // What the texture cache is asked for a T# bound through this resource.
    static VideoCore::TextureCache::ImageDesc DescOf(const AmdGpu::Image& sharp,
                                                     const Shader::ImageResource& resource = {}) {
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(sharp, resource);
        desc.view_info = VideoCore::ImageViewInfo(sharp, resource);
        return desc;
    }

    // One linear texture at TexAt in a pixel stage, prepared as a draw
    // prepares it.
    struct LinearTextureStage {
        Shader::Info info{};
        AmdGpu::Image sharp = MakeSharp(TexAt, Tex, Tex, AmdGpu::TileMode::DisplayLinearAligned);
        u64 key = Vulkan::TextureKey(sharp, 0);
        Vulkan::PreparedStage stage{};

        LinearTextureStage() {
            info.sw_stage = Shader::SwStage::Fragment;
            info.images.push_back(Shader::ImageResource{});
            stage.images = &sharp;
            stage.image_keys = &key;
            stage.image_count = 1;
        }
        LinearTextureStage(const LinearTextureStage&) = delete;
        LinearTextureStage& operator=(const LinearTextureStage&) = delete;
    };

    // cs_image_fill (or another program) placed at CodeAt under the hash,
    // and a stream that hands it the storage T# of a Width x Rows
    // 32_32_32_32 float image at TexAt in s[8:15] (and `low` in s[0:7])
    // and dispatches Rows groups of Width threads.
    static constexpr u32 Width = 64;
    static constexpr u32 Rows = 4;
    static constexpr u64 CodeAt = Guest + 0x5000;
    static AmdGpu::Image ImageFillSharp() {
        AmdGpu::Image sharp = MakeSharp(TexAt, Width, Rows, AmdGpu::TileMode::DisplayLinearAligned);
        sharp.data_format = 14; // 32_32_32_32
        sharp.num_format = 7;   // float
        return sharp;
    }
    static Pm4 ImageFillStream(u32 hash, const char* program = TARVEX_CS_IMAGE_FILL,
                               std::optional<std::array<u32, 8>> low = std::nullopt) {
        std::ifstream file{program, std::ios::binary};
        std::vector<u32> code(1024);
        file.read(reinterpret_cast<char*>(code.data()), std::streamsize(code.size() * 4));
        code.resize(std::size_t(file.gcount()) / 4);
        EXPECT_FALSE(code.empty());
        EXPECT_LT(code.size(), 1024u) << "the program is longer than read";
        ProgramPlacement::WriteWithTrailer(At<void>(CodeAt), code, hash);
        std::array<u32, 8> t{};
        const AmdGpu::Image sharp = ImageFillSharp();
        std::memcpy(t.data(), &sharp, sizeof(sharp));
        Pm4 s;
        if (low) {
            const std::array<u32, 8>& u = *low;
            // COMPUTE_USER_DATA_0..7
            s.Op(0x76, {0x240, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7]});
        }
        s.Op(0x76, {0x248, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
        AmdGpu::ComputeResource2 rsrc2{};
        rsrc2.user_sgpr = 16;
        rsrc2.tgid_x_en = 1;
        u32 rsrc2_word = 0;
        std::memcpy(&rsrc2_word, &rsrc2, 4);
        const std::array<u32, 7> cs_regs{u32(CodeAt >> 8), 0, 0x002C0041, rsrc2_word, Width, 1, 1};
        std::vector<u32> words(25 + 9);
        EXPECT_EQ(Libraries::GnmDriver::sceGnmSetCsShader(words.data(), 25, cs_regs.data()), 0);
        EXPECT_EQ(Libraries::GnmDriver::sceGnmDispatchDirect(words.data() + 25, 9, Rows, 1, 1, 0),
                  0);
        s.words.insert(s.words.end(), words.begin(), words.end());
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }
    // cs_sampler_overflow's stream: 16 all-zero S#s (point, clamp) at
    // SamplersAt for s[0:1]; three tables of 16 T#s of the Tex x Tex texture
    // at TargetAt, from SampledAt on, for s[2:3], s[4:5] and s[6:7]. Its bind
    // is refused at the last sampler.
    static constexpr u64 SamplersAt = Guest + 0x20000;
    static constexpr u64 SampledAt = Guest + 0x21000;
    static Pm4 SamplerOverflowStream(u32 hash) {
        std::memset(At<void>(SamplersAt), 0, 16 * sizeof(AmdGpu::Sampler));
        const AmdGpu::Image sampled =
            MakeSharp(TargetAt, Tex, Tex, AmdGpu::TileMode::DisplayLinearAligned);
        for (u32 i = 0; i < 48; ++i) {
            std::memcpy(At<u8>(SampledAt) + i * sizeof(sampled), &sampled, sizeof(sampled));
        }
        std::array<u32, 8> low{};
        for (u32 table = 0; table < 4; ++table) {
            const u64 at = table == 0 ? SamplersAt : SampledAt + (table - 1) * 16 * sizeof(sampled);
            low[table * 2] = u32(at);
            low[table * 2 + 1] = u32(at >> 32);
        }
        return ImageFillStream(hash, TARVEX_CS_SAMPLER_OVERFLOW, low);
    }
    // The cached image cs_image_fill writes.
    VideoCore::Image& ImageFillImage() {
        Shader::ImageResource written{};
        written.is_written = 1;
        VideoCore::TextureCache::ImageDesc desc = DescOf(ImageFillSharp(), written);
        desc.binding = VideoCore::TextureCache::BindingType::Storage;
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        return cache.GetImage(cache.FindImage(desc));
    }

    // A new rasterizer, with or without the helper thread.
    void Recreate(bool helper) {
        rasterizer.reset();
        if (helper) {
            setenv("TARVEX_TEXTURE_HELPER", "1", 1);
        }
        rasterizer =
            std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, liverpool.get());
        unsetenv("TARVEX_TEXTURE_HELPER");
    }
};

TEST_F(RasterizerTexturesTest, ALinearTextureIsSampledAsThePlainModelSays) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    FillTarget();
    Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned));
    CheckAgainstModel(ReadTarget());
    EXPECT_EQ(rasterizer->Textures().binds_parallel, 0u);
    EXPECT_GE(rasterizer->Textures().binds_serial, 1u);
}

TEST_F(RasterizerTexturesTest, AMicroTiledTextureIsSampledAsThePlainModelSays) {
    FillTexture(AmdGpu::TileMode::Thin1DThin);
    FillTarget();
    Run(TexturedStream(AmdGpu::TileMode::Thin1DThin));
    CheckAgainstModel(ReadTarget());
}

// The same scene, then the same draw twice again, without and with the
// helper: byte-identical. With the helper the third draw's textures are
// bound on it: the first registers the image, the second resolves it for
// the settled generation, and only a settled image goes to the helper.
TEST_F(RasterizerTexturesTest, TheHelperThreadDrawsTheSamePixels) {
    // Filled once: the first rasterizer leaves the pages watched.
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    FillTarget();
    std::vector<u8> serial;
    for (const bool helper : {false, true}) {
        Recreate(helper);
        Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned));
        rasterizer->Draw(false, 0, nullptr);
        rasterizer->Draw(false, 0, nullptr);
        const std::vector<u8> pixels = ReadTarget();
        CheckAgainstModel(pixels);
        if (!helper) {
            serial = pixels;
            EXPECT_FALSE(rasterizer->Helper().active);
            continue;
        }
        EXPECT_TRUE(rasterizer->Helper().active);
        EXPECT_EQ(rasterizer->Textures().binds_parallel, 1u);
        EXPECT_EQ(rasterizer->Textures().binds_serial, 2u);
        EXPECT_EQ(pixels, serial);
    }
    // The texture changed in guest memory: the pixel stage (the first task)
    // is not settled, so it and every later stage are bound on the recording
    // thread, which uploads the new texels.
    texel_flip = 0xFF;
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    rasterizer->Draw(false, 0, nullptr);
    CheckAgainstModel(ReadTarget());
    texel_flip = 0;
    EXPECT_EQ(rasterizer->Textures().binds_parallel, 1u);
    EXPECT_EQ(rasterizer->Textures().binds_serial, 3u);
}

// One stage bound repeatedly with a prepared entry: misses until the set
// is filled, then a hit without any image lookup, then (after another image
// was registered) a generation miss.
TEST_F(RasterizerTexturesTest, ARepeatedStageBindsFromTheTextureSet) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    Shader::Info info{};
    info.sw_stage = Shader::SwStage::Fragment;
    info.images.push_back(Shader::ImageResource{});
    info.samplers.push_back(Shader::SamplerResource{});
    const AmdGpu::Image sharp = MakeSharp(TexAt, Tex, Tex, AmdGpu::TileMode::DisplayLinearAligned);
    const AmdGpu::Sampler sampler{};
    const u64 key = Vulkan::TextureKey(sharp, 0);
    Vulkan::PreparedStage stage{};
    stage.images = &sharp;
    stage.image_keys = &key;
    stage.samplers = &sampler;
    stage.image_count = 1;
    stage.sampler_count = 1;
    const auto bind = [&]() -> vk::DescriptorImageInfo {
        rasterizer->Binding().set_writes.assign(2, {});
        Shader::Backend::Bindings bindings{3, 3};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        EXPECT_EQ(write_index, 2u);
        EXPECT_EQ(bindings.unified, 5u);
        const auto& writes = rasterizer->Binding().set_writes;
        EXPECT_EQ(writes[0].dstBinding, 3u);
        EXPECT_EQ(writes[0].descriptorType, vk::DescriptorType::eSampledImage);
        EXPECT_TRUE(writes[0].pImageInfo->imageView);
        EXPECT_EQ(writes[0].pImageInfo->imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
        EXPECT_EQ(writes[1].dstBinding, 4u);
        EXPECT_EQ(writes[1].descriptorType, vk::DescriptorType::eSampler);
        EXPECT_TRUE(writes[1].pImageInfo->sampler);
        rasterizer->ReleaseBoundImages();
        return *writes[0].pImageInfo;
    };
    const auto& sets = rasterizer->Textures().sets;
    // The first bind registers the image, so the generation moved during
    // the call and the slot is cleared; the second fills it.
    const vk::DescriptorImageInfo first = bind();
    bind();
    EXPECT_EQ(sets.misses_other_key, 2u);
    EXPECT_EQ(sets.hits, 0u);
    const u64 scans = rasterizer->GetTextureCache().OverlapScans();
    const vk::DescriptorImageInfo second = bind();
    EXPECT_EQ(sets.hits, 1u);
    EXPECT_EQ(second.imageView, first.imageView);
    EXPECT_EQ(rasterizer->GetTextureCache().OverlapScans(), scans);
    // Another image registered in between: the set is stale.
    const AmdGpu::Image elsewhere =
        MakeSharp(TexAt + 0x1000, Tex, Tex, AmdGpu::TileMode::DisplayLinearAligned);
    VideoCore::TextureCache::ImageDesc other = DescOf(elsewhere);
    rasterizer->GetTextureCache().FindImage(other);
    bind();
    EXPECT_EQ(sets.misses_generation, 1u);
    EXPECT_EQ(sets.hits, 1u);
    rasterizer->Finish();
}

// A set whose images passed every check binds again without them while no
// image changed, with the same descriptor; any change in between (contents
// written, a backing write queued, bound as an attachment, the collection
// tick, maybe GPU-dirty, a layout moved) sends the next hit through every
// check again, and the change is seen.
TEST_F(RasterizerTexturesTest, ASettledTextureSetIsCheckedAgainAfterAnyImageChange) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    bool barrier = false;
    const auto bind = [&]() -> vk::DescriptorImageInfo {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        const vk::DescriptorImageInfo written = *rasterizer->Binding().set_writes[0].pImageInfo;
        rasterizer->ReleaseBoundImages();
        return written;
    };
    const auto& sets = rasterizer->Textures().sets;
    // Binds until one hit skips the checks; the hit before it checked.
    const auto settle = [&] {
        const u64 before = sets.hits_unchanged;
        std::optional<vk::DescriptorImageInfo> checked;
        for (int i = 0; i < 50 && sets.hits_unchanged == before; ++i) {
            const u64 hits = sets.hits;
            const vk::DescriptorImageInfo written = bind();
            if (sets.hits != hits && sets.hits_unchanged == before) {
                checked = written;
            }
            if (sets.hits_unchanged != before && checked) {
                EXPECT_EQ(written, *checked) << "the same descriptor as the checked hit";
            }
        }
        ASSERT_GT(sets.hits_unchanged, before);
    };
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    // Past the first collection ticks, which may evict what was used at tick 0.
    for (int i = 0; i < 20; ++i) {
        bind();
        cache.RunGarbageCollector();
    }
    settle();
    VideoCore::Image& image = cache.GetImage(cache.FindImage(desc));
    // looked_up: whether the set's images were looked up again. Bound as an
    // attachment within the epoch of the settled hit, the set is refused
    // without a lookup: the full check would refuse it too.
    struct Case {
        const char* name;
        std::function<void()> change;
        bool image_check_miss;
        u64 looked_up;
    };
    const Case cases[] = {
        {"guest write", [&] { cache.InvalidateMemory(TexAt, 4); }, true, 1},
        {"backing write queued", [&] { cache.NoteBackingWrite(TexAt, 4); }, true, 1},
        {"bound as attachment", [&] { image.binding_state |= 0x2; }, true, 0},
        {"collection tick", [&] { cache.RunGarbageCollector(); }, false, 1},
        {"maybe GPU-dirty", [&] { cache.MarkAsMaybeGpuDirty(TexAt, 4); }, false, 1},
        {"layout moved",
         [&] {
             runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                              vk::PipelineStageFlagBits2::eTransfer,
                              vk::AccessFlagBits2::eTransferRead);
         },
         false, 1},
    };
    for (const Case& c : cases) {
        settle();
        const u64 hits = sets.hits;
        const u64 unchanged = sets.hits_unchanged;
        const u64 image_checks = sets.misses_image_check;
        const u64 full_checks = sets.full_checks;
        c.change();
        bind();
        EXPECT_EQ(sets.hits_unchanged, unchanged) << c.name;
        EXPECT_EQ(sets.full_checks, full_checks + c.looked_up) << c.name;
        if (c.image_check_miss) {
            EXPECT_EQ(sets.misses_image_check, image_checks + 1) << c.name;
        } else {
            EXPECT_EQ(sets.hits, hits + 1) << c.name;
        }
    }
    // What the checks did on those hits: the touch and the barrier.
    settle();
    cache.RunGarbageCollector();
    cache.MarkAsMaybeGpuDirty(TexAt, 4);
    bind();
    EXPECT_EQ(image.last_use_tick, cache.GcTick());
    EXPECT_EQ(image.flags & VideoCore::ImageFlagBits::MaybeGpuDirty, 0u);
    settle();
    runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
    bind();
    EXPECT_TRUE(barrier);
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eShaderReadOnlyOptimal);
    runtime->FlushBarriers();
    rasterizer->Finish();
}

// A draw that samples its own colour target, right after a draw into that
// target in the same open pass, does not take the stored pass begin: the
// begin is computed anew and finds the feedback loop, which puts the target
// in a layout both uses allow (the validation layer stays silent).
TEST_F(RasterizerTexturesTest, ADrawSamplingItsOwnTargetBeginsItsPassAnew) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    FillTarget();
    const u64 hits = rasterizer->BeginMemoHits();
    const u64 misses = rasterizer->BeginMemoMisses();
    Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned, [](Pm4& s) {
        PixelTexture(s, MakeSharp(TargetAt, Size, Size, AmdGpu::TileMode::DisplayLinearAligned));
        s.Op(0x2D, {3, 2});
    }));
    rasterizer->Finish();
    EXPECT_EQ(rasterizer->BeginMemoHits(), hits);
    EXPECT_EQ(rasterizer->BeginMemoMisses(), misses + 2);
    EXPECT_TRUE(rasterizer->FeedbackLoop());
}

// A texture moved to another layout after it was bound gets its barrier
// back on the next bind, whether from the texture set or through a draw.
// The copies below name the layout the descriptor claims as the old one,
// so the validation layer reports an image the bind left where it was.
TEST_F(RasterizerTexturesTest, ATextureUsedAfterALayoutChangeGetsItsBarrier) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const auto bind = [&](bool& barrier) -> vk::ImageLayout {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        const vk::ImageLayout layout = rasterizer->Binding().set_writes[0].pImageInfo->imageLayout;
        rasterizer->ReleaseBoundImages();
        return layout;
    };
    bool barrier = false;
    for (int i = 0; i < 3; ++i) {
        bind(barrier);
    }
    const auto& sets = rasterizer->Textures().sets;
    ASSERT_EQ(sets.hits, 1u);
    EXPECT_FALSE(barrier) << "a hit on a texture already in its layout moves nothing";
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    VideoCore::Image& image = cache.GetImage(cache.FindImage(desc));
    const vk::ImageSubresourceRange whole{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    // Copies the texture out of `from` (as the runtime or the test moved it).
    const auto copy_out = [&](vk::ImageLayout from, bool own_barriers) {
        SchedulerTesting::MappedBuffer out{Shared(), Tex * Tex * 4};
        scheduler->EndRendering();
        if (!own_barriers) {
            runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                             vk::PipelineStageFlagBits2::eTransfer,
                             vk::AccessFlagBits2::eTransferRead);
        }
        runtime->FlushBarriers();
        scheduler->Record(
            [&, handle = image.Handle(), buffer = *out.buffer](vk::CommandBuffer cmd) {
                const auto move = [&](vk::ImageLayout old_layout, vk::ImageLayout new_layout) {
                    vk::ImageMemoryBarrier2 b{};
                    b.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
                    b.srcAccessMask = vk::AccessFlagBits2::eMemoryRead;
                    b.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
                    b.dstAccessMask = vk::AccessFlagBits2::eMemoryRead;
                    b.oldLayout = old_layout;
                    b.newLayout = new_layout;
                    b.image = handle;
                    b.subresourceRange = whole;
                    cmd.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(b));
                };
                if (own_barriers) {
                    move(from, vk::ImageLayout::eTransferSrcOptimal);
                }
                vk::BufferImageCopy region{};
                region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
                region.imageExtent = vk::Extent3D{Tex, Tex, 1};
                cmd.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
                if (own_barriers) {
                    move(vk::ImageLayout::eTransferSrcOptimal, from);
                }
            });
        scheduler->Finish();
        const u8* texels = static_cast<const u8*>(out.mapped);
        for (u32 y = 0; y < Tex; ++y) {
            for (u32 x = 0; x < Tex; ++x) {
                ASSERT_EQ(0, std::memcmp(texels + (y * Tex + x) * 4, Texel(x, y).data(), 4))
                    << x << "," << y;
            }
        }
    };
    copy_out(vk::ImageLayout::eUndefined, false);
    const vk::ImageLayout claimed = bind(barrier);
    EXPECT_EQ(sets.hits, 2u);
    EXPECT_TRUE(barrier);
    EXPECT_EQ(claimed, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_EQ(runtime->GetBackingLayout(&image), claimed);
    copy_out(claimed, true);

    // The same through a draw, which binds without the set.
    FillTarget();
    Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned));
    CheckAgainstModel(ReadTarget());
    copy_out(vk::ImageLayout::eUndefined, false);
    rasterizer->Draw(false, 0, nullptr);
    CheckAgainstModel(ReadTarget());
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eShaderReadOnlyOptimal);
    rasterizer->Finish();
}

// A hit on a settled set releases its images through the pointers it kept
// only while nothing moved since the set checked them: with the collection
// tick moved, another image registered, the image freed or a texture bound
// the long way in the same draw, the release does what the lookups do (the
// touch included), and every case ends with the flags cleared and the same
// descriptor on the next bind. With the texture sets switched off a stage
// the set remembers binds the long way.
TEST_F(RasterizerTexturesTest, ASetHitReleasesAsTheLookupsDo) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    // The same T# without prepared keys: always the long way.
    Vulkan::PreparedStage unkeyed{};
    unkeyed.images = &sharp;
    unkeyed.image_count = 1;
    const auto bind = [&](const Shader::Info& i, const Vulkan::PreparedStage* s) {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(i, s, bindings, write_index, barrier, false));
        return *rasterizer->Binding().set_writes[0].pImageInfo;
    };
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const auto& sets = rasterizer->Textures().sets;
    for (int i = 0; i < 20; ++i) {
        bind(info, &stage);
        rasterizer->ReleaseBoundImages();
        cache.RunGarbageCollector();
    }
    // Binds until a hit skips the checks.
    const auto settle = [&] {
        const u64 before = sets.hits_unchanged;
        for (int i = 0; i < 50 && sets.hits_unchanged == before; ++i) {
            bind(info, &stage);
            rasterizer->ReleaseBoundImages();
        }
        ASSERT_GT(sets.hits_unchanged, before);
    };
    settle();
    const vk::DescriptorImageInfo settled = bind(info, &stage);
    rasterizer->ReleaseBoundImages();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    u32 other_page = 1;
    struct Case {
        const char* name;
        std::function<void()> between;
        bool frees;
    };
    const Case cases[] = {
        {"nothing moved", [] {}, false},
        {"collection tick", [&] { cache.RunGarbageCollector(); }, false},
        {"another image registered",
         [&] {
             const AmdGpu::Image elsewhere = MakeSharp(TexAt + 0x1000 * other_page++, Tex, Tex,
                                                       AmdGpu::TileMode::DisplayLinearAligned);
             VideoCore::TextureCache::ImageDesc other = DescOf(elsewhere);
             cache.FindImage(other);
         },
         false},
        {"a texture bound the long way", [&] { bind(info, &unkeyed); }, false},
        {"the image freed", [] {}, true},
    };
    for (const Case& c : cases) {
        settle();
        const VideoCore::ImageId id = cache.FindImage(desc);
        VideoCore::Image& image = cache.GetImage(id);
        const u64 unchanged = sets.hits_unchanged;
        EXPECT_EQ(bind(info, &stage), settled) << c.name;
        EXPECT_EQ(sets.hits_unchanged, unchanged + 1) << c.name;
        EXPECT_NE(image.binding_state & 0x1, 0u) << c.name;
        c.between();
        if (c.frees) {
            std::scoped_lock lock{cache.ImageMutex()};
            cache.FreeImage(id);
        }
        rasterizer->ReleaseBoundImages();
        EXPECT_EQ(rasterizer->Textures().bound_count, 0u) << c.name;
        EXPECT_EQ(image.binding_state, 0u) << c.name;
        if (c.frees) {
            continue; // the next bind finds a new image
        }
        EXPECT_EQ(image.last_use_tick, cache.GcTick()) << c.name;
        EXPECT_EQ(bind(info, &stage).imageView, settled.imageView) << c.name;
        rasterizer->ReleaseBoundImages();
    }
    // A settled set its stage no longer remembers (another stage took the
    // entry) is found by its key and binds as settled, remembered again.
    {
        settle();
        const vk::DescriptorImageInfo remembered = bind(info, &stage);
        rasterizer->ReleaseBoundImages();
        const u64 unchanged = sets.hits_unchanged;
        const u64 misses = sets.misses;
        Vulkan::TextureSet other{};
        auto& cache_of_sets = const_cast<Vulkan::TextureSetCache&>(sets);
        cache_of_sets.Remember(&info, other);
        EXPECT_EQ(sets.Remembered({&key, 1}, &info), nullptr);
        EXPECT_EQ(bind(info, &stage), remembered);
        rasterizer->ReleaseBoundImages();
        EXPECT_EQ(sets.hits_unchanged, unchanged + 1);
        EXPECT_EQ(sets.misses, misses);
        EXPECT_NE(sets.Remembered({&key, 1}, &info), nullptr);
    }
    // The set switched off: the remembered stage binds the long way.
    TestSupport::DisabledOptimizations disabled{0};
    settle();
    const u64 hits = sets.hits;
    disabled.Set(Vulkan::Rasterizer::NoTextureSetsBit);
    const vk::DescriptorImageInfo looked = bind(info, &stage);
    rasterizer->ReleaseBoundImages();
    disabled.Set(0);
    EXPECT_EQ(sets.hits, hits);
    EXPECT_TRUE(looked.imageView);
    EXPECT_EQ(looked.imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    runtime->FlushBarriers();
    rasterizer->Finish();
}

// A rejected T# binds the null descriptor and the draw's bind goes on; a
// set holding it binds the null descriptor again from the cache.
// A scene target sampled while the scene is scaled reads its proxy, which
// holds the newest texels (rendered into, not resolved): bound through the
// lookups first, then from the texture set, which brings the proxy back to
// the sampled layout after it was rendered into again, and hits again and
// again while nothing changes. Its native texels (0x10) are what the same
// draw reads at native size.
TEST_F(RasterizerTexturesTest, ARenderedSceneTargetIsSampledThroughItsProxy) {
    constexpr u64 SceneTexAt = Guest + 0x100000;
    const AmdGpu::Image sharp =
        MakeSharp(SceneTexAt, 960, 540, AmdGpu::TileMode::DisplayLinearAligned);
    std::memset(At<u8>(SceneTexAt), 0x10, 960 * 540 * 4);
    FillTarget();
    const auto check = [&](std::array<u8, 4> colour) {
        const std::vector<u8> pixels = ReadTarget();
        u32 checked = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const ModelPixel model = Model(x, y);
                if (model.decided && model.inside) {
                    ASSERT_EQ(std::memcmp(&pixels[(y * Size + x) * 4], colour.data(), 4), 0)
                        << x << "," << y;
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 300u);
    };
    Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned, {}, &sharp));
    check({0x10, 0x10, 0x10, 0x10});

    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    const VideoCore::ImageId id = cache.FindImage(desc);
    Vulkan::SceneTargets& targets = rasterizer->GetSceneTargets();
    targets.SetSize({1280, 720});
    // What a reduced pass would leave in the proxy.
    const auto render = [&](std::array<float, 4> colour) {
        const Vulkan::SceneTargets::Target proxy = targets.Attachment(id, desc.view_info);
        scheduler->Record(
            [view = proxy.view, layout = proxy.layout, colour](vk::CommandBuffer cmd) {
                const vk::RenderingAttachmentInfo attachment{view,
                                                             layout,
                                                             {},
                                                             {},
                                                             {},
                                                             vk::AttachmentLoadOp::eClear,
                                                             vk::AttachmentStoreOp::eStore,
                                                             vk::ClearColorValue{colour}};
                cmd.beginRendering(vk::RenderingInfo{{}, {{0, 0}, {640, 360}}, 1, 0, attachment});
                cmd.endRendering();
            });
    };
    render({0.25f, 0.5f, 0.75f, 1.0f});
    const u64 sampled = rasterizer->Textures().proxies_sampled;
    rasterizer->Draw(false, 0, nullptr);
    check({0x40, 0x80, 0xBF, 0xFF});
    EXPECT_EQ(rasterizer->Textures().proxies_sampled, sampled + 1);

    // The stage bound as a prepared draw binds it: a miss that fills the
    // set with the proxy, then (rendered into again) a hit.
    LinearTextureStage prepared;
    prepared.sharp = sharp;
    prepared.key = Vulkan::TextureKey(sharp, 0);
    const auto bind = [&]() -> vk::DescriptorImageInfo {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(prepared.info, &prepared.stage, bindings, write_index,
                                             barrier, false));
        const vk::DescriptorImageInfo written = *rasterizer->Binding().set_writes[0].pImageInfo;
        rasterizer->ReleaseBoundImages();
        return written;
    };
    const Vulkan::SceneTargets::Entry& proxy = *targets.Find(cache.GetImage(id).uid, 0);
    const vk::DescriptorImageInfo first = bind();
    render({1.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(proxy.layout, vk::ImageLayout::eColorAttachmentOptimal);
    const u64 hits = rasterizer->Textures().sets.hits;
    const vk::DescriptorImageInfo hit = bind();
    EXPECT_EQ(rasterizer->Textures().sets.hits, hits + 1);
    EXPECT_EQ(rasterizer->Textures().proxies_sampled, sampled + 3);
    // The proxy's views: the attachment's, then the sampled one.
    ASSERT_EQ(proxy.views.size(), 2u);
    EXPECT_EQ(proxy.views[1].first.is_written, 0u);
    for (const vk::DescriptorImageInfo& written : {first, hit}) {
        EXPECT_EQ(written.imageView, *proxy.views[1].second);
        EXPECT_EQ(written.imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    }
    EXPECT_EQ(proxy.layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_TRUE(proxy.dirty);
    // Bound again while nothing changes (the epoch stands still): a set with
    // a proxy goes the full way each time, and each time it hits.
    const u64 epoch = VideoCore::ImageStateEpoch();
    for (int i = 0; i < 3; ++i) {
        const u64 hits_before = rasterizer->Textures().sets.hits;
        const u64 misses_before = rasterizer->Textures().sets.misses;
        EXPECT_EQ(bind(), hit) << i;
        EXPECT_EQ(rasterizer->Textures().sets.hits, hits_before + 1) << i;
        EXPECT_EQ(rasterizer->Textures().sets.misses, misses_before) << i;
    }
    EXPECT_EQ(VideoCore::ImageStateEpoch(), epoch);
    // And a draw reads what the proxy holds now.
    rasterizer->Draw(false, 0, nullptr);
    check({0xFF, 0x00, 0x00, 0xFF});
    rasterizer->Finish();
}

// With proxy sampling switched off a scene target binds natively, also from
// its texture set, which takes the runtime's way even while the image is
// settled: a proxy rendered into since the set was checked is resolved into
// the image first.
TEST_F(RasterizerTexturesTest, ANativeSetHitOfASceneTargetResolvesItsProxyFirst) {
    TestSupport::DisabledOptimizations off{Vulkan::Rasterizer::NoSceneProxySamplingBit};
    constexpr u64 SceneTexAt = Guest + 0x100000;
    LinearTextureStage prepared;
    prepared.sharp = MakeSharp(SceneTexAt, 960, 540, AmdGpu::TileMode::DisplayLinearAligned);
    prepared.key = Vulkan::TextureKey(prepared.sharp, 0);
    std::memset(At<u8>(SceneTexAt), 0x10, 960 * 540 * 4);
    Vulkan::SceneTargets& targets = rasterizer->GetSceneTargets();
    targets.SetSize({1280, 720});
    const auto bind = [&] {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(prepared.info, &prepared.stage, bindings, write_index,
                                             barrier, false));
        rasterizer->ReleaseBoundImages();
        rasterizer->Finish();
    };
    // Registered and given its proxy (rendered into), then filled into the
    // set (which resolves), then a hit that settles it.
    bind();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(prepared.sharp);
    const VideoCore::ImageId id = cache.FindImage(desc);
    targets.Attachment(id, desc.view_info);
    const Vulkan::SceneTargets::Entry& proxy = *targets.Find(cache.GetImage(id).uid, 0);
    bind();
    EXPECT_FALSE(proxy.dirty);
    bind();
    // Rendered into again.
    targets.Attachment(id, desc.view_info);
    ASSERT_TRUE(proxy.dirty);
    const u64 hits = rasterizer->Textures().sets.hits;
    bind();
    EXPECT_EQ(rasterizer->Textures().sets.hits, hits + 1);
    EXPECT_FALSE(proxy.dirty);
    EXPECT_EQ(rasterizer->Textures().proxies_sampled, 0u);
}

// A set that bound a scene target natively (proxy sampling off) never hits
// as settled: switched on again with nothing else changed, the next bind
// samples the proxy.
TEST_F(RasterizerTexturesTest, ANativeSetOfASceneTargetTakesItsProxyOnceSamplingIsBack) {
    TestSupport::DisabledOptimizations off{Vulkan::Rasterizer::NoSceneProxySamplingBit};
    constexpr u64 SceneTexAt = Guest + 0x100000;
    LinearTextureStage prepared;
    prepared.sharp = MakeSharp(SceneTexAt, 960, 540, AmdGpu::TileMode::DisplayLinearAligned);
    prepared.key = Vulkan::TextureKey(prepared.sharp, 0);
    std::memset(At<u8>(SceneTexAt), 0x10, 960 * 540 * 4);
    Vulkan::SceneTargets& targets = rasterizer->GetSceneTargets();
    targets.SetSize({1280, 720});
    const auto bind = [&]() -> vk::ImageView {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(prepared.info, &prepared.stage, bindings, write_index,
                                             barrier, false));
        const vk::ImageView view = rasterizer->Binding().set_writes[0].pImageInfo->imageView;
        rasterizer->ReleaseBoundImages();
        return view;
    };
    bind();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(prepared.sharp);
    const VideoCore::ImageId id = cache.FindImage(desc);
    targets.Attachment(id, desc.view_info);
    rasterizer->Finish();
    // Filled natively, then checked until a bind leaves the epoch as it read it.
    vk::ImageView native{};
    u64 epoch = 0;
    for (int round = 0; round < 4 && epoch != VideoCore::ImageStateEpoch(); ++round) {
        epoch = VideoCore::ImageStateEpoch();
        native = bind();
    }
    ASSERT_EQ(epoch, VideoCore::ImageStateEpoch());
    const Vulkan::SceneTargets::Entry& proxy = *targets.Find(cache.GetImage(id).uid, 0);
    ASSERT_TRUE(proxy.current);

    off.Set(0);
    const u64 sampled = rasterizer->Textures().proxies_sampled;
    const vk::ImageView view = bind();
    EXPECT_EQ(rasterizer->Textures().proxies_sampled, sampled + 1);
    EXPECT_NE(view, native);
    EXPECT_EQ(view, *proxy.views.back().second);
    rasterizer->Finish();
}

TEST_F(RasterizerTexturesTest, ARejectedTextureBindsNull) {
    Shader::Info info{};
    info.images.push_back(Shader::ImageResource{});
    const AmdGpu::Image sharp = MakeSharp(0x8000, Tex, Tex, AmdGpu::TileMode::DisplayLinearAligned);
    const u64 key = Vulkan::TextureKey(sharp, 0);
    Vulkan::PreparedStage stage{};
    stage.images = &sharp;
    stage.image_keys = &key;
    stage.image_count = 1;
    for (int round = 0; round < 3; ++round) {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        ASSERT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        const vk::WriteDescriptorSet& write = rasterizer->Binding().set_writes[0];
        EXPECT_EQ(write.descriptorCount, 1u);
        EXPECT_FALSE(write.pImageInfo->imageView);
        EXPECT_EQ(write.pImageInfo->imageLayout, vk::ImageLayout::eGeneral);
    }
    EXPECT_EQ(rasterizer->Textures().sets.hits, 2u);
}

// A compute dispatch of cs_image_fill (each thread stores (thread, group,
// 0.5, 1.0) to the texel at (thread, group) of the storage image in s[8:15])
// binds the T# as a storage image in the general layout; the image read
// back equals the plain model, and the helper is never asked.
TEST_F(RasterizerTexturesTest, AComputeDispatchWritesItsStorageImage) {
    Recreate(true);
    Run(ImageFillStream(0x1112));
    const auto& writes = rasterizer->Binding().set_writes;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].descriptorType, vk::DescriptorType::eStorageImage);
    EXPECT_EQ(writes[0].pImageInfo->imageLayout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(rasterizer->Textures().binds_parallel, 0u);

    const std::vector<u8> bytes = CopyImageOut(ImageFillImage(), Width, Rows, Width * Rows * 16);
    std::vector<float> texels(Width * Rows * 4);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    const float* result = texels.data();
    for (u32 y = 0; y < Rows; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const float* texel = result + (y * Width + x) * 4;
            ASSERT_EQ(texel[0], float(x)) << x << "," << y;
            ASSERT_EQ(texel[1], float(y)) << x << "," << y;
            ASSERT_EQ(texel[2], 0.5f) << x << "," << y;
            ASSERT_EQ(texel[3], 1.0f) << x << "," << y;
        }
    }
}

// A dispatch that records nothing releases the images its bind marked, as a
// recorded one does: the storage image is neither left marked bound nor
// counted among the bound images of the next draw. Direct: its bind is
// refused (the image descriptors run out at the last of its samplers, after
// its two images were bound). Indirect: after a recorded dispatch, an
// argument record shorter than the three group counts.
TEST_F(RasterizerTexturesTest, ADispatchThatRecordsNothingReleasesItsImages) {
    struct Case {
        const char* name;
        std::function<Pm4()> stream;
        // Follows the stream: the dispatch under test, if not the stream's own.
        std::function<void(Vulkan::Rasterizer&)> then;
        bool refused;
    };
    const std::array<Case, 2> cases{{
        {"direct, bind refused", [] { return SamplerOverflowStream(0x1115); }, {}, true},
        {"indirect, record too short", [] { return ImageFillStream(0x1114); },
         [](Vulkan::Rasterizer& r) { r.DispatchIndirect(EopAt, 0, 8); }, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run(c.stream());
        if (c.then) {
            ASSERT_EQ(ImageFillImage().binding_state, 0u) << "after the recorded dispatch";
            c.then(*rasterizer);
        }
        EXPECT_EQ(rasterizer->Binding().refused, c.refused);
        EXPECT_EQ(ImageFillImage().binding_state, 0u);
        EXPECT_EQ(rasterizer->Textures().bound_count, 0u);
        rasterizer->Finish();
    }
}

// With TARVEX_DIAG_IMAGES "1" and a capture running, a dispatch dumps the
// images it bound, tagged with its shader's hash, before releasing them.
TEST_F(RasterizerTexturesTest, ADispatchDumpsItsImagesWhileCapturing) {
    const char* images = std::getenv("TARVEX_DIAG_IMAGES");
    const char* folder = std::getenv("TARVEX_DIAG_DIR");
    if (images == nullptr || images[0] != '1' || folder == nullptr) {
        GTEST_SKIP() << "needs TARVEX_DIAG_IMAGES=1 and TARVEX_DIAG_DIR";
    }
    std::filesystem::create_directories(folder);
    constexpr std::string_view kDump = "[0-9]{3}_cs00001113_[0-9a-f]+_64x4_p64_b16_f[0-9]+\\.raw";
    // Earlier runs' dumps go first: a new process numbers its dumps afresh.
    const auto count_dumps = [&](bool remove) {
        u32 found = 0;
        for (const auto& entry : std::filesystem::directory_iterator{folder}) {
            const std::string name = entry.path().filename();
            if (!TestSupport::RegexMatch(name, kDump)) {
                continue;
            }
            if (remove) {
                std::filesystem::remove(entry.path());
                continue;
            }
            EXPECT_EQ(entry.file_size(), Width * Rows * 16u) << name;
            ++found;
        }
        return found;
    };
    count_dumps(true);
    const auto dispatch = [&] {
        Run(ImageFillStream(0x1113));
        rasterizer->Finish();
    };
    dispatch(); // not capturing: nothing is dumped
    EXPECT_EQ(count_dumps(false), 0u);
    Vulkan::FrameCapture::state = 2;
    dispatch();
    Vulkan::FrameCapture::state = 0;
    EXPECT_EQ(count_dumps(false), 1u);
}

// A running capture lists the image a dispatch writes, by its cache number.
TEST_F(RasterizerTexturesTest, ACapturedDispatchListsTheImageItWrites) {
    TestSupport::TempDir folder;
    ::setenv("TARVEX_CAPTURE_DIR", folder.path().c_str(), 1);
    Vulkan::FrameCapture::state = 2;
    Run(ImageFillStream(0x1114));
    rasterizer->Finish();
    // A pass into a display buffer ends the capture and writes the file.
    VideoCore::ImageInfo display;
    display.guest_address = 0x10'7777'0000ull;
    Vulkan::FrameCapture::AddDisplayBuffer(display.guest_address);
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ::unsetenv("TARVEX_CAPTURE_DIR");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 0u);
    const std::filesystem::directory_iterator files{folder.path()};
    ASSERT_NE(files, std::filesystem::directory_iterator{});
    std::ifstream file{files->path()};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    const VideoCore::Image& image = ImageFillImage();
    EXPECT_NE(text.find(fmt::format("COMPUTE dispatches 1, cs 0000000000001114\n"
                                    "  writes  img#{} {:#x} {} {}x{}\n",
                                    image.stable_id, image.info.guest_address,
                                    vk::to_string(image.info.pixel_format), image.info.width,
                                    image.info.height)),
              std::string::npos)
        << text;
}

// While a capture runs, a stage that its texture set would bind binds the
// long way, so the capture lists the image it samples; afterwards the set
// binds again.
TEST_F(RasterizerTexturesTest, ACaptureListsAnImageItsSetWouldHaveBound) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const auto bind = [&] {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        rasterizer->ReleaseBoundImages();
    };
    const auto& sets = rasterizer->Textures().sets;
    for (int i = 0; i < 50 && sets.hits == 0; ++i) {
        bind();
    }
    ASSERT_GT(sets.hits, 0u);
    TestSupport::TempDir folder;
    ::setenv("TARVEX_CAPTURE_DIR", folder.path().c_str(), 1);
    VideoCore::ImageInfo display;
    display.guest_address = Guest + 0x70000;
    Vulkan::FrameCapture::AddDisplayBuffer(display.guest_address);
    Vulkan::FrameCapture::state = 1;
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 2u);
    const u64 hits = sets.hits;
    const u64 misses = sets.misses;
    bind();
    EXPECT_EQ(sets.hits, hits);
    EXPECT_EQ(sets.misses, misses) << "the set is not even asked";
    Vulkan::FrameCapture::Draw(0, 0, 0x75, 0x7E, 3, 1);
    // A pass elsewhere, then the display pass that ends the capture.
    VideoCore::ImageInfo target;
    target.guest_address = TargetAt;
    Vulkan::FrameCapture::BeginPass({&target}, {}, 1, nullptr, 0, "");
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ::unsetenv("TARVEX_CAPTURE_DIR");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 0u);
    const std::filesystem::directory_iterator files{folder.path()};
    ASSERT_NE(files, std::filesystem::directory_iterator{});
    std::ifstream file{files->path()};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    const VideoCore::Image& image = cache.GetImage(cache.FindImage(desc));
    EXPECT_NE(text.find(fmt::format("  samples img#{} {:#x} R8G8B8A8Unorm 16x16\n", image.stable_id,
                                    TexAt)),
              std::string::npos)
        << text;
    bind();
    EXPECT_GT(sets.hits, hits);
    rasterizer->Finish();
}

// The game's finished frame sampled by its display pass is redirected to
// the upscaler's UI image: the capture still lists the game's image, and
// the descriptor holds the UI image's view.
TEST_F(RasterizerTexturesTest, ACaptureListsATextureRedirectedToTheUiImage) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const auto bind = [&] {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        rasterizer->ReleaseBoundImages();
    };
    bind();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    const VideoCore::ImageId id = cache.FindImage(desc);
    const u64 number = cache.GetImage(id).stable_id;
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetTemporalUpscaler();
    upscaler.EnsureUiResources(Tex, Tex, vk::Format::eR8G8B8A8Unorm, vk::Format::eD32Sfloat);
    upscaler.ui_color = id;
    upscaler.present_pending = true;
    upscaler.ui_sampled = true; // its barrier is recorded once per frame, not here
    TestSupport::TempDir folder;
    ::setenv("TARVEX_CAPTURE_DIR", folder.path().c_str(), 1);
    VideoCore::ImageInfo display;
    display.guest_address = Guest + 0x70000;
    Vulkan::FrameCapture::AddDisplayBuffer(display.guest_address);
    Vulkan::FrameCapture::state = 1;
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 2u);
    bind();
    const vk::DescriptorImageInfo bound = rasterizer->Binding().set_writes[0].pImageInfo[0];
    upscaler.ui_color = Common::NullSlotId;
    upscaler.present_pending = false;
    Vulkan::FrameCapture::Draw(0, 0, 0x75, 0x7E, 3, 1);
    VideoCore::ImageInfo target;
    target.guest_address = TargetAt;
    Vulkan::FrameCapture::BeginPass({&target}, {}, 1, nullptr, 0, "");
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ::unsetenv("TARVEX_CAPTURE_DIR");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 0u);
    bind();
    const vk::DescriptorImageInfo own = rasterizer->Binding().set_writes[0].pImageInfo[0];
    EXPECT_EQ(bound.imageLayout, vk::ImageLayout::eGeneral);
    EXPECT_NE(bound.imageView, own.imageView) << "the UI image's view is bound";
    const std::filesystem::directory_iterator files{folder.path()};
    ASSERT_NE(files, std::filesystem::directory_iterator{});
    std::ifstream file{files->path()};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    EXPECT_NE(text.find(fmt::format("  samples img#{} {:#x} R8G8B8A8Unorm 16x16\n", number, TexAt)),
              std::string::npos)
        << text;
    rasterizer->Finish();
}

// While a capture is armed or running the helper thread binds nothing: a
// draw that it would take binds serially, and the next one after the
// capture in parallel again.
TEST_F(RasterizerTexturesTest, TheHelperStaysIdleWhileACaptureIsNotIdle) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    FillTarget();
    Recreate(true);
    ASSERT_TRUE(rasterizer->Helper().active);
    Run(TexturedStream(AmdGpu::TileMode::DisplayLinearAligned));
    rasterizer->Draw(false, 0, nullptr);
    Vulkan::FrameCapture::state = 1;
    rasterizer->Draw(false, 0, nullptr);
    Vulkan::FrameCapture::state = 0;
    EXPECT_EQ(rasterizer->Textures().binds_parallel, 0u);
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->Textures().binds_parallel, 1u);
    CheckAgainstModel(ReadTarget());
}

// During the frame of the one-frame scene debug, a texture whose image has
// a scene proxy but is read natively is printed.
TEST_F(RasterizerTexturesTest, TheSceneDebugFramePrintsNativeReadsOfProxiedImages) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    info.pgm_hash = 0xF5F5'0001;
    const auto bind = [&] {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        rasterizer->ReleaseBoundImages();
        return testing::internal::GetCapturedStdout();
    };
    bind();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    VideoCore::Image& image = cache.GetImage(cache.FindImage(desc));
    image.has_scene_proxy = 1;
    const std::string line = "Scene native read: gfx 00000000f5f50001 R8G8B8A8Unorm 16x16 "
                             "needs_native 0 written 0 bindings 1 mip_fallback 0\n";
    EXPECT_EQ(bind(), "") << "not the debug frame";
    rasterizer->Scene().debug = 1;
    EXPECT_EQ(bind(), line);
    image.has_scene_proxy = 0;
    EXPECT_EQ(bind(), "") << "no proxy";
    rasterizer->Scene().debug = 0;
    rasterizer->Finish();
}

// Samplers: the scene's LOD bias reaches every sampler but a depth
// comparison's, which keeps 0.
TEST_F(RasterizerTexturesTest, ADepthCompareSamplerTakesNoSceneLodBias) {
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const AmdGpu::Sampler point{};
    stage.samplers = &point;
    stage.sampler_count = 1;
    info.samplers.push_back(Shader::SamplerResource{});
    rasterizer->SceneLodBias() = -1.0f;
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const AmdGpu::BorderColorBuffer table = liverpool->regs.ta_bc_base;
    for (const bool depth_compare : {false, true}) {
        info.samplers[0].is_depth = depth_compare ? 1 : 0;
        rasterizer->Binding().set_writes.assign(2, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        const vk::Sampler bound = rasterizer->Binding().set_writes[1].pImageInfo->sampler;
        rasterizer->ReleaseBoundImages();
        const float expected = depth_compare ? 0.0f : -1.0f;
        EXPECT_EQ(bound, cache.GetSampler(point, table, depth_compare, expected)) << depth_compare;
        EXPECT_NE(bound, cache.GetSampler(point, table, depth_compare, -1.0f - expected))
            << depth_compare;
    }
    rasterizer->SceneLodBias() = 0.0f;
    rasterizer->Finish();
}

// Run with TARVEX_UI_BILINEAR=1 (vk_rasterizer_textures_diag_tests): while
// the upscaler composes the UI, point filters become bilinear, except for a
// depth comparison.
TEST_F(RasterizerTexturesTest, UnderItsSwitchTheUiSamplesBilinear) {
    const char* on = std::getenv("TARVEX_UI_BILINEAR");
    if (on == nullptr || on[0] != '1') {
        GTEST_SKIP() << "needs TARVEX_UI_BILINEAR=1";
    }
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const AmdGpu::Sampler point{};
    AmdGpu::Sampler bilinear{};
    bilinear.xy_mag_filter = AmdGpu::Filter::Bilinear;
    bilinear.xy_min_filter = AmdGpu::Filter::Bilinear;
    stage.samplers = &point;
    stage.sampler_count = 1;
    info.samplers.push_back(Shader::SamplerResource{});
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetTemporalUpscaler();
    ASSERT_TRUE(upscaler.Active());
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const AmdGpu::BorderColorBuffer table = liverpool->regs.ta_bc_base;
    struct Case {
        bool composing;
        bool depth_compare;
        const AmdGpu::Sampler* expected;
    };
    for (const Case& c :
         {Case{false, false, &point}, Case{true, false, &bilinear}, Case{true, true, &point}}) {
        upscaler.composing = c.composing;
        info.samplers[0].is_depth = c.depth_compare ? 1 : 0;
        rasterizer->Binding().set_writes.assign(2, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        const vk::Sampler bound = rasterizer->Binding().set_writes[1].pImageInfo->sampler;
        rasterizer->ReleaseBoundImages();
        EXPECT_EQ(bound, cache.GetSampler(*c.expected, table, c.depth_compare, 0.0f))
            << c.composing << c.depth_compare;
    }
    upscaler.composing = false;
    rasterizer->Finish();
}

// Run with TARVEX_DIAG_SAMPLED=1 (vk_rasterizer_textures_diag_tests): while
// capturing, each image sampled (not written) is listed once.
TEST_F(RasterizerTexturesTest, UnderItsSwitchACaptureListsSampledImagesOnce) {
    const char* on = std::getenv("TARVEX_DIAG_SAMPLED");
    if (on == nullptr || on[0] != '1') {
        GTEST_SKIP() << "needs TARVEX_DIAG_SAMPLED=1";
    }
    FillTexture(AmdGpu::TileMode::DisplayLinearAligned);
    LinearTextureStage prepared;
    auto& [info, sharp, key, stage] = prepared;
    const auto bind = [&] {
        rasterizer->Binding().set_writes.assign(1, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &stage, bindings, write_index, barrier, false));
        rasterizer->ReleaseBoundImages();
    };
    TestSupport::TempDir folder;
    ::setenv("TARVEX_CAPTURE_DIR", folder.path().c_str(), 1);
    VideoCore::ImageInfo display;
    display.guest_address = Guest + 0x70000;
    Vulkan::FrameCapture::AddDisplayBuffer(display.guest_address);
    bind(); // not capturing: nothing listed
    Vulkan::FrameCapture::state = 1;
    bind(); // armed only
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 2u);
    EXPECT_TRUE(Vulkan::FrameCapture::DiagSampledImages().empty());
    bind();
    bind();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc = DescOf(sharp);
    const u64 sampled = cache.GetImage(cache.FindImage(desc)).stable_id;
    EXPECT_EQ(Vulkan::FrameCapture::DiagSampledImages(), std::vector<u64>{sampled});
    // A written image is not listed.
    Run(ImageFillStream(0x1115));
    rasterizer->Finish();
    EXPECT_EQ(Vulkan::FrameCapture::DiagSampledImages(), std::vector<u64>{sampled});
    VideoCore::ImageInfo target;
    target.guest_address = TargetAt;
    Vulkan::FrameCapture::BeginPass({&target}, {}, 1, nullptr, 0, "");
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ::unsetenv("TARVEX_CAPTURE_DIR");
    EXPECT_EQ(Vulkan::FrameCapture::state.load(), 0u);
}

// ---- Without a device ----

// The slot remembered for a stage stands for the slot its key names only
// while it still holds that stage, count and every hash, filled.
TEST(TextureSetCache, ARememberedSlotIsTheSlotTheKeyNames) {
    Vulkan::TextureSetCache cache;
    const std::array<u64, 8> hashes{1, 2, 3, 4, 5, 6, 7, 8};
    int stage = 0;
    int other_stage = 0;
    const u64 key = Vulkan::TextureSetCache::Key(hashes, &stage);
    const auto fill = [&]() -> Vulkan::TextureSet& {
        Vulkan::TextureSet& set = cache.Slot(key);
        set.tag = key;
        set.info = &stage;
        set.count = u32(hashes.size());
        std::copy(hashes.begin(), hashes.end(), set.hashes.begin());
        cache.Remember(&stage, set);
        return set;
    };
    EXPECT_EQ(cache.Remembered(hashes, &stage), nullptr) << "nothing remembered yet";
    EXPECT_EQ(cache.Remembered(hashes, &fill()), nullptr) << "keyed by the stage";
    EXPECT_EQ(cache.Remembered(hashes, &stage), &cache.Slot(key));
    struct Case {
        const char* name;
        std::function<void(Vulkan::TextureSet&, std::array<u64, 8>&)> change;
    };
    const Case cases[] = {
        {"another hash", [](auto&, auto& h) { h[7] ^= 1; }},
        {"first hash", [](auto&, auto& h) { h[0] ^= 1; }},
        {"slot cleared", [](auto& set, auto&) { set.tag = 0; }},
        {"slot not filled", [](auto& set, auto&) { set.count = 0; }},
        {"slot taken by another stage", [&](auto& set, auto&) { set.info = &other_stage; }},
    };
    for (const Case& c : cases) {
        std::array<u64, 8> asked = hashes;
        c.change(fill(), asked);
        EXPECT_EQ(cache.Remembered(asked, &stage), nullptr) << c.name;
    }
    std::array<u64, 8> fewer = hashes;
    fill();
    EXPECT_EQ(cache.Remembered(std::span<const u64>{fewer}.first(7), &stage), nullptr);
    // Equal hashes compare equal at every count, odd ones included.
    for (u32 n = 1; n <= 8; ++n) {
        EXPECT_TRUE(Vulkan::TextureSetCache::SameHashes({hashes.data(), n}, hashes.data()));
        fewer = hashes;
        fewer[n - 1] ^= u64{1} << 63;
        EXPECT_FALSE(Vulkan::TextureSetCache::SameHashes({fewer.data(), n}, hashes.data())) << n;
    }
}

struct RejectCase {
    const char* name;
    void (*change)(AmdGpu::Image&);
    bool mapped;
    std::optional<Reason> reason;
};

TEST(TextureRejects, EveryReasonHasItsTest) {
    const RejectCase cases[] = {
        {"accepted", [](AmdGpu::Image&) {}, true, std::nullopt},
        {"low address", [](AmdGpu::Image& s) { s.base_address = 0x8000 >> 8; }, true,
         Reason::LowAddress},
        {"invalid data format", [](AmdGpu::Image& s) { s.data_format = 0; }, true,
         Reason::InvalidDataFormat},
        {"fmask format", [](AmdGpu::Image& s) { s.data_format = 44; }, true, Reason::FmaskSpecial},
        {"2049 layers",
         [](AmdGpu::Image& s) {
             s.type = u32(AmdGpu::ImageType::Color2DArray);
             s.last_array = 2048;
         },
         true, Reason::ExcessiveLayers},
        {"array range", [](AmdGpu::Image& s) { s.base_array = 2; }, true,
         Reason::InvalidArrayRange},
        {"mip range", [](AmdGpu::Image& s) { s.base_level = 1; }, true, Reason::InvalidMipRange},
        {"unmapped", [](AmdGpu::Image&) {}, false, Reason::UnmappedAddress},
        {"no host format", [](AmdGpu::Image& s) { s.data_format = 30; }, true,
         Reason::UnsupportedVulkanFormat},
        {"8193 wide", [](AmdGpu::Image& s) { s.width = 8192; }, true, Reason::ExcessiveDimensions},
        {"texels",
         [](AmdGpu::Image& s) {
             s.type = u32(AmdGpu::ImageType::Color2DArray);
             s.last_array = 15;
             s.width = 8191;
             s.height = 4096;
         },
         true, Reason::ExcessiveTexels},
        {"17 layers of 2049",
         [](AmdGpu::Image& s) {
             s.type = u32(AmdGpu::ImageType::Color2DArray);
             s.last_array = 16;
             s.width = 2048;
             s.height = 15;
         },
         true, Reason::ExcessiveLayerDimensions},
        {"17 layers of 2048",
         [](AmdGpu::Image& s) {
             s.type = u32(AmdGpu::ImageType::Color2DArray);
             s.last_array = 16;
             s.width = 2047;
             s.height = 15;
         },
         true, std::nullopt},
    };
    for (const RejectCase& c : cases) {
        AmdGpu::Image s = MakeSharp(0x100000, 64, 64, AmdGpu::TileMode::DisplayLinearAligned);
        c.change(s);
        std::optional<Reason> got = Vulkan::FirstTextureChecks(s);
        if (!got) {
            got = Vulkan::SecondTextureChecks(s, c.mapped);
        }
        EXPECT_EQ(got, c.reason) << c.name;
    }
    EXPECT_EQ(Vulkan::TextureRejectDiag::Name(12), "implausible-guest-image");
    EXPECT_EQ(Vulkan::TextureRejectDiag::Name(13), "invalid-reason");
}

TEST(TextureRejects, ReportsAndSwitchReadings) {
    using Diag = Vulkan::TextureRejectDiag;
    for (const u64 n : {1, 2, 8, 16, 32, 1024}) {
        EXPECT_TRUE(Diag::Reported(n)) << n;
    }
    for (const u64 n : {9, 17, 33, 1000}) {
        EXPECT_FALSE(Diag::Reported(n)) << n;
    }
    EXPECT_TRUE(Diag::EnabledBy("1"));
    EXPECT_FALSE(Diag::EnabledBy("1 "));
    EXPECT_FALSE(Diag::EnabledBy(nullptr));
    EXPECT_EQ(Diag::FilterBy("0x10"), 16u);
    EXPECT_EQ(Diag::FilterBy("010"), 8u);
    EXPECT_EQ(Diag::FilterBy("12"), 12u);
    EXPECT_EQ(Diag::FilterBy("12x"), std::nullopt);
    EXPECT_EQ(Diag::FilterBy(""), std::nullopt);
    EXPECT_EQ(Vulkan::TextureSizeAb::LimitFor("512"), 512ull << 20);
    EXPECT_EQ(Vulkan::TextureSizeAb::LimitFor("0512"), 256ull << 20);
    EXPECT_EQ(Vulkan::TextureSizeAb::LimitFor(nullptr), 256ull << 20);
}

TEST(TextureRejects, ImplausibleByCapAndDensity) {
    VideoCore::ImageInfo info{};
    info.width = 64;
    info.height = 64;
    info.bits_per_element = 32;
    info.guest_size = 20u << 20;
    EXPECT_TRUE(Vulkan::ImplausibleTexture(info));
    info.guest_size = 16u << 20; // not above 16 MiB: no density test
    EXPECT_FALSE(Vulkan::ImplausibleTexture(info));
    info.width = 4096;
    info.height = 4096;
    info.guest_size = 64u << 20;
    EXPECT_FALSE(Vulkan::ImplausibleTexture(info));
    info.guest_size = (256u << 20) + 256;
    EXPECT_TRUE(Vulkan::ImplausibleTexture(info));
}

} // namespace
