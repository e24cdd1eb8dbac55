/* The demo guest's thread steps: eight threads wait on an event flag, run a
 * once block, keep a value under a thread key, increment a counter under a
 * mutex, hand over through a condition variable and a semaphore, sleep, and
 * are joined; the key's destructor runs for each. Included by demo.c; uses
 * its out() and check(). */
struct demo_timespec {
    long long seconds;
    long long nanoseconds;
};

extern int scePthreadCreate(void** thread, void* const* attr, void* (*entry)(void*), void* argument,
                            const char* name);
extern int scePthreadJoin(void* thread, void** value);
extern int scePthreadMutexInit(u64* mutex, void* const* attr, const char* name);
extern int scePthreadMutexLock(u64* mutex);
extern int scePthreadMutexUnlock(u64* mutex);
extern int scePthreadMutexDestroy(u64* mutex);
extern int scePthreadCondWait(u64* cond, u64* mutex);
extern int scePthreadCondSignal(u64* cond);
extern int scePthreadCondDestroy(u64* cond);
extern int sceKernelCreateSema(unsigned* id, const char* name, unsigned attr, int initial,
                               int maximum, void* options);
extern int sceKernelWaitSema(unsigned id, int units, unsigned* timeout);
extern int sceKernelSignalSema(unsigned id, int units);
extern int sceKernelDeleteSema(unsigned id);
extern int sceKernelCreateEventFlag(u64* id, const char* name, unsigned attr, u64 pattern,
                                    void* options);
extern int sceKernelWaitEventFlag(u64 id, u64 bits, unsigned mode, u64* result, unsigned* timeout);
extern int sceKernelSetEventFlag(u64 id, u64 bits);
extern int sceKernelDeleteEventFlag(u64 id);
extern int scePthreadKeyCreate(unsigned* key, void (*destructor)(void*));
extern int scePthreadSetspecific(unsigned key, void* value);
extern void* scePthreadGetspecific(unsigned key);
extern int scePthreadOnce(int* once, void (*routine)(void));
extern int sceKernelUsleep(unsigned microseconds);
extern int sceKernelClockGettime(int id, struct demo_timespec* time);
extern unsigned long long sceKernelGetProcessTime(void);

#define DEMO_THREADS 8
#define DEMO_ROUNDS 1000

static u64 demo_mutex;
/* No init call is made for it: the first wait or signal meets the zero of static storage. */
static u64 demo_cond;
static unsigned demo_sema;
static u64 demo_flag;
static unsigned demo_key;
static int demo_once;
static int demo_once_runs;
static int demo_destructor_runs;
/* A plain long without atomics: the workers change it only while holding demo_mutex, and the final
   check expects 8 * 1000 = 8000. */
static long demo_counter;
/* The condition that goes with demo_cond; it is read and changed under demo_mutex. */
static int demo_handed;

static void demo_once_routine(void) {
    /* Atomic, so that if the block wrongly ran on several threads at once, each run would still be
       counted. */
    __atomic_add_fetch(&demo_once_runs, 1, __ATOMIC_SEQ_CST);
}

static void demo_key_destructor(void* value) {
    (void)value;
    /* Threads may end at the same moment and hold no mutex here, so the count has to be atomic. */
    __atomic_add_fetch(&demo_destructor_runs, 1, __ATOMIC_SEQ_CST);
}

/* Gathers its checks in ok and returns index + 1, or 0 after a failure. The added 1 keeps the
   success of thread 0 apart from a failure. */
static void* demo_worker(void* argument) {
    const long index = (long)argument;
    int ok = scePthreadOnce(&demo_once, demo_once_routine) == 0;
    /* The added 100 keeps the value of thread 0 from being null, since key destructors are not run
       for null values. The eight threads store 100 to 107. */
    ok &= scePthreadSetspecific(demo_key, (void*)(index + 100)) == 0;
    u64 seen = 0;
    /* Holds every worker here until threads_steps sets bit 1, so that the counter loops start
       close together and compete for the mutex. */
    ok &= sceKernelWaitEventFlag(demo_flag, 1, 0x01, &seen, 0) == 0 && (seen & 1);
    for (int i = 0; i < DEMO_ROUNDS; ++i) {
        /* The &= does not short-circuit, so each lock is followed by its unlock even after an
           earlier check failed. */
        ok &= scePthreadMutexLock(&demo_mutex) == 0;
        ++demo_counter;
        ok &= scePthreadMutexUnlock(&demo_mutex) == 0;
    }
    ok &= sceKernelUsleep(1000) == 0;
    /* The count changes under the same mutex that the waiter holds while testing it, so a signal
       cannot fall between its test and its wait. One waiter exists, so waking a single thread is
       enough. */
    scePthreadMutexLock(&demo_mutex);
    ++demo_handed;
    scePthreadCondSignal(&demo_cond);
    scePthreadMutexUnlock(&demo_mutex);
    ok &= sceKernelSignalSema(demo_sema, 1) == 0;
    /* Read back after the other threads had time to store their own values under the same key,
       which shows that the value is kept per thread. */
    ok &= scePthreadGetspecific(demo_key) == (void*)(index + 100);
    return ok ? (void*)(index + 1) : 0;
}

static long long demo_ns(const struct demo_timespec* t) {
    return t->seconds * 1000000000ll + t->nanoseconds;
}

static void threads_steps(void) {
    const int mutex_made =
        check(scePthreadMutexInit(&demo_mutex, 0, "demo") == 0, "guest mutex created");
    /* Starts with no units and has room for one from each worker, so all eight signals fit before
       anything is collected. */
    check(sceKernelCreateSema(&demo_sema, "demo", 0, 0, DEMO_THREADS, 0) == 0, "semaphore created");
    check(sceKernelCreateEventFlag(&demo_flag, "demo", 0, 0, 0) == 0, "event flag created");
    check(scePthreadKeyCreate(&demo_key, demo_key_destructor) == 0, "thread key created");

    void* threads[DEMO_THREADS];
    int created = 1;
    for (long i = 0; i < DEMO_THREADS; ++i) {
        created &= scePthreadCreate(&threads[i], 0, demo_worker, (void*)i, "demo_worker") == 0;
    }
    check(created, "eight guest threads created");

    struct demo_timespec before, after;
    const unsigned long long process_before = sceKernelGetProcessTime();
    sceKernelClockGettime(4, &before);
    sceKernelUsleep(2000);
    sceKernelClockGettime(4, &after);
    /* 2000 microseconds are 2000000 nanoseconds; the process time below is in microseconds and is
       therefore compared with 2000. */
    check(demo_ns(&after) - demo_ns(&before) >= 2000000,
          "a 2 ms sleep shows on the monotonic clock");
    check(sceKernelGetProcessTime() >= process_before + 2000, "process time advanced");

    /* In the deliberate failure the set call gets id 0, so the workers stay blocked and released
       must be 0 to skip the unlimited waits below. */
    const u64 release_flag =
        demo_fails_on_purpose("fail_step=threads", "the threads' event flag is set on no flag")
            ? 0
            : demo_flag;
    const int released =
        check(sceKernelSetEventFlag(release_flag, 1) == 0, "event flag set releases the threads");
    /* The hand-overs, the semaphore and the joins wait (without a time
     * limit) on every thread running to its end under the mutex: only
     * when all of them were made, released and can take the mutex. */
    const int waited = mutex_made && created && released;
    int waits_ok = 1;
    if (waited) {
        scePthreadMutexLock(&demo_mutex);
        /* The count is tested before each wait: workers may have handed over before the mutex was
           taken, and a wakeup can be spurious or come before the last hand-over. A failed wait
           ends the loop. */
        while (waits_ok && demo_handed < DEMO_THREADS) {
            waits_ok &= scePthreadCondWait(&demo_cond, &demo_mutex) == 0;
        }
        scePthreadMutexUnlock(&demo_mutex);
    }
    check_after(waited, waits_ok, "every thread handed over through the condition variable");
    const int handed = waited && waits_ok;
    /* The arguments are evaluated before check_after is entered, so the leading handed is what
       prevents an endless wait. One call takes all eight units. */
    check_after(handed, handed && sceKernelWaitSema(demo_sema, DEMO_THREADS, 0) == 0,
                "semaphore collected one unit per thread");

    /* Starts from handed, so a skipped join loop also counts as not joined and the objects are
       kept. */
    int joined = handed;
    for (long i = 0; i < DEMO_THREADS && handed; ++i) {
        void* value = 0;
        joined &= scePthreadJoin(threads[i], &value) == 0 && value == (void*)(i + 1);
    }
    check_after(handed, joined, "threads joined, each with its own checks passed");
    check(demo_counter == DEMO_THREADS * DEMO_ROUNDS, "counter incremented under the mutex");
    check(demo_once_runs == 1, "once block ran once");
    /* Destructors run as a thread ends, before its join returns, so the count is complete only
       after the joins. */
    check(demo_destructor_runs == DEMO_THREADS, "key destructor ran on every thread");

    /* Threads not joined may still use the objects (or wait on the flag):
     * they stay until the program ends. */
    if (!joined) {
        out("demo: the thread objects stay: threads not joined may still use them\n");
        return;
    }
    check(sceKernelDeleteEventFlag(demo_flag) == 0 && sceKernelDeleteSema(demo_sema) == 0 &&
              scePthreadCondDestroy(&demo_cond) == 0 && scePthreadMutexDestroy(&demo_mutex) == 0,
          "thread objects released");
}
