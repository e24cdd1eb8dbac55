// A data-dependent loop that leaves early when the running value passes a
// limit read from a constant buffer.
s_mov_b32 vcc_hi, 0x1005
s_buffer_load_dword s20, s[8:11], 0x0
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0) lgkmcnt(0)
v_mov_b32 v3, 0
v_mov_b32 v4, 0
s_mov_b64 s[22:23], exec
loop:
v_add_i32 v3, vcc, v2, v3
v_add_i32 v4, vcc, 1, v4
v_cmp_lt_u32 s[24:25], s20, v3
s_andn2_b64 exec, exec, s[24:25]
s_cbranch_execz out
v_cmp_gt_u32 vcc, 16, v4
s_and_b64 exec, exec, vcc
s_cbranch_execnz loop
out:
s_mov_b64 exec, s[22:23]
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
