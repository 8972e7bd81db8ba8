/*
 * A stand-in payload: an ARM program that only spins, padded with
 * pseudo-random filler so that the payload is not trivially small.
 */
	.syntax unified
	.arm
	.text
	.global _start
_start:
	b	.
	.balign	16
	.set	seed, 0x2545f491
	.rept	16384
	.set	seed, (seed * 1103515245 + 12345) & 0xffffffff
	.word	seed
	.endr
