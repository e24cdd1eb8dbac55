#pragma once
// Mutated SPIR-V modules for fuzzing the reflection passes: a copy of a valid
// module, sometimes cut short, in an allocation of exactly its size (a read
// past it trips AddressSanitizer), with one to four words changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>

namespace TestSupport {

// words receives the module's length. small(word) gives the value of the
// fourth kind of mutation (small ids, bindings, name bytes).
template <typename Small>
std::unique_ptr<std::uint32_t[]> MutatedModule(std::span<const std::uint32_t> base,
                                               std::mt19937& rng, std::size_t& words, Small small) {
    words = base.size();
    if (rng() % 4 == 0) {
        words = rng() % (base.size() + 1);
    }
    auto module = std::make_unique<std::uint32_t[]>(words);
    std::copy_n(base.begin(), std::min(words, base.size()), module.get());
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations && words > 0; ++m) {
        std::uint32_t& w = module[rng() % words];
        switch (rng() % 4) {
        case 0:
            w ^= 1u << (rng() % 32);
            break;
        case 1:
            w = rng();
            break;
        case 2:
            w = (w & 0xffff) | ((rng() % 64) << 16); // instruction length
            break;
        default:
            w = small(w);
            break;
        }
    }
    return module;
}

} // namespace TestSupport
