// Preloaded into tarvex-probe by scripts/run-sanitized.sh: takes the lower
// part of the console's address range on the host before the program
// starts, as any host library or mapping can take it, so that the program
// places the game's memory above it. Parts already in use (AddressSanitizer
// keeps its own shadow there) stay as they are; the free ones are mapped
// inaccessible. Other programs of the run (the virtual display, the frame
// check) are left alone.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

static const unsigned long long kTakenStart = 0x1000000000ull;
static const unsigned long long kTakenEnd = 0x4100000000ull;

// Maps [start, end) inaccessible; 0 on success, else errno.
static int Take(unsigned long long start, unsigned long long end) {
    void* const want = (void*)start;
    void* const got =
        mmap(want, end - start, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) {
        return 0;
    }
    if (got == MAP_FAILED) {
        return errno;
    }
    munmap(got, end - start); // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
    return EEXIST;
}

__attribute__((constructor)) static void TakeLowRange(void) {
    if (strcmp(program_invocation_short_name, "tarvex-probe") != 0) {
        return;
    }
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        fprintf(stderr, "take_low_range: /proc/self/maps unreadable (%s)\n", strerror(errno));
        return;
    }
    // The mappings come in address order: the gaps between them are free.
    unsigned long long cursor = kTakenStart;
    unsigned long long start = 0;
    unsigned long long end = 0;
    int failed = 0;
    char line[512];
    while (!failed && cursor < kTakenEnd && fgets(line, sizeof(line), maps) != NULL) {
        if (sscanf(line, "%llx-%llx", &start, &end) != 2 || end <= cursor) {
            continue;
        }
        if (start > cursor) {
            const unsigned long long stop = start < kTakenEnd ? start : kTakenEnd;
            failed = Take(cursor, stop);
        }
        cursor = end;
    }
    fclose(maps);
    if (!failed && cursor < kTakenEnd) {
        failed = Take(cursor, kTakenEnd);
    }
    if (failed) {
        fprintf(stderr, "take_low_range: %#llx-%#llx could not be taken (%s)\n", kTakenStart,
                kTakenEnd, strerror(failed));
        return;
    }
    fprintf(stderr, "take_low_range: %#llx-%#llx taken before start\n", kTakenStart, kTakenEnd);
}
