// Preloaded into tarvex-probe by scripts/run-sanitized.sh: takes the lower
// part of the console's address range on the host before the program
// starts, as any host library or mapping can take it, so that the program
// places the game's memory above it. Other programs of the run (the
// virtual display, the frame check) are left as they are.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

static const unsigned long long kTakenStart = 0x1000000000ull;
static const unsigned long long kTakenEnd = 0x4100000000ull;

__attribute__((constructor)) static void TakeLowRange(void) {
    if (strcmp(program_invocation_short_name, "tarvex-probe") != 0) {
        return;
    }
    void* const want = (void*)kTakenStart;
    void* const got =
        mmap(want, kTakenEnd - kTakenStart, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
        fprintf(stderr, "take_low_range: %#llx-%#llx could not be taken (%s)\n", kTakenStart,
                kTakenEnd, got == MAP_FAILED ? strerror(errno) : "placed elsewhere");
        if (got != MAP_FAILED) {
            munmap(got, kTakenEnd - kTakenStart);
        }
        return;
    }
    fprintf(stderr, "take_low_range: %#llx-%#llx taken before start\n", kTakenStart, kTakenEnd);
}
