// A block that jumps to itself for ever.
s_mov_b32 s0, 0
s_branch -1
