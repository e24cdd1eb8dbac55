/*
 * Answers the guest libraries' kernel calls in host code, mostly by passing them straight to the
 * runtime, so that clocks, error number and wait tracing agree with what the runtime itself uses.
 * The SDK version comes from the bridge and sleeping from the standard library. No state is kept
 * here.
 */
#include "gpu/shim/kernel_shims.h"

#include <chrono>
#include <thread>

#include "gpu/shim/services.h"
#include "runtime/kernel/errno.h"
#include "runtime/kernel/kernel.h"
#include "runtime/kernel/thread.h"
#include "runtime/services/file.h"

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

u64 sceKernelReadTsc() {
    return runtime_read_tsc();
}

u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    // One tick of the counter is one nanosecond, so a difference of 1500 ticks means 1.5
    // microseconds.
    return 1'000'000'000;
}

// The base console model, never the enhanced one.
s32 sceKernelIsNeoMode() {
    return 0;
}

s32 sceKernelGetCompiledSdkVersion(s32* out) {
    if (out == nullptr) {
        return static_cast<s32>(0x80020016);
    }
    *out = static_cast<s32>(Bridge::SdkVersion());
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    // Zero returns at once without entering the host's sleep.
    if (microseconds != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds{microseconds});
    }
    return 0;
}

void AttachHostThread(const char* name) {
    runtime_thread_attach_host(name);
}

int TranslateGuestPath(const char* guest_path, char* out, u64 out_size) {
    return runtime_file_translate(guest_path, out, out_size);
}

int* __Error() {
    // Hands out the address, not the value, so callers can both read and set the error number.
    return runtime_errno();
}

u64 WaitBegin() {
    return runtime_wait_begin();
}

void WaitEnd(const char* what, u64 start, const char* object_name, long long value) {
    runtime_wait_end(what, start, object_name, value);
}

} // namespace Libraries::Kernel
