#pragma once
// Small fixture: pools, blocks and an emitter at a block's end.

#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

class IrFixture : public ::testing::Test {
protected:
    Block* NewBlock() { return pools.block_pool.Create(pools.inst_pool); }

    // Opcodes of the block's instructions, in order.
    static std::vector<Opcode> Opcodes(const Block& block) {
        std::vector<Opcode> ops;
        for (const Inst& inst : block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }

    Pools pools;
};

} // namespace Shader::IR::Test
