// Decode + translate time per instruction over compute programs of scalar
// code (assembled by llvm-mc at build time), beside the decoder alone over
// the same words. Rounds of the two alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

using namespace Shader;
using Clock = std::chrono::steady_clock;

namespace {

// The words of every "; encoding: [0x..,...]" line of llvm-mc's output.
std::vector<u32> LoadWords(const char* path) {
    std::ifstream file(path);
    std::vector<u32> words;
    std::string line;
    while (std::getline(file, line)) {
        const auto marker = line.find("; encoding: [");
        if (marker == std::string::npos) {
            continue;
        }
        std::vector<u32> bytes;
        // The marker text is 13 characters long, so parsing starts at the first byte after the
        // bracket.
        for (std::size_t at = marker + 13; at < line.size() && line[at] != ']';) {
            std::size_t used = 0;
            // Base 16 accepts the 0x prefix, and used reports the characters consumed: 4 for 0x7e.
            // The extra 1 steps over the comma to the next byte.
            bytes.push_back(static_cast<u32>(std::stoul(line.substr(at), &used, 16)));
            at += used + 1;
        }
        // Bytes are joined into little-endian words: 0x01,0x02,0x03,0x04 becomes 0x04030201. An
        // eight-byte encoding yields two words, and a group of fewer than four bytes is dropped.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24);
        }
    }
    return words;
}

std::vector<Gcn::GcnInst> DecodeAll(const std::vector<u32>& code) {
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice(code.data(), code.data() + code.size());
    std::vector<Gcn::GcnInst> insts;
    // An instruction takes at least one word, so the word count is an upper bound and the vector
    // never has to grow while decoding.
    insts.reserve(code.size());
    while (!slice.atEnd()) {
        // Decoding moves the slice past the instruction it read, which is what brings the loop to
        // its end.
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

struct Pass {
    double seconds;
    // Sums the sizes of the results. It is printed at the end, which keeps the measured work from
    // being optimised away.
    std::size_t checksum;
};

Pass DecodeOnly(const std::vector<u32>& program, int copies) {
    const auto t0 = Clock::now();
    std::size_t sum = 0;
    for (int i = 0; i < copies; ++i) {
        sum += DecodeAll(program).size();
    }
    return {std::chrono::duration<double>(Clock::now() - t0).count(), sum};
}

// Each copy is decoded and translated into a block of its own; the pools are
// emptied per round as the driver does per shader.
Pass DecodeAndTranslate(const std::vector<u32>& program, int copies, Pools& pools) {
    Info info;
    info.sw_stage = SwStage::Compute;
    info.hw_stage = HwStage::cs;
    RuntimeInfo runtime_info;
    runtime_info.hw_stage = HwStage::cs;
    const Profile profile;
    const auto t0 = Clock::now();
    // Sits inside the timed span, so clearing the blocks left by the previous call counts as part
    // of translation. No block may be used after the next call begins.
    pools.ReleaseContents();
    std::size_t sum = 0;
    for (int i = 0; i < copies; ++i) {
        // Decodes afresh for every copy, exactly as DecodeOnly does, so the difference between the
        // two times is the cost of translation.
        const auto insts = DecodeAll(program);
        Gcn::Translator translator{info, runtime_info, profile};
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        translator.Translate(block, 0, IR::Condition::True, insts);
        sum += insts.size() + block->size();
    }
    return {std::chrono::duration<double>(Clock::now() - t0).count(), sum};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    const std::vector<u32> program = LoadWords(TRANSLATE_BENCH_ENCODINGS);
    const std::size_t per_program = DecodeAll(program).size();
    // An empty program has nothing to measure, and the per-instruction figures below would divide
    // by zero.
    if (per_program == 0) {
        std::fprintf(stderr, "translate_bench: no instructions in " TRANSLATE_BENCH_ENCODINGS "\n");
        return 1;
    }
    constexpr int COPIES = 200;
    constexpr int ROUNDS = 21;
    Pools pools;
    std::vector<double> decode_s, translate_s;
    // Both passes run once with their results dropped, so caches and pool memory are warm before
    // the first recorded round.
    DecodeOnly(program, COPIES);
    DecodeAndTranslate(program, COPIES, pools);
    std::size_t decode_sum = 0, translate_sum = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const bool decode_first = r % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            // Swaps the order every round. With r = 0, k = 0 decodes and k = 1 translates; with r
            // = 1 the comparison flips and translation goes first. Neither side always gains from
            // running second.
            if ((k == 0) == decode_first) {
                const Pass p = DecodeOnly(program, COPIES);
                decode_s.push_back(p.seconds);
                decode_sum += p.checksum;
            } else {
                const Pass p = DecodeAndTranslate(program, COPIES, pools);
                translate_s.push_back(p.seconds);
                translate_sum += p.checksum;
            }
        }
    }
    // One pass covers every copy: 100 instructions times 200 copies is 20,000, so a median of
    // 0.002 s is 100 ns per instruction.
    const double instructions = double(per_program) * COPIES;
    const double decode_ns = Median(decode_s) / instructions * 1e9;
    const double translate_ns = Median(translate_s) / instructions * 1e9;
    std::printf("corpus: %zu instructions per program, %d programs per round; medians of %d "
                "interleaved rounds (checksums %zu %zu)\n",
                per_program, COPIES, ROUNDS, decode_sum, translate_sum);
    std::printf("decode alone:        %8.1f ns/instruction\n", decode_ns);
    std::printf("decode + translate:  %8.1f ns/instruction\n", translate_ns);
    std::printf("(decode + translate) / decode: %.1fx (aim: at most 40x)\n",
                translate_ns / decode_ns);
    return 0;
}
