// Double-precision arithmetic, lowered on devices without it. Operands are
// registers only: inline double constants stay 64-bit through the lowering.
s_mov_b32 vcc_hi, 0x1112
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cvt_f64_u32 v[4:5], v2
v_cvt_f64_u32 v[8:9], v0
v_mul_f64 v[6:7], v[4:5], v[4:5]
v_add_f64 v[6:7], v[6:7], v[8:9]
v_fma_f64 v[6:7], v[6:7], v[8:9], v[4:5]
v_max_f64 v[6:7], v[6:7], v[4:5]
v_floor_f64 v[6:7], v[6:7]
v_cvt_i32_f64 v2, v[6:7]
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
