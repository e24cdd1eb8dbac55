// A presentation surface for the SDL window on the X server.
#include <gtest/gtest.h>

#include "gpu/shim/window.h"
#include "tests/support/virtual_display.h"
#include "tests/support/vulkan/vk_instance_fixture.h"

namespace {

// Creates a Vulkan surface from an SDL window on an X display and checks that the graphics queue
// family can present to it without any new validation message.
TEST(VkSurfaceTest, SdlUnderXvfb) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    TestSupport::RequireValidation();
    const unsigned before = TestSupport::ValidationMessages();
    static auto* window = new Frontend::WindowSDL(320, 200, "Surface");
    ASSERT_EQ(window->System(), Frontend::WindowSystemType::X11);
    {
        testing::internal::CaptureStdout();
        const Vulkan::Instance instance(*window, -1, true, false);
        testing::internal::GetCapturedStdout();
        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), *window);
        ASSERT_TRUE(surface);
        vk::Bool32 supported = VK_FALSE;
        ASSERT_EQ(instance.GetPhysicalDevice().getSurfaceSupportKHR(
                      instance.GetGraphicsQueueFamilyIndex(), surface, &supported),
                  vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        // A surface must be destroyed before its instance, which goes at the end of this scope.
        // The message count is compared after that, so messages from teardown count too.
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    EXPECT_EQ(TestSupport::ValidationMessages(), before);
}

} // namespace
