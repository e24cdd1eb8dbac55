// Buffer and shared-memory atomics: a histogram of the input's low bits and
// a global counter of the threads that saw a non-zero value.
s_mov_b32 vcc_hi, 0x1003
v_lshlrev_b32 v1, 2, v0
v_mov_b32 v9, 0
ds_write_b32 v1, v9
s_waitcnt lgkmcnt(0)
s_barrier
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_and_b32 v3, 15, v2
v_lshlrev_b32 v3, 2, v3
v_mov_b32 v4, 1
ds_add_u32 v3, v4
v_cmp_ne_u32 vcc, 0, v2
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v5, 0
buffer_atomic_add v4, v5, s[4:7], 0 offen offset:256
s_mov_b64 exec, s[20:21]
s_waitcnt lgkmcnt(0)
s_barrier
ds_read_b32 v6, v1
v_mov_b32 v7, 0
s_waitcnt lgkmcnt(0)
buffer_atomic_umax v6, v1, s[4:7], 0 offen
buffer_atomic_cmpswap v[6:7], v1, s[4:7], 0 offen offset:512 glc
s_waitcnt vmcnt(0)
s_endpgm
