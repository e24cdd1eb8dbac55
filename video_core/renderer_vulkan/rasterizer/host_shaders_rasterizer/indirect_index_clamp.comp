#version 450
// Clamps the index count of every indexed indirect draw record to the
// indices the bound index buffer really holds; the output is packed
// 20-byte records.
layout(local_size_x = 64) in;

layout(push_constant) uniform Push {
    uint count;       // records
    uint first;       // dword of the first record in src
    uint stride;      // record stride in dwords
    uint max_indices; // indices in the bound index buffer
};
layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

void main() {
    uint x = gl_GlobalInvocationID.x;
    if (x >= count) {
        return;
    }
    uint s = first + x * stride;
    uint d = x * 5u;
    uint first_index = src[s + 2u];
    uint available = max_indices > first_index ? max_indices - first_index : 0u;
    dst[d] = min(src[s], available);
    dst[d + 1u] = src[s + 1u];
    dst[d + 2u] = first_index;
    dst[d + 3u] = src[s + 3u];
    dst[d + 4u] = src[s + 4u];
}
