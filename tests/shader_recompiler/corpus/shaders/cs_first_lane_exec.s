// The first lane under EXEC narrowed by compare masks, in two workgroups
// (workgroup id in s16): each lane stores the word of the first lane above
// 12 whose word is odd (lane 0's when there is none), then that of the
// first lane above 40 (v_cmpx).
s_mov_b32 vcc_hi, 0x1115
s_lshl_b32 s20, s16, 8
v_lshlrev_b32 v1, 2, v0
v_add_i32 v1, vcc, s20, v1
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_and_b32 v3, 1, v2
v_cmp_eq_u32 s[22:23], 1, v3
v_cmp_lt_u32 vcc, 12, v0
s_and_b64 vcc, vcc, s[22:23]
s_and_saveexec_b64 s[24:25], vcc
v_readfirstlane_b32 s26, v2
s_mov_b64 exec, s[24:25]
v_cmpx_lt_u32 vcc, 40, v0
v_readfirstlane_b32 s27, v2
s_mov_b64 exec, s[24:25]
v_mov_b32 v4, s26
buffer_store_dword v4, v1, s[4:7], 0 offen
v_mov_b32 v4, s27
buffer_store_dword v4, v1, s[4:7], 0 offen offset:512
s_endpgm
