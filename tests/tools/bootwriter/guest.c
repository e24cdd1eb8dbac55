/* The smallest guest with a library call: the writer's command-line tests
   turn it into a boot file. */
extern void exit(int status) __attribute__((noreturn));

void _start(unsigned long long* arguments, void (*exit_callback)(void)) {
    (void)arguments;
    (void)exit_callback;
    exit(0);
}
