// A forward branch over one block.
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 1
v_mov_b32 v0, 1
v_mov_b32 v1, 2
s_endpgm
