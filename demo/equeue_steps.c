/* The demo guest's event-queue steps: a queue with an edge user event and a
 * 20 ms timer; a thread triggers the user event while the main thread waits,
 * and the returned records are checked field by field; then a level user
 * event, which every wait returns until it is deleted. Included by demo.c after
 * the thread steps; uses their declarations, out() and check(). */
extern int sceKernelCreateEqueue(u64* queue, const char* name);
extern int sceKernelDeleteEqueue(u64 queue);
extern int sceKernelAddUserEvent(u64 queue, int id);
extern int sceKernelAddUserEventEdge(u64 queue, int id);
extern int sceKernelTriggerUserEvent(u64 queue, int id, void* udata);
extern int sceKernelDeleteUserEvent(u64 queue, int id);
extern int sceKernelAddTimerEvent(u64 queue, int id, unsigned period_us, void* udata);
extern int sceKernelDeleteTimerEvent(u64 queue, int id);
extern int sceKernelWaitEqueue(u64 queue, struct demo_kevent* events, int capacity, int* count,
                               unsigned* timeout_us);
extern u64 sceKernelGetEventId(const struct demo_kevent* event);
extern int sceKernelGetEventFilter(const struct demo_kevent* event);
extern u64 sceKernelGetEventData(const struct demo_kevent* event);
extern void* sceKernelGetEventUserData(const struct demo_kevent* event);

#define DEMO_USER_EVENT 0x55
/* The level event has its own ident, so a record left over from the edge event cannot pass for it
   in the later waits. */
#define DEMO_LEVEL_EVENT 0x56
#define DEMO_TIMER 7
#define DEMO_FILTER_TIMER (-7)
#define DEMO_FILTER_USER (-11)
/* The flags value expected in records of the edge user event and of the timer; a level user event
   is expected with flags 0. */
#define DEMO_EV_CLEAR 0x20

/* Shared with the trigger thread, so it is set before that thread is created and must stay valid
   until the thread is joined. */
static u64 demo_queue;
/* Only the addresses of the two tags matter: they are passed as user data and compared in the
   returned records. */
static int demo_user_tag;
static int demo_timer_tag;

static void* demo_trigger(void* argument) {
    (void)argument;
    /* The 5 ms pause gives the main thread time to enter its wait, so that the trigger normally
       has to wake it. */
    sceKernelUsleep(5000);
    sceKernelTriggerUserEvent(demo_queue, DEMO_USER_EVENT, &demo_user_tag);
    return 0;
}

static int demo_user_record_ok(const struct demo_kevent* e) {
    return sceKernelGetEventId(e) == DEMO_USER_EVENT &&
           sceKernelGetEventFilter(e) == DEMO_FILTER_USER && e->flags == DEMO_EV_CLEAR &&
           sceKernelGetEventUserData(e) == &demo_user_tag;
}

/* The user data expected here is the address given with the trigger, since the call that adds the
   event takes none. */
static int demo_level_record_ok(const struct demo_kevent* e) {
    return sceKernelGetEventId(e) == DEMO_LEVEL_EVENT &&
           sceKernelGetEventFilter(e) == DEMO_FILTER_USER && e->flags == 0 &&
           sceKernelGetEventUserData(e) == &demo_queue;
}

/* The data is the timer's count, tested as at least 1, not exactly 1: a waiter that comes late may
   find that several periods have passed. */
static int demo_timer_record_ok(const struct demo_kevent* e) {
    return sceKernelGetEventId(e) == DEMO_TIMER &&
           sceKernelGetEventFilter(e) == DEMO_FILTER_TIMER && e->flags == DEMO_EV_CLEAR &&
           sceKernelGetEventData(e) >= 1 && sceKernelGetEventUserData(e) == &demo_timer_tag;
}

/* Waits until both events have been returned (each wait up to the demo's
 * limit); demo_waited_us holds the time all the waits took. */
static void demo_wait_both(int* user_seen, int* timer_seen) {
    const u64 start = sceKernelGetProcessTime();
    demo_waited_us = 0;
    /* One wait may return just one of the two events, so the loop goes on until both were seen.
       The timer alone can also end a wait, and the bound of 50 rounds keeps it from holding the
       loop forever. */
    for (int round = 0; round < 50 && !(*user_seen && *timer_seen); ++round) {
        struct demo_kevent events[4];
        int count = 0;
        unsigned timeout = DEMO_WAIT_LIMIT_US;
        const int waited = sceKernelWaitEqueue(demo_queue, events, 4, &count, &timeout);
        /* Taken before the result is tested, so that a wait that failed or timed out still has its
           duration in the failure line. */
        demo_waited_us = demo_elapsed_us(start);
        if (waited != 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            *user_seen |= demo_user_record_ok(&events[i]) ? 1 : 0;
            *timer_seen |= demo_timer_record_ok(&events[i]) ? 1 : 0;
            /* The value -1000 is nonzero, so the loop ends, and OR-ing in a later match gives -999
               at most, never 1. Both checks, which compare with 1, therefore fail after one
               unexpected record. */
            if (!demo_user_record_ok(&events[i]) && !demo_timer_record_ok(&events[i])) {
                *user_seen = *timer_seen = -1000; /* an unexpected record */
            }
        }
    }
}

static void equeue_steps(void) {
    const int queued =
        check(sceKernelCreateEqueue(&demo_queue, "demo queue") == 0 && demo_queue >= 0x40000,
              "sceKernelCreateEqueue gives a handle from 0x40000");
    const int user_added = check(sceKernelAddUserEventEdge(demo_queue, DEMO_USER_EVENT) == 0,
                                 "sceKernelAddUserEventEdge");
    /* Only the adding call gets the zero handle; the later steps go on with the real queue. */
    const u64 timer_queue =
        demo_fails_on_purpose("fail_step=equeue", "the timer is added to no queue") ? 0
                                                                                    : demo_queue;
    const int timer_added =
        check(sceKernelAddTimerEvent(timer_queue, DEMO_TIMER, 20000, &demo_timer_tag) == 0,
              "sceKernelAddTimerEvent with a 20 ms period");

    void* trigger = 0;
    int created = scePthreadCreate(&trigger, 0, demo_trigger, 0, "demo_trigger") == 0;
    int user_seen = 0;
    int timer_seen = 0;
    /* Both events come only when the queue, both events and the thread
     * that triggers one were made. */
    const int waited = queued && user_added && timer_added && created;
    if (waited) {
        demo_wait_both(&user_seen, &timer_seen);
    }
    /* The join comes before the queue is deleted, because the thread still uses it. A thread that
       was not created is not joined. */
    check(created && scePthreadJoin(trigger, 0) == 0, "a thread triggers the user event");
    check_wait_after(waited, user_seen == 1,
                     "the wait returns the user event: ident, filter -11, EV_CLEAR, udata");
    check_wait_after(waited, timer_seen == 1,
                     "the wait returns the timer: ident, filter -7, EV_CLEAR, count, udata");

    /* The timer has to go first: the waits below take one record each, so a timer record could
       displace the level event's, and the last wait would not time out. */
    check(sceKernelDeleteTimerEvent(demo_queue, DEMO_TIMER) == 0, "sceKernelDeleteTimerEvent");
    struct demo_kevent event;
    int count = 0;
    /* With a timeout of zero the waits below only ask what is pending now. */
    unsigned zero = 0;
    int level_waits = 0;
    check(sceKernelAddUserEvent(demo_queue, DEMO_LEVEL_EVENT) == 0 &&
              sceKernelTriggerUserEvent(demo_queue, DEMO_LEVEL_EVENT, &demo_queue) == 0,
          "sceKernelAddUserEvent and sceKernelTriggerUserEvent");
    /* Two waits follow a single trigger. An event that cleared itself when returned would satisfy
       just the first and give a sum of 1, not 2. */
    for (int i = 0; i < 2; ++i) {
        /* The && order matters: count and the record are looked at only after the wait succeeded. */
        level_waits += sceKernelWaitEqueue(demo_queue, &event, 1, &count, &zero) == 0 &&
                       count == 1 && demo_level_record_ok(&event);
    }
    check(level_waits == 2, "a level user event stays triggered until deleted");
    /* The edge event is still registered and is deleted too. After the loop count holds 1, so
       finding 0 here shows that the wait which timed out wrote it. The cast is needed because the
       code is above the largest int and comes back as a negative number. */
    check(sceKernelDeleteUserEvent(demo_queue, DEMO_LEVEL_EVENT) == 0 &&
              sceKernelDeleteUserEvent(demo_queue, DEMO_USER_EVENT) == 0 &&
              sceKernelWaitEqueue(demo_queue, &event, 1, &count, &zero) == (int)0x8002003C &&
              count == 0,
          "with no event left a zero-timeout wait times out (0x8002003C)");
    /* This has to be the last step. The stale handle must give a different code from the time-out
       above, which tells a refused queue from an empty one. */
    check(sceKernelDeleteEqueue(demo_queue) == 0 &&
              sceKernelWaitEqueue(demo_queue, &event, 1, &count, &zero) == (int)0x80020009,
          "a deleted queue is refused (0x80020009)");
}
