# One small function per rewrite case. Each loads the guest registers, flags
# and xmm1/xmm2 from the state block in rdi, runs the site, and stores them
# back. Sites are bracketed by site_N / site_N_end (and follow_N_end when code
# after the site moves with it).
.intel_syntax noprefix
.text

.macro ENTER
  push rbx
  push rbp
  push r12
  push r13
  push r14
  push r15
  push rdi
  movdqu xmm1, [rdi+144]
  movdqu xmm2, [rdi+160]
  mov rax, [rdi+0]
  mov rcx, [rdi+8]
  mov rdx, [rdi+16]
  mov rbx, [rdi+24]
  mov rbp, [rdi+40]
  mov rsi, [rdi+48]
  mov r8, [rdi+64]
  mov r9, [rdi+72]
  mov r10, [rdi+80]
  mov r11, [rdi+88]
  mov r12, [rdi+96]
  mov r13, [rdi+104]
  mov r14, [rdi+112]
  mov r15, [rdi+120]
  push qword ptr [rdi+128]
  popfq
  mov rdi, [rdi+56]
.endm

.macro LEAVE
  xchg rdi, [rsp]
  pushfq
  pop qword ptr [rdi+128]
  mov [rdi+0], rax
  mov [rdi+8], rcx
  mov [rdi+16], rdx
  mov [rdi+24], rbx
  mov [rdi+40], rbp
  mov [rdi+48], rsi
  mov [rdi+64], r8
  mov [rdi+72], r9
  mov [rdi+80], r10
  mov [rdi+88], r11
  mov [rdi+96], r12
  mov [rdi+104], r13
  mov [rdi+112], r14
  mov [rdi+120], r15
  movdqu [rdi+144], xmm1
  pop rax
  mov [rdi+56], rax
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbp
  pop rbx
  ret
.endm

.macro CASE n, insn:vararg
.p2align 7
.globl case_\n
case_\n:
  ENTER
site_\n:
  \insn
site_\n\()_end:
  LEAVE
.endm

CASE 1, movbe eax, dword ptr [rsi+8]
CASE 2, movbe rax, qword ptr [rip + data0]
CASE 3, movbe ax, word ptr [rsi+8]
CASE 4, movbe qword ptr [rsi+16], rcx
CASE 5, lzcnt r9d, ecx
CASE 6, lzcnt ax, cx
CASE 7, lzcnt rax, rcx
CASE 9, andn rax, rbx, qword ptr [rsi+8]
CASE 10, andn eax, ebx, ecx
CASE 11, bextr rax, rcx, rdx
CASE 12, bextr r10d, r11d, r12d
CASE 13, bextr rbx, qword ptr [rsi+8], rdx
CASE 14, blsi rax, rcx
CASE 15, blsmsk eax, ecx
CASE 16, blsr rdx, qword ptr [rsi+8]
CASE 17, lzcnt eax, ecx
CASE 18, movbe eax, dword ptr [rsi]
CASE 19, vcvtph2ps xmm1, xmm2
CASE 20, movbe r12, qword ptr [rsi + rbx*8 + 8]
CASE 21, tzcnt r8, qword ptr [rsi+8]

# A 4-byte site with the code after it moved into the stub.
.p2align 7
.globl case_8
case_8:
  ENTER
site_8:
  tzcnt eax, ecx
site_8_end:
  mov edx, eax
follow_8_end:
  LEAVE

# Live data in the upper half of ymm3 across a site that goes through the
# general stub.
.p2align 7
.globl case_22
case_22:
  vmovdqu ymm3, [rdi+256]
  ENTER
site_22:
  lzcnt rax, rcx
site_22_end:
  xchg rdi, [rsp]
  vmovdqu [rdi+256], ymm3
  xchg rdi, [rsp]
  LEAVE

.p2align 4
data0:
  .quad 0x1122334455667788
