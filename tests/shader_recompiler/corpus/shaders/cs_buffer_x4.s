// Four-dword buffer loads and stores.
s_mov_b32 vcc_hi, 0x1109
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v9, 4, v0
buffer_load_dwordx4 v[4:7], v9, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_f32 v4, v5, v4
v_add_f32 v5, v6, v5
v_add_f32 v6, v7, v6
buffer_store_dwordx4 v[4:7], v9, s[4:7], 0 offen
buffer_store_dwordx2 v[4:5], v9, s[4:7], 0 offen offset:2048
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
