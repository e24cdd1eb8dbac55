// Two scopes in one block, the second opened by a compare.
s_and_saveexec_b64 s[2:3], vcc
v_mov_b32 v0, 1
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, v0, v1
v_add_f32 v2, v0, v1
s_mov_b64 exec, s[2:3]
s_endpgm
