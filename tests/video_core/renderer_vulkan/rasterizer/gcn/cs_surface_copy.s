// A surface copy written as buffer accesses: every thread copies one
// element, 64 per group. s[0:3] source V#, s[4:7] destination V# (both
// formatted), s16 group id x, v0 local id x.
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
buffer_load_format_x v2, v1, s[0:3], 0 idxen
s_waitcnt vmcnt(0)
buffer_store_format_x v2, v1, s[4:7], 0 idxen
s_endpgm
