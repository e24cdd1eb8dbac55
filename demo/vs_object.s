// The demo's moving object's vertex shader, shaped as a game's G-buffer
// geometry: its corner comes from the vertex buffer through the fetch
// subroutine (demo/fetch_object.s, address in s[0:1], vertex buffer table in
// s[2:3]), moved by the object's own constant buffer (V# in s[4:7]: offset
// x, y and depth z in clip space, then the colour) and scaled by the camera
// block's projection (V# in s[8:11]: P00 at float 52, P11 at float 57).
//   clip = ((corner.x + offset.x) P00, (corner.y + offset.y) P11, z, 1)
// Parameter 0 is the object's colour.
s_swappc_b64 s[20:21], s[0:1]
s_buffer_load_dwordx4 s[12:15], s[4:7], 0x0
s_buffer_load_dwordx4 s[24:27], s[4:7], 0x4
s_buffer_load_dword s16, s[8:11], 0x34
s_buffer_load_dword s17, s[8:11], 0x39
s_waitcnt lgkmcnt(0)
v_add_f32 v8, s12, v4
v_mul_f32 v8, s16, v8
v_add_f32 v9, s13, v5
v_mul_f32 v9, s17, v9
v_mov_b32 v10, s14
v_mov_b32 v11, 1.0
exp pos0 v8, v9, v10, v11 done
v_mov_b32 v12, s24
v_mov_b32 v13, s25
v_mov_b32 v14, s26
v_mov_b32 v15, s27
exp param0 v12, v13, v14, v15
s_endpgm
