/* it_loop(turns): alternates the condition of an IT block whose instructions straddle a
   1 KiB boundary, so that the CPU engine translates it as two blocks and an interrupt can be
   taken between them, in the middle of the IT block. Sums go to sum_eq and sum_ne; returns
   the turns done. */
    .syntax unified
    .thumb
    .section .text.it_loop, "ax", %progbits
    .balign 1024
    .global it_loop
    .type it_loop, %function
    .thumb_func
it_loop:
    push {r4, r5, r6, r7}
    mov r4, r0
    movs r5, #0
    movs r6, #0
    movs r7, #0
    b 1f
    .space 1024 - 12 - 10
1:  eor r7, r7, #1          /* boundary - 10 */
    cmp r7, #0              /* boundary - 6 */
    itete eq                /* boundary - 4 */
    addeq r5, r5, #1        /* boundary - 2 */
    addne r6, r6, #1        /* boundary */
    addeq r5, r5, #2
    addne r6, r6, #2
    subs r4, r4, #1
    bne 1b
    ldr r1, =sum_eq
    str r5, [r1]
    ldr r1, =sum_ne
    str r6, [r1]
    pop {r4, r5, r6, r7}
    bx lr
    .ltorg
    .size it_loop, . - it_loop
