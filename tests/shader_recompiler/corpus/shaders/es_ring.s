// Export stage ahead of a geometry stage: writes position and one
// parameter to the export ring (s[0:3]) at the vertex's offset.
s_mov_b32 vcc_hi, 0x4001
v_mul_f32 v4, 2.0, v1
v_add_f32 v5, -1.0, v2
buffer_store_dword v4, off, s[0:3], 0 offset:0 glc slc
buffer_store_dword v5, off, s[0:3], 0 offset:4 glc slc
buffer_store_dword v3, off, s[0:3], 0 offset:8 glc slc
buffer_store_dword v2, off, s[0:3], 0 offset:12 glc slc
buffer_store_dword v1, off, s[0:3], 0 offset:16 glc slc
buffer_store_dword v2, off, s[0:3], 0 offset:20 glc slc
s_endpgm
