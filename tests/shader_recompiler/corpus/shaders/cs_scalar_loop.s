// A uniform counted loop on scalar registers.
s_mov_b32 vcc_hi, 0x1106
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
s_mov_b32 s20, 0
v_mov_b32 v3, 0
loop:
v_add_i32 v3, vcc, s20, v3
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 10
s_cbranch_scc1 loop
v_add_i32 v2, vcc, v3, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
