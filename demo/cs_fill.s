// The demo's compute shader: out[gid] = gid * 3 + 7.
// s[0:3] output V#, s16 workgroup id x, v0 local id x (64 per group).
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
v_mul_u32_u24 v2, 3, v1
v_add_i32 v2, vcc, 7, v2
v_lshlrev_b32 v1, 2, v1
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
