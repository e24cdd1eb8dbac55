// Copy shader of the geometry entries: four ring dwords per vertex (0x400
// apart), position and one parameter.
s_mov_b32 vcc_hi, 0x4f01
s_movk_i32 s0, 0x400
s_movk_i32 s1, 0x800
s_movk_i32 s2, 0xc00
buffer_load_dword v0, off, s[4:7], 0 glc slc
buffer_load_dword v1, off, s[4:7], s0 glc slc
buffer_load_dword v2, off, s[4:7], s1 glc slc
buffer_load_dword v3, off, s[4:7], s2 glc slc
s_waitcnt 0
exp pos0 v0, v1, v2, v3 done
exp param0 v2, v3, off, off
s_endpgm
