// Preloaded by scripts/run-sanitized.sh into the AddressSanitizer runs:
// libraries are never unloaded. The Vulkan loader unloads each driver it
// probes, and what a driver keeps in its globals then counts as leaked with
// its allocation sites in an unknown module, which no suppression can name.
// Kept loaded, such blocks stay reachable, and a leak of the program's own
// is reported as before.
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
