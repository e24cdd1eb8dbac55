// Scalar buffer loads of constants indexed by the workgroup.
s_mov_b32 vcc_hi, 0x110a
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
s_buffer_load_dwordx4 s[20:23], s[0:3], 0x0
s_buffer_load_dwordx2 s[24:25], s[0:3], 0x8
s_lshl_b32 s26, s16, 2
s_buffer_load_dword s27, s[0:3], s26
s_waitcnt lgkmcnt(0)
v_add_i32 v2, vcc, s20, v2
v_mul_lo_u32 v2, v2, s21
v_add_i32 v2, vcc, s27, v2
v_xor_b32 v2, s24, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
