// Vertex stage shaped like skinning: four bone matrices blended from a
// constant buffer by weights, long unrolled arithmetic.
s_mov_b32 vcc_hi, 0x2003
s_swappc_b64 s[4:5], s[0:1]
s_buffer_load_dwordx16 s[16:31], s[12:15], 0x0
s_waitcnt lgkmcnt(0)
.rept 4
v_mul_f32 v8, s16, v4
v_mac_f32 v8, s17, v5
v_mac_f32 v8, s18, v6
v_mac_f32 v8, s19, v7
v_mac_f32 v12, v8, v7
v_mul_f32 v9, s20, v4
v_mac_f32 v9, s21, v5
v_mac_f32 v9, s22, v6
v_mac_f32 v13, v9, v7
v_mul_f32 v10, s24, v4
v_mac_f32 v10, s25, v5
v_mac_f32 v14, v10, v7
.endr
s_buffer_load_dwordx16 s[16:31], s[12:15], 0x10
s_waitcnt lgkmcnt(0)
.rept 4
v_mul_f32 v8, s16, v4
v_mac_f32 v8, s17, v5
v_mac_f32 v8, s18, v6
v_mac_f32 v8, s19, v7
v_mac_f32 v12, v8, v7
v_mul_f32 v9, s20, v4
v_mac_f32 v9, s21, v5
v_mac_f32 v9, s22, v6
v_mac_f32 v13, v9, v7
v_mul_f32 v10, s24, v4
v_mac_f32 v10, s25, v5
v_mac_f32 v14, v10, v7
.endr
s_buffer_load_dwordx16 s[16:31], s[12:15], 0x20
s_waitcnt lgkmcnt(0)
.rept 4
v_mul_f32 v8, s16, v4
v_mac_f32 v8, s17, v5
v_mac_f32 v8, s18, v6
v_mac_f32 v8, s19, v7
v_mac_f32 v12, v8, v7
v_mul_f32 v9, s20, v4
v_mac_f32 v9, s21, v5
v_mac_f32 v9, s22, v6
v_mac_f32 v13, v9, v7
v_mul_f32 v10, s24, v4
v_mac_f32 v10, s25, v5
v_mac_f32 v14, v10, v7
.endr
s_buffer_load_dwordx16 s[16:31], s[12:15], 0x30
s_waitcnt lgkmcnt(0)
.rept 4
v_mul_f32 v8, s16, v4
v_mac_f32 v8, s17, v5
v_mac_f32 v8, s18, v6
v_mac_f32 v8, s19, v7
v_mac_f32 v12, v8, v7
v_mul_f32 v9, s20, v4
v_mac_f32 v9, s21, v5
v_mac_f32 v9, s22, v6
v_mac_f32 v13, v9, v7
v_mul_f32 v10, s24, v4
v_mac_f32 v10, s25, v5
v_mac_f32 v14, v10, v7
.endr
v_mov_b32 v15, 1.0
exp pos0 v12, v13, v14, v15 done
exp param0 v8, v9, v10, v15
s_endpgm
