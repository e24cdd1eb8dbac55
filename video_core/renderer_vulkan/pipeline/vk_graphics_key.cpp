/*
 * Turns the guest registers of a draw into a GraphicsPipelineKey and the runtime information its
 * shader stages are compiled with, or refuses the draw. RefreshGraphicsKey fills the fixed state
 * and colour formats, runs the stages through StageProgramStep with the fragment stage first,
 * derives the target outputs from what that stage writes, and then checks the key.
 * PipelineSelection carries the key, stage infos and modules between these steps. last_refusal
 * ends a refresh early, while pending_stage marks a program that is not ready yet. The refusal and
 * stale-input counters are process-wide atomics.
 */
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include <xxhash.h>

#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace Vulkan {

// Equality compares raw bytes and Hash covers the same bytes, so equal keys hash alike. Any byte
// left unset would make two identical states differ, which is why a refresh starts from a fresh
// key.
bool GraphicsPipelineKey::operator==(const GraphicsPipelineKey& other) const {
    return std::memcmp(this, &other, sizeof(*this)) == 0;
}

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}

namespace {

constexpr u8 Out(Shader::Output o) {
    return static_cast<u8>(o);
}

bool Bit(u32 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Component j of a clip/cull vector: clip distance first+j, else cull
// distance first+j, else nothing.
std::array<u8, 4> DistanceVector(u32 word, u32 first) {
    std::array<u8, 4> v{};
    for (u32 j = 0; j < 4; ++j) {
        const u32 n = first + j;
        // Bits 0 to 7 enable clip distances and bits 8 to 15 cull distances, with clip winning
        // when both are set. For first = 4 and j = 1, n is 5: bit 5 gives ClipDist0 + 5, otherwise
        // bit 13 gives CullDist0 + 5.
        if (Bit(word, n)) {
            v[j] = Out(Shader::Output::ClipDist0) + n;
        } else if (Bit(word, 8 + n)) {
            v[j] = Out(Shader::Output::CullDist0) + n;
        }
    }
    return v;
}

} // namespace

// Fills the vectors without gaps and returns how many are used; entries past that count are left
// untouched. With only bits 21 and 23 set, outputs[0] holds the point size group, outputs[1] holds
// distances 4 to 7, and the result is 2.
u32 MapOutputs(std::span<std::array<u8, 4>, 3> outputs, const AmdGpu::VsOutputControl& control) {
    using Shader::Output;
    u32 word;
    static_assert(sizeof(word) == sizeof(control));
    std::memcpy(&word, &control, sizeof(word));
    u32 count = 0;
    if (Bit(word, 21)) {
        // Where two flags compete for one component the first tested wins: the edge flag over the
        // cut flag, the kill flag over the target index.
        outputs[count++] = {
            Out(Bit(word, 16) ? Output::PointSize : Output::None),
            Out(Bit(word, 17)   ? Output::EdgeFlag
                : Bit(word, 25) ? Output::GsCutFlag
                                : Output::None),
            Out(Bit(word, 20)   ? Output::KillFlag
                : Bit(word, 18) ? Output::RenderTargetIndex
                                : Output::None),
            Out(Bit(word, 19) ? Output::ViewportIndex : Output::None),
        };
    }
    if (Bit(word, 22)) {
        outputs[count++] = DistanceVector(word, 0);
    }
    if (Bit(word, 23)) {
        outputs[count++] = DistanceVector(word, 4);
    }
    return count;
}

namespace {
std::atomic<u64> stale_inputs{0};
// Milliseconds of the steady clock at the last line; -1 before the first.
std::atomic<s64> stale_line_ms{-1};
} // namespace

void NoteStaleVertexInputs() {
    const u64 count = stale_inputs.fetch_add(1, std::memory_order_relaxed) + 1;
    const s64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    s64 last = stale_line_ms.load(std::memory_order_relaxed);
    // At most one line per five seconds. The first call passes because the stored time is still
    // -1; the count printed covers the whole process, not the interval.
    if (last >= 0 && now - last < 5000) {
        return;
    }
    // Only the thread whose swap succeeds prints for this interval.
    if (stale_line_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        std::printf("Vertex inputs: %llu prepared draws in all had stale V#s and read them again\n",
                    static_cast<unsigned long long>(count));
        std::fflush(stdout);
    }
}

u64 StaleVertexInputCount() {
    return stale_inputs.load(std::memory_order_relaxed);
}

// ---- Key refresh --------------------------------------------------------

namespace {

using Shader::HwStage;
using Shader::SwStage;

// Indices of 32-bit words in reg_array, not byte addresses.
enum Reg : u32 {
    DB_RENDER_OVERRIDE = 0xA003,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    DB_Z_READ_BASE = 0xA012,
    DB_STENCIL_READ_BASE = 0xA013,
    CB_TARGET_MASK = 0xA08E,
    CB_SHADER_MASK = 0xA08F,
    SPI_PS_INPUT_CNTL_0 = 0xA191,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_PS_IN_CONTROL = 0xA1B6,
    SPI_BARYC_CNTL = 0xA1B8,
    SPI_SHADER_Z_FORMAT = 0xA1C4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    CB_COLOR_CONTROL = 0xA202,
    DB_SHADER_CONTROL = 0xA203,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    PA_CL_VS_OUT_CNTL = 0xA207,
    VGT_GS_MODE = 0xA290,
    VGT_GS_OUT_PRIM_TYPE = 0xA29B,
    VGT_INSTANCE_STEP_RATE_0 = 0xA2A8,
    VGT_INSTANCE_STEP_RATE_1 = 0xA2A9,
    VGT_ESGS_RING_ITEMSIZE = 0xA2AB,
    VGT_GS_MAX_VERT_OUT = 0xA2CE,
    VGT_SHADER_STAGES_EN = 0xA2D5,
    VGT_LS_HS_CONFIG = 0xA2D6,
    VGT_GS_VERT_ITEMSIZE = 0xA2D7,
    VGT_TF_PARAM = 0xA2DB,
    VGT_GS_INSTANCE_CNT = 0xA2E4,
    VGT_STRMOUT_CONFIG = 0xA2E5,
    PA_SC_AA_CONFIG = 0xA2F8,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
    SPI_SHADER_PGM_LO_PS = 0x2C08,
};
// Registers per colour target: target 1's info word is at 0xA318 + 15 + 4 = 0xA32B.
constexpr u32 COLOR_STRIDE = 15;
constexpr u32 COLOR_INFO = 4;
constexpr u32 COLOR_ATTRIB = 5;
// Registers per hardware stage, so HwStage's numeric values must follow the register order. In a
// stage's block, words 0 and 1 are the program address, 2 and 3 are RSRC1 and RSRC2, and user data
// starts at 4.
constexpr u32 STAGE_STRIDE = 0x40;
constexpr u32 POINT_LIST = 0x1;
constexpr u32 RECT_LIST = 0x11;
constexpr u32 QUAD_LIST = 0x13;
constexpr u32 MAX_ATTRIBUTES = 32;

// count must be below 32, since shifting by the full width is undefined. Bits(0xAD, 5, 3) is 5.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}
constexpr bool Flag(u32 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Holds a reference, so a view must not outlive the registers it reads.
struct RegView {
    const AmdGpu::Regs& regs;
    u32 operator[](u32 index) const { return regs.reg_array[index]; }
    u32 Stage(HwStage hw, u32 offset) const {
        return regs.reg_array[SPI_SHADER_PGM_LO_PS + STAGE_STRIDE * u32(hw) + offset];
    }
    u64 ProgramAddress(HwStage hw) const {
        // The registers hold the address in units of 256 bytes. Low word 0x00012345 with high word
        // 1 gives 0x10001234500; the mask keeps the result within 48 bits.
        const u64 word = u64(Stage(hw, 0)) | u64(Stage(hw, 1)) << 32;
        return (word << 8) & 0xFFFF'FFFF'FF00ull;
    }
    u32 Color(u32 target, u32 offset) const {
        return regs.reg_array[CB_COLOR0_BASE + COLOR_STRIDE * target + offset];
    }
};

// The register field is a power of two, so 3 means 8 samples; with no_msaa the field is ignored
// and the count is 1.
u32 SampleCount(u32 log2) {
    return AmdGpu::no_msaa ? 1u : 1u << log2;
}

// Number format of a colour target: NUMBER_TYPE with 6 read as sRGB, then
// the remap shared with buffers.
u32 ColorNumberFormat(u32 number_type, u32 format) {
    // A type 6 becomes 9 and passes through the default unchanged. Type 0 becomes 4 on data
    // formats 4, 11, 13 and 14 and stays 0 on the others; type 7 becomes 4 only on format 1.
    const u32 nf = number_type == 6 ? 9 : number_type;
    switch (nf) {
    case 0:
        return format == 4 || format == 11 || format == 13 || format == 14 ? 4 : 0;
    case 2:
        return 4;
    case 3:
    case 6:
        return 5;
    case 7:
        return format == 1 ? 4 : 7;
    default:
        return nf;
    }
}

} // namespace

// Folds formats 7, 18 and 8 onto 6, 17 and 9. FillColorFormats stores the folded value in the key
// but still works out number format and conversion from the register's own format.
u32 ColorDataFormat(u32 format) {
    switch (format) {
    case 7:
        return 6;
    case 18:
        return 17;
    case 8:
        return 9;
    default:
        return format;
    }
}

namespace {

// Component mapping of a colour target, by its colour buffer registers.
AmdGpu::CompMapping TargetSwizzle(const AmdGpu::Regs& regs, u32 target) {
    return regs.color_buffers[target].Swizzle();
}

// A target counts as bound when both its base address and its data format are non-zero.
bool Bound(const RegView& r, u32 i) {
    return r.Color(i, 0) != 0 && Bits(r.Color(i, COLOR_INFO), 2, 5) != 0;
}
// Also needs a non-zero write mask: each target has four bits in CB_TARGET_MASK, so target 2 uses
// bits 8 to 11.
bool Writable(const RegView& r, u32 i) {
    return Bound(r, i) && Bits(r[CB_TARGET_MASK], 4 * i, 4) != 0;
}

// The index of the highest set bit plus one, not the number of set bits: mask 0b0101 gives 3, so
// the unwritten slot in the middle is counted as well.
u32 HighestBitCount(u32 mask) {
    return mask == 0 ? 0 : u32(std::bit_width(mask));
}

// The types with a Vulkan topology; none (0) and line loops (18) have none.
bool ValidPrimitive(u32 p) {
    constexpr u32 VALID = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) |
                          (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) |
                          (1u << 17) | (1u << 19) | (1u << 20) | (1u << 21);
    // The range test comes first because shifting a 32-bit word by 32 or more is undefined.
    return p < 32 && Flag(VALID, p);
}
bool ValidBlendFactor(u32 f) {
    // 11, 12 and everything above 20 are refused.
    return f <= 10 || (f >= 13 && f <= 20);
}

// Guest values can repeat every draw: the first five refusals log a line,
// later ones only at every power of two.
bool WarnedCount(u64 count) {
    // After the fifth, count & (count - 1) is zero only for powers of two, so the next lines come
    // at 8, 16 and 32.
    return count <= 5 || (count & (count - 1)) == 0;
}

void WarnRefusal(KeyRefusal refusal, u64 count) {
    if (WarnedCount(count)) {
        LOG_WARNING("Render.Vulkan", "Draw refused: {} (refused draws so far: {})",
                    KeyRefusalName(refusal), count);
    }
}

// Float modes, VGPR and user-SGPR counts and DX10 clamp from a stage's
// RSRC1/RSRC2 words.
void SetStageWord(Shader::RuntimeInfo& info, u32 rsrc1, u32 rsrc2, bool input_vgprs) {
    // The packed layout is four 2-bit float mode fields in bits 0 to 7, the user SGPR count in 16
    // to 20, the input VGPR count in 21 and 22 and the clamp bit in 23. Compute passes input_vgprs
    // as false, which leaves 21 and 22 zero.
    info.stage_word = Bits(rsrc1, 16, 2) | Bits(rsrc1, 18, 2) << 2 | Bits(rsrc1, 12, 2) << 4 |
                      Bits(rsrc1, 14, 2) << 6 | Bits(rsrc2, 1, 5) << 16 |
                      (input_vgprs ? Bits(rsrc1, 24, 2) : 0u) << 21 | u32(Flag(rsrc1, 21)) << 23;
    // The field counts groups of four registers, less one: a value of 5 means 24 VGPRs.
    info.SetNumAllocatedVgprs(4 * (Bits(rsrc1, 0, 6) + 1));
}

bool SwitchOn(const char* name) {
    const char* v = std::getenv(name);
    // Looks at the first character only, so "10" also turns the switch on; unset or empty is off.
    return v != nullptr && v[0] == '1';
}

bool IsGameBuffer(const Shader::BufferResource& buffer) {
    const Shader::BufferKind kind = buffer.buffer_kind;
    // The flattened table, page table and fault buffer are the recompiler's.
    return kind != Shader::BufferKind::Flatbuf && kind != Shader::BufferKind::BdaPagetable &&
           kind != Shader::BufferKind::FaultBuffer;
}

// A vertex stage that reads an ordinary buffer of 16-byte records whose size
// looks like a per-object transform table.
bool HasMotionBuffer(const Shader::Info* vs) {
    if (vs == nullptr) {
        return false;
    }
    for (const Shader::BufferResource& buffer : vs->buffers) {
        if (!IsGameBuffer(buffer)) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(*vs);
        // Assumes 16-byte records, which the stride test below confirms before the size is used.
        const u64 size = 16 * u64(sharp.num_records);
        // Accepts 640 to 16384 bytes, or from 96 bytes up in multiples of 48, but not 864. Nine
        // records (144 bytes) pass, ten (160 bytes) do not, and 54 records are the excluded 864.
        if (sharp.type == 0 && sharp.stride == 16 && size != 864 && size <= 16384 &&
            (size >= 640 || (size >= 96 && size % 48 == 0))) {
            return true;
        }
    }
    return false;
}

// One line per distinct vertex program and buffer list, so that the
// selection heuristic can be tuned from a run's output.
void LogMotionSelect(const Shader::Info& vs, bool selected) {
    std::string buffers;
    for (const Shader::BufferResource& buffer : vs.buffers) {
        if (!IsGameBuffer(buffer)) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(vs);
        const u64 stride = sharp.stride;
        // A stride of 0 is counted as 1, so the size printed is then the record count itself.
        buffers += fmt::format(" {}/{}", std::max<u64>(stride, 1) * sharp.num_records, stride);
    }
    // Combines the buffer list with the program, so the same program is logged again when its
    // buffer sizes change. The set needs the mutex because draws can also be prepared on a worker.
    const u64 id = XXH3_64bits(buffers.data(), buffers.size()) ^ vs.pgm_hash;
    static std::mutex mutex;
    static std::unordered_set<u64> printed;
    const std::scoped_lock lock{mutex};
    if (!printed.insert(id).second) {
        return;
    }
    std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                static_cast<unsigned long long>(vs.pgm_hash), selected ? "ON " : "off",
                buffers.c_str());
    std::fflush(stdout);
}

} // namespace

const AmdGpu::ShaderBinaryTrailer* ProgramSource::FindBinaryInfo(u64 code_address) {
    // The guest address is used directly as a host pointer. Both callers here test for address 0
    // first.
    return AmdGpu::FindBinaryInfo(reinterpret_cast<const u32*>(code_address));
}

std::string_view KeyRefusalName(KeyRefusal refusal) {
    // Indexed by the enum's value, so the order must match KeyRefusal and a new reason needs its
    // text added here. at() throws for a value beyond the table.
    constexpr std::array<std::string_view, 9> names{
        "none",
        "primitive type without a Vulkan topology",
        "fill mode without a Vulkan polygon mode",
        "blend factor without a Vulkan factor",
        "blend function without a Vulkan operation",
        "depth format without a Vulkan format",
        "more than 32 fetch attributes",
        "tessellation topology above 3",
        "program without its OrbShdr trailer",
    };
    return names.at(std::size_t(refusal));
}

// Checks that the key's values have a Vulkan counterpart and returns the first reason that fails.
// It runs on the finished key, after the blend words and depth state have been filled.
KeyRefusal CheckGraphicsKey(const GraphicsPipelineKey& key) {
    if (!ValidPrimitive(key.Primitive())) {
        return KeyRefusal::PrimitiveType;
    }
    // FillFixedState stores 2 when polygon mode is off, so only a register value of 3 is refused
    // here.
    if (key.FillMode() > 2) {
        return KeyRefusal::FillMode;
    }
    for (const u32 blend : key.blend_words) {
        // FillTargetOutputs leaves the word at 0 for a target that does not blend, so there is
        // nothing to check.
        if (blend == 0) {
            continue;
        }
        for (const u32 factor :
             {Bits(blend, 0, 5), Bits(blend, 8, 5), Bits(blend, 16, 5), Bits(blend, 24, 5)}) {
            if (!ValidBlendFactor(factor)) {
                return KeyRefusal::BlendFactor;
            }
        }
        if (Bits(blend, 5, 3) > 4 || Bits(blend, 21, 3) > 4) {
            return KeyRefusal::BlendOp;
        }
    }
    // Depth format 0 stands for no depth buffer in use, and the lookup is skipped. Otherwise the
    // depth and stencil formats must occur together in one table entry; each being known on its
    // own is not enough.
    if (key.ZFormat() != 0) {
        const auto z = AmdGpu::DepthBuffer::ZFormat(key.ZFormat());
        const auto stencil = AmdGpu::DepthBuffer::StencilFormat(key.StencilFormat() ? 1 : 0);
        const auto formats = LiverpoolToVK::DepthFormats();
        if (std::none_of(formats.begin(), formats.end(), [&](const auto& entry) {
                return entry.z_format == z && entry.stencil_format == stencil;
            })) {
            return KeyRefusal::DepthFormat;
        }
    }
    return KeyRefusal::None;
}

namespace {
// Process-wide, so the warning stays rate-limited however many builders run.
std::atomic<u64> refused_draw_count{0};
} // namespace

// Returns true when the program's memory cannot be read, and counts and logs that. False means the
// program is mapped and the caller has to look for another reason. The counter is passed in, so
// each kind of work can have its own log rate.
bool ProgramGone(std::string_view work, Shader::HwStage hw, u64 address, std::atomic<u64>& count) {
    if (AmdGpu::ProgramReadable(reinterpret_cast<const u32*>(address))) {
        return false;
    }
    const u64 n = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (WarnedCount(n)) {
        LOG_WARNING("Render.Vulkan",
                    "{} skipped: its {} program at {:#x} is not mapped ({} so far)", work,
                    Shader::NameOf(hw), address, n);
    }
    return true;
}

// Returns false on every path with last_refusal set to NoProgramTrailer. What differs is the
// message: an unmapped program is named with its address, while a mapped one without a trailer
// goes through Refuse.
bool GraphicsKeyBuilder::RefuseProgram(const PipelineSelection& selection, Shader::HwStage hw,
                                       u64 address) {
    // A draw prepared ahead on a worker is refused again on the command
    // processor, which names the gone program: one line per draw.
    if (selection.prepared_context != nullptr &&
        !AmdGpu::ProgramReadable(reinterpret_cast<const u32*>(address))) {
        // Records the reason without counting or logging, so the later attempt on the command
        // processor is the one that adds to the total.
        last_refusal = KeyRefusal::NoProgramTrailer;
        return false;
    }
    if (ProgramGone("Draw", hw, address, refused_draw_count)) {
        last_refusal = KeyRefusal::NoProgramTrailer;
        return false;
    }
    return Refuse(KeyRefusal::NoProgramTrailer);
}

// Returns false so that callers can return its result directly. The stored reason is what lets
// RefreshGraphicsStages tell a refused fragment stage from one that is merely absent.
bool GraphicsKeyBuilder::Refuse(KeyRefusal refusal) {
    last_refusal = refusal;
    WarnRefusal(refusal, refused_draw_count.fetch_add(1, std::memory_order_relaxed) + 1);
    return false;
}

u64 GraphicsKeyBuilder::RefusedDraws() {
    return refused_draw_count.load(std::memory_order_relaxed);
}

void GraphicsKeyBuilder::ResetRefusedDraws() {
    refused_draw_count.store(0, std::memory_order_relaxed);
}

namespace {

// CB_BLEND0_CONTROL blends with a second source: its enable bit and a dual
// source factor among the colour factors, or the alpha ones when separate.
bool DualSourceBlend(u32 blend0) {
    using Factor = AmdGpu::BlendControl::BlendFactor;
    const auto dual = [](u32 f) { return LiverpoolToVK::IsDualSourceBlendFactor(Factor(f)); };
    return Flag(blend0, 30) &&
           (dual(Bits(blend0, 8, 5)) || dual(Bits(blend0, 0, 5)) ||
            (Flag(blend0, 29) && (dual(Bits(blend0, 24, 5)) || dual(Bits(blend0, 16, 5)))));
}

// Clip planes and distances go to the fragment stage on NVIDIA's driver
// where the stage that would otherwise write them is missing.
bool ClipInFragmentStage(const RegView& r, const GraphicsKeyDevice& device) {
    const u32 stages = r[VGT_SHADER_STAGES_EN];
    const bool planes = Bits(r[PA_CL_CLIP_CNTL], 0, 6) != 0;
    const bool distances = Bits(r[PA_CL_VS_OUT_CNTL], 0, 8) != 0;
    const bool ls = Bits(stages, 0, 2) != 0;
    const bool gs = Flag(stages, 5);
    if (!device.nvidia_driver || !(planes || distances)) {
        return false;
    }
    // Each feature depends on a different stage: distances need the local stage, planes the
    // geometry stage, and both together need both. With stage word 0 either one moves to the
    // fragment stage; with 0xB0 planes alone do not, because bit 5 is set.
    return planes && distances ? !(gs && ls) : distances ? !ls : !gs;
}

// The per-vertex fallback stage reads the parameters the fragment stage's
// inputs name, packed from location 0 on a device whose geometry stage
// reads fewer than 32 locations; when they are more than it reads, the
// draw goes without the stage and reads one vertex's values instead.
bool FallbackParamsFit(const Shader::RuntimeInfo& fs_runtime, const GraphicsKeyDevice& device) {
    // A mask with one bit per parameter, so popcount is the number of locations needed once
    // packed. A device that reads 16 locations accepts 16 parameters and turns down 17.
    const u32 params = Shader::Backend::SPIRV::FallbackParams(fs_runtime);
    if (device.geometry_input_locations >= 32 ||
        u32(std::popcount(params)) <= device.geometry_input_locations) {
        return true;
    }
    static std::once_flag said;
    std::call_once(said, [] {
        std::printf("Per-vertex interpolation: off for draws whose inputs fill the geometry "
                    "stage's inputs\n");
    });
    return false;
}

// The fragment stage's input registers, colour targets and flags.
void FillFragmentInfo(const RegView& r, const PipelineSelection& selection,
                      const GraphicsKeyDevice& device, Shader::RuntimeInfo& info) {
    const GraphicsPipelineKey& key = selection.key;
    auto& fs = info.hw.fs_info;
    fs.ps_input_ena = r[SPI_PS_INPUT_ENA];
    fs.ps_input_addr = r[SPI_PS_INPUT_ADDR];
    fs.num_inputs = Bits(r[SPI_PS_IN_CONTROL], 0, 6);
    // The count field has six bits and can reach 63, while there are 32 input control registers.
    // The inputs must be filled before FallbackParamsFit below, which is handed this same info.
    for (u32 i = 0; i < std::min<u32>(fs.num_inputs, 32); ++i) {
        const u32 c = r[SPI_PS_INPUT_CNTL_0 + i];
        // Moves bit 10 down to bit 6 and bits 8 and 9 to bits 7 and 8: a control word of 0x403
        // becomes 0x43.
        fs.inputs[i] = u16(Bits(c, 0, 6) | u32(Flag(c, 10)) << 6 | Bits(c, 8, 2) << 7);
    }
    // Copies the key's target formats, so FillColorFormats has to run before the stages are
    // refreshed.
    fs.color_buffers = key.color_targets;
    // The sample count enters the flags only when bit 14 is set in both input words; otherwise it
    // stays 1, and the runtime information does not vary with the sample register.
    const bool coverage = Flag(fs.ps_input_ena, 14) && Flag(fs.ps_input_addr, 14);
    const u32 samples = coverage && !AmdGpu::no_msaa ? 1u << Bits(r[PA_SC_AA_CONFIG], 0, 3) : 1u;
    const u32 db = r[DB_SHADER_CONTROL];
    // The fallback is for devices with neither interpolation feature, on primitive type 4 with no
    // extra stages. FallbackParamsFit comes last so that its one-time message appears only for a
    // draw that would otherwise have used the stage.
    const bool per_vertex = !device.explicit_vertex_parameter &&
                            !device.fragment_shader_barycentric && r[VGT_SHADER_STAGES_EN] == 0 &&
                            key.Primitive() == 4 && FallbackParamsFit(info, device);
    // Bits 0 to 3 hold the depth export format and 4 to 11 the sample count, followed by
    // single-bit switches from 12 to 21. Two register bits share bit 13, which is set if either
    // is.
    fs.flags = Bits(r[SPI_SHADER_Z_FORMAT], 0, 4) | (samples & 0xFF) << 4 | u32(Flag(db, 0)) << 12 |
               u32(Flag(db, 1) || Flag(db, 2)) << 13 | u32(Flag(db, 8)) << 14 |
               u32(Flag(db, 7)) << 15 | u32(Flag(r[SPI_BARYC_CNTL], 24)) << 16 |
               u32(DualSourceBlend(r[CB_BLEND0_CONTROL])) << 17 |
               u32(ClipInFragmentStage(r, device)) << 18 | u32(Flag(db, 12)) << 19 |
               u32(selection.object_motion) << 20 | u32(per_vertex) << 21;
}

// The draw runs through the per-vertex fallback stage on a device whose
// geometry stage reads fewer than 32 locations: neither the parameters at
// their indices nor the motion pair at 30 and 31 are sure to reach it.
bool NarrowFallback(const PipelineSelection& selection, const GraphicsKeyDevice& device) {
    // Reads the fragment stage's info and runtime information from the selection, so the fragment
    // stage must have been refreshed before this is asked for the vertex stage.
    const Shader::Info* fs = selection.infos[std::size_t(SwStage::Fragment)];
    if (fs == nullptr || device.geometry_input_locations >= 32) {
        return false;
    }
    Shader::Profile profile;
    profile.support_explicit_vertex_parameter = device.explicit_vertex_parameter;
    profile.support_fragment_shader_barycentric = device.fragment_shader_barycentric;
    return Shader::Backend::SPIRV::NeedsPerVertexAuxGS(
        profile, *fs, selection.runtime_infos[std::size_t(SwStage::Fragment)]);
}

// Such a draw carries the pair just past the packed parameters; when they
// leave no room below the limit it goes without object motion.
bool MotionFits(const PipelineSelection& selection, const GraphicsKeyDevice& device) {
    const u32 params = Shader::Backend::SPIRV::FallbackParams(
        selection.runtime_infos[std::size_t(SwStage::Fragment)]);
    // The motion pair needs two more locations. With 16 available, 14 parameters still fit and 15
    // do not.
    if (!NarrowFallback(selection, device) ||
        u32(std::popcount(params)) + 2 <= device.geometry_input_locations) {
        return true;
    }
    static std::once_flag said;
    std::call_once(said, [] {
        std::printf("Object motion: off for draws whose parameters fill the geometry stage's "
                    "inputs\n");
    });
    return false;
}

// The hardware vertex stage's outputs and clipping.
void FillVertexInfo(const RegView& r, const PipelineSelection& selection,
                    const GraphicsKeyDevice& device, Shader::RuntimeInfo& info) {
    const u32 clip = r[PA_CL_CLIP_CNTL];
    const u32 vs_out = r[PA_CL_VS_OUT_CNTL];
    auto& vs = info.hw.vs_info;
    AmdGpu::VsOutputControl control;
    std::memcpy(&control, &vs_out, sizeof(control));
    // The register word is copied into the typed control first; MapOutputs then reads the same
    // bits back as a plain word.
    vs.num_outputs = MapOutputs(vs.outputs, control);
    vs.clip_plane_mask = Bits(clip, 0, 6);
    vs.extra[0] = !device.depth_clip_control && !Flag(clip, 19);
    // Set by clip control bit 16 or a rectangle list, the same two cases MotionCandidateRegs rules
    // out.
    vs.extra[1] = Flag(clip, 16) || Bits(r[VGT_PRIMITIVE_TYPE], 0, 5) == RECT_LIST;
    vs.point_list = selection.key.Primitive() == POINT_LIST;
    vs.object_motion = selection.object_motion;
    vs.motion_past_params = selection.object_motion && NarrowFallback(selection, device);
    // The packing has to match what the fallback stage reads, so the vertex stage is given the
    // same parameter mask that comes from the fragment stage's inputs.
    if (NarrowFallback(selection, device)) {
        vs.params_packed = 1;
        vs.packed_params = Shader::Backend::SPIRV::FallbackParams(
            selection.runtime_infos[std::size_t(SwStage::Fragment)]);
    }
}

// The geometry stage's outputs, primitives, rings and copy shader.
void FillGeometryInfo(const RegView& r, ProgramSource& programs, Shader::RuntimeInfo& info) {
    const u32 vs_out = r[PA_CL_VS_OUT_CNTL];
    auto& gs = info.hw.gs_info;
    AmdGpu::VsOutputControl control;
    std::memcpy(&control, &vs_out, sizeof(control));
    gs.num_outputs = MapOutputs(gs.outputs, control);
    gs.max_output_vertices = Bits(r[VGT_GS_MAX_VERT_OUT], 0, 11);
    const u32 instances = r[VGT_GS_INSTANCE_CNT];
    // The count applies only when the low two bits are non-zero and the count itself is; otherwise
    // there is one invocation. A word of 0x0D has low bits 1 and count 3, giving three.
    gs.num_invocations =
        Bits(instances, 0, 2) != 0 && Bits(instances, 2, 6) != 0 ? Bits(instances, 2, 6) : 1;
    gs.input_primitive = Bits(r[VGT_PRIMITIVE_TYPE], 0, 5);
    // With tessellation in front, the geometry stage receives the tessellator's output, so its
    // input primitive follows from the tessellation topology and not from the draw's primitive
    // type.
    if (r[VGT_SHADER_STAGES_EN] == 0xAD) {
        constexpr std::array<u32, 4> by_topology{1, 2, 4, 4};
        gs.input_primitive = by_topology[std::min<u32>(Bits(r[VGT_TF_PARAM], 5, 3), 3)];
    }
    AmdGpu::GsOutPrimitiveType out;
    const u32 out_word = r[VGT_GS_OUT_PRIM_TYPE];
    std::memcpy(&out, &out_word, sizeof(out));
    for (u32 stream = 0; stream < 4; ++stream) {
        gs.out_primitives[stream] = u32(out.GetPrimitiveType(stream));
    }
    gs.ring_item_size = r[VGT_ESGS_RING_ITEMSIZE];
    gs.vertex_item_size = r[VGT_GS_VERT_ITEMSIZE];
    gs.mode = Bits(r[VGT_GS_MODE], 0, 3);
    // While a geometry stage is active, the hardware vertex stage's registers hold the copy
    // program. Address 0 skips the lookup, and without a trailer the copy shader fields stay at
    // their defaults.
    const u64 copy = r.ProgramAddress(HwStage::vs);
    if (const auto* trailer = copy != 0 ? programs.FindBinaryInfo(copy) : nullptr) {
        gs.copy_shader_code = {reinterpret_cast<const u32*>(copy), trailer->Length()};
        gs.copy_shader_hash = trailer->Hash();
        // Named as the vertex program it runs in place of.
        ShaderPrograms::DumpShader(gs.copy_shader_code, gs.copy_shader_hash, HwStage::vs, 0,
                                   "copy.bin");
    }
}

// The compute stage's word, shared memory, workgroup size and group ids,
// from the program registers of the queue that dispatched.
void FillComputeInfo(const AmdGpu::ComputeProgram& cs, Shader::RuntimeInfo& info) {
    const u32 rsrc2 = std::bit_cast<u32>(cs.rsrc2);
    // Compute programs take no input VGPR count from RSRC1 here.
    SetStageWord(info, std::bit_cast<u32>(cs.settings), rsrc2, false);
    auto& hw_cs = info.hw.cs_info;
    hw_cs.shared_memory_size = cs.SharedMemSize();
    hw_cs.workgroup_size = {cs.NumThreadsX(), cs.NumThreadsY(), cs.NumThreadsZ()};
    hw_cs.tgid_enable = {u8(Flag(rsrc2, 7)), u8(Flag(rsrc2, 8)), u8(Flag(rsrc2, 9))};
}

// What the hardware stage adds; the local stage reads the tessellation
// control stage's Info, which the refresh fetched before it.
void FillHardwareStageInfo(const RegView& r, const PipelineSelection& selection,
                           const GraphicsKeyDevice& device, ProgramSource& programs, HwStage hw,
                           Shader::RuntimeInfo& info) {
    switch (hw) {
    case HwStage::fs:
        FillFragmentInfo(r, selection, device, info);
        break;
    case HwStage::vs:
        FillVertexInfo(r, selection, device, info);
        break;
    case HwStage::gs:
        FillGeometryInfo(r, programs, info);
        break;
    case HwStage::es:
        info.hw.es_info.value = r[VGT_ESGS_RING_ITEMSIZE];
        break;
    case HwStage::ls:
        // The stage tables list the control stage ahead of the local stage, so its info is already
        // in the selection here. If it were null, the stride would stay 0.
        if (const Shader::Info* tcs = selection.infos[std::size_t(SwStage::TessellationControl)]) {
            Shader::TessellationDataConstantBuffer constants{};
            tcs->ReadTessConstantBuffer(constants);
            info.hw.ls_info.value = constants.input_cp_stride;
        }
        break;
    default:
        break;
    }
}

// What the logical stage adds: control points and tessellation for the two
// tessellation stages, step rates, draw parameters and list emulation for
// the vertex stage.
void FillSoftwareStageInfo(const RegView& r, const PipelineSelection& selection, SwStage sw,
                           Shader::RuntimeInfo& info) {
    const u32 tf = r[VGT_TF_PARAM];
    switch (sw) {
    case SwStage::TessellationControl: {
        auto& tc = info.sw.tc_info;
        // The same register field gives the key's patch_points in FillFixedState, so the two agree
        // for a tessellated draw.
        tc.input_cp_count = Bits(r[VGT_LS_HS_CONFIG], 8, 6);
        tc.output_cp_count = Bits(r[VGT_LS_HS_CONFIG], 14, 6);
        tc.tess_type = Bits(tf, 0, 2);
        // Word 3 of the hull stage's register block is its RSRC2.
        tc.offchip_lds_enable = Flag(r.Stage(HwStage::hs, 3), 7);
        break;
    }
    case SwStage::TessellationEval: {
        auto& te = info.sw.te_info;
        te.tess_type = Bits(tf, 0, 2);
        te.tess_topology = Bits(tf, 5, 3);
        te.tess_partitioning = Bits(tf, 2, 3);
        break;
    }
    case SwStage::Vertex: {
        auto& vs = info.sw.vs_info;
        vs.step_rate_0 = r[VGT_INSTANCE_STEP_RATE_0];
        vs.step_rate_1 = r[VGT_INSTANCE_STEP_RATE_1];
        vs.base_vertex_sh_offset = u16(selection.draw_params[0]);
        vs.start_instance_sh_offset = u16(selection.draw_params[1]);
        vs.subtract_draw_bases = u8(selection.draw_params[2]);
        const u32 prim = Bits(r[VGT_PRIMITIVE_TYPE], 0, 5);
        // Rectangle and quad lists are flagged from the raw register, so a change of primitive
        // type alone alters the vertex stage's runtime information.
        vs.tess_emulated_primitive = prim == RECT_LIST || prim == QUAD_LIST;
        break;
    }
    default:
        break;
    }
}

} // namespace

// Zeroed, then the stage word, then what the hardware stage and the logical
// stage each add.
const Shader::RuntimeInfo& GraphicsKeyBuilder::BuildRuntimeInfo(PipelineSelection& selection,
                                                                HwStage hw, SwStage sw) {
    const RegView r{*selection.regs};
    Shader::RuntimeInfo& info = selection.runtime_infos[std::size_t(sw)];
    // The stages can be refreshed twice for one draw, so values from the first pass must be
    // cleared before this one fills them.
    info = Shader::RuntimeInfo{};
    info.sw_stage = sw;
    info.hw_stage = hw;
    // Graphics stages take RSRC1 and RSRC2 from their register block. A compute stage takes them
    // from the program in the selection, and without one its stage word stays 0.
    if (hw != HwStage::cs) {
        SetStageWord(info, r.Stage(hw, 2), r.Stage(hw, 3), true);
    } else if (selection.compute_program != nullptr) {
        FillComputeInfo(*selection.compute_program, info);
    }
    FillHardwareStageInfo(r, selection, device, programs, hw, info);
    FillSoftwareStageInfo(r, selection, sw, info);
    return info;
}

// Resolves one stage to its info, module and key. False can mean a stage that is disabled, refused
// or has no info yet; last_refusal and pending_stage tell these apart. True can still come with
// pending_stage set, when the info is known but the module is not there yet.
bool GraphicsKeyBuilder::StageProgramStep(PipelineSelection& selection, HwStage hw, SwStage sw,
                                          Shader::Backend::Bindings& bindings) {
    const RegView r{*selection.regs};
    const std::size_t s = std::size_t(sw);
    AmdGpu::ShaderStageEnable enable;
    const u32 stages = r[VGT_SHADER_STAGES_EN];
    std::memcpy(&enable, &stages, sizeof(enable));
    const u64 address = r.ProgramAddress(hw);
    // A disabled stage is not a refusal: its slot is cleared and last_refusal stays as it was. The
    // caller accepts that for the fragment stage and ends the refresh for the others.
    if (!enable.IsStageEnabled(u32(hw)) || address == 0) {
        selection.key.stage_keys[s] = 0;
        selection.infos[s] = nullptr;
        return false;
    }
    const AmdGpu::ShaderBinaryTrailer* trailer = programs.FindBinaryInfo(address);
    if (trailer == nullptr) {
        return RefuseProgram(selection, hw, address);
    }
    // User data starts at word 4 of the stage's register block and is 16 words long.
    const u32* user = &selection.regs->reg_array[SPI_SHADER_PGM_LO_PS + STAGE_STRIDE * u32(hw) + 4];
    const ShaderParams params{std::span<const u32>{user, 16}, address, trailer->Length(),
                              trailer->Hash()};
    // GetProgram compiles for this stage's runtime information: it is built
    // here, before the program is asked for.
    BuildRuntimeInfo(selection, hw, sw);
    StageProgram program = programs.GetProgram(selection, hw, sw, params, bindings);
    selection.infos[s] = program.info;
    selection.modules[s] = program.module;
    selection.key.stage_keys[s] = program.stage_key;
    // Without the info, later steps lack facts they depend on, such as the written targets, so
    // this step fails outright.
    if (program.info == nullptr) {
        selection.pending_stage = true;
        return false;
    }
    // The info is enough to go on, so the walk continues and the remaining stages are requested in
    // the same pass.
    if (!program.module) {
        selection.pending_stage = true;
    }
    // Only a step that returns a fetch shader sets the selection's; other stages must not clear
    // it.
    if (program.fetch_shader) {
        selection.fetch_shader = std::move(program.fetch_shader);
    }
    return true;
}

namespace {
bool MultiStage() {
    static const bool on = [] {
        const char* v = std::getenv("TARVEX_MULTI_STAGE_QUEUE");
        // On by default; a value starting with '0' turns it off. When on, a stage with a missing
        // module does not keep the following stages from being requested.
        return v == nullptr || v[0] != '0';
    }();
    return on;
}
std::atomic<u32> vertex_table_warnings{0};
} // namespace

// Checks that each vertex attribute fetched through a table has a usable table pointer in user
// data, before descriptors are read through it. Draws without a vertex stage or fetch shader pass.
bool GraphicsKeyBuilder::VertexTableReady(const PipelineSelection& selection) {
    const Shader::Info* vs = selection.infos[std::size_t(SwStage::Vertex)];
    if (vs == nullptr || !selection.fetch_shader) {
        return true;
    }
    const std::span<const u32> user = vs->CurrentUserData();
    for (const Shader::Gcn::VertexAttribute& attrib : selection.fetch_shader->attributes) {
        if (attrib.sgpr_base == Shader::Gcn::DescriptorInUserData) {
            continue;
        }
        // The size is tested before the subtraction so that it cannot wrap. With 16 user words,
        // base 14 is the last that leaves room for both halves of the pointer.
        const bool room = user.size() >= 2 && attrib.sgpr_base <= user.size() - 2;
        const u64 table =
            room ? u64(user[attrib.sgpr_base]) | u64(user[attrib.sgpr_base + 1]) << 32 : 0;
        // Looks at address bits 16 to 47, so any table address below 0x10000 counts as null.
        if (!room || ((table >> 16) & 0xFFFF'FFFFull) == 0) {
            // Testing prepared_context first keeps draws prepared ahead from using up the five
            // warnings.
            if (selection.prepared_context == nullptr && vertex_table_warnings.fetch_add(1) < 5) {
                LOG_WARNING("Render.Vulkan",
                            "Draw skipped: its vertex buffer table pointer is null or short");
            }
            return false;
        }
    }
    return true;
}

bool GraphicsKeyBuilder::FillAttributeFormats(PipelineSelection& selection) {
    const Shader::Info* vs = selection.infos[std::size_t(SwStage::Vertex)];
    // With dynamic vertex input the formats stay zero in the key, so draws that differ only in
    // attribute formats can share one pipeline.
    if (device.vertex_input_dynamic_state || vs == nullptr || !selection.fetch_shader) {
        return true;
    }
    const auto& attributes = selection.fetch_shader->attributes;
    // Must come before the loop, which writes attribute_formats by index.
    if (attributes.size() > MAX_ATTRIBUTES) {
        return Refuse(KeyRefusal::TooManyAttributes);
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = attributes[i].GetSharp(*vs);
        u32 words[4];
        std::memcpy(words, &sharp, sizeof(words));
        u32 df = Bits(words[3], 15, 4);
        // The same folding as ColorDataFormat; its third case, 18, cannot occur in a four-bit
        // field.
        df = df == 7 ? 6 : df == 8 ? 9 : df;
        const u32 nf = ColorNumberFormat(Bits(words[3], 12, 3), df);
        const vk::Format format =
            LiverpoolToVK::SurfaceFormat(AmdGpu::DataFormat(df), AmdGpu::NumberFormat(nf));
        selection.key.attribute_formats[i] = u32(format);
    }
    return true;
}

// Runs the stages the registers enable, fragment first. It can run twice for a draw, the second
// time with the object-motion target, so the per-stage results are cleared at the start and the
// key's stage words are written again.
bool GraphicsKeyBuilder::RefreshGraphicsStages(PipelineSelection& selection) {
    const RegView r{*selection.regs};
    selection.fetch_shader.reset();
    selection.pending_stage = false;
    selection.program_recorded = false;
    selection.infos = {};
    selection.modules = {};
    selection.programs = {};
    selection.permutations = {};
    Shader::Backend::Bindings bindings{};
    const bool multi_stage = MultiStage();
    GraphicsPipelineKey& key = selection.key;

    if (last_refusal != KeyRefusal::None) {
        return false;
    }
    // The result is ignored because a draw may have no fragment program; a refusal shows in
    // last_refusal. This stage goes first because its info supplies the written targets and
    // FillVertexInfo reads its inputs.
    StageProgramStep(selection, HwStage::fs, SwStage::Fragment, bindings);
    if (last_refusal != KeyRefusal::None) {
        return false;
    }
    const Shader::Info* fs = selection.infos[std::size_t(SwStage::Fragment)];
    // With the fragment module still pending, the walk goes on only if its info is known, the
    // multi-stage switch is on and the draw is not being prepared ahead.
    if (selection.pending_stage &&
        !(multi_stage && selection.prepared_context == nullptr && fs != nullptr)) {
        return false;
    }
    key.written_targets_mask = fs != nullptr ? fs->mrt_mask : 0;
    key.color_target_count = HighestBitCount(key.written_targets_mask);

    struct Step {
        HwStage hw;
        SwStage sw;
    };
    const u32 stages = r[VGT_SHADER_STAGES_EN];
    std::span<const Step> steps;
    static constexpr std::array<Step, 1> PLAIN{{{HwStage::vs, SwStage::Vertex}}};
    // The control stage must stay ahead of the local stage in both tessellation tables, since the
    // local stage's stride is read from the control stage's info.
    static constexpr std::array<Step, 3> TESS{{{HwStage::hs, SwStage::TessellationControl},
                                               {HwStage::vs, SwStage::TessellationEval},
                                               {HwStage::ls, SwStage::Vertex}}};
    static constexpr std::array<Step, 4> TESS_GS{{{HwStage::hs, SwStage::TessellationControl},
                                                  {HwStage::es, SwStage::TessellationEval},
                                                  {HwStage::ls, SwStage::Vertex},
                                                  {HwStage::gs, SwStage::Geometry}}};
    static constexpr std::array<Step, 2> GS{
        {{HwStage::es, SwStage::Vertex}, {HwStage::gs, SwStage::Geometry}}};
    const bool gs_features = Bits(r[VGT_GS_MODE], 21, 2) != 0 || r[VGT_STRMOUT_CONFIG] != 0;
    switch (stages) {
    case 0:
        steps = PLAIN;
        break;
    case 0x45:
        // Returns without a refusal being recorded, so a device lacking the feature adds nothing
        // to the refused-draw count.
        if (!device.tessellation_shader) {
            return false;
        }
        steps = TESS;
        break;
    case 0xAD:
    case 0xB0:
        if (stages == 0xAD && !device.tessellation_shader) {
            return false;
        }
        if (!device.geometry_shader) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (gs_features) {
            LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported, skipping");
            return false;
        }
        // FillGeometryInfo looks the input primitive up in a table of four topologies, so larger
        // values are refused before any of these steps runs.
        if (stages == 0xAD && Bits(r[VGT_TF_PARAM], 5, 3) > 3) {
            return Refuse(KeyRefusal::TessellationTopology);
        }
        steps = stages == 0xAD ? std::span<const Step>{TESS_GS} : std::span<const Step>{GS};
        break;
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", stages);
        return false;
    }
    for (const Step& step : steps) {
        // Every stage in the chosen table is required: one that is disabled, refused or without
        // info ends the refresh.
        if (!StageProgramStep(selection, step.hw, step.sw, bindings)) {
            return false;
        }
    }
    // A prepared draw, or any draw with the switch off, stops here when a module is missing.
    // Otherwise the key is completed first and RefreshGraphicsKey reports the wait.
    if (selection.pending_stage && (!multi_stage || selection.prepared_context != nullptr)) {
        return false;
    }
    if (!VertexTableReady(selection)) {
        return false;
    }
    return FillAttributeFormats(selection);
}

namespace {

// The key's words that the registers give outright: depth, raster, patch,
// ROP and sample state.
void FillFixedState(GraphicsPipelineKey& key, const RegView& r, bool depth_used) {
    const u32 z_info = r[DB_Z_INFO];
    // The format becomes 0 when depth is unused or has no read address, whatever the info register
    // holds. Draws that differ only in leftover depth state then get the same bits.
    const u32 z_format = depth_used && r[DB_Z_READ_BASE] != 0 ? Bits(z_info, 0, 2) : 0;
    const bool stencil = depth_used && r[DB_STENCIL_READ_BASE] != 0 && Flag(r[DB_STENCIL_INFO], 0);
    // Bits 0 and 1 are the depth format, bit 2 is stencil, and bit 3 is the inverse of override
    // bit 16.
    key.depth_state = z_format | u32(stencil) << 2 | u32(!Flag(r[DB_RENDER_OVERRIDE], 16)) << 3;

    const u32 clip = r[PA_CL_CLIP_CNTL];
    const u32 mode = r[PA_SU_SC_MODE_CNTL];
    const u32 fill = Bits(mode, 3, 2) != 0 ? Bits(mode, 5, 2) : 2;
    // Bits 0 to 4 are the primitive and 5 to 6 the fill mode; the flags follow in 7 to 9.
    // Primitive 4 with polygon mode off gives 4 | 2 << 5 = 0x44 before the flags. Bit 9 is set
    // only when clip bits 26 and 27 are both clear.
    key.raster_state = Bits(r[VGT_PRIMITIVE_TYPE], 0, 5) | fill << 5 | u32(Flag(clip, 19)) << 7 |
                       u32(Flag(mode, 19)) << 8 | u32(!Flag(clip, 26) && !Flag(clip, 27)) << 9;
    const u32 stages = r[VGT_SHADER_STAGES_EN];
    // Bit 2 is set in stage words 0x45 and 0xAD and clear in 0xB0, so the patch size stays 0
    // without tessellation.
    key.patch_points = Flag(stages, 2) ? Bits(r[VGT_LS_HS_CONFIG], 8, 6) : 0;
    key.rop3 = Bits(r[CB_COLOR_CONTROL], 16, 8);
    const u8 depth_samples = u8(depth_used ? SampleCount(Bits(z_info, 2, 2)) : 1);
    key.depth_sample_count = depth_samples;
    // A starting value that FillTargetOutputs can only raise.
    key.max_samples = depth_samples;
    key.shader_target_mask = r[CB_SHADER_MASK];
}

// Each writable colour target's format word and swizzle; returns the
// writable targets' mask.
u32 FillColorFormats(GraphicsPipelineKey& key, const RegView& r, const AmdGpu::Regs& regs) {
    u32 writable_mask = 0;
    for (u32 i = 0; i < 8; ++i) {
        if (!Writable(r, i)) {
            continue;
        }
        writable_mask |= 1u << i;
        const u32 info = r.Color(i, COLOR_INFO);
        const u32 format = Bits(info, 2, 5);
        const u32 number_type = Bits(info, 8, 3);
        const u32 read_type = number_type == 6 ? 9 : number_type;
        // Uses the raw data format and the type after 6 has been read as 9. The mask keeps the
        // result within the three bits the word below has for it.
        const u32 conversion = u32(AmdGpu::MapNumberConversion(AmdGpu::NumberFormat(read_type),
                                                               AmdGpu::DataFormat(format))) &
                               7;
        const u32 export_format = Bits(r[SPI_SHADER_COL_FORMAT], 4 * i, 4);
        // Bits 0 to 5 are the data format, 6 to 9 the number format, 10 to 12 the conversion and
        // 13 to 16 the export format, taken from the target's four bits in SPI_SHADER_COL_FORMAT.
        key.color_targets[i].word = ColorDataFormat(format) |
                                    ColorNumberFormat(number_type, format) << 6 | conversion << 10 |
                                    export_format << 13;
        key.color_targets[i].mapping = TargetSwizzle(regs, i);
    }
    return writable_mask;
}

// A draw shaped like a G-buffer pass (more than four targets with the
// eighth free, a depth buffer not multisampled unless multisampling is
// off, clipping on, no rectangle list, only the vertex and pixel stages)
// may get the object-motion target.
bool MotionCandidateRegs(const RegView& r, u32 writable_mask) {
    const u32 z_info = r[DB_Z_INFO];
    return std::popcount(writable_mask) > 4 && !Bound(r, 7) && r[DB_Z_READ_BASE] != 0 &&
           Bits(z_info, 0, 2) != 0 && (Bits(z_info, 2, 2) == 0 || AmdGpu::no_msaa) &&
           !Flag(r[PA_CL_CLIP_CNTL], 16) && Bits(r[VGT_PRIMITIVE_TYPE], 0, 5) != RECT_LIST &&
           r[VGT_SHADER_STAGES_EN] == 0;
}

// The written targets' blend words, write masks and sample counts; an
// unwritten writable target is cleared. Tracks whether every target's
// sample count is the same (last_k the last one seen).
void FillTargetOutputs(GraphicsPipelineKey& key, const RegView& r, u32 writable_mask, u32& last_k,
                       bool& all_equal) {
    for (u32 i = 0; i < key.color_target_count; ++i) {
        if (!Flag(writable_mask, i)) {
            continue;
        }
        // The target is writable but the shader does not output to it, so the format set by
        // FillColorFormats is cleared and stops affecting the key.
        if (!Flag(key.written_targets_mask, i)) {
            key.color_targets[i] = {};
            continue;
        }
        const u32 blend = r[CB_BLEND0_CONTROL + i];
        // The blend word is kept only when blending is enabled and bit 16 of the target's info is
        // clear. The zero left otherwise is what CheckGraphicsKey skips.
        if (Flag(blend, 30) && !Flag(r.Color(i, COLOR_INFO), 16)) {
            key.blend_words[i] = blend;
        }
        const u32 mask = Bits(r[CB_TARGET_MASK], 4 * i, 4);
        const u32 swizzles = key.color_targets[i].mapping.Packed();
        u32 write_mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            if (Flag(mask, c)) {
                const u32 sel = Bits(swizzles, 8 * c, 8);
                // Selectors 4 and up name a component and move the mask bit there; lower ones keep
                // its position. With mask 0b0001 and a first selector of 6, the write mask becomes
                // 0b0100.
                write_mask |= 1u << (sel >= 4 ? sel - 4 : c);
            }
        }
        key.target_write_masks[i] = write_mask;
        const u32 k = SampleCount(Bits(r.Color(i, COLOR_ATTRIB), 15, 2));
        key.target_sample_counts[i] = u8(k);
        key.max_samples = std::max<u8>(key.max_samples, u8(k));
        // The first target has nothing to compare with, as last_k is still 0. Counts of 4, 4 and 1
        // turn all_equal false at the third, and it stays false.
        all_equal = all_equal && (last_k == 0 || last_k == k);
        last_k = k;
    }
}

// The eighth target the object motion is written to.
void AddObjectMotionTarget(GraphicsPipelineKey& key) {
    key.object_motion = 1;
    key.written_targets_mask |= 0x80;
    key.color_target_count = 8;
    // Replaces the low ten bits, the data and number formats, with 14 and 7 (14 | 7 << 6 = 0x1CE)
    // and keeps the bits above. Slot 7 is free here because MotionCandidateRegs requires the
    // eighth target to be unbound.
    key.color_targets[7].word = (key.color_targets[7].word & ~0x3FFu) | 0x1CE;
    key.color_targets[7].mapping = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                    AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    key.target_write_masks[7] = 0xF;
    key.target_sample_counts[7] = 1;
}

// Targets whose sample counts the device cannot mix with each other or
// with the depth buffer's all take the depth buffer's.
void CollapseSampleCounts(GraphicsPipelineKey& key, u32 last_k, bool all_equal, bool depth_used,
                          const GraphicsKeyDevice& device) {
    // No written target has set a sample count, so there is nothing to reconcile with the depth
    // buffer.
    if (last_k == 0) {
        return;
    }
    // Two cases collapse: equal targets that differ from the depth buffer when neither
    // mixed-sample feature exists, and unequal targets without the AMD one. Targets at 1 sample
    // with a 4-sample depth buffer all become 4 in the first case.
    const bool collapse =
        (depth_used && all_equal && last_k != key.depth_sample_count &&
         !device.nv_framebuffer_mixed_samples && !device.amd_mixed_attachment_samples) ||
        (!all_equal && !device.amd_mixed_attachment_samples);
    if (collapse) {
        // Sets all slots, not just the written ones. With depth unused its count is 1, so unequal
        // targets fall back to a single sample.
        key.target_sample_counts.fill(key.depth_sample_count);
        key.max_samples = key.depth_sample_count;
    }
}

} // namespace

// Builds the whole key for the selection's registers. True means the key passed its check and no
// stage is pending. On false, last_refusal holds a reason if the draw was refused, and
// pending_noted marks a complete key that is waiting for a module.
bool GraphicsKeyBuilder::RefreshGraphicsKey(PipelineSelection& selection) {
    const AmdGpu::Regs& regs = *selection.regs;
    const RegView r{regs};
    GraphicsPipelineKey& key = selection.key;
    key = GraphicsPipelineKey{};
    selection.pending_noted = false;
    // Has to be cleared here: RefreshGraphicsStages returns at once while a refusal is set, so an
    // old one would block this draw.
    last_refusal = KeyRefusal::None;

    const bool depth_used = GetEffectiveDepthStencilState(regs).attachment_needed;
    FillFixedState(key, r, depth_used);

    u32 last_k = 0;
    bool all_equal = true;
    selection.object_motion = false;
    // With colour mode 0 the target formats and outputs are skipped but the stages still run.
    // last_k then stays 0, which makes CollapseSampleCounts do nothing.
    if (Bits(r[CB_COLOR_CONTROL], 4, 3) == 0) {
        if (!RefreshGraphicsStages(selection)) {
            return false;
        }
    } else if (!RefreshColorTargets(selection, last_k, all_equal)) {
        return false;
    }
    // Done after the written targets' outputs are filled, because the stage refresh sets the
    // target mask and count afresh and would undo these changes.
    if (selection.object_motion) {
        AddObjectMotionTarget(key);
    }
    CollapseSampleCounts(key, last_k, all_equal, depth_used, device);
    if (const KeyRefusal refusal = CheckGraphicsKey(key); refusal != KeyRefusal::None) {
        return Refuse(refusal);
    }
    // Tested after the key check, so pending_noted is set only for a key that is complete and
    // valid.
    if (selection.pending_stage) {
        selection.pending_noted = true;
        return false;
    }
    return true;
}

// With colour output on: the targets' formats, the stages (again with the
// object-motion target when the draw is chosen for it), then the targets'
// outputs, which need the stages' written targets.
bool GraphicsKeyBuilder::RefreshColorTargets(PipelineSelection& selection, u32& last_k,
                                             bool& all_equal) {
    const RegView r{*selection.regs};
    GraphicsPipelineKey& key = selection.key;
    // Must come before the stages: the fragment stage's runtime information copies these target
    // words.
    const u32 writable_mask = FillColorFormats(key, r, *selection.regs);
    const bool candidate = MotionPossible() && MotionCandidateRegs(r, writable_mask);
    if (!RefreshGraphicsStages(selection)) {
        return false;
    }
    if (candidate && !SelectObjectMotion(selection)) {
        return false;
    }
    // Needs the written mask and target count from the last stage refresh, so it follows the
    // object-motion choice as well.
    FillTargetOutputs(key, r, writable_mask, last_k, all_equal);
    return true;
}

// A candidate draw whose vertex stage writes the motion buffer (or every
// candidate, when asked) and whose pipeline has room for the target gets
// the object-motion target, and its stages are refreshed with it. False
// when that refresh fails.
bool GraphicsKeyBuilder::SelectObjectMotion(PipelineSelection& selection) {
    static const bool all = SwitchOn("TARVEX_OBJECT_MOTION_ALL");
    static const bool log = SwitchOn("TARVEX_MOTION_SELECT_LOG");
    const Shader::Info* vs = selection.infos[std::size_t(SwStage::Vertex)];
    // Tested even when every candidate is taken, because the log line reports this result and not
    // the final choice.
    const bool buffer_test = HasMotionBuffer(vs);
    if (log && vs != nullptr) {
        LogMotionSelect(*vs, buffer_test);
    }
    if ((all || buffer_test) && MotionFits(selection, device)) {
        // Must be set before the refresh: both the fragment and vertex runtime information read
        // it, so the second pass asks for programs that carry the motion output. MotionFits above
        // relies on the first pass's fragment info.
        selection.object_motion = true;
        return RefreshGraphicsStages(selection);
    }
    // Not being chosen is no failure; the draw goes on with the stages of the first pass.
    return true;
}

} // namespace Vulkan
