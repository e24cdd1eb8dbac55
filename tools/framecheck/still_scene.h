#pragma once
// A still scene seen through a jittered temporal upscale: once the camera
// and the object stop, each frame adds samples at other sub-pixel offsets,
// and the upscaled picture comes close to the scene drawn at the output
// size with its edges' coverage (what a reference renderer gives by
// supersampling). A linear stretch of the render-size frame keeps the
// render pixels' stairs, blurred; an upscale that ignored the jitter, took
// it with the wrong sign or was stretched after it stays as far off as the
// stretch, or further.

#include <array>
#include <cstdint>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// The output pixels the comparison reads: centres within one output pixel
// of the triangle's sides (the pixels its edges cross and their
// neighbours), away from the picture's border and from what other checks
// look after (the rectangles, the object's band, the veil's sides).
std::vector<std::array<std::uint32_t, 2>> SceneEdgePixels(const Triangle& t, std::uint32_t width,
                                                          std::uint32_t height);

// The scene at an output pixel of a width x height picture, each channel
// 0 to 255: the mean of sub x sub samples spread evenly over the pixel.
std::array<float, 3> SupersampledPixel(const Triangle& t, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t x, std::uint32_t y, int sub = 8);

// The scene rasterised at the render size (one sample at each render
// pixel's centre) and stretched linearly to the output pixel. With a jitter
// (render pixels, as the upscaler is given it) each render pixel shows the
// scene at its centre less the jitter, and the stretch reads the samples
// where they were taken.
std::array<float, 3> StretchedPixel(const Triangle& t, std::uint32_t render_width,
                                    std::uint32_t render_height, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t x, std::uint32_t y,
                                    std::array<float, 2> jitter = {});

struct EdgeErrors {
    // Mean difference per channel from the supersampled scene, 0 to 255.
    double upscaled = 0.0;
    double stretched = 0.0;
    unsigned pixels = 0;
};
// The picture and a linear stretch of the render-size raster, each against
// the supersampled scene, at the scene's edge pixels.
EdgeErrors StillSceneErrors(const Triangle& t, const Picture& picture, std::uint32_t render_width,
                            std::uint32_t render_height);

// Output pixels whose centres lie within reach of a square's sides, inside
// or out (the square in picture pixels).
std::vector<std::array<std::uint32_t, 2>> ObjectSidePixels(const Box& object, std::uint32_t width,
                                                           std::uint32_t height, float reach);
inline constexpr float ObjectSideReach = 4.0f;
// The pictures and a linear stretch of the render-size raster (drawn with
// jitters[i] for pictures[i], none where the list is shorter), each against
// the scene (scenes[i] for pictures[i]) drawn at the output size, at the
// given pixels of each, pooled.
EdgeErrors PooledErrors(std::span<const Triangle> scenes, std::span<const Picture> pictures,
                        std::span<const std::vector<std::array<std::uint32_t, 2>>> pixels,
                        std::uint32_t render_width, std::uint32_t render_height,
                        std::span<const std::array<float, 2>> jitters = {});

// Mean difference per channel between two pictures of one size at the
// scene's edge pixels.
double EdgeDifference(const Triangle& t, const Picture& a, const Picture& b);

// The aims the still scene is held to: the upscale within Closer of the
// stretch's error, and two frames in a row within Steady of each other
// (measured 1.0 to 2.5 across outputs and presets, 6.5 with the jitter's
// sign flipped and 14 and more where the upscale is not shown).
struct StillAims {
    double closer = 0.8;
    double steady = 3.0;
};
// A still frame right after the camera stopped against the scene at the
// output size: an upscale whose history followed the camera's motion is
// within aim of the stretch's error already; one that was told another
// motion dropped or smeared its history at the edges and is not.
Verdict CheckAfterMotion(const Triangle& t, const Picture& picture, std::uint32_t render_width,
                         std::uint32_t render_height, double aim);

// The newest still frame against the scene at the output size, and against
// the still frame before it.
Verdict CheckStillScene(const Triangle& t, const Picture& last, const Picture& before,
                        std::uint32_t render_width, std::uint32_t render_height,
                        const StillAims& aims = {});

// The scene's edge pixels split by their place in the 2x2 blocks of output
// pixels, [(y % 2) * 2 + x % 2]: at twice the render size the upscale makes
// a block's four pixels together, and a place given another pixel's history
// is seen there while the other three hide it in the mean.
std::array<EdgeErrors, 4> BlockPlaceErrors(const Triangle& t, const Picture& picture,
                                           std::uint32_t render_width, std::uint32_t render_height);
// The newest still frame at each place of the 2x2 blocks against the scene
// at the output size: each within closer of the stretch's error there (the
// still scene's own aim), with 25 pixels or more at each.
Verdict CheckBlockPlaces(const Triangle& t, const Picture& last, std::uint32_t render_width,
                         std::uint32_t render_height, double closer = StillAims{}.closer);

} // namespace FrameCheck
