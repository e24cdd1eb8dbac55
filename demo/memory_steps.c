/* The demo guest's memory steps: direct memory allocated, mapped twice and
 * read back through the second view, flexible memory written and read back,
 * a page protected and queried, a range queried, and everything released.
 * Included by demo.c; uses its out() and check(). */
extern int sceKernelMapFlexibleMemory(void** address, unsigned long long length, int protection,
                                      int flags);
extern int sceKernelMprotect(const void* address, unsigned long long length, int protection);
extern int sceKernelQueryMemoryProtection(void* address, void** start, void** end, int* protection);
extern int sceKernelVirtualQuery(const void* address, int flags, void* record, size_t record_size);
extern int sceKernelMunmap(void* address, unsigned long long length);
extern int sceKernelReleaseDirectMemory(long offset, unsigned long long length);
extern int sceKernelReleaseFlexibleMemory(void* address, unsigned long long length);

/* 16 KiB, so the four-page direct block below is 0x10000 bytes and the two-page flexible one
   0x8000. */
#define DEMO_PAGE 0x4000ull
#define DEMO_PROT_RW 0x33
#define DEMO_PROT_R 0x01

/* Filled by sceKernelVirtualQuery, which is told its size. The fields add up to 72 bytes with no
   padding between them, so a changed type or order shifts what the later checks read. */
struct demo_query_record {
    unsigned long long start, end, offset;
    unsigned protection;
    int memory_type;
    unsigned flags;
    char name[32];
    unsigned zero;
};

static void memory_steps(void) {
    const unsigned long long size = sceKernelGetDirectMemorySize();
    check(size >= (2048ull << 20), "direct memory size");

    /* Starts negative so that a call that reports success without storing an offset still fails
       the check. */
    long offset = -1;
    check(sceKernelAllocateDirectMemory(0, (long)size, 4 * DEMO_PAGE, 0, 3, &offset) == 0 &&
              offset >= 0,
          "direct memory allocated");
    void* first = 0;
    void* second = 0;
    check(sceKernelMapDirectMemory(&first, 4 * DEMO_PAGE, DEMO_PROT_RW, 0, offset, 0) == 0 && first,
          "direct memory mapped");
    /* Same offset as the first view, but the address has to differ: with one address for both, the
       read-back below would prove nothing about shared memory. */
    check(sceKernelMapDirectMemory(&second, 4 * DEMO_PAGE, DEMO_PROT_RW, 0, offset, 0) == 0 &&
              second && second != first,
          "direct memory mapped a second time");
    /* Volatile makes the compiler perform each store and load, rather than work out the result of
       the comparison itself. */
    volatile unsigned char* a = (volatile unsigned char*)first;
    volatile unsigned char* b = (volatile unsigned char*)second;
    /* One byte every 4096, each holding its step number: 16 writes with values 0 to 15, for
       example 5 at 0x5000. */
    for (unsigned long long i = 0; i < 4 * DEMO_PAGE; i += 4096) {
        a[i] = (unsigned char)(i >> 12);
    }
    int same = 1;
    for (unsigned long long i = 0; i < 4 * DEMO_PAGE; i += 4096) {
        same &= b[i] == (unsigned char)(i >> 12);
    }
    check(same, "direct memory read back through the second view");

    void* flexible = 0;
    check(sceKernelMapFlexibleMemory(&flexible, 2 * DEMO_PAGE, DEMO_PROT_RW, 0) == 0 && flexible,
          "flexible memory mapped");
    volatile unsigned char* f = (volatile unsigned char*)flexible;
    /* The first and the last byte (0x7FFF) show that both pages are usable. */
    f[0] = 0x5A;
    f[2 * DEMO_PAGE - 1] = 0xA5;
    check(f[0] == 0x5A && f[2 * DEMO_PAGE - 1] == 0xA5, "flexible memory written and read back");

    /* Only the first of the two pages changes, so the query that follows must end its range at
       0x4000 past the start, not at 0x8000. */
    check(sceKernelMprotect(flexible, DEMO_PAGE, DEMO_PROT_R) == 0, "flexible page protected");
    void* start = 0;
    void* end = 0;
    int protection = -1;
    check(sceKernelQueryMemoryProtection(flexible, &start, &end, &protection) == 0 &&
              start == flexible && (char*)end == (char*)flexible + DEMO_PAGE &&
              protection == DEMO_PROT_R,
          "protected page queried");
    check(f[0] == 0x5A, "protected page still readable");

    struct demo_query_record record;
    /* Done while the first view is still mapped; type 3 is the one passed at allocation. */
    check(sceKernelVirtualQuery(first, 0, &record, sizeof(record)) == 0 &&
              record.start == (unsigned long long)first &&
              record.offset == (unsigned long long)offset && record.memory_type == 3 &&
              record.name[0] == 'd',
          "direct range queried");

    check(sceKernelMunmap(second, 4 * DEMO_PAGE) == 0 && sceKernelMunmap(first, 4 * DEMO_PAGE) == 0,
          "direct views unmapped");
    check(sceKernelReleaseDirectMemory(offset, 4 * DEMO_PAGE) == 0, "direct memory released");
    check(sceKernelReleaseFlexibleMemory(flexible, 2 * DEMO_PAGE) == 0, "flexible memory released");
    /* The old address is only looked up here, not read through, and the query has to fail. */
    check(sceKernelVirtualQuery(first, 0, &record, sizeof(record)) != 0, "nothing left mapped");
}
