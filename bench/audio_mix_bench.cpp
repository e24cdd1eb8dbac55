// Mixing cost of one 256-frame output: 8 stereo 16-bit ports, and one
// 8-channel 16-bit port downmixed to stereo (limiter on), each against a
// plain loop that sums the same samples with their gains into a float mix.
// Figures are medians of interleaved rounds; the ratios are the last lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "runtime/services/audioout.h"

namespace {

constexpr uint32_t kFrames = 256;
constexpr int kRounds = 15;
constexpr int kRepeats = 4000; // outputs per round

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double NanosecondsPerOutput(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i) {
        work();
    }
    const std::chrono::duration<double, std::nano> taken = std::chrono::steady_clock::now() - start;
    return taken.count() / kRepeats;
}

// Keeps the plain loops' results alive.
volatile float sink;

// The limit: every sample times its gain, summed into float outputs.
void PlainSum(const int16_t* in, int channels, int outputs, const float* gains, float* out) {
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            out[f * outputs + ch % outputs] += in[f * channels + ch] * gains[ch];
        }
    }
}

} // namespace

int main() {
    std::mt19937 random{7};
    std::uniform_int_distribution<int> sample(-20000, 20000);
    std::vector<std::vector<int16_t>> stereo(8, std::vector<int16_t>(kFrames * 2));
    for (auto& port : stereo) {
        for (int16_t& s : port) {
            s = static_cast<int16_t>(sample(random));
        }
    }
    std::vector<int16_t> surround(kFrames * 8);
    for (int16_t& s : surround) {
        s = static_cast<int16_t>(sample(random));
    }
    const float gains[8] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};
    audio_mix stereo_mix{2, 2, false, false, false, kFrames, {}};
    audio_mix surround_mix{8, 2, false, false, true, kFrames, {}};
    std::copy(std::begin(gains), std::end(gains), stereo_mix.gains);
    std::copy(std::begin(gains), std::end(gains), surround_mix.gains);

    std::vector<int16_t> staging(kFrames * 8);
    std::vector<float> mix(kFrames * 2);
    auto ports_module = [&] {
        for (const auto& port : stereo) {
            runtime_audio_shape(stereo_mix, port.data(), staging.data());
        }
        sink = staging[5];
    };
    auto ports_plain = [&] {
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (const auto& port : stereo) {
            PlainSum(port.data(), 2, 2, gains, mix.data());
        }
        sink = mix[5];
    };
    auto surround_module = [&] {
        runtime_audio_shape(surround_mix, surround.data(), staging.data());
        sink = staging[5];
    };
    auto surround_plain = [&] {
        std::fill(mix.begin(), mix.end(), 0.0f);
        PlainSum(surround.data(), 8, 2, gains, mix.data());
        sink = mix[5];
    };

    std::vector<double> a, b, c, d;
    for (int round = 0; round < kRounds; ++round) {
        // The side that goes first alternates, so neither always meets cold caches.
        if (round % 2 == 0) {
            a.push_back(NanosecondsPerOutput(ports_module));
            b.push_back(NanosecondsPerOutput(ports_plain));
            c.push_back(NanosecondsPerOutput(surround_module));
            d.push_back(NanosecondsPerOutput(surround_plain));
        } else {
            b.push_back(NanosecondsPerOutput(ports_plain));
            a.push_back(NanosecondsPerOutput(ports_module));
            d.push_back(NanosecondsPerOutput(surround_plain));
            c.push_back(NanosecondsPerOutput(surround_module));
        }
    }
    const double ports = Median(a), ports_limit = Median(b);
    const double one = Median(c), one_limit = Median(d);
    std::printf("8 stereo s16 ports, 256 frames each: mixing %.0f ns per output, plain sum %.0f ns "
                "(one buffer lasts 5,333,333 ns)\n",
                ports, ports_limit);
    std::printf(
        "one 8-channel s16 port to stereo, 256 frames: mixing %.0f ns per output, plain sum "
        "%.0f ns\n",
        one, one_limit);
    std::printf("ratio 8 stereo ports mixing/plain: %.2f (aim <= 2.0)\n", ports / ports_limit);
    std::printf("ratio 8-channel port mixing/plain: %.2f (aim <= 2.0)\n", one / one_limit);
    return 0;
}
