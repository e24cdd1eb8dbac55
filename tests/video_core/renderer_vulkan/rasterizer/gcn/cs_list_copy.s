// A buffer copy driven by a list: group i reads entry i {destination index,
// source index, count - 1} and its threads copy the entry's dwords (at most
// 64). s[0:3] list V#, s[4:7] source V#, s[8:11] destination V#, s16 group
// id x, v0 local id x.
s_mul_i32 s17, s16, 12
s_buffer_load_dword s12, s[0:3], s17
s_add_u32 s18, s17, 4
s_buffer_load_dword s13, s[0:3], s18
s_add_u32 s19, s17, 8
s_buffer_load_dword s14, s[0:3], s19
s_waitcnt lgkmcnt(0)
v_cmp_ge_u32 vcc, s14, v0
s_and_saveexec_b64 s[20:21], vcc
s_cbranch_execz done
v_add_i32 v1, vcc, s13, v0
v_lshlrev_b32 v1, 2, v1
buffer_load_dword v2, v1, s[4:7], 0 offen
v_add_i32 v3, vcc, s12, v0
v_lshlrev_b32 v3, 2, v3
s_waitcnt vmcnt(0)
buffer_store_dword v2, v3, s[8:11], 0 offen
done:
s_endpgm
