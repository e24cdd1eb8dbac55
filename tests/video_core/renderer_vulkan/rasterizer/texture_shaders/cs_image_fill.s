// Compute stage: stores (thread, group, 0.5, 1.0) as floats to the texel at
// (thread, group) of the storage image in s[8:15]; it never reads the image.
s_mov_b32 vcc_hi, 0x1112
v_mov_b32 v1, s16
v_cvt_f32_u32 v4, v0
v_cvt_f32_u32 v5, v1
v_mov_b32 v6, 0.5
v_mov_b32 v7, 1.0
image_store v[4:7], v[0:1], s[8:15] dmask:0xf unorm
s_endpgm
