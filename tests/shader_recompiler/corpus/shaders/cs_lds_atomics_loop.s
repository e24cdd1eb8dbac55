// Shared-memory atomics in a loop with or-return and compare-store.
s_mov_b32 vcc_hi, 0x1114
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0
ds_write_b32 v1, v3
s_waitcnt lgkmcnt(0)
s_barrier
s_mov_b32 s20, 0
loop:
v_and_b32 v4, 63, v2
v_lshlrev_b32 v4, 2, v4
ds_add_rtn_u32 v5, v4, v2
ds_max_u32 v4, v5
ds_or_rtn_b32 v6, v1, v5
s_waitcnt lgkmcnt(0)
ds_cmpst_b32 v1, v6, v5
v_add_i32 v2, vcc, v6, v2
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 4
s_cbranch_scc1 loop
s_waitcnt lgkmcnt(0)
s_barrier
ds_read_b32 v2, v1
s_waitcnt lgkmcnt(0)
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
