// Nested loops, the inner one divergent.
s_mov_b32 vcc_hi, 0x1110
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
s_mov_b32 s20, 0
v_mov_b32 v3, 0
outer:
v_mov_b32 v4, 0
s_mov_b64 s[22:23], exec
inner:
v_add_i32 v3, vcc, v4, v3
v_add_i32 v4, vcc, 1, v4
v_cmp_gt_u32 vcc, v2, v4
s_and_b64 exec, exec, vcc
s_cbranch_execnz inner
s_mov_b64 exec, s[22:23]
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 4
s_cbranch_scc1 outer
v_mov_b32 v2, v3
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
