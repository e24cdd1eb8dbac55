/* The guest of bench/first_frames_bench: one draw a frame into a 256 x 256
 * linear target in direct memory, flipped each frame, as a small game's
 * first minute looks. With the guest argument "gpu" it draws and flips 60
 * frames, waiting up to 5 s for each flip event, and prints one line a
 * frame:
 *   first_frames: frame <i> submit <us> flip <us>
 * (process times of the submission and of the flip event's arrival; a flip
 * that did not come within the deadline: the time it was given up, and
 * " late"). Without
 * it (the GPU side is off: the graphics imports would stop the program) it
 * only sets up the same memory and programs. Either way it ends with "first_frames: done" and exit(0). The
 * triangle's shaders are the demo's (demo/vs_triangle.s, demo/ps_triangle.s). */
#include "demo/guest_common.h"
extern unsigned long long sceKernelGetProcessTime(void);

extern int sceKernelCreateEqueue(u64* queue, const char* name);
extern int sceKernelWaitEqueue(u64 queue, struct demo_kevent* events, int capacity, int* count,
                               unsigned* timeout_us);

extern int sceVideoOutOpen(int user, int bus_type, int index, const void* parameters);
extern void sceVideoOutSetBufferAttribute(struct demo_buffer_attribute* attribute,
                                          unsigned pixel_format, unsigned tiling_mode,
                                          unsigned aspect_ratio, unsigned width, unsigned height,
                                          unsigned pitch_in_pixel);
extern int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int count,
                                      const struct demo_buffer_attribute* attribute);
extern int sceVideoOutAddFlipEvent(u64 queue, int handle, void* udata);
extern int sceVideoOutGetEventData(const struct demo_kevent* event, long long* data);

extern int sceGnmSubmitAndFlipCommandBuffers(unsigned count, unsigned* const* dcb_addrs,
                                             const unsigned* dcb_sizes, void* const* ccb_addrs,
                                             const unsigned* ccb_sizes, unsigned port,
                                             unsigned buffer_index, unsigned flip_mode,
                                             long long flip_arg);
extern int sceGnmSubmitDone(void);
extern int sceGnmDrawIndexAuto(unsigned* cmdbuf, unsigned size, unsigned index_count,
                               unsigned flags);

#include "demo_ps_triangle.h"
#include "demo_vs_triangle.h"

#define FRAMES 60
#define SIDE 256
#define FLIP_TIMEOUT_US 5000000u
#define PROT_RW 0x33
/* One page of shader code, then two display buffers. */
#define CODE_BYTES 0x4000ull
#define BUFFER_BYTES ((u64)SIDE * SIDE * 4)
#define MEMORY_BYTES (CODE_BYTES + 2 * BUFFER_BYTES)
/* Word offsets of the programs in the code page (256-byte aligned). */
#define VS_AT 0
#define PS_AT 256

static unsigned dcb[512];
static int flip_tag;

/* A program behind its "OrbShdr" trailer; the hash (FNV-1a of the words)
 * names it in the shader caches. */
static void place_program(volatile unsigned* code, const unsigned* program, unsigned count) {
    unsigned hash = 2166136261u;
    for (unsigned i = 0; i < count; ++i) {
        code[i] = program[i];
        hash = (hash ^ program[i]) * 16777619u;
    }
    volatile unsigned char* trailer = (volatile unsigned char*)(code + count);
    const char signature[8] = {'O', 'r', 'b', 'S', 'h', 'd', 'r', 0};
    for (int i = 0; i < 8; ++i) {
        trailer[i] = (unsigned char)signature[i];
    }
    volatile unsigned* words = (volatile unsigned*)(trailer + 8);
    words[0] = (count * 4) << 8;
    words[1] = 0;
    words[2] = hash;
    words[3] = 0;
}

/* Both programs, the target as a linear 8_8_8_8 colour target, a viewport
 * and scissors of the whole target, one colour parameter and a three-vertex
 * draw, then the 64-dword flip request the driver patches. Returns bytes. */
static unsigned build_frame(const volatile unsigned* code, void* target) {
    unsigned* p = dcb;
    const u64 programs[2][2] = {{0x2C08u, (u64)&code[PS_AT]}, {0x2C48u, (u64)&code[VS_AT]}};
    for (int i = 0; i < 2; ++i) {
        const unsigned reg = (unsigned)programs[i][0];
        p = demo_sh_reg(p, reg, (unsigned)(programs[i][1] >> 8));
        p = demo_sh_reg(p, reg + 1, (unsigned)(programs[i][1] >> 40));
        p = demo_sh_reg(p, reg + 2, 7);       /* RSRC1: 32 VGPRs */
        p = demo_sh_reg(p, reg + 3, 16 << 1); /* RSRC2: 16 user SGPRs */
    }
    const u64 base = (u64)target;
    p = demo_context_reg(p, 0xA202, 0xCCu << 16 | 1u << 4);         /* CB_COLOR_CONTROL: copy */
    p = demo_context_reg(p, 0xA08E, 0xF);                           /* CB_TARGET_MASK */
    p = demo_context_reg(p, 0xA08F, 0xF);                           /* CB_SHADER_MASK */
    p = demo_context_reg(p, 0xA318, (unsigned)(base >> 8));         /* CB_COLOR0_BASE */
    p = demo_context_reg(p, 0xA319, SIDE / 8 - 1);                  /* PITCH */
    p = demo_context_reg(p, 0xA31A, SIDE * SIDE / 64 - 1);          /* SLICE */
    p = demo_context_reg(p, 0xA31B, 0);                             /* VIEW */
    p = demo_context_reg(p, 0xA31C, 10u << 2 | 1u << 7 | 1u << 11); /* 8_8_8_8 unorm, linear */
    p = demo_context_reg(p, 0xA1C5, 9);       /* SPI_SHADER_COL_FORMAT: 32_ABGR */
    p = demo_context_reg(p, 0xA1B3, 1u << 1); /* SPI_PS_INPUT_ENA */
    p = demo_context_reg(p, 0xA1B4, 1u << 1); /* SPI_PS_INPUT_ADDR */
    p = demo_context_reg(p, 0xA1B6, 1);       /* SPI_PS_IN_CONTROL: one input */
    p = demo_context_reg(p, 0xA191, 0);       /* SPI_PS_INPUT_CNTL_0 */
    for (unsigned i = 0; i < 4; ++i) {        /* x scale and offset, then y's */
        p = demo_context_reg(p, 0xA10F + i, demo_float_bits(SIDE / 2.0f));
    }
    p = demo_context_reg(p, 0xA10F + 4, demo_float_bits(0.5f)); /* z scale */
    p = demo_context_reg(p, 0xA10F + 5, demo_float_bits(0.5f)); /* z offset */
    p = demo_context_reg(p, 0xA206, 0x3F);                      /* PA_CL_VTE_CNTL */
    const unsigned br = SIDE << 16 | SIDE;
    p = demo_context_reg(p, 0xA00D, br);       /* screen scissor BR */
    p = demo_context_reg(p, 0xA081, 1u << 31); /* window TL, no offset */
    p = demo_context_reg(p, 0xA082, br);       /* window BR */
    p = demo_context_reg(p, 0xA091, br);       /* generic BR */
    p[0] = 0xC0017900u;                        /* SET_UCONFIG_REG */
    p[1] = 0xC242u - 0xC000u;                  /* VGT_PRIMITIVE_TYPE */
    p[2] = 4;                                  /* triangle list */
    p += 3;
    sceGnmDrawIndexAuto(p, 7, 3, 0);
    p += 7;
    for (int i = 0; i < 64; ++i) {
        p[i] = 0x80000000u;
    }
    p[0] = 0xC03E1000u; /* the flip request: a NOP naming a plain flip */
    p[1] = 0x68750777u;
    p += 64;
    return (unsigned)(p - dcb) * 4;
}

/* 1 when the flip event of arg came within the deadline; the late events
 * of earlier flips are passed over. */
static int wait_flip(u64 queue, long long arg) {
    const u64 deadline = sceKernelGetProcessTime() + FLIP_TIMEOUT_US;
    for (u64 now = sceKernelGetProcessTime(); now < deadline; now = sceKernelGetProcessTime()) {
        struct demo_kevent event;
        int count = 0;
        unsigned timeout_us = (unsigned)(deadline - now);
        long long data = -1;
        if (sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) != 0 || count != 1 ||
            sceVideoOutGetEventData(&event, &data) != 0 || event.udata != &flip_tag) {
            return 0;
        }
        if (data == arg) {
            return 1;
        }
    }
    return 0;
}

static void fail(const char* what) {
    out("first_frames: FAIL ");
    out(what);
    out("\n");
    exit(1);
}

static void run_frames(void* const buffers[2], const volatile unsigned* code) {
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    u64 flips = 0;
    if (handle < 0 || sceKernelCreateEqueue(&flips, "first frames") != 0 ||
        sceVideoOutAddFlipEvent(flips, handle, &flip_tag) != 0) {
        fail("no display port with a flip event");
    }
    struct demo_buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, SIDE, SIDE, SIDE);
    if (sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) != 0) {
        fail("display buffers not registered");
    }
    unsigned* dcbs[1] = {dcb};
    for (int i = 0; i < FRAMES; ++i) {
        const unsigned sizes[1] = {build_frame(code, buffers[i % 2])};
        const u64 submitted = sceKernelGetProcessTime();
        if (sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)handle,
                                              (unsigned)(i % 2), 1, i) != 0 ||
            sceGnmSubmitDone() != 0) {
            fail("submission refused");
        }
        const int flipped = wait_flip(flips, i);
        const u64 now = sceKernelGetProcessTime();
        out("first_frames: frame ");
        out_number((u64)i);
        out(" submit ");
        out_number(submitted);
        out(" flip ");
        out_number(now);
        out(flipped ? "\n" : " late\n");
    }
}

void _start(u64* arguments, void (*exit_callback)(void)) {
    (void)exit_callback;
    long offset = -1;
    void* memory = 0;
    if (sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), MEMORY_BYTES, 0, 3,
                                      &offset) != 0 ||
        sceKernelMapDirectMemory(&memory, MEMORY_BYTES, PROT_RW, 0, offset, 0) != 0) {
        fail("no direct memory");
    }
    volatile unsigned* code = (volatile unsigned*)memory;
    place_program(&code[VS_AT], demo_vs_triangle, sizeof(demo_vs_triangle) / 4);
    place_program(&code[PS_AT], demo_ps_triangle, sizeof(demo_ps_triangle) / 4);
    void* const buffers[2] = {(char*)memory + CODE_BYTES,
                              (char*)memory + CODE_BYTES + BUFFER_BYTES};
    if (demo_has_argument(arguments, "gpu")) {
        run_frames(buffers, code);
    }
    out("first_frames: done\n");
    exit(0);
}
