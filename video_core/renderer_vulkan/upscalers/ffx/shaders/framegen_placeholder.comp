#version 450
// Stand-in for a pass of the frame-generation table the context does not
// run: the bindings the
// bridge reflects and dispatches (a sampled input, a sampler, a storage
// output) and a plain copy of the input into the output. It is not the pass
// its table entry names. PASS is the entry's index, kept in the module as a
// specialization constant's default so that every entry is its own module.
layout(local_size_x = 8, local_size_y = 8) in;
layout(constant_id = 0) const uint kPass = PASS;
layout(set = 0, binding = 0) uniform texture2D r_input;
layout(set = 0, binding = 1) uniform sampler s_LinearClamp;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D rw_output;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(rw_output)))) {
        return;
    }
    imageStore(rw_output, p, texelFetch(sampler2D(r_input, s_LinearClamp), p, 0));
}
