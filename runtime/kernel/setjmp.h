#pragma once
// Recovery points. A caller whose runtime_fault_recover is null saves a
// point with port_setjmp; on 0 it stores the buffer's address in
// runtime_fault_recover, makes the accesses that may fault and sets the
// pointer back to null. When port_setjmp returns nonzero an access fault
// happened in between: the fault handler has already cleared the pointer and
// the caller treats the access as failed. A caller that finds the pointer
// already set makes its accesses without arming again.
#include <cstdint>

struct alignas(16) port_jmp_buf {
    uint64_t rbx, rbp, rdi, rsi, r12, r13, r14, r15;
    uint64_t rsp;        // the stack pointer the saving call returns to
    uint64_t rip;        // its return address
    uint64_t xmm[10][2]; // xmm6 to xmm15
    uint32_t mxcsr;
    uint16_t fpu_control;
};
static_assert(sizeof(port_jmp_buf) == 256);

extern "C" {
// 0 when called; nonzero when port_longjmp resumes the point.
int port_setjmp(port_jmp_buf* buffer) __attribute__((returns_twice));
// Restores the saved registers, MXCSR and x87 control word and resumes the
// point with value as port_setjmp's result (0 becomes 1).
[[noreturn]] void port_longjmp(port_jmp_buf* buffer, int value);
}

// The recovery point the calling thread has armed, or null.
extern thread_local port_jmp_buf* runtime_fault_recover;
