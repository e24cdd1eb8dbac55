// The demo's post-processing compute shader, dispatched after the lighting
// pass: it does nothing itself; its hash marks where the frame's temporal
// upscale runs (TARVEX_UPSCALE_BEFORE_CS), as a game's first post-process
// dispatch does.
s_nop 0
s_nop 1
s_endpgm
