// A surface clear written as a buffer store: every group of 64 threads
// writes 128 elements of the destination with the 16-byte clear value.
// s[0:3] clear-value V#, s[4:7] destination V# (formatted), s16 group id x,
// v0 local id x.
s_buffer_load_dwordx4 s[8:11], s[0:3], 0x0
s_lshl_b32 s17, s16, 7
v_add_i32 v1, vcc, s17, v0
s_waitcnt lgkmcnt(0)
v_mov_b32 v2, s8
v_mov_b32 v3, s9
v_mov_b32 v4, s10
v_mov_b32 v5, s11
buffer_store_format_xyzw v[2:5], v1, s[4:7], 0 idxen
v_add_i32 v1, vcc, 64, v1
buffer_store_format_xyzw v[2:5], v1, s[4:7], 0 idxen
s_endpgm
