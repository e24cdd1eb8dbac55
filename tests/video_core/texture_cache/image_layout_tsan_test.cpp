// Built under ThreadSanitizer with the image's barrier code: the
// texture-binding helper thread moves one image between layouts through the
// runtime while this thread asks, without the runtime's lock, whether the
// image is already in its sampled layout, and moves it there when not.
#include <atomic>
#include <chrono>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"
#include "video_core/renderer_vulkan/device/vk_bind_helper.h"

namespace VideoCore::Testing {
namespace {

constexpr u64 Base = 0x41'0000'0000ull;
constexpr int Rounds = 2000;

constexpr auto Read = vk::AccessFlagBits2::eShaderRead;
constexpr auto ReadWrite = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
constexpr auto All = vk::PipelineStageFlagBits2::eAllCommands;

struct Mover {
    Vulkan::Runtime* runtime;
    Image* image;
    std::atomic<bool>* started;

    static void Run(void* arg) {
        const Mover& m = *static_cast<Mover*>(arg);
        m.started->store(true, std::memory_order_release);
        for (int round = 0; round < Rounds; ++round) {
            m.runtime->Transit(m.image, vk::ImageLayout::eGeneral, All, ReadWrite);
            m.runtime->Transit(m.image, vk::ImageLayout::eShaderReadOnlyOptimal, All, Read);
        }
    }
};

TEST_F(TextureCacheTest, SettledLayoutReadsRaceTheHelpersMoves) {
    Desc desc = MakeDesc(Base, vk::Format::eR8G8B8A8Unorm, 16, 16);
    Image& image = At(cache->FindImage(desc));
    runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, All, Read);
    ASSERT_TRUE(image.IsSettledIn(vk::ImageLayout::eShaderReadOnlyOptimal, Read));

    std::atomic<bool> started{false};
    Mover mover{runtime.get(), &image, &started};
    Vulkan::BindHelper helper{true};
    helper.Post(&Mover::Run, &mover);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started.load(std::memory_order_acquire)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never ran";
    }
    for (int round = 0; round < Rounds; ++round) {
        (void)image.IsSettledIn(vk::ImageLayout::eShaderReadOnlyOptimal, Read);
        runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, All, Read);
    }
    helper.Join();
    EXPECT_EQ(helper.tasks_run.load(), 1u);
    // The helper ended in the sampled layout: settled, nothing more to move.
    EXPECT_TRUE(image.IsSettledIn(vk::ImageLayout::eShaderReadOnlyOptimal, Read));
    EXPECT_FALSE(image.IsSettledIn(vk::ImageLayout::eGeneral, ReadWrite));
    EXPECT_FALSE(runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, All, Read));
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eShaderReadOnlyOptimal);
    runtime->FlushBarriers();
    Settle();
}

} // namespace
} // namespace VideoCore::Testing
