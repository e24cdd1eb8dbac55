// The demo's textured G-buffer pixel shader: the rectangle pixel shader's
// point-sampled texel (demo/ps_rectangle.s; T# in s[4:11], S# in s[12:15])
// into all five targets of the pass.
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7
exp mrt1 v4, v5, v6, v7
exp mrt2 v4, v5, v6, v7
exp mrt3 v4, v5, v6, v7
exp mrt4 v4, v5, v6, v7 done vm
s_endpgm
