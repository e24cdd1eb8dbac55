#version 450
// Many buffer-to-buffer copies in one dispatch: workgroup i performs copy i
// of the table, its 64 invocations striding over the copy's dwords.
layout(local_size_x = 64) in;

layout(push_constant) uniform Push {
    uint count; // copies in the table
};
layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};
// {source dword, destination dword, dwords, 0} per copy.
layout(std430, set = 0, binding = 2) readonly buffer Table {
    uvec4 copies[];
};

void main() {
    uint i = gl_WorkGroupID.x;
    if (i >= count) {
        return;
    }
    uvec4 copy = copies[i];
    for (uint k = gl_LocalInvocationID.x; k < copy.z; k += 64u) {
        dst[copy.y + k] = src[copy.x + k];
    }
}
