/* The built-in demo guest: a freestanding program that exercises the
 * loader's main road. Every library call goes through an import slot that
 * the loader fills; output uses the host's write system call directly, since
 * no file module is needed for it. */
#include "guest_common.h"

extern int atexit(void (*handler)(void));
extern int __cxa_atexit(void (*handler)(void*), void* argument, void* owner);
extern int __cxa_guard_acquire(u64* guard);
extern void __cxa_guard_release(u64* guard);
extern void* memcpy(void* destination, const void* source, size_t size);
extern void* memset(void* destination, int value, size_t size);
extern int memcmp(const void* a, const void* b, size_t size);
extern size_t strlen(const char* text);

extern unsigned long long sceKernelGetProcessTime(void);

static int failures;

/* Each verdict in one write: the host's threads print lines of their own
 * meanwhile, and one landing between the text and its newline split the
 * line a test looks for. A failure line may carry a note after the text; a
 * text past the buffer is cut short. */
static int check_noted(int ok, const char* what, const char* note) {
    char line[512];
    size_t n = 0;
    append_text(line, &n, sizeof(line) - 1, ok ? "demo: ok   " : "demo: FAIL ");
    append_text(line, &n, sizeof(line) - 1, what);
    if (!ok) {
        append_text(line, &n, sizeof(line) - 1, note);
    }
    line[n++] = '\n';
    write(1, line, n);
    failures += !ok;
    return ok;
}

static int check(int ok, const char* what) {
    return check_noted(ok, what, "");
}

/* A wait for an event is a check that the event comes, not a speed limit:
 * each covers a machine many times slower than a fast one (a sanitizer
 * build on two busy cores, where one frame with a new upscaler context took
 * over a minute), and the run's own time-out (a test's, a user's) is the
 * backstop. */
#define DEMO_WAIT_LIMIT_US 240000000u

/* How long the last wait took, for its failure line. */
static u64 demo_waited_us;

static u64 demo_elapsed_us(u64 start) {
    return sceKernelGetProcessTime() - start;
}

/* check() for what a wait decided: its failure line says how long the wait
 * took ("after waiting 240.0 s"). */
static int check_wait(int ok, const char* what) {
    char note[64];
    size_t n = 0;
    append_text(note, &n, sizeof(note) - 1, " (after waiting ");
    append_number(note, &n, sizeof(note) - 1, demo_waited_us / 1000000u);
    append_text(note, &n, sizeof(note) - 1, ".");
    append_number(note, &n, sizeof(note) - 1, demo_waited_us / 100000u % 10u);
    append_text(note, &n, sizeof(note) - 1, " s)");
    note[n] = 0;
    return check_noted(ok, what, note);
}

/* check() and check_wait() for a wait made only when the steps it follows
 * succeeded: after a failed one what it waits for cannot come, so the
 * check fails at once, saying that it was not waited for. */
static const char demo_not_waited[] = " (not waited for: a step before it failed)";

static int check_after(int steps_ok, int ok, const char* what) {
    return steps_ok ? check(ok, what) : check_noted(0, what, demo_not_waited);
}

static int check_wait_after(int steps_ok, int ok, const char* what) {
    return steps_ok ? check_wait(ok, what) : check_noted(0, what, demo_not_waited);
}

/* The guest's arguments, for the steps that read them. */
static const u64* demo_arguments;

/* The guest argument "fail_step=NAME" fails one step of the threads,
 * event-queue or video-out steps on purpose, so that the road after a
 * failed step runs: the step says so, then calls on nothing (no flag, no
 * queue, no port). */
static int demo_fails_on_purpose(const char* argument, const char* what) {
    if (!demo_has_argument(demo_arguments, argument)) {
        return 0;
    }
    out("demo: ");
    out(what);
    out(" on purpose (");
    out(argument);
    out(")\n");
    return 1;
}

/* Runs before the entry: the loader calls image offset 0x20. */
static volatile int initializer_ran;
void image_init(void) {
    initializer_ran = 1;
}

static void atexit_handler(void) {
    out("demo: atexit handler ran\n");
}

static int cxa_argument = 42;
static char owner_token;
static void cxa_handler(void* argument) {
    out("demo: __cxa_atexit handler ran with argument ");
    out_number((u64) * (int*)argument);
    out("\n");
}

static u64 guard;
static int constructed;
static int* lazy_value(void) {
    static int value;
    if (__cxa_guard_acquire(&guard)) {
        value = 1234;
        ++constructed;
        __cxa_guard_release(&guard);
    }
    return &value;
}

#include "fs_steps.c"
#include "memory_steps.c"
#include "threads_steps.c"
#include "audio_pad_steps.c"
#include "services_steps.c"
#include "equeue_steps.c"
#include "videoout_steps.c"
#include "hold_steps.c"
#include "bench_steps.c"
#include "gnm_steps.c"
#include "media_steps.c"

void _start(u64* arguments, void (*exit_callback)(void)) {
    (void)exit_callback;
    demo_arguments = arguments;
    out("demo: started with ");
    out_number(arguments[0]);
    out(" argument(s); argv[0] = ");
    out((const char*)arguments[1]);
    out("\n");
    check(initializer_ran == 1, "initializer at image offset 0x20 ran before the entry");
    check(arguments[1 + arguments[0]] == 0, "argument vector ends with a null pointer");

    check(atexit(atexit_handler) == 0, "atexit registers a handler");
    check(__cxa_atexit(cxa_handler, &cxa_argument, &owner_token) == 0,
          "__cxa_atexit registers a handler with an argument");

    int* first = lazy_value();
    int* second = lazy_value();
    check(first == second && *first == 1234 && constructed == 1,
          "static guard constructs once (__cxa_guard_acquire/release)");

    char source[32];
    char copy[32];
    memset(source, 'x', sizeof(source));
    check(source[0] == 'x' && source[31] == 'x', "memset fills the buffer");
    memcpy(copy, source, sizeof(source));
    check(memcmp(copy, source, sizeof(source)) == 0, "memcpy copies and memcmp compares equal");
    copy[5] = 'y';
    check(memcmp(copy, source, sizeof(source)) > 0, "memcmp orders differing buffers");
    check(strlen("tarvex") == 6, "strlen counts the characters");

    demo_file_steps();
    memory_steps();
    threads_steps();
    audio_steps();
    pad_steps();
    service_steps();
    equeue_steps();
    videoout_steps(arguments);
    gnm_steps(arguments);
    media_steps();

    out(failures == 0 ? "demo: all checks passed; exit(0)\n" : "demo: checks failed; exit(1)\n");
    exit(failures == 0 ? 0 : 1);
}
