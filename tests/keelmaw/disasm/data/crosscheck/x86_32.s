# 32-bit forms, including 16-bit addressing under the 67 prefix.
        .intel_syntax noprefix
        .code32
        .text
        push ebp
        mov ebp, esp
        inc eax
        dec edi
        pushad
        mov eax, [ebp-8]
        mov eax, fs:[0x30]
        mov al, [0x1234]
        mov [0x12345678], eax
        addr16 mov eax, [bx+si]
        addr16 mov eax, [bp+8]
        addr16 mov eax, [0x1234]
        addr16 mov eax, [bx-2]
        arpl cx, ax
        into
        call eax
        jmp dword ptr [eax*4+0x100]
        movss xmm0, [ebp-8]
        cvtsi2sd xmm1, dword ptr [eax]
        fld dword ptr [ebp-4]
        jecxz 1f
1:      leave
        ret
