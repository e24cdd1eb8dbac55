#pragma once
// The recompiler's regression corpus: GCN programs of every stage, written as
// llvm-mc assembly under shaders/ and assembled at build time, each with the
// stage and runtime information it is translated with.
//
//   for (const Corpus::Entry& entry : Corpus::Entries()) {
//       Corpus::Case c{entry};
//       Shader::IR::Program program = c.Translate();
//   }

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_recompiler/corpus/corpus_code.h"

namespace Corpus {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

struct Case;

struct Entry {
    std::string_view name; // shaders/<name>.s
    Shader::SwStage sw_stage;
    Shader::HwStage hw_stage;
    // Runtime information, user data and memory beyond the stage's defaults.
    void (*configure)(Case&) = nullptr;
    // What the shader is there to exercise, for people reading failures.
    std::string_view covers = {};
};

// Every entry of the corpus, in a fixed order.
std::span<const Entry> Entries();
const Entry* Find(std::string_view name);
// The names of the assembly files that are not entries themselves (copy
// shaders that geometry entries refer to).
std::span<const std::string_view> SupportFiles();
// Every assembly file's name, from the source folder.
std::vector<std::string> SourceFiles();

// A seeded random branchy program of the given number of blocks, each a
// scalar and a vector add, a compare and s_cbranch_scc1 to a random block
// (forward or backward) or to the final s_endpgm.
std::vector<u32> BranchyProgram(u32 blocks, u32 seed);

// Readable memory below 2^44, where descriptors can point: fetch code,
// resource tables and buffer contents. Bytes are zero until written.
class Arena {
public:
    static constexpr u32 SIZE = 0x10000;
    Arena();
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    u64 Address(u32 offset) const { return base + offset; }
    std::span<u32> Words(u32 offset, u32 count);
    // Copies words to the next free 256-byte-aligned place; its offset.
    u32 Place(std::span<const u32> words);
    // Reserves bytes at the next free 256-byte-aligned place; its offset.
    u32 Reserve(u32 bytes);

private:
    u64 base = 0;
    u32 next = 0;
};

// A buffer over arena bytes; its raw descriptor is in user data at sgpr, or
// in a resource table when sgpr is NO_SGPR.
constexpr u32 NO_SGPR = ~0u;
struct BufferSlot {
    u32 sgpr;
    u32 offset;
    u32 size;
};

// One corpus shader ready to translate; stays where it is built, since the
// information record points into it.
struct Case {
    explicit Case(const Entry& entry);
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    // Runs the whole recompiler; the program lives until the next Translate.
    Shader::IR::Program Translate();

    // For configure functions: a raw 32-bit buffer of size bytes described
    // by the four user-data registers at sgpr.
    void BindBuffer(u32 sgpr, u32 size);
    // A 64-bit address in the user-data pair at sgpr.
    void SetPointer(u32 sgpr, u64 address);

    const Entry& entry;
    std::vector<u32> code;
    std::vector<u32> copy_code;
    std::array<u32, 16> user_data{};
    Arena arena;
    std::vector<BufferSlot> buffers;
    // Workgroups a run dispatches along x; the workgroup id is the SGPR
    // after the user data.
    u32 workgroups = 1;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    Shader::Pools pools;

private:
    // The records as configured; each translation starts from them.
    Shader::Info base_info;
    Shader::RuntimeInfo base_runtime_info;
};

// The descriptor words of a raw 32-bit buffer.
std::array<u32, 4> RawBufferSharp(u64 address, u32 size);

} // namespace Corpus
