#pragma once
// The resource interface of one replay pass read from its SPIR-V: entry
// point, local size and the named bindings of set 0. The modules come from
// disk, so every read stays inside the given words.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Fsr411 {

struct Binding {
    std::uint32_t binding = 0;
    std::uint32_t type = 0; // VkDescriptorType
    std::string name;
};

struct Reflection {
    std::string entry = "main";
    std::array<std::uint32_t, 3> local_size{1, 1, 1};
    std::vector<Binding> bindings;
};

// False with error "malformed SPIR-V" when an instruction has no length or
// runs past the end. The header (five words) is not checked here.
bool Reflect(std::span<const std::uint32_t> words, Reflection& out, std::string& error);

} // namespace Fsr411
