// Local stage ahead of a hull stage: writes its vertex's attributes to
// shared memory at fixed offsets of the vertex's slot.
s_mov_b32 vcc_hi, 0x5001
v_mov_b32 v9, 0
v_mul_f32 v2, 0.5, v4
ds_write_b64 v9, v[4:5] offset:16
ds_write_b32 v9, v2 offset:24
ds_write_b32 v9, v6 offset:28
s_endpgm
