// Sums 64 dwords per workgroup through shared memory in a tree.
s_mov_b32 vcc_hi, 0x1002
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
ds_write_b32 v1, v2
s_waitcnt lgkmcnt(0)
s_barrier
s_mov_b32 s20, 32
loop:
v_cmp_gt_u32 vcc, s20, v0
s_and_saveexec_b64 s[22:23], vcc
s_cbranch_execz skip
s_lshl_b32 s21, s20, 2
v_add_i32 v3, vcc, s21, v1
ds_read_b32 v4, v3
ds_read_b32 v5, v1
s_waitcnt lgkmcnt(0)
v_add_i32 v5, vcc, v4, v5
ds_write_b32 v1, v5
skip:
s_mov_b64 exec, s[22:23]
s_waitcnt lgkmcnt(0)
s_barrier
s_lshr_b32 s20, s20, 1
s_cmp_lg_u32 s20, 0
s_cbranch_scc1 loop
v_cmp_eq_u32 vcc, 0, v0
s_and_saveexec_b64 s[22:23], vcc
s_cbranch_execz done
v_mov_b32 v6, 0
ds_read_b32 v7, v6
s_waitcnt lgkmcnt(0)
v_mov_b32 v8, s16
v_lshlrev_b32 v8, 2, v8
buffer_store_dword v7, v8, s[4:7], 0 offen
done:
s_endpgm
