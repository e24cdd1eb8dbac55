/* A guest that waits: reads one byte from its standard input and exits
 * with it as its status, so a test decides when the guest ends. */
typedef unsigned long size_t;
extern long read(int fd, void* buffer, size_t size);
extern void exit(int status) __attribute__((noreturn));

void _start(unsigned long long* arguments, void (*exit_callback)(void)) {
    unsigned char status = 99;
    read(0, &status, 1);
    exit(status);
}
