// Shader programs on the per-draw path, on the machine's Vulkan device.
// 1. GetProgram of a stage whose permutation exists (the command-processor
//    path: one map lookup, the table flattening, the specialization and its
//    comparison) beside what it cannot avoid: Info::RefreshFlatBuf and the
//    specialization build of the same stage. Aim: within 1.3x.
// 2. Pipeline::BindResources with deferred push descriptors (8 storage
//    buffers and 8 storage images, copied into the record chunk and replayed
//    on the recorder thread, until SyncRecording returns) beside the same
//    push constants and push-descriptor write issued directly on the command
//    buffer. Aim: within 2x.
// Rounds of the two ways alternate; medians are compared. The lookup also
// prints, for information, the limit plus the one specialization comparison
// a lookup cannot skip either.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "corpus.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

using Clock = std::chrono::steady_clock;

namespace {

// Times two hot paths on a real device and prints each as a ratio to a floor cost. The first half
// compiles one corpus stage, then repeats the lookup, the floor, and the floor plus a comparison,
// all on the same inputs. The second half pairs a pipeline with a set of descriptor writes that
// share one binding numbering, and sends those writes through the scheduler's recorder or straight
// into its command buffer. The recorder has to be drained before the direct half touches that
// command buffer. Results go into a volatile sum so that the timed lookup work stays observable.
constexpr int kRounds = 9;
constexpr int kLookups = 20'000;
constexpr int kBinds = 20'000;
constexpr u32 kBuffers = 8;
constexpr u32 kImages = 8;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Bench::Median;

// Picks the lowest memory type allowed by the mask and ignores property flags, which is enough
// because this benchmark never maps the memory. With bits 0b1100 the loop passes types 0 and 1 and
// returns 2.
u32 MemoryType(const Vulkan::Instance& instance, u32 bits) {
    const auto& props = instance.GetMemoryProperties();
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        if (bits & (1u << i)) {
            return i;
        }
    }
    return 0;
}

// 8 storage buffers at bindings 0-7 and 8 storage images at 8-15, bound
// with push descriptors.
class BindPipeline : public Vulkan::Pipeline {
public:
    BindPipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::DescriptorHeap& heap, const Shader::Profile& profile)
        : Pipeline{instance, scheduler, heap, profile, true, 80} {
        // Goes with the push-descriptor flag on the set layout below: Vulkan forbids allocating
        // sets from such a layout, so its descriptors can only be pushed.
        uses_push_descriptors = true;
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < kBuffers + kImages; ++i) {
            bindings.push_back({i,
                                i < kBuffers ? vk::DescriptorType::eStorageBuffer
                                             : vk::DescriptorType::eStorageImage,
                                1, vk::ShaderStageFlagBits::eCompute});
        }
        const vk::Device device = instance.GetDevice();
        desc_set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        // Covers bytes 0 to 79 for the compute stage. The direct loop in main pushes exactly this
        // range with the same stage flag, so size and stage have to change in both places.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 80};
        pipeline_layout = device.createPipelineLayoutUnique({{}, *desc_set_layout, range});
    }
};

// One small buffer and one 4 x 4 image stand behind all sixteen descriptors. The entries in writes
// point into the two info arrays of the same object, so it has to stay at the address where it was
// built for as long as the writes are used.
struct Resources {
    explicit Resources(const Vulkan::Instance& instance) {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, 256, vk::BufferUsageFlagBits::eStorageBuffer});
        const auto buffer_req = device.getBufferMemoryRequirements(*buffer);
        buffer_memory = device.allocateMemoryUnique(
            {buffer_req.size, MemoryType(instance, buffer_req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *buffer_memory, 0);
        vk::ImageCreateInfo info{};
        info.imageType = vk::ImageType::e2D;
        info.format = vk::Format::eR8G8B8A8Unorm;
        info.extent = vk::Extent3D{4, 4, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.usage = vk::ImageUsageFlagBits::eStorage;
        image = device.createImageUnique(info);
        const auto image_req = device.getImageMemoryRequirements(*image);
        image_memory = device.allocateMemoryUnique(
            {image_req.size, MemoryType(instance, image_req.memoryTypeBits)});
        device.bindImageMemory(*image, *image_memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             vk::Format::eR8G8B8A8Unorm,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        for (u32 i = 0; i < kBuffers; ++i) {
            buffer_infos[i] = vk::DescriptorBufferInfo{*buffer, 0, 256};
        }
        for (u32 i = 0; i < kImages; ++i) {
            // General layout is what a storage image descriptor calls for. The image is never
            // transitioned here, and no dispatch is recorded that would access it.
            image_infos[i] = vk::DescriptorImageInfo{{}, *view, vk::ImageLayout::eGeneral};
        }
        for (u32 i = 0; i < kBuffers + kImages; ++i) {
            vk::WriteDescriptorSet write{};
            write.dstBinding = i;
            write.descriptorCount = 1;
            if (i < kBuffers) {
                write.descriptorType = vk::DescriptorType::eStorageBuffer;
                write.pBufferInfo = &buffer_infos[i];
            } else {
                // Image bindings start after the buffers, so the array index is shifted back:
                // binding 11 takes image_infos[3].
                write.descriptorType = vk::DescriptorType::eStorageImage;
                write.pImageInfo = &image_infos[i - kBuffers];
            }
            writes.push_back(write);
        }
    }
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory buffer_memory;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory image_memory;
    // Declared after the image so that it is destroyed before the image it refers to.
    vk::UniqueImageView view;
    std::array<vk::DescriptorBufferInfo, kBuffers> buffer_infos{};
    std::array<vk::DescriptorImageInfo, kImages> image_infos{};
    std::vector<vk::WriteDescriptorSet> writes;
};

// Volatile makes each read and write count as a visible effect, so the compiler cannot drop the
// values the timed loops add to it.
volatile u64 sink = 0;

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    const Shader::Profile profile = Vulkan::BuildProfile(instance, 16, nullptr);

    // 1. Lookup of a ready permutation.
    Corpus::Case stage{*Corpus::Find("ps_texture")};
    Vulkan::ShaderPrograms programs{instance.GetDevice(), profile};
    Vulkan::PipelineSelection selection;
    const auto sw = stage.entry.sw_stage;
    const auto hw = stage.entry.hw_stage;
    selection.runtime_infos[std::size_t(sw)] = stage.runtime_info;
    // The code is passed as a plain integer address with its length in 32-bit words, not bytes, so
    // stage must outlive params and its code vector must not reallocate. The fixed hash is the key
    // under which FindProgram finds the program again below.
    const Vulkan::ShaderParams params{std::span<const u32>{stage.user_data},
                                      reinterpret_cast<u64>(stage.code.data()),
                                      u32(stage.code.size()), 0x1234'5678};
    Shader::Backend::Bindings bindings{};
    // This first call pays for the compilation outside the timed loops; the later calls with equal
    // inputs find the permutation ready.
    if (!programs.GetProgram(selection, hw, sw, params, bindings).module) {
        std::printf("the stage did not compile; nothing to measure\n");
        return 1;
    }
    // A copy, so the refreshes in the floor loops do not write to the info the program cache
    // holds. It is given the same user data as the lookups.
    Shader::Info info = *programs.FindProgram(params.hash)->published_info;
    info.user_data = params.user_data;
    std::vector<double> lookups, limits, compares;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            // Starts every lookup from the same default bindings as the compiling call, whatever
            // an earlier lookup left in its own.
            Shader::Backend::Bindings b{};
            sink = sink + programs.GetProgram(selection, hw, sw, params, b).stage_key;
        }
        lookups.push_back(Seconds(start));
        start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            info.RefreshFlatBuf();
            // Built with default bindings, like the lookups, so both sides specialize the same
            // inputs.
            const Shader::StageSpecialization spec{
                info, selection.runtime_infos[std::size_t(sw)], profile, {}};
            sink = sink + spec.images.size();
        }
        limits.push_back(Seconds(start));
        start = Clock::now();
        // The stage has been requested with one set of inputs only, so the first module is the
        // permutation the lookups return. Finding it falls inside the timed span, but happens once
        // per 20,000 iterations.
        const auto& stored = programs.FindProgram(params.hash)->modules[0].spec;
        for (int i = 0; i < kLookups; ++i) {
            info.RefreshFlatBuf();
            const Shader::StageSpecialization spec{
                info, selection.runtime_infos[std::size_t(sw)], profile, {}};
            sink = sink + (stored == spec);
        }
        compares.push_back(Seconds(start));
    }

    // 2. Deferred binding against the direct write.
    Vulkan::DescriptorHeap heap{
        instance, &scheduler.GetMasterSemaphore(),
        std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 64};
    BindPipeline pipeline{instance, scheduler, heap, profile};
    Resources resources{instance};
    const Shader::PushData push{};
    std::vector<double> deferred, direct;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kBinds; ++i) {
            pipeline.BindResources(resources.writes, push);
            // Hands work over in batches of 64 binds so that replay can overlap with recording. In
            // 20,000 binds this happens 312 times, last at i = 19,967, which leaves 32 binds for
            // the sync after the loop.
            if (i % 64 == 63) {
                scheduler.KickRecording(false);
            }
        }
        // Has to come before the clock is read; otherwise the replay still pending on the recorder
        // thread would be missing from the figure.
        scheduler.SyncRecording();
        deferred.push_back(Seconds(start));
        scheduler.Finish();
        // Fetched anew each round, after Finish, since the handle from before a submission may no
        // longer be the one being recorded. Vulkan also requires that only one thread at a time
        // records into a command buffer, so the recorder must have nothing left to replay here.
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        start = Clock::now();
        for (int i = 0; i < kBinds; ++i) {
            cmdbuf.pushConstants(pipeline.Layout(), vk::ShaderStageFlagBits::eCompute, 0, 80,
                                 &push);
            // The writes leave dstSet null: a push ignores it and uses the set number given here,
            // 0.
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline.Layout(), 0,
                                        resources.writes);
        }
        direct.push_back(Seconds(start));
        // Submits the direct writes outside the timing, so they do not pile up in the command
        // buffer of the next deferred round.
        scheduler.Finish();
    }

    // Seconds per round become nanoseconds per call: a median of 0.01 s over 20,000 lookups gives
    // 500 ns.
    const double lookup_ns = Median(lookups) * 1e9 / kLookups;
    const double limit_ns = Median(limits) * 1e9 / kLookups;
    const double deferred_ns = Median(deferred) * 1e9 / kBinds;
    const double direct_ns = Median(direct) * 1e9 / kBinds;
    std::printf("GetProgram, ready permutation:            %9.1f ns\n", lookup_ns);
    std::printf("RefreshFlatBuf + specialization build:    %9.1f ns\n", limit_ns);
    std::printf("  the same plus comparing the stored one: %9.1f ns (information)\n",
                Median(compares) * 1e9 / kLookups);
    std::printf("BindResources, deferred push descriptors: %9.1f ns\n", deferred_ns);
    std::printf("push constants + push descriptors direct: %9.1f ns\n", direct_ns);
    // The aims are only printed; the exit code stays 0 when a ratio exceeds its aim.
    std::printf("lookup / flatten + specialize = %.2fx (aim: at most 1.3x)\n",
                lookup_ns / limit_ns);
    std::printf("deferred bind / direct write = %.2fx (aim: at most 2x)\n",
                deferred_ns / direct_ns);
    return 0;
}
