/*
 * Hypervisor stub: lets a boot started in HYP mode drop to SVC mode to
 * decompress and still enter the kernel in HYP mode. Installed while still
 * in HYP, it leaves HYP in a neutral state (no traps, HYP MMU and caches
 * off, true ID values for the lower modes) and serves two hypervisor calls
 * from SVC: set HVBAR, and continue at an address in HYP.
 */
#include "boot/asm.h"

	.section .text.hyp_stub, "ax", %progbits

/*
 * hyp_stub_install: in HYP mode, point HVBAR at hyp_stub_vectors and reset
 * the HYP configuration; in any other mode, return at once.
 * In:      nothing.
 * Out:     nothing.
 * Keeps:   r0-r3, r5, r6, r8-r12, sp, lr, SPSR (the entry road keeps
 *          the entry status in r6 across it).
 * Clobber: r4, r7 (on the boot-loader road, run address and machine type
 *          are taken only after this call), flags.
 */
func hyp_stub_install
	mrs	r4, cpsr
	and	r4, r4, #MODE_MASK
	cmp	r4, #MODE_HYP
	movne	pc, lr

	.arch	armv7-a
	.arch_extension virt
	ldr	r4, .Lstub_vectors
	adr	r7, .Lstub_vectors
	add	r4, r7, r4
	stcopr	r4, HVBAR

	mov	r4, #0
	stcopr	r4, HCR				@ nothing of the lower modes traps
	stcopr	r4, HCPTR
	stcopr	r4, HSTR
	stcopr	r4, HSCTLR			@ HYP: MMU, caches, alignment checks off
	ldcopr	r4, HDCR
	and	r4, r4, #0x1f			@ keep HPMN only
	stcopr	r4, HDCR

	ldcopr	r4, SCTLR
	orr	r4, r4, #0x20			@ CP15BEN
	bic	r4, r4, #0x180			@ ITD, SED
	bic	r4, r4, #0x180000		@ WXN, UWXN
	stcopr	r4, SCTLR

	ldcopr	r4, MIDR
	stcopr	r4, VPIDR
	ldcopr	r4, MPIDR
	stcopr	r4, VMPIDR
	isb

	ldcopr	r4, ID_PFR1
	tst	r4, #0xf0000000			@ GIC system-register interface?
	moveq	pc, lr
	ldcopr	r4, ICC_HSRE
	orr	r4, r4, #0x9			@ SRE, Enable
	stcopr	r4, ICC_HSRE
	isb
	ldcopr	r4, ICC_HSRE
	tst	r4, #1
	movne	r4, #0
	stcoprne r4, ICH_HCR			@ virtual CPU interface off
	mov	pc, lr
	.arch	armv5te
endfunc hyp_stub_install

.Lstub_vectors:
	.word	hyp_stub_vectors - .

/*
 * hyp_stub_trap: HVC from a lower mode, through slot 5.
 * In:      r0 = function (0: HVBAR = r1; 1: continue at r1 in HYP), r1.
 * Out:     r0 = 0, or 0x0badca11 for an unknown function; other registers
 *          unchanged. Uses no stack.
 */
func hyp_stub_trap
	.arch	armv7-a
	.arch_extension virt
	cmp	r0, #1
	bxeq	r1
	cmp	r0, #0
	ldrne	r0, bad_hvc_result
	stcopreq r1, HVBAR
	moveq	r0, #0
	isb
	eret
	.arch	armv5te
endfunc hyp_stub_trap

/*
 * hyp_set_vectors: asks the stub to set HVBAR.
 * In:      r0 = address of a 32-byte aligned HYP vector table.
 * Out:     r0 = the stub's answer (0). Clobber: r1 only.
 */
func hyp_set_vectors
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
	.arch	armv5te
endfunc hyp_set_vectors

/*
 * hyp_soft_restart: asks the stub to continue at an address in HYP mode.
 * In:      r0 = address.  Out: returns only if the call comes back.
 */
func hyp_soft_restart
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	mov	pc, lr
	.arch	armv5te
endfunc hyp_soft_restart

	vector_table hyp_stub_vectors
0:	b	0b				@ reset (unused in HYP)
1:	b	1b				@ undefined instruction
2:	b	2b				@ HVC made in HYP mode
3:	b	3b				@ prefetch abort
4:	b	4b				@ data abort
	b	hyp_stub_trap			@ hyp trap: HVC from a lower mode
6:	b	6b				@ IRQ
7:	b	7b				@ FIQ
	.global	bad_hvc_result
bad_hvc_result:
	.word	0x0badca11
