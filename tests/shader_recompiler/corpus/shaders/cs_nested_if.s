// Nested divergent branches with a join.
s_mov_b32 vcc_hi, 0x1107
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cmp_lt_u32 vcc, 10, v2
s_and_saveexec_b64 s[20:21], vcc
s_cbranch_execz a_end
v_add_i32 v2, vcc, 5, v2
v_cmp_lt_u32 vcc, 100, v2
s_and_saveexec_b64 s[22:23], vcc
s_cbranch_execz b_end
v_mul_lo_u32 v2, v2, 3
b_end:
s_or_b64 exec, exec, s[22:23]
v_sub_i32 v2, vcc, v2, 1
a_end:
s_or_b64 exec, exec, s[20:21]
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
