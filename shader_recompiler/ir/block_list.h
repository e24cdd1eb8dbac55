#pragma once
// A list of blocks, without the block's definition.

#include <vector>

namespace Shader::IR {

class Block;

using BlockList = std::vector<Block*>;

} // namespace Shader::IR
