// Half-precision packing and integer conversions.
s_mov_b32 vcc_hi, 0x110d
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cvt_f32_i32 v3, v2
v_cvt_pkrtz_f16_f32 v4, v3, v3
v_cvt_f32_f16 v5, v4
v_cvt_i32_f32 v6, v5
v_cvt_f32_ubyte0 v7, v2
v_cvt_f32_ubyte1 v8, v2
v_add_f32 v7, v8, v7
v_cvt_u32_f32 v7, v7
v_add_i32 v2, vcc, v6, v7
s_movk_i32 s20, 0xff00
v_bfi_b32 v2, s20, v2, v3
v_alignbit_b32 v2, v2, v3, 8
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
