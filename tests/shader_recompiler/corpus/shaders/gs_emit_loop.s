// Geometry stage emitting in a uniform loop: one vertex per iteration from
// the input triangle's first vertex.
s_mov_b32 vcc_hi, 0x4004
buffer_load_dword v5, v0, s[8:11], 0 offen glc slc
buffer_load_dword v6, v0, s[8:11], 0 offen offset:256 glc slc
buffer_load_dword v7, v3, s[8:11], 0 offen glc slc
s_waitcnt vmcnt(0)
s_mov_b32 s20, 0
loop:
v_add_f32 v5, 1.0, v5
buffer_store_dword v5, off, s[0:3], 0 offset:0 glc slc
buffer_store_dword v6, off, s[0:3], 0 offset:16 glc slc
buffer_store_dword v7, off, s[0:3], 0 offset:32 glc slc
buffer_store_dword v7, off, s[0:3], 0 offset:48 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 3
s_cbranch_scc1 loop
s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_endpgm
