// GETPC - 0x100: the pattern, with the literal patched by the test.
s_getpc_b64 s[0:1]
s_sub_u32 s0, s0, 0x100
s_subb_u32 s1, s1, 0
s_setpc_b64 s[0:1]
s_endpgm
