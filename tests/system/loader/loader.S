/*
 * The system tests' own boot loader. QEMU starts it in its reset mode (SVC
 * with IRQ and FIQ masked, or HYP); it sets r0-r2, switches to the mode
 * under test and jumps to the image, so that entries QEMU's own loader never
 * makes can be tested.
 *
 * For User-mode entries it installs an SVC vector first: under QEMU an SVC
 * made in User mode is an ordinary exception, and the handler answers the
 * semihosting requests itself (request 0x17 by returning in supervisor
 * mode, every other one by making it again from supervisor mode, where
 * QEMU handles it).
 *
 * params.inc, written by tests/system/qemu.py, sets:
 *   IMAGE_ADDR            where to jump
 *   ENTRY_R0, ENTRY_R1    register values at the jump
 *   ENTRY_R2              ditto, unless USE_ATAGS: then the address of the
 *                         boot-tag list below
 *   ENTRY_MODE            CPSR mode for the jump; 0 keeps the reset mode
 *   ENTRY_MASKS           I and F bits (0xc0 of CPSR) for the new mode
 *   CLEAR_A               1: unmask asynchronous aborts (CPSR.A, which QEMU
 *                         sets at reset) before the jump, in any mode
 *   VECTORS               0 none, 1 via VBAR, 2 low vectors at address 0
 *   ATAG_WORDS            macro emitting the boot-tag list (USE_ATAGS only)
 *   FILL_START, FILL_END  [start, end) is filled with FILL_WORD first (none
 *                         when equal): memory that QEMU would hand over
 *                         zeroed is handed over dirty instead
 *   CALL_ADDR             0: jump to IMAGE_ADDR as a boot loader does.
 *                         Otherwise call CALL_ADDR as a routine of the ARM
 *                         procedure-call standard, the way the EFI stub
 *                         calls enter_from_uefi: r0-r2 the arguments, an
 *                         8-byte aligned stack of the loader's own, every
 *                         other register holding a junk value, and a
 *                         return that stops the run with an error
 */
#include "boot/asm.h"
	.include "params.inc"

#define SCTLR_V		0x2000		/* high vectors */
#define SEMIHOST_ENTER_SVC 0x17
#define SYS_WRITE0	0x04
#define SYS_EXIT	0x18
#define ADP_RUNTIME_ERROR 0x20024

#define VBAR		p15, 0, c12, c0, 0

	.text
	.global	_start
_start:
	adr	sp, scratch		@ the SVC handler's save area
	.if	VECTORS == 1
	adr	r0, vectors
	stcopr	r0, VBAR
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_V
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15ISB
	.elseif	VECTORS == 2
	/* ldr pc, [pc, #24] in each slot, the handler addresses after them. */
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_V
	stcopr	r0, SCTLR
	mov	r0, #0
	ldr	r1, =0xe59ff018
	adr	r2, vectors
1:	str	r1, [r0], #4
	str	r2, [r0, #28]
	add	r2, r2, #4
	cmp	r0, #32
	blo	1b
	.endif

	.if	FILL_END > FILL_START
	ldr	r0, =FILL_START
	ldr	r1, =FILL_END
	ldr	r2, =FILL_WORD
2:	str	r2, [r0], #4
	cmp	r0, r1
	blo	2b
	.endif

	.if	ENTRY_MODE
	mrs	r3, cpsr
	bic	r3, r3, #0xff
	orr	r3, r3, #(ENTRY_MODE | ENTRY_MASKS)
	msr	cpsr_c, r3
	.endif
	.if	CLEAR_A
	.arch	armv7-a
	cpsie	a
	.arch	armv5te
	.endif

	ldr	r0, =ENTRY_R0
	ldr	r1, =ENTRY_R1
	.if	USE_ATAGS
	adr	r2, atags
	.else
	ldr	r2, =ENTRY_R2
	.endif
	.if	CALL_ADDR
	/* A callee that read anything but its arguments would see junk. */
	adr	sp, call_stack_top
	ldr	r3, =0xbad00003
	ldr	r4, =0xbad00004
	ldr	r5, =0xbad00005
	ldr	r6, =0xbad00006
	ldr	r7, =0xbad00007
	ldr	r8, =0xbad00008
	ldr	r9, =0xbad00009
	ldr	r10, =0xbad0000a
	ldr	r11, =0xbad0000b
	ldr	r12, =CALL_ADDR
	blx	r12
	/* The call never returns; if it does, say so. */
	mov	r0, #SYS_WRITE0
	adr	r1, returned_text
	svc	0x123456
	mov	r0, #SYS_EXIT
	ldr	r1, =ADP_RUNTIME_ERROR
	svc	0x123456
	b	.
	.else
	ldr	r12, =IMAGE_ADDR
	mov	pc, r12
	.endif
	.ltorg
returned_text:
	.asciz	"test-loader: the called routine returned\n"
	.balign	4

/*
 * Exception vectors: only SVC is expected; anything else stops the run
 * with a message, which a test sees as a missing report.
 */
	.balign	32
vectors:
	b	unexpected
	b	unexpected
	b	svc_handler
	b	unexpected
	b	unexpected
	b	unexpected
	b	unexpected
	b	unexpected

/*
 * svc_handler: an SVC taken from User mode.
 * In:      r0, r1 the caller's semihosting request; sp = scratch.
 * Out:     0x17: back at the caller in SVC mode, IRQ and FIQ masked, with
 *          r1-r3, sp and lr the caller's and r0 = back_to_user. Other
 *          requests: back in the caller's mode with r0 = QEMU's answer.
 */
svc_handler:
	stmia	sp, {r0-r3}
	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_USR
	bne	unexpected
	ldr	r0, [lr, #-4]
	bic	r0, r0, #0xff000000
	ldr	r1, =0x123456
	cmp	r0, r1
	bne	unexpected
	ldmia	sp, {r0-r3}
	cmp	r0, #SEMIHOST_ENTER_SVC
	beq	enter_svc
	svc	0x123456		@ from SVC mode QEMU answers it
	movs	pc, lr

enter_svc:
	mov	r2, sp
	str	lr, [r2, #16]		@ where to continue
	add	r1, r2, #20
	stmia	r1, {sp, lr}^		@ the caller's own sp and lr
	nop
	ldr	sp, [r2, #20]
	ldr	lr, [r2, #24]
	adr	r0, back_to_user
	str	r0, [r2]
	mrs	r0, cpsr
	orr	r0, r0, #0xc0
	msr	cpsr_c, r0
	ldmia	r2, {r0-r3, pc}

/* back_to_user: what request 0x17 hands back; returns to lr in User mode. */
back_to_user:
	mrs	r12, cpsr
	bic	r12, r12, #MODE_MASK
	orr	r12, r12, #MODE_USR
	msr	spsr_cxsf, r12
	movs	pc, lr

unexpected:
	mov	r0, #SYS_WRITE0
	adr	r1, unexpected_text
	svc	0x123456
	mov	r0, #SYS_EXIT
	ldr	r1, =ADP_RUNTIME_ERROR
	svc	0x123456
	b	.
	.ltorg
unexpected_text:
	.asciz	"test-loader: unexpected exception\n"

	.balign	4
scratch:
	.space	32

	.balign	8
	.space	256
call_stack_top:

	.if	USE_ATAGS
	.balign	4
atags:
	ATAG_WORDS
	.endif
