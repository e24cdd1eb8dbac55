// A uniform 64-step loop that reads lane s21 of the loaded word and sums
// the lanes, in two workgroups (workgroup id in s16): each lane stores its
// wave's sum plus its own word.
s_mov_b32 vcc_hi, 0x1116
s_lshl_b32 s20, s16, 8
v_lshlrev_b32 v1, 2, v0
v_add_i32 v1, vcc, s20, v1
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
s_mov_b32 s21, 0
s_mov_b32 s22, 0
loop:
v_readlane_b32 s23, v2, s21
s_add_u32 s22, s22, s23
s_add_u32 s21, s21, 1
s_cmp_lt_u32 s21, 64
s_cbranch_scc1 loop
v_add_i32 v3, vcc, s22, v2
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
