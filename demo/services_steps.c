/* The demo guest's service steps: the user, system and network answers of
 * an offline console, the real-time clock, PlayGo, a message dialog and a
 * trophy kept in the user folder. Included by demo.c; uses its out(),
 * out_number() and check(). */
extern int sceUserServiceInitialize(const void* parameters);
extern int sceUserServiceGetUserName(int user, char* name, size_t size);
extern int sceSystemServiceParamGetInt(int id, int* value);
extern int sceNetPoolCreate(const char* name, int size, int flags);
extern int sceNetSocket(const char* name, int family, int type, int protocol);
extern int sceNpGetOnlineId(int user, void* online_id);
extern int sceRtcGetTick(const void* date, u64* tick);
extern int sceRtcGetDayOfWeek(int year, int month, int day);
extern int sceRtcFormatRFC2822LocalTime(char* text, const u64* tick);
extern int scePlayGoInitialize(const void* parameters);
extern int scePlayGoOpen(int* handle, const void* parameters);
extern int scePlayGoGetLocus(int handle, const unsigned short* ids, unsigned count,
                             unsigned char* locus);
extern int sceMsgDialogInitialize(void);
extern int sceMsgDialogOpen(const void* request);
extern int sceMsgDialogGetStatus(void);
extern int sceMsgDialogGetResult(void* result);
extern int sceMsgDialogTerminate(void);
extern int sceNpTrophyCreateContext(int* context, int user, unsigned service, u64 options);
extern int sceNpTrophyCreateHandle(int* handle);
extern int sceNpTrophyRegisterContext(int context, int handle, u64 options);
extern int sceNpTrophyUnlockTrophy(int context, int handle, int id, int* platinum);
extern int sceNpTrophyGetTrophyUnlockState(int context, int handle, unsigned char* flags,
                                           unsigned* count);

/* A failed check does not end the function, so later steps still run. Their order matters where a
   result is carried on: the first clock check leaves the tick that the formatting step adds to,
   and the trophy steps share one context and handle. */
static void service_steps(void) {
    char name[32];
    /* Starts at a value the check refuses, so the 1 must have been written by the call. */
    int value = -1;
    check(sceUserServiceInitialize(0) == 0, "user service: user 1 is logged in");
    check(sceUserServiceGetUserName(1, name, sizeof(name)) == 0 && name[0] != 0,
          "user service: the user has a name");
    check(sceSystemServiceParamGetInt(1000, &value) == 0 && value == 1,
          "system service: parameter 1000 is 1");
    int pool = sceNetPoolCreate("demo", 4096, 0);
    /* The second call has to follow the first directly: another pool made between them would take
       the next id and break the pool + 1 comparison. */
    check(pool > 0 && sceNetPoolCreate("demo", 4096, 0) == pool + 1,
          "network: pools get ids from one counter");
    /* The constant is too large for int and would be unsigned; the cast gives the negative int
       that the call returns. */
    check(sceNetSocket("demo", 2, 1, 0) == (int)0x80410133, "network: sockets are unreachable");
    check(sceNpGetOnlineId(1, name) == (int)0x80550006, "online: the user is signed out");

    unsigned short date[8] = {1970, 1, 1, 0, 0, 0, 0, 0};
    u64 tick = 0;
    /* Ticks are microseconds since 0001-01-01: 719162 days of 86400 seconds make 62135596800
       seconds, times 1000000. */
    check(sceRtcGetTick(date, &tick) == 0 && tick == 62135596800000000ull,
          "clock: 1970-01-01 is tick 62135596800000000");
    /* Days count from Sunday as 0, so Tuesday is 2. The date also needs 2000 to be treated as a
       leap year. */
    check(sceRtcGetDayOfWeek(2000, 2, 29) == 2, "clock: 2000-02-29 was a Tuesday");
    char text[64];
    /* Adds Unix seconds turned into microseconds, giving 63845240829000000. It relies on tick
       still holding the 1970 value from the check above. */
    tick += 1709644029ull * 1000000; /* 2024-03-05 13:07:09 UTC */
    /* Only the length is compared, because the text depends on the local time zone. A form such as
       "Tue, 05 Mar 2024 13:07:09 +0000" has 31 characters with any numeric offset. */
    check(sceRtcFormatRFC2822LocalTime(text, &tick) == 0 && strlen(text) == 31,
          "clock: RFC 2822 local time");
    out("demo: 2024-03-05 13:07:09 UTC here is ");
    out(text);
    out("\n");

    int handle = 0;
    const unsigned short chunk = 0;
    unsigned char locus = 0;
    check(scePlayGoInitialize(0) == 0 && scePlayGoOpen(&handle, 0) == 0 && handle == 1 &&
              scePlayGoGetLocus(handle, &chunk, 1, &locus) == 0 && locus == 3,
          "PlayGo: chunk 0 is installed locally");

    unsigned char request[64];
    unsigned result[2] = {9, 9};
    memset(request, 0, sizeof(request));
    /* The && chain keeps the call order and stops at the first failure. Status is read once
       straight after opening, without polling, so the dialog must already be finished by then; the
       9s in result show whether the answer was written. */
    check(sceMsgDialogInitialize() == 0 && sceMsgDialogOpen(request) == 0 &&
              sceMsgDialogGetStatus() == 3 && sceMsgDialogGetResult(result) == 0 &&
              result[1] == 1 && sceMsgDialogTerminate() == 0,
          "message dialog: finishes with button 1");

    int context = 0;
    int trophy_handle = 0;
    int platinum = 0;
    unsigned char flags[16];
    unsigned count = 0;
    check(sceNpTrophyCreateContext(&context, 1, 0, 0) == 0 &&
              sceNpTrophyCreateHandle(&trophy_handle) == 0 &&
              sceNpTrophyRegisterContext(context, trophy_handle, 0) == 0,
          "trophies: context registered");
    check(sceNpTrophyUnlockTrophy(context, trophy_handle, 1, &platinum) == 0 && platinum == -1,
          "trophies: trophy 1 unlocked (no platinum without the package)");
    /* The state holds one bit per trophy id: trophy 1 is bit 1 of byte 0, hence the mask 2. */
    check(sceNpTrophyGetTrophyUnlockState(context, trophy_handle, flags, &count) == 0 &&
              (flags[0] & 2) != 0,
          "trophies: trophy 1 is in the unlock state");
}
