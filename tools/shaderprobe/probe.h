#pragma once
// The shader probe: one GCN program (machine code or llvm-mc text) through
// the whole recompiler, with the IR, the SPIR-V text and the validator's
// verdict, and for compute programs a run on the Vulkan device.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace ShaderProbe {

using u32 = std::uint32_t;

// A storage buffer of the run: the contents come from a file or are zeros
// of a given size; the contents after the run go to out_file when named.
struct BufferArg {
    u32 index = 0;
    std::string in_file;
    u32 size = 0;
    std::string out_file;
};

// Bytes placed at a guest address before translation, where the program's
// resource tables are read (tables behind user-data pointers).
struct MemoryArg {
    std::uint64_t address = 0;
    std::string file;
};

struct Options {
    std::string input;
    bool assembly = false;
    std::string llvm_mc;
    std::string stage = "cs";
    std::vector<u32> user_data;
    u32 vgprs = 8;
    std::array<u32, 3> workgroup{64, 1, 1};
    u32 lds_bytes = 0;
    std::array<u32, 3> tgid{0, 0, 0};
    u32 ls_stride = 0;
    u32 subgroup = 0; // 0: the run's device, or the console's 64 without a run
    bool run = false;
    std::array<u32, 3> dispatch{1, 1, 1};
    std::vector<BufferArg> buffers;
    std::vector<MemoryArg> memory;
    bool show_ir = true;
    bool show_spirv = true;
};

// The options of a command line (without the program name); nullopt with
// error set when they are malformed.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const USAGE;

// The program's dwords: the file itself, or llvm-mc's encoding of it.
std::optional<std::vector<u32>> LoadCode(const Options& options, std::string& error);

// Guest addresses the probe may place bytes at: the guest's address range.
inline constexpr std::uint64_t GUEST_MEMORY_BEGIN = 0x10'0000'0000ull;
inline constexpr std::uint64_t GUEST_MEMORY_END = 0xFC'0000'0000ull;

// Maps the pages of every --memory range (they must be free) and copies the
// file's bytes there; false with error set when a file is unreadable or a
// range lies outside the guest's or on memory already in use.
bool PlaceMemory(const Options& options, std::string& error);

// Faults go to the handlers the program registers (the resource-table
// walkers read an unreadable table as empty), as in the main program.
void ForwardFaults();

// The subgroup size of the device a run would use; nullopt with error set
// when there is none.
std::optional<u32> DeviceSubgroupSize(std::string& error);

struct Translation {
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    Shader::Pools pools;
    Shader::IR::Program program;
    std::string ir;
    std::vector<u32> spirv;
    std::string disassembly;
    std::string verdict; // empty when the module is valid
};

// Runs the recompiler into t and lists the IR; false with error set for an
// unknown stage. Translation records point into each other, so t stays put.
bool Translate(const Options& options, const std::vector<u32>& code, Translation& t,
               std::string& error);
// Emits the module of a translated program, disassembles and validates it.
void Emit(Translation& t);

// Runs the compute module with the buffers of the options; writes the
// requested buffers back. Returns an empty string on success, otherwise
// what went wrong. log receives one line per buffer.
std::string RunCompute(const Options& options, const Translation& translation, std::string& log);

} // namespace ShaderProbe
