/*
 * A bare program that enters a loaded image's kernel entry the way the
 * UEFI road does when the firmware left HYP's MMU and caches on: in HYP,
 * with HSCTLR's C (and I) set, it points HVBAR at the image's
 * hyp_reentry_vectors, sets the boot register set with its own "kernel"
 * as the run address, and makes an HVC from HYP. Its kernel reports the
 * registers and HSCTLR it was entered with over semihosting and ends the
 * run; the test judges.
 *
 * params.inc, written by the test, sets:
 *   REENTRY_VECTORS  run-time address of the image's hyp_reentry_vectors
 *   PROBE_STACK      a stack top clear of probe and image
 *   HSCTLR_SET       bits to set in HSCTLR before the call
 */
#include "boot/asm.h"

	.arch	armv7-a
	.arch_extension virt
	.include "params.inc"

	.equ	SYS_EXIT, 0x18
	.equ	ADP_STOPPED_APPLICATION_EXIT, 0x20026
#include "tests/system/hyp_probe/report.S"

	.text
	.global	_start
_start:
	ldr	sp, =PROBE_STACK
	ldcopr	r0, HSCTLR
	ldr	r1, =HSCTLR_SET
	orr	r0, r0, r1
	stcopr	r0, HSCTLR
	isb
	ldcopr	r4, HSCTLR
	report	"hsctlr_before", r4
	mrs	r4, cpsr
	report	"cpsr_before", r4

	ldr	r0, =REENTRY_VECTORS
	stcopr	r0, HVBAR
	isb
	adr	RUN_ADDR, kernel
	ldr	MACH_TYPE, =0x12345678
	ldr	TREE_PTR, =0x4ee00000
	ldr	r0, =0xdead0000		@ what the kernel entry must replace
	ldr	r1, =0xdead0001
	ldr	r2, =0xdead0002
	hvc	#0
	report	"hvc_returned", r0
	b	stop

kernel:
	mov	r9, r0
	mov	r10, r1
	mov	r11, r2
	mrs	r5, cpsr
	ldcopr	r6, HSCTLR
	report	"kernel_r0", r9
	report	"kernel_r1", r10
	report	"kernel_r2", r11
	report	"kernel_cpsr", r5
	report	"kernel_hsctlr", r6
stop:
	mov	r0, #SYS_EXIT
	ldr	r1, =ADP_STOPPED_APPLICATION_EXIT
	svc	0x123456
	b	.
	.ltorg

	put_line_routine
