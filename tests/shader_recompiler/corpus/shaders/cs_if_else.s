// Divergent if/else with both arms writing the result.
s_mov_b32 vcc_hi, 0x1108
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0
s_mov_b64 s[24:25], exec
v_cmp_eq_u32 vcc, 0, v2
s_and_b64 exec, exec, vcc
s_cbranch_execz else_
v_mov_b32 v3, 42
else_:
s_andn2_b64 exec, s[24:25], vcc
s_cbranch_execz end_
v_mov_b32 v3, v2
end_:
s_mov_b64 exec, s[24:25]
v_mov_b32 v2, v3
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
