/*
 * Entry of the test kernel: runs wherever it is placed, entered at its
 * first byte in ARM state. It records what it was entered with before
 * touching anything, puts its stack just above its own image (never below:
 * the 16 KiB there may hold the boot code's page directory, which the
 * report reads) and hands over to kernel_main.
 */
#include "boot/asm.h"

#define STACK_SIZE	0x4000
#define HEADER_MAGIC	0x4b545856	/* "VXTK" */
#define MAX_IMAGE	0x10000000

	.section .text.start, "ax", %progbits
	.global	_start
	.type	_start, %function
_start:
	b	entry

/*
 * Image header. mkkernel.py fills in the words marked "patched" and appends
 * the filler and the block-checksum table; kernel.cpp reads them back.
 */
	.global	kernel_header
kernel_header:
	.word	HEADER_MAGIC
	.word	0			@ image size, checksum table included (patched)
	.word	0			@ offset of the block-checksum table (patched)
	.word	VX_BLOCK_SIZE		@ bytes covered by one table word
	.word	VX_FILLER_SIZE		@ filler bytes requested at build time
	.word	0			@ offset of the filler (patched)
	.word	0

/*
 * entry
 * In:      r0, r1, r2 as the boot code left them; any mode; MMU off or on.
 * Out:     never returns: kernel_main reports and exits over semihosting.
 * Clobber: everything.
 */
entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mov	r8, #0
	mov	r9, #0
	and	r0, r7, #MODE_MASK
	cmp	r0, #MODE_USR
	ldcoprne r8, SCTLR		@ out of reach in User mode
	cmp	r0, #MODE_HYP
	ldcopreq r9, HSCTLR		@ only HYP may read it
	adr	r10, _start		@ the run address

	/*
	 * The generic timer's count at entry, where there is one: under
	 * QEMU's -icount it measures the boot in executed instructions.
	 */
	mov	r11, #0
	cmp	r0, #MODE_USR
	beq	2f
	ldcopr	r0, MIDR
	and	r0, r0, #0x000f0000
	cmp	r0, #0x000f0000		@ CPUID scheme: ID_PFR1 exists
	bne	2f
	ldcopr	r0, ID_PFR1
	tst	r0, #0x000f0000		@ generic timer
	beq	2f
	.arch	armv7-a
	mrrc	p15, 1, r11, r0, c14	@ CNTVCT, low word
	.arch	armv5te
2:

	/* Stack above the image; a header too broken to say the size gets 1 MiB. */
	ldr	r0, [r10, #4]
	ldr	r1, =HEADER_MAGIC
	ldr	r2, [r10, #8]
	cmp	r0, r1
	movne	r2, #0x100000
	cmp	r2, #MAX_IMAGE
	movhi	r2, #0x100000
	add	r2, r2, r10
	add	r2, r2, #7
	bic	r2, r2, #7
	add	sp, r2, #STACK_SIZE

	stmdb	sp!, {r4-r11}		@ struct entry_state, in field order
	mov	r0, sp
	bl	kernel_main
1:	b	1b
	.size	_start, . - _start
	.ltorg
