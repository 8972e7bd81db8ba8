/*
 * The fused pass of the XZ layer, in assembler for the image: over a span of
 * a block whose filter chain starts with the ARM branch converter and whose
 * check is CRC32, convert each BL back to relative and carry the CRC32 over
 * the converted bytes, eight bytes a step with the slice tables of
 * boot/xz/crc32_slices.h. boot/xz/arm_crc32_pass.cpp is the same pass in C
 * and the reference this one is held to.
 *
 * ARMv5TE has no bit-field extract: each byte's word offset into a slice is
 * one AND of the constant 0x3fc with the shifted CRC word. A BL is rare in
 * the data, so the common word costs a compare and an untaken branch, and
 * the conversion runs out of line.
 */
#include "boot/asm.h"
#include "boot/xz/crc32_slices.h"

buf	.req	r0		@ next byte of the span
crc	.req	r1		@ CRC32 so far, inverted
w0	.req	r2		@ the two words of a step
w1	.req	r3
t	.req	r4		@ scratch: table offsets and entries
u	.req	lr
mask	.req	r5		@ 0x3fc: a byte, as a word offset
bl_top	.req	r6		@ 0xeb: the top byte of a BL (condition always)
end	.req	r7		@ end of the whole steps; then the bytes left
slice0	.req	r8		@ slice bases: slice 0;
slice12	.req	r9		@ slices 1 (down) and 2 (up);
slice34	.req	r10		@ 3 (down) and 4 (up);
slice56	.req	r11		@ 5 (down) and 6 (up);
slice7	.req	r12		@ 7

	/* reg = base + words * 4, for any word count below 4096 */
	.macro	add_words reg, base, words
	add	\reg, \base, #((\words * 4) & 0xff00)
	add	\reg, \reg, #((\words * 4) & 0xff)
	.endm

	/*
	 * Converts the BL in reg, which was loaded from buf - back, and stores
	 * it there; returns to label.
	 * In:  [sp] = bias: ((block offset - span start) << 6) - 0xeb, so that
	 *      (a << 6) + bias + 0x200 is (((block offset of a) + 8) >> 2 << 8) - 0xeb
	 * Clobber: t
	 */
	.macro	convert_bl reg, back, label
	ldr	t, [sp]
	add	t, t, buf, lsl #6
	.if	\back != 8
	add	t, t, #((8 - \back) << 6)
	.endif
	rsb	t, t, \reg, lsl #8	@ ((target - pc) << 8) | 0xeb, in words
	mov	\reg, t, ror #8		@ 0xeb << 24 | (target - pc) & 0xffffff
	str	\reg, [buf, #-\back]
	b	\label
	.endm

	/*
	 * Slices 0 to 3 of the word in reg, highest byte first (loads
	 * interleaved so that no entry is used right after its load).
	 * Out: w0 = slices 0 to 2 combined; u = slice 3, still to combine
	 * Clobber: t
	 */
	.macro	low_slices reg
	and	t, mask, \reg, lsr #22
	and	u, mask, \reg, lsr #14
	ldr	w0, [slice0, t]		@ slice 0, top byte
	ldr	u, [slice12, -u]	@ slice 1
	and	t, mask, \reg, lsr #6
	eor	w0, w0, u
	ldr	t, [slice12, t]		@ slice 2
	and	u, mask, \reg, lsl #2
	eor	w0, w0, t
	ldr	u, [slice34, -u]	@ slice 3, low byte
	.endm

	.text

/*
 * uint32_t xz_arm_crc32_pass(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc)
 * In:  r0 = buf, 4-byte aligned; r1 = size; r2 = block offset of buf[0], a
 *      multiple of 4; r3 = CRC32 of the block so far; xz_crc32_table filled;
 *      the GOT moved (the table is reached through it)
 * Out: r0 = CRC32 carried over the span; the span's whole BL words converted
 *      (a trailing partial word is checked only)
 * Clobber: r1-r3, r12, flags
 */
func xz_arm_crc32_pass
	push	{r4-r11, lr}
	sub	t, r2, buf
	mov	t, t, lsl #6
	sub	t, t, #0xeb
	and	r5, r1, #7		@ bytes after the last whole step
	push	{t, r5}
	add	end, buf, r1
	sub	end, end, r5
	mvn	crc, r3

	ldr	slice0, .Lgot
	ldr	t, .Ltable
.Lpic:	add	slice0, pc, slice0
	ldr	slice0, [slice0, t]
	add_words slice12, slice0, XZ_CRC32_BASE_12
	add_words slice34, slice0, XZ_CRC32_BASE_34
	add_words slice56, slice0, XZ_CRC32_BASE_56
	add_words slice7, slice0, XZ_CRC32_BASE_7
	mov	mask, #0x3fc
	mov	bl_top, #0xeb

	cmp	buf, end
	beq	.Ltail
.Lstep:
	ldmia	buf!, {w0, w1}
	cmp	bl_top, w0, lsr #24
	beq	.Lbl0
.Lback0:
	cmp	bl_top, w1, lsr #24
	beq	.Lbl1
.Lback1:
	eor	crc, crc, w0
	low_slices w1			@ bytes 7 to 4
	and	t, mask, crc, lsr #22
	eor	w0, w0, u
	ldr	t, [slice34, t]		@ slice 4, byte 3
	and	u, mask, crc, lsr #14
	eor	w0, w0, t
	ldr	u, [slice56, -u]		@ slice 5, byte 2
	and	t, mask, crc, lsr #6
	eor	w0, w0, u
	ldr	t, [slice56, t]		@ slice 6, byte 1
	and	u, mask, crc, lsl #2
	eor	w0, w0, t
	ldr	u, [slice7, u]		@ slice 7, byte 0
	cmp	buf, end
	eor	crc, w0, u
	bne	.Lstep

.Ltail:
	ldr	end, [sp, #4]
	cmp	end, #4
	blo	.Lbytes
	sub	end, end, #4
	ldr	w0, [buf], #4
	cmp	bl_top, w0, lsr #24
	beq	.Lbl_word
.Lback_word:
	eor	crc, crc, w0
	low_slices crc			@ bytes 3 to 0
	eor	crc, w0, u
.Lbytes:
	subs	end, end, #1
	blo	.Ldone
	ldrb	t, [buf], #1
	eor	t, t, crc
	and	t, t, #0xff
	ldr	t, [slice0, t, lsl #2]
	eor	crc, t, crc, lsr #8
	b	.Lbytes
.Ldone:
	mvn	r0, crc
	add	sp, sp, #8
	pop	{r4-r11, pc}

	/* A local symbol, so that a profile can tell the converter's share. */
xz_arm_crc32_pass_convert:
.Lbl0:	convert_bl w0, 8, .Lback0
.Lbl1:	convert_bl w1, 4, .Lback1
.Lbl_word: convert_bl w0, 4, .Lback_word

	.p2align 2
.Lgot:	.word	_GLOBAL_OFFSET_TABLE_ - (.Lpic + 8)
.Ltable: .word	xz_crc32_table(GOT)
endfunc xz_arm_crc32_pass

	.unreq	buf
	.unreq	crc
	.unreq	w0
	.unreq	w1
	.unreq	t
	.unreq	u
	.unreq	mask
	.unreq	bl_top
	.unreq	end
	.unreq	slice0
	.unreq	slice12
	.unreq	slice34
	.unreq	slice56
	.unreq	slice7
