// Pixel stage of a G-buffer pass: one constant colour into each of five
// colour targets.
v_mov_b32 v2, 1.0
v_mov_b32 v3, 0.5
exp mrt0 v2, v3, v3, v2
exp mrt1 v3, v2, v3, v2
exp mrt2 v3, v3, v2, v2
exp mrt3 v2, v2, v3, v2
exp mrt4 v3, v2, v2, v2 done vm
s_endpgm
