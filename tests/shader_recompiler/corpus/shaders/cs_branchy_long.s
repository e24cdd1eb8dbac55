// Many short divergent branches in a row, like a material switch.
s_mov_b32 vcc_hi, 0x1113
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
.macro step k
v_cmp_lt_u32 vcc, \k, v2
s_and_saveexec_b64 s[20:21], vcc
s_cbranch_execz skip\@
v_mad_u32_u24 v2, v2, 3, \k
v_xor_b32 v2, \k, v2
skip\@:
s_mov_b64 exec, s[20:21]
v_add_i32 v2, vcc, 1, v2
.endm
step 1
step 2
step 3
step 4
step 5
step 6
step 7
step 8
step 9
step 10
step 11
step 12
step 13
step 14
step 15
step 16
step 17
step 18
step 19
step 20
step 21
step 22
step 23
step 24
step 25
step 26
step 27
step 28
step 29
step 30
step 31
step 32
step 33
step 34
step 35
step 36
step 37
step 38
step 39
step 40
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
