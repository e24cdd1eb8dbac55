// A dispatch through the real command processor and the rasterizer on
// lavapipe: user data set with SET_SH_REG, a recompiled GCN compute shader
// (corpus cs_copy) and DISPATCH_DIRECT. The buffer it wrote equals a plain
// C++ reference of the shader, and the descriptor writes use the binding
// numbers the module's own words declare. Validation is on; any message
// fails. Reserves the guest range and installs the fault handler.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/port_stats.h"
#include "common/singleton.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/copy_dispatch.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "tests/video_core/renderer_vulkan/recording_profiler.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image_info.h"

namespace {

namespace fs = std::filesystem;
using AmdGpu::Testing::Pm4;

constexpr u64 Guest = 0x10'9000'0000ull;
constexpr u64 CodeAt = Guest + 0x1000;
constexpr u64 InAt = Guest + 0x10000;
constexpr u64 OutAt = Guest + 0x20000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u32 Threads = 64;

using RasterizerTesting::At;

// The binding numbers an SPIR-V module declares (OpDecorate ... Binding n).
std::set<u32> DeclaredBindings(const std::vector<u32>& words) {
    std::set<u32> bindings;
    for (std::size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        if (count == 0) {
            break;
        }
        if ((words[at] & 0xFFFF) == 71 && count == 4 && words[at + 2] == 33) {
            bindings.insert(words[at + 3]);
        }
        at += count;
    }
    return bindings;
}

class RasterizerDispatchTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    RasterizerDispatchTest() : RasterizerGuestTest(Guest, "rasterizer dispatch test") {}
    static void SetUpTestSuite() {
        setenv("TARVEX_DUMP_SHADERS", "1", 1);
        RasterizerGuestTest::SetUpTestSuite();
    }

    // cs_copy behind its trailer, the input, and a stream that sets the two
    // buffers' V#s as user data, the program, dispatches and ends with an
    // end-of-pipe interrupt.
    Pm4 Prepare(u32 groups, u32 bytes, u32 hash = 0xC0DE64) {
        ProgramPlacement::WriteWithTrailer(At<void>(CodeAt), "cs_copy", hash);
        u32* input = At<u32>(InAt);
        for (u32 i = 0; i < bytes / 4; ++i) {
            input[i] = i * 2654435761u + 17;
        }
        std::memset(At<void>(OutAt), 0, bytes);
        Pm4 stream;
        CopyDispatch::Append(stream, CodeAt, {InAt, OutAt, bytes}, Threads, groups);
        stream.Eop(EopAt, 1, 2, 0x600D);
        return stream;
    }

    std::vector<u32> DumpedModule() const {
        for (const auto& entry : fs::directory_iterator(env.Root() / "dumps")) {
            if (entry.path().extension() == ".spv") {
                std::ifstream in{entry.path(), std::ios::binary};
                std::vector<u32> words(fs::file_size(entry.path()) / 4);
                in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
                return words;
            }
        }
        return {};
    }
};

TEST_F(RasterizerDispatchTest, TheShadersOutputEqualsThePlainReference) {
    constexpr u32 Groups = 16;
    constexpr u32 Bytes = Threads * Groups * 4;
    const u64 recorded = scheduler->RecordedCommands();
    // A viewport scale whose enable bit is clear reaches the shader as 1.0.
    liverpool->regs.reg_array[0xA10F] = std::bit_cast<u32>(5.0f);
    liverpool->regs.reg_array[0xA206] = 0;
    Run(Prepare(Groups, Bytes));
    EXPECT_EQ(rasterizer->Binding().push_data.xscale, 1.0f);
    EXPECT_GT(scheduler->RecordedCommands(), recorded);
    // The plain reference of cs_copy: every dword of the input plus one.
    const u32* input = At<u32>(InAt);
    const u32* output = At<u32>(OutAt);
    for (u32 i = 0; i < Bytes / 4; ++i) {
        ASSERT_EQ(output[i], input[i] + 1) << i;
    }
    EXPECT_EQ(*At<u32>(EopAt), 0x600Du);

    // Two guest buffers, bound at the numbers the module declares, with the
    // written one among the ranges the dispatch touched.
    const std::vector<u32> module = DumpedModule();
    ASSERT_FALSE(module.empty());
    std::set<u32> written;
    for (const vk::WriteDescriptorSet& write : rasterizer->Binding().set_writes) {
        EXPECT_EQ(write.descriptorType, vk::DescriptorType::eStorageBuffer);
        EXPECT_EQ(write.dstSet, vk::DescriptorSet{});
        written.insert(write.dstBinding);
    }
    EXPECT_EQ(written, DeclaredBindings(module));
    EXPECT_EQ(written.size(), 2u);
}

// A dispatch after a G-buffer draw ends the G-buffer pass: the constant
// buffers it binds are never offered to camera motion as its block. So
// does an indirect dispatch of the same program, which is recorded.
TEST_F(RasterizerDispatchTest, ADispatchEndsTheGBufferPass) {
    constexpr u32 Groups = 2;
    constexpr u32 Bytes = Threads * Groups * 4;
    rasterizer->GBufferPass() = true;
    Run(Prepare(Groups, Bytes));
    EXPECT_EQ(*At<u32>(EopAt), 0x600Du);
    EXPECT_FALSE(rasterizer->GBufferPass());

    constexpr u64 ArgsAt = EopAt + 0x100;
    const std::array<u32, 3> groups{Groups, 1, 1};
    std::memcpy(At<void>(ArgsAt), groups.data(), sizeof(groups));
    rasterizer->GBufferPass() = true;
    const u64 recorded = scheduler->RecordedCommands();
    rasterizer->DispatchIndirect(ArgsAt, 0, sizeof(groups));
    EXPECT_GT(scheduler->RecordedCommands(), recorded);
    rasterizer->Finish();
    EXPECT_FALSE(rasterizer->GBufferPass());
}

// The output V# points below 64 KiB, where no guest buffer can lie: the
// slot is bound as a null descriptor, nothing is written there, and the
// dispatch is still recorded without a validation message.
TEST_F(RasterizerDispatchTest, ALowOutputAddressGetsTheNullDescriptor) {
    constexpr u32 Groups = 1;
    constexpr u32 Bytes = Threads * Groups * 4;
    Pm4 stream = Prepare(Groups, Bytes);
    const auto low = Corpus::RawBufferSharp(0x8000, Bytes);
    std::copy(low.begin(), low.end(), stream.words.begin() + 6);
    Run(stream);
    const auto& binding = rasterizer->Binding();
    ASSERT_EQ(binding.buffer_count, 2u);
    EXPECT_EQ(binding.buffer_infos[1].buffer, vk::Buffer{});
    EXPECT_EQ(binding.buffer_infos[1].range, VK_WHOLE_SIZE);
    EXPECT_NE(binding.buffer_infos[0].buffer, vk::Buffer{});
    const u32* output = At<u32>(OutAt);
    for (u32 i = 0; i < Bytes / 4; ++i) {
        ASSERT_EQ(output[i], 0u) << i;
    }
}

// Special draws never reach recording: each row's registers and whether
// the draw is let through.
TEST_F(RasterizerDispatchTest, FilterLetsOnlyPlainDrawsThrough) {
    constexpr u32 ColorControl = 0xA202, PrimitiveType = 0xC242, Override = 0xA003;
    constexpr u32 ZInfo = 0xA010, ZRead = 0xA012, ZWrite = 0xA014;
    constexpr u32 ForceZ = (1u << 27) | (1u << 29);
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> regs;
        bool drawn;
    };
    const std::vector<Case> cases{
        {"normal mode", {{ColorControl, 1u << 4}}, true},
        {"fmask decompression", {{ColorControl, 5u << 4}}, false},
        {"resolve", {{ColorControl, 3u << 4}}, false},
        {"fast-clear elimination", {{ColorControl, 2u << 4}}, false},
        {"no primitive type", {{ColorControl, 1u << 4}, {PrimitiveType, 0}}, false},
        {"depth-only draw", {{ColorControl, 0}}, true},
        {"override copy", {{Override, ForceZ}, {ZInfo, 1}, {ZRead, 0x100}, {ZWrite, 0x200}}, false},
        {"override with equal bases",
         {{Override, ForceZ}, {ZInfo, 1}, {ZRead, 0x100}, {ZWrite, 0x100}},
         true},
        {"override in normal mode",
         {{ColorControl, 1u << 4}, {Override, ForceZ}, {ZInfo, 1}, {ZRead, 0x100}, {ZWrite, 0x200}},
         true},
    };
    for (const Case& c : cases) {
        liverpool->regs = {};
        liverpool->regs.reg_array[PrimitiveType] = 4;
        for (const auto& [index, value] : c.regs) {
            liverpool->regs.reg_array[index] = value;
        }
        EXPECT_EQ(rasterizer->FilterDraw(), c.drawn) << c.name;
    }
}

// Shared memory stands in for workgroup memory of every group: a guest's
// group counts and LDS size could ask for terabytes, and the binding is
// capped; a disabled clip-plane buffer is the null descriptor.
TEST_F(RasterizerDispatchTest, SharedMemoryIsCappedAndDisabledClipPlanesAreNull) {
    AmdGpu::ComputeProgram& cs = liverpool->gpu_queues[0].compute_program;
    cs.dim_x = cs.dim_y = cs.dim_z = 65535;
    cs.rsrc2.lds_size = 511;
    auto info = std::make_unique<Shader::Info>();
    Shader::BufferResource shared{};
    shared.buffer_kind = Shader::BufferKind::SharedMemory;
    info->buffers.push_back(shared);
    Shader::BufferResource clip{};
    clip.buffer_kind = Shader::BufferKind::ClipPlanes;
    info->buffers.push_back(clip);
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    u32 write_index = 0;
    rasterizer->BindBuffers(*info, nullptr, bindings, push, write_index);
    const Vulkan::BindingState& state = rasterizer->Binding();
    ASSERT_EQ(state.buffer_count, 2u);
    EXPECT_NE(state.buffer_infos[0].buffer, vk::Buffer{});
    EXPECT_GT(state.buffer_infos[0].range, 0u);
    EXPECT_LE(state.buffer_infos[0].range, 16u << 20);
    EXPECT_EQ(state.buffer_infos[1].buffer, vk::Buffer{});
    EXPECT_EQ(bindings.unified, 2u);
    EXPECT_EQ(bindings.buffer, 2u);
    EXPECT_EQ(state.set_writes[1].dstBinding, 1u);
}

// A shader that reaches guest memory directly gets the two bindings the
// recompiler appends for it: the block table, then "fault_buffer", which is
// the buffer cache's fault buffer, whole, written by the shader.
TEST_F(RasterizerDispatchTest, DirectMemoryShadersGetTheFaultBuffer) {
    auto info = std::make_unique<Shader::Info>();
    for (const Shader::BufferKind kind :
         {Shader::BufferKind::BdaPagetable, Shader::BufferKind::FaultBuffer}) {
        Shader::BufferResource special{};
        special.sharp_source = Shader::SharpSource::PerDword;
        special.buffer_kind = kind;
        special.is_written = 1;
        info->buffers.push_back(special);
    }
    info->uses_dma = 1;
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    u32 write_index = 0;
    rasterizer->BindBuffers(*info, nullptr, bindings, push, write_index);
    VideoCore::FaultManager* faults = rasterizer->GetBufferCache().GetFaultManager();
    ASSERT_NE(faults, nullptr);
    const VideoCore::Buffer* fault_buffer = faults->GetFaultBuffer();
    const Vulkan::BindingState& state = rasterizer->Binding();
    ASSERT_EQ(state.buffer_count, 2u);
    EXPECT_EQ(state.buffer_infos[0].buffer,
              rasterizer->GetBufferCache().GetBdaPageTable()->Handle());
    EXPECT_EQ(state.buffer_infos[1].buffer, fault_buffer->Handle());
    EXPECT_EQ(state.buffer_infos[1].offset, 0u);
    EXPECT_EQ(state.buffer_infos[1].range, fault_buffer->SizeBytes());
    EXPECT_EQ(state.set_writes[1].dstBinding, 1u);
    EXPECT_EQ(state.set_writes[1].descriptorType, vk::DescriptorType::eStorageBuffer);
    const auto bound = std::find_if(state.bound_buffers.begin(), state.bound_buffers.end(),
                                    [&](const auto& b) { return b.buffer == fault_buffer; });
    ASSERT_NE(bound, state.bound_buffers.end());
    EXPECT_TRUE(bound->access & vk::AccessFlagBits2::eShaderWrite);
    EXPECT_EQ(bound->size, fault_buffer->SizeBytes());
}

AmdGpu::Buffer Sharp(u64 address, u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = records;
    return sharp;
}

// Touching and overlapping V#s share one range; a stride of 0 counts as 1
// byte per record; V#s without address or size take no range.
TEST(VertexRanges, TouchingAndOverlappingRangesMerge) {
    struct Case {
        const char* name;
        std::vector<AmdGpu::Buffer> sharps;
        std::vector<std::pair<u64, u64>> ranges;
    };
    const std::vector<Case> cases{
        {"touching", {Sharp(0x1100, 16, 16), Sharp(0x1000, 16, 16)}, {{0x1000, 0x1200}}},
        {"stride 0", {Sharp(0x2000, 0, 64)}, {{0x2000, 0x2040}}},
        {"apart", {Sharp(0x1000, 4, 4), Sharp(0x1011, 4, 4)}, {{0x1000, 0x1010}, {0x1011, 0x1021}}},
        {"overlapping and nested",
         {Sharp(0x1000, 4, 64), Sharp(0x1080, 4, 16), Sharp(0x10F0, 4, 8)},
         {{0x1000, 0x1110}}},
        {"no address or no records", {Sharp(0, 16, 4), Sharp(0x3000, 16, 0)}, {}},
    };
    for (const Case& c : cases) {
        const Vulkan::VertexRanges merged = Vulkan::MergeVertexRanges(c.sharps);
        std::vector<std::pair<u64, u64>> got;
        for (const Vulkan::VertexRange& range : merged) {
            got.emplace_back(range.start, range.end);
        }
        EXPECT_EQ(got, c.ranges) << c.name;
    }
}

TEST(ShadowUserData, OnlyTheTwoShadersAndOnlyDwordsThatExist) {
    struct Case {
        u64 hash;
        std::vector<u32> flat;
        std::vector<u32> expected;
    };
    constexpr u32 V = 0x7F80000F;
    const std::vector<Case> cases{
        {0x8EA0EF5B, {0, 0, 0}, {0, V, 0}},
        {0x9846AAFF, {0, 0, 0, 0, 0, 0}, {0, V, 0, 0, V, 0}},
        {0x9846AAFF, {0}, {0}},
        {0x12345678, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<u32> flat = c.flat;
        Vulkan::PatchShadowUserData(c.hash, flat);
        EXPECT_EQ(flat, c.expected) << std::hex << c.hash;
    }
}

// A host-mapped ring over one mapped buffer of the test, handed out once.
class MappedRing : public Vulkan::ConstantRingSpace {
public:
    static constexpr u64 Capacity = 64 * 1024;
    explicit MappedRing(const Vulkan::Instance& instance) : buffer{instance, Capacity} {}
    std::optional<u64> Reserve(u64 size, u64 alignment) override {
        const u64 start = (head + alignment - 1) / alignment * alignment;
        if (start + size > Capacity) {
            return std::nullopt;
        }
        head = start + size;
        return start;
    }
    u8* Mapped() override { return static_cast<u8*>(buffer.mapped); }
    vk::Buffer Handle() const override { return *buffer.buffer; }
    void Flush(u64, u64) override {}
    SchedulerTesting::MappedBuffer buffer;
    u64 head = 0;
};

// Posting a draw copies small read-only constants (up to 16 KiB) and the
// flat buffer into the ring; larger, written and unaddressed buffers are
// not copied (a written one is handed to the pending-write note). Binding
// then takes the ring's copy for the listed slots.
TEST_F(RasterizerDispatchTest, SmallReadOnlyConstantsAreCopiedIntoTheRing) {
    constexpr u64 SmallAt = Guest + 0x40000;
    constexpr u64 LargeAt = Guest + 0x48000;
    constexpr u64 WrittenAt = Guest + 0x50000;
    u8* small = At<u8>(SmallAt);
    for (u32 i = 0; i < 16384; ++i) {
        small[i] = u8(i * 7);
    }
    auto info = std::make_unique<Shader::Info>();
    info->flat_buffer = {1, 2, 3};
    const auto guest = [] {
        Shader::BufferResource resource{};
        resource.buffer_kind = Shader::BufferKind::Guest;
        return resource;
    };
    Shader::BufferResource written = guest();
    written.is_written = 1;
    Shader::BufferResource flat{};
    flat.buffer_kind = Shader::BufferKind::Flatbuf;
    for (const Shader::BufferResource& resource : {guest(), guest(), written, guest(), flat}) {
        info->buffers.push_back(resource);
    }
    const std::array<AmdGpu::Buffer, 5> sharps{Sharp(SmallAt, 4, 4096),
                                               Sharp(LargeAt, 1, 16385),
                                               Sharp(WrittenAt, 16, 4),
                                               Sharp(0, 16, 4),
                                               {}};
    Vulkan::PreparedStage stage{};
    stage.buffers = sharps.data();
    stage.buffer_count = u32(sharps.size());
    MappedRing ring{Shared()};
    Vulkan::RingBindingList out;
    rasterizer->CollectRingBindings(*info, &stage, out, ring);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 0u);
    EXPECT_EQ(out[0].size, 16384u);
    EXPECT_EQ(out[0].address, SmallAt);
    EXPECT_EQ(std::memcmp(ring.Mapped() + out[0].offset, small, 16384), 0);
    EXPECT_EQ(out[1].index, 4u);
    EXPECT_EQ(out[1].size, 12u);
    EXPECT_EQ(out[1].address, 0u);
    EXPECT_EQ(std::memcmp(ring.Mapped() + out[1].offset, info->flat_buffer.data(), 12), 0);

    Vulkan::BindingState& state = rasterizer->Binding();
    state.Reset();
    state.set_writes.resize(1);
    state.ring_bindings[0] = {info.get(), out.data(), u32(out.size())};
    state.ring_stage_count = 1;
    state.ring_buffer = ring.Handle();
    info->buffers.count = 1;
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    u32 write_index = 0;
    rasterizer->BindBuffers(*info, &stage, bindings, push, write_index);
    state.ring_stage_count = 0;
    ASSERT_EQ(state.buffer_count, 1u);
    EXPECT_EQ(state.buffer_infos[0].buffer, ring.Handle());
    EXPECT_EQ(state.buffer_infos[0].offset, out[0].offset);
    EXPECT_EQ(state.buffer_infos[0].range, 16384u);
    EXPECT_TRUE(state.bound_buffers.empty());
}

// A posted draw's ring copies read the prepared stage's sharps once its
// preparation is ready: the prepared V# names the buffer, while the Info's
// own (empty) user data names none. Not ready, refused, or another Info:
// nothing is copied.
TEST_F(RasterizerDispatchTest, PostedRingCopiesTakeTheReadyPreparedSharps) {
    constexpr u64 SmallAt = Guest + 0x40000;
    std::memset(At<u8>(SmallAt), 0x5A, 256);
    Shader::BufferResource resource{};
    resource.buffer_kind = Shader::BufferKind::Guest;
    auto program = std::make_unique<Vulkan::Program>(Shader::Info{});
    auto other = std::make_unique<Vulkan::Program>(Shader::Info{});
    program->info.buffers.push_back(resource);
    other->info.buffers.push_back(resource);
    const AmdGpu::Buffer sharp = Sharp(SmallAt, 4, 64);
    Vulkan::PreparedDraw draw{};
    draw.stage_count = 1;
    draw.stages[0].program = program.get();
    draw.stages[0].buffers = &sharp;
    draw.stages[0].buffer_count = 1;
    struct Case {
        u32 state;
        const Shader::Info* info;
        u32 copies;
    };
    using Vulkan::PreparedDraw;
    MappedRing ring{Shared()};
    Vulkan::RingBindingList out;
    for (const Case& c : {Case{PreparedDraw::NotPrepared, &program->info, 0},
                          Case{PreparedDraw::Refused, &program->info, 0},
                          Case{PreparedDraw::Ready, &program->info, 1},
                          Case{PreparedDraw::Ready, &other->info, 0}}) {
        draw.state = c.state;
        const Vulkan::PreparedStage* stage = Vulkan::Rasterizer::PostingStage(&draw, *c.info);
        EXPECT_EQ(stage, c.copies != 0 ? &draw.stages[0] : nullptr) << c.state;
        rasterizer->CollectRingBindings(*c.info, stage, out, ring);
        ASSERT_EQ(out.size(), c.copies) << c.state;
        if (c.copies != 0) {
            EXPECT_EQ(out[0].address, SmallAt);
            EXPECT_EQ(out[0].size, 256u);
            EXPECT_EQ(std::memcmp(ring.Mapped() + out[0].offset, At<u8>(SmallAt), 256), 0);
        }
    }
    EXPECT_EQ(Vulkan::Rasterizer::PostingStage(nullptr, program->info), nullptr);
}

using TestSupport::RecordingProfiler;

// With the GPU profiler present a dispatch is labelled by its program hash
// and group counts, once, and timestamped under that label.
TEST_F(RasterizerDispatchTest, DispatchesAreLabelledForTheProfiler) {
    RecordingProfiler profiler{scheduler.get()};
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Run(Prepare(2, Threads * 2 * 4));
    rasterizer->DispatchDirect();
    rasterizer->Finish();
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    const u64 label = 0xC0DE64 ^ 0xD15A;
    EXPECT_EQ(std::count(profiler.written.begin(), profiler.written.end(), label), 2);
    ASSERT_TRUE(profiler.label_names.contains(label));
    EXPECT_EQ(profiler.label_names.at(label), "dispatch cs 0000000000c0de64 (2x1x1 groups)");
}

// A shadow compute shader's first read-only buffer (here the second
// buffer; the first is written) is filled with the uncompressed HTILE word
// (TARVEX_EVSM_HTILE unset is on); the written one is left alone.
TEST_F(RasterizerDispatchTest, TheShadowFillExpandsTheFirstReadOnlyBuffer) {
    constexpr u32 Bytes = 256;
    std::memset(At<void>(InAt), 0x11, Bytes);
    std::memset(At<void>(OutAt), 0x22, Bytes);
    auto info = std::make_unique<Shader::Info>();
    info->flat_buffer.assign(16, 0);
    const auto out_sharp = Corpus::RawBufferSharp(OutAt, Bytes);
    const auto in_sharp = Corpus::RawBufferSharp(InAt, Bytes);
    std::copy(out_sharp.begin(), out_sharp.end(), info->flat_buffer.begin() + 8);
    std::copy(in_sharp.begin(), in_sharp.end(), info->flat_buffer.begin() + 12);
    for (const u16 offset : {u16{8}, u16{12}}) {
        Shader::BufferResource resource{};
        resource.buffer_kind = Shader::BufferKind::Guest;
        resource.sharp_source = Shader::SharpSource::FlatRange;
        resource.flat_offsets[0] = offset;
        resource.is_written = offset == 8;
        info->buffers.push_back(resource);
    }
    rasterizer->FillEvsmHtile(*info);
    rasterizer->Finish();
    const u32* input = At<u32>(InAt);
    const u32* output = At<u32>(OutAt);
    for (u32 i = 0; i < Bytes / 4; ++i) {
        ASSERT_EQ(input[i], 0xFu) << i;
        ASSERT_EQ(output[i], 0x22222222u) << i;
    }
}

// One-frame capture through the command processor and the rasterizer: armed
// at a flip, it starts with the pass into the display buffer, holds the
// dispatch (with its two buffers) and the pass after it, and ends at the next
// pass into the display buffer, which writes the file. Image numbers are the
// process's own and read as "img#N" here.
class RasterizerCaptureTest : public RasterizerDispatchTest {
protected:
    static constexpr u64 DisplayAt = Guest + 0x50000;
    static constexpr u64 TargetAt = Guest + 0x60000;
    static constexpr u64 VsAt = Guest + 0x70000;
    static constexpr u64 PsAt = Guest + 0x72000;
    static constexpr u32 Size = 64;

    void SetUp() override {
        RasterizerDispatchTest::SetUp();
        ::setenv("TARVEX_CAPTURE_DIR", folder.path().c_str(), 1);
        Vulkan::FrameCapture::AddDisplayBuffer(DisplayAt);
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
    }
    void TearDown() override {
        ::unsetenv("TARVEX_CAPTURE_DIR");
        RasterizerDispatchTest::TearDown();
    }

    static void TriangleInto(Pm4& s, u64 target, u32 draws) {
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        ColorTargetState(s, target, Size);
        InterpolatedPassState(s, Size);
        for (u32 i = 0; i < draws; ++i) {
            s.Op(0x2D, {3, 2}); // DRAW_INDEX_AUTO
        }
    }

    // Display pass, the copy dispatch of bytes from InAt to out, a pass into
    // the other target, and the display pass that ends the capture.
    Pm4 Frame(u64 out, u32 bytes) {
        Pm4 compute = Prepare(1, bytes);
        compute.words.resize(compute.words.size() - Pm4{}.Eop(EopAt, 1, 2, 0x600D).words.size());
        const auto out_sharp = Corpus::RawBufferSharp(out, bytes);
        std::copy(out_sharp.begin(), out_sharp.end(), compute.words.begin() + 6);
        Pm4 s;
        TriangleInto(s, DisplayAt, 2);
        s.words.insert(s.words.end(), compute.words.begin(), compute.words.end());
        TriangleInto(s, TargetAt, 1);
        TriangleInto(s, DisplayAt, 1);
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }

    // Asks for a capture and flips: the next display pass starts it.
    void Arm() {
        Vulkan::FrameCapture::Request();
        Vulkan::FrameCapture::OnFlip(DisplayAt);
        frame = Vulkan::FrameCapture::flips.load();
    }

    std::string File() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator{folder.path()}) {
            files.push_back(entry.path());
        }
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) {
            return {};
        }
        std::ifstream file{files[0]};
        const std::string text{std::istreambuf_iterator<char>{file}, {}};
        return TestSupport::RegexReplace(text, "img#[0-9]+", "img#N");
    }

    TestSupport::TempDir folder;
    u64 frame = 0;
};

TEST_F(RasterizerCaptureTest, TheCapturedFrameReadsAsWritten) {
    constexpr u32 Bytes = Threads * 4;
    Pm4 stream = Frame(OutAt, Bytes);
    float* input = At<float>(InAt);
    for (u32 i = 0; i < Bytes / 4; ++i) {
        input[i] = float(i) / 2;
    }
    Arm();
    Run(stream);
    rasterizer->Finish();
    EXPECT_EQ(Vulkan::FrameCapture::state.load(), 0u);
    std::string in_values, out_values;
    for (u32 i = 0; i < Bytes / 4; ++i) {
        if (i % 8 == 0) {
            in_values += fmt::format("\n    [{:3}]", i);
            out_values += fmt::format("\n    [{:3}]", i);
        }
        in_values += fmt::format(" {:>12}", fmt::format("{}", float(i) / 2));
        out_values += fmt::format(" {:>12}", "0");
    }
    // The user data of each stage is noted while it binds: before the pass
    // or dispatch that it belongs to exists, so to the entry before.
    const auto user_data = [](u64 hash, std::span<const u32> words) {
        std::string text = fmt::format("ud {:016x}:", hash);
        for (u32 i = 0; i < 16; ++i) {
            text += fmt::format(" s{}={:#x}", i, i < words.size() ? words[i] : 0u);
        }
        return text;
    };
    const std::string graphics = user_data(0xF5, {}) + user_data(0x75, {});
    const auto in_sharp = Corpus::RawBufferSharp(InAt, Bytes);
    const auto out_sharp = Corpus::RawBufferSharp(OutAt, Bytes);
    std::vector<u32> compute_words(in_sharp.begin(), in_sharp.end());
    compute_words.insert(compute_words.end(), out_sharp.begin(), out_sharp.end());
    const std::string census = "  state samples c1 d0 r1 equal shading 0 | stencil t0 w0 c0 | "
                               "zclear none | ds - | fb 0 | area 64x64\n";
    const std::string expected =
        fmt::format("presented buffer {:#x}, flip {}\n"
                    "\n#0 (frame {} seq 0) PASS draws 2 (indices 6), vs/ps 0000000000000075 "
                    "00000000000000f5\n"
                    "  color0 img#N {:#x} R8G8B8A8Unorm 64x64\n"
                    "  depth  -\n{}"
                    "  note: {}{}\n"
                    "\n#1 (frame {} seq 0) COMPUTE dispatches 1, cs 0000000000c0de64\n"
                    "  note: groups 1x1x1{}\n"
                    "  buffer stage 0000000000c0de64 slot 0 at {:#x} size {}:{}\n"
                    "  buffer stage 0000000000c0de64 slot 1 at {:#x} size {}:{}\n"
                    "\n#2 (frame {} seq 2) PASS draws 1 (indices 3), vs/ps 0000000000000075 "
                    "00000000000000f5\n"
                    "  color0 img#N {:#x} R8G8B8A8Unorm 64x64\n"
                    "  depth  -\n{}"
                    "  note: {}\n",
                    DisplayAt, PortStats::flips.load(), frame, DisplayAt, census, graphics,
                    user_data(0xC0DE64, compute_words), frame, graphics, InAt, Bytes, in_values,
                    OutAt, Bytes, out_values, frame, TargetAt, census, graphics);
    EXPECT_EQ(File(), expected);
}

// While a capture runs, the vertex stage of a G-buffer pass notes each
// guest buffer it binds with its first four floats; a fragment stage, or a
// vertex stage outside a G-buffer pass, notes nothing.
TEST_F(RasterizerCaptureTest, AGBufferVertexStageNotesItsBuffers) {
    constexpr u32 Bytes = 64;
    float* values = At<float>(InAt);
    for (u32 i = 0; i < Bytes / 4; ++i) {
        values[i] = 0.5f * float(i + 1);
    }
    const std::array<u32, 4> words = Corpus::RawBufferSharp(InAt, Bytes);
    AmdGpu::Buffer sharp{};
    std::memcpy(&sharp, words.data(), sizeof(sharp));
    struct Case {
        Shader::SwStage stage;
        bool gbuffer;
        u64 hash;
    };
    const Case cases[] = {
        {Shader::SwStage::Vertex, true, 0x7777'0000'00AB'CDEFull},
        {Shader::SwStage::Fragment, true, 0x7777'0000'0000'0F5Full},
        {Shader::SwStage::Vertex, false, 0x7777'0000'0000'0075ull},
    };
    // The display pass starts the capture; the next one writes it.
    VideoCore::ImageInfo display;
    display.guest_address = DisplayAt;
    Vulkan::FrameCapture::state = 1;
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 2u);
    for (const Case& c : cases) {
        Shader::Info info{};
        info.sw_stage = c.stage;
        info.pgm_hash = c.hash;
        info.buffers.push_back(Shader::BufferResource{});
        Vulkan::PreparedStage stage{};
        stage.buffers = &sharp;
        stage.buffer_count = 1;
        rasterizer->Binding().Reset();
        rasterizer->GBufferPass() = c.gbuffer;
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        rasterizer->BindBuffers(info, &stage, bindings, rasterizer->Binding().push_data,
                                write_index);
    }
    rasterizer->GBufferPass() = false;
    rasterizer->Binding().Reset();
    // A pass elsewhere, then the display pass that ends the capture.
    VideoCore::ImageInfo target;
    target.guest_address = TargetAt;
    Vulkan::FrameCapture::BeginPass({&target}, {}, 1, nullptr, 0, "");
    Vulkan::FrameCapture::BeginPass({&display}, {}, 1, nullptr, 0, "");
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), 0u);
    const std::string text = File();
    const std::string note = fmt::format("\n  gb vs 00abcdef slot 0 at {:#x} size {} stride {}: "
                                         "0.5 1 1.5 2\n",
                                         InAt, Bytes, sharp.GetStride());
    EXPECT_NE(text.find(note), std::string::npos) << text;
    EXPECT_EQ(text.find("gb vs"), text.rfind("gb vs")) << text;
}

// A written buffer (bound from guest memory, never copied into the ring)
// that runs past the end of the mapping: the capture shows its mapped bytes
// only, and reads nothing beyond.
TEST_F(RasterizerCaptureTest, ABufferPastTheMappingShowsItsMappedBytes) {
    constexpr u32 Bytes = Threads * 4;
    const u64 out = Guest + GuestSize - 32;
    std::memset(At<void>(out), 0, 32);
    Pm4 stream = Frame(out, Bytes);
    Arm();
    Run(stream);
    rasterizer->Finish();
    const std::string text = File();
    EXPECT_NE(text.find(fmt::format("slot 1 at {:#x} size 32:\n    [  0]", out)), std::string::npos)
        << text;
    EXPECT_EQ(text.find("[  8]"), text.rfind("[  8]")) << "only the input shows nine values";
}

} // namespace
