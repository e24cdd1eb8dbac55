// Vertex stage: calls the fetch subroutine, transforms the position by a
// 4x4 matrix from the constant buffer in s[12:15], exports position and one
// parameter.
s_mov_b32 vcc_hi, 0x2001
s_swappc_b64 s[4:5], s[0:1]
s_buffer_load_dwordx16 s[16:31], s[12:15], 0x0
s_waitcnt lgkmcnt(0)
v_mul_f32 v8, s16, v4
v_mac_f32 v8, s17, v5
v_mac_f32 v8, s18, v6
v_mac_f32 v8, s19, v7
v_mul_f32 v9, s20, v4
v_mac_f32 v9, s21, v5
v_mac_f32 v9, s22, v6
v_mac_f32 v9, s23, v7
v_mul_f32 v10, s24, v4
v_mac_f32 v10, s25, v5
v_mac_f32 v10, s26, v6
v_mac_f32 v10, s27, v7
v_mul_f32 v11, s28, v4
v_mac_f32 v11, s29, v5
v_mac_f32 v11, s30, v6
v_mac_f32 v11, s31, v7
exp pos0 v8, v9, v10, v11 done
v_mov_b32 v12, 1.0
exp param0 v4, v5, v12, v12
s_endpgm
