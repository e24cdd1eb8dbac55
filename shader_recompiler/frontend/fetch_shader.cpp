/*
 * Walks the machine code of a fetch subroutine in guest memory, turns it into a list of vertex
 * attributes, and later builds the buffer descriptor of an attribute from user data. Parse picks a
 * step function by encoding, and the steps share one FetchParser: a scalar load records where a
 * descriptor comes from, and a later buffer load looks that record up by register. Parses are
 * cached per thread by code address and reused only while the code there is unchanged. When a
 * snapshot of the same program and stage is installed on the thread, parses and descriptors come
 * from it instead of guest memory.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/decode.h"
#include "port/guest_read.h"

// Owned by the runtime; absent from programs built without it.
extern std::atomic<uint64_t> runtime_disabled_optimizations __attribute__((weak));

namespace Shader::Gcn {
namespace {

constexpr u64 NoParseCache = 2;
constexpr std::size_t MaxCachedParses = 4095;
constexpr u32 NumScalarRegs = 104;

// Opcodes of the shapes a fetch subroutine may contain.
constexpr u32 OpSLoadDwordX4 = 2;
constexpr u32 OpVAddI32 = 0x25;
constexpr u32 OpVMovB32 = 1;
constexpr u32 InlineOneF32 = 242;
constexpr u32 OpSWaitcnt = 0xC;
constexpr u32 OpSSetpcB64 = 0x20;
constexpr u32 OpBufferLoadFormatXyzw = 3;

// Null means no snapshot is installed, and lookups then go to live user data. Being per thread, it
// lets one thread compile from a snapshot while others read current state.
thread_local const FetchShaderSnapshot* compiler_snapshot = nullptr;

// The code words are kept beside the parse because an address alone does not identify a
// subroutine: the guest can place different code at the same address.
struct CachedParse {
    std::vector<u32> code;
    FetchShaderData data;
};

bool CacheDisabled() {
    // The symbol is weak, so its address is null in a program that does not define it, and that
    // test must come before the load.
    return &runtime_disabled_optimizations != nullptr &&
           (runtime_disabled_optimizations.load(std::memory_order_relaxed) & NoParseCache) != 0;
}

// A snapshot belongs to a record of the same program at the same stage; the
// compiling thread builds its own record from those parameters.
bool TakenFor(const FetchShaderSnapshot* snapshot, const Info& info) {
    return snapshot && snapshot->info.pgm_hash == info.pgm_hash &&
           snapshot->info.pgm_base == info.pgm_base && snapshot->info.hw_stage == info.hw_stage;
}

// An index past the end reads as zero, so callers need no bounds check of their own.
u32 UserDword(std::span<const u32> user_data, u32 index) {
    return index < user_data.size() ? user_data[index] : 0;
}

u64 UserQword(std::span<const u32> user_data, u32 index) {
    return u64{UserDword(user_data, index)} | (u64{UserDword(user_data, index + 1)} << 32);
}

// size is in bytes. Parsed sizes are sums of 4 and 8, so the division by 4 drops nothing.
std::vector<u32> ReadCode(u64 address, u32 size) {
    std::vector<u32> code(size / 4);
    PortGuest::Read(code.data(), address, code.size() * 4);
    return code;
}

struct DescriptorSource {
    u8 dword_offset = 0;
    u8 sgpr_base = 0;
};

// The walk over the subroutine: the registers loaded so far and the parse.
struct FetchParser {
    // offset counts bytes from code_address, while the index given to Word counts dwords from the
    // current instruction. sources is indexed by the first scalar register a load writes.
    u64 code_address;
    FetchShaderData data{};
    std::array<DescriptorSource, NumScalarRegs> sources{};
    u32 offset = 0;
    bool done = false;

    u32 Word(u32 index) const {
        u32 word = 0;
        PortGuest::Read(&word, code_address + offset + index * 4, 4);
        return word;
    }
};

u32 Smrd(FetchParser& p, u32 word) {
    ASSERT(((word >> 22) & 0x1F) == OpSLoadDwordX4);
    const u32 sdst = (word >> 15) & 0x7F;
    ASSERT(sdst < NumScalarRegs);
    // The base field counts register pairs, so a field of 1 means the pointer is in s2 and s3. The
    // low eight bits are kept as a dword offset from that pointer, which GetSharp multiplies by 4.
    p.sources[sdst] = {static_cast<u8>(word & 0xFF), static_cast<u8>(((word >> 9) & 0x3F) * 2)};
    return 4;
}

u32 Vop2(FetchParser& p, u32 word) {
    const u32 src0 = word & 0x1FF;
    const u32 vsrc1 = (word >> 9) & 0xFF;
    const u32 vdst = (word >> 17) & 0xFF;
    // The only addition accepted adds one of s0 to s15 to a vector register in place. The register
    // tells which offset it is: v0 for the vertex offset, v3 for the instance offset.
    ASSERT(((word >> 25) & 0x3F) == OpVAddI32 && src0 < 16 && vsrc1 == vdst);
    if (vdst == 0) {
        p.data.vertex_offset_sgpr = static_cast<u8>(src0);
    } else if (vdst == 3) {
        p.data.instance_offset_sgpr = static_cast<u8>(src0);
    } else {
        UNREACHABLE();
    }
    return 4;
}

u32 Vop1(FetchParser&, u32 word) {
    ASSERT(((word >> 9) & 0xFF) == OpVMovB32 && (word & 0x1FF) == InlineOneF32);
    LOG_WARNING("Render.Recompiler", "Fetch shader has V{} = 1.0 which is ignored",
                (word >> 17) & 0xFF);
    return 4;
}

u32 Sopp(FetchParser&, u32 word) {
    ASSERT(((word >> 16) & 0x7F) == OpSWaitcnt);
    return 4;
}

// The load fields shared by MUBUF and MTBUF.
VertexAttribute BufferLoad(const FetchParser& p, u32 word0, u32 word1, u32 op) {
    // The resource field counts groups of four registers, so a field of 2 looks up sources[8], the
    // entry written by a scalar load whose destination was s8.
    const u32 rsrc_reg = ((word1 >> 16) & 0x1F) * 4;
    ASSERT(rsrc_reg < NumScalarRegs);
    const DescriptorSource source = p.sources[rsrc_reg];
    return {static_cast<u8>((word1 >> 8) & 0xFF),
            static_cast<u8>(op + 1),
            source.sgpr_base,
            source.dword_offset,
            static_cast<u8>(word1 & 0xFF),
            static_cast<u8>(word0 & 0xFF),
            0,
            0};
}

u32 Mubuf(FetchParser& p, u32 word) {
    const u32 op = (word >> 18) & 0x7F;
    // Opcodes 0 to 3 load one to four components, which is why BufferLoad stores op + 1.
    // data_format stays 0, so the descriptor keeps its own format.
    ASSERT(op <= OpBufferLoadFormatXyzw);
    p.data.attributes.push_back(BufferLoad(p, word, p.Word(1), op));
    return 8;
}

u32 Mtbuf(FetchParser& p, u32 word) {
    const u32 op = (word >> 16) & 0x7;
    // With bit 2 clear, op is 0 to 3 and gives one to four components, as in Mubuf. The format
    // fields come from the instruction itself and replace those of the descriptor in GetSharp.
    ASSERT((op & 4) == 0);
    VertexAttribute attribute = BufferLoad(p, word, p.Word(1), op);
    attribute.data_format = static_cast<u8>((word >> 19) & 0xF);
    attribute.num_format = static_cast<u8>((word >> 23) & 0x7);
    p.data.attributes.push_back(attribute);
    return 8;
}

u32 Sop1(FetchParser& p, u32 word) {
    ASSERT(((word >> 8) & 0xFF) == OpSSetpcB64);
    // The return still counts its own 4 bytes, so the parsed size covers the final instruction.
    p.done = true;
    return 4;
}

struct EncodingRule {
    InstEncoding encoding;
    u32 (*step)(FetchParser&, u32 word);
};
// Steps check the opcode but not the encoding, so each must be paired with the encoding whose bit
// layout it reads.
constexpr std::array FetchRules{
    EncodingRule{InstEncoding::SMRD, Smrd},   EncodingRule{InstEncoding::VOP2, Vop2},
    EncodingRule{InstEncoding::VOP1, Vop1},   EncodingRule{InstEncoding::SOPP, Sopp},
    EncodingRule{InstEncoding::MUBUF, Mubuf}, EncodingRule{InstEncoding::MTBUF, Mtbuf},
    EncodingRule{InstEncoding::SOP1, Sop1},
};

// Every instruction either advances or stops the process, so the walk ends
// at S_SETPC_B64 or at the first word that does not belong.
FetchShaderData Parse(u64 code_address) {
    FetchParser parser{code_address};
    while (!parser.done) {
        const u32 word = parser.Word(0);
        const InstEncoding encoding = GetInstructionEncoding(word);
        const auto rule =
            std::find_if(FetchRules.begin(), FetchRules.end(),
                         [&](const EncodingRule& r) { return r.encoding == encoding; });
        if (rule == FetchRules.end()) {
            UNREACHABLE_MSG("Unexpected instruction encoding in fetch shader {}",
                            static_cast<u32>(encoding));
        }
        parser.offset += rule->step(parser, word);
    }
    parser.data.size = parser.offset;
    return parser.data;
}

using ParseCache = std::unordered_map<u64, CachedParse>;

} // namespace

bool FetchShaderData::operator==(const FetchShaderData& other) const {
    return attributes.size() == other.attributes.size() &&
           std::equal(attributes.begin(), attributes.end(), other.attributes.begin()) &&
           vertex_offset_sgpr == other.vertex_offset_sgpr &&
           instance_offset_sgpr == other.instance_offset_sgpr;
}

bool FetchShaderData::SharpsUnchanged(const Info& info,
                                      std::span<const AmdGpu::Buffer> descriptors) const {
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = attributes[i].GetSharp(info);
        // The index test comes first so that a shorter descriptor list counts as changed and is
        // not read past its end.
        if (i >= descriptors.size() || std::memcmp(&sharp, &descriptors[i], sizeof(sharp)) != 0) {
            return false;
        }
    }
    return true;
}

u64 GetFetchShaderCode(const Info& info, u32 sgpr) {
    return UserQword(info.CurrentUserData(), sgpr);
}

bool ParseFetchShader(const Info& info, FetchShaderData& data) {
    // The snapshot is tried before the live state, and its answer is final even when it holds no
    // parse; data is then left untouched.
    if (TakenFor(compiler_snapshot, info)) {
        if (compiler_snapshot->data) {
            data = *compiler_snapshot->data;
        }
        return compiler_snapshot->data.has_value();
    }
    if (!info.has_fetch_shader) {
        return false;
    }
    thread_local ParseCache cache;
    const u64 address = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    if (const auto it = cache.find(address); it != cache.end() && !CacheDisabled()) {
        const u32 size = static_cast<u32>(it->second.code.size() * 4);
        // Rereading the code is the validity check: a mismatch falls through to a new parse, which
        // replaces the entry.
        if (ReadCode(address, size) == it->second.code) {
            data = it->second.data;
            return true;
        }
    }
    data = Parse(address);
    // The whole cache is dropped once it holds 4096 entries, before the new one is stored. The
    // iterator found above is not used after this point.
    if (cache.size() > MaxCachedParses) {
        cache.clear();
    }
    cache.insert_or_assign(address, CachedParse{ReadCode(address, data.size), data});
    return true;
}

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    if (TakenFor(compiler_snapshot, info) && compiler_snapshot->data) {
        const auto& attributes = compiler_snapshot->data->attributes;
        // The attribute's position in the snapshot selects its descriptor, as Capture fills sharps
        // in attribute order. Equal attributes resolve to the first match, whose descriptor was
        // built from the same fields.
        const auto it = std::find(attributes.begin(), attributes.end(), *this);
        if (it == attributes.end() ||
            static_cast<std::size_t>(it - attributes.begin()) >= compiler_snapshot->sharps.size()) {
            UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
        }
        return compiler_snapshot->sharps[it - attributes.begin()];
    }
    // The words stay zero when user data is too short to hold the descriptor or the pointer to it.
    std::array<u32, 4> words{};
    const std::span<const u32> user_data = info.CurrentUserData();
    const std::size_t n = user_data.size();
    if (sgpr_base == DescriptorInUserData) {
        if (n >= std::size_t{dword_offset} + 4) {
            std::memcpy(words.data(), user_data.data() + dword_offset, sizeof(words));
        }
    } else if (std::size_t{sgpr_base} + 1 < n) {
        // Only the low 48 bits of the register pair are used as the address.
        const u64 pointer = UserQword(user_data, sgpr_base) & ((u64{1} << 48) - 1);
        PortGuest::Read(words.data(), pointer + 4 * u64{dword_offset}, sizeof(words));
    }
    u64 quad0 = u64{words[0]} | (u64{words[1]} << 32);
    constexpr u64 BaseMask = (u64{1} << 40) - 1;
    // The offset is added to the low 40 bits alone, and a carry out of them is discarded so that
    // it cannot alter the fields above. A base of 0x1000 with inst_offset 16 becomes 0x1010.
    quad0 = (quad0 & ~BaseMask) | ((quad0 + inst_offset) & BaseMask);
    words[0] = static_cast<u32>(quad0);
    words[1] = static_cast<u32>(quad0 >> 32);
    if (data_format != 0) {
        // Clears bits 12 to 18, then puts num_format in bits 12 to 14 and data_format in bits 15
        // to 18. For data_format 4 and num_format 7 the inserted bits are 0x27000.
        words[3] = (words[3] & ~(0x7Fu << 12)) | (u32{data_format} << 15) | (u32{num_format} << 12);
    }
    AmdGpu::Buffer sharp;
    std::memcpy(&sharp, words.data(), sizeof(sharp));
    return sharp;
}

// Old data and sharps are cleared first, so a reused snapshot keeps nothing from an earlier stage.
// A stage without a fetch subroutine leaves data empty, which ParseFetchShader later reports as
// false.
void FetchShaderSnapshot::Capture(const Info& info_) {
    info = info_;
    data.reset();
    FetchShaderData parsed;
    if (ParseFetchShader(info, parsed)) {
        data = parsed;
    }
    sharps.clear();
    if (data) {
        for (const VertexAttribute& attribute : data->attributes) {
            sharps.push_back(attribute.GetSharp(info));
        }
    }
}

// Only the address is stored, so the snapshot must outlive this object. Keeping the previous
// pointer lets scopes nest, provided they end in reverse order on the thread that opened them.
ScopedFetchShaderSnapshot::ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot)
    : previous(compiler_snapshot) {
    compiler_snapshot = &snapshot;
}

ScopedFetchShaderSnapshot::~ScopedFetchShaderSnapshot() {
    compiler_snapshot = previous;
}

} // namespace Shader::Gcn
