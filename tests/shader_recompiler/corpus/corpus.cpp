/*
 * Builds translatable test cases from pre-assembled GCN shaders. A static table pairs each
 * shader's name with its stages and a configure function. Constructing a Case loads the binary of
 * that name, fills in stage defaults, then runs the configure function, which reserves memory in
 * the case's Arena and writes descriptors and pointers into the sixteen user-data registers. The
 * records are snapshotted after that, and each Translate starts again from the snapshot. Any setup
 * error, such as a missing binary or a full arena, prints a message and aborts, so callers get no
 * error codes.
 */
#include "corpus.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace Corpus {

using Shader::HwStage;
using Shader::SwStage;

namespace {

// Arenas are placed from here on, one slot per live arena.
constexpr u64 ARENA_FIRST = 0x7400000000;
// With 64 KiB per arena the slots span 256 MiB, from 0x7400000000 up to 0x7410000000. Every
// address therefore stays below 2^40 and has 0x74 as its high word, which fits the masks used when
// descriptors are built.
constexpr u64 ARENA_SLOTS = 4096;

// Render targets: 8_8_8_8 unorm, exported as four floats or as four
// halves; depth exported as one float in the first component.
constexpr u64 COLOR_RGBA8_UNORM = 10;
constexpr u32 EXPORT_R32 = 1, EXPORT_FP16 = 4, EXPORT_ABGR32 = 9;

// Descriptor word 3 of a raw buffer: x, y, z, w selects, 32-bit uint data.
constexpr u32 RAW_DST_SEL = 4 | (5 << 3) | (6 << 6) | (7 << 9);
constexpr u32 NUM_FORMAT_UINT = 4;
constexpr u32 DATA_FORMAT_32 = 4;

// Never returns, so callers carry on after a failed check without an else branch.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "corpus: %s\n", message.c_str());
    std::abort();
}

// 64-bit FNV-1a. The result depends on the name alone, so an entry keeps the same program hash
// from run to run. The cast to u8 keeps a negative char from being sign-extended into the upper
// hash bits.
u64 HashName(std::string_view name) {
    u64 hash = 0xcbf29ce484222325ull;
    for (const char c : name) {
        hash = (hash ^ u8(c)) * 0x100000001b3ull;
    }
    return hash;
}

// Stage defaults ---------------------------------------------------------

void ComputeDefaults(Case& c, u32 lds_bytes = 0) {
    auto& cs = c.runtime_info.hw.cs_info;
    // One workgroup is 64 threads, exactly one wave at the subgroup size of 64 that Case sets.
    cs.workgroup_size = {64, 1, 1};
    cs.tgid_enable = {1, 0, 0};
    cs.shared_memory_size = lds_bytes;
}

// Input buffer in s[0:3], output buffer in s[4:7].
void ComputeInOut(Case& c) {
    ComputeDefaults(c);
    // The order of binding is also the order in c.buffers: index 0 is the input, index 1 the
    // output. ComputeNestedTables keeps the same order.
    c.BindBuffer(0, 4096);
    c.BindBuffer(4, 4096);
}

// Input and output as above, dispatched as two workgroups.
void ComputeTwoGroups(Case& c) {
    ComputeInOut(c);
    c.workgroups = 2;
}

void ComputeLds(Case& c) {
    // 1024 bytes of shared memory give each of the 64 threads four dwords.
    ComputeDefaults(c, 1024);
    c.BindBuffer(0, 4096);
    c.BindBuffer(4, 4096);
}

// s[0:1] points at a table: input V# at 0, a pointer at 16 to a second
// table that holds the output V#.
void ComputeNestedTables(Case& c) {
    ComputeDefaults(c);
    const u32 in = c.arena.Reserve(4096);
    const u32 out = c.arena.Reserve(4096);
    // The tables are built from the inside out: the output descriptor must be placed first,
    // because the outer table holds its address.
    const auto out_sharp = RawBufferSharp(c.arena.Address(out), 4096);
    const u64 inner = c.arena.Address(c.arena.Place(out_sharp));
    std::array<u32, 6> outer{};
    std::ranges::copy(RawBufferSharp(c.arena.Address(in), 4096), outer.begin());
    // Dwords 4 and 5 are bytes 16 to 23 of the table, the low half of the pointer first.
    outer[4] = u32(inner);
    outer[5] = u32(inner >> 32);
    c.SetPointer(0, c.arena.Address(c.arena.Place(outer)));
    // No user-data register describes these buffers directly, but they are still listed so that
    // their contents can be found by arena offset.
    c.buffers.push_back({NO_SGPR, in, 4096});
    c.buffers.push_back({NO_SGPR, out, 4096});
}

// Input and output, and constants in s[8:11].
void ComputeWithConstants(Case& c) {
    ComputeInOut(c);
    c.BindBuffer(8, 256);
    // back() is the constant buffer bound just above. Its first dword becomes 100 and the rest
    // stay zero.
    c.arena.Words(c.buffers.back().offset, 1)[0] = 100;
}

// The fetch subroutine's address in s[0:1], its descriptor table in
// s[2:3] with the vertex buffer's V# at dword 4, constants in s[12:15].
void VertexWithFetch(Case& c) {
    const std::vector<u32> fetch = LoadCode("fetch_xyzw");
    c.SetPointer(0, c.arena.Address(c.arena.Place(fetch)));
    const u32 vertices = c.arena.Reserve(1024);
    // Eight dwords, of which the first four stay zero; the descriptor goes into the last four, at
    // byte 16.
    std::array<u32, 8> table{};
    auto sharp = RawBufferSharp(c.arena.Address(vertices), 1024);
    // The stride starts at bit 16 of word 1, above the address bits, so OR is enough:
    // RawBufferSharp leaves those bits zero. Sixteen bytes hold one vertex of four 32-bit floats,
    // and the 1024 bytes hold 64 vertices.
    sharp[1] |= 16 << 16;                     // stride
    // The mask keeps the four component selects and clears the uint and 32-bit formats that
    // RawBufferSharp put in bits 12 and up. Without it the old and new format bits would mix.
    sharp[3] = (sharp[3] & 0xFFF) | (7 << 12) // float
               | (14 << 15);                  // 32_32_32_32
    std::ranges::copy(sharp, table.begin() + 4);
    c.SetPointer(2, c.arena.Address(c.arena.Place(table)));
    c.buffers.push_back({NO_SGPR, vertices, 1024});
    c.BindBuffer(12, 256);
    c.runtime_info.hw.vs_info.num_outputs = 1;
}

// Perspective-centre barycentrics in v0 and v1, two inputs, one target.
void PixelTwoInputs(Case& c) {
    auto& fs = c.runtime_info.hw.fs_info;
    fs.ps_input_ena = 1u << 1;
    fs.ps_input_addr = 1u << 1;
    fs.num_inputs = 2;
    fs.inputs = {0, 1};
    // Every target gets the same format, so shaders that write more than one need no extra setup.
    // Stage functions that want another format replace single entries after this call.
    for (Shader::ColorTargetFormat& target : fs.color_buffers) {
        // The number format sits in the low bits and the export format from bit 13: 10 | 9 << 13 =
        // 0x1200A.
        target =
            Shader::ColorTargetFormat::FromPacked(COLOR_RGBA8_UNORM | u64{EXPORT_ABGR32} << 13);
    }
}

void ExportStage(Case& c) {
    c.runtime_info.hw.es_info.value = 6;
}

void GeometryWithCopy(Case& c) {
    // The words are kept in the case, so they last as long as the runtime information that is
    // given them.
    c.copy_code = LoadCode("copy_two_params");
    auto& gs = c.runtime_info.hw.gs_info;
    gs.copy_shader_code = c.copy_code;
    gs.max_output_vertices = 4;
    gs.vertex_item_size = 4;
    gs.num_invocations = 1;
    gs.input_primitive = 4; // triangle list: vertex offsets in v0, v1, v3
    gs.out_primitives = {2, 0, 0, 0};
}

// The tessellation constants in memory, their V# in user data 8..11; the
// hull and domain stages read them through it.
void TessConstants(Case& c) {
    constexpr std::array<u32, 9> CONSTANTS{32, 32, 0, 0x100, 0, 0x200, 0, 0, 0};
    const u64 address = c.arena.Address(c.arena.Place(CONSTANTS));
    c.user_data[8] = u32(address);
    c.user_data[9] = u32(address >> 32) & 0xFF;
    // With a stride of zero the size counts bytes: nine dwords make 36. Word 11 keeps its initial
    // zero. This buffer is not added to c.buffers.
    c.user_data[10] = sizeof(CONSTANTS);
}

void HullStage(Case& c) {
    TessConstants(c);
    c.runtime_info.sw.tc_info.output_cp_count = 4;
    c.runtime_info.sw.tc_info.tess_type = 2;
}

// The hull stage reads 32 bytes per vertex, as the draw would set them.
void LocalStage(Case& c) {
    c.runtime_info.hw.ls_info.value = 32;
}

void DomainStage(Case& c) {
    TessConstants(c);
}

// A 64x32 RGBA8 image in arena memory.
std::array<u32, 8> ImageSharp(u64 address) {
    constexpr u32 TYPE_2D = 9, DFMT_8_8_8_8 = 10, WIDTH = 64, HEIGHT = 32;
    // The address is stored in units of 256 bytes, so the image must start on a 256-byte boundary,
    // which Arena::Reserve provides. Extents are stored minus one: 64x32 gives 63 | 31 << 14 =
    // 0x7C03F.
    return {u32(address >> 8),
            u32(address >> 40) | DFMT_8_8_8_8 << 20,
            (WIDTH - 1) | (HEIGHT - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | TYPE_2D << 28,
            0,
            0,
            0,
            0};
}

// T# in s[first:first+7] over a fresh image.
void BindImage(Case& c, u32 first) {
    // 8192 bytes, matching the extent and the four-byte texels that ImageSharp describes; the two
    // must change together.
    const u32 bytes = 64 * 32 * 4;
    const u32 offset = c.arena.Reserve(bytes);
    // Eight registers are written, so first can be at most 8 in the sixteen-word user data. The
    // image is not listed in c.buffers.
    std::ranges::copy(ImageSharp(c.arena.Address(offset)), c.user_data.begin() + first);
}

// Two inputs, the texture's T# in s[4:11], a linear S# in s[12:15].
void PixelTextured(Case& c) {
    PixelTwoInputs(c);
    BindImage(c, 4);
    // The image fills words 4 to 11, so the sampler starts right behind it. Words 13 and 15 keep
    // their initial zero.
    c.user_data[12] = 0;
    c.user_data[14] = 0x00100000; // bilinear magnification
}

void PixelTexturedHalves(Case& c) {
    PixelTextured(c);
    // Only target 0 changes to half-float export. This must follow PixelTextured, which sets every
    // target to four floats.
    c.runtime_info.hw.fs_info.color_buffers[0] =
        Shader::ColorTargetFormat::FromPacked(COLOR_RGBA8_UNORM | u64{EXPORT_FP16} << 13);
}

void PixelWithDepth(Case& c) {
    PixelTwoInputs(c);
    c.runtime_info.hw.fs_info.flags |= EXPORT_R32 | 1u << 12;
}

void PixelThreeInputs(Case& c) {
    PixelTwoInputs(c);
    // Extends the two inputs set just above; PixelTwoInputs assigns the whole input list, so
    // calling it later would undo this.
    c.runtime_info.hw.fs_info.num_inputs = 3;
    c.runtime_info.hw.fs_info.inputs[2] = 2;
}

void ComputeImage(Case& c) {
    ComputeInOut(c);
    // The buffers use s[0:7] and the image s[8:15], which fills the user data completely.
    BindImage(c, 8);
}

void VertexFourParams(Case& c) {
    VertexWithFetch(c);
    // Overrides the single output that VertexWithFetch sets, so it has to come after that call.
    c.runtime_info.hw.vs_info.num_outputs = 4;
}

void VertexThreeParams(Case& c) {
    c.runtime_info.hw.vs_info.num_outputs = 3;
}

} // namespace

// The manifest -------------------------------------------------------------

namespace {

// A name selects the assembly source, the binary to load and the program hash, so it must be
// unique and match its file. The manifest test compares these names plus SUPPORT_FILES with the
// source folder. Shaders that use shared memory need a configure function that gives it a size,
// such as ComputeLds.
constexpr Entry ENTRIES[] = {
    {"cs_copy", SwStage::Compute, HwStage::cs, ComputeInOut, "buffer load/store by thread id"},
    {"cs_lds_reduce", SwStage::Compute, HwStage::cs, ComputeLds,
     "shared memory, barriers, tree reduction"},
    {"cs_atomics", SwStage::Compute, HwStage::cs, ComputeLds,
     "buffer and shared-memory atomics under a divergent mask"},
    {"cs_srt_nested", SwStage::Compute, HwStage::cs, ComputeNestedTables,
     "descriptors behind two levels of resource tables"},
    {"cs_loop_break", SwStage::Compute, HwStage::cs, ComputeWithConstants,
     "divergent loop with an early exit, constant-buffer limit"},
    {"vs_fetch", SwStage::Vertex, HwStage::vs, VertexWithFetch,
     "fetch subroutine, matrix transform, position and parameter exports"},
    {"ps_interp_export", SwStage::Fragment, HwStage::fs, PixelTwoInputs,
     "parameter interpolation, flat read, colour export"},
    {"es_ring", SwStage::Vertex, HwStage::es, ExportStage, "export-ring stores"},
    {"gs_emit", SwStage::Geometry, HwStage::gs, GeometryWithCopy,
     "export-ring reads, geometry-ring stores, emitted vertices"},
    {"cs_alu_2000", SwStage::Compute, HwStage::cs, ComputeInOut,
     "About two thousand instructions of mixed arithmetic"},
    {"cs_alu_long_f32", SwStage::Compute, HwStage::cs, ComputeInOut,
     "A long run of float arithmetic, like a lighting loop unrolled by the compiler"},
    {"cs_alu_long_int", SwStage::Compute, HwStage::cs, ComputeInOut,
     "A long run of integer and bit arithmetic, like a hash"},
    {"cs_buffer_x4", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Four-dword buffer loads and stores"},
    {"cs_cmp_select", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Comparisons feeding selects and min/max chains"},
    {"cs_if_else", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Divergent if/else with both arms writing the result"},
    {"cs_lane_ops", SwStage::Compute, HwStage::cs, ComputeInOut, "Lane reads, writes and ballots"},
    {"cs_first_lane_exec", SwStage::Compute, HwStage::cs, ComputeTwoGroups,
     "first-lane reads under EXEC narrowed by compares, without control flow of their own"},
    {"cs_read_lane_loop", SwStage::Compute, HwStage::cs, ComputeTwoGroups,
     "lane reads by an SGPR lane number in a uniform loop"},
    {"cs_lds_x2", SwStage::Compute, HwStage::cs, ComputeLds,
     "Two-address shared-memory reads and writes"},
    {"cs_loop_nested", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Nested loops, the inner one divergent"},
    {"cs_mul_hi", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Wide integer multiplies and 24-bit multiply-adds"},
    {"cs_nested_if", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Nested divergent branches with a join"},
    {"cs_pack_convert", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Half-precision packing and integer conversions"},
    {"cs_scalar_bits", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Scalar bit operations and 64-bit scalar arithmetic"},
    {"cs_scalar_loads", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Scalar buffer loads of constants indexed by the workgroup"},
    {"cs_scalar_loop", SwStage::Compute, HwStage::cs, ComputeInOut,
     "A uniform counted loop on scalar registers"},
    {"cs_trans", SwStage::Compute, HwStage::cs, ComputeInOut,
     "Transcendental and rounding instructions"},
    {"cs_f64", SwStage::Compute, HwStage::cs, ComputeInOut,
     "double precision, lowered on devices without it"},
    {"cs_branchy_long", SwStage::Compute, HwStage::cs, ComputeInOut,
     "forty short divergent branches in a row"},
    {"cs_lds_atomics_loop", SwStage::Compute, HwStage::cs, ComputeLds,
     "shared-memory atomics with returns and compare-store in a loop"},
    {"ps_branchy", SwStage::Fragment, HwStage::fs, PixelTwoInputs,
     "two shading paths chosen per pixel"},
    {"vs_fetch_params", SwStage::Vertex, HwStage::vs, VertexFourParams,
     "fetch, four parameter exports"},
    {"cs_image_rw", SwStage::Compute, HwStage::cs, ComputeImage, "storage image load and store"},
    {"vs_passthrough", SwStage::Vertex, HwStage::vs, VertexThreeParams,
     "vertex-index arithmetic, several parameter exports"},
    {"vs_skinning_long", SwStage::Vertex, HwStage::vs, VertexWithFetch,
     "fetch, four constant-buffer matrices, long unrolled blend"},
    {"ps_texture", SwStage::Fragment, HwStage::fs, PixelTextured, "sampled texture"},
    {"ps_lit_long", SwStage::Fragment, HwStage::fs, PixelTexturedHalves,
     "two samples, long lighting run, compressed export"},
    {"ps_discard", SwStage::Fragment, HwStage::fs, PixelWithDepth,
     "alpha test with kill, depth export"},
    {"ps_two_targets", SwStage::Fragment, HwStage::fs, PixelThreeInputs,
     "two colour targets, flat input"},
    {"es_ring_long", SwStage::Vertex, HwStage::es, ExportStage, "repeated export-ring stores"},
    {"gs_emit_loop", SwStage::Geometry, HwStage::gs, GeometryWithCopy,
     "emits in a uniform loop, cut"},
    {"hs_factors", SwStage::TessellationControl, HwStage::hs, HullStage,
     "tessellation constants, control-point move, factor store"},
    {"ds_eval", SwStage::TessellationEval, HwStage::vs, DomainStage,
     "patch constant and control-point reads, position export"},
    {"ls_write", SwStage::Vertex, HwStage::ls, LocalStage, "local-stage shared-memory writes"},
};

// Loaded by GeometryWithCopy and VertexWithFetch rather than translated as cases of their own.
constexpr std::string_view SUPPORT_FILES[] = {"copy_two_params", "fetch_xyzw"};

} // namespace

std::span<const Entry> Entries() {
    return ENTRIES;
}

const Entry* Find(std::string_view name) {
    // A linear search by exact name. The pointer refers to the static table and stays valid for
    // the whole run; an unknown name gives null.
    const auto it = std::ranges::find(ENTRIES, name, &Entry::name);
    return it == std::end(ENTRIES) ? nullptr : &*it;
}

std::span<const std::string_view> SupportFiles() {
    return SUPPORT_FILES;
}

std::vector<std::string> SourceFiles() {
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(TARVEX_CORPUS_SRC_DIR)) {
        if (file.path().extension() == ".s") {
            names.push_back(file.path().stem().string());
        }
    }
    // Directory iteration has no specified order, and the manifest test compares this list with a
    // sorted one.
    std::ranges::sort(names);
    return names;
}

std::vector<u32> LoadCode(std::string_view name) {
    const std::string path = std::string(TARVEX_CORPUS_BIN_DIR) + "/" + std::string(name) + ".bin";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail("no assembled shader at " + path);
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // GCN code is made of 32-bit words, so an empty file or a length such as 10 bytes points to a
    // broken assembly step.
    if (bytes.empty() || bytes.size() % 4 != 0) {
        Fail("assembled shader " + path + " is not whole dwords");
    }
    std::vector<u32> words(bytes.size() / 4);
    // Copying the bytes avoids reading u32 values through a char pointer, and keeps the file's
    // byte order as it is.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Arena --------------------------------------------------------------------

Arena::Arena() {
    // Shared by all arenas in the process and atomic, so arenas built on different threads try
    // different slots.
    static std::atomic<u64> next_slot{0};
    for (u64 tries = 0; tries < ARENA_SLOTS; ++tries) {
        // Slot 5 gives 0x7400050000. After slot 4095 the count wraps to 0, so slots released by
        // destroyed arenas are used again.
        const u64 hint = ARENA_FIRST + (next_slot++ % ARENA_SLOTS) * SIZE;
        // MAP_FIXED_NOREPLACE makes the call fail with EEXIST where something is already mapped,
        // whereas plain MAP_FIXED would silently replace a live arena. Anonymous pages start as
        // zeros, which the descriptor tables rely on for the words they leave unset.
        void* p = mmap(reinterpret_cast<void*>(hint), SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != MAP_FAILED) {
            base = reinterpret_cast<u64>(p);
            return;
        }
        // EEXIST only means that this slot is taken and the next is worth trying. Other errors
        // would not go away with another address.
        if (errno != EEXIST) {
            break;
        }
    }
    Fail("no room for a descriptor arena");
}

// Every address and span taken from the arena becomes invalid here, including the pointers held in
// descriptors.
Arena::~Arena() {
    munmap(reinterpret_cast<void*>(base), SIZE);
}

std::span<u32> Arena::Words(u32 offset, u32 count) {
    // The sum is done in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // pass the check.
    if (offset % 4 != 0 || u64{offset} + u64{count} * 4 > SIZE) {
        Fail("arena access out of range");
    }
    return {reinterpret_cast<u32*>(base + offset), count};
}

u32 Arena::Reserve(u32 bytes) {
    const u32 offset = next;
    // Space is handed out in ascending order and is not given back before the arena is destroyed.
    // A request that exactly reaches the end still fits.
    if (u64{offset} + bytes > SIZE) {
        Fail("arena full");
    }
    // Rounds the next start up to a multiple of 256: 36 bytes at offset 0 give (36 + 255) & ~255 =
    // 256. ImageSharp depends on this alignment.
    next = (offset + bytes + 255) & ~255u;
    return offset;
}

u32 Arena::Place(std::span<const u32> words) {
    const u32 offset = Reserve(static_cast<u32>(words.size_bytes()));
    std::ranges::copy(words, Words(offset, static_cast<u32>(words.size())).begin());
    return offset;
}

// Case ---------------------------------------------------------------------

std::array<u32, 4> RawBufferSharp(u64 address, u32 size) {
    // Word 0 takes the low 32 address bits and word 1 the next 12, which leaves the stride at
    // zero, so size counts bytes. The last word comes to 0xFAC | 0x4000 | 0x20000 = 0x24FAC.
    return {u32(address), u32(address >> 32) & 0xFFF, size,
            RAW_DST_SEL | (NUM_FORMAT_UINT << 12) | (DATA_FORMAT_32 << 15)};
}

std::vector<u32> BranchyProgram(u32 blocks, u32 seed) {
    // Encodings from the public GCN3 (Sea Islands) tables.
    constexpr u32 S_ADD_U32_S2_S2_S3 = 0x80020302;
    constexpr u32 V_ADD_I32_V1_VCC_S2_V1 = 0x4A020202;
    constexpr u32 S_CMP_EQ_U32_S2 = 0xBF060002; // | inline constant << 8
    constexpr u32 S_CBRANCH_SCC1 = 0xBF850000;  // | 16-bit word offset
    constexpr u32 S_ENDPGM = 0xBF810000;
    constexpr u32 WORDS_PER_BLOCK = 4;
    // The standard fixes the output of mt19937, so a seed gives the same program everywhere. The
    // target is drawn before the constant in each block; swapping the draws would change every
    // seeded program.
    std::mt19937 rng(seed);
    std::vector<u32> code;
    for (u32 i = 0; i < blocks; ++i) {
        // A target equal to blocks is the word after the last block, where s_endpgm sits.
        const u32 target = rng() % (blocks + 1);
        const u32 constant = 0x80 + rng() % 65; // inline integers 0..64
        // Offsets count words from the instruction after the branch. The branch is word 4i + 3, so
        // the base is 4i + 4: from block 2 to block 0 gives 0 - 12 = -12, stored as 0xFFF4. The
        // signed 16-bit field limits a program to 8192 blocks.
        const int offset = int(WORDS_PER_BLOCK * target) - int(WORDS_PER_BLOCK * i + 4);
        code.push_back(S_ADD_U32_S2_S2_S3);
        code.push_back(V_ADD_I32_V1_VCC_S2_V1);
        code.push_back(S_CMP_EQ_U32_S2 | constant << 8);
        code.push_back(S_CBRANCH_SCC1 | (u32(offset) & 0xFFFF));
    }
    code.push_back(S_ENDPGM);
    return code;
}

Case::Case(const Entry& entry_) : entry{entry_}, code{LoadCode(entry_.name)} {
    info.sw_stage = entry.sw_stage;
    info.hw_stage = entry.hw_stage;
    info.pgm_hash = HashName(entry.name);
    // The information record refers to this array, so values that configure functions write later
    // are seen through it. This is why a Case cannot be copied.
    info.user_data = user_data;
    runtime_info.sw_stage = entry.sw_stage;
    runtime_info.hw_stage = entry.hw_stage;
    // Matches the size of user_data.
    runtime_info.SetNumUserData(16);
    runtime_info.SetNumAllocatedVgprs(32);
    // A device with the console's wave size and enough shared memory; users
    // running on another device set their own.
    profile.subgroup_size = 64;
    profile.max_shared_memory_size = 65536;
    // Runs after the defaults so that it can override them; the arena and the shader code already
    // exist at this point.
    if (entry.configure) {
        entry.configure(*this);
    }
    // Taken only after configuring, since Translate restores exactly this state.
    base_info = info;
    base_runtime_info = runtime_info;
}

Shader::IR::Program Case::Translate() {
    // Translation fills in these records, so both are reset to keep one run from affecting the
    // next. Changes made to info or runtime_info after construction are lost here, while changes
    // to profile and to the contents of user_data take effect.
    info = base_info;
    runtime_info = base_runtime_info;
    return Shader::TranslateProgram(code, pools, info, runtime_info, profile);
}

void Case::BindBuffer(u32 sgpr, u32 size) {
    const u32 offset = arena.Reserve(size);
    const auto sharp = RawBufferSharp(arena.Address(offset), size);
    // Four registers are written, so sgpr can be at most 12.
    std::ranges::copy(sharp, user_data.begin() + sgpr);
    buffers.push_back({sgpr, offset, size});
}

void Case::SetPointer(u32 sgpr, u64 address) {
    // The low half goes first, and the pair must fit, so sgpr can be at most 14.
    user_data[sgpr] = u32(address);
    user_data[sgpr + 1] = u32(address >> 32);
}

} // namespace Corpus
