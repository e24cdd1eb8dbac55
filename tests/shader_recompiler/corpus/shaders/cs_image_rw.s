// Reads a texel of the image in s[8:15] at the thread's coordinate and
// stores its inverse to the same image.
s_mov_b32 vcc_hi, 0x1111
v_mov_b32 v1, s16
image_load v[4:7], v[0:1], s[8:15] dmask:0xf unorm
s_waitcnt vmcnt(0)
v_sub_f32 v4, 1.0, v4
v_sub_f32 v5, 1.0, v5
v_sub_f32 v6, 1.0, v6
image_store v[4:7], v[0:1], s[8:15] dmask:0xf unorm
s_endpgm
