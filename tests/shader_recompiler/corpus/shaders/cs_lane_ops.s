// Lane reads, writes and ballots.
s_mov_b32 vcc_hi, 0x110c
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_readfirstlane_b32 s20, v2
v_readlane_b32 s21, v2, 5
v_cmp_gt_u32 s[22:23], 7, v2
s_bcnt1_i32_b64 s24, s[22:23]
v_add_i32 v2, vcc, s20, v2
v_add_i32 v2, vcc, s21, v2
v_add_i32 v2, vcc, s24, v2
v_mbcnt_lo_u32_b32 v3, -1, 0
v_mbcnt_hi_u32_b32 v3, -1, v3
v_add_i32 v2, vcc, v3, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
