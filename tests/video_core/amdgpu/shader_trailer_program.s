; The prologue announces the trailer at dword 2 * 100 + 2 (a literal: small
; values would be inline constants).
s_mov_b32 vcc_hi, 100
v_mov_b32 v0, s0
s_mov_b32 s1, s2
s_endpgm
