// Each thread copies one dword: out[gid] = in[gid] + 1.
// s[0:3] input V#, s[4:7] output V#, s16 workgroup id x, v0 local id x.
s_mov_b32 vcc_hi, 0x1001
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
v_lshlrev_b32 v1, 2, v1
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, 1, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
