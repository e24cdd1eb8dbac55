// Compute stage: samples 48 T#s, 16 from each of the tables at s[2:3],
// s[4:5] and s[6:7], each with one of the 16 S#s at s[0:1], sums the red
// channels and stores the sum to the texel at (thread, group) of the
// storage image in s[8:15]. Its 49 images and 16 samplers need 65 image
// descriptors, one more than a bind has: the bind runs out at its last
// sampler and is refused.
s_mov_b32 vcc_hi, 0x1115
v_cvt_f32_u32 v2, v0
v_mov_b32 v3, 0.5
v_mov_b32 v8, 0
.macro sample_table table
.set sampler_at, 0
.set texture_at, 0
.rept 16
s_load_dwordx8 s[24:31], \table, texture_at
s_load_dwordx4 s[20:23], s[0:1], sampler_at
s_waitcnt lgkmcnt(0)
image_sample_lz v[4:7], v[2:3], s[24:31], s[20:23] dmask:0xf
s_waitcnt vmcnt(0)
v_add_f32 v8, v8, v4
.set sampler_at, sampler_at + 4
.set texture_at, texture_at + 8
.endr
.endm
sample_table s[2:3]
sample_table s[4:5]
sample_table s[6:7]
v_mov_b32 v1, s16
v_mov_b32 v9, v8
v_mov_b32 v10, v8
v_mov_b32 v11, 1.0
image_store v[8:11], v[0:1], s[8:15] dmask:0xf unorm
s_endpgm
