/*
 * The UEFI road's way into the boot road: the EFI stub calls
 * enter_from_uefi once it has left boot services, and the boot road goes
 * on from its fix-up point. No overlap test, no relocation: the image runs
 * where the firmware loaded it, and the kernel goes into the window the
 * stub reserved apart from it.
 */
#include "boot/asm.h"

#define HSCTLR_M	0x1
#define HSCTLR_TE	0x40000000	/* exceptions to HYP taken in Thumb state */
#define SCTLR_M		0x1

	.section .text.enter_from_uefi, "ax", %progbits

/*
 * enter_from_uefi: fills the boot register set from the stub's hand-over
 * and joins the boot road at the fix-up point.
 * In:      r0 = kernel run address (2 MiB multiple + 0x8000),
 *          r1 = device tree, r2 = its size; any privileged mode, MMU on
 *          (the firmware's identity map) or off, boot services exited.
 * Out:     never returns. At the fix-up point: RUN_ADDR (deferral flag
 *          set only when the firmware left the MMU off), MACH_TYPE all
 *          ones, TREE_PTR, sp = boot stack top, SPSR = boot_mode.
 * Clobber: everything.
 */
func enter_from_uefi
	mov	RUN_ADDR, r0			@ deferral flag clear for the first clean
	mov	TREE_PTR, r1
	mov	r6, r2				@ the tree size; the cleans keep r6

	/* This code and everything the rest of the road runs from here on. */
	ldr	r0, .Ldispatch_cache_op
	adr	r1, .Ldispatch_cache_op
	add	r0, r1, r0
	adr	r1, enter_from_uefi_end
	bl	cache_clean_flush

	/*
	 * System mode has no SPSR of its own: there boot_mode lives only if
	 * the core lends it one (QEMU shares the User/System bank's).
	 */
	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ boot_mode
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	not_hyp

	.arch	armv7-a
	.arch_extension virt
	ldcopr	r0, HSCTLR
	tst	r0, #HSCTLR_M
	beq	hyp_mmu_off

	/*
	 * The firmware's HYP mapping and caches serve the whole road; the
	 * final HVC, made in HYP, arrives at slot 2 of these vectors.
	 */
	bic	r0, r0, #HSCTLR_TE
	stcopr	r0, HSCTLR
	ldr	r0, .Lhyp_reentry_vectors
	adr	r1, .Lhyp_reentry_vectors
	add	r0, r1, r0
	stcopr	r0, HVBAR
	isb
	b	tree_clean

hyp_mmu_off:
	/* As the boot-loader road does from HYP: install the stub, drop to SVC. */
	mov	r5, RUN_ADDR			@ hyp_stub_install takes r4 and r7
	bl	hyp_stub_install
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #(PSR_I | PSR_F | MODE_SVC)
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0
	adr	r0, svc_from_hyp
	msr	elr_hyp, r0
	eret
	.arch	armv5te
svc_from_hyp:
	mov	r0, #MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode: only its mode is read
	orr	RUN_ADDR, r5, #DEFER_FLAG
	b	tree_clean

not_hyp:
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_M
	orreq	RUN_ADDR, RUN_ADDR, #DEFER_FLAG	@ caches on at the fix-up point

tree_clean:
	/* The kernel reads the tree with the MMU and caches off. */
	mov	r0, TREE_PTR
	add	r1, TREE_PTR, r6
	bl	cache_clean_flush

	ldr	r1, .Lboot_stack_top
	adr	r0, .Lboot_stack_top
	add	sp, r0, r1
	mvn	MACH_TYPE, #0
	b	boot_fixup_and_decompress

	.balign	4
.Ldispatch_cache_op:
	.word	dispatch_cache_op - .
.Lhyp_reentry_vectors:
	.word	hyp_reentry_vectors - .
.Lboot_stack_top:
	.word	boot_stack_top - .
endfunc enter_from_uefi
	.global	enter_from_uefi_end
enter_from_uefi_end:
