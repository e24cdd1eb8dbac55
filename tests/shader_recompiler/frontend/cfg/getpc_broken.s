// An instruction between GETPC and the add breaks the pattern.
s_getpc_b64 s[0:1]
s_nop 0
s_add_u32 s0, s0, 0x100
s_addc_u32 s1, s1, 0
s_setpc_b64 s[0:1]
s_endpgm
