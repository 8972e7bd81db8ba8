/*
 * Entry of the fused-pass probe: a stack, the probe, then the end of the run
 * through semihosting with the probe's result as the exit status.
 */
	.syntax	unified
	.arm

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT_EXTENDED, 0x20
	.equ	ADP_STOPPED_APPLICATION_EXIT, 0x20026

	.text
	.global	_start
_start:
	ldr	sp, =probe_stack_top
	bl	probe_main
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
1:	b	1b

/*
 * void probe_write(const char *text)
 * In:  r0 = NUL-terminated text
 * Out: the text on the semihosting console
 * Clobber: r0-r3, r12, flags
 */
	.global	probe_write
	.type	probe_write, %function
probe_write:
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	0x123456
	bx	lr
	.size	probe_write, . - probe_write

	.p2align 2
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT
	.word	0

	.bss
	.p2align 3
	.space	0x4000
probe_stack_top:
