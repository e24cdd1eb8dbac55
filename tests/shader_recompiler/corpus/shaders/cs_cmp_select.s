// Comparisons feeding selects and min/max chains.
s_mov_b32 vcc_hi, 0x1105
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
.rept 40
v_cmp_gt_u32 vcc, 100, v2
v_cndmask_b32 v3, v2, 7, vcc
v_min_u32 v2, v3, v2
v_max_i32 v4, v2, -3
v_med3_i32 v2, v4, v3, 50
.endr
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
