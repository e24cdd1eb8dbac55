// The trophy-package parser against damaged input: byte flips and
// truncations of a valid package, 10,000 cases from a fixed seed. Each case
// ends where an inaccessible region begins (and starts after one), so a read
// outside it stops the run in any build; every picture found must lie
// inside the case.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/trophy.h"
#include "tests/runtime/services/trophy_pack_writer.h"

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

// Readable pages between two inaccessible regions; the one after is wide
// enough that a table entry or picture read far past a case faults too.
class GuardedPages {
public:
    explicit GuardedPages(std::size_t bytes) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        readable_ = (bytes + page_ - 1) / page_ * page_;
        total_ = page_ + readable_ + kGuardAfter;
        void* p = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + page_, readable_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, total_);
            base_ = nullptr;
        }
    }
    ~GuardedPages() {
        if (base_ != nullptr) {
            munmap(base_, total_);
        }
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool Ok() const { return base_ != nullptr; }
    // A copy of bytes whose last byte is the last readable one.
    const uint8_t* Place(const std::vector<uint8_t>& bytes) {
        uint8_t* end = base_ + page_ + readable_;
        std::memcpy(end - bytes.size(), bytes.data(), bytes.size());
        return end - bytes.size();
    }

private:
    static constexpr std::size_t kGuardAfter = std::size_t{16} << 20;
    uint8_t* base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t readable_ = 0;
    std::size_t total_ = 0;
};

// A fault in a guard region names the case before the process ends.
volatile std::sig_atomic_t current_case = -1;

void ReportFault(int) {
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "the parser read outside fuzz case %d (a guard page)\n",
                      static_cast<int>(current_case));
    (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(n));
}

Outcome Parse(GuardedPages& pages, const std::vector<uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    const uint8_t* block = pages.Place(bytes);
    Outcome out;
    runtime_trophy_pack pack{};
    if (runtime_trophy_pack_open(block, size, &pack) != runtime_trophy_pack_status::ok) {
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
            EXPECT_GE(data, block);
            EXPECT_GE(length, 1u);
            EXPECT_LE(static_cast<std::size_t>(data - block) + length, size);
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
    GuardedPages pages{seed.size()};
    ASSERT_TRUE(pages.Ok()) << "no guarded pages: " << std::strerror(errno);
    struct sigaction report {};
    report.sa_handler = ReportFault;
    report.sa_flags = SA_RESETHAND; // the fault repeats and ends the run
    struct sigaction previous {};
    sigaction(SIGSEGV, &report, &previous);
    const Outcome whole = Parse(pages, seed);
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
        current_case = c;
        const Outcome o = Parse(pages, bytes);
        opened += o.opened ? 1 : 0;
        if (testing::Test::HasFailure()) {
            FAIL() << "case " << c;
        }
    }
    sigaction(SIGSEGV, &previous, nullptr);
    // The mutations reach the parser's inner paths, not only the header.
    EXPECT_GT(opened, kCases / 4);
}

} // namespace
