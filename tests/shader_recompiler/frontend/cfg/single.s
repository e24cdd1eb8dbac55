// One scalar move and the end.
s_mov_b32 s0, 0
s_endpgm
