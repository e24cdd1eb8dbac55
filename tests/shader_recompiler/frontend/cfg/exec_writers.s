// Every scalar write of EXEC guards the vector work after it, restores too.
s_mov_b64 exec, 1
v_mov_b32 v0, 1
s_mov_b64 exec, s[4:5]
v_mov_b32 v1, 2
s_and_b64 exec, exec, s[6:7]
v_mov_b32 v2, 3
s_xor_b64 exec, exec, s[6:7]
v_mov_b32 v3, 4
s_or_saveexec_b64 s[8:9], s[10:11]
s_not_b64 exec, exec
v_mov_b32 v4, 5
v_cmp_gt_u32_e64 exec, s8, v0
v_mov_b32 v6, 7
s_mov_b64 exec, -1
v_mov_b32 v5, 6
s_endpgm
