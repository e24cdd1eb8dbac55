// Push constants shared by the three passes (64 bytes).
layout(push_constant) uniform Params {
    ivec2 renderSize;
    ivec2 outputSize;
    vec2 jitter;       // render pixels added to the projection
    vec2 mvScale;      // stored motion vector to render pixels
    vec2 mvBias;       // render pixels, removes jitter from the motion vectors
    float preExposure;
    float sharpness;   // RCAS attenuation, 2^-(2 - 2s)
    uint flags;
    float maxWeight;   // cap of the accumulated sample weight
    vec2 invDistance;  // 1 / view distance = x + y * device depth; zero: unknown
}
pc;

const uint kDepthInverted = 1u;
const uint kDropHistory = 2u;
const uint kHasReactive = 4u;
const uint kWriteOutput = 8u;
