// Command-buffer builder throughput: draw packets per second written by the
// graphics driver's builders (indexed draws, 10 dwords each, and auto-index
// draws, 7 dwords each) beside a plain loop that stores the same dwords
// (the limit). Rounds alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/libraries/gnmdriver/pm4_builders.h"

using namespace Libraries::GnmDriver;

namespace {

// At 10 dwords of 4 bytes a draw, one indexed buffer takes 40 MB, and Measure holds two of them at
// once.
constexpr u32 Draws = 1'000'000;
constexpr int Rounds = 9;
// Chosen wider than 32 bits, so both address dwords are non-zero: the low one is 0x1000, the high
// one 0x10.
constexpr u64 IndexAddress = 0x10'0000'1000;

double Seconds(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value, so the caller's order survives the sort. With 9 samples it returns
// index 4, the true middle; an empty vector would read out of range.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same dwords the indexed-draw builder writes, stored directly.
void PlainIndexed(u32* out) {
    for (u32 i = 0; i < Draws; ++i, out += 10) {
        // Cycles through 3 to 10, so the count differs from draw to draw; i = 9 gives 3 + 1 = 4.
        // BuiltIndexed must use the same formula or the comparison in Measure fails.
        const u32 count = 3 + (i & 7);
        out[0] = 0xC0042700;
        out[1] = count;
        out[2] = static_cast<u32>(IndexAddress);
        out[3] = static_cast<u32>(IndexAddress >> 32);
        out[4] = count;
        out[5] = 0;
        out[6] = 0xC0021000;
        // Dwords 8 and 9 of each draw are not stored here and keep the zeros the vector started
        // with. Measure compares them too, so the builder has to leave zeros there as well.
        out[7] = 0;
    }
}

void BuiltIndexed(u32* out) {
    for (u32 i = 0; i < Draws; ++i, out += 10) {
        sceGnmDrawIndex(out, 10, 3 + (i & 7), IndexAddress, 0, 0);
    }
}

void PlainAuto(u32* out) {
    for (u32 i = 0; i < Draws; ++i, out += 7) {
        out[0] = 0xC0012D00;
        out[1] = 3 + (i & 7);
        out[2] = 2;
        out[3] = 0xC0021000;
        // Five of the seven dwords are stored; the last two stay zero from the buffer's
        // construction.
        out[4] = 0;
    }
}

void BuiltAuto(u32* out) {
    for (u32 i = 0; i < Draws; ++i, out += 7) {
        sceGnmDrawIndexAuto(out, 7, 3 + (i & 7), 0);
    }
}

struct Figures {
    double plain; // million draws per second
    double built;
};

Figures Measure(void (*plain)(u32*), void (*built)(u32*), u32 words_per_draw) {
    // Both buffers are zero-filled before any timing starts, so the first round does not pay for
    // allocating them.
    std::vector<u32> a(std::size_t{Draws} * words_per_draw), b(a.size());
    std::vector<double> plain_s, built_s;
    for (int r = 0; r < Rounds; ++r) {
        plain_s.push_back(Seconds([&] { plain(a.data()); }));
        built_s.push_back(Seconds([&] { built(b.data()); }));
    }
    // Checked once after the last round, as every round writes the same values to the same places.
    // A mismatch ends the program, since the rates would then describe different work.
    if (a != b) {
        std::fprintf(stderr, "the builder wrote other dwords than the plain loop\n");
        std::exit(1);
    }
    // Draws over median seconds, scaled to millions: a median of 0.004 s gives 1,000,000 / 0.004 /
    // 1e6 = 250.
    return {Draws / Median(plain_s) / 1e6, Draws / Median(built_s) / 1e6};
}

} // namespace

int main() {
    const Figures indexed = Measure(PlainIndexed, BuiltIndexed, 10);
    const Figures autoidx = Measure(PlainAuto, BuiltAuto, 7);
    std::printf("%u draws per round, medians of %d interleaved rounds\n", Draws, Rounds);
    std::printf("indexed draws (10 dwords): plain stores %8.1f M/s, builder %8.1f M/s\n",
                indexed.plain, indexed.built);
    std::printf("auto draws (7 dwords):     plain stores %8.1f M/s, builder %8.1f M/s\n",
                autoidx.plain, autoidx.built);
    // A ratio of rates, so above 1 means the builder is slower: 250 against 200 M/s prints 1.25x.
    std::printf("indexed draws plain / builder: %.2fx\n", indexed.plain / indexed.built);
    std::printf("auto draws plain / builder: %.2fx\n", autoidx.plain / autoidx.built);
    return 0;
}
