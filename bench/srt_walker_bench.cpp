// Walker run time: a walker over three nested tables filling 64 flat dwords,
// against a hand-written loop that copies the same dwords through the same
// pointers. Rounds alternate between the two; medians are compared.

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "shader_recompiler/ir/srt_walker.h"

namespace {

using namespace Shader::Srt;
using Clock = std::chrono::steady_clock;

// A fixed address above 4 GiB, so table pointers have a nonzero high dword (0x22) and both halves
// of each pointer matter.
constexpr u64 ARENA = 0x22'0000'0000ull;
constexpr u64 LEVEL[3] = {ARENA + 0x1000, ARENA + 0x2000, ARENA + 0x3000};
// Dwords copied from each level; dwords 0 and 1 of levels 0 and 1 are the
// next level's pointer and are copied too.
constexpr u32 SLOTS[3] = {22, 22, 20};
constexpr int ROUNDS = 15;
constexpr int RUNS = 200000;

u32* Dwords(u64 address) {
    return reinterpret_cast<u32*>(address);
}

// Builds a push and a load per level, then the copies, and closes with as many pops as pushes.
// Level 0 loads its pointer from user dwords 2 and 3, the others from dwords 0 and 1 of the table
// before. Output starts after the 16 user dwords: 16 to 37, 38 to 59, 60 to 79.
std::vector<Step> WalkerSteps() {
    std::vector<Step> steps;
    u32 flat = 16;
    for (int level = 0; level < 3; ++level) {
        steps.push_back({Op::PushTable});
        steps.push_back({Op::LoadTableImm, level == 0 ? 2u : 0u});
        for (u32 i = 0; i < SLOTS[level]; ++i) {
            steps.push_back({Op::CopyImm, i, flat++});
        }
    }
    for (int level = 0; level < 3; ++level) {
        steps.push_back({Op::PopTable});
    }
    return steps;
}

// Kept out of line so that it costs a real call, as the walker does.
__attribute__((noinline)) void PlainCopy(const u32* user, u32* flat) {
    // The high dword is widened before the shift, since shifting a u32 by 32 is undefined. The
    // mask keeps the low 48 bits.
    const u32* table =
        reinterpret_cast<const u32*>((u64{user[3]} << 32 | user[2]) & 0xFFFF'FFFF'FFFFull);
    u32 d = 16;
    for (int level = 0; level < 3; ++level) {
        for (u32 i = 0; i < SLOTS[level]; ++i) {
            flat[d++] = table[i];
        }
        // After the last level this reads filler, 2000 and 2001, and forms a pointer that is never
        // followed.
        table =
            reinterpret_cast<const u32*>((u64{table[1]} << 32 | table[0]) & 0xFFFF'FFFF'FFFFull);
    }
}

template <typename F>
double NanosPerRun(F&& run) {
    const auto start = Clock::now();
    for (int i = 0; i < RUNS; ++i) {
        run();
        // Makes the compiler assume memory is read and changed here, so repeated identical copies
        // are neither merged nor dropped.
        asm volatile("" ::: "memory");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / RUNS;
}

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main() {
    // With MAP_FIXED_NOREPLACE an occupied range makes the call fail instead of replacing what is
    // mapped there.
    if (mmap(reinterpret_cast<void*>(ARENA), 0x10000, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == MAP_FAILED) {
        std::printf("cannot map the table arena\n");
        return 1;
    }
    for (int level = 0; level < 3; ++level) {
        for (u32 i = 0; i < 64; ++i) {
            // Values differ by level and slot, such as 1005 for level 1, slot 5, so a copy from
            // the wrong place shows up in the comparison.
            Dwords(LEVEL[level])[i] = level * 1000 + i;
        }
        if (level < 2) {
            Dwords(LEVEL[level])[0] = u32(LEVEL[level + 1]);
            Dwords(LEVEL[level])[1] = u32(LEVEL[level + 1] >> 32);
        }
    }
    const std::vector<Step> steps = WalkerSteps();
    u64 code_size = 0;
    const Walker walker = RegisterWalker(steps, 16 + 64, &code_size);
    if (!walker) {
        std::printf("walker refused\n");
        return 1;
    }
    std::vector<u32> user(16);
    user[2] = u32(LEVEL[0]);
    user[3] = u32(LEVEL[0] >> 32);
    std::vector<u32> ours(80), plain(80);
    std::copy(user.begin(), user.end(), ours.begin());
    std::copy(user.begin(), user.end(), plain.begin());
    // Input and output share one buffer. This works because writes begin at dword 16, leaving the
    // root pointer in dwords 2 and 3 intact for every later run.
    walker(ours.data(), ours.data());
    PlainCopy(plain.data(), plain.data());
    // Checked before any timing, over all 80 dwords, so the times compare equal work.
    if (ours != plain) {
        std::printf("walker and plain copy disagree\n");
        return 1;
    }

    std::vector<double> walker_ns, plain_ns;
    for (int round = 0; round < ROUNDS; ++round) {
        walker_ns.push_back(NanosPerRun([&] { walker(ours.data(), ours.data()); }));
        plain_ns.push_back(NanosPerRun([&] { PlainCopy(plain.data(), plain.data()); }));
    }
    const double w = Median(walker_ns);
    const double p = Median(plain_ns);
    std::printf("SRT walker, 3 tables, 64 dwords: %.1f ns per run (%llu bytes of code)\n", w,
                static_cast<unsigned long long>(code_size));
    std::printf("hand-written copy loop (limit): %.1f ns per run\n", p);
    std::printf("median of %d interleaved rounds of %d runs\n", ROUNDS, RUNS);
    std::printf("ratio walker/limit (time): %.2f\n", w / p);
    return 0;
}
