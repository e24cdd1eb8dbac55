// Descriptors behind two levels of resource tables: s[0:1] points at a
// table holding the input V# at 0 and a pointer to a second table at 16,
// which holds the output V#.
s_mov_b32 vcc_hi, 0x1004
s_load_dwordx4 s[4:7], s[0:1], 0x0
s_load_dwordx2 s[8:9], s[0:1], 0x4
s_waitcnt lgkmcnt(0)
s_load_dwordx4 s[12:15], s[8:9], 0x0
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[4:7], 0 offen
s_waitcnt vmcnt(0) lgkmcnt(0)
v_mul_lo_u32 v2, v2, 3
buffer_store_dword v2, v1, s[12:15], 0 offen
s_endpgm
