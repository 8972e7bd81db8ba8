/*
 * A bare program that drives the hypervisor stub on its own, on virt with
 * the virtualization extensions: started in HYP, it spoils the HYP state,
 * installs the stub, drops to SVC and makes every hypervisor call the stub
 * knows and one it does not, then returns to HYP through the stub and makes
 * an HVC from HYP. It reports what it saw over semihosting, one "key: value"
 * line per fact (values in hex), for the test to judge; it judges nothing.
 *
 * The stub's own source is assembled in, so the probe runs the very code
 * the image carries.
 */
#include "boot/asm.h"

	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec

	.equ	MODE_MASK_ALL, 0x1f
#include "tests/system/hyp_probe/report.S"


	.text
	.global	_start
_start:
	ldr	sp, =0x40200000		@ a stack well clear of the probe

	/* Spoil what the stub must reset. */
	ldr	r0, =0x0000e000		@ trap WFI, WFE and ID reads
	stcopr	r0, HCR
	ldr	r0, =0x00000c00		@ trap CP10 and CP11
	stcopr	r0, HCPTR
	mov	r0, #0x1		@ trap CP15 c0 accesses (MIDR reads) from SVC
	stcopr	r0, HSTR
	ldcopr	r0, HSCTLR
	orr	r0, r0, #0x1000		@ I
	orr	r0, r0, #0x6		@ C, A
	stcopr	r0, HSCTLR
	ldcopr	r0, HDCR
	bic	r0, r0, #0x1f
	orr	r0, r0, #0x63		@ TPMCR, TPM above HPMN = 3, not the reset value
	stcopr	r0, HDCR
	ldcopr	r0, SCTLR
	bic	r0, r0, #0x20		@ CP15BEN
	orr	r0, r0, #0x80		@ ITD
	stcopr	r0, SCTLR
	ldr	r0, =0x12345678		@ a made-up ID for the lower modes
	stcopr	r0, VPIDR
	mov	r0, #0
	stcopr	r0, VMPIDR
	isb
	ldcopr	r4, HDCR
	report	"hdcr_before", r4

	/*
	 * With the GIC's system registers (GICv3): the virtual CPU interface
	 * on, and lower modes not allowed their own ICC_SRE.
	 */
	ldcopr	r0, ID_PFR1
	tst	r0, #0xf0000000
	beq	1f
	mov	r0, #0x1		@ SRE alone
	stcopr	r0, ICC_HSRE
	isb
	mov	r0, #0x1		@ En
	stcopr	r0, ICH_HCR
	isb
	ldcopr	r4, ICH_HCR
	report	"ich_hcr_before", r4
1:
	ldr	r5, =0x55555555		@ registers the install must keep
	ldr	r8, =0x88888888
	ldr	r12, =0xcccccccc
	bl	hyp_stub_install
	report	"hyp_keep_r5", r5
	report	"hyp_keep_r8", r8
	report	"hyp_keep_r12", r12

	ldcopr	r4, HVBAR
	report	"hvbar", r4
	adrl	r4, hyp_stub_vectors_ref
	ldr	r5, [r4]
	add	r4, r4, r5
	report	"stub_vectors", r4
	ldcopr	r4, HCR
	report	"hcr", r4
	ldcopr	r4, HCPTR
	report	"hcptr", r4
	ldcopr	r4, HSTR
	report	"hstr", r4
	ldcopr	r4, HSCTLR
	report	"hsctlr", r4
	ldcopr	r4, HDCR
	report	"hdcr", r4
	ldcopr	r4, SCTLR
	report	"sctlr", r4
	ldcopr	r4, MIDR
	report	"midr", r4
	ldcopr	r4, VPIDR
	report	"vpidr", r4
	ldcopr	r4, MPIDR
	report	"mpidr", r4
	ldcopr	r4, VMPIDR
	report	"vmpidr", r4
	ldcopr	r0, ID_PFR1
	tst	r0, #0xf0000000
	beq	1f
	ldcopr	r4, ICC_HSRE
	report	"icc_hsre", r4
	ldcopr	r4, ICH_HCR
	report	"ich_hcr", r4
1:

	/* Down to SVC, interrupts masked. */
	mov	r0, #(MODE_SVC | 0xc0)
	msr	spsr_cxsf, r0		@ SPSR_hyp: the banked form is not for HYP itself
	adr	r0, in_svc
	msr	elr_hyp, r0
	eret

in_svc:
	ldr	sp, =0x40200000
	mrs	r4, cpsr
	report	"svc_cpsr", r4
	ldcopr	r4, MIDR		@ VPIDR, and no trap
	report	"svc_midr", r4

	/* The install outside HYP: returns at once, keeps what it promises. */
	ldr	r0, =0x10101010
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	ldr	r3, =0x33333333
	ldr	r5, =0x55555555
	ldr	r6, =0x66666666
	ldr	r8, =0x88888888
	ldr	r9, =0x99999999
	ldr	r10, =0xaaaaaaaa
	ldr	r11, =0xbbbbbbbb
	ldr	r12, =0xcccccccc
	bl	hyp_stub_install
	push	{r0-r3, r5, r6, r8-r12}
	/* compare with what was loaded, in push order */
	mov	r4, sp
	adr	r6, kept_values
	mov	r7, #0
	mov	r9, #11
3:	ldr	r5, [r4], #4
	ldr	r10, [r6], #4
	eor	r5, r5, r10
	orr	r7, r7, r5
	subs	r9, r9, #1
	bne	3b
	add	sp, sp, #44
	report	"svc_install_changed", r7

	/* An unknown function: the answer, other registers unchanged. */
	mov	r0, #2
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	hvc	#0
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	report	"bad_call_r0", r4
	report	"bad_call_r1", r5
	report	"bad_call_r2", r6

	/* Set HVBAR to the probe's own vectors; the next HVC lands there. */
	adr	r0, probe_vectors
	bl	hyp_set_vectors
	mov	r4, r0
	report	"set_vectors_r0", r4
	mov	r0, #0x77
	hvc	#0			@ probe_trap reports HVBAR and puts the stub's back
	mov	r4, r0
	report	"after_probe_trap_r0", r4

	/* Continue in HYP through the stub. */
	adr	r0, back_in_hyp
	bl	hyp_soft_restart
	report	"soft_restart_returned", r0
	b	finish

back_in_hyp:
	ldr	sp, =0x40200000
	mrs	r4, cpsr
	report	"restart_cpsr", r4
	ldcopr	r4, HVBAR
	report	"restart_hvbar", r4

	/* An HVC made in HYP is the stub's slot 2, where it spins for good. */
	adr	r0, done_text
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	0x123456
	.global	hvc_in_hyp
hvc_in_hyp:
	hvc	#0
	report	"hvc_in_hyp_returned", r0
finish:
	b	finish

done_text:
	.asciz	"probe: hvc in hyp\n"
	.balign	4

kept_values:
	.word	0x10101010, 0x11111111, 0x22222222, 0x33333333, 0x55555555
	.word	0x66666666, 0x88888888, 0x99999999, 0xaaaaaaaa, 0xbbbbbbbb, 0xcccccccc

hyp_stub_vectors_ref:
	.word	hyp_stub_vectors - hyp_stub_vectors_ref

/* The probe's HYP vectors: only the hypervisor trap is used. */
	vector_table probe_vectors
	.rept	5
	b	.
	.endr
	b	probe_trap
	b	.
	b	.

/* In HYP from the HVC after set-vectors: report, restore the stub, return. */
probe_trap:
	mov	r7, r0
	ldcopr	r4, HVBAR
	report	"probe_trap_hvbar", r4
	report	"probe_trap_r0", r7
	adrl	r4, hyp_stub_vectors_ref
	ldr	r5, [r4]
	add	r4, r4, r5
	stcopr	r4, HVBAR
	isb
	mov	r0, #0
	eret

	put_line_routine

#include "boot/hyp_stub.S"
