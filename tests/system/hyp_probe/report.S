/*
 * What the probes report with: one "KEY: 0xVALUE" line over semihosting
 * per fact, for the test to judge.
 */
	.equ	SYS_WRITE0, 0x04

	/* key: value line for the value in \reg (r0-r3 clobbered) */
	.macro	report key, reg
	mov	r1, \reg
	adr	r0, 91f
	bl	put_line
	b	92f
91:	.asciz	"\key"
	.balign	4
92:
	.endm

/* put_line: writes "KEY: 0xVALUE\n" (r0 = key, r1 = value); clobbers r0-r3. */
	.macro	put_line_routine
put_line:
	push	{r4, r5, lr}
	sub	sp, sp, #80
	mov	r4, sp
1:	ldrb	r2, [r0], #1
	cmp	r2, #0
	strbne	r2, [r4], #1
	bne	1b
	mov	r2, #':'
	strb	r2, [r4], #1
	mov	r2, #' '
	strb	r2, [r4], #1
	mov	r2, #'0'
	strb	r2, [r4], #1
	mov	r2, #'x'
	strb	r2, [r4], #1
	mov	r5, #28
2:	mov	r2, r1, lsr r5
	and	r2, r2, #0xf
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	strb	r2, [r4], #1
	subs	r5, r5, #4
	bpl	2b
	mov	r2, #'\n'
	strb	r2, [r4], #1
	mov	r2, #0
	strb	r2, [r4]
	mov	r1, sp
	mov	r0, #SYS_WRITE0
	svc	0x123456
	add	sp, sp, #80
	pop	{r4, r5, pc}
	.ltorg
	.endm
