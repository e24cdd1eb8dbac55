// Control runs off the end without s_endpgm.
s_cbranch_scc0 1
v_mov_b32 v0, 1
v_mov_b32 v1, 1
