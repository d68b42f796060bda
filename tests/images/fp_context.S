/* The floating-point parts of the fp_context image, in assembly so that no compiled code
   touches S0-S15 or FPSCR between the places that set and read them. A context is 17 words:
   S0-S15 then FPSCR, as an exception frame holds them. */
    .syntax unified
    .thumb
    .text

/* At a handler's entry, after push {r4, lr}: EXC_RETURN to `lr_at`, FPCCR to `fpccr_at`,
   FPCAR to `fpcar_at` and to r4. */
    .macro note_entry lr_at, fpccr_at, fpcar_at
    ldr r0, =\lr_at
    str lr, [r0]
    ldr r1, =0xE000EF34
    ldr r2, [r1]
    ldr r0, =\fpccr_at
    str r2, [r0]
    ldr r4, [r1, #4]
    ldr r0, =\fpcar_at
    str r4, [r0]
    .endm

/* load_fp(const uint32_t *context): S0-S15 and FPSCR from memory. */
    .global load_fp
    .type load_fp, %function
    .thumb_func
load_fp:
    vldmia r0, {s0-s15}
    ldr r1, [r0, #64]
    vmsr fpscr, r1
    bx lr

/* store_fp(uint32_t *context): S0-S15 and FPSCR to memory. */
    .global store_fp
    .type store_fp, %function
    .thumb_func
store_fp:
    vstmia r0, {s0-s15}
    vmrs r1, fpscr
    str r1, [r0, #64]
    bx lr

/* copy_words(uint32_t *to, const uint32_t *from): 17 words, integer registers only. */
    .global copy_words
    .type copy_words, %function
    .thumb_func
copy_words:
    movs r2, #17
1:  ldr r3, [r1], #4
    str r3, [r0], #4
    subs r2, r2, #1
    bne 1b
    bx lr

/* pend_between(before, after, bits): loads the context `before`, fills the 0x70 bytes below
   the stack pointer with 0xDEADBEEF (where a frame with FP space lands), notes the stack
   pointer in pend_sp, makes the interrupts `bits` of lines 0-31 pending, and stores the
   context it finds after them to `after`. */
    .global pend_between
    .type pend_between, %function
    .thumb_func
pend_between:
    push {r4, lr}
    vldmia r0, {s0-s15}
    ldr r3, [r0, #64]
    vmsr fpscr, r3
    ldr r12, =0xDEADBEEF
    sub r3, sp, #0x70
1:  str r12, [r3], #4
    cmp r3, sp
    bne 1b
    ldr r3, =pend_sp
    mov r4, sp
    str r4, [r3]
    ldr r3, =0xE000E200
    str r2, [r3]
    dsb
    isb
    vstmia r1, {s0-s15}
    vmrs r3, fpscr
    str r3, [r1, #64]
    pop {r4, pc}

/* pend_without_fp(bits): clears CONTROL.FPCA (no FP context active), notes the stack pointer
   in pend_sp and makes the interrupts `bits` pending, executing no FP instruction. */
    .global pend_without_fp
    .type pend_without_fp, %function
    .thumb_func
pend_without_fp:
    push {r4, lr}
    mrs r1, control
    bic r1, r1, #4
    msr control, r1
    isb
    ldr r3, =pend_sp
    mov r4, sp
    str r4, [r3]
    ldr r3, =0xE000E200
    str r0, [r3]
    dsb
    isb
    pop {r4, pc}

/* on_process_stack(before, after, bits, stack_top): pend_between with the thread on the
   process stack, starting at stack_top; back on the main stack after. */
    .global on_process_stack
    .type on_process_stack, %function
    .thumb_func
on_process_stack:
    push {r4, r5, r6, lr}
    msr psp, r3
    mrs r4, control
    orr r5, r4, #2
    msr control, r5
    isb
    bl pend_between
    mrs r5, control
    bic r5, r5, #2
    msr control, r5
    isb
    pop {r4, r5, r6, pc}

/* fp_loop(turns, out): S0 counts the turns in steps of 1.0 and S2 from 0.5, while the
   interrupts come; S0-S15 and FPSCR go to `out` at the end. */
    .global fp_loop
    .type fp_loop, %function
    .thumb_func
fp_loop:
    push {r4, lr}
    mov r4, r1
    ldr r1, =loop_start
    vldmia r1, {s0-s15}
    ldr r2, [r1, #64]
    vmsr fpscr, r2
1:  vadd.f32 s0, s0, s1
    vadd.f32 s2, s2, s1
    subs r0, r0, #1
    bne 1b
    vstmia r4, {s0-s15}
    vmrs r2, fpscr
    str r2, [r4, #64]
    pop {r4, pc}

/* Interrupt line 0, the lowest priority here: notes its EXC_RETURN, FPCCR and FPCAR and the
   reserved FP space of its frame before and after its first FP instruction, then loads a
   context of its own, makes lines 1 (uses the FPU) and 2 (does not) pending, and stores the
   context it finds after them. */
    .global fp_owner_handler
    .type fp_owner_handler, %function
    .thumb_func
fp_owner_handler:
    push {r4, lr}
    note_entry owner_lr, owner_fpccr_entry, owner_fpcar
    ldr r0, =owner_space_before
    mov r1, r4
    bl copy_words
    ldr r0, =owner_context
    bl load_fp
    ldr r1, =0xE000EF34
    ldr r2, [r1]
    ldr r0, =owner_fpccr_after
    str r2, [r0]
    ldr r0, =owner_space_after
    mov r1, r4
    bl copy_words
    ldr r0, =0xE000E200
    movs r1, #2
    str r1, [r0]
    dsb
    isb
    movs r1, #4
    str r1, [r0]
    dsb
    isb
    ldr r0, =owner_after
    bl store_fp
    pop {r4, pc}

/* Interrupt line 1, pre-empts line 0: the same notes, then a context of its own. */
    .global fp_nested_handler
    .type fp_nested_handler, %function
    .thumb_func
fp_nested_handler:
    push {r4, lr}
    note_entry nested_lr, nested_fpccr_entry, nested_fpcar
    ldr r0, =nested_context
    bl load_fp
    ldr r0, =nested_space_after
    mov r1, r4
    bl copy_words
    pop {r4, pc}

/* Interrupt line 2, pre-empts line 0 and executes no FP instruction: notes EXC_RETURN and
   FPCCR. */
    .global no_fp_nested_handler
    .type no_fp_nested_handler, %function
    .thumb_func
no_fp_nested_handler:
    ldr r0, =no_fp_nested_lr
    str lr, [r0]
    ldr r1, =0xE000EF34
    ldr r2, [r1]
    ldr r0, =no_fp_nested_fpccr
    str r2, [r0]
    bx lr

/* Interrupt line 3, executes no FP instruction: for each of its runs notes EXC_RETURN, the
   main stack pointer it was entered with (the frame), FPCCR, FPCAR and the 17 words there. */
    .global no_fp_handler
    .type no_fp_handler, %function
    .thumb_func
no_fp_handler:
    push {r4, lr}
    ldr r0, =no_fp_runs
    ldr r4, [r0]
    adds r1, r4, #1
    str r1, [r0]
    ldr r0, =no_fp_lr
    str lr, [r0, r4, lsl #2]
    mrs r1, msp
    adds r1, r1, #8
    ldr r0, =no_fp_frame
    str r1, [r0, r4, lsl #2]
    ldr r1, =0xE000EF34
    ldr r2, [r1]
    ldr r0, =no_fp_fpccr
    str r2, [r0, r4, lsl #2]
    ldr r1, [r1, #4]
    ldr r0, =no_fp_fpcar
    str r1, [r0, r4, lsl #2]
    ldr r0, =no_fp_space
    movs r2, #68
    mla r0, r4, r2, r0
    bl copy_words
    pop {r4, pc}

/* Interrupt line 4: executes an FP instruction (its frame's space is then written), and
   changes the S5 word of that space, which the return brings back into S5. */
    .global frame_edit_handler
    .type frame_edit_handler, %function
    .thumb_func
frame_edit_handler:
    vmov.f32 s15, s15
    ldr r1, =0xE000EF38
    ldr r1, [r1]
    ldr r2, =0x55555555
    str r2, [r1, #20]
    bx lr
