/* With the guest argument "hold" the demo keeps its window up, while its
 * display port is still open, until the run's window check has seen the
 * drawn frame on the screen: it opens /hold/release, a named pipe the check
 * opens for writing when the demo gets here, and reads it to its end, which
 * comes when the check closes it. A demo that failed a check does not hold:
 * the frame it would show may never have been drawn, and the check would
 * wait its whole time for it. Included by demo.c after the video-out steps;
 * the graphics driver steps call it. */

static void demo_hold_window(const u64* arguments) {
    if (!demo_has_argument(arguments, "hold")) {
        return;
    }
    if (failures != 0) {
        out("demo: not holding the window: a check failed\n");
        return;
    }
    out("demo: holding the window for the window check\n");
    const int fd = open("/hold/release", 0, 0);
    char byte;
    while (fd >= 0 && read(fd, &byte, 1) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
    check(fd >= 0, "the window was held until the window check released it");
}

/* The overlay shows a notice (the trophy the services steps unlocked, on a
 * user folder that had not seen it) for six seconds of presented frames, and
 * a held window keeps the last frame presented: with "hold", the last frame
 * is drawn once any notice is over, so that the window shows the frame
 * alone. */
static void demo_let_notices_end(const u64* arguments) {
    if (!demo_has_argument(arguments, "hold")) {
        return;
    }
    out("demo: the last frame waits 7 seconds, until the overlay's notices are over\n");
    check(sceKernelUsleep(7000000) == 0, "the wait for the overlay's notices ended");
}
