// Compute dispatches that only clear or copy a surface, through the real
// command processor and the rasterizer on lavapipe: GCN programs of the
// test's own (gcn/*.s, assembled by llvm-mc) that store a clear value or
// copy elements through formatted buffers. Recognised, the surface's image
// holds what the shader would have written and guest memory is untouched;
// not recognised, the shader runs and guest memory equals a plain model of
// it. Validation is on; any message fails.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

namespace {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

constexpr u64 Guest = 0x10'9C00'0000ull;
constexpr u64 CodeAt = Guest + 0x1000;
constexpr u64 ValueAt = Guest + 0x3000;
constexpr u64 EopAt = Guest + 0x3800;
// Surfaces of 32 x 32 32-bit elements, one per 16 KiB, 12 of them below
// the fixture's command stream.
constexpr u64 SurfacesAt = Guest + 0x10000;
constexpr u64 SurfaceStride = 0x4000;
constexpr u32 Side = 32;
constexpr u32 SurfaceBytes = Side * Side * 4;

constexpr u32 Format32 = 4;
constexpr u32 Format16_16 = 5;
constexpr u32 Uint = 4;
constexpr std::array<u32, 4> ClearValue{0x1234, 0x5678, 0x9ABC, 0xDEF0};

constexpr u64 Surface(u32 index) {
    return SurfacesAt + index * SurfaceStride;
}

std::array<u32, 4> Sharp(u64 address, u32 stride, u32 records, u32 data_format = Format32,
                         u32 number_format = Uint) {
    constexpr u32 Select = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    return {u32(address), (u32(address >> 32) & 0xFFFF) | stride << 16, records,
            Select | number_format << 12 | data_format << 15};
}

std::vector<u32> LoadProgram(const std::string& name) {
    std::ifstream in{fmt::format("{}/{}.bin", TARVEX_SURFACE_GCN_DIR, name), std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class ComputeTransfersTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    ComputeTransfersTest() : RasterizerGuestTest(Guest, "compute transfers test") {}

    void SetUp() override {
        RasterizerGuestTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::memcpy(At<void>(ValueAt), ClearValue.data(), sizeof(ClearValue));
        std::memset(At<void>(SurfacesAt), 0, 12 * SurfaceStride);
    }

    // The program, the two V#s as user data s[0:7], and a dispatch of
    // `groups` groups of 64 threads.
    void Dispatch(const std::string& name, u32 hash, const std::array<u32, 4>& first,
                  const std::array<u32, 4>& second, u32 groups) {
        const std::vector<u32> code = LoadProgram(name);
        ASSERT_FALSE(code.empty()) << name;
        Dispatch(code, hash, first, second, groups);
    }
    void Dispatch(const std::vector<u32>& code, u32 hash, const std::array<u32, 4>& first,
                  const std::array<u32, 4>& second, u32 groups) {
        Dispatch(
            code, hash,
            {first[0], first[1], first[2], first[3], second[0], second[1], second[2], second[3]},
            groups);
    }
    // The program with user data s[0:n) and a dispatch of `groups` groups.
    void Dispatch(const std::vector<u32>& code, u32 hash, const std::vector<u32>& user_data,
                  u32 groups) {
        ProgramPlacement::WriteWithTrailer(At<void>(CodeAt), code, hash);
        Pm4 stream;
        stream.words.push_back(Pm4::Header(0x76, u32(user_data.size() + 1)));
        stream.words.push_back(0x240);
        stream.words.insert(stream.words.end(), user_data.begin(), user_data.end());
        AmdGpu::ComputeResource2 rsrc2{};
        rsrc2.user_sgpr = 16;
        rsrc2.tgid_x_en = 1;
        u32 rsrc2_word = 0;
        std::memcpy(&rsrc2_word, &rsrc2, 4);
        const std::array<u32, 7> cs_regs{u32(CodeAt >> 8), 0, 0x002C0041, rsrc2_word, 64, 1, 1};
        std::vector<u32> words(25 + 9);
        ASSERT_EQ(Libraries::GnmDriver::sceGnmSetCsShader(words.data(), 25, cs_regs.data()), 0);
        ASSERT_EQ(Libraries::GnmDriver::sceGnmDispatchDirect(words.data() + 25, 9, groups, 1, 1, 0),
                  0);
        stream.words.insert(stream.words.end(), words.begin(), words.end());
        stream.Eop(EopAt, 1, 2, 0x600D);
        const u64 posted = rasterizer->DrawPipeProduced();
        Run(stream);
        rasterizer->Finish();
        // Forced on, the recording thread recorded the dispatch.
        if (PipeForced()) {
            EXPECT_GT(rasterizer->DrawPipeProduced(), posted);
        }
    }
    static bool PipeForced() {
        const char* pipe = std::getenv("TARVEX_DRAW_PIPE");
        return pipe != nullptr && pipe[0] == '1';
    }

    // A linear 32 x 32 image of 32-bit elements over the surface.
    VideoCore::ImageId Image(u64 address, vk::Format format = vk::Format::eR32Uint) {
        VideoCore::TextureCache::ImageDesc desc{};
        VideoCore::ImageInfo& info = desc.info;
        info.guest_address = address;
        info.pixel_format = format;
        info.type = AmdGpu::ImageType::Color2D;
        info.width = info.height = info.pitch = Side;
        info.bits_per_element = 32;
        info.UpdateSize();
        desc.view_info.type = AmdGpu::ImageType::Color2D;
        desc.view_info.format = format;
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        const VideoCore::ImageId id = cache.FindImage(desc);
        cache.UpdateImage(id);
        EXPECT_EQ(cache.GetImage(id).info.guest_size, SurfaceBytes);
        return id;
    }

    void ClearImage(VideoCore::ImageId id, u32 value) {
        vk::ClearValue clear{};
        clear.color.uint32 = std::array<u32, 4>{value, value, value, value};
        runtime->ClearImage(&rasterizer->GetTextureCache().GetImage(id), {}, clear);
    }

    std::vector<u32> Download(VideoCore::ImageId id) {
        const std::vector<u8> bytes =
            CopyImageOut(rasterizer->GetTextureCache().GetImage(id), Side, Side, SurfaceBytes);
        std::vector<u32> words(Side * Side);
        std::memcpy(words.data(), bytes.data(), SurfaceBytes);
        return words;
    }

    static std::vector<u32> Guest32(u64 address, u32 count = Side * Side) {
        return {At<u32>(address), At<u32>(address) + count};
    }
};

// 8 groups x 128 elements x 4 bytes: the whole 32 x 32 R32 surface. Its
// image is cleared to the value's first dword; the shader never runs, so
// guest memory keeps its zeros.
TEST_F(ComputeTransfersTest, AnImageClearBecomesOneClear) {
    const u64 target = Surface(0);
    const VideoCore::ImageId id = Image(target);
    Dispatch("cs_surface_clear", 0xC1EA, Sharp(ValueAt, 16, 1), Sharp(target, 4, Side * Side), 8);
    EXPECT_EQ(Download(id), std::vector<u32>(Side * Side, ClearValue[0]));
    EXPECT_EQ(Guest32(target), std::vector<u32>(Side * Side, 0));
    EXPECT_EQ(*At<u32>(EopAt), 0x600Du);
}

// Shapes that are not an image clear run as the guest shader: guest memory
// then holds what it stores, and the image is not cleared. A clear value
// in unmapped memory is not read by the host: the shader reads zeros
// through its null buffer.
TEST_F(ComputeTransfersTest, OtherClearShapesRunAsDispatches) {
    struct Case {
        const char* name;
        bool image;
        u64 value_at;
        u32 value_bytes;
        u32 data_format;
        u32 stored; // the element the shader writes
    };
    const u32 packed = ClearValue[0] | ClearValue[1] << 16;
    const std::vector<Case> cases{
        {"no image behind the surface", false, ValueAt, 16, Format32, ClearValue[0]},
        {"a 32-byte clear value", true, ValueAt, 32, Format32, ClearValue[0]},
        {"two components over an R32 image", true, ValueAt, 16, Format16_16, packed},
        {"a clear value past the mapped memory", true, Guest + GuestSize, 16, Format32, 0},
    };
    u32 index = 1;
    for (const Case& c : cases) {
        const u64 target = Surface(index++);
        VideoCore::ImageId id{};
        if (c.image) {
            id = Image(target);
            ClearImage(id, 0xAAAA);
        }
        Dispatch("cs_surface_clear", 0xC1EB, Sharp(c.value_at, c.value_bytes, 1),
                 Sharp(target, 4, Side * Side, c.data_format), 8);
        EXPECT_EQ(Guest32(target), std::vector<u32>(Side * Side, c.stored)) << c.name;
        if (c.image) {
            EXPECT_EQ(Download(id), std::vector<u32>(Side * Side, 0xAAAA)) << c.name;
        }
    }
}

// 16 groups x 256 bytes: a copy between two surfaces whose images are of
// equal size, pitch and element size becomes an image copy of the
// GPU-written source; with 15 groups the shader runs instead.
TEST_F(ComputeTransfersTest, AnImageCopyBecomesOneCopy) {
    const u64 from = Surface(4);
    const u64 to = Surface(5);
    const VideoCore::ImageId source = Image(from);
    const VideoCore::ImageId destination = Image(to);
    ClearImage(source, 0x77);
    ClearImage(destination, 0x11);
    Dispatch("cs_surface_copy", 0xC0B7, Sharp(from, 4, Side * Side), Sharp(to, 4, Side * Side),
             SurfaceBytes / 256);
    EXPECT_EQ(Download(destination), std::vector<u32>(Side * Side, 0x77));
    EXPECT_EQ(Guest32(to), std::vector<u32>(Side * Side, 0));

    // Not a whole copy: the shader copies 15 x 64 elements of the source
    // buffer, whose guest bytes count 0, 1, 2, ...
    const u64 from2 = Surface(6);
    const u64 to2 = Surface(7);
    for (u32 i = 0; i < Side * Side; ++i) {
        At<u32>(from2)[i] = i;
    }
    ClearImage(Image(from2), 0x77);
    const VideoCore::ImageId destination2 = Image(to2);
    ClearImage(destination2, 0x11);
    Dispatch("cs_surface_copy", 0xC0B7, Sharp(from2, 4, Side * Side), Sharp(to2, 4, Side * Side),
             SurfaceBytes / 256 - 1);
    std::vector<u32> expected(Side * Side, 0);
    for (u32 i = 0; i < 15 * 64; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(Guest32(to2), expected);
    EXPECT_EQ(Download(destination2), std::vector<u32>(Side * Side, 0x11));
}

// A dispatch that writes a registered metadata surface and reads none is
// only noted: the surface reads as cleared and guest memory is untouched.
// One that also reads metadata runs as written (corpus cs_copy: out = in + 1).
TEST_F(ComputeTransfersTest, MetadataWritesAreNotedUnlessMetadataIsRead) {
    const u64 owner = Surface(8);
    const u64 meta = Surface(9);
    const u64 other_meta = Surface(10);
    const u64 input = Surface(11);
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const VideoCore::ImageId id = Image(owner);
    {
        std::scoped_lock lock{cache.ImageMutex()};
        for (const u64 address : {meta, other_meta}) {
            VideoCore::MetaDataInfo info{};
            info.image_id = id;
            info.image_uid = cache.GetImage(id).uid;
            info.clear_mask = 0;
            info.written = true;
            cache.RegisterMeta(address, info);
        }
    }
    for (u32 i = 0; i < 256; ++i) {
        At<u32>(input)[i] = i * 3;
        At<u32>(meta)[i] = 1000 + i;
    }
    const std::vector<u32> copy = Corpus::LoadCode("cs_copy");
    Dispatch(copy, 0xC0C0, Sharp(input, 0, 1024), Sharp(meta, 0, 1024), 4);
    ASSERT_TRUE(cache.GetMetaInfo(meta).has_value());
    EXPECT_EQ(cache.GetMetaInfo(meta)->clear_mask, ~0u);
    EXPECT_FALSE(cache.GetMetaInfo(meta)->written);
    for (u32 i = 0; i < 256; ++i) {
        ASSERT_EQ(At<u32>(meta)[i], 1000 + i) << i;
    }

    Dispatch(copy, 0xC0C1, Sharp(meta, 0, 1024), Sharp(other_meta, 0, 1024), 4);
    for (u32 i = 0; i < 256; ++i) {
        ASSERT_EQ(At<u32>(other_meta)[i], 1001 + i) << i;
    }
    EXPECT_NE(cache.GetMetaInfo(other_meta)->clear_mask, ~0u);
}

// The game's copy shader as a GCN program of list copies: run under its
// program hash it is replaced by buffer copies (and the copy program), under
// another hash it runs as written; both leave the same destination bytes,
// equal to a plain model of the list.
TEST_F(ComputeTransfersTest, TheReplacedCopyShaderWritesWhatTheShaderWrites) {
    constexpr u64 List = Surface(0);
    constexpr u64 From = Surface(1);
    constexpr u64 To = Surface(2);
    constexpr u32 Dwords = SurfaceBytes / 4;
    struct Entry {
        u32 destination, source, count_minus_one;
    };
    std::vector<Entry> entries;
    for (u32 i = 0; i < 12; ++i) {
        entries.push_back({i * 80, (i * 37) % 900, (i * 13) % 64});
    }
    std::memcpy(At<void>(List), entries.data(), entries.size() * sizeof(Entry));
    for (u32 i = 0; i < Dwords; ++i) {
        At<u32>(From)[i] = 0xC0DE0000 | i;
    }
    std::vector<u32> model(Dwords, 0);
    for (const Entry& e : entries) {
        for (u32 k = 0; k <= e.count_minus_one; ++k) {
            model[e.destination + k] = At<u32>(From)[e.source + k];
        }
    }
    const auto sharp = [](u64 address, u32 stride) {
        return Sharp(address, stride, SurfaceBytes / stride);
    };
    std::vector<u32> user_data;
    for (const auto& words : {Sharp(List, 12, u32(entries.size())), sharp(From, 4), sharp(To, 4)}) {
        user_data.insert(user_data.end(), words.begin(), words.end());
    }
    const std::vector<u32> program = LoadProgram("cs_list_copy");
    for (const u32 hash : {0xfefebf9fu, 0x5EEDu}) {
        std::memset(At<void>(To), 0, SurfaceBytes);
        const u64 multi_copies = Vulkan::MultiCopyDispatches();
        Dispatch(program, hash, user_data, u32(entries.size()));
        EXPECT_EQ(Vulkan::MultiCopyDispatches() - multi_copies, hash == 0x5EEDu ? 0u : 1u);
        EXPECT_EQ(Guest32(To), model) << std::hex << hash;
    }
}

} // namespace
