// GCN decoding speed over real instruction streams: the decoder test corpus,
// assembled by llvm-mc at build time, decoded in full and, as the limit, walked
// by a plain loop that finds only each instruction's encoding and length.
// Rounds of the two alternate; medians are compared.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/decode.h"

using namespace Shader::Gcn;
using Clock = std::chrono::steady_clock;

namespace {

// Every "; encoding: [0x..,...]" line of llvm-mc's output, as one word list each.
std::vector<std::vector<u32>> LoadEncodings(const char* path) {
    std::ifstream file(path);
    std::vector<std::vector<u32>> out;
    std::string line;
    while (std::getline(file, line)) {
        const auto marker = line.find("; encoding: [");
        if (marker == std::string::npos) {
            continue;
        }
        std::vector<u32> bytes;
        for (std::size_t at = marker + 13; at < line.size() && line[at] != ']';) {
            std::size_t used = 0;
            bytes.push_back(static_cast<u32>(std::stoul(line.substr(at), &used, 16)));
            at += used + 1; // skip the comma
        }
        std::vector<u32> words;
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24);
        }
        out.push_back(std::move(words));
    }
    return out;
}

// The plain walk: how each encoding's first dword says whether more dwords follow.
enum class Trail : u8 {
    None,
    Src8,    // source 0 in bits 7:0
    TwoSrc8, // sources in bits 7:0 and 15:8
    Sopk,    // S_SETREG_IMM32_B32 carries a literal
    Smrd,    // an offset register field of 255 names a literal
    Src9,    // 9-bit source 0
    Vop2,    // 9-bit source 0, the fixed literals, scalar source 1 of the lane ops
    Illegal,
};
struct WalkRow {
    u8 words;
    Trail trail;
};

// Indexed by the top nine bits of the first dword.
constexpr auto kWalk = [] {
    std::array<WalkRow, 512> rows{};
    for (u32 i = 0; i < 512; ++i) {
        const u32 w = i << 23;
        WalkRow row{1, Trail::Illegal};
        if ((w >> 31) == 0) {
            row = {1, (w >> 25) >= 0x3E ? Trail::Src9 : Trail::Vop2};
        } else if ((w >> 23) >= 0x17D && (w >> 23) <= 0x17F) {
            const u32 top = w >> 23; // SOP1, SOPC, SOPP
            row = {1, top == 0x17D ? Trail::Src8 : top == 0x17E ? Trail::TwoSrc8 : Trail::None};
        } else if ((w >> 28) == 0xB) {
            row = {1, Trail::Sopk};
        } else if ((w >> 30) == 2) {
            row = {1, Trail::TwoSrc8};
        } else if ((w >> 27) == 0x18) {
            row = {1, Trail::Smrd};
        } else if ((w >> 26) == 0x32) {
            row = {1, Trail::None}; // VINTRP
        } else {
            switch (w >> 26) {
            case 0x33:
            case 0x34:
            case 0x36:
            case 0x38:
            case 0x3A:
            case 0x3C:
            case 0x3E:
                row = {2, Trail::None};
                break;
            default:
                break;
            }
        }
        rows[i] = row;
    }
    return rows;
}();

// Bytes of the instruction at p, or 0 for an illegal first dword.
inline u32 WalkLength(const u32* p) {
    const u32 w = p[0];
    const WalkRow row = kWalk[w >> 23];
    u32 extra = 0;
    switch (row.trail) {
    case Trail::None:
        break;
    case Trail::Src8:
        extra = (w & 0xFF) == 255 ? 1 : (w & 0xFF) == 249 || (w & 0xFF) == 250;
        break;
    case Trail::TwoSrc8:
        extra = ((w & 0xFF) == 255 || ((w >> 8) & 0xFF) == 255) +
                ((w & 0xFF) == 249 || (w & 0xFF) == 250);
        break;
    case Trail::Sopk:
        extra = ((w >> 23) & 0x1F) == 21;
        break;
    case Trail::Smrd:
        extra = (w & 0x1FF) == 255;
        break;
    case Trail::Src9:
        extra = (w & 0x1FF) == 255 || (w & 0x1FF) == 249 || (w & 0x1FF) == 250;
        break;
    case Trail::Vop2: {
        const u32 op = (w >> 25) & 0x3F;
        const bool lane = op == 1 || op == 2;
        extra = ((w & 0x1FF) == 255 || op == 32 || op == 33 || (lane && ((w >> 9) & 0xFF) == 255)) +
                ((w & 0x1FF) == 249 || (w & 0x1FF) == 250);
        break;
    }
    case Trail::Illegal:
        return 0;
    }
    return (row.words + extra) * 4;
}

struct Pass {
    double seconds;
    u64 checksum;
};

Pass Walk(const std::vector<u32>& code) {
    const auto t0 = Clock::now();
    u64 sum = 0;
    for (const u32* p = code.data(); p < code.data() + code.size();) {
        const u32 bytes = WalkLength(p);
        sum += bytes + (p[0] >> 23);
        p += bytes / 4;
    }
    return {std::chrono::duration<double>(Clock::now() - t0).count(), sum};
}

Pass Decode(const std::vector<u32>& code) {
    const auto t0 = Clock::now();
    GcnDecodeContext ctx;
    GcnCodeSlice slice(code.data(), code.data() + code.size());
    u64 sum = 0;
    while (!slice.atEnd()) {
        const GcnInst inst = ctx.decodeInstruction(slice);
        sum += inst.length + static_cast<u32>(inst.opcode) + inst.src[0].code;
    }
    return {std::chrono::duration<double>(Clock::now() - t0).count(), sum};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The exit status of a run that cannot measure.
int Failed(const char* what) {
    std::fprintf(stderr, "gcn_decode_bench: %s\n", what);
    return 1;
}

} // namespace

int main() {
    // The corpus instructions the decoder accepts, in file order, repeated
    // into one stream of about 256 KiB.
    std::vector<u32> corpus;
    std::size_t corpus_instructions = 0;
    for (const std::vector<u32>& words : LoadEncodings(GCN_BENCH_ENCODINGS)) {
        GcnDecodeContext ctx;
        GcnCodeSlice slice(words.data(), words.data() + words.size());
        GcnInst inst;
        if (ctx.tryDecodeInstruction(slice, inst) != DecodeError::None ||
            inst.length != words.size() * 4) {
            continue;
        }
        if (WalkLength(words.data()) != inst.length) {
            return Failed("the plain walk disagrees with the decoder on an instruction length");
        }
        corpus.insert(corpus.end(), words.begin(), words.end());
        ++corpus_instructions;
    }
    if (corpus_instructions == 0) {
        return Failed("no decodable instruction in " GCN_BENCH_ENCODINGS);
    }
    constexpr std::size_t kTargetWords = 64u << 10;
    const std::size_t copies = (kTargetWords + corpus.size() - 1) / corpus.size();
    std::vector<u32> code;
    code.reserve(copies * corpus.size());
    for (std::size_t i = 0; i < copies; ++i) {
        code.insert(code.end(), corpus.begin(), corpus.end());
    }
    const double instructions = static_cast<double>(copies * corpus_instructions);

    constexpr int kRounds = 31;
    std::vector<double> walk_s, decode_s;
    walk_s.reserve(kRounds);
    decode_s.reserve(kRounds);
    Walk(code);
    Decode(code);
    u64 walk_sum = 0, decode_sum = 0;
    for (int r = 0; r < kRounds; ++r) {
        const bool walk_first = r % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == walk_first) {
                const Pass p = Walk(code);
                walk_s.push_back(p.seconds);
                walk_sum += p.checksum;
            } else {
                const Pass p = Decode(code);
                decode_s.push_back(p.seconds);
                decode_sum += p.checksum;
            }
        }
    }
    const double walk = instructions / Median(walk_s) / 1e6;
    const double decode = instructions / Median(decode_s) / 1e6;
    std::printf("corpus: %zu instructions (%zu bytes) from llvm-mc; stream of %.0f instructions "
                "(%zu bytes)\n",
                corpus_instructions, corpus.size() * 4, instructions, code.size() * 4);
    std::printf("instruction record: %zu bytes; medians of %d interleaved rounds "
                "(checksums %llu %llu)\n",
                sizeof(GcnInst), kRounds, static_cast<unsigned long long>(walk_sum),
                static_cast<unsigned long long>(decode_sum));
    std::printf("encoding+length walk: %8.1f M instructions/s\n", walk);
    std::printf("full decode:          %8.1f M instructions/s\n", decode);
    std::printf("decode / walk: %.2fx (aim: at least 0.5x)\n", decode / walk);
    return 0;
}
