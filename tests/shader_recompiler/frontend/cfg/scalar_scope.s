// A scope with only scalar work and a lane read: not split.
s_and_saveexec_b64 s[2:3], vcc
s_mov_b32 s4, 0
v_readfirstlane_b32 s5, v0
s_mov_b64 exec, s[2:3]
s_endpgm
