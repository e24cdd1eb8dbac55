// The trophy-package parser against damaged input: byte flips and
// truncations of a valid package, 10,000 cases from a fixed seed. Each case
// lives in a heap block of exactly its size, so a read past the end shows
// under AddressSanitizer; every picture found must lie inside the case.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trophy.h"
#include "tests/runtime/trophy_pack_writer.h"

namespace {

using trophy_test::PackEntry;

std::vector<uint8_t> Seed() {
    std::vector<PackEntry> entries{{"TROPCONF.SFM", {'<', 'c', '>'}}};
    for (int id : {0, 1, 2, 42, 99, 127}) {
        entries.push_back({trophy_test::PictureName(id), trophy_test::Picture(id)});
    }
    entries.push_back({"TROP999.PNG", {1, 2, 3}});
    entries.push_back({"TROP00A.PNG", {1}});
    return trophy_test::WritePack(entries, 48);
}

struct Outcome {
    bool opened = false;
    std::size_t ids = 0;
    std::size_t pictures = 0;
};

Outcome Parse(const std::vector<uint8_t>& bytes) {
    // Exactly sized: no slack after the last byte.
    const std::size_t size = bytes.size();
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(block.get(), bytes.data(), size);
    Outcome out;
    runtime_trophy_pack pack{};
    if (runtime_trophy_pack_open(block.get(), size, &pack) != runtime_trophy_pack_status::ok) {
        return out;
    }
    out.opened = true;
    uint8_t ids[128];
    out.ids = runtime_trophy_pack_ids(pack, ids);
    EXPECT_LE(out.ids, 128u);
    for (std::size_t i = 0; i < out.ids; ++i) {
        EXPECT_LT(ids[i], 128);
    }
    for (int id : {0, 1, 2, 42, 99, 127, 5}) {
        const uint8_t* data = nullptr;
        std::size_t length = 0;
        if (runtime_trophy_pack_picture(pack, id, &data, &length)) {
            ++out.pictures;
            EXPECT_GE(data, block.get());
            EXPECT_GE(length, 1u);
            EXPECT_LE(static_cast<std::size_t>(data - block.get()) + length, size);
            volatile uint8_t sum = 0;
            for (std::size_t k = 0; k < length; ++k) {
                sum = sum + data[k];
            }
        }
    }
    return out;
}

TEST(TrophyPackFuzz, FlipsAndTruncations) {
    const std::vector<uint8_t> seed = Seed();
    const Outcome whole = Parse(seed);
    ASSERT_TRUE(whole.opened);
    EXPECT_EQ(whole.ids, 6u);
    EXPECT_EQ(whole.pictures, 6u);

    std::mt19937_64 random(0x7A0F'37);
    constexpr int kCases = 10'000;
    int opened = 0;
    for (int c = 0; c < kCases; ++c) {
        std::vector<uint8_t> bytes = seed;
        const int kind = c % 3; // flips, truncation, both
        if (kind != 1) {
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f) {
                // Mostly the header and the table, where offsets live.
                const std::size_t span = random() % 4 != 0 ? 96 + 9 * 48 : bytes.size();
                bytes[random() % span] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            if (random() % 16 == 0) {
                trophy_test::PutBe(bytes, 16, 0x80000000u | random(), 4); // huge count
            }
        }
        if (kind != 0) {
            bytes.resize(random() % (bytes.size() + 1));
        }
        const Outcome o = Parse(bytes);
        opened += o.opened ? 1 : 0;
        if (testing::Test::HasFailure()) {
            FAIL() << "case " << c;
        }
    }
    // The mutations reach the parser's inner paths, not only the header.
    EXPECT_GT(opened, kCases / 4);
}

} // namespace
