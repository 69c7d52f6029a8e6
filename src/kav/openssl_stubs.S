// Stubs standing in for OpenSSL's functions until it is loaded (x86-64, System V ABI);
// see openssl_loader.cpp. A stub jumps through its slot, or, while the slot is empty,
// passes its index (in %r11, which no call uses for arguments) to FirstCall.

        .macro KAV_STUB name, index
        .text
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        movq kav_openssl_slots+8*\index(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmpq *%r11
1:      movl $\index, %r11d
        jmp .LFirstCall
        .size \name, .-\name
        .endm

#define KAV_OPENSSL_FN(name) KAV_STUB name, __COUNTER__
#include "openssl_functions.inc"

// Saves every register that may carry an argument (%rax carries the count of vector
// registers of a variadic call), asks kav_openssl_resolve for the function, restores
// them and jumps to it: the function sees the call as its caller made it.
        .text
        .p2align 4
.LFirstCall:
        pushq %rbp
        movq %rsp, %rbp
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        pushq %r11
        subq $128, %rsp
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movq %r11, %rdi
        call kav_openssl_resolve@PLT
        movq %rax, 128(%rsp)
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $128, %rsp
        popq %r11
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        popq %rbp
        jmpq *%r11

        .section .note.GNU-stack,"",@progbits
