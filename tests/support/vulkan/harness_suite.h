#pragma once
// A test suite whose tests share one Vulkan harness, opened once for the
// suite. lavapipe and the validation layer are part of the test setup, so
// without them every test of the suite fails and says what is missing.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/vulkan/vk_harness.h"

namespace TestSupport {

class HarnessSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness = VulkanHarness::Create(&missing).release(); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    void SetUp() override { ASSERT_NE(harness, nullptr) << "no Vulkan test device: " << missing; }

    static inline VulkanHarness* harness = nullptr;
    static inline std::string missing;
};

} // namespace TestSupport
