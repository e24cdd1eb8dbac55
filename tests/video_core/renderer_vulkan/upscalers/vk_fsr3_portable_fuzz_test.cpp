// Random and mutated create and dispatch records through both validators,
// built with the validators under AddressSanitizer. Every record lives in a
// heap block of exactly the size it claims (at least its first word), so a
// read past what structSize allows fails the run.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"

namespace {

// Drives the create-info and dispatch validators with damaged records and checks the issue bits
// they return. Each round starts from plausible records, lets the mutator overwrite some words,
// stamps a claimed size on each and copies them into heap blocks cut to that size. All randomness
// comes from one generator, so adding or reordering a draw changes every record after it. Issue
// bits are gathered over the whole run, and the final check needs enough rounds to have met each
// kind.
constexpr int kRecords = 100'000;

// Table tests reject a sharpness of 1.0001 and a field of view of 3.1415927, so these sit right at
// the limits.
constexpr float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              0.0f,
                              -0.0f,
                              1.0f,
                              1.0001f,
                              3.1415927f,
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min()};
// 47 to 49 straddle the image record's 48 bytes and 431 to 433 the dispatch record's 432; 9 is an
// image state out of range.
constexpr std::uint32_t kSpecialWords[] = {0,   1,   47,          48,          49,       431,
                                           432, 433, 0xFFFFFFFFu, 0x80000000u, 1u << 16, 9};

// A block of exactly `size` bytes holding the first bytes of `record`.
template <typename T>
std::unique_ptr<std::uint8_t[]> Place(const T& record, std::uint32_t size) {
    // Zero-filled, so a claim of 88 for the 24-byte create record gives its 24 bytes and then 64
    // zeros.
    auto block = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(block.get(), &record, std::min<std::size_t>(size, sizeof(T)));
    return block;
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng{seed} {}

    template <typename T>
    void Mutate(T& record) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
        const int edits = static_cast<int>(Below(8)) + 1;
        for (int i = 0; i < edits; ++i) {
            // Whole words only: a 432-byte record gives offsets 0 to 428. Edits may hit the same
            // word twice, and one may replace half of a 64-bit handle.
            const std::size_t at = Below(sizeof(T) / 4) * 4;
            std::uint32_t word = 0;
            switch (Below(4)) {
            case 0:
                word = static_cast<std::uint32_t>(rng());
                break;
            case 1:
                word = std::bit_cast<std::uint32_t>(kSpecial[Below(std::size(kSpecial))]);
                break;
            case 2:
                word = kSpecialWords[Below(std::size(kSpecialWords))];
                break;
            default:
                word = 0;
                break;
            }
            std::memcpy(bytes + at, &word, 4);
        }
    }
    // Claimed size: below, at or above the record.
    std::uint32_t ClaimedSize(std::uint32_t record_size) {
        switch (Below(3)) {
        case 0:
            return static_cast<std::uint32_t>(Below(record_size));
        case 1:
            return record_size;
        default:
            // One to 64 bytes more than the record.
            return record_size + static_cast<std::uint32_t>(Below(64)) + 1;
        }
    }
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool Coin() { return rng() & 1; }

private:
    std::mt19937_64 rng;
};

// Fills the optional images too, so that their checks also have something to look at. The handles
// are fake and only need to be non-null.
FfxVkPortableUpscaleDispatchInfo Seed() {
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x1000});
    for (FfxVkPortableImage* image : {&d.color, &d.depth, &d.motionVectors, &d.exposure,
                                      &d.reactive, &d.transparencyAndComposition, &d.output}) {
        *image = {sizeof(FfxVkPortableImage),
                  0,
                  reinterpret_cast<VkImage>(std::uintptr_t{0x2000}),
                  VK_FORMAT_R16G16B16A16_SFLOAT,
                  1920,
                  1080,
                  1,
                  1,
                  0xC,
                  1,
                  2};
    }
    d.renderSize = {960, 540};
    d.outputSize = {1920, 1080};
    d.frameTimeDelta = 16.0f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 100.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    return d;
}

TEST(PortableValidateFuzz, RandomAndMutatedRecords) {
    // The fixed seed repeats the same records on every run, so a failure can be reproduced.
    Mutator m{0x46535233};
    std::uint64_t issues_seen = 0;
    for (int i = 0; i < kRecords; ++i) {
        FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, 960, 540, 1920, 1080};
        FfxVkPortableUpscaleDispatchInfo dispatch = Seed();
        if (m.Coin()) {
            m.Mutate(create);
        }
        m.Mutate(dispatch);
        if (m.Below(8) == 0) { // wholly random records
            for (auto* word = reinterpret_cast<std::uint32_t*>(&dispatch);
                 word < reinterpret_cast<std::uint32_t*>(&dispatch + 1); ++word) {
                *word = static_cast<std::uint32_t>(m.Below(1ull << 32));
            }
        }
        // Set after the mutations, which may have overwritten it, and before the copy, so that the
        // size in the block matches its allocation.
        create.structSize = m.ClaimedSize(sizeof(create));
        dispatch.structSize = m.ClaimedSize(sizeof(dispatch));
        // A claim of 0 to 3 still gets four bytes, since the validator must read structSize to
        // learn the claim.
        const auto create_block = Place(create, std::max(create.structSize, 4u));
        const auto dispatch_block = Place(dispatch, std::max(dispatch.structSize, 4u));
        const auto* create_ptr =
            m.Below(32) == 0
                ? nullptr
                : reinterpret_cast<const FfxVkPortableUpscaleCreateInfo*>(create_block.get());
        const auto* dispatch_ptr =
            m.Below(32) == 0
                ? nullptr
                : reinterpret_cast<const FfxVkPortableUpscaleDispatchInfo*>(dispatch_block.get());
        // Takes the same pointer as the dispatch validator, null included, so the two answers can
        // be compared.
        const std::uint64_t create_issues = ffxVkPortableValidateUpscaleCreateInfo(create_ptr);
        const std::uint64_t issues =
            ffxVkPortableValidateUpscaleDispatchInfo(create_ptr, dispatch_ptr);
        // Creation problems are part of every dispatch answer; the named
        // frame-generation bits never appear.
        ASSERT_EQ(issues & create_issues, create_issues);
        ASSERT_EQ(issues & 0x6000u, 0u);
        // Covers the bits above the named ones as well: 0x8000 >> 13 is 4, not 0.
        ASSERT_EQ(issues >> 13, 0u);
        issues_seen |= issues;
    }
    // Thirteen bits, 0x1 to 0x1000. One missing means the records no longer provoke that issue.
    EXPECT_EQ(issues_seen, 0x1FFFu); // every upscale issue was reached
}

} // namespace
