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

} // namespace Libraries::Kernel
