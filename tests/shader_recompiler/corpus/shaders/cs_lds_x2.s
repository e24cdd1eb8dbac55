// Two-address shared-memory reads and writes, all inside the 1 KiB allocation.
s_mov_b32 vcc_hi, 0x110b
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, v2
ds_write2_b32 v1, v2, v3 offset1:64
s_waitcnt lgkmcnt(0)
s_barrier
ds_read2_b32 v[4:5], v1 offset1:64
s_waitcnt lgkmcnt(0)
v_add_i32 v2, vcc, v4, v5
v_lshlrev_b32 v8, 3, v0
ds_write_b64 v8, v[4:5] offset:512
s_waitcnt lgkmcnt(0)
ds_read_b64 v[6:7], v8 offset:512
s_waitcnt lgkmcnt(0)
v_add_i32 v2, vcc, v6, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
