#version 450
// Temporal anti-aliasing at native resolution: the jittered frame is
// accumulated into a history that follows the motion vectors. History
// texels count only for the same surface (their alpha holds the depth they
// were written with) and are kept inside the current neighbourhood.
// The mode word: bits 0-7 the diagnostic view, bits 8-12 variants.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// The pipeline: 0 for any mode word; 1 for mode word 0 only; 2 for mode
// word 0 with the sharpening after it, which rewrites all of result_img, so
// this pass leaves it. A software device runs both sides of a branch even
// when all invocations agree, so the diagnostic and variant code and the
// dead store would cost every frame.
layout(constant_id = 0) const uint kPipeline = 0u;

layout(binding = 0) uniform sampler2D color_tex;
layout(binding = 1) uniform sampler2D depth_tex;
layout(binding = 2) uniform sampler2D motion_tex;
layout(binding = 3) uniform sampler2D history_tex;
layout(binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Constants {
    vec2 jitter;
    uint reset_history;
    uint pad;
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
} pc;

const uint kBlendTonemapped = 1u;
const uint kClipYCoCg = 2u;
const uint kVarianceBox = 4u;
const uint kGaussianCurrent = 8u;
const uint kNoNearerHistory = 16u;

ivec2 size;

// NaN and the infinities compare false.
bool Finite(vec3 v) {
    return all(lessThan(abs(v), vec3(uintBitsToFloat(0x7F800000u))));
}

ivec2 Clamped(ivec2 q) {
    return clamp(q, ivec2(0), size - 1);
}

vec3 Colour(ivec2 q) {
    const vec3 c = texelFetch(color_tex, Clamped(q), 0).rgb;
    return Finite(c) ? c : vec3(0.0);
}

float Depth(ivec2 q) {
    return texelFetch(depth_tex, Clamped(q), 0).r;
}

float Luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 Tonemap(vec3 c) {
    const vec3 positive = max(c, vec3(0.0));
    return positive / (1.0 + Luma(positive));
}

vec3 Untonemap(vec3 c) {
    return c / max(1.0 - Luma(c), 0.0001);
}

vec3 ToYCoCg(vec3 c) {
    return vec3(dot(c, vec3(0.25, 0.5, 0.25)), dot(c, vec3(0.5, 0.0, -0.5)),
                dot(c, vec3(-0.25, 0.5, -0.25)));
}

vec3 FromYCoCg(vec3 c) {
    return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

// Of the two one-sided differences along an axis, the smaller; none across
// an edge.
float Slope(float before, float depth, float after, float limit) {
    const float forward = after - depth;
    const float backward = depth - before;
    const float slope = abs(forward) < abs(backward) ? forward : backward;
    return abs(slope) > limit ? 0.0 : slope;
}

// The depths of columns and rows -1 to 2 around c0, from four gathers at
// texel corners: a gather reads the same clamped texels as four fetches, at
// about the cost of two on a software device. Component order of a gather:
// (left, bottom), (right, bottom), (right, top), (left, top).
float Near(const vec4 g[4], int kx, int ky) {
    const vec4 t = g[(ky + 1) / 2 * 2 + (kx + 1) / 2];
    const bool left = ((kx + 1) & 1) == 0;
    const bool top = ((ky + 1) & 1) == 0;
    return top ? (left ? t.w : t.z) : (left ? t.x : t.y);
}

void main() {
    // The push constants, read before the first branch: a software device
    // reads them under the branch's mask one lane at a time.
    const vec2 jitter = pc.jitter;
    const uint reset_history = pc.reset_history;
    const uint mode_word = pc.pad;
    const vec4 proj = pc.proj;
    const vec4 prev_proj = pc.prev_proj;
    const vec4 previous_z = pc.previous_z;
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    size = imageSize(result_img);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const uint diag = kPipeline == 0u ? mode_word & 0xFFu : 0u;
    const uint variant = kPipeline == 0u ? mode_word >> 8 : 0u;
    const vec2 current_pos = vec2(p) + jitter;
    const ivec2 c0 = Clamped(ivec2(floor(current_pos + 0.5)));

    const bool gaussian = (variant & kGaussianCurrent) != 0u;
    const bool ycocg = (variant & kClipYCoCg) != 0u;
    vec3 rgb_lo = vec3(1e30), rgb_hi = vec3(-1e30);
    vec3 lo = vec3(1e30), hi = vec3(-1e30);
    vec3 moment1 = vec3(0.0), moment2 = vec3(0.0);
    vec3 weighted = vec3(0.0);
    float weights = 0.0;
    float depth = 2.0;
    ivec2 src = c0;
    // The bilinear fetch at current_pos as weights over the neighbourhood
    // (no indexing into a per-invocation array, costly on a software
    // device): floor(current_pos) is c0 or one less per axis, and the
    // clamped image edge repeats as Colour() would.
    const ivec2 base = ivec2(floor(current_pos));
    const vec2 f = fract(current_pos);
    const ivec2 at = clamp(base, ivec2(0), size - 1) - c0;
    const ivec2 next = clamp(base + 1, ivec2(0), size - 1) - c0;
    float wx[3], wy[3];
    for (int k = 0; k < 3; ++k) {
        wx[k] = (k - 1 == at.x ? 1.0 - f.x : 0.0) + (k - 1 == next.x ? f.x : 0.0);
        wy[k] = (k - 1 == at.y ? 1.0 - f.y : 0.0) + (k - 1 == next.y ? f.y : 0.0);
    }
    const vec2 texel = 1.0 / vec2(size);
    const vec4 g[4] = vec4[4](textureGather(depth_tex, vec2(c0) * texel, 0),
                              textureGather(depth_tex, vec2(c0 + ivec2(2, 0)) * texel, 0),
                              textureGather(depth_tex, vec2(c0 + ivec2(0, 2)) * texel, 0),
                              textureGather(depth_tex, vec2(c0 + ivec2(2, 2)) * texel, 0));
    // The neighbours of the nearest texel src along each axis for its depth
    // slope. src never comes from a column or row that repeats the one
    // before it at the image edge (the strict comparison keeps the first),
    // so its neighbours are the next columns and rows of the gathers, but
    // for column or row -1 at the edge (it is texel 0, its next is column or
    // row 1) and the column or row before -1, fetched once src is known.
    float left = 0.0, right = 0.0, above = 0.0, below = 0.0;
    bool left_out = false, above_out = false;
    vec3 bilinear = vec3(0.0);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 q = Clamped(c0 + ivec2(dx, dy));
            const vec3 c = Colour(q);
            bilinear += (wx[dx + 1] * wy[dy + 1]) * c;
            rgb_lo = min(rgb_lo, c);
            rgb_hi = max(rgb_hi, c);
            if (gaussian) {
                const vec2 d = vec2(q) - current_pos;
                const float w = exp(-2.29 * dot(d, d));
                weighted += w * Tonemap(c);
                weights += w;
            }
            if (ycocg) {
                const vec3 y = ToYCoCg(Tonemap(c));
                moment1 += y;
                moment2 += y * y;
                lo = min(lo, y);
                hi = max(hi, y);
            }
            const float z = Near(g, dx, dy);
            if (z < depth) {
                depth = z;
                src = q;
                right = dx == -1 && c0.x == 0 ? Near(g, 1, dy) : Near(g, dx + 1, dy);
                below = dy == -1 && c0.y == 0 ? Near(g, dx, 1) : Near(g, dx, dy + 1);
                left = Near(g, max(dx - 1, -1), dy);
                above = Near(g, dx, max(dy - 1, -1));
                left_out = dx == -1;
                above_out = dy == -1;
            }
        }
    }
    vec3 current;
    if (gaussian) {
        current = Untonemap(weighted / weights);
    } else {
        current = bilinear;
    }
    rgb_lo = min(rgb_lo, current);
    rgb_hi = max(rgb_hi, current);
    if (ycocg) {
        lo = min(lo, ToYCoCg(Tonemap(current)));
        hi = max(hi, ToYCoCg(Tonemap(current)));
    }

    if (depth < 1.0) {
        const float limit = max(2e-7, abs(proj.z - depth) * 0.1);
        const float before_x = left_out ? Depth(ivec2(c0.x - 2, src.y)) : left;
        const float before_y = above_out ? Depth(ivec2(src.x, c0.y - 2)) : above;
        const vec2 slope = vec2(Slope(before_x, depth, right, limit),
                                Slope(before_y, depth, below, limit));
        depth = clamp(depth + dot(current_pos - vec2(src), slope), 0.0, 0.99999988);
    }

    vec3 result = current;
    vec3 clipped = current;
    float weight = 0.0;
    vec2 mv = vec2(0.0);
    if (reset_history == 0u) {
        mv = texelFetch(motion_tex, src, 0).xy;
        const vec2 prev = vec2(p) + mv;
        // A non-finite mv fails these comparisons too.
        if (all(greaterThanEqual(prev, vec2(0.0))) && all(lessThanEqual(prev, vec2(size - 1)))) {
            float e = 1.0;
            if (depth < 1.0) {
                const vec2 uv = (vec2(p) + 0.5) / vec2(size);
                const vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
                const float z = proj.w / min(depth - proj.z, -1e-8);
                const float prev_z = dot(previous_z,
                                         vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, 1.0));
                e = prev_z <= 0.0 ? -1.0 : prev_proj.z + prev_proj.w / prev_z;
            }
            const ivec2 base = p + ivec2(floor(mv));
            const vec2 f = fract(mv);
            const float tolerance = max(2e-7, abs(prev_proj.z - e) * 0.02);
            const bool still = length(mv) < 1.0;
            vec3 sum = vec3(0.0);
            float coverage = 0.0;
            for (int i = 0; i < 4; ++i) {
                const ivec2 o = ivec2(i & 1, i >> 1);
                const float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
                const vec4 h = texelFetch(history_tex, Clamped(base + o), 0);
                bool same = depth >= 1.0 ? h.a >= 1.0 : h.a < 1.0 && abs(h.a - e) <= tolerance;
                if ((variant & kNoNearerHistory) == 0u && still && h.a < e && e < 1.0) {
                    same = true;
                }
                if (same && Finite(h.rgb)) {
                    sum += w * h.rgb;
                    coverage += w;
                }
            }
            if (e >= 0.0 && coverage > 0.01) {
                vec3 history = sum / coverage;
                const float moving = clamp(length(mv) / 8.0, 0.0, 1.0);
                if ((variant & kClipYCoCg) == 0u) {
                    history = clamp(history, rgb_lo, rgb_hi);
                } else {
                    vec3 box_lo = lo, box_hi = hi;
                    if ((variant & kVarianceBox) != 0u) {
                        const vec3 mean = moment1 / 9.0;
                        const vec3 sigma = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
                        const float gamma = mix(1.25, 0.9, moving);
                        box_lo = mean - gamma * sigma;
                        box_hi = mean + gamma * sigma;
                    }
                    const vec3 centre = (box_hi + box_lo) * 0.5;
                    const vec3 extent = max((box_hi - box_lo) * 0.5, vec3(1e-5));
                    const vec3 offset = ToYCoCg(Tonemap(history)) - centre;
                    const vec3 ratio = abs(offset / extent);
                    const float m = max(ratio.x, max(ratio.y, ratio.z));
                    if (m > 1.0) {
                        history = Untonemap(FromYCoCg(centre + offset / m));
                    }
                }
                weight = mix(0.98, 0.85, moving) * coverage;
                result = (variant & kBlendTonemapped) != 0u
                             ? Untonemap(mix(Tonemap(current), Tonemap(history), weight))
                             : mix(current, history, weight);
                clipped = history;
            }
        }
    }
    const vec3 shown = diag == 2u ? current : diag == 3u ? clipped : result;
    if (kPipeline != 2u) {
        imageStore(result_img, p, vec4(shown, diag != 0u ? weight : 1.0));
    }
    imageStore(next_history, p, vec4(result, depth));
    if (diag != 0u) {
        const vec4 diagnostic =
            diag == 2u ? vec4(texelFetch(history_tex, p, 0).rgb, length(mv))
                       : vec4(clipped, weight);
        imageStore(diagnostic_img, p, diagnostic);
    }
}
