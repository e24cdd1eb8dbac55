// Hull stage: reads the tessellation constants, moves one control-point
// attribute from the input to the output region and stores a factor.
s_mov_b32 vcc_hi, 0x5002
s_buffer_load_dword s20, s[8:11], 0x3
s_buffer_load_dword s21, s[8:11], 0x1
s_waitcnt lgkmcnt(0)
v_mul_lo_u32 v3, v0, s21
v_add_i32 v3, vcc, s20, v3
ds_read_b32 v4, v3 offset:20
s_waitcnt lgkmcnt(0)
v_mul_f32 v5, 2.0, v4
ds_write_b32 v3, v5 offset:8
buffer_store_dword v4, off, s[12:15], s16 offset:16
s_endpgm
