/*
 * Turns command-line options and a GCN program into a SPIR-V module, with an IR listing, a
 * disassembly and a validator verdict. ParseOptions fills Options, LoadCode reads the dwords or
 * gets them from an assembler, and PlaceMemory maps files at guest addresses. Translate then fills
 * a Translation with the program and its IR text, and Emit adds the SPIR-V, so Emit needs a
 * Translation that Translate has completed. Functions that can fail return an empty optional or
 * false and leave the reason in error, which means nothing after a success.
 */
#include "tools/shaderprobe/probe.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <spirv-tools/libspirv.hpp>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/signal_dispatch.h"
#include "common/singleton.h"
#include "host/fault.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_dump.h"
#include "shader_recompiler/recompiler.h"

namespace ShaderProbe {

using u64 = std::uint64_t;
using Shader::HwStage;
using Shader::SwStage;

// The limits and defaults named here are kept elsewhere, in the handlers of ValueOptions, in
// Options and in Translate, so a change there has to be repeated in this text.
const char* const USAGE =
    R"(usage: tarvex-shaderprobe [options] FILE
FILE holds GCN machine code (little-endian dwords) or, ending in .s/.asm or
with --asm, llvm-mc text for the bonaire target.
  --stage cs|vs|ps|gs|es|ls|hs|ds   stage of the program (default cs)
  --asm                             FILE is assembly text
  --llvm-mc PATH                    assembler (default: the one found at build time)
  --user-data W0,W1,...             user-data registers s0.. (decimal or 0x hex, at most 16)
  --user-data-file F                user-data registers as raw dwords
  --vgprs N                         VGPRs the program starts with (default 8)
  --workgroup X,Y,Z                 compute workgroup size (default 64,1,1)
  --lds BYTES                       compute shared memory size (default 0)
  --tgid X,Y,Z                      compute workgroup-id registers enabled, 0 or 1 each
  --ls-stride BYTES                 local stage: bytes per vertex for the hull stage
  --subgroup N                      device subgroup size (default: the run's device, else 64)
  --no-ir, --no-spirv               leave out the IR listing or the SPIR-V text
  --run                             run a compute program on the Vulkan device
  --dispatch X,Y,Z                  workgroups of the run (default 1,1,1)
  --buffer N=FILE | N=size:BYTES    contents of guest buffer N (in the order the IR lists them)
  --out N=FILE                      write guest buffer N to FILE after the run
  --memory ADDR=FILE                place FILE's bytes at guest address ADDR (0x hex) before
                                    translation, e.g. resource tables behind user-data pointers
Exit status: 0 valid (and run), 1 the validator rejects the module,
2 bad options or input, 3 the run failed, 23 the recompiler stopped on the
program (its reason is in the GPU log on standard error).
)";

namespace {

struct StageName {
    std::string_view name;
    SwStage sw;
    HwStage hw;
};
// A software stage can run on several hardware stages: vs, es and ls are all vertex programs, and
// ds is a tessellation evaluation program on the hardware vertex stage. Translate needs both
// halves of the pair.
constexpr StageName STAGES[] = {
    {"cs", SwStage::Compute, HwStage::cs},
    {"vs", SwStage::Vertex, HwStage::vs},
    {"ps", SwStage::Fragment, HwStage::fs},
    {"gs", SwStage::Geometry, HwStage::gs},
    {"es", SwStage::Vertex, HwStage::es},
    {"ls", SwStage::Vertex, HwStage::ls},
    {"hs", SwStage::TessellationControl, HwStage::hs},
    {"ds", SwStage::TessellationEval, HwStage::vs},
};

// The result points into the static table and stays valid; an unknown name gives null.
const StageName* FindStage(std::string_view name) {
    for (const StageName& stage : STAGES) {
        if (stage.name == name) {
            return &stage;
        }
    }
    return nullptr;
}

// Accepts a whole decimal or 0x number and nothing else. from_chars does not take the prefix
// itself, so it is cut off first: "0x10" gives 16, while "0x" leaves no digits and fails.
std::optional<u32> ParseU32(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    u32 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // has to be compared too: "12a" would otherwise pass as 12. A value above 4294967295 sets ec.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<u32>> ParseList(std::string_view text) {
    std::vector<u32> values;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma, find gives npos and substr takes all that is left, which is the last
        // value. "1,0x2" gives 1 and 2; "1," fails, because nothing follows the comma.
        const auto value = ParseU32(text.substr(0, comma));
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
        if (comma == std::string_view::npos) {
            return values;
        }
        text.remove_prefix(comma + 1);
    }
}

// For sizes, where a zero in any dimension makes no sense. --tgid takes zeros and therefore goes
// through ParseList directly.
std::optional<std::array<u32, 3>> ParseSize3(std::string_view text) {
    const auto values = ParseList(text);
    if (!values || values->size() != 3 || (*values)[0] == 0 || (*values)[1] == 0 ||
        (*values)[2] == 0) {
        return std::nullopt;
    }
    return std::array<u32, 3>{(*values)[0], (*values)[1], (*values)[2]};
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file gives an empty string, not nullopt; callers that need content check for it.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::vector<u32>> Dwords(const std::string& bytes) {
    // A partial dword is refused rather than cut off: 10 bytes fail, 8 give two words. No bytes at
    // all give an empty list, which LoadCode turns down and --user-data-file accepts.
    if (bytes.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Finds or creates the entry of a guest buffer, so that --buffer 0=A and --out 0=B meet in one
// entry in whichever order they come. The reference holds only until the next call, which may grow
// the vector.
BufferArg& BufferOf(Options& options, u32 index) {
    for (BufferArg& buffer : options.buffers) {
        if (buffer.index == index) {
            return buffer;
        }
    }
    return options.buffers.emplace_back(BufferArg{.index = index});
}

// "N=VALUE" of --buffer and --out.
bool ParseBufferArg(Options& options, std::string_view text, bool out) {
    const std::size_t eq = text.find('=');
    const auto index = ParseU32(text.substr(0, eq));
    // Without "=", eq is npos and must be caught here, before eq + 1 is used to cut out the value.
    // An empty value is refused as well.
    if (eq == std::string_view::npos || !index || eq + 1 == text.size()) {
        return false;
    }
    const std::string_view value = text.substr(eq + 1);
    // "2=size:256" sets size to 256 on buffer 2, and "2=a.bin" sets its in_file. The entry may
    // already exist when a bad size is refused, but ParseOptions then drops the whole Options.
    BufferArg& buffer = BufferOf(options, *index);
    if (out) {
        buffer.out_file = value;
    } else if (value.starts_with("size:")) {
        const auto size = ParseU32(value.substr(5));
        if (!size || *size == 0) {
            return false;
        }
        buffer.size = *size;
    } else {
        buffer.in_file = value;
    }
    return true;
}

// ParseU32 with a 64-bit result, for guest addresses that do not fit in 32 bits.
std::optional<u64> ParseU64(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    u64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "ADDR=FILE" of --memory.
bool ParseMemoryArg(Options& options, std::string_view text) {
    const std::size_t eq = text.find('=');
    const auto address = ParseU64(text.substr(0, eq));
    // Only the start address can be checked here. Whether the end fits depends on the file's size,
    // which PlaceMemory learns when it reads the file.
    if (eq == std::string_view::npos || !address || eq + 1 == text.size() ||
        *address < GUEST_MEMORY_BEGIN || *address >= GUEST_MEMORY_END) {
        return false;
    }
    options.memory.push_back({*address, std::string(text.substr(eq + 1))});
    return true;
}

using Handler = std::function<bool(Options&, const std::string&)>;

// Options that take the next argument as their value. Each handler stores into Options and returns
// whether the value is acceptable; some store a fallback even for a bad one, which does no harm
// because ParseOptions gives up on false. The map is built on the first call.
const std::map<std::string, Handler, std::less<>>& ValueOptions() {
    static const std::map<std::string, Handler, std::less<>> handlers{
        {"--stage",
         [](Options& o, const std::string& v) {
             o.stage = v;
             return FindStage(v) != nullptr;
         }},
        {"--llvm-mc",
         [](Options& o, const std::string& v) {
             o.llvm_mc = v;
             return true;
         }},
        {"--user-data",
         [](Options& o, const std::string& v) {
             auto values = ParseList(v);
             o.user_data = values.value_or(std::vector<u32>{});
             return values && values->size() <= 16;
         }},
        {"--user-data-file",
         [](Options& o, const std::string& v) {
             const auto bytes = ReadFile(v);
             auto words = bytes ? Dwords(*bytes) : std::nullopt;
             o.user_data = words.value_or(std::vector<u32>{});
             return words && words->size() <= 16;
         }},
        {"--vgprs",
         [](Options& o, const std::string& v) {
             const auto n = ParseU32(v);
             o.vgprs = n.value_or(0);
             return n && *n <= 255;
         }},
        {"--workgroup",
         [](Options& o, const std::string& v) {
             const auto size = ParseSize3(v);
             o.workgroup = size.value_or(o.workgroup);
             return size.has_value();
         }},
        {"--lds",
         [](Options& o, const std::string& v) {
             const auto n = ParseU32(v);
             o.lds_bytes = n.value_or(0);
             return n.has_value();
         }},
        {"--tgid",
         [](Options& o, const std::string& v) {
             const auto values = ParseList(v);
             const bool ok = values && values->size() == 3 &&
                             std::ranges::all_of(*values, [](u32 x) { return x <= 1; });
             // Copied only once the count is known to be three, since the copy writes as many
             // elements as the list has.
             if (ok) {
                 std::ranges::copy(*values, o.tgid.begin());
             }
             return ok;
         }},
        {"--ls-stride",
         [](Options& o, const std::string& v) {
             const auto n = ParseU32(v);
             o.ls_stride = n.value_or(0);
             return n.has_value();
         }},
        {"--subgroup",
         [](Options& o, const std::string& v) {
             const auto n = ParseU32(v);
             o.subgroup = n.value_or(0);
             // A power of two has a single bit set, so 64 & 63 is 0 while 48 & 47 is 32. Zero
             // would pass that test and is excluded by itself; in Options it stands for "not
             // given".
             return n && *n != 0 && *n <= 128 && (*n & (*n - 1)) == 0;
         }},
        {"--dispatch",
         [](Options& o, const std::string& v) {
             const auto size = ParseSize3(v);
             o.dispatch = size.value_or(o.dispatch);
             return size.has_value();
         }},
        {"--buffer", [](Options& o, const std::string& v) { return ParseBufferArg(o, v, false); }},
        {"--out", [](Options& o, const std::string& v) { return ParseBufferArg(o, v, true); }},
        {"--memory", [](Options& o, const std::string& v) { return ParseMemoryArg(o, v); }},
    };
    return handlers;
}

// Options without a value. ParseOptions looks here first, so a name in both tables would act as a
// flag.
const std::map<std::string, void (*)(Options&), std::less<>>& FlagOptions() {
    static const std::map<std::string, void (*)(Options&), std::less<>> flags{
        {"--asm", [](Options& o) { o.assembly = true; }},
        {"--run", [](Options& o) { o.run = true; }},
        {"--no-ir", [](Options& o) { o.show_ir = false; }},
        {"--no-spirv", [](Options& o) { o.show_spirv = false; }},
    };
    return flags;
}

// Runs a program and returns its standard output; nullopt when it cannot
// be started or exits with a failure.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    // In the child only standard output is redirected, so the program's error messages still reach
    // the user's terminal.
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, which would otherwise be flushed twice; the nonzero status
        // makes the parent return nullopt.
        _exit(127);
    }
    // The parent has to drop its write end, or read would never see the end of the stream after
    // the child exits.
    close(fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    // Read to the end before waiting: a child that fills the pipe blocks until somebody empties
    // it, and waitpid would then never return.
    while (pid > 0 && (n = read(fds[0], chunk, sizeof(chunk))) > 0) {
        text.append(chunk, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // The pid test comes first because waitpid with -1 would wait for any child. A program ended
    // by a signal counts as failed, too.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

// The .text section of a little-endian ELF64 object (llvm-mc's output, with
// branch targets resolved); nullopt when the object is malformed.
std::optional<std::string> TextSection(const std::string& object) {
    // Reads a field of at most 8 bytes, or gives nullopt when it lies outside the object. The
    // bytes land in the low end of value, which is right on a little-endian host.
    const auto read = [&](std::size_t at, std::size_t size) -> std::optional<u64> {
        if (at + size > object.size()) {
            return std::nullopt;
        }
        u64 value = 0;
        std::memcpy(&value, object.data() + at, size);
        return value;
    };
    // An ELF64 header is 64 bytes long, and a 2 in byte 4 marks the 64-bit class. The magic is
    // split in two literals because the E would otherwise be read as another digit of the hex
    // escape.
    if (object.size() < 64 ||
        object.compare(0, 4,
                       "\x7f"
                       "ELF") != 0 ||
        object[4] != 2) {
        return std::nullopt;
    }
    const auto table = read(0x28, 8), entry_size = read(0x3A, 2), count = read(0x3C, 2),
               names_index = read(0x3E, 2);
    if (!table || !entry_size || !count || !names_index || *entry_size < 64) {
        return std::nullopt;
    }
    // Reads a field of section header i. With the table at 0x200 and 64-byte entries, field 0x18
    // of section 2 is at 0x200 + 0x80 + 0x18 = 0x298.
    const auto section = [&](u64 i, std::size_t field, std::size_t size) {
        return read(*table + i * *entry_size + field, size);
    };
    // The file offset of the section-name strings. If it cannot be read, the loop below does not
    // start and the result is nullopt.
    const auto names = section(*names_index, 0x18, 8);
    for (u64 i = 0; names && i < *count; ++i) {
        const auto name = section(i, 0, 4), offset = section(i, 0x18, 8),
                   size = section(i, 0x20, 8);
        if (!name || !offset || !size || *names + *name >= object.size() ||
            *offset + *size > object.size()) {
            return std::nullopt;
        }
        // The name starts inside the object, as checked above, and the string's own terminator
        // ends the read even if the file lacks one.
        if (std::string_view(object.c_str() + *names + *name) == ".text") {
            return object.substr(*offset, *size);
        }
    }
    return std::nullopt;
}

// llvm-mc's machine code for a source file, through a temporary object.
std::optional<std::string> Assemble(const Options& options, std::string& error) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/tarvex-shaderprobe-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        error = "cannot create a temporary file";
        return std::nullopt;
    }
    // The file only reserves the name; llvm-mc opens it again by path.
    close(fd);
    // The arguments go to the program without a shell, so paths with spaces need no quoting. The
    // machine code arrives through the file, and of Capture's result only success or failure
    // counts.
    const bool ok = Capture({options.llvm_mc, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj",
                             "-o", path, options.input})
                        .has_value();
    const auto object = ok ? ReadFile(path) : std::nullopt;
    // The object is in memory by now, so the file is removed on success and failure alike.
    unlink(path);
    auto text = object ? TextSection(*object) : std::nullopt;
    // Set even when text holds a result; LoadCode's callers look at it only when there is none.
    error = !ok ? options.llvm_mc + " failed" : "unreadable assembler output";
    return text;
}

std::string DumpIr(const Shader::IR::Program& program) {
    Shader::IR::BlockNumbers blocks;
    // All blocks are numbered before any is dumped, so that a dump can name a block further down
    // the list. The number is the block's position: the first gets 0.
    for (const Shader::IR::Block* block : program.blocks) {
        blocks.emplace(block, blocks.size());
    }
    // Shared by all the dump calls below, so that instructions keep one numbering across blocks
    // and the syntax list.
    Shader::IR::InstNumbers insts;
    std::size_t index = 0;
    std::string text;
    for (const Shader::IR::Block* block : program.blocks) {
        text += Shader::IR::DumpBlock(*block, blocks, insts, index);
    }
    text += "syntax list:\n";
    for (const auto& node : program.syntax_list) {
        text += Shader::IR::DumpASLNode(node, blocks, insts, index) + '\n';
    }
    return text;
}

// Two uses in one: with disassemble it returns the listing, or a text saying that this failed;
// without it, the validator's messages, where an empty string is taken as valid.
std::string SpirvMessages(const std::vector<u32>& words, bool disassemble) {
    std::string messages;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    tools.SetMessageConsumer(
        [&messages](spv_message_level_t, const char*, const spv_position_t& at, const char* m) {
            messages += "word " + std::to_string(at.index) + ": " + m + "\n";
        });
    if (disassemble) {
        std::string text;
        const u32 flags =
            SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES;
        return tools.Disassemble(words, &text, flags) ? text : "disassembly failed: " + messages;
    }
    // A rejection without a message must not return an empty string, which would read as valid.
    if (!tools.Validate(words) && messages.empty()) {
        messages = "invalid module (no message)\n";
    }
    return messages;
}

// What the emitted code may rely on: the core features every Vulkan 1.3
// desktop driver has.
Shader::Profile ProbeProfile() {
    // Fixed values, not asked of a device, so the module does not depend on the host's GPU here.
    // Translate adds the subgroup size.
    Shader::Profile profile;
    profile.support_separate_denorm_behavior = true;
    profile.support_separate_rounding_mode = true;
    profile.support_fp16_signed_zero_nan_preserve = true;
    profile.support_fp32_signed_zero_nan_preserve = true;
    profile.support_fp64_signed_zero_nan_preserve = true;
    profile.support_buffer_int64_atomics = true;
    profile.support_shared_int64_atomics = true;
    profile.large_storage_buffer_alignment = true;
    profile.max_shared_memory_size = 65536;
    return profile;
}

} // namespace

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
    Options options;
    options.llvm_mc = TARVEX_DEFAULT_LLVM_MC;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Names must match exactly, so "--stage=cs" is an unexpected argument; the value has to be
        // the next one.
        if (const auto flag = FlagOptions().find(arg); flag != FlagOptions().end()) {
            flag->second(options);
        } else if (const auto option = ValueOptions().find(arg); option != ValueOptions().end()) {
            // The bounds test has to come first, as it guards args[i + 1]. The value is taken as
            // it is, even if it starts with a dash.
            if (i + 1 == args.size() || !option->second(options, args[i + 1])) {
                error = "bad value for " + arg;
                return std::nullopt;
            }
            ++i;
        } else if (arg.starts_with("-") || !options.input.empty()) {
            error = "unexpected argument " + arg;
            return std::nullopt;
        } else {
            options.input = arg;
        }
    }
    if (options.input.empty()) {
        error = "no input file";
        return std::nullopt;
    }
    // Judged after the loop, because FILE may stand anywhere among the options. An explicit --asm
    // stays in force whatever the file is called.
    options.assembly |= options.input.ends_with(".s") || options.input.ends_with(".asm");
    if (options.run && options.stage != "cs") {
        error = "--run needs --stage cs";
        return std::nullopt;
    }
    return options;
}

std::optional<std::vector<u32>> LoadCode(const Options& options, std::string& error) {
    std::optional<std::string> bytes;
    if (options.assembly) {
        bytes = Assemble(options, error);
    } else {
        bytes = ReadFile(options.input);
        // Written before the result is known; it only counts if the read failed.
        error = "cannot read " + options.input;
    }
    auto words = bytes ? Dwords(*bytes) : std::nullopt;
    // Only replaces the message when bytes were read, so a failure reported by Assemble is kept.
    if (bytes && !words) {
        error = "the code is not a whole number of dwords";
    } else if (words && words->empty()) {
        error = "no code in " + options.input;
        words.reset();
    }
    return words;
}

bool PlaceMemory(const Options& options, std::string& error) {
    for (const MemoryArg& range : options.memory) {
        const auto bytes = ReadFile(range.file);
        if (!bytes) {
            error = "cannot read " + range.file;
            return false;
        }
        const u64 page = u64(sysconf(_SC_PAGESIZE));
        // mmap works on whole pages, so the range is widened to page borders. With 4 KiB pages,
        // 0x1000 bytes at 0x200000010 give first 0x200000000 and end 0x200002000, two pages. A
        // second range that touches one of these pages is refused as in use.
        const u64 first = range.address & ~(page - 1);
        const u64 end = (range.address + bytes->size() + page - 1) & ~(page - 1);
        if (bytes->empty() || end > GUEST_MEMORY_END) {
            error = fmt::format("{} does not fit at {:#x}", range.file, range.address);
            return false;
        }
        // Never over memory in use: the kernel refuses an occupied range.
        void* const at = mmap(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
        // elsewhere, so the result is compared and a stray mapping removed.
        if (at == MAP_FAILED || at != reinterpret_cast<void*>(first)) {
            if (at != MAP_FAILED) {
                munmap(at, end - first);
            }
            error = fmt::format("guest memory at {:#x} for {} is in use", first, range.file);
            return false;
        }
        // Copied to the exact address, not the start of the page; the rest of the pages reads as
        // zero. The mapping stays for translation and the run.
        std::memcpy(reinterpret_cast<void*>(range.address), bytes->data(), bytes->size());
    }
    return true;
}

namespace {

// Hands plain access faults to SignalDispatch, whose answer says whether the fault was dealt with.
// False leaves the fault to others.
bool ForwardAccessFault(Host::FaultRecord& fault) {
    if (fault.kind != Host::FaultKind::Access || fault.nested) {
        return false;
    }
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
        fault.context, reinterpret_cast<void*>(fault.address));
}

} // namespace

void ForwardFaults() {
    static std::once_flag once;
    // The handlers serve the whole process and must be added once, however often this is called.
    // The alternate stack belongs to a thread, so it is ensured on each call, outside the once
    // block.
    std::call_once(once, [] {
        Host::InstallFaultHandler();
        Host::AddFaultHandler(&ForwardAccessFault);
    });
    Host::EnsureAltStack();
}

bool Translate(const Options& options, const std::vector<u32>& code, Translation& t,
               std::string& error) {
    // Looked up again, since Options need not come from ParseOptions.
    const StageName* stage = FindStage(options.stage);
    if (!stage) {
        error = "unknown stage " + options.stage;
        return false;
    }
    t.info.sw_stage = stage->sw;
    t.info.hw_stage = stage->hw;
    t.info.user_data = options.user_data;
    t.info.RefreshFlatBuf();
    t.runtime_info.sw_stage = stage->sw;
    t.runtime_info.hw_stage = stage->hw;
    // The count follows the values given: --user-data 1,2 enables two registers.
    t.runtime_info.SetNumUserData(u32(options.user_data.size()));
    t.runtime_info.SetNumAllocatedVgprs(options.vgprs);
    // The stage records share their storage: only the stage's own is set.
    if (stage->hw == HwStage::cs) {
        auto& cs = t.runtime_info.hw.cs_info;
        cs.workgroup_size = options.workgroup;
        cs.shared_memory_size = options.lds_bytes;
        std::ranges::transform(options.tgid, cs.tgid_enable.begin(),
                               [](u32 on) { return std::uint8_t(on); });
    } else if (stage->hw == HwStage::ls) {
        t.runtime_info.hw.ls_info.value = options.ls_stride;
    }
    t.profile = ProbeProfile();
    // Zero means no size was chosen. For a run, the caller has already put in the device's size.
    t.profile.subgroup_size = options.subgroup ? options.subgroup : 64;
    t.program = Shader::TranslateProgram(code, t.pools, t.info, t.runtime_info, t.profile);
    // Dumped here, before Emit sees the program, so the listing is there even if emission stops
    // the process.
    t.ir = DumpIr(t.program);
    return true;
}

void Emit(Translation& t) {
    Shader::Backend::Bindings bindings;
    t.spirv = Shader::Backend::SPIRV::EmitSPIRV(t.profile, t.runtime_info, t.program, bindings);
    // Made for an invalid module as well, so that the listing can be read next to the verdict.
    t.disassembly = SpirvMessages(t.spirv, true);
    t.verdict = SpirvMessages(t.spirv, false);
}

} // namespace ShaderProbe
