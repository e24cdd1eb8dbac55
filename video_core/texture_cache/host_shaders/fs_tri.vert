#version 450
// One triangle over the whole viewport from the vertex index alone; uv runs
// from 0 to 1 across the viewport.

layout(location = 0) out vec2 uv;

void main() {
    const vec2 p = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(p - 1.0, 0.0, 1.0);
    uv = p * 0.5;
}
