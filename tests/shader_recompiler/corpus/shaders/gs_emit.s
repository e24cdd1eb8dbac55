// Geometry stage: reads position of the three input vertices from the
// export ring and emits them, stores through the geometry ring.
s_mov_b32 vcc_hi, 0x4002
buffer_load_dword v5, v0, s[8:11], 0 offen glc slc
buffer_load_dword v6, v0, s[8:11], 0 offen offset:256 glc slc
buffer_load_dword v7, v1, s[8:11], 0 offen glc slc
buffer_load_dword v8, v1, s[8:11], 0 offen offset:256 glc slc
s_waitcnt vmcnt(0)
buffer_store_dword v5, off, s[0:3], 0 offset:0 glc slc
buffer_store_dword v6, off, s[0:3], 0 offset:16 glc slc
buffer_store_dword v7, off, s[0:3], 0 offset:32 glc slc
buffer_store_dword v8, off, s[0:3], 0 offset:48 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
v_add_f32 v5, 1.0, v5
buffer_store_dword v5, off, s[0:3], 0 offset:4 glc slc
buffer_store_dword v6, off, s[0:3], 0 offset:20 glc slc
buffer_store_dword v7, off, s[0:3], 0 offset:36 glc slc
buffer_store_dword v8, off, s[0:3], 0 offset:52 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_endpgm
