// Information collection: the flat-buffer binding, the direct-memory
// bindings behind their switch, and a few feature flags.

#include <cstdlib>

#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::IR::Test {
namespace {

class Collect : public IrFixture {
protected:
    // The emitter is built from *block, so block must stay declared before ir: members are
    // initialised in declaration order. The constructor body runs after the members exist, which
    // lets program point at info.
    Collect() : block{NewBlock()}, ir{*block} {
        program.blocks.push_back(block);
        program.post_order_blocks.push_back(block);
        program.info = &info;
    }
    void Run() { Optimization::CollectShaderInfoPass(program, profile); }

    Block* block;
    IREmitter ir;
    Program program;
    Info info;
    Profile profile;
};

// One GetUserData and two unflattened ReadConst.
void Build(IREmitter& ir) {
    const U32 lo = ir.GetUserData(static_cast<ScalarReg>(0));
    const U32 hi = ir.GetUserData(static_cast<ScalarReg>(1));
    // The two user data words form the low and high halves of the 64-bit address that both reads
    // share.
    const Value address = ir.CompositeConstruct(lo, hi);
    (void)ir.ReadConst(address, ir.Imm32(0u));
    (void)ir.ReadConst(address, ir.Imm32(1u));
    (void)ir.BitwiseXor(lo, hi);
    // Component 2 of attribute 35 is written, which the pass should record as bit 2 of stores[35].
    ir.SetAttribute(static_cast<Attribute>(35), ir.Imm32(1.0f), 2);
    (void)ir.LaneId();
}

// With the direct-memory switch off: exactly one flat-buffer binding.
TEST_F(Collect, Flags) {
    // The switch is read once per process, so clearing the variable here might come too late; the
    // test steps aside instead.
    if (std::getenv("TARVEX_DIRECT_MEMORY_ACCESS") != nullptr) {
        GTEST_SKIP() << "direct-memory switch set in this environment";
    }
    Build(ir);
    Run();
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_kind, BufferKind::Flatbuf);
    EXPECT_EQ(info.buffers[0].used_types, static_cast<u32>(Type::U32));
    EXPECT_EQ(info.buffers[0].sharp_source, SharpSource::PerDword);
    EXPECT_TRUE(info.has_flatbuf);
    EXPECT_TRUE(info.has_bitwise_xor);
    EXPECT_TRUE(info.uses_lane_id);
    EXPECT_EQ(info.stores[35], 1u << 2);
    EXPECT_FALSE(info.uses_dma);
    // Build emits two constant reads, yet no type is recorded for them while direct memory is off.
    EXPECT_EQ(info.readconst_types, 0u);
}

// The switch is read once per process: it is turned on in a fresh one.
TEST_F(Collect, DirectMemoryBindings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation inside the child would not reach the parent, so the checks are joined
    // into one exit code. The size is tested first, which keeps the indexing in range. Both
    // variables are set before Run because the pass may read them then, and the expected log text
    // is matched against the child's error output.
    EXPECT_EXIT(
        {
            setenv("TARVEX_DIRECT_MEMORY_ACCESS", "1", 1);
            setenv("TARVEX_GPU_LOG", "error", 1);
            Build(ir);
            Run();
            const bool ok =
                info.buffers.size() == 3 && info.buffers[0].buffer_kind == BufferKind::Flatbuf &&
                info.buffers[1].buffer_kind == BufferKind::BdaPagetable &&
                info.buffers[1].used_types == static_cast<u32>(Type::U64) &&
                info.buffers[2].buffer_kind == BufferKind::FaultBuffer &&
                info.buffers[2].is_written && info.uses_dma && info.readconst_types == 0b11;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Enabling DMA for shader 0x0");
}

} // namespace
} // namespace Shader::IR::Test
