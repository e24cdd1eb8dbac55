// Compute programs of scalar code: address arithmetic, constant loads,
// masks and compares, as a shader's scalar prologue does them.
s_mov_b32 vcc_hi, 0x12345
s_load_dwordx4 s[8:11], s[0:1], 0x0
s_load_dwordx8 s[12:19], s[2:3], 0x10
s_buffer_load_dwordx4 s[20:23], s[8:11], 0x4
s_buffer_load_dword s24, s[8:11], s4
s_add_u32 s4, s4, 0x40
s_addc_u32 s5, s5, 0
s_sub_u32 s6, s6, s7
s_subb_u32 s7, s7, 0
s_add_i32 s25, s24, -4
s_mul_i32 s26, s25, 12
s_lshl_b32 s27, s26, 2
s_lshr_b32 s28, s27, 3
s_ashr_i32 s29, s28, 1
s_lshl_b64 s[30:31], s[4:5], 4
s_ashr_i64 s[32:33], s[30:31], 2
s_and_b32 s34, s27, 0xffff
s_or_b32 s35, s34, s28
s_xor_b32 s36, s35, s29
s_andn2_b32 s37, s36, s34
s_nand_b32 s38, s37, s35
s_and_b64 s[40:41], s[30:31], s[32:33]
s_or_b64 s[42:43], s[40:41], s[4:5]
s_xor_b64 s[44:45], s[42:43], s[30:31]
s_andn2_b64 s[46:47], s[44:45], s[40:41]
s_xnor_b64 s[48:49], s[46:47], s[42:43]
s_min_u32 s50, s36, s37
s_max_i32 s51, s36, s38
s_bfe_u32 s52, s36, 0x80004
s_bfe_i32 s53, s36, 0x50003
s_bfm_b32 s54, 5, 3
s_absdiff_i32 s55, s51, s50
s_not_b32 s56, s55
s_not_b64 s[58:59], s[48:49]
s_brev_b32 s57, s56
s_bcnt1_i32_b32 s60, s57
s_bcnt1_i32_b64 s61, s[58:59]
s_ff1_i32_b32 s62, s60
s_flbit_i32_b32 s63, s61
s_bitset1_b32 s64, s62
s_abs_i32 s65, s53
s_movk_i32 s66, 0x1234
s_cmovk_i32 s66, 0x10
s_addk_i32 s66, 0x20
s_mulk_i32 s66, 0x3
s_cmp_eq_u32 s66, s65
s_cselect_b32 s67, s66, s65
s_cmp_lt_i32 s67, 100
s_cselect_b64 s[68:69], s[58:59], s[48:49]
s_cmpk_gt_u32 s67, 0x200
s_bitcmp1_b32 s67, 3
s_mov_b64 s[70:71], s[68:69]
s_getpc_b64 s[72:73]
s_memtime s[74:75]
s_barrier
s_waitcnt lgkmcnt(0)
s_endpgm
