/* What the demo guest and other small guests of ours (the first-frames
 * benchmark's) share: output through the write call, direct memory, the
 * event and display-buffer records, the guest-argument test and the
 * register-write packets of a command buffer. Freestanding C, included once
 * into a guest's one translation unit. */
#ifndef DEMO_GUEST_COMMON_H
#define DEMO_GUEST_COMMON_H

typedef unsigned long size_t;
typedef unsigned long long u64;

extern long write(int fd, const void* buffer, size_t size);
extern void exit(int status) __attribute__((noreturn));
extern unsigned long long sceKernelGetDirectMemorySize(void);
extern int sceKernelAllocateDirectMemory(long search_start, long search_end,
                                         unsigned long long length, unsigned long long alignment,
                                         int memory_type, long* offset);
extern int sceKernelMapDirectMemory(void** address, unsigned long long length, int protection,
                                    int flags, long offset, unsigned long long alignment);

/* A kernel event queue's record and a display buffer's attributes. */
struct demo_kevent {
    u64 ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    u64 data;
    void* udata;
};

struct demo_buffer_attribute {
    unsigned pixel_format;
    unsigned tiling_mode;
    unsigned aspect_ratio;
    unsigned width;
    unsigned height;
    unsigned pitch_in_pixel;
    unsigned option;
    unsigned reserved0;
    u64 reserved1;
};

/* Lines go to descriptor 1 through the runtime's file module. */
static void out(const char* text) {
    size_t n = 0;
    while (text[n]) {
        ++n;
    }
    write(1, text, n);
}

/* Text and decimal numbers appended to a line of `capacity` characters. */
static void append_text(char* line, size_t* n, size_t capacity, const char* text) {
    for (; *text && *n < capacity; ++text) {
        line[(*n)++] = *text;
    }
}

static void append_number(char* line, size_t* n, size_t capacity, u64 value) {
    char digits[24];
    int i = 23;
    digits[i] = 0;
    do {
        digits[--i] = (char)('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    append_text(line, n, capacity, digits + i);
}

static void out_number(u64 value) {
    char text[24];
    size_t n = 0;
    append_number(text, &n, sizeof(text) - 1, value);
    text[n] = 0;
    out(text);
}

static int demo_has_argument(const u64* arguments, const char* wanted) {
    for (u64 i = 1; i <= arguments[0]; ++i) {
        const char* a = (const char*)arguments[i];
        size_t n = 0;
        while (a[n] && a[n] == wanted[n]) {
            ++n;
        }
        if (a[n] == 0 && wanted[n] == 0) {
            return 1;
        }
    }
    return 0;
}

/* The value of a guest argument "<prefix>N" (prefix with its '='), or -1
 * when there is none or it is no plain number. */
static int demo_number_argument(const u64* arguments, const char* prefix) {
    for (u64 i = 1; i <= arguments[0]; ++i) {
        const char* a = (const char*)arguments[i];
        size_t n = 0;
        while (prefix[n] && a[n] == prefix[n]) {
            ++n;
        }
        if (prefix[n] != 0) {
            continue;
        }
        int value = 0;
        const size_t first = n;
        for (; a[n] >= '0' && a[n] <= '9' && value < 100000; ++n) {
            value = value * 10 + (a[n] - '0');
        }
        return a[n] == 0 && n > first ? value : -1;
    }
    return -1;
}

static unsigned* demo_context_reg(unsigned* p, unsigned reg, unsigned value) {
    p[0] = 0xC0016900u; /* SET_CONTEXT_REG, 1 value */
    p[1] = reg - 0xA000u;
    p[2] = value;
    return p + 3;
}

static unsigned* demo_sh_reg(unsigned* p, unsigned reg, unsigned value) {
    p[0] = 0xC0017600u; /* SET_SH_REG, 1 value */
    p[1] = reg - 0x2C00u;
    p[2] = value;
    return p + 3;
}

static unsigned demo_float_bits(float value) {
    unsigned bits;
    __builtin_memcpy(&bits, &value, 4);
    return bits;
}

#endif
