// The driver's built-in programs as GCN assembly: pixel shader 0, pixel
// shader 1, vertex shader. Assembled at build time for the round-trip test.
// The assembler writes small constants inline where the programs carry a
// literal dword, and zeroes the sources of disabled export channels; the
// test allows exactly those two differences.

// pixel shader 0
s_mov_b32 vcc_hi, 3
v_mov_b32 v0, 0
v_cvt_pkrtz_f16_f32 v0, v0, v0
s_nop 0
exp mrt0 v0, v0, v0, v0 done compr vm
s_endpgm

// pixel shader 1
s_mov_b32 vcc_hi, 3
v_mov_b32 v2, 0
exp mrt0 v2, v2, off, off done vm
s_endpgm

// vertex shader
s_mov_b32 vcc_hi, 7
v_and_b32 v1, 1, v0
v_lshlrev_b32 v1, 1, v1
v_and_b32 v0, -2, v0
v_add_i32 v1, vcc, -1, v1
v_add_i32 v0, vcc, -1, v0
v_cvt_f32_i32 v1, v1
v_cvt_f32_i32 v0, v0
v_mov_b32 v2, 0
v_mov_b32 v3, 1.0
exp pos0 v1, v0, v2, v3 done
exp param0 v3, v3, v3, v3
s_endpgm
