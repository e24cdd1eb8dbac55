/* The demo guest's file steps: a data file from /app0, a folder listing,
 * and a save written, read back and deleted. Included by demo.c; uses its
 * out(), check() and write(). */
extern long read(int fd, void* buffer, size_t size);
extern int open(const char* path, int flags, int mode);
extern int close(int fd);
extern int getdirentries(int fd, char* buffer, int size, long* base);
extern int sceSaveDataInitialize3(const void* parameters);
extern int sceSaveDataMount(const void* request, void* result);
extern int sceSaveDataUmount(const char* mount_point);
extern int sceSaveDataDelete(const void* request);
extern int sceSaveDataTerminate(void);

/* These are the guest system's flag values, which follow FreeBSD's numbering; Linux gives the
   create and truncate flags other numbers. */
#define GUEST_O_WRONLY 0x1
#define GUEST_O_CREAT 0x200
#define GUEST_O_TRUNC 0x400

/* The loop stops at the first difference or at the end of a, and the last comparison decides: for
   "ab" and "abc" it compares the terminator with 'c' and gives 0. */
static int same_text(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The output's size is not checked, so the caller provides the room. A mount point of up to 15
   characters, the 13 of "/progress.dat" and the terminator take 29 of the 64 bytes in path. */
static void join(char* out_path, const char* a, const char* b) {
    while (*a) {
        *out_path++ = *a++;
    }
    while (*b) {
        *out_path++ = *b++;
    }
    *out_path = 0;
}

static void demo_file_steps(void) {
    char buffer[1024];
    int fd = open("/app0/data/hello.txt", 0, 0);
    /* A failed open gives -1, so the length test fails before memcmp would look at an unfilled
       buffer. */
    long n = fd >= 0 ? read(fd, buffer, sizeof(buffer) - 1) : -1;
    check(fd >= 3 && n == 16 && memcmp(buffer, "hello from app0\n", 16) == 0,
          "reads a data file from /app0");
    check(fd >= 0 && close(fd) == 0, "closes it");

    int found = 0;
    int dir = open("/app0/data", 0, 0);
    long base = -1;
    int filled = dir >= 0 ? getdirentries(dir, buffer, sizeof(buffer), &base) : -1;
    /* Each record has an 8-byte header, with its length in bytes 4 and 5, low byte first, and then
       the name. Bytes 20 and 0 move on by 20. A failed listing gives -1 and skips the loop. */
    for (int at = 0; at + 8 <= filled;) {
        unsigned short length = (unsigned short)(buffer[at + 4] | (buffer[at + 5] << 8));
        found |= same_text(buffer + at + 8, "hello.txt");
        /* A zero length would leave the position unchanged and repeat the same record forever. */
        if (length == 0) {
            break;
        }
        at += length;
    }
    /* The base started at -1, so 0 shows that the call stored it. */
    check(found && base == 0, "lists /app0/data and finds hello.txt");
    check(dir >= 0 && close(dir) == 0, "closes the folder");

    /* The pads fix the layout: the pointers lie at offsets 8 and 16, the mode at 40. */
    struct {
        int user;
        int pad0;
        const char* title;
        const char* name;
        char pad1[16];
        unsigned mode;
        unsigned pad2;
    } request = {1, 0, 0, "DEMOSAVE", {0}, 0x20, 0};
    struct {
        char point[16];
        unsigned long blocks;
        unsigned pad;
        unsigned status;
        char rest[32];
    } result;
    check(sceSaveDataInitialize3(0) == 0, "save data initialises");
    check(sceSaveDataMount(&request, &result) == 0 && result.status == 1, "mounts a new save");
    char path[64];
    join(path, result.point, "/progress.dat");
    fd = open(path, GUEST_O_WRONLY | GUEST_O_CREAT | GUEST_O_TRUNC, 0);
    check(fd >= 3 && write(fd, "level 7", 7) == 7 && close(fd) == 0, "writes a file into the save");
    fd = open(path, 0, 0);
    n = fd >= 0 ? read(fd, buffer, sizeof(buffer)) : -1;
    check(n == 7 && memcmp(buffer, "level 7", 7) == 0 && close(fd) == 0,
          "reads the save file back");
    check(sceSaveDataUmount(result.point) == 0, "unmounts the save");
    /* The user and name match the mount request's, so that this names the same save. */
    struct {
        int user;
        int pad;
        const char* title;
        const char* name;
    } removal = {1, 0, 0, "DEMOSAVE"};
    check(sceSaveDataDelete(&removal) == 0, "deletes the save");
    /* Status 1 once more shows that the delete took effect. The final delete leaves no save
       behind, as the first mount of another run expects a new one. */
    check(sceSaveDataMount(&request, &result) == 0 && result.status == 1 &&
              sceSaveDataUmount(result.point) == 0 && sceSaveDataDelete(&removal) == 0,
          "the deleted save is created afresh");
    check(sceSaveDataTerminate() == 0, "save data terminates");
}
