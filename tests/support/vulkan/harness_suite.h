#pragma once
// A test suite whose tests share one Vulkan harness, opened once for the
// suite. Without a device every test of the suite is skipped with the reason.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/vulkan/vk_harness.h"

namespace TestSupport {

class HarnessSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness = VulkanHarness::Create(&skip_reason).release(); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    void SetUp() override {
        if (!harness) {
            GTEST_SKIP() << skip_reason;
        }
    }

    static inline VulkanHarness* harness = nullptr;
    static inline std::string skip_reason;
};

} // namespace TestSupport
