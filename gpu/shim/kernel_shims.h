#pragma once
// Kernel services that the GPU side's guest libraries call as host code:
// clocks, the SDK version, the console model and the guest error number.
#include "common/types.h"

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
s32 sceKernelIsNeoMode();
s32 sceKernelGetCompiledSdkVersion(s32* out);
s32 sceKernelUsleep(u32 microseconds);
int* __Error();

// Slow-wait tracing around a blocking wait (the runtime's TARVEX_SLOW_WAITS):
// begin gives 0 when tracing is off, and end ignores a 0 stamp.
u64 WaitBegin();
void WaitEnd(const char* what, u64 start, const char* object_name, long long value);

// Gives the calling host thread a guest thread record under name, so that it
// may call guest code.
void AttachHostThread(const char* name);
// Guest path -> host path through the mount table: 0 or an errno value.
int TranslateGuestPath(const char* guest_path, char* out, u64 out_size);

} // namespace Libraries::Kernel
