// The moving object's fetch subroutine: the vertex buffer's V# from the
// table at s[2:3], the corner (x, y, 0, 1 as four floats) of vertex v0 into
// v[4:7], then back to the caller (return address in s[20:21]).
s_load_dwordx4 s[32:35], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[32:35], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[20:21]
