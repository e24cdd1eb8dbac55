/* The demo guest's video-out steps: opens the display port, registers two
 * buffers, and flips between them ten times. Each flip's event is waited on
 * from a kernel event queue and its argument checked; at the end the flip
 * count, the current buffer and the labels are checked. The labels stand in
 * for the GPU work: the demo marks a buffer finished (1) before flipping it,
 * and the driver frees (0) the buffer that a flip replaces. Included by demo.c
 * after the event-queue steps; uses their declarations.
 *
 * Video output belongs to the GPU side, which --cpu-only leaves out (its
 * imports then stop the program when called), so the steps run only when the
 * guest is given the argument "videoout"; scripts/run-demo.sh passes it
 * unless it runs with --cpu-only. */
struct demo_flip_status {
    u64 count;
    u64 process_time;
    u64 tsc;
    long long flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    int gc_queue_num;
    int flip_pending_num;
    int current_buffer;
    unsigned reserved1;
};

extern int sceVideoOutOpen(int user, int bus_type, int index, const void* parameters);
extern int sceVideoOutClose(int handle);
extern void sceVideoOutSetBufferAttribute(struct demo_buffer_attribute* attribute,
                                          unsigned pixel_format, unsigned tiling_mode,
                                          unsigned aspect_ratio, unsigned width, unsigned height,
                                          unsigned pitch_in_pixel);
extern int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int count,
                                      const struct demo_buffer_attribute* attribute);
extern int sceVideoOutGetBufferLabelAddress(int handle, u64* address);
extern int sceVideoOutAddFlipEvent(u64 queue, int handle, void* udata);
extern int sceVideoOutSubmitFlip(int handle, int index, int mode, long long arg);
extern int sceVideoOutGetFlipStatus(int handle, struct demo_flip_status* status);
extern int sceVideoOutWaitVblank(int handle);
extern int sceVideoOutGetEventId(const struct demo_kevent* event);
extern int sceVideoOutGetEventData(const struct demo_kevent* event, long long* data);

#define DEMO_BUFFER_SIDE 64
#define DEMO_FLIPS 10

/* Display buffers start on a 256-byte boundary, as the GPU's surfaces do. */
static unsigned demo_pixels[2][DEMO_BUFFER_SIDE * DEMO_BUFFER_SIDE] __attribute__((aligned(256)));
static int demo_flip_tag;

/* Waits for the flip event of flip arg, up to limit_us; 1 when it came with
 * that argument. A frame of the graphics steps goes through the upscaler
 * and the presenter's sharpening, which a software GPU on a busy machine
 * takes seconds for, and a sanitizer build many times that. */
static int demo_wait_flip(u64 queue, long long arg, u64 limit_us) {
    struct demo_kevent event;
    int count = 0;
    unsigned timeout_us = (unsigned)limit_us;
    const u64 start = sceKernelGetProcessTime();
    const int waited = sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us);
    demo_waited_us = demo_elapsed_us(start);
    if (waited != 0 || count != 1) {
        return 0;
    }
    long long data = -1;
    return sceVideoOutGetEventId(&event) == 0 && sceVideoOutGetEventData(&event, &data) == 0 &&
           data == arg && event.udata == &demo_flip_tag;
}

static void videoout_steps(const u64* arguments) {
    if (!demo_has_argument(arguments, "videoout")) {
        out("demo: skip video out steps: no guest argument \"videoout\"\n");
        return;
    }
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    const int opened = check(handle == 1, "video out: the display port opens with handle 1");
    u64 queue = 0;
    const int flip_event = check(sceKernelCreateEqueue(&queue, "demo flips") == 0 &&
                                     sceVideoOutAddFlipEvent(queue, handle, &demo_flip_tag) == 0,
                                 "video out: a flip event on a kernel event queue");
    struct demo_buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, DEMO_BUFFER_SIDE, DEMO_BUFFER_SIDE,
                                  DEMO_BUFFER_SIDE);
    void* buffers[2] = {demo_pixels[0], demo_pixels[1]};
    const int registered = check(sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) == 0,
                                 "video out: two display buffers registered as group 0");
    u64 label_address = 0;
    const int label_port =
        demo_fails_on_purpose("fail_step=videoout", "the buffer labels are asked of no port")
            ? 0
            : handle;
    const int labelled = check(sceVideoOutGetBufferLabelAddress(label_port, &label_address) == 16 &&
                                   label_address != 0,
                               "video out: 16 buffer labels");
    volatile u64* labels = (volatile u64*)label_address;
    /* Flips are made and waited for only on an open port with its flip
     * event, buffers and labels. */
    const int ready = opened && flip_event && registered && labelled;

    int events_ok = 1;
    int frees_ok = 1;
    u64 free_waited_us = 0;
    u64 flip_waited_us = 0;
    for (int i = 0; i < DEMO_FLIPS && ready && events_ok && frees_ok; ++i) {
        /* As a game does: draw into a buffer only once the driver has freed
         * it (label 0), then mark the frame finished (1) and flip it. */
        const u64 start = sceKernelGetProcessTime();
        while (labels[i % 2] != 0 && demo_elapsed_us(start) < DEMO_WAIT_LIMIT_US) {
            sceVideoOutWaitVblank(handle);
        }
        free_waited_us = demo_elapsed_us(start);
        frees_ok = labels[i % 2] == 0;
        labels[i % 2] = 1;
        events_ok = frees_ok && sceVideoOutSubmitFlip(handle, i % 2, 1, 100 + i) == 0 &&
                    demo_wait_flip(queue, 100 + i, DEMO_WAIT_LIMIT_US);
        flip_waited_us = demo_waited_us;
    }
    demo_waited_us = flip_waited_us;
    check_wait_after(ready, events_ok,
                     "video out: ten flips, each flip event carries its argument");
    demo_waited_us = free_waited_us;
    check_wait_after(ready, frees_ok,
                     "video out: each buffer is freed (label 0) before it is drawn again");
    /* The driver frees the replaced buffer just after raising the flip event;
     * by the next vblank it has. */
    check(sceVideoOutWaitVblank(handle) == 0, "video out: waits for the next vblank");
    struct demo_flip_status status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0 && status.count == DEMO_FLIPS &&
              status.current_buffer == 1 && status.flip_arg == 100 + DEMO_FLIPS - 1 &&
              status.flip_pending_num == 0,
          "video out: flip status counts ten flips, buffer 1 shown, none pending");
    check(labels != 0 && labels[0] == 0 && labels[1] == 1,
          "video out: the replaced buffer's label is free again, the shown one's is not");
    check(sceVideoOutSubmitFlip(handle, 16, 1, 0) == (int)0x8029000A,
          "video out: a flip of buffer 16 is refused");
    sceVideoOutClose(handle);
    sceKernelDeleteEqueue(queue);
}
