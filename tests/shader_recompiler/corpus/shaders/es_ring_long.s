// Export stage writing four parameters of four dwords each.
s_mov_b32 vcc_hi, 0x4003
.rept 4
v_add_f32 v1, 1.0, v1
buffer_store_dword v1, off, s[0:3], 0 offset:0 glc slc
buffer_store_dword v2, off, s[0:3], 0 offset:4 glc slc
buffer_store_dword v3, off, s[0:3], 0 offset:8 glc slc
buffer_store_dword v1, off, s[0:3], 0 offset:12 glc slc
.endr
s_endpgm
