// One divergence scope around vector work.
s_and_saveexec_b64 s[2:3], vcc
v_mov_b32 v0, 1
s_mov_b64 exec, s[2:3]
s_endpgm
