/* What bench/scaled_frame_bench asks of the demo through guest arguments;
 * without them the demo runs as it always does.
 * - "heavy": the G-buffer background is drawn by demo/ps_gbuffer_heavy.s, a
 *   lighting shader as costly per pixel as a game's, with the same picture;
 * - "frames=N": the frame is drawn N times (at least the demo's own
 *   number) instead of DEMO_SCENE_FRAMES;
 * - "frame-times": each frame's flip (with its lock released) is printed as
 *   "demo: frame <i> flipped at <process time in us>".
 * Included by demo.c before the graphics driver steps, which use these. */
extern unsigned long long sceKernelGetProcessTime(void);

static int demo_bench_heavy(const u64* arguments) {
    return demo_has_argument(arguments, "heavy");
}

/* The value of "frames=N", or fallback when absent or smaller. */
static int demo_bench_frames(const u64* arguments, int fallback) {
    const int value = demo_number_argument(arguments, "frames=");
    return value > fallback ? value : fallback;
}

static void demo_bench_note_flip(const u64* arguments, int frame) {
    if (!demo_has_argument(arguments, "frame-times")) {
        return;
    }
    const u64 now = sceKernelGetProcessTime();
    out("demo: frame ");
    out_number((u64)frame);
    out(" flipped at ");
    out_number(now);
    out("\n");
}
