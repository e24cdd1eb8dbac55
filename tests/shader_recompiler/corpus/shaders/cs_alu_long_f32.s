// A long run of float arithmetic, like a lighting loop unrolled by the compiler.
s_mov_b32 vcc_hi, 0x1101
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0.25
.rept 150
v_mad_f32 v3, v2, 0.5, v3
v_mul_f32 v4, v3, v2
v_add_f32 v2, v4, 1.0
v_max_f32 v2, v2, -1.0
.endr
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
