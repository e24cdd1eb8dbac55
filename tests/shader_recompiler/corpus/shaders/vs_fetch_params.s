// Vertex stage with fetch exporting four parameters computed from the
// attribute, with a point size.
s_mov_b32 vcc_hi, 0x2004
s_swappc_b64 s[4:5], s[0:1]
v_mov_b32 v12, 1.0
v_mul_f32 v8, 0.5, v4
v_add_f32 v9, v5, v6
v_sub_f32 v10, v7, v4
exp pos0 v4, v5, v6, v12 done
exp param0 v8, v9, v10, v12
exp param1 v4, v5, off, off
exp param2 v10, v9, v8, v12
exp param3 v12, v12, v12, v12
s_endpgm
