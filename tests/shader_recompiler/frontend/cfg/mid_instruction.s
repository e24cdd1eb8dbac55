// A branch into the literal of an instruction.
s_branch 1
s_add_u32 s0, s0, 0x100
s_endpgm
