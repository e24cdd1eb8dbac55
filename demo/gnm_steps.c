/* The demo guest's graphics driver steps: builds one command buffer (the
 * driver's marker builders around a WRITE_DATA of two values, a DMA fill, a
 * DMA copy, a compute dispatch of the demo's own shader, an end-of-shader
 * data write and an end-of-pipe event), ends it
 * with a flip request for display buffer 0, and submits it with the flip.
 * The command processor runs it: the values, filled and copied words land,
 * the end-of-pipe event reaches the guest's event queue, the flip completes
 * with its event and the frame's lock is released. Included by demo.c after
 * the video-out steps; uses their declarations. Runs with the GPU side only
 * (guest argument "videoout"). */
extern int sceGnmSubmitAndFlipCommandBuffers(unsigned count, unsigned* const* dcb_addrs,
                                             const unsigned* dcb_sizes, void* const* ccb_addrs,
                                             const unsigned* ccb_sizes, unsigned port,
                                             unsigned buffer_index, unsigned flip_mode,
                                             long long flip_arg);
extern int sceGnmSubmitDone(void);
extern int sceGnmAreSubmitsAllowed(void);
extern int sceGnmInsertPushMarker(unsigned* cmdbuf, unsigned size, const char* name);
extern int sceGnmInsertPopMarker(unsigned* cmdbuf, unsigned size);
extern int sceGnmAddEqEvent(u64 queue, u64 id, void* udata);
extern int sceGnmSetCsShader(unsigned* cmdbuf, unsigned size, const unsigned* cs_regs);
extern int sceGnmDispatchDirect(unsigned* cmdbuf, unsigned size, unsigned groups_x,
                                unsigned groups_y, unsigned groups_z, unsigned flags);

#include "demo_cs_fill.h"
extern int sceGnmDeleteEqEvent(u64 queue, u64 id);

#define GNM_EOP_INTERRUPT 64
#define GNM_FLIP_ARG 500
/* Where the DMA and end-of-shader writes land, in words of the GPU values. */
#define GNM_FILL_AT 16
#define GNM_COPY_AT 32
#define GNM_DMA_WORDS 16
#define GNM_EOS_AT 48
#define GNM_FILL_VALUE 0x5A5A5A5Au
#define GNM_EOS_VALUE 0xE05u
/* The compute shader's code (256-byte aligned) and output, in words. */
#define GNM_CS_CODE_AT 256
#define GNM_CS_OUT_AT 512
#define GNM_CS_GROUPS 2
#define GNM_CS_WORDS (64 * GNM_CS_GROUPS)

static unsigned demo_dcb[192];
/* GPU-visible memory, as a game's labels live in. */
static volatile unsigned* demo_gpu_values;
static int demo_eop_tag;

static unsigned* demo_write_data(unsigned* p, volatile unsigned* target, unsigned value) {
    const u64 address = (u64)target;
    p[0] = 0xC0033700u; /* WRITE_DATA, 5 dwords */
    p[1] = 0x500u;      /* to memory, confirmed */
    p[2] = (unsigned)address;
    p[3] = (unsigned)(address >> 32);
    p[4] = value;
    return p + 5;
}

/* DMA_DATA between guest memory (source select 0) or from the packet's
 * data word (source select 2) to guest memory. */
static unsigned* demo_dma(unsigned* p, unsigned source_select, u64 source,
                          volatile unsigned* target, unsigned bytes) {
    const u64 address = (u64)target;
    p[0] = 0xC0055000u; /* DMA_DATA, 7 dwords */
    p[1] = source_select << 29;
    p[2] = (unsigned)source;
    p[3] = (unsigned)(source >> 32);
    p[4] = (unsigned)address;
    p[5] = (unsigned)(address >> 32);
    p[6] = bytes;
    return p + 7;
}

/* An end-of-shader event that stores a data word. */
static unsigned* demo_eos_data(unsigned* p, volatile unsigned* target, unsigned value) {
    const u64 address = (u64)target;
    p[0] = 0xC0034800u; /* EVENT_WRITE_EOS, 5 dwords */
    p[1] = 0x052Fu;
    p[2] = (unsigned)address;
    p[3] = ((unsigned)(address >> 32) & 0xFFFFu) | 2u << 29;
    p[4] = value;
    return p + 5;
}

/* An end-of-pipe event that only raises the interrupt. */
static unsigned* demo_eop_event(unsigned* p) {
    p[0] = 0xC0044700u; /* EVENT_WRITE_EOP, 6 dwords */
    p[1] = 0x0504u;     /* cache flush and invalidate at end of pipe */
    p[2] = 0;
    p[3] = 1u << 24; /* interrupt, no data */
    p[4] = 0;
    p[5] = 0;
    return p + 6;
}

/* The shader's code behind its "OrbShdr" trailer, in GPU memory. */
static void demo_place_cs(void) {
    const unsigned count = sizeof(demo_cs_fill) / 4;
    volatile unsigned* code = &demo_gpu_values[GNM_CS_CODE_AT];
    for (unsigned i = 0; i < count; ++i) {
        code[i] = demo_cs_fill[i];
    }
    volatile unsigned char* trailer = (volatile unsigned char*)(code + count);
    const char signature[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
    for (int i = 0; i < 7; ++i) {
        trailer[i] = (unsigned char)signature[i];
    }
    trailer[7] = 0;
    volatile unsigned* words = (volatile unsigned*)(trailer + 8);
    words[0] = (count * 4) << 8; /* length in bytes, bits 8-31 */
    words[1] = 0;
    words[2] = 0xDE30C5u; /* program hash */
    words[3] = 0;
    for (int i = 0; i < GNM_CS_WORDS; ++i) {
        demo_gpu_values[GNM_CS_OUT_AT + i] = 0;
    }
}

/* The output's V# as user data, the program and a dispatch of two groups. */
static unsigned* demo_dispatch(unsigned* p) {
    const u64 out = (u64)&demo_gpu_values[GNM_CS_OUT_AT];
    p[0] = 0xC0087600u; /* SET_SH_REG, 9 dwords */
    p[1] = 0x240u;      /* COMPUTE_USER_DATA_0 */
    p[2] = (unsigned)out;
    p[3] = (unsigned)(out >> 32) & 0xFFFu;
    p[4] = GNM_CS_WORDS * 4;
    p[5] = (4u | 5u << 3 | 6u << 6 | 7u << 9) | 4u << 12 | 4u << 15; /* raw 32-bit words */
    for (int i = 6; i < 10; ++i) {
        p[i] = 0;
    }
    p += 10;
    const u64 code = (u64)&demo_gpu_values[GNM_CS_CODE_AT];
    /* Address, RSRC1, RSRC2 (16 user SGPRs, workgroup id x), 64 threads. */
    const unsigned regs[7] = {
        (unsigned)(code >> 8), (unsigned)(code >> 40), 0x002C0041u, 0xA0u, 64, 1, 1};
    check(sceGnmSetCsShader(p, 25, regs) == 0,
          "gnm: the compute shader builder writes its packets");
    p += 25;
    check(sceGnmDispatchDirect(p, 9, GNM_CS_GROUPS, 1, 1, 0) == 0,
          "gnm: the dispatch builder writes its packets");
    return p + 9;
}

static unsigned demo_build_frame(void) {
    unsigned* p = demo_dcb;
    check(sceGnmInsertPushMarker(p, 6, "abc") == 0, "gnm: the marker builder writes its packet");
    p += 6;
    p = demo_write_data(p, &demo_gpu_values[0], 0xC0FFEE);
    p = demo_write_data(p, &demo_gpu_values[1], 0xBEEF);
    p = demo_dma(p, 2, GNM_FILL_VALUE, &demo_gpu_values[GNM_FILL_AT], GNM_DMA_WORDS * 4);
    p = demo_dma(p, 0, (u64)&demo_gpu_values[GNM_FILL_AT], &demo_gpu_values[GNM_COPY_AT],
                 GNM_DMA_WORDS * 4);
    p = demo_dispatch(p);
    p = demo_eos_data(p, &demo_gpu_values[GNM_EOS_AT], GNM_EOS_VALUE);
    p = demo_eop_event(p);
    check(sceGnmInsertPopMarker(p, 6) == 0, "gnm: the closing marker builder writes its packet");
    p += 6;
    /* The flip request: a 64-dword NOP naming a plain flip. */
    for (int i = 0; i < 64; ++i) {
        p[i] = 0x80000000u;
    }
    p[0] = 0xC03E1000u;
    p[1] = 0x68750777u;
    p += 64;
    return (unsigned)(p - demo_dcb) * 4;
}

static int demo_wait_eop(u64 queue) {
    struct demo_kevent event;
    int count = 0;
    unsigned timeout_us = 2000000;
    return sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) == 0 && count == 1 &&
           event.ident == GNM_EOP_INTERRUPT && event.udata == &demo_eop_tag;
}

static void gnm_steps(const u64* arguments) {
    if (!demo_has_argument(arguments, "videoout")) {
        out("demo: skip graphics driver steps: no guest argument \"videoout\"\n");
        return;
    }
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    u64 flips = 0;
    u64 eops = 0;
    check(handle == 1 && sceKernelCreateEqueue(&flips, "demo gnm flips") == 0 &&
              sceVideoOutAddFlipEvent(flips, handle, &demo_flip_tag) == 0,
          "gnm: a display port with a flip event");
    check(sceKernelCreateEqueue(&eops, "demo gnm eop") == 0 &&
              sceGnmAddEqEvent(eops, GNM_EOP_INTERRUPT, &demo_eop_tag) == 0,
          "gnm: an end-of-pipe event on a kernel event queue");
    struct demo_buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, DEMO_BUFFER_SIDE, DEMO_BUFFER_SIDE,
                                  DEMO_BUFFER_SIDE);
    void* buffers[2] = {demo_pixels[0], demo_pixels[1]};
    check(sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) == 0,
          "gnm: two display buffers registered");

    long offset = -1;
    void* gpu_memory = 0;
    check(sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), DEMO_PAGE, 0, 3,
                                        &offset) == 0 &&
              sceKernelMapDirectMemory(&gpu_memory, DEMO_PAGE, DEMO_PROT_RW, 0, offset, 0) == 0,
          "gnm: direct memory for the values the GPU writes");
    demo_gpu_values = (volatile unsigned*)gpu_memory;
    demo_place_cs();

    unsigned* dcbs[1] = {demo_dcb};
    const unsigned sizes[1] = {demo_build_frame()};
    check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)handle, 0, 1,
                                            GNM_FLIP_ARG) == 0,
          "gnm: the command buffer is submitted with its flip");
    check(sceGnmSubmitDone() == 0, "gnm: the frame ends");
    check(demo_wait_eop(eops), "gnm: the end-of-pipe event reaches the event queue");
    check(demo_wait_flip(flips, GNM_FLIP_ARG), "gnm: the flip event carries the flip argument");
    check(demo_gpu_values[0] == 0xC0FFEE && demo_gpu_values[1] == 0xBEEF,
          "gnm: the command processor wrote both values");
    int filled = 1;
    int copied = 1;
    for (int i = 0; i < GNM_DMA_WORDS; ++i) {
        filled = filled && demo_gpu_values[GNM_FILL_AT + i] == GNM_FILL_VALUE;
        copied = copied && demo_gpu_values[GNM_COPY_AT + i] == GNM_FILL_VALUE;
    }
    check(filled, "gnm: a DMA fill wrote its value into every word");
    check(copied, "gnm: a DMA copy carried the filled words");
    int computed = 1;
    for (int i = 0; i < GNM_CS_WORDS; ++i) {
        computed = computed && demo_gpu_values[GNM_CS_OUT_AT + i] == (unsigned)i * 3u + 7u;
    }
    check(computed, "gnm: the compute shader wrote gid * 3 + 7 into every word");
    check(demo_gpu_values[GNM_EOS_AT] == GNM_EOS_VALUE,
          "gnm: the end-of-shader event stored its data word");
    int waits = 0;
    while (sceGnmAreSubmitsAllowed() != 1 && waits++ < 100) {
        sceVideoOutWaitVblank(handle);
    }
    check(sceGnmAreSubmitsAllowed() == 1, "gnm: the idle GPU releases the frame's lock");
    struct demo_flip_status status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0 && status.count == 1 &&
              status.current_buffer == 0 && status.flip_arg == GNM_FLIP_ARG,
          "gnm: flip status counts the flip of buffer 0");
    sceGnmDeleteEqEvent(eops, GNM_EOP_INTERRUPT);
    sceKernelMunmap(gpu_memory, DEMO_PAGE);
    sceKernelReleaseDirectMemory(offset, DEMO_PAGE);
    sceVideoOutClose(handle);
    sceKernelDeleteEqueue(flips);
    sceKernelDeleteEqueue(eops);
}
