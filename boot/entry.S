/*
 * The boot-loader entry road, self-relocation, GOT fix-up and kernel entry.
 *
 * Register-level code: it runs with the MMU off, at whatever address the
 * boot loader chose, before any global is reachable. Its state lives in the
 * boot register set (boot/asm.h); every routine it calls preserves that set.
 * Everything is addressed relative to the program counter: the literal words
 * beside link_address_table hold distances or layout constants, not
 * pointers. boot_entry, boot_restart and boot_fixup_and_decompress share one
 * section, in this order, so that they stay together as the layout needs.
 */
#include "boot/asm.h"

	.section .text.boot_entry, "ax", %progbits

/*
 * boot_entry: where the branch at offset 0x20 of the header page leads.
 * In:      r1 = machine type, r2 = device tree, boot tags or 0; any mode;
 *          MMU off; r0 ignored.
 * Out:     falls through into boot_restart in SVC mode with IRQ and FIQ
 *          masked and the boot register set complete: RUN_ADDR = start of
 *          RAM + 0x8000 (bit 0 set when turning the caches on was put off),
 *          MACH_TYPE, TREE_PTR, sp = stack top, SPSR = CPSR at entry.
 */
func boot_entry
	/*
	 * Until the switch to SVC, keep everything in r0-r7: FIQ mode banks
	 * r8-r12, so a value held there would not survive the switch.
	 */
	mrs	r6, cpsr			@ entry status; hyp_stub_install keeps r6
	bl	hyp_stub_install		@ HYP only; clobbers r4, r7
	mov	MACH_TYPE, r1
	mov	r5, r2				@ the tree pointer, for now

	mrs	r0, cpsr
	tst	r0, #3				@ bits [1:0] both 0: User mode
	bne	1f
	mov	r0, #0x17			@ semihosting: enter supervisor mode
	svc	0x123456
1:
	mrs	r0, cpsr
	bic	r1, r0, #MODE_MASK
	orr	r1, r1, #(PSR_I | PSR_F | MODE_SVC)
	eor	r0, r0, #MODE_HYP
	tst	r0, #MODE_MASK
	bne	2f

	/* From HYP, an exception return is the only way down to SVC. */
	.arch	armv7-a
	.arch_extension virt
	orr	r1, r1, #PSR_A
	msr	spsr_cxsf, r1
	adr	r0, 3f
	msr	elr_hyp, r0
	eret
	.arch	armv5te

2:	msr	cpsr_c, r1			@ SVC, I and F set; A as it was
3:	msr	spsr_cxsf, r6			@ boot_mode
	mov	TREE_PTR, r5

	mov	r0, pc
	and	r0, r0, #RAM_START_MASK		@ guess: 128 MiB boundary below us

	ldr	r1, .Lstack_top
	adr	r2, .Lstack_top
	add	sp, r2, r1

	/*
	 * libfdt runs here, before the GOT fix-up: let its stack-protector
	 * slot point at the guard of this running image for the duration.
	 */
	mov	r5, r0
	bl	stack_guard_attach
	mov	r0, r5
	mov	r1, TREE_PTR
	bl	check_mem_start
	mov	r5, r0
	bl	stack_guard_detach
	add	RUN_ADDR, r5, #KERNEL_TEXT_OFFSET

	/*
	 * Turn the caches on now unless the page directory below the run
	 * address could land on this image: that is when P < run address <
	 * L, with P just below the restart point and L = end of BSS + 1 MiB
	 * + 16 KiB - 8.
	 */
	adr	r0, boot_restart - 8		@ P
	ldr	r1, .Learly_cache_headroom
	add	r1, r0, r1			@ L
	cmp	r0, RUN_ADDR
	cmpcc	RUN_ADDR, r1
	orrcc	RUN_ADDR, RUN_ADDR, #DEFER_FLAG
	blcs	cache_on
endfunc boot_entry

/*
 * boot_restart: the restart point. Moves the image out of the kernel's way
 * when decompressing at the run address would overwrite what is still
 * needed, and restarts in the copy; otherwise goes on to the fix-up point.
 * In:      SVC mode, boot register set complete (sp is reset here).
 * Out:     branches to boot_fixup_and_decompress, or jumps to the restart
 *          point of the copy. Keeps RUN_ADDR (flag included), MACH_TYPE,
 *          TREE_PTR, boot_mode.
 * Clobber: r0-r3, r5, r6, r9-r12, lr, flags.
 */
func boot_restart
	ldr	r1, .Lstack_top
	adr	r0, .Lstack_top
	add	sp, r0, r1			@ T
	ldr	r1, .Ldata_end
	adr	r0, .Ldata_end
	add	r9, r0, r1			@ E: end of initialised data

	bl	read_size_word			@ r5 = N

	add	r0, sp, #(BOOT_HEAP_SIZE + PAGE_DIR_SIZE)
	cmp	RUN_ADDR, r0			@ kernel and directory above the heap
	bhs	boot_fixup_and_decompress
	add	r0, RUN_ADDR, r5
	adr	r1, boot_fixup_and_decompress
	cmp	r0, r1				@ kernel ends at or below the fix-up point
	bls	boot_fixup_and_decompress

	ldr	r1, .Lrelocation_slack
	add	r10, RUN_ADDR, r5
	add	r10, r10, r1
	bic	r10, r10, #0xff			@ D
	adr	r11, boot_restart
	bic	r11, r11, #31			@ S

	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	1f
	ldr	r1, .Lhyp_stub_vectors		@ the stub's vectors in the copy
	adr	r0, .Lhyp_stub_vectors
	add	r0, r0, r1
	sub	r0, r0, r11
	add	r0, r0, r10
	bl	hyp_set_vectors			@ changes r0, r1 only
1:
	sub	r12, r9, r11
	add	r12, r12, #31
	bic	r12, r12, #31			@ length
	add	r0, r11, r12
	add	r1, r10, r12
	/* Top down, eight words a step: D > S, so no block is overwritten unread. */
2:	ldmdb	r0!, {r2, r3, r5, r6, r9, r10, r12, lr}
	stmdb	r1!, {r2, r3, r5, r6, r9, r10, r12, lr}
	cmp	r0, r11
	bhi	2b

	sub	RELOC_OFF, r1, r0		@ D - S
	mov	r0, r1
	add	r1, sp, RELOC_OFF		@ the copy, its BSS and its stack
	bl	cache_clean_flush
	adr	r0, boot_restart
	add	pc, r0, RELOC_OFF
endfunc boot_restart

/*
 * boot_fixup_and_decompress: the fix-up point, where both roads meet with
 * the image in its final place. Moves the GOT by the load offset, clears
 * BSS, turns the caches on if that was put off, inflates the payload to the
 * run address, cleans it, turns the caches off and enters the kernel.
 * In:      boot register set complete; sp = stack top, stack empty.
 * Out:     never returns.
 */
func boot_fixup_and_decompress
	adr	r0, link_address_table
	ldmia	r0, {r1, r2, r3, r9, r10}
	subs	r0, r0, r1			@ load offset
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
	b	1f
0:	ldr	r1, [r9]
	add	r1, r1, r0
	str	r1, [r9], #4
1:	cmp	r9, r10
	blo	0b
2:
	/* Sixteen bytes a step: the last may spill into the empty stack bottom. */
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r9, #0
3:	stmia	r2!, {r0, r1, r5, r9}
	cmp	r2, r3
	blo	3b

	tst	RUN_ADDR, #DEFER_FLAG
	bicne	RUN_ADDR, RUN_ADDR, #DEFER_FLAG
	blne	cache_on

	mov	r0, RUN_ADDR
	mov	r1, sp				@ boot_heap: 64 KiB above the stack top
	add	r2, sp, #BOOT_HEAP_SIZE
	mov	r3, MACH_TYPE
	bl	run_decompressor

	bl	read_size_word
	mov	r0, RUN_ADDR
	add	r1, RUN_ADDR, r5
	bl	cache_clean_flush

	/*
	 * With the caches off only code that the UEFI road cleaned may run
	 * (enter_from_uefi cleans from dispatch_cache_op on), so cache_off
	 * returns straight into enter_kernel.
	 */
	ldr	r0, .Lenter_kernel
	adr	lr, .Lenter_kernel
	add	lr, lr, r0
	b	cache_off
endfunc boot_fixup_and_decompress

/*
 * read_size_word: the kernel's decompressed size, from the word after the
 * XZ stream, which need not be aligned.
 * Out:     r5 = size.  Clobber: r0, r1.
 */
func read_size_word
	ldr	r1, .Lsize_word
	adr	r0, .Lsize_word
	add	r0, r0, r1
	ldrb	r5, [r0]
	ldrb	r1, [r0, #1]
	orr	r5, r5, r1, lsl #8
	ldrb	r1, [r0, #2]
	orr	r5, r5, r1, lsl #16
	ldrb	r1, [r0, #3]
	orr	r5, r5, r1, lsl #24
	mov	pc, lr
endfunc read_size_word

/*
 * Link-time addresses: the table's own (to find the load offset) and the
 * bounds of BSS and the GOT. Then the literals of the entry road: distances
 * from each literal to its target, and two layout constants.
 */
	.balign	4
	.global	link_address_table
link_address_table:
	.word	link_address_table
	.word	image_bss_start
	.word	image_bss_end
	.word	image_got_start
	.word	image_got_end
.Lstack_top:
	.word	boot_stack_top - .
.Ldata_end:
	.word	image_data_end - .
.Lsize_word:
	.word	inflated_size_word - .
.Lhyp_stub_vectors:
	.word	hyp_stub_vectors - .
.Lenter_kernel:
	.word	enter_kernel - .
.Learly_cache_headroom:
	.word	early_cache_headroom
.Lrelocation_slack:
	.word	relocation_slack
	.global	link_address_table_end
link_address_table_end:

	.section .text.hyp_reentry, "ax", %progbits

/*
 * hyp_reentry_vectors: HYP vectors for the way into the kernel in HYP mode.
 * An HVC from SVC arrives at the hyp trap (slot 5), an HVC made in HYP at
 * slot 2; anything else stops in its slot.
 */
	vector_table hyp_reentry_vectors
0:	b	0b
1:	b	1b
	b	enter_kernel_from_hyp
3:	b	3b
4:	b	4b
	b	jump_to_kernel
6:	b	6b
7:	b	7b

	.section .text.kernel_entry, "ax", %progbits

/*
 * enter_kernel: where cache_off returns at the end of the road. Enters the
 * kernel directly, or, when the boot started in HYP, back in HYP through
 * the re-entry vectors: the next HVC lands there.
 * In:      RUN_ADDR (flag clear), MACH_TYPE, TREE_PTR, SPSR = boot_mode;
 *          caches off.
 * Out:     never returns.
 */
func enter_kernel
	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	jump_to_kernel

	ldr	r1, .Lhyp_reentry_vectors
	adr	r0, .Lhyp_reentry_vectors
	add	r0, r0, r1
	bl	hyp_set_vectors
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv5te
4:	b	4b
.Lhyp_reentry_vectors:
	.word	hyp_reentry_vectors - .
endfunc enter_kernel

/*
 * jump_to_kernel: enters the kernel at the run address in ARM state.
 * In:      RUN_ADDR (flag clear), MACH_TYPE, TREE_PTR.
 * Out:     never returns; r0 = 0, r1 = machine type, r2 = tree pointer.
 */
func jump_to_kernel
	mov	r0, #0
	mov	r1, MACH_TYPE
	mov	r2, TREE_PTR
	mov	pc, RUN_ADDR
endfunc jump_to_kernel
	.global	jump_to_kernel_end
jump_to_kernel_end:

/*
 * enter_kernel_from_hyp: reached through slot 2 in HYP mode; turns the HYP
 * MMU and data cache off and enters the kernel.
 */
func enter_kernel_from_hyp
	.arch	armv7-a
	ldcopr	r0, HSCTLR
	bic	r0, r0, #5			@ M and C
	stcopr	r0, HSCTLR
	isb
	.arch	armv5te
	b	jump_to_kernel
endfunc enter_kernel_from_hyp
