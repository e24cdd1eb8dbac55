// Domain stage: reads a patch constant and a control-point attribute and
// blends them by the tessellation coordinate.
s_mov_b32 vcc_hi, 0x6001
s_buffer_load_dword s20, s[8:11], 0x5
s_buffer_load_dword s21, s[8:11], 0x1
s_buffer_load_dword s22, s[8:11], 0x3
s_waitcnt lgkmcnt(0)
v_mov_b32 v5, s20
ds_read_b32 v6, v5 offset:12
v_mul_lo_u32 v7, v3, s21
v_add_i32 v7, vcc, s22, v7
ds_read_b32 v8, v7 offset:36
s_waitcnt lgkmcnt(0)
v_mul_f32 v9, v0, v6
v_mac_f32 v9, v1, v8
v_mov_b32 v10, 1.0
exp pos0 v9, v6, v8, v10 done
exp param0 v6, v8, off, off
s_endpgm
