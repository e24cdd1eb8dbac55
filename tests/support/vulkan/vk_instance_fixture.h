// The renderer's own Vulkan instance on lavapipe for tests, always with the
// Khronos validation layer: every message the layer reports to the
// renderer's messenger fails the running test (validation_policy.h).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/vulkan/validation_policy.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace TestSupport {

// Installs the failing observer of validation messages (idempotent) and
// fails the test when the validation layer is not installed.
void RequireValidation();

class VulkanInstanceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A test that provokes messages on purpose (and intercepts the failures
    // they raise) says how many it expects.
    void ExpectMessages(unsigned count) { messages_before += count; }

    // One headless instance with validation on, shared by the process.
    static Vulkan::Instance& Shared();

public:
    static Vulkan::Instance& SharedForTests() { return Shared(); }

private:
    unsigned messages_before = 0;
};

} // namespace TestSupport
