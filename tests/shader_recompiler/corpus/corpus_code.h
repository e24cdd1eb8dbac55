#pragma once
// The corpus programs' assembled code alone, for users that only place it in
// memory: without the recompiler's headers, which are heavy.

#include <cstdint>
#include <string_view>
#include <vector>

namespace Corpus {

// The assembled words of shaders/<name>.s; aborts the test run when missing.
std::vector<std::uint32_t> LoadCode(std::string_view name);

} // namespace Corpus
