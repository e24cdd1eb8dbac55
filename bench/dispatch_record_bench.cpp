// Dispatches per second through Rasterizer::DispatchDirect (no draw pipe; a
// corpus compute shader with two storage buffers in guest memory), each
// round ended by one submission and wait, against the same dispatches of the
// same pipeline in bare Vulkan calls (bind, push descriptors, push
// constants, dispatch) into one command buffer, submitted and waited for.
// Medians of interleaved rounds; the ratio (time of ours over the bare
// calls') is on the last line.
#include <algorithm>
#include <array>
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
#include "corpus.h"
#include "gpu/shim/memory_manager.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

// Times the same compute work recorded two ways and compares the medians. SetProgram fills the
// compute registers of queue 0, from which the rasterizer builds a pipeline; main then borrows
// that pipeline's handle and layout for the bare path, which has buffers of its own. A trial
// dispatch has to produce the right output before any timing starts, and the guest output is
// checked again after the last round. The stack lives in an inner scope, so it is gone before the
// guest window it works on.
constexpr u64 Guest = 0x10'A000'0000ull;
constexpr u64 GuestSize = 1ull << 20;
constexpr u64 CodeAt = Guest + 0x1000;
constexpr u64 InAt = Guest + 0x10000;
constexpr u64 OutAt = Guest + 0x20000;
// One dword for each of the 64 threads in the group: 256 bytes in each buffer.
constexpr u32 Bytes = 64 * 4;
constexpr u32 Dispatches = 2000;
constexpr int Rounds = 9;

using Bench::Median;
using Bench::Now;

// cs_copy behind its trailer, and the compute registers of one 64-thread
// group over the two buffers.
void SetProgram(AmdGpu::ComputeProgram& cs) {
    // The code has to be in guest memory before the pipeline is requested, since the registers
    // hold just its address.
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(CodeAt), "cs_copy", 0xBE4C);
    const auto in = Corpus::RawBufferSharp(InAt, Bytes);
    const auto out = Corpus::RawBufferSharp(OutAt, Bytes);
    std::copy(in.begin(), in.end(), cs.user_data);
    // A buffer sharp is four dwords, so the input's takes user data 0 to 3 and the output's 4 to
    // 7. Swapping the two copies would make the shader read the output buffer.
    std::copy(out.begin(), out.end(), cs.user_data + 4);
    // The register holds the address in units of 256 bytes, so the code must be aligned to that.
    // CodeAt is 0x10A0001000, which gives 0x10A00010; this fits in 32 bits and leaves the high
    // part zero.
    cs.address_lo = u32(CodeAt >> 8);
    cs.address_hi = 0;
    u32 settings = 0x002C0041;
    // Copies the raw dword over the register's bit fields, so the value is used as it stands
    // instead of being built field by field.
    std::memcpy(&cs.settings, &settings, 4);
    cs.rsrc2 = {};
    cs.rsrc2.user_sgpr = 16;
    cs.rsrc2.tgid_x_en = 1;
    cs.num_thread_x = 64;
    cs.num_thread_y = 1;
    cs.num_thread_z = 1;
    // One group of 64 by 1 by 1 threads covers the 64 dwords exactly. The bare path's dispatch(1,
    // 1, 1) must stay equal to these three dimensions.
    cs.dim_x = 1;
    cs.dim_y = 1;
    cs.dim_z = 1;
}

// A host-visible storage buffer of the bare path.
struct BareBuffer {
    BareBuffer(const Vulkan::Instance& instance, vk::DeviceSize size) {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, size, vk::BufferUsageFlagBits::eStorageBuffer});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        const auto& props = instance.GetMemoryProperties();
        u32 type = 0;
        for (; type < props.memoryTypeCount; ++type) {
            // Takes the first memory type that the buffer allows and the host can map. Both tests
            // are needed: the bit mask says what the buffer accepts, the property flags say what
            // the memory is.
            if ((req.memoryTypeBits & (1u << type)) && (props.memoryTypes[type].propertyFlags &
                                                        vk::MemoryPropertyFlagBits::eHostVisible)) {
                break;
            }
        }
        memory = device.allocateMemoryUnique({req.size, type});
        device.bindBufferMemory(*buffer, *memory, 0);
    }
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
};

} // namespace

int main() {
    // GPU-written guest pages are protected; host reads fault and are served.
    const Bench::GuestBench run{Guest, GuestSize, "/tmp/dispatch_record_bench.XXXXXX",
                                "dispatch record bench"};
    if (!run.Ready()) {
        return 1;
    }
    // The pipeline is requested once below and used straight away, with no retry, so this is set
    // before the stack is built.
    PortSettings::Get()->async_shaders = false;
    int status = 0;
    {
        Bench::RasterizerStack stack{true};
        auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;
        SetProgram(liverpool.gpu_queues[0].compute_program);
        u32* input = reinterpret_cast<u32*>(InAt);
        for (u32 i = 0; i < Bytes / 4; ++i) {
            // The shader stores each input plus one, so element i of the output must become i + 1.
            // An output that was never written, or a plain copy, therefore fails the checks.
            input[i] = i;
        }
        const Vulkan::ComputePipeline* pipeline =
            rasterizer.GetPipelineCache().GetComputePipeline();
        // The bare path sends its buffers with pushDescriptorSetKHR, which needs a layout made for
        // push descriptors. Any other pipeline could not be replayed there.
        if (pipeline == nullptr || !pipeline->UsesPushDescriptors()) {
            std::printf("no push-descriptor compute pipeline was built; nothing to measure\n");
            return 1;
        }
        rasterizer.DispatchDirect();
        rasterizer.Finish();
        // Element 5 holds 5 in the input, so 6 proves that the shader ran and that its result
        // reached guest memory. This dispatch also takes the first-use costs out of the timed
        // rounds.
        if (reinterpret_cast<const u32*>(OutAt)[5] != 6) {
            std::printf("the dispatch did not write its output; nothing to measure\n");
            return 1;
        }

        const vk::Device device = instance.GetDevice();
        // The bare path has its own pair of buffers, so it cannot touch the guest output checked
        // at the end. Their contents are neither set nor read by the host; only their size
        // matters.
        BareBuffer in{instance, Bytes}, out{instance, Bytes};
        // The reset flag is what allows cmd.reset() on the single command buffer after each round.
        const vk::UniqueCommandPool pool =
            device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                            instance.GetGraphicsQueueFamilyIndex()});
        const vk::CommandBuffer cmd =
            device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})[0];
        const vk::UniqueFence fence = device.createFenceUnique({});
        const vk::Queue queue = instance.GetGraphicsQueue();
        // The writes below hold pointers into this array, so it has to stay alive and in place for
        // as long as they are used.
        const std::array<vk::DescriptorBufferInfo, 2> infos{
            vk::DescriptorBufferInfo{*in.buffer, 0, Bytes},
            vk::DescriptorBufferInfo{*out.buffer, 0, Bytes}};
        // The destination set is left empty because push descriptors ignore it; binding 0 is the
        // input and binding 1 the output.
        const std::array<vk::WriteDescriptorSet, 2> writes{
            vk::WriteDescriptorSet{
                {}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[0]},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[1]}};
        const Shader::PushData push{};

        std::vector<double> ours, bare;
        // Each round times both sides one after the other, so a slow change in clock speed or load
        // affects both. With nine rounds the median is a measured round, not the mean of two.
        for (int round = 0; round < Rounds; ++round) {
            double t0 = Now();
            for (u32 i = 0; i < Dispatches; ++i) {
                rasterizer.DispatchDirect();
            }
            rasterizer.Finish();
            ours.push_back(Now() - t0);

            t0 = Now();
            cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            // Pipeline, constants and descriptors are sent again for each dispatch although they
            // never change, and no barrier is recorded between dispatches.
            for (u32 i = 0; i < Dispatches; ++i) {
                cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
                cmd.pushConstants(pipeline->Layout(), vk::ShaderStageFlagBits::eCompute, 0,
                                  sizeof(push), &push);
                cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline->Layout(), 0,
                                         writes);
                cmd.dispatch(1, 1, 1);
            }
            cmd.end();
            queue.submit(vk::SubmitInfo{{}, {}, cmd}, *fence);
            (void)device.waitForFences(*fence, true, UINT64_MAX);
            // The fence must be unsignalled for the next submit, and the command buffer may be
            // reset only once the GPU has finished with it, hence both follow the wait. Their cost
            // counts as part of the bare round.
            device.resetFences(*fence);
            cmd.reset();
            bare.push_back(Now() - t0);
        }
        // Both checks are set through free functions, not on the stack object, so they are cleared
        // here while the stack still exists.
        AmdGpu::SetFenceRangeCheck(nullptr);
        AmdGpu::SetGuestReadableCheck(nullptr);
        const double o = Median(ours);
        const double b = Median(bare);
        // The last element, 63, must read 64. A mismatch makes the exit status 1, but the figures
        // are still printed.
        if (reinterpret_cast<const u32*>(OutAt)[Bytes / 4 - 1] != Bytes / 4) {
            std::printf("the output is wrong\n");
            status = 1;
        }
        std::printf("%-52s %12.0f /s\n", "dispatches through Rasterizer::DispatchDirect",
                    Dispatches / o);
        std::printf("%-52s %12.0f /s\n", "the same dispatches in bare Vulkan calls",
                    Dispatches / b);
        std::printf("\ntime of this system / bare Vulkan calls\n");
        // With medians of 3 ms and 1 ms this prints 3.00x. The aim is only text: missing it does
        // not change the exit status.
        std::printf("ratio dispatch recording (aim: <= 4.00x): %.2fx\n", o / b);
    }
    return status;
}
