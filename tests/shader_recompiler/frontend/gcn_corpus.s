# Assembled at build time; one instruction per line.
s_add_u32 s0, s7, s101
s_add_u32 s5, vcc_lo, vcc_hi
s_sub_u32 s101, m0, exec_lo
s_sub_u32 vcc_lo, exec_hi, 0
s_add_i32 vcc_hi, 1, 64
s_add_i32 m0, -1, -16
s_sub_i32 exec_lo, 0.5, -4.0
s_sub_i32 exec_hi, 0x3e8, s9
s_addc_u32 s0, s0, s7
s_addc_u32 s5, s101, vcc_lo
s_subb_u32 s101, vcc_hi, m0
s_subb_u32 vcc_lo, exec_lo, exec_hi
s_min_i32 vcc_hi, 0, 1
s_min_i32 m0, 64, -1
s_min_u32 exec_lo, -16, 0.5
s_min_u32 exec_hi, -4.0, 0x3e8
s_max_i32 s0, 0x12345678, s0
s_max_i32 s5, s7, s101
s_max_u32 s101, vcc_lo, vcc_hi
s_max_u32 vcc_lo, m0, exec_lo
s_cselect_b32 vcc_hi, exec_hi, 0
s_cselect_b32 m0, 1, 64
s_cselect_b64 s[2:3], s[4:5], s[100:101]
s_cselect_b64 s[100:101], vcc, exec
s_and_b32 exec_lo, -1, -16
s_and_b32 exec_hi, 0.5, -4.0
s_and_b64 vcc, 0, -7
s_and_b64 exec, 2.0, s[10:11]
s_or_b32 s0, 0x3e8, s9
s_or_b32 s5, s0, s7
s_or_b64 s[8:9], s[4:5], s[100:101]
s_or_b64 s[2:3], vcc, exec
s_xor_b32 s101, s101, vcc_lo
s_xor_b32 vcc_lo, vcc_hi, m0
s_xor_b64 s[100:101], 0, -7
s_xor_b64 vcc, 2.0, s[10:11]
s_andn2_b32 vcc_hi, exec_lo, exec_hi
s_andn2_b32 m0, 0, 1
s_andn2_b64 exec, s[4:5], s[100:101]
s_andn2_b64 s[8:9], vcc, exec
s_orn2_b32 exec_lo, 64, -1
s_orn2_b32 exec_hi, -16, 0.5
s_orn2_b64 s[2:3], 0, -7
s_orn2_b64 s[100:101], 2.0, s[10:11]
s_nand_b32 s0, -4.0, 0x3e8
s_nand_b32 s5, 0x12345678, s0
s_nand_b64 vcc, s[4:5], s[100:101]
s_nand_b64 exec, vcc, exec
s_nor_b32 s101, s7, s101
s_nor_b32 vcc_lo, vcc_lo, vcc_hi
s_nor_b64 s[8:9], 0, -7
s_nor_b64 s[2:3], 2.0, s[10:11]
s_xnor_b32 vcc_hi, m0, exec_lo
s_xnor_b32 m0, exec_hi, 0
s_xnor_b64 s[100:101], s[4:5], s[100:101]
s_xnor_b64 vcc, vcc, exec
s_lshl_b32 exec_lo, 1, 64
s_lshl_b32 exec_hi, -1, -16
s_lshl_b64 exec, 0, 0.5
s_lshr_b32 s0, -4.0, 0x3e8
s_lshr_b32 s5, 0x12345678, s0
s_lshr_b64 s[8:9], -7, s7
s_ashr_i32 s101, s101, vcc_lo
s_ashr_i32 vcc_lo, vcc_hi, m0
s_ashr_i64 s[2:3], 2.0, exec_lo
s_bfm_b32 vcc_hi, exec_hi, 0
s_bfm_b32 m0, 1, 64
s_bfm_b64 s[100:101], -1, s9
s_mul_i32 exec_lo, -16, 0.5
s_mul_i32 exec_hi, -4.0, 0x3e8
s_bfe_u32 s0, 0x12345678, s0
s_bfe_u32 s5, s7, s101
s_bfe_i32 s101, vcc_lo, vcc_hi
s_bfe_i32 vcc_lo, m0, exec_lo
s_bfe_u64 vcc, s[10:11], exec_hi
s_bfe_i64 exec, s[4:5], 0
s_cbranch_g_fork s[2:3], s[4:5]
s_absdiff_i32 vcc_hi, 1, 64
s_absdiff_i32 m0, -1, -16
s_movk_i32 exec_lo, 0x1234
s_movk_i32 s3, 0xfff0
s_cmovk_i32 exec_hi, 0x1234
s_cmovk_i32 s5, 0xfff0
s_cmpk_eq_i32 s0, 0x1234
s_cmpk_eq_i32 s6, 0xfff0
s_cmpk_lg_i32 s5, 0x1234
s_cmpk_lg_i32 s7, 0xfff0
s_cmpk_gt_i32 s101, 0x1234
s_cmpk_gt_i32 s8, 0xfff0
s_cmpk_ge_i32 vcc_lo, 0x1234
s_cmpk_ge_i32 s9, 0xfff0
s_cmpk_lt_i32 vcc_hi, 0x1234
s_cmpk_lt_i32 s10, 0xfff0
s_cmpk_le_i32 m0, 0x1234
s_cmpk_le_i32 s11, 0xfff0
s_cmpk_eq_u32 exec_lo, 0x1234
s_cmpk_eq_u32 s12, 0xfff0
s_cmpk_lg_u32 exec_hi, 0x1234
s_cmpk_lg_u32 s13, 0xfff0
s_cmpk_gt_u32 s0, 0x1234
s_cmpk_gt_u32 s14, 0xfff0
s_cmpk_ge_u32 s5, 0x1234
s_cmpk_ge_u32 s15, 0xfff0
s_cmpk_lt_u32 s101, 0x1234
s_cmpk_lt_u32 s16, 0xfff0
s_cmpk_le_u32 vcc_lo, 0x1234
s_cmpk_le_u32 s17, 0xfff0
s_addk_i32 vcc_hi, 0x1234
s_addk_i32 s18, 0xfff0
s_mulk_i32 m0, 0x1234
s_mulk_i32 s19, 0xfff0
s_cbranch_i_fork s[2:3], 4
s_getreg_b32 s1, hwreg(HW_REG_MODE, 1, 4)
s_getreg_b32 m0, hwreg(HW_REG_HW_ID)
s_setreg_b32 hwreg(HW_REG_TRAPSTS, 3, 2), s1
s_setreg_b32 hwreg(HW_REG_MODE), vcc_hi
s_setreg_imm32_b32 hwreg(HW_REG_MODE, 0, 4), 0x12345
s_setreg_imm32_b32 hwreg(HW_REG_STATUS, 2, 8), 7
s_mov_b32 exec_lo, 0.5
s_mov_b32 exec_hi, -4.0
s_mov_b64 s[8:9], s[100:101]
s_mov_b64 s[2:3], vcc
s_cmov_b32 s0, 0x3e8
s_cmov_b32 s5, 0x12345678
s_cmov_b64 s[100:101], exec
s_cmov_b64 vcc, 0
s_not_b32 s101, s0
s_not_b32 vcc_lo, s7
s_not_b64 exec, -7
s_not_b64 s[8:9], 2.0
s_wqm_b32 vcc_hi, s101
s_wqm_b32 m0, vcc_lo
s_wqm_b64 s[2:3], s[10:11]
s_wqm_b64 s[100:101], s[4:5]
s_brev_b32 exec_lo, vcc_hi
s_brev_b32 exec_hi, m0
s_brev_b64 vcc, s[100:101]
s_brev_b64 exec, vcc
s_bcnt0_i32_b32 s0, exec_lo
s_bcnt0_i32_b32 s5, exec_hi
s_bcnt0_i32_b64 s101, exec
s_bcnt0_i32_b64 vcc_lo, 0
s_bcnt1_i32_b32 vcc_hi, 0
s_bcnt1_i32_b32 m0, 1
s_bcnt1_i32_b64 exec_lo, -7
s_bcnt1_i32_b64 exec_hi, 2.0
s_ff0_i32_b32 s0, 64
s_ff0_i32_b32 s5, -1
s_ff0_i32_b64 s101, s[10:11]
s_ff0_i32_b64 vcc_lo, s[4:5]
s_ff1_i32_b32 vcc_hi, -16
s_ff1_i32_b32 m0, 0.5
s_ff1_i32_b64 exec_lo, s[100:101]
s_ff1_i32_b64 exec_hi, vcc
s_flbit_i32_b32 s0, -4.0
s_flbit_i32_b32 s5, 0x3e8
s_flbit_i32_b64 s101, exec
s_flbit_i32_b64 vcc_lo, 0
s_flbit_i32 vcc_hi, 0x12345678
s_flbit_i32 m0, s0
s_flbit_i32_i64 exec_lo, -7
s_flbit_i32_i64 exec_hi, 2.0
s_sext_i32_i8 s0, s7
s_sext_i32_i8 s5, s101
s_sext_i32_i16 s101, vcc_lo
s_sext_i32_i16 vcc_lo, vcc_hi
s_bitset0_b32 vcc_hi, m0
s_bitset0_b32 m0, exec_lo
s_bitset0_b64 s[8:9], exec_hi
s_bitset1_b32 exec_lo, 0
s_bitset1_b32 exec_hi, 1
s_bitset1_b64 s[2:3], 64
s_getpc_b64 s[0:1]
s_getpc_b64 s[100:101]
s_setpc_b64 s[2:3]
s_setpc_b64 s[100:101]
s_swappc_b64 s[0:1], s[2:3]
s_rfe_b64 s[2:3]
s_rfe_b64 s[100:101]
s_and_saveexec_b64 s[100:101], s[10:11]
s_and_saveexec_b64 vcc, s[4:5]
s_or_saveexec_b64 exec, s[100:101]
s_or_saveexec_b64 s[8:9], vcc
s_xor_saveexec_b64 s[2:3], exec
s_xor_saveexec_b64 s[100:101], 0
s_andn2_saveexec_b64 vcc, -7
s_andn2_saveexec_b64 exec, 2.0
s_orn2_saveexec_b64 s[8:9], s[10:11]
s_orn2_saveexec_b64 s[2:3], s[4:5]
s_nand_saveexec_b64 s[100:101], s[100:101]
s_nand_saveexec_b64 vcc, vcc
s_nor_saveexec_b64 exec, exec
s_nor_saveexec_b64 s[8:9], 0
s_xnor_saveexec_b64 s[2:3], -7
s_xnor_saveexec_b64 s[100:101], 2.0
s_quadmask_b32 s0, -1
s_quadmask_b32 s5, -16
s_quadmask_b64 vcc, s[10:11]
s_quadmask_b64 exec, s[4:5]
s_movrels_b32 s1, s7
s_movrels_b32 m0, vcc_hi
s_movrels_b64 s[2:3], s[4:5]
s_movrels_b64 vcc, s[100:101]
s_movreld_b32 s1, s7
s_movreld_b32 m0, vcc_hi
s_movreld_b64 s[2:3], s[4:5]
s_movreld_b64 vcc, s[100:101]
s_cbranch_join s2
s_abs_i32 s101, 0.5
s_abs_i32 vcc_lo, -4.0
s_cmp_eq_i32 0x3e8, s9
s_cmp_eq_i32 s0, s7
s_cmp_lg_i32 s101, vcc_lo
s_cmp_lg_i32 vcc_hi, m0
s_cmp_gt_i32 exec_lo, exec_hi
s_cmp_gt_i32 0, 1
s_cmp_ge_i32 64, -1
s_cmp_ge_i32 -16, 0.5
s_cmp_lt_i32 -4.0, 0x3e8
s_cmp_lt_i32 0x12345678, s0
s_cmp_le_i32 s7, s101
s_cmp_le_i32 vcc_lo, vcc_hi
s_cmp_eq_u32 m0, exec_lo
s_cmp_eq_u32 exec_hi, 0
s_cmp_lg_u32 1, 64
s_cmp_lg_u32 -1, -16
s_cmp_gt_u32 0.5, -4.0
s_cmp_gt_u32 0x3e8, s9
s_cmp_ge_u32 s0, s7
s_cmp_ge_u32 s101, vcc_lo
s_cmp_lt_u32 vcc_hi, m0
s_cmp_lt_u32 exec_lo, exec_hi
s_cmp_le_u32 0, 1
s_cmp_le_u32 64, -1
s_bitcmp0_b32 -16, 0.5
s_bitcmp0_b32 -4.0, 0x3e8
s_bitcmp1_b32 0x12345678, s0
s_bitcmp1_b32 s7, s101
s_bitcmp0_b64 s[100:101], vcc_lo
s_bitcmp1_b64 vcc, vcc_hi
s_setvskip m0, exec_lo
s_setvskip exec_hi, 0
s_nop 3
s_nop 0
s_endpgm
s_branch 5
s_branch 65535
s_cbranch_scc0 3
s_cbranch_scc0 65532
s_cbranch_scc1 3
s_cbranch_scc1 65532
s_cbranch_vccz 3
s_cbranch_vccz 65532
s_cbranch_vccnz 3
s_cbranch_vccnz 65532
s_cbranch_execz 3
s_cbranch_execz 65532
s_cbranch_execnz 3
s_cbranch_execnz 65532
s_barrier
s_setkill 1
s_waitcnt vmcnt(1) lgkmcnt(2)
s_waitcnt vmcnt(0) expcnt(0) lgkmcnt(0)
s_waitcnt expcnt(3)
s_sethalt 1
s_sleep 2
s_setprio 3
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 1)
s_sendmsg sendmsg(MSG_INTERRUPT)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsghalt sendmsg(MSG_INTERRUPT)
s_trap 2
s_icache_inv
s_incperflevel 1
s_decperflevel 2
s_ttracedata
s_cbranch_cdbgsys 3
s_cbranch_cdbgsys 65532
s_cbranch_cdbguser 3
s_cbranch_cdbguser 65532
s_cbranch_cdbgsys_or_user 3
s_cbranch_cdbgsys_or_user 65532
s_cbranch_cdbgsys_and_user 3
s_cbranch_cdbgsys_and_user 65532
s_load_dword s9, s[2:3], 0x10
s_load_dword s9, s[2:3], s4
s_load_dword s9, s[2:3], 0x12345
s_load_dword s9, s[2:3], m0
s_load_dword s9, s[2:3], 0xff
s_load_dwordx2 s[2:3], s[2:3], 0x10
s_load_dwordx2 s[2:3], s[2:3], s4
s_load_dwordx2 s[2:3], s[2:3], 0x12345
s_load_dwordx2 s[2:3], s[2:3], m0
s_load_dwordx2 s[2:3], s[2:3], 0xff
s_load_dwordx4 s[4:7], s[2:3], 0x10
s_load_dwordx4 s[4:7], s[2:3], s4
s_load_dwordx4 s[4:7], s[2:3], 0x12345
s_load_dwordx4 s[4:7], s[2:3], m0
s_load_dwordx4 s[4:7], s[2:3], 0xff
s_load_dwordx8 s[8:15], s[2:3], 0x10
s_load_dwordx8 s[8:15], s[2:3], s4
s_load_dwordx8 s[8:15], s[2:3], 0x12345
s_load_dwordx8 s[8:15], s[2:3], m0
s_load_dwordx8 s[8:15], s[2:3], 0xff
s_load_dwordx16 s[16:31], s[2:3], 0x10
s_load_dwordx16 s[16:31], s[2:3], s4
s_load_dwordx16 s[16:31], s[2:3], 0x12345
s_load_dwordx16 s[16:31], s[2:3], m0
s_load_dwordx16 s[16:31], s[2:3], 0xff
s_buffer_load_dword s9, s[4:7], 0x10
s_buffer_load_dword s9, s[4:7], s4
s_buffer_load_dword s9, s[4:7], 0x12345
s_buffer_load_dword s9, s[4:7], m0
s_buffer_load_dword s9, s[4:7], 0xff
s_buffer_load_dwordx2 s[2:3], s[4:7], 0x10
s_buffer_load_dwordx2 s[2:3], s[4:7], s4
s_buffer_load_dwordx2 s[2:3], s[4:7], 0x12345
s_buffer_load_dwordx2 s[2:3], s[4:7], m0
s_buffer_load_dwordx2 s[2:3], s[4:7], 0xff
s_buffer_load_dwordx4 s[4:7], s[4:7], 0x10
s_buffer_load_dwordx4 s[4:7], s[4:7], s4
s_buffer_load_dwordx4 s[4:7], s[4:7], 0x12345
s_buffer_load_dwordx4 s[4:7], s[4:7], m0
s_buffer_load_dwordx4 s[4:7], s[4:7], 0xff
s_buffer_load_dwordx8 s[8:15], s[4:7], 0x10
s_buffer_load_dwordx8 s[8:15], s[4:7], s4
s_buffer_load_dwordx8 s[8:15], s[4:7], 0x12345
s_buffer_load_dwordx8 s[8:15], s[4:7], m0
s_buffer_load_dwordx8 s[8:15], s[4:7], 0xff
s_buffer_load_dwordx16 s[16:31], s[4:7], 0x10
s_buffer_load_dwordx16 s[16:31], s[4:7], s4
s_buffer_load_dwordx16 s[16:31], s[4:7], 0x12345
s_buffer_load_dwordx16 s[16:31], s[4:7], m0
s_buffer_load_dwordx16 s[16:31], s[4:7], 0xff
s_memtime s[0:1]
s_memtime s[100:101]
s_dcache_inv
v_nop
v_nop_e64
v_mov_b32_e32 v1, v2
v_mov_b32_e32 v0, v255
v_mov_b32_e64 v200, v2
v_readfirstlane_b32 s1, v2
v_readfirstlane_b32 vcc_hi, v255
v_cvt_i32_f64_e32 v42, v[2:3]
v_cvt_i32_f64_e32 v1, v[254:255]
v_cvt_i32_f64_e64 v0, v[2:3]
v_cvt_f64_i32_e32 v[1:2], s3
v_cvt_f64_i32_e32 v[10:11], vcc_lo
v_cvt_f64_i32_e64 v[254:255], s3
v_cvt_f32_i32_e32 v200, m0
v_cvt_f32_i32_e32 v255, exec_hi
v_cvt_f32_i32_e64 v42, vcc_hi
v_cvt_f32_u32_e32 v1, 17
v_cvt_f32_u32_e32 v0, -3
v_cvt_f32_u32_e64 v200, 1.0
v_cvt_u32_f32_e32 v255, 1.0
v_cvt_u32_f32_e32 v42, -0.5
v_cvt_u32_f32_e64 v1, -5
v_cvt_i32_f32_e32 v0, 0x41200000
v_cvt_i32_f32_e32 v200, v9
v_cvt_i32_f32_e64 v255, v100
v_cvt_f16_f32_e32 v42, s101
v_cvt_f16_f32_e32 v1, v2
v_cvt_f16_f32_e64 v0, m0
v_cvt_f32_f16_e32 v200, v255
v_cvt_f32_f16_e32 v255, s3
v_cvt_f32_f16_e64 v42, exec_lo
v_cvt_rpi_i32_f32_e32 v1, vcc_lo
v_cvt_rpi_i32_f32_e32 v0, m0
v_cvt_rpi_i32_f32_e64 v200, v2
v_cvt_flr_i32_f32_e32 v255, exec_hi
v_cvt_flr_i32_f32_e32 v42, 17
v_cvt_flr_i32_f32_e64 v1, s3
v_cvt_off_f32_i4_e32 v0, -3
v_cvt_off_f32_i4_e32 v200, 1.0
v_cvt_off_f32_i4_e64 v255, vcc_hi
v_cvt_f32_f64_e32 v42, s[4:5]
v_cvt_f32_f64_e32 v1, vcc
v_cvt_f32_f64_e64 v0, s[4:5]
v_cvt_f64_f32_e32 v[1:2], -0.5
v_cvt_f64_f32_e32 v[10:11], 0x41200000
v_cvt_f64_f32_e64 v[254:255], 1.0 clamp
v_cvt_f32_ubyte0_e32 v200, v9
v_cvt_f32_ubyte0_e32 v255, s101
v_cvt_f32_ubyte0_e64 v42, -5
v_cvt_f32_ubyte1_e32 v1, v2
v_cvt_f32_ubyte1_e32 v0, v255
v_cvt_f32_ubyte1_e64 v200, v100
v_cvt_f32_ubyte2_e32 v255, s3
v_cvt_f32_ubyte2_e32 v42, vcc_lo
v_cvt_f32_ubyte2_e64 v1, m0
v_cvt_f32_ubyte3_e32 v0, m0
v_cvt_f32_ubyte3_e32 v200, exec_hi
v_cvt_f32_ubyte3_e64 v255, exec_lo
v_cvt_u32_f64_e32 v42, exec
v_cvt_u32_f64_e32 v1, 0
v_cvt_u32_f64_e64 v0, vcc
v_cvt_f64_u32_e32 v[1:2], 17
v_cvt_f64_u32_e32 v[10:11], -3
v_cvt_f64_u32_e64 v[254:255], v2
v_trunc_f64_e32 v[1:2], -2
v_trunc_f64_e32 v[10:11], 4.0
v_trunc_f64_e64 v[254:255], -exec mul:2
v_ceil_f64_e32 v[1:2], v[2:3]
v_ceil_f64_e32 v[10:11], v[254:255]
v_ceil_f64_e64 v[254:255], 0.5 mul:4
v_rndne_f64_e32 v[1:2], s[4:5]
v_rndne_f64_e32 v[10:11], vcc
v_rndne_f64_e64 v[254:255], |v[20:21]| div:2
v_floor_f64_e32 v[1:2], exec
v_floor_f64_e32 v[10:11], 0
v_floor_f64_e64 v[254:255], -|v[2:3]| clamp mul:2
v_fract_f32_e32 v200, 1.0
v_fract_f32_e32 v255, -0.5
v_fract_f32_e64 v42, s3
v_trunc_f32_e32 v1, 0x41200000
v_trunc_f32_e32 v0, v9
v_trunc_f32_e64 v200, -vcc_hi clamp
v_ceil_f32_e32 v255, s101
v_ceil_f32_e32 v42, v2
v_ceil_f32_e64 v1, 1.0 mul:2
v_rndne_f32_e32 v0, v255
v_rndne_f32_e32 v200, s3
v_rndne_f32_e64 v255, -5 mul:4
v_floor_f32_e32 v42, vcc_lo
v_floor_f32_e32 v1, m0
v_floor_f32_e64 v0, |v100| div:2
v_exp_f32_e32 v200, exec_hi
v_exp_f32_e32 v255, 17
v_exp_f32_e64 v42, -|m0| clamp mul:2
v_log_clamp_f32_e32 v1, -3
v_log_clamp_f32_e32 v0, 1.0
v_log_clamp_f32_e64 v200, exec_lo
v_log_f32_e32 v255, -0.5
v_log_f32_e32 v42, 0x41200000
v_log_f32_e64 v1, -v2 clamp
v_rcp_clamp_f32_e32 v0, v9
v_rcp_clamp_f32_e32 v200, s101
v_rcp_clamp_f32_e64 v255, |s3| mul:2
v_rcp_legacy_f32_e32 v42, v2
v_rcp_legacy_f32_e32 v1, v255
v_rcp_legacy_f32_e64 v0, -|vcc_hi| mul:4
v_rcp_f32_e32 v200, s3
v_rcp_f32_e32 v255, vcc_lo
v_rcp_f32_e64 v42, 1.0 div:2
v_rcp_iflag_f32_e32 v1, m0
v_rcp_iflag_f32_e32 v0, exec_hi
v_rcp_iflag_f32_e64 v200, -5 clamp mul:2
v_rsq_clamp_f32_e32 v255, 17
v_rsq_clamp_f32_e32 v42, -3
v_rsq_clamp_f32_e64 v1, v100
v_rsq_legacy_f32_e32 v0, 1.0
v_rsq_legacy_f32_e32 v200, -0.5
v_rsq_legacy_f32_e64 v255, -m0 clamp
v_rsq_f32_e32 v42, 0x41200000
v_rsq_f32_e32 v1, v9
v_rsq_f32_e64 v0, |exec_lo| mul:2
v_rcp_f64_e32 v[1:2], -2
v_rcp_f64_e32 v[10:11], 4.0
v_rcp_f64_e64 v[254:255], -|s[4:5]| mul:4
v_rcp_clamp_f64_e32 v[1:2], v[2:3]
v_rcp_clamp_f64_e32 v[10:11], v[254:255]
v_rcp_clamp_f64_e64 v[254:255], vcc div:2
v_rsq_f64_e32 v[1:2], s[4:5]
v_rsq_f64_e32 v[10:11], vcc
v_rsq_f64_e64 v[254:255], -exec clamp mul:2
v_rsq_clamp_f64_e32 v[1:2], exec
v_rsq_clamp_f64_e32 v[10:11], 0
v_rsq_clamp_f64_e64 v[254:255], 0.5
v_sqrt_f32_e32 v200, s101
v_sqrt_f32_e32 v255, v2
v_sqrt_f32_e64 v42, |v2| clamp
v_sqrt_f64_e32 v[1:2], -2
v_sqrt_f64_e32 v[10:11], 4.0
v_sqrt_f64_e64 v[254:255], -|v[20:21]| mul:2
v_sin_f32_e32 v1, v255
v_sin_f32_e32 v0, s3
v_sin_f32_e64 v200, s3 mul:4
v_cos_f32_e32 v255, vcc_lo
v_cos_f32_e32 v42, m0
v_cos_f32_e64 v1, -vcc_hi div:2
v_not_b32_e32 v0, exec_hi
v_not_b32_e32 v200, 17
v_not_b32_e64 v255, 1.0
v_bfrev_b32_e32 v42, -3
v_bfrev_b32_e32 v1, 1.0
v_bfrev_b32_e64 v0, -5
v_ffbh_u32_e32 v200, -0.5
v_ffbh_u32_e32 v255, 0x41200000
v_ffbh_u32_e64 v42, v100
v_ffbl_b32_e32 v1, v9
v_ffbl_b32_e32 v0, s101
v_ffbl_b32_e64 v200, m0
v_ffbh_i32_e32 v255, v2
v_ffbh_i32_e32 v42, v255
v_ffbh_i32_e64 v1, exec_lo
v_frexp_exp_i32_f64_e32 v0, v[2:3]
v_frexp_exp_i32_f64_e32 v200, v[254:255]
v_frexp_exp_i32_f64_e64 v255, v[2:3]
v_frexp_mant_f64_e32 v[1:2], s[4:5]
v_frexp_mant_f64_e32 v[10:11], vcc
v_frexp_mant_f64_e64 v[254:255], |s[4:5]| clamp mul:2
v_fract_f64_e32 v[1:2], exec
v_fract_f64_e32 v[10:11], 0
v_fract_f64_e64 v[254:255], -|vcc|
v_frexp_exp_i32_f32_e32 v42, s3
v_frexp_exp_i32_f32_e32 v1, vcc_lo
v_frexp_exp_i32_f32_e64 v0, v2
v_frexp_mant_f32_e32 v200, m0
v_frexp_mant_f32_e32 v255, exec_hi
v_frexp_mant_f32_e64 v42, s3 clamp
v_clrexcp
v_clrexcp_e64
v_movreld_b32_e32 v1, v2
v_movreld_b32_e64 v255, v0
v_movrels_b32_e32 v1, v2
v_movrels_b32_e64 v255, v0
v_movrelsd_b32_e32 v1, v2
v_movrelsd_b32_e64 v255, v0
v_log_legacy_f32_e32 v255, 17
v_log_legacy_f32_e32 v42, -3
v_log_legacy_f32_e64 v1, -vcc_hi mul:2
v_exp_legacy_f32_e32 v0, 1.0
v_exp_legacy_f32_e32 v200, -0.5
v_exp_legacy_f32_e64 v255, 1.0 mul:4
v_cndmask_b32_e32 v1, v2, v3, vcc
v_cndmask_b32_e32 v1, 5, v3, vcc
v_cndmask_b32_e64 v1, v2, v3, s[4:5]
v_cndmask_b32_e64 v1, -1, v3, vcc
v_readlane_b32 s1, v2, s3
v_readlane_b32 vcc_lo, v255, 5
v_readlane_b32 m0, v2, m0
v_writelane_b32 v1, s2, 3
v_writelane_b32 v255, 7, m0
v_writelane_b32 v4, m0, m0
v_add_f32_e32 v42, 0x41200000, v3
v_add_f32_e32 v1, v9, v0
v_add_f32_e64 v0, -5, |v100| div:2
v_sub_f32_e32 v200, s101, v128
v_sub_f32_e32 v255, v2, v255
v_sub_f32_e64 v42, -|m0|, v17 clamp mul:2
v_subrev_f32_e32 v1, v255, v3
v_subrev_f32_e32 v0, s3, v0
v_subrev_f32_e64 v200, -v2, |s3|
v_mac_legacy_f32_e32 v255, vcc_lo, v128
v_mac_legacy_f32_e32 v42, m0, v255
v_mac_legacy_f32_e64 v1, -|vcc_hi|, 1.0 clamp
v_mul_legacy_f32_e32 v0, exec_hi, v17
v_mul_legacy_f32_e32 v200, 17, v3
v_mul_legacy_f32_e64 v255, -5, v100 mul:2
v_mul_f32_e32 v42, -3, v0
v_mul_f32_e32 v1, 1.0, v128
v_mul_f32_e64 v0, -m0, |v255| mul:4
v_mul_i32_i24_e32 v200, -0.5, v17
v_mul_i32_i24_e32 v255, 0x41200000, v3
v_mul_i32_i24_e64 v42, v2, s3
v_mul_hi_i32_i24_e32 v1, v9, v0
v_mul_hi_i32_i24_e32 v0, s101, v128
v_mul_hi_i32_i24_e64 v200, vcc_hi, 1.0
v_mul_u32_u24_e32 v255, v2, v255
v_mul_u32_u24_e32 v42, v255, v17
v_mul_u32_u24_e64 v1, -5, v100
v_mul_hi_u32_u24_e32 v0, s3, v3
v_mul_hi_u32_u24_e32 v200, vcc_lo, v0
v_mul_hi_u32_u24_e64 v255, m0, v128
v_min_legacy_f32_e32 v42, m0, v255
v_min_legacy_f32_e32 v1, exec_hi, v17
v_min_legacy_f32_e64 v0, -|v2|, s3 div:2
v_max_legacy_f32_e32 v200, 17, v3
v_max_legacy_f32_e32 v255, -3, v0
v_max_legacy_f32_e64 v42, -vcc_hi, 1.0 clamp mul:2
v_min_f32_e32 v1, 1.0, v128
v_min_f32_e32 v0, -0.5, v255
v_min_f32_e64 v200, -5, |v100|
v_max_f32_e32 v255, 0x41200000, v17
v_max_f32_e32 v42, v9, v3
v_max_f32_e64 v1, -|m0|, v0 clamp
v_min_i32_e32 v0, s101, v128
v_min_i32_e32 v200, v2, v255
v_min_i32_e64 v255, v2, s3
v_max_i32_e32 v42, v255, v17
v_max_i32_e32 v1, s3, v3
v_max_i32_e64 v0, vcc_hi, 1.0
v_min_u32_e32 v200, vcc_lo, v0
v_min_u32_e32 v255, m0, v128
v_min_u32_e64 v42, -5, v100
v_max_u32_e32 v1, exec_hi, v255
v_max_u32_e32 v0, 17, v17
v_max_u32_e64 v200, m0, v3
v_lshr_b32_e32 v255, -3, v0
v_lshr_b32_e32 v42, 1.0, v128
v_lshr_b32_e64 v1, v2, s3
v_lshrrev_b32_e32 v0, -0.5, v255
v_lshrrev_b32_e32 v200, 0x41200000, v17
v_lshrrev_b32_e64 v255, vcc_hi, 1.0
v_ashr_i32_e32 v42, v9, v3
v_ashr_i32_e32 v1, s101, v0
v_ashr_i32_e64 v0, -5, v100
v_ashrrev_i32_e32 v200, v2, v128
v_ashrrev_i32_e32 v255, v255, v255
v_ashrrev_i32_e64 v42, m0, v17
v_lshl_b32_e32 v1, s3, v3
v_lshl_b32_e32 v0, vcc_lo, v0
v_lshl_b32_e64 v200, v2, s3
v_lshlrev_b32_e32 v255, m0, v128
v_lshlrev_b32_e32 v42, exec_hi, v255
v_lshlrev_b32_e64 v1, vcc_hi, 1.0
v_and_b32_e32 v0, 17, v17
v_and_b32_e32 v200, -3, v3
v_and_b32_e64 v255, -5, v100
v_or_b32_e32 v42, 1.0, v0
v_or_b32_e32 v1, -0.5, v128
v_or_b32_e64 v0, m0, v255
v_xor_b32_e32 v200, 0x41200000, v17
v_xor_b32_e32 v255, v9, v3
v_xor_b32_e64 v42, v2, s3
v_bfm_b32_e32 v1, s101, v0
v_bfm_b32_e32 v0, v2, v128
v_bfm_b32_e64 v200, vcc_hi, 1.0
v_mac_f32_e32 v255, v255, v255
v_mac_f32_e32 v42, s3, v17
v_mac_f32_e64 v1, -5, -v100 mul:2
v_madmk_f32 v1, v2, 0x41200000, v3
v_madmk_f32 v1, v5, 0x3f800000, v255
v_madak_f32 v1, v2, v3, 0x41200000
v_madak_f32 v4, 1.0, v5, 0x12345678
v_bcnt_u32_b32_e32 v0, vcc_lo, v3
v_bcnt_u32_b32_e32 v200, m0, v0
v_bcnt_u32_b32_e64 v255, m0, v128
v_mbcnt_lo_u32_b32_e32 v42, exec_hi, v255
v_mbcnt_lo_u32_b32_e32 v1, 17, v17
v_mbcnt_lo_u32_b32_e64 v0, v2, s3
v_mbcnt_hi_u32_b32_e32 v200, -3, v3
v_mbcnt_hi_u32_b32_e32 v255, 1.0, v0
v_mbcnt_hi_u32_b32_e64 v42, vcc_hi, 1.0
v_add_i32_e32 v1, vcc, -0.5, v3
v_add_i32_e32 v5, vcc, 0x41200000, v6
v_add_i32_e64 v1, s[4:5], -5, v100
v_add_i32_e64 v1, vcc, v2, v3
v_sub_i32_e32 v1, vcc, v9, v3
v_sub_i32_e32 v5, vcc, s101, v6
v_sub_i32_e64 v1, s[4:5], m0, v128
v_sub_i32_e64 v1, vcc, v2, v3
v_subrev_i32_e32 v1, vcc, v2, v3
v_subrev_i32_e32 v5, vcc, v255, v6
v_subrev_i32_e64 v1, s[4:5], v2, s3
v_subrev_i32_e64 v1, vcc, v2, v3
v_addc_u32_e32 v1, vcc, v8, v3, vcc
v_addc_u32_e64 v1, s[0:1], v2, 1, s[4:5]
v_addc_u32_e64 v1, vcc, -7, v3, vcc
v_subb_u32_e32 v1, vcc, v8, v3, vcc
v_subb_u32_e64 v1, s[0:1], v2, 1, s[4:5]
v_subb_u32_e64 v1, vcc, -7, v3, vcc
v_subbrev_u32_e32 v1, vcc, v8, v3, vcc
v_subbrev_u32_e64 v1, s[0:1], v2, 1, s[4:5]
v_subbrev_u32_e64 v1, vcc, -7, v3, vcc
v_ldexp_f32_e32 v1, exec_hi, v255
v_ldexp_f32_e32 v0, 17, v17
v_ldexp_f32_e64 v200, |vcc_hi|, 1.0 mul:4
v_cvt_pkaccum_u8_f32_e32 v255, -3, v3
v_cvt_pkaccum_u8_f32_e32 v42, 1.0, v0
v_cvt_pkaccum_u8_f32_e64 v1, -5, v100
v_cvt_pknorm_i16_f32_e32 v0, -0.5, v128
v_cvt_pknorm_i16_f32_e32 v200, 0x41200000, v255
v_cvt_pknorm_i16_f32_e64 v255, m0, v17
v_cvt_pknorm_u16_f32_e32 v42, v9, v3
v_cvt_pknorm_u16_f32_e32 v1, s101, v0
v_cvt_pknorm_u16_f32_e64 v0, v2, s3
v_cvt_pkrtz_f16_f32_e32 v200, v2, v128
v_cvt_pkrtz_f16_f32_e32 v255, v255, v255
v_cvt_pkrtz_f16_f32_e64 v42, vcc_hi, 1.0
v_cvt_pk_u16_u32_e32 v1, s3, v17
v_cvt_pk_u16_u32_e32 v0, vcc_lo, v3
v_cvt_pk_u16_u32_e64 v200, -5, v100
v_cvt_pk_i16_i32_e32 v255, m0, v0
v_cvt_pk_i16_i32_e32 v42, exec_hi, v128
v_cvt_pk_i16_i32_e64 v1, m0, v255
v_cmp_f_f32_e32 vcc, 17, v17
v_cmp_f_f32_e64 s[8:9], -|v2|, s3
v_cmp_lt_f32_e32 vcc, -3, v3
v_cmp_lt_f32_e64 s[2:3], -vcc_hi, 1.0
v_cmp_eq_f32_e32 vcc, 1.0, v0
v_cmp_eq_f32_e64 s[100:101], -5, |v100|
v_cmp_le_f32_e32 vcc, -0.5, v128
v_cmp_le_f32_e64 vcc, -|m0|, v255
v_cmp_gt_f32_e32 vcc, 0x41200000, v17
v_cmp_gt_f32_e64 exec, -v2, |s3|
v_cmp_lg_f32_e32 vcc, v9, v3
v_cmp_lg_f32_e64 s[8:9], -|vcc_hi|, 1.0
v_cmp_ge_f32_e32 vcc, s101, v0
v_cmp_ge_f32_e64 s[2:3], -5, v100
v_cmp_o_f32_e32 vcc, v2, v128
v_cmp_o_f32_e64 s[100:101], -m0, |v255|
v_cmp_u_f32_e32 vcc, v255, v17
v_cmp_u_f32_e64 vcc, -|v2|, s3
v_cmp_nge_f32_e32 vcc, s3, v3
v_cmp_nge_f32_e64 exec, -vcc_hi, 1.0
v_cmp_nlg_f32_e32 vcc, vcc_lo, v0
v_cmp_nlg_f32_e64 s[8:9], -5, |v100|
v_cmp_ngt_f32_e32 vcc, m0, v128
v_cmp_ngt_f32_e64 s[2:3], -|m0|, v255
v_cmp_nle_f32_e32 vcc, exec_hi, v17
v_cmp_nle_f32_e64 s[100:101], -v2, |s3|
v_cmp_neq_f32_e32 vcc, 17, v3
v_cmp_neq_f32_e64 vcc, -|vcc_hi|, 1.0
v_cmp_nlt_f32_e32 vcc, -3, v0
v_cmp_nlt_f32_e64 exec, -5, v100
v_cmp_tru_f32_e32 vcc, 1.0, v128
v_cmp_tru_f32_e64 s[8:9], -m0, |v255|
v_cmpx_f_f32_e32 vcc, -0.5, v17
v_cmpx_f_f32_e64 s[2:3], -|v2|, s3
v_cmpx_lt_f32_e32 vcc, 0x41200000, v3
v_cmpx_lt_f32_e64 s[100:101], -vcc_hi, 1.0
v_cmpx_eq_f32_e32 vcc, v9, v0
v_cmpx_eq_f32_e64 vcc, -5, |v100|
v_cmpx_le_f32_e32 vcc, s101, v128
v_cmpx_le_f32_e64 exec, -|m0|, v255
v_cmpx_gt_f32_e32 vcc, v2, v17
v_cmpx_gt_f32_e64 s[8:9], -v2, |s3|
v_cmpx_lg_f32_e32 vcc, v255, v3
v_cmpx_lg_f32_e64 s[2:3], -|vcc_hi|, 1.0
v_cmpx_ge_f32_e32 vcc, s3, v0
v_cmpx_ge_f32_e64 s[100:101], -5, v100
v_cmpx_o_f32_e32 vcc, vcc_lo, v128
v_cmpx_o_f32_e64 vcc, -m0, |v255|
v_cmpx_u_f32_e32 vcc, m0, v17
v_cmpx_u_f32_e64 exec, -|v2|, s3
v_cmpx_nge_f32_e32 vcc, exec_hi, v3
v_cmpx_nge_f32_e64 s[8:9], -vcc_hi, 1.0
v_cmpx_nlg_f32_e32 vcc, 17, v0
v_cmpx_nlg_f32_e64 s[2:3], -5, |v100|
v_cmpx_ngt_f32_e32 vcc, -3, v128
v_cmpx_ngt_f32_e64 s[100:101], -|m0|, v255
v_cmpx_nle_f32_e32 vcc, 1.0, v17
v_cmpx_nle_f32_e64 vcc, -v2, |s3|
v_cmpx_neq_f32_e32 vcc, -0.5, v3
v_cmpx_neq_f32_e64 exec, -|vcc_hi|, 1.0
v_cmpx_nlt_f32_e32 vcc, 0x41200000, v0
v_cmpx_nlt_f32_e64 s[8:9], -5, v100
v_cmpx_tru_f32_e32 vcc, v9, v128
v_cmpx_tru_f32_e64 s[2:3], -m0, |v255|
v_cmp_f_f64_e32 vcc, -2, v[4:5]
v_cmp_f_f64_e64 s[100:101], -|exec|, 0.5
v_cmp_lt_f64_e32 vcc, 4.0, v[4:5]
v_cmp_lt_f64_e64 vcc, v[20:21], -v[2:3]
v_cmp_eq_f64_e32 vcc, v[2:3], v[4:5]
v_cmp_eq_f64_e64 exec, |s[4:5]|, -|v[4:5]|
v_cmp_le_f64_e32 vcc, v[254:255], v[4:5]
v_cmp_le_f64_e64 s[8:9], exec, 0.5
v_cmp_gt_f64_e32 vcc, s[4:5], v[4:5]
v_cmp_gt_f64_e64 s[2:3], -v[20:21], |v[2:3]|
v_cmp_lg_f64_e32 vcc, vcc, v[4:5]
v_cmp_lg_f64_e64 s[100:101], -|s[4:5]|, v[100:101]
v_cmp_ge_f64_e32 vcc, exec, v[4:5]
v_cmp_ge_f64_e64 vcc, -exec, 0.5
v_cmp_o_f64_e32 vcc, 0, v[4:5]
v_cmp_o_f64_e64 exec, |v[20:21]|, -|v[2:3]|
v_cmp_u_f64_e32 vcc, -2, v[4:5]
v_cmp_u_f64_e64 s[8:9], s[4:5], -v[254:255]
v_cmp_nge_f64_e32 vcc, 4.0, v[4:5]
v_cmp_nge_f64_e64 s[2:3], |exec|, 0.5
v_cmp_nlg_f64_e32 vcc, v[2:3], v[4:5]
v_cmp_nlg_f64_e64 s[100:101], -|v[20:21]|, v[2:3]
v_cmp_ngt_f64_e32 vcc, v[254:255], v[4:5]
v_cmp_ngt_f64_e64 vcc, -s[4:5], |v[4:5]|
v_cmp_nle_f64_e32 vcc, s[4:5], v[4:5]
v_cmp_nle_f64_e64 exec, -|exec|, 0.5
v_cmp_neq_f64_e32 vcc, vcc, v[4:5]
v_cmp_neq_f64_e64 s[8:9], v[20:21], -v[2:3]
v_cmp_nlt_f64_e32 vcc, exec, v[4:5]
v_cmp_nlt_f64_e64 s[2:3], |s[4:5]|, -|v[100:101]|
v_cmp_tru_f64_e32 vcc, 0, v[4:5]
v_cmp_tru_f64_e64 s[100:101], exec, 0.5
v_cmpx_f_f64_e32 vcc, -2, v[4:5]
v_cmpx_f_f64_e64 vcc, -v[20:21], |v[2:3]|
v_cmpx_lt_f64_e32 vcc, 4.0, v[4:5]
v_cmpx_lt_f64_e64 exec, -|s[4:5]|, v[254:255]
v_cmpx_eq_f64_e32 vcc, v[2:3], v[4:5]
v_cmpx_eq_f64_e64 s[8:9], -exec, 0.5
v_cmpx_le_f64_e32 vcc, v[254:255], v[4:5]
v_cmpx_le_f64_e64 s[2:3], |v[20:21]|, -|v[2:3]|
v_cmpx_gt_f64_e32 vcc, s[4:5], v[4:5]
v_cmpx_gt_f64_e64 s[100:101], s[4:5], -v[4:5]
v_cmpx_lg_f64_e32 vcc, vcc, v[4:5]
v_cmpx_lg_f64_e64 vcc, |exec|, 0.5
v_cmpx_ge_f64_e32 vcc, exec, v[4:5]
v_cmpx_ge_f64_e64 exec, -|v[20:21]|, v[2:3]
v_cmpx_o_f64_e32 vcc, 0, v[4:5]
v_cmpx_o_f64_e64 s[8:9], -s[4:5], |v[100:101]|
v_cmpx_u_f64_e32 vcc, -2, v[4:5]
v_cmpx_u_f64_e64 s[2:3], -|exec|, 0.5
v_cmpx_nge_f64_e32 vcc, 4.0, v[4:5]
v_cmpx_nge_f64_e64 s[100:101], v[20:21], -v[2:3]
v_cmpx_nlg_f64_e32 vcc, v[2:3], v[4:5]
v_cmpx_nlg_f64_e64 vcc, |s[4:5]|, -|v[254:255]|
v_cmpx_ngt_f64_e32 vcc, v[254:255], v[4:5]
v_cmpx_ngt_f64_e64 exec, exec, 0.5
v_cmpx_nle_f64_e32 vcc, s[4:5], v[4:5]
v_cmpx_nle_f64_e64 s[8:9], -v[20:21], |v[2:3]|
v_cmpx_neq_f64_e32 vcc, vcc, v[4:5]
v_cmpx_neq_f64_e64 s[2:3], -|s[4:5]|, v[4:5]
v_cmpx_nlt_f64_e32 vcc, exec, v[4:5]
v_cmpx_nlt_f64_e64 s[100:101], -exec, 0.5
v_cmpx_tru_f64_e32 vcc, 0, v[4:5]
v_cmpx_tru_f64_e64 vcc, |v[20:21]|, -|v[2:3]|
v_cmps_f_f32_e32 vcc, s101, v17
v_cmps_f_f32_e64 exec, v2, -s3
v_cmps_lt_f32_e32 vcc, v2, v3
v_cmps_lt_f32_e64 s[8:9], |vcc_hi|, 1.0
v_cmps_eq_f32_e32 vcc, v255, v0
v_cmps_eq_f32_e64 s[2:3], -5, -|v100|
v_cmps_le_f32_e32 vcc, s3, v128
v_cmps_le_f32_e64 s[100:101], m0, -v255
v_cmps_gt_f32_e32 vcc, vcc_lo, v17
v_cmps_gt_f32_e64 vcc, |v2|, -|s3|
v_cmps_lg_f32_e32 vcc, m0, v3
v_cmps_lg_f32_e64 exec, vcc_hi, 1.0
v_cmps_ge_f32_e32 vcc, exec_hi, v0
v_cmps_ge_f32_e64 s[8:9], -5, -v100
v_cmps_o_f32_e32 vcc, 17, v128
v_cmps_o_f32_e64 s[2:3], |m0|, -|v255|
v_cmps_u_f32_e32 vcc, -3, v17
v_cmps_u_f32_e64 s[100:101], v2, -s3
v_cmps_nge_f32_e32 vcc, 1.0, v3
v_cmps_nge_f32_e64 vcc, |vcc_hi|, 1.0
v_cmps_nlg_f32_e32 vcc, -0.5, v0
v_cmps_nlg_f32_e64 exec, -5, -|v100|
v_cmps_ngt_f32_e32 vcc, 0x41200000, v128
v_cmps_ngt_f32_e64 s[8:9], m0, -v255
v_cmps_nle_f32_e32 vcc, v9, v17
v_cmps_nle_f32_e64 s[2:3], |v2|, -|s3|
v_cmps_neq_f32_e32 vcc, s101, v3
v_cmps_neq_f32_e64 s[100:101], vcc_hi, 1.0
v_cmps_nlt_f32_e32 vcc, v2, v0
v_cmps_nlt_f32_e64 vcc, -5, -v100
v_cmps_tru_f32_e32 vcc, v255, v128
v_cmps_tru_f32_e64 exec, |m0|, -|v255|
v_cmpsx_f_f32_e32 vcc, s3, v17
v_cmpsx_f_f32_e64 s[8:9], v2, -s3
v_cmpsx_lt_f32_e32 vcc, vcc_lo, v3
v_cmpsx_lt_f32_e64 s[2:3], |vcc_hi|, 1.0
v_cmpsx_eq_f32_e32 vcc, m0, v0
v_cmpsx_eq_f32_e64 s[100:101], -5, -|v100|
v_cmpsx_le_f32_e32 vcc, exec_hi, v128
v_cmpsx_le_f32_e64 vcc, m0, -v255
v_cmpsx_gt_f32_e32 vcc, 17, v17
v_cmpsx_gt_f32_e64 exec, |v2|, -|s3|
v_cmpsx_lg_f32_e32 vcc, -3, v3
v_cmpsx_lg_f32_e64 s[8:9], vcc_hi, 1.0
v_cmpsx_ge_f32_e32 vcc, 1.0, v0
v_cmpsx_ge_f32_e64 s[2:3], -5, -v100
v_cmpsx_o_f32_e32 vcc, -0.5, v128
v_cmpsx_o_f32_e64 s[100:101], |m0|, -|v255|
v_cmpsx_u_f32_e32 vcc, 0x41200000, v17
v_cmpsx_u_f32_e64 vcc, v2, -s3
v_cmpsx_nge_f32_e32 vcc, v9, v3
v_cmpsx_nge_f32_e64 exec, |vcc_hi|, 1.0
v_cmpsx_nlg_f32_e32 vcc, s101, v0
v_cmpsx_nlg_f32_e64 s[8:9], -5, -|v100|
v_cmpsx_ngt_f32_e32 vcc, v2, v128
v_cmpsx_ngt_f32_e64 s[2:3], m0, -v255
v_cmpsx_nle_f32_e32 vcc, v255, v17
v_cmpsx_nle_f32_e64 s[100:101], |v2|, -|s3|
v_cmpsx_neq_f32_e32 vcc, s3, v3
v_cmpsx_neq_f32_e64 vcc, vcc_hi, 1.0
v_cmpsx_nlt_f32_e32 vcc, vcc_lo, v0
v_cmpsx_nlt_f32_e64 exec, -5, -v100
v_cmpsx_tru_f32_e32 vcc, m0, v128
v_cmpsx_tru_f32_e64 s[8:9], |m0|, -|v255|
v_cmps_f_f64_e32 vcc, -2, v[4:5]
v_cmps_f_f64_e64 s[2:3], s[4:5], -v[100:101]
v_cmps_lt_f64_e32 vcc, 4.0, v[4:5]
v_cmps_lt_f64_e64 s[100:101], |exec|, 0.5
v_cmps_eq_f64_e32 vcc, v[2:3], v[4:5]
v_cmps_eq_f64_e64 vcc, -|v[20:21]|, v[2:3]
v_cmps_le_f64_e32 vcc, v[254:255], v[4:5]
v_cmps_le_f64_e64 exec, -s[4:5], |v[254:255]|
v_cmps_gt_f64_e32 vcc, s[4:5], v[4:5]
v_cmps_gt_f64_e64 s[8:9], -|exec|, 0.5
v_cmps_lg_f64_e32 vcc, vcc, v[4:5]
v_cmps_lg_f64_e64 s[2:3], v[20:21], -v[2:3]
v_cmps_ge_f64_e32 vcc, exec, v[4:5]
v_cmps_ge_f64_e64 s[100:101], |s[4:5]|, -|v[4:5]|
v_cmps_o_f64_e32 vcc, 0, v[4:5]
v_cmps_o_f64_e64 vcc, exec, 0.5
v_cmps_u_f64_e32 vcc, -2, v[4:5]
v_cmps_u_f64_e64 exec, -v[20:21], |v[2:3]|
v_cmps_nge_f64_e32 vcc, 4.0, v[4:5]
v_cmps_nge_f64_e64 s[8:9], -|s[4:5]|, v[100:101]
v_cmps_nlg_f64_e32 vcc, v[2:3], v[4:5]
v_cmps_nlg_f64_e64 s[2:3], -exec, 0.5
v_cmps_ngt_f64_e32 vcc, v[254:255], v[4:5]
v_cmps_ngt_f64_e64 s[100:101], |v[20:21]|, -|v[2:3]|
v_cmps_nle_f64_e32 vcc, s[4:5], v[4:5]
v_cmps_nle_f64_e64 vcc, s[4:5], -v[254:255]
v_cmps_neq_f64_e32 vcc, vcc, v[4:5]
v_cmps_neq_f64_e64 exec, |exec|, 0.5
v_cmps_nlt_f64_e32 vcc, exec, v[4:5]
v_cmps_nlt_f64_e64 s[8:9], -|v[20:21]|, v[2:3]
v_cmps_tru_f64_e32 vcc, 0, v[4:5]
v_cmps_tru_f64_e64 s[2:3], -s[4:5], |v[4:5]|
v_cmpsx_f_f64_e32 vcc, -2, v[4:5]
v_cmpsx_f_f64_e64 s[100:101], -|exec|, 0.5
v_cmpsx_lt_f64_e32 vcc, 4.0, v[4:5]
v_cmpsx_lt_f64_e64 vcc, v[20:21], -v[2:3]
v_cmpsx_eq_f64_e32 vcc, v[2:3], v[4:5]
v_cmpsx_eq_f64_e64 exec, |s[4:5]|, -|v[100:101]|
v_cmpsx_le_f64_e32 vcc, v[254:255], v[4:5]
v_cmpsx_le_f64_e64 s[8:9], exec, 0.5
v_cmpsx_gt_f64_e32 vcc, s[4:5], v[4:5]
v_cmpsx_gt_f64_e64 s[2:3], -v[20:21], |v[2:3]|
v_cmpsx_lg_f64_e32 vcc, vcc, v[4:5]
v_cmpsx_lg_f64_e64 s[100:101], -|s[4:5]|, v[254:255]
v_cmpsx_ge_f64_e32 vcc, exec, v[4:5]
v_cmpsx_ge_f64_e64 vcc, -exec, 0.5
v_cmpsx_o_f64_e32 vcc, 0, v[4:5]
v_cmpsx_o_f64_e64 exec, |v[20:21]|, -|v[2:3]|
v_cmpsx_u_f64_e32 vcc, -2, v[4:5]
v_cmpsx_u_f64_e64 s[8:9], s[4:5], -v[4:5]
v_cmpsx_nge_f64_e32 vcc, 4.0, v[4:5]
v_cmpsx_nge_f64_e64 s[2:3], |exec|, 0.5
v_cmpsx_nlg_f64_e32 vcc, v[2:3], v[4:5]
v_cmpsx_nlg_f64_e64 s[100:101], -|v[20:21]|, v[2:3]
v_cmpsx_ngt_f64_e32 vcc, v[254:255], v[4:5]
v_cmpsx_ngt_f64_e64 vcc, -s[4:5], |v[100:101]|
v_cmpsx_nle_f64_e32 vcc, s[4:5], v[4:5]
v_cmpsx_nle_f64_e64 exec, -|exec|, 0.5
v_cmpsx_neq_f64_e32 vcc, vcc, v[4:5]
v_cmpsx_neq_f64_e64 s[8:9], v[20:21], -v[2:3]
v_cmpsx_nlt_f64_e32 vcc, exec, v[4:5]
v_cmpsx_nlt_f64_e64 s[2:3], |s[4:5]|, -|v[254:255]|
v_cmpsx_tru_f64_e32 vcc, 0, v[4:5]
v_cmpsx_tru_f64_e64 s[100:101], exec, 0.5
v_cmp_f_i32_e32 vcc, exec_hi, v17
v_cmp_f_i32_e64 vcc, v2, s3
v_cmp_lt_i32_e32 vcc, 17, v3
v_cmp_lt_i32_e64 exec, vcc_hi, 1.0
v_cmp_eq_i32_e32 vcc, -3, v0
v_cmp_eq_i32_e64 s[8:9], -5, v100
v_cmp_le_i32_e32 vcc, 1.0, v128
v_cmp_le_i32_e64 s[2:3], m0, v255
v_cmp_gt_i32_e32 vcc, -0.5, v17
v_cmp_gt_i32_e64 s[100:101], v2, s3
v_cmp_ne_i32_e32 vcc, 0x41200000, v3
v_cmp_ne_i32_e64 vcc, vcc_hi, 1.0
v_cmp_ge_i32_e32 vcc, v9, v0
v_cmp_ge_i32_e64 exec, -5, v100
v_cmp_t_i32_e32 vcc, s101, v128
v_cmp_t_i32_e64 s[8:9], m0, v255
v_cmp_class_f32_e32 vcc, v2, v3
v_cmp_class_f32_e64 s[2:3], -v2, s3
v_cmpx_f_i32_e32 vcc, v255, v17
v_cmpx_f_i32_e64 s[2:3], vcc_hi, 1.0
v_cmpx_lt_i32_e32 vcc, s3, v3
v_cmpx_lt_i32_e64 s[100:101], -5, v100
v_cmpx_eq_i32_e32 vcc, vcc_lo, v0
v_cmpx_eq_i32_e64 vcc, m0, v128
v_cmpx_le_i32_e32 vcc, m0, v255
v_cmpx_le_i32_e64 exec, v2, s3
v_cmpx_gt_i32_e32 vcc, exec_hi, v17
v_cmpx_gt_i32_e64 s[8:9], vcc_hi, 1.0
v_cmpx_ne_i32_e32 vcc, 17, v3
v_cmpx_ne_i32_e64 s[2:3], -5, v100
v_cmpx_ge_i32_e32 vcc, -3, v0
v_cmpx_ge_i32_e64 s[100:101], m0, v128
v_cmpx_t_i32_e32 vcc, 1.0, v255
v_cmpx_t_i32_e64 vcc, v2, s3
v_cmpx_class_f32_e32 vcc, -0.5, v3
v_cmpx_class_f32_e64 s[2:3], |vcc_hi|, 1.0
v_cmp_f_i64_e32 vcc, -2, v[4:5]
v_cmp_f_i64_e64 exec, v[20:21], v[2:3]
v_cmp_lt_i64_e32 vcc, 4.0, v[4:5]
v_cmp_lt_i64_e64 s[8:9], s[4:5], v[4:5]
v_cmp_eq_i64_e32 vcc, v[2:3], v[4:5]
v_cmp_eq_i64_e64 s[2:3], exec, 0.5
v_cmp_le_i64_e32 vcc, v[254:255], v[4:5]
v_cmp_le_i64_e64 s[100:101], v[20:21], v[2:3]
v_cmp_gt_i64_e32 vcc, s[4:5], v[4:5]
v_cmp_gt_i64_e64 vcc, s[4:5], v[100:101]
v_cmp_ne_i64_e32 vcc, vcc, v[4:5]
v_cmp_ne_i64_e64 exec, exec, 0.5
v_cmp_ge_i64_e32 vcc, exec, v[4:5]
v_cmp_ge_i64_e64 s[8:9], v[20:21], v[2:3]
v_cmp_t_i64_e32 vcc, 0, v[4:5]
v_cmp_t_i64_e64 s[2:3], s[4:5], v[254:255]
v_cmp_class_f64_e32 vcc, -2, v3
v_cmp_class_f64_e64 s[2:3], -|exec|, -5
v_cmpx_f_i64_e32 vcc, 4.0, v[4:5]
v_cmpx_f_i64_e64 s[100:101], 0.5, v[20:21]
v_cmpx_lt_i64_e32 vcc, v[2:3], v[4:5]
v_cmpx_lt_i64_e64 vcc, v[2:3], s[4:5]
v_cmpx_eq_i64_e32 vcc, v[254:255], v[4:5]
v_cmpx_eq_i64_e64 exec, vcc, v[4:5]
v_cmpx_le_i64_e32 vcc, s[4:5], v[4:5]
v_cmpx_le_i64_e64 s[8:9], 0.5, v[20:21]
v_cmpx_gt_i64_e32 vcc, vcc, v[4:5]
v_cmpx_gt_i64_e64 s[2:3], v[2:3], s[4:5]
v_cmpx_ne_i64_e32 vcc, exec, v[4:5]
v_cmpx_ne_i64_e64 s[100:101], vcc, v[100:101]
v_cmpx_ge_i64_e32 vcc, 0, v[4:5]
v_cmpx_ge_i64_e64 vcc, 0.5, v[20:21]
v_cmpx_t_i64_e32 vcc, -2, v[4:5]
v_cmpx_t_i64_e64 exec, v[2:3], s[4:5]
v_cmpx_class_f64_e32 vcc, 4.0, v3
v_cmpx_class_f64_e64 s[2:3], vcc, v100
v_cmp_f_u32_e32 vcc, 0x41200000, v17
v_cmp_f_u32_e64 s[8:9], m0, v3
v_cmp_lt_u32_e32 vcc, v9, v0
v_cmp_lt_u32_e64 s[2:3], v2, s3
v_cmp_eq_u32_e32 vcc, s101, v128
v_cmp_eq_u32_e64 s[100:101], vcc_hi, 1.0
v_cmp_le_u32_e32 vcc, v2, v255
v_cmp_le_u32_e64 vcc, -5, v100
v_cmp_gt_u32_e32 vcc, v255, v17
v_cmp_gt_u32_e64 exec, m0, v3
v_cmp_ne_u32_e32 vcc, s3, v0
v_cmp_ne_u32_e64 s[8:9], v2, s3
v_cmp_ge_u32_e32 vcc, vcc_lo, v128
v_cmp_ge_u32_e64 s[2:3], vcc_hi, 1.0
v_cmp_t_u32_e32 vcc, m0, v255
v_cmp_t_u32_e64 s[100:101], -5, v100
v_cmpx_f_u32_e32 vcc, exec_hi, v17
v_cmpx_f_u32_e64 vcc, m0, v3
v_cmpx_lt_u32_e32 vcc, 17, v0
v_cmpx_lt_u32_e64 exec, v2, s3
v_cmpx_eq_u32_e32 vcc, -3, v128
v_cmpx_eq_u32_e64 s[8:9], vcc_hi, 1.0
v_cmpx_le_u32_e32 vcc, 1.0, v255
v_cmpx_le_u32_e64 s[2:3], -5, v100
v_cmpx_gt_u32_e32 vcc, -0.5, v17
v_cmpx_gt_u32_e64 s[100:101], m0, v3
v_cmpx_ne_u32_e32 vcc, 0x41200000, v0
v_cmpx_ne_u32_e64 vcc, v2, s3
v_cmpx_ge_u32_e32 vcc, v9, v128
v_cmpx_ge_u32_e64 exec, vcc_hi, 1.0
v_cmpx_t_u32_e32 vcc, s101, v255
v_cmpx_t_u32_e64 s[8:9], -5, v100
v_cmp_f_u64_e32 vcc, v[2:3], v[4:5]
v_cmp_f_u64_e64 s[2:3], exec, 0.5
v_cmp_lt_u64_e32 vcc, v[254:255], v[4:5]
v_cmp_lt_u64_e64 s[100:101], v[20:21], v[2:3]
v_cmp_eq_u64_e32 vcc, s[4:5], v[4:5]
v_cmp_eq_u64_e64 vcc, s[4:5], v[254:255]
v_cmp_le_u64_e32 vcc, vcc, v[4:5]
v_cmp_le_u64_e64 exec, exec, 0.5
v_cmp_gt_u64_e32 vcc, exec, v[4:5]
v_cmp_gt_u64_e64 s[8:9], v[20:21], v[2:3]
v_cmp_ne_u64_e32 vcc, 0, v[4:5]
v_cmp_ne_u64_e64 s[2:3], s[4:5], v[4:5]
v_cmp_ge_u64_e32 vcc, -2, v[4:5]
v_cmp_ge_u64_e64 s[100:101], exec, 0.5
v_cmp_t_u64_e32 vcc, 4.0, v[4:5]
v_cmp_t_u64_e64 vcc, v[20:21], v[2:3]
v_cmpx_f_u64_e32 vcc, v[2:3], v[4:5]
v_cmpx_f_u64_e64 exec, s[4:5], v[100:101]
v_cmpx_lt_u64_e32 vcc, v[254:255], v[4:5]
v_cmpx_lt_u64_e64 s[8:9], exec, 0.5
v_cmpx_eq_u64_e32 vcc, s[4:5], v[4:5]
v_cmpx_eq_u64_e64 s[2:3], v[20:21], v[2:3]
v_cmpx_le_u64_e32 vcc, vcc, v[4:5]
v_cmpx_le_u64_e64 s[100:101], s[4:5], v[254:255]
v_cmpx_gt_u64_e32 vcc, exec, v[4:5]
v_cmpx_gt_u64_e64 vcc, exec, 0.5
v_cmpx_ne_u64_e32 vcc, 0, v[4:5]
v_cmpx_ne_u64_e64 exec, v[20:21], v[2:3]
v_cmpx_ge_u64_e32 vcc, -2, v[4:5]
v_cmpx_ge_u64_e64 s[8:9], s[4:5], v[4:5]
v_cmpx_t_u64_e32 vcc, 4.0, v[4:5]
v_cmpx_t_u64_e64 s[2:3], exec, 0.5
v_mad_legacy_f32 v0, -m0, |v17|, -|v2| div:2
v_mad_legacy_f32 v200, s3, v3, v3
v_mad_f32 v255, 1.0, -5, v100 clamp mul:2
v_mad_f32 v42, m0, v3, v0
v_mad_i32_i24 v1, v2, s3, v128
v_mad_i32_i24 v0, v2, 1.0, v4
v_mad_u32_u24 v200, -5, v100, m0
v_mad_u32_u24 v255, v2, exec_lo, v4
v_cubeid_f32 v42, -v2, |s3|, -|v255|
v_cubeid_f32 v1, 1.0, v3, -5
v_cubesc_f32 v0, v100, -m0, |v17| clamp
v_cubesc_f32 v200, v2, v3, s3
v_cubetc_f32 v255, -|vcc_hi|, 1.0, -5 mul:2
v_cubetc_f32 v42, v100, v3, m0
v_cubema_f32 v1, exec_lo, -v2, |v3| mul:4
v_cubema_f32 v0, vcc_hi, v3, 1.0
v_bfe_u32 v200, -5, v100, m0
v_bfe_u32 v255, v2, exec_lo, v4
v_bfe_i32 v42, v2, s3, v0
v_bfe_i32 v1, v2, 1.0, v4
v_bfi_b32 v0, -5, v100, m0
v_bfi_b32 v200, v2, exec_lo, v4
v_fma_f32 v255, -|v2|, s3, -v128 div:2
v_fma_f32 v42, 1.0, v3, -5
v_fma_f64 v[1:2], |v[20:21]|, v[4:5], -|v[2:3]| clamp mul:2
v_lerp_u8 v1, v100, m0, v255
v_lerp_u8 v0, v2, v2, v4
v_alignbit_b32 v200, s3, v17, 1.0
v_alignbit_b32 v255, v2, -5, v4
v_alignbyte_b32 v42, v100, m0, v3
v_alignbyte_b32 v1, v2, v2, v4
v_mullit_f32 v0, s3, -v0, 1.0
v_mullit_f32 v200, -5, v3, v100
v_min3_f32 v255, |m0|, -|v128|, v2 clamp
v_min3_f32 v42, s3, v3, v255
v_min3_i32 v1, 1.0, -5, v100
v_min3_i32 v0, v2, m0, v4
v_min3_u32 v200, exec_lo, v2, v17
v_min3_u32 v255, v2, vcc_hi, v4
v_max3_f32 v42, 1.0, -5, -v100 mul:2
v_max3_f32 v1, m0, v3, v3
v_max3_i32 v0, v2, s3, v0
v_max3_i32 v200, v2, 1.0, v4
v_max3_u32 v255, -5, v100, m0
v_max3_u32 v42, v2, exec_lo, v4
v_med3_f32 v1, |v2|, -|s3|, v128 mul:4
v_med3_f32 v0, 1.0, v3, -5
v_med3_i32 v200, v100, m0, v255
v_med3_i32 v255, v2, v2, v4
v_med3_u32 v42, s3, v17, 1.0
v_med3_u32 v1, v2, -5, v4
v_sad_u8 v0, v100, m0, v3
v_sad_u8 v200, v2, v2, v4
v_sad_hi_u8 v255, s3, v0, 1.0
v_sad_hi_u8 v42, v2, -5, v4
v_sad_u16 v1, v100, m0, v128
v_sad_u16 v0, v2, v2, v4
v_sad_u32 v200, s3, v255, 1.0
v_sad_u32 v255, v2, -5, v4
v_cvt_pk_u8_f32 v42, v100, m0, v17
v_cvt_pk_u8_f32 v1, v2, v2, v4
v_div_fixup_f32 v0, -s3, |v3|, 1.0 div:2
v_div_fixup_f32 v200, -5, v3, v100
v_div_fixup_f64 v[10:11], -|s[4:5]|, v[4:5], v[100:101] clamp mul:2
v_lshl_b64 v[254:255], exec, v0
v_lshl_b64 v[8:9], v[2:3], 63
v_lshr_b64 v[1:2], 0.5, exec_lo
v_lshr_b64 v[8:9], v[2:3], 63
v_ashr_i64 v[10:11], v[20:21], v2
v_ashr_i64 v[8:9], v[2:3], 63
v_add_f64 v[254:255], -v[2:3], |s[4:5]|
v_add_f64 v[8:9], v[2:3], 1.0
v_mul_f64 v[1:2], -|vcc|, v[254:255] clamp
v_mul_f64 v[8:9], v[2:3], 1.0
v_min_f64 v[10:11], 0.5, -v[20:21] mul:2
v_min_f64 v[8:9], v[2:3], 1.0
v_max_f64 v[254:255], |v[2:3]|, -|s[4:5]| mul:4
v_max_f64 v[8:9], v[2:3], 1.0
v_ldexp_f64 v[1:2], vcc, v128
v_mul_lo_u32 v255, vcc_hi, 1.0
v_mul_lo_u32 v42, -5, v100
v_mul_hi_u32 v1, m0, v255
v_mul_hi_u32 v0, v2, s3
v_mul_lo_i32 v200, vcc_hi, 1.0
v_mul_lo_i32 v255, -5, v100
v_mul_hi_i32 v42, m0, v17
v_mul_hi_i32 v1, v2, s3
v_div_scale_f32 v1, vcc, v2, vcc_hi, v4
v_div_scale_f32 v1, s[6:7], -v2, v3, -v4
v_div_scale_f64 v[1:2], vcc, v[2:3], exec, v[4:5]
v_div_fmas_f32 v1, -v2, |v3|, 1.0 clamp
v_div_fmas_f32 v7, 0.5, v3, v255
v_div_fmas_f64 v[10:11], 0.5, v[4:5], v[20:21] div:2
v_msad_u8 v0, 1.0, -5, v100
v_msad_u8 v200, v2, m0, v4
v_trig_preop_f64 v[254:255], v[2:3], exec_lo
v_mqsad_u32_u8 v[10:13], v[2:3], v4, v[5:8]
v_mad_u64_u32 v[1:2], s[4:5], v3, v2, v[5:6]
v_mad_u64_u32 v[10:11], vcc, s3, v4, v[6:7]
v_mad_i64_i32 v[1:2], s[4:5], v3, s3, v[5:6]
v_mad_i64_i32 v[10:11], vcc, s3, v4, v[6:7]
v_qsad_pk_u16_u8 v[10:11], v[2:3], v4, v[5:6]
v_mqsad_pk_u16_u8 v[10:11], s[2:3], 7, v[5:6]
v_interp_p1_f32 v1, v2, attr3.y
v_interp_p1_f32 v255, v0, attr31.w
v_interp_p1_f32 v7, v8, attr0.x
v_interp_p2_f32 v1, v2, attr3.y
v_interp_p2_f32 v255, v0, attr31.w
v_interp_p2_f32 v7, v8, attr0.x
v_interp_mov_f32 v1, p10, attr1.x
v_interp_mov_f32 v255, p20, attr31.w
v_interp_mov_f32 v3, p0, attr0.z
ds_add_u32 v2, v4 offset:8
ds_add_u32 v255, v40 offset:65535 gds
ds_sub_u32 v2, v4 offset:8
ds_sub_u32 v255, v40 offset:65535 gds
ds_rsub_u32 v2, v4 offset:8
ds_rsub_u32 v255, v40 offset:65535 gds
ds_inc_u32 v2, v4 offset:8
ds_inc_u32 v255, v40 offset:65535 gds
ds_dec_u32 v2, v4 offset:8
ds_dec_u32 v255, v40 offset:65535 gds
ds_min_i32 v2, v4 offset:8
ds_min_i32 v255, v40 offset:65535 gds
ds_max_i32 v2, v4 offset:8
ds_max_i32 v255, v40 offset:65535 gds
ds_min_u32 v2, v4 offset:8
ds_min_u32 v255, v40 offset:65535 gds
ds_max_u32 v2, v4 offset:8
ds_max_u32 v255, v40 offset:65535 gds
ds_and_b32 v2, v4 offset:8
ds_and_b32 v255, v40 offset:65535 gds
ds_or_b32 v2, v4 offset:8
ds_or_b32 v255, v40 offset:65535 gds
ds_xor_b32 v2, v4 offset:8
ds_xor_b32 v255, v40 offset:65535 gds
ds_mskor_b32 v2, v4, v6 offset:32
ds_mskor_b32 v3, v8, v12
ds_write_b32 v2, v4 offset:8
ds_write_b32 v255, v40 offset:65535 gds
ds_write2_b32 v2, v4, v6 offset0:1 offset1:255
ds_write2_b32 v200, v40, v60 gds
ds_write2st64_b32 v2, v4, v6 offset0:1 offset1:255
ds_write2st64_b32 v200, v40, v60 gds
ds_cmpst_b32 v2, v4, v6 offset:32
ds_cmpst_b32 v3, v8, v12
ds_cmpst_f32 v2, v4, v6 offset:32
ds_cmpst_f32 v3, v8, v12
ds_min_f32 v2, v4 offset:8
ds_min_f32 v255, v40 offset:65535 gds
ds_max_f32 v2, v4 offset:8
ds_max_f32 v255, v40 offset:65535 gds
ds_nop
ds_gws_sema_release_all gds
ds_gws_init v1 gds
ds_gws_sema_v gds
ds_gws_sema_br v1 gds
ds_gws_sema_p gds
ds_gws_barrier v1 gds
ds_write_b8 v2, v4 offset:8
ds_write_b8 v255, v40 offset:65535 gds
ds_write_b16 v2, v4 offset:8
ds_write_b16 v255, v40 offset:65535 gds
ds_add_rtn_u32 v10, v2, v4 offset:8
ds_add_rtn_u32 v20, v255, v40 gds
ds_sub_rtn_u32 v10, v2, v4 offset:8
ds_sub_rtn_u32 v20, v255, v40 gds
ds_rsub_rtn_u32 v10, v2, v4 offset:8
ds_rsub_rtn_u32 v20, v255, v40 gds
ds_inc_rtn_u32 v10, v2, v4 offset:8
ds_inc_rtn_u32 v20, v255, v40 gds
ds_dec_rtn_u32 v10, v2, v4 offset:8
ds_dec_rtn_u32 v20, v255, v40 gds
ds_min_rtn_i32 v10, v2, v4 offset:8
ds_min_rtn_i32 v20, v255, v40 gds
ds_max_rtn_i32 v10, v2, v4 offset:8
ds_max_rtn_i32 v20, v255, v40 gds
ds_min_rtn_u32 v10, v2, v4 offset:8
ds_min_rtn_u32 v20, v255, v40 gds
ds_max_rtn_u32 v10, v2, v4 offset:8
ds_max_rtn_u32 v20, v255, v40 gds
ds_and_rtn_b32 v10, v2, v4 offset:8
ds_and_rtn_b32 v20, v255, v40 gds
ds_or_rtn_b32 v10, v2, v4 offset:8
ds_or_rtn_b32 v20, v255, v40 gds
ds_xor_rtn_b32 v10, v2, v4 offset:8
ds_xor_rtn_b32 v20, v255, v40 gds
ds_mskor_rtn_b32 v10, v2, v4, v6 offset:32
ds_wrxchg_rtn_b32 v10, v2, v4 offset:8
ds_wrxchg_rtn_b32 v20, v255, v40 gds
ds_wrxchg2_rtn_b32 v[10:11], v2, v4, v6 offset0:1 offset1:2
ds_wrxchg2st64_rtn_b32 v[10:11], v2, v4, v6 offset0:1 offset1:2
ds_cmpst_rtn_b32 v10, v2, v4, v6 offset:32
ds_cmpst_rtn_f32 v10, v2, v4, v6 offset:32
ds_min_rtn_f32 v10, v2, v4 offset:8
ds_min_rtn_f32 v20, v255, v40 gds
ds_max_rtn_f32 v10, v2, v4 offset:8
ds_max_rtn_f32 v20, v255, v40 gds
ds_wrap_rtn_b32 v10, v2, v4, v6 offset:32
ds_swizzle_b32 v1, v2 offset:0x80ff
ds_swizzle_b32 v5, v6
ds_read_b32 v10, v2 offset:16
ds_read_b32 v20, v255
ds_read_b32 v30, v3 offset:65535 gds
ds_read2_b32 v[10:11], v2 offset0:4 offset1:8
ds_read2_b32 v[20:21], v255 offset0:255 offset1:0 gds
ds_read2st64_b32 v[10:11], v2 offset0:4 offset1:8
ds_read2st64_b32 v[20:21], v255 offset0:255 offset1:0 gds
ds_read_i8 v10, v2 offset:16
ds_read_i8 v20, v255
ds_read_i8 v30, v3 offset:65535 gds
ds_read_u8 v10, v2 offset:16
ds_read_u8 v20, v255
ds_read_u8 v30, v3 offset:65535 gds
ds_read_i16 v10, v2 offset:16
ds_read_i16 v20, v255
ds_read_i16 v30, v3 offset:65535 gds
ds_read_u16 v10, v2 offset:16
ds_read_u16 v20, v255
ds_read_u16 v30, v3 offset:65535 gds
ds_consume v1
ds_consume v255 offset:16
ds_append v1
ds_append v255 offset:16
ds_ordered_count v1, v2 offset:4 gds
ds_add_u64 v2, v[4:5] offset:8
ds_add_u64 v255, v[40:41] offset:65535 gds
ds_sub_u64 v2, v[4:5] offset:8
ds_sub_u64 v255, v[40:41] offset:65535 gds
ds_rsub_u64 v2, v[4:5] offset:8
ds_rsub_u64 v255, v[40:41] offset:65535 gds
ds_inc_u64 v2, v[4:5] offset:8
ds_inc_u64 v255, v[40:41] offset:65535 gds
ds_dec_u64 v2, v[4:5] offset:8
ds_dec_u64 v255, v[40:41] offset:65535 gds
ds_min_i64 v2, v[4:5] offset:8
ds_min_i64 v255, v[40:41] offset:65535 gds
ds_max_i64 v2, v[4:5] offset:8
ds_max_i64 v255, v[40:41] offset:65535 gds
ds_min_u64 v2, v[4:5] offset:8
ds_min_u64 v255, v[40:41] offset:65535 gds
ds_max_u64 v2, v[4:5] offset:8
ds_max_u64 v255, v[40:41] offset:65535 gds
ds_and_b64 v2, v[4:5] offset:8
ds_and_b64 v255, v[40:41] offset:65535 gds
ds_or_b64 v2, v[4:5] offset:8
ds_or_b64 v255, v[40:41] offset:65535 gds
ds_xor_b64 v2, v[4:5] offset:8
ds_xor_b64 v255, v[40:41] offset:65535 gds
ds_mskor_b64 v2, v[4:5], v[6:7] offset:32
ds_mskor_b64 v3, v[8:9], v[12:13]
ds_write_b64 v2, v[4:5] offset:8
ds_write_b64 v255, v[40:41] offset:65535 gds
ds_write2_b64 v2, v[4:5], v[6:7] offset0:1 offset1:255
ds_write2_b64 v200, v[40:41], v[60:61] gds
ds_write2st64_b64 v2, v[4:5], v[6:7] offset0:1 offset1:255
ds_write2st64_b64 v200, v[40:41], v[60:61] gds
ds_cmpst_b64 v2, v[4:5], v[6:7] offset:32
ds_cmpst_b64 v3, v[8:9], v[12:13]
ds_cmpst_f64 v2, v[4:5], v[6:7] offset:32
ds_cmpst_f64 v3, v[8:9], v[12:13]
ds_min_f64 v2, v[4:5] offset:8
ds_min_f64 v255, v[40:41] offset:65535 gds
ds_max_f64 v2, v[4:5] offset:8
ds_max_f64 v255, v[40:41] offset:65535 gds
ds_add_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_add_rtn_u64 v[20:21], v255, v[40:41] gds
ds_sub_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_sub_rtn_u64 v[20:21], v255, v[40:41] gds
ds_rsub_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_rsub_rtn_u64 v[20:21], v255, v[40:41] gds
ds_inc_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_inc_rtn_u64 v[20:21], v255, v[40:41] gds
ds_dec_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_dec_rtn_u64 v[20:21], v255, v[40:41] gds
ds_min_rtn_i64 v[10:11], v2, v[4:5] offset:8
ds_min_rtn_i64 v[20:21], v255, v[40:41] gds
ds_max_rtn_i64 v[10:11], v2, v[4:5] offset:8
ds_max_rtn_i64 v[20:21], v255, v[40:41] gds
ds_min_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_min_rtn_u64 v[20:21], v255, v[40:41] gds
ds_max_rtn_u64 v[10:11], v2, v[4:5] offset:8
ds_max_rtn_u64 v[20:21], v255, v[40:41] gds
ds_and_rtn_b64 v[10:11], v2, v[4:5] offset:8
ds_and_rtn_b64 v[20:21], v255, v[40:41] gds
ds_or_rtn_b64 v[10:11], v2, v[4:5] offset:8
ds_or_rtn_b64 v[20:21], v255, v[40:41] gds
ds_xor_rtn_b64 v[10:11], v2, v[4:5] offset:8
ds_xor_rtn_b64 v[20:21], v255, v[40:41] gds
ds_mskor_rtn_b64 v[10:11], v2, v[4:5], v[6:7] offset:32
ds_wrxchg_rtn_b64 v[10:11], v2, v[4:5] offset:8
ds_wrxchg_rtn_b64 v[20:21], v255, v[40:41] gds
ds_wrxchg2_rtn_b64 v[10:13], v2, v[4:5], v[6:7] offset0:1 offset1:2
ds_wrxchg2st64_rtn_b64 v[10:13], v2, v[4:5], v[6:7] offset0:1 offset1:2
ds_cmpst_rtn_b64 v[10:11], v2, v[4:5], v[6:7] offset:32
ds_cmpst_rtn_f64 v[10:11], v2, v[4:5], v[6:7] offset:32
ds_min_rtn_f64 v[10:11], v2, v[4:5] offset:8
ds_min_rtn_f64 v[20:21], v255, v[40:41] gds
ds_max_rtn_f64 v[10:11], v2, v[4:5] offset:8
ds_max_rtn_f64 v[20:21], v255, v[40:41] gds
ds_read_b64 v[10:11], v2 offset:16
ds_read_b64 v[20:21], v255
ds_read_b64 v[30:31], v3 offset:65535 gds
ds_read2_b64 v[10:13], v2 offset0:4 offset1:8
ds_read2_b64 v[20:23], v255 offset0:255 offset1:0 gds
ds_read2st64_b64 v[10:13], v2 offset0:4 offset1:8
ds_read2st64_b64 v[20:23], v255 offset0:255 offset1:0 gds
ds_condxchg32_rtn_b64 v[1:2], v3, v[4:5]
ds_add_src2_u32 v1 offset:16
ds_add_src2_u32 v255
ds_sub_src2_u32 v1 offset:16
ds_sub_src2_u32 v255
ds_rsub_src2_u32 v1 offset:16
ds_rsub_src2_u32 v255
ds_inc_src2_u32 v1 offset:16
ds_inc_src2_u32 v255
ds_dec_src2_u32 v1 offset:16
ds_dec_src2_u32 v255
ds_min_src2_i32 v1 offset:16
ds_min_src2_i32 v255
ds_max_src2_i32 v1 offset:16
ds_max_src2_i32 v255
ds_min_src2_u32 v1 offset:16
ds_min_src2_u32 v255
ds_max_src2_u32 v1 offset:16
ds_max_src2_u32 v255
ds_and_src2_b32 v1 offset:16
ds_and_src2_b32 v255
ds_or_src2_b32 v1 offset:16
ds_or_src2_b32 v255
ds_xor_src2_b32 v1 offset:16
ds_xor_src2_b32 v255
ds_write_src2_b32 v1 offset:16
ds_write_src2_b32 v255
ds_min_src2_f32 v1 offset:16
ds_min_src2_f32 v255
ds_max_src2_f32 v1 offset:16
ds_max_src2_f32 v255
ds_add_src2_u64 v1 offset:16
ds_add_src2_u64 v255
ds_sub_src2_u64 v1 offset:16
ds_sub_src2_u64 v255
ds_rsub_src2_u64 v1 offset:16
ds_rsub_src2_u64 v255
ds_inc_src2_u64 v1 offset:16
ds_inc_src2_u64 v255
ds_dec_src2_u64 v1 offset:16
ds_dec_src2_u64 v255
ds_min_src2_i64 v1 offset:16
ds_min_src2_i64 v255
ds_max_src2_i64 v1 offset:16
ds_max_src2_i64 v255
ds_min_src2_u64 v1 offset:16
ds_min_src2_u64 v255
ds_max_src2_u64 v1 offset:16
ds_max_src2_u64 v255
ds_and_src2_b64 v1 offset:16
ds_and_src2_b64 v255
ds_or_src2_b64 v1 offset:16
ds_or_src2_b64 v255
ds_xor_src2_b64 v1 offset:16
ds_xor_src2_b64 v255
ds_write_src2_b64 v1 offset:16
ds_write_src2_b64 v255
ds_min_src2_f64 v1 offset:16
ds_min_src2_f64 v255
ds_max_src2_f64 v1 offset:16
ds_max_src2_f64 v255
ds_write_b96 v2, v[4:6] offset:8
ds_write_b96 v255, v[40:42] offset:65535 gds
ds_write_b128 v2, v[4:7] offset:8
ds_write_b128 v255, v[40:43] offset:65535 gds
ds_read_b96 v[10:12], v2 offset:16
ds_read_b96 v[20:22], v255
ds_read_b96 v[30:32], v3 offset:65535 gds
ds_read_b128 v[10:13], v2 offset:16
ds_read_b128 v[20:23], v255
ds_read_b128 v[30:33], v3 offset:65535 gds
buffer_load_format_x v10, v2, s[4:7], s1 offen offset:16
buffer_load_format_x v10, v3, s[4:7], 0 idxen
buffer_load_format_xy v[10:11], v[4:5], s[4:7], m0 addr64 glc
buffer_load_format_xy v[10:11], off, s[4:7], 64 offset:4095 slc
buffer_load_format_xyz v[10:12], v[6:7], s[4:7], -1 idxen offen glc slc tfe
buffer_load_format_xyz v[10:12], v8, s[4:7], s101 offen
buffer_load_format_xyzw v[10:13], v2, s[4:7], vcc_hi offen offset:16
buffer_load_format_xyzw v[10:13], v3, s[4:7], s1 idxen
buffer_store_format_x v10, v[4:5], s[4:7], 0 addr64 glc
buffer_store_format_x v10, off, s[4:7], m0 offset:4095 slc
buffer_store_format_xy v[10:11], v[6:7], s[4:7], 64 idxen offen glc slc
buffer_store_format_xy v[10:11], v8, s[4:7], -1 offen
buffer_store_format_xyz v[10:12], v2, s[4:7], s101 offen offset:16
buffer_store_format_xyz v[10:12], v3, s[4:7], vcc_hi idxen
buffer_store_format_xyzw v[10:13], v[4:5], s[4:7], s1 addr64 glc
buffer_store_format_xyzw v[10:13], off, s[4:7], 0 offset:4095 slc
buffer_load_ubyte v10, v[6:7], s[4:7], m0 idxen offen glc slc tfe
buffer_load_ubyte v10, v8, s[4:7], 64 offen lds
buffer_load_sbyte v10, v2, s[4:7], -1 offen offset:16
buffer_load_sbyte v10, v3, s[4:7], s101 idxen
buffer_load_ushort v10, v[4:5], s[4:7], vcc_hi addr64 glc
buffer_load_ushort v10, off, s[4:7], s1 offset:4095 slc
buffer_load_sshort v10, v[6:7], s[4:7], 0 idxen offen glc slc tfe
buffer_load_sshort v10, v8, s[4:7], m0 offen lds
buffer_load_dword v10, v2, s[4:7], 64 offen offset:16
buffer_load_dword v10, v3, s[4:7], -1 idxen
buffer_load_dwordx2 v[10:11], v[4:5], s[4:7], s101 addr64 glc
buffer_load_dwordx2 v[10:11], off, s[4:7], vcc_hi offset:4095 slc
buffer_load_dwordx4 v[10:13], v[6:7], s[4:7], s1 idxen offen glc slc tfe
buffer_load_dwordx4 v[10:13], v8, s[4:7], 0 offen
buffer_load_dwordx3 v[10:12], v2, s[4:7], m0 offen offset:16
buffer_load_dwordx3 v[10:12], v3, s[4:7], 64 idxen
buffer_store_byte v10, v[4:5], s[4:7], -1 addr64 glc
buffer_store_byte v10, off, s[4:7], s101 offset:4095 slc
buffer_store_short v10, v[6:7], s[4:7], vcc_hi idxen offen glc slc
buffer_store_short v10, v8, s[4:7], s1 offen
buffer_store_dword v10, v2, s[4:7], 0 offen offset:16
buffer_store_dword v10, v3, s[4:7], m0 idxen
buffer_store_dwordx2 v[10:11], v[4:5], s[4:7], 64 addr64 glc
buffer_store_dwordx2 v[10:11], off, s[4:7], -1 offset:4095 slc
buffer_store_dwordx4 v[10:13], v[6:7], s[4:7], s101 idxen offen glc slc
buffer_store_dwordx4 v[10:13], v8, s[4:7], vcc_hi offen
buffer_store_dwordx3 v[10:12], v2, s[4:7], s1 offen offset:16
buffer_store_dwordx3 v[10:12], v3, s[4:7], 0 idxen
buffer_atomic_swap v10, v2, s[8:11], s3 offen glc
buffer_atomic_swap v20, off, s[12:15], 0 offset:12
buffer_atomic_cmpswap v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_cmpswap v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_add v10, v2, s[8:11], s3 offen glc
buffer_atomic_add v20, off, s[12:15], 0 offset:12
buffer_atomic_sub v10, v2, s[8:11], s3 offen glc
buffer_atomic_sub v20, off, s[12:15], 0 offset:12
buffer_atomic_smin v10, v2, s[8:11], s3 offen glc
buffer_atomic_smin v20, off, s[12:15], 0 offset:12
buffer_atomic_umin v10, v2, s[8:11], s3 offen glc
buffer_atomic_umin v20, off, s[12:15], 0 offset:12
buffer_atomic_smax v10, v2, s[8:11], s3 offen glc
buffer_atomic_smax v20, off, s[12:15], 0 offset:12
buffer_atomic_umax v10, v2, s[8:11], s3 offen glc
buffer_atomic_umax v20, off, s[12:15], 0 offset:12
buffer_atomic_and v10, v2, s[8:11], s3 offen glc
buffer_atomic_and v20, off, s[12:15], 0 offset:12
buffer_atomic_or v10, v2, s[8:11], s3 offen glc
buffer_atomic_or v20, off, s[12:15], 0 offset:12
buffer_atomic_xor v10, v2, s[8:11], s3 offen glc
buffer_atomic_xor v20, off, s[12:15], 0 offset:12
buffer_atomic_inc v10, v2, s[8:11], s3 offen glc
buffer_atomic_inc v20, off, s[12:15], 0 offset:12
buffer_atomic_dec v10, v2, s[8:11], s3 offen glc
buffer_atomic_dec v20, off, s[12:15], 0 offset:12
buffer_atomic_fcmpswap v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_fcmpswap v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_fmin v10, v2, s[8:11], s3 offen glc
buffer_atomic_fmin v20, off, s[12:15], 0 offset:12
buffer_atomic_fmax v10, v2, s[8:11], s3 offen glc
buffer_atomic_fmax v20, off, s[12:15], 0 offset:12
buffer_atomic_swap_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_swap_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_cmpswap_x2 v[10:13], v2, s[8:11], s3 offen glc
buffer_atomic_cmpswap_x2 v[20:23], off, s[12:15], 0 offset:12
buffer_atomic_add_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_add_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_sub_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_sub_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_smin_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_smin_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_umin_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_umin_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_smax_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_smax_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_umax_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_umax_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_and_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_and_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_or_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_or_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_xor_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_xor_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_inc_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_inc_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_dec_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_dec_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_fcmpswap_x2 v[10:13], v2, s[8:11], s3 offen glc
buffer_atomic_fcmpswap_x2 v[20:23], off, s[12:15], 0 offset:12
buffer_atomic_fmin_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_fmin_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_atomic_fmax_x2 v[10:11], v2, s[8:11], s3 offen glc
buffer_atomic_fmax_x2 v[20:21], off, s[12:15], 0 offset:12
buffer_wbinvl1_vol
buffer_wbinvl1
tbuffer_load_format_x v10, v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] offen offset:16
tbuffer_load_format_x v20, v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] idxen offen glc slc
tbuffer_load_format_xy v[10:11], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen offset:16
tbuffer_load_format_xy v[20:21], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen offen glc slc
tbuffer_load_format_xyz v[10:12], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] offen offset:16
tbuffer_load_format_xyz v[20:22], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] idxen offen glc slc
tbuffer_load_format_xyzw v[10:13], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen offset:16
tbuffer_load_format_xyzw v[20:23], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen offen glc slc
tbuffer_store_format_x v10, v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] offen offset:16
tbuffer_store_format_x v20, v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] idxen offen glc slc
tbuffer_store_format_xy v[10:11], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen offset:16
tbuffer_store_format_xy v[20:21], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen offen glc slc
tbuffer_store_format_xyz v[10:12], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] offen offset:16
tbuffer_store_format_xyz v[20:22], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] idxen offen glc slc
tbuffer_store_format_xyzw v[10:13], v2, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen offset:16
tbuffer_store_format_xyzw v[20:23], v[4:5], s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen offen glc slc
image_load v[10:13], v[2:5], s[8:15] dmask:0xf unorm da
image_load v10, v[2:5], s[8:15] dmask:0x1 unorm glc slc
image_load_mip v[10:11], v[2:5], s[8:15] dmask:0x3 unorm da
image_load_mip v[10:12], v[2:5], s[8:15] dmask:0x7 unorm glc slc
image_load_pck v10, v[2:5], s[8:15] dmask:0x8 unorm da
image_load_pck v[10:11], v[2:5], s[8:15] dmask:0x5 unorm glc slc
image_load_pck_sgn v[10:13], v[2:5], s[8:15] dmask:0xf unorm da
image_load_pck_sgn v10, v[2:5], s[8:15] dmask:0x1 unorm glc slc
image_load_mip_pck v[10:11], v[2:5], s[8:15] dmask:0x3 unorm da
image_load_mip_pck v[10:12], v[2:5], s[8:15] dmask:0x7 unorm glc slc
image_load_mip_pck_sgn v10, v[2:5], s[8:15] dmask:0x8 unorm da
image_load_mip_pck_sgn v[10:11], v[2:5], s[8:15] dmask:0x5 unorm glc slc
image_store v[10:13], v[2:5], s[8:15] dmask:0xf unorm da
image_store v10, v[2:5], s[8:15] dmask:0x1 unorm glc slc
image_store_mip v[10:11], v[2:5], s[8:15] dmask:0x3 unorm da
image_store_mip v[10:12], v[2:5], s[8:15] dmask:0x7 unorm glc slc
image_store_pck v10, v[2:5], s[8:15] dmask:0x8 unorm da
image_store_pck v[10:11], v[2:5], s[8:15] dmask:0x5 unorm glc slc
image_store_mip_pck v[10:13], v[2:5], s[8:15] dmask:0xf unorm da
image_store_mip_pck v10, v[2:5], s[8:15] dmask:0x1 unorm glc slc
image_get_resinfo v[10:11], v[2:5], s[8:15] dmask:0x3 unorm da
image_get_resinfo v[10:12], v[2:5], s[8:15] dmask:0x7 unorm glc slc
image_atomic_swap v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_swap v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_cmpswap v[10:11], v[2:3], s[8:15] dmask:0x3 unorm glc
image_atomic_cmpswap v[20:21], v[4:7], s[16:23] dmask:0x3 unorm da
image_atomic_add v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_add v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_sub v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_sub v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_smin v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_smin v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_umin v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_umin v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_smax v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_smax v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_umax v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_umax v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_and v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_and v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_or v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_or v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_xor v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_xor v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_inc v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_inc v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_dec v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_dec v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_fcmpswap v[10:11], v[2:3], s[8:15] dmask:0x3 unorm glc
image_atomic_fcmpswap v[20:21], v[4:7], s[16:23] dmask:0x3 unorm da
image_atomic_fmin v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_fmin v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_atomic_fmax v10, v[2:3], s[8:15] dmask:0x1 unorm glc
image_atomic_fmax v20, v[4:7], s[16:23] dmask:0x1 unorm da
image_sample v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_d v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_d v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_d_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_d_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_l v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_l v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_b v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_b v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_b_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_b_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_lz v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_lz v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_d v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_d v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c_d_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c_d_cl v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_l v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_l v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_b v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_b v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c_b_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c_b_cl v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_lz v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_lz v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_cl_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_cl_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_d_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_d_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_d_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_d_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_l_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_l_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_b_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_b_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_b_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_b_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_lz_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_lz_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c_d_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c_d_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_d_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_d_cl_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_l_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_l_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c_b_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c_b_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_b_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_b_cl_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_lz_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_lz_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_gather4 v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4 v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_l v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_l v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_b v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_b v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_b_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_b_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_lz v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_lz v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_l v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_l v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_b v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_b v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_b_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_b_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_lz v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_lz v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_l_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_l_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_b_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_b_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_b_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_b_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_lz_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_lz_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_l_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_l_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_b_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_b_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_b_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_b_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_gather4_c_lz_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc
image_gather4_c_lz_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0x8 da
image_get_lod v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_get_lod v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_cd v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_cd v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_cd_cl v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_cd_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_c_cd v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_c_cd v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_cd_cl v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_cd_cl v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_cd_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_cd_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
image_sample_cd_cl_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x3 unorm glc
image_sample_cd_cl_o v[10:12], v[2:5], s[8:15], s[16:19] dmask:0x7 da
image_sample_c_cd_o v10, v[2:5], s[8:15], s[16:19] dmask:0x8 unorm glc
image_sample_c_cd_o v[10:11], v[2:5], s[8:15], s[16:19] dmask:0x5 da
image_sample_c_cd_cl_o v[10:13], v[2:5], s[8:15], s[16:19] dmask:0xf unorm glc
image_sample_c_cd_cl_o v10, v[2:5], s[8:15], s[16:19] dmask:0x1 da
exp mrt0 v0, v1, v2, v3 done vm
exp pos0 v4, v5, v6, v255
exp param5 v1, off, off, off
exp mrtz v1, off, v3, off done
exp null off, off, off, off
exp param31 v9, v8, v7, v6
