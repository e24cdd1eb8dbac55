// A branch to the next instruction, then a loop back to pc 4.
s_cbranch_scc0 0
s_nop 0
s_cbranch_vccz -2
s_endpgm
