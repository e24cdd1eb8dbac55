#version 450
// A small program for the SPIR-V header step's test: a loop, a branch and a
// few buffers give a module of a few hundred words.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Src { uint src[]; };
layout(std430, binding = 1) writeonly buffer Dst { uint dst[]; };
layout(push_constant) uniform Params { uint count; uint rounds; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    uint value = src[i];
    for (uint r = 0; r < rounds; ++r) {
        value = (value << 5) ^ (value >> 3) ^ r;
    }
    dst[i] = value;
}
