# Hand-written forms that compilers rarely emit.
        .intel_syntax noprefix
        .text
        rep movsb
        rep stosq
        repne scasb
        repe cmpsb
        movsw
        lodsd
        enter 0x10, 0
        leave
        ret 8
        .byte 0xcb            # retf
        int 0x80
        int3
        in al, dx
        out dx, eax
        in al, 0x60
        out 0x61, al
        cbw
        cwde
        cdqe
        cqo
        cwd
        pushf
        popf
        sahf
        lahf
        clc
        stc
        cld
        std
        cmc
        hlt
        pause
        xlatb
        mov eax, fs:[0x28]
        mov rax, gs:[rbx+rcx*8+0x100]
        mov ax, ds
        mov es, ax
        movabs rax, 0x1122334455667788
        movabs al, [0x1122334455667788]
        mov r12b, 0x41
        mov sil, dil
        xchg rbx, r9
        xchg eax, r8d
        push 0x12345678
        push -1
        pop qword ptr [rax+8]
        imul eax, ecx, 0x1234
        imul r9, [rip+0x40], -3
        test byte ptr [rsi], 0x80
        test dword ptr [rdi+4], 0x10000
        not qword ptr [r8]
        neg byte ptr [rax]
        mul rcx
        div r10d
        idiv word ptr [rbp-2]
        rol byte ptr [rax], 1
        ror eax, cl
        rcl edx, 3
        rcr word ptr [rbx], 1
        sar r11, 5
        shr ax, cl
        bt eax, 5
        bts qword ptr [rax], 63
        btr ecx, edx
        btc rax, rbx
        shld eax, ecx, 4
        shrd rax, rdx, cl
        cmpxchg byte ptr [rdi], cl
        lock xadd qword ptr [rdi], rax
        bswap r10
        sete al
        setg byte ptr [rcx]
        cmovl r8, [rsp+0x20]
        syscall
        cpuid
        rdtsc
        ud2
        push fs
        pop gs
        nop dword ptr [rax+rax*1+0x0]
        nop word ptr cs:[rax+rax*1+0x0]
        endbr64
        call qword ptr [rip+0x200]
        jmp qword ptr [rax*8+0x400]
        call r11
        jmp rax
        inc dword ptr [rax]
        dec r14
        loop 1f
        jrcxz 1f
        jecxz 1f
1:      movaps xmm0, [rip+0x10]
        movups xmmword ptr [rdi], xmm15
        movss xmm1, dword ptr [rsp+4]
        movsd qword ptr [rax], xmm2
        movapd xmm3, xmm4
        movupd xmm5, [r9]
        movlps xmm0, qword ptr [rax]
        movhps qword ptr [rcx], xmm1
        movlpd xmm2, qword ptr [rdx]
        movhpd xmm3, qword ptr [rbx]
        unpcklps xmm0, xmm1
        unpcklpd xmm2, xmm3
        cvtsi2sd xmm0, eax
        cvtsi2ss xmm1, rbx
        cvttsd2si eax, xmm0
        cvtss2si rax, xmm1
        ucomisd xmm0, xmm1
        comiss xmm2, dword ptr [rax]
        sqrtss xmm0, xmm1
        sqrtpd xmm2, xmm3
        andps xmm0, xmm1
        andpd xmm2, [rip+0x30]
        xorps xmm3, xmm3
        xorpd xmm4, xmm4
        addps xmm0, xmm1
        mulsd xmm2, xmm3
        subss xmm4, xmm5
        minpd xmm6, xmm7
        divsd xmm8, xmm9
        maxss xmm10, xmm11
        movd xmm0, eax
        movq xmm1, rax
        movd ecx, xmm2
        movq rdx, xmm3
        movq xmm4, xmm5
        movq qword ptr [rdi], xmm6
        movdqa xmm7, [rsi]
        movdqu xmmword ptr [rdi], xmm8
        pcmpeqb xmm0, xmm1
        pcmpeqd xmm2, xmm3
        pxor xmm4, xmm5
        paddb xmm6, xmm7
        paddd xmm8, xmm9
        tzcnt eax, ecx
        lzcnt rax, rdx
        bsf eax, ecx
        bsr rdx, rax
        movzx eax, byte ptr [rdi]
        movsx rax, word ptr [rsi]
        movsxd rcx, dword ptr [rdx]
        lea rax, [rip+0x1234]
        lea r8, [r12+r13*2-8]
        add dword ptr [r13+0], 1
        mov eax, [r12]
        mov rax, [0x12345678]
        addr32 mov eax, [eax+ebx*4]
        fld qword ptr [rsp]
        fstp st(1)
        fwait
        sub rsp, 0x1000
