#pragma once
// The fixed tables of the FSR 4.1.1 replay: pass sequence, working sizes,
// dispatch grids and the three constant blocks, as pure functions.

#include <array>
#include <cstdint>
#include <string_view>

namespace Fsr411 {

inline constexpr std::size_t kPassCount = 29;
inline constexpr std::array<std::string_view, kPassCount> kPasses{
    "spd",         "prepass", "pass0_post",  "pass1",    "pass1_post",  "pass2",
    "pass2_post",  "pass3",   "pass3_post",  "pass4",    "pass4_post",  "pass5",
    "pass5_post",  "pass6",   "pass6_post",  "pass7",    "pass7_post",  "pass8",
    "pass8_post",  "pass9",   "pass9_post",  "pass10",   "pass10_post", "pass11",
    "pass11_post", "pass12",  "pass12_post", "postpass", "rcas"};

inline constexpr std::uint64_t kInitializerSize = 131'072;
inline constexpr std::uint64_t kScratchSize1080 = 20'880'256;
inline constexpr std::uint64_t kScratchSize2160 = 83'232'256;
inline constexpr std::uint32_t kTensorSizesRange = 272;
inline constexpr std::uint32_t kMainRange = 104;
inline constexpr std::uint32_t kSpdRange = 32;
inline constexpr std::uint32_t kRcasRange = 32;
inline constexpr std::uint32_t kFrameSlots = 8;

// "t1080" or "t2160" for an output size.
std::string_view Tier(std::uint32_t width, std::uint32_t height);

struct Grid {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
// Group counts of pass index `pass` for output w x h from render rw x rh;
// local_x is the pass's reflected local size x.
Grid DispatchGrid(std::size_t pass, std::uint32_t w, std::uint32_t h, std::uint32_t rw,
                  std::uint32_t rh, std::uint32_t local_x);

// The 17 (W8 >> s, H8 >> s) entries of the tensor-size buffer, 16 bytes each.
std::array<std::uint8_t, 512> TensorSizes(std::uint32_t w, std::uint32_t h);

// Round-to-nearest-even binary16 of a float.
std::uint16_t HalfFromFloat(float value);

struct BlockInput {
    std::uint32_t w, h, rw, rh;
    float jitter_x, jitter_y;
    float mv_scale_x, mv_scale_y;
    float pre_exposure; // already raised to 1.0 when not above 0
    float previous_pre_exposure;
    float sharpness;
    bool sharpen;
    bool reset;
};
std::array<std::uint8_t, kMainRange> MainBlock(const BlockInput& in);
std::array<std::uint8_t, kSpdRange> SpdBlock(const BlockInput& in);
std::array<std::uint8_t, kRcasRange> RcasBlock(const BlockInput& in);

} // namespace Fsr411
