// Fetch subroutine of the vertex entries: one four-component attribute from
// the V# at dword 4 of the table in s[2:3]; returns through s[4:5].
s_load_dwordx4 s[8:11], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
s_waitcnt 0
s_setpc_b64 s[4:5]
