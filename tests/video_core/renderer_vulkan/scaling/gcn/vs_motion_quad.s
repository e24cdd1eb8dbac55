// Vertex stage of a G-buffer pass: calls the fetch subroutine (one xyzw
// attribute), transforms the position by the 4x4 matrix at the start of the
// 96-byte constants in s[12:15], and adds float 2 of the camera block whose
// V# is at dword 8 of the table in s[2:3] (zero; it binds the block).
s_swappc_b64 s[4:5], s[0:1]
s_load_dwordx4 s[20:23], s[2:3], 0x8
s_buffer_load_dwordx16 s[24:39], s[12:15], 0x0
s_waitcnt lgkmcnt(0)
s_buffer_load_dword s40, s[20:23], 0x2
v_mul_f32 v8, s24, v4
v_mac_f32 v8, s25, v5
v_mac_f32 v8, s26, v6
v_mac_f32 v8, s27, v7
v_mul_f32 v9, s28, v4
v_mac_f32 v9, s29, v5
v_mac_f32 v9, s30, v6
v_mac_f32 v9, s31, v7
v_mul_f32 v10, s32, v4
v_mac_f32 v10, s33, v5
v_mac_f32 v10, s34, v6
v_mac_f32 v10, s35, v7
v_mul_f32 v11, s36, v4
v_mac_f32 v11, s37, v5
v_mac_f32 v11, s38, v6
v_mac_f32 v11, s39, v7
s_waitcnt lgkmcnt(0)
v_add_f32 v8, s40, v8
exp pos0 v8, v9, v10, v11 done
v_mov_b32 v12, 1.0
exp param0 v4, v5, v12, v12
s_endpgm
