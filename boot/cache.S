/*
 * The cache layer: turn the caches (and the MMU or protection unit) on,
 * clean them, turn them off, for whichever processor runs the image.
 *
 * Each operation's entry loads the byte offset of its action word within a
 * row of processor_cache_table into r3 and jumps to dispatch_cache_op,
 * which reads MIDR, finds the first row that matches it and jumps into the
 * row's action word: a branch to one of the routines below, or an immediate
 * return. Nothing is chosen at build time, and everything is PC-relative,
 * so the layer runs at any address, in the relocated copy, before the GOT
 * is fixed up and before BSS is cleared.
 *
 * Shared register contract (no stack, no globals):
 *   called with bl, returns to lr;
 *   kept: run_addr (r4, deferral flag included), mach_type (r7),
 *         tree_ptr (r8), sp, lr, CPSR/SPSR (boot_mode);
 *         cache_off and cache_clean_flush also keep reloc_off (r6);
 *   may destroy: r0-r3, r9-r12, flags; cache_on also r5 and r6.
 * What the dispatcher hands the routines:
 *   r1 = id ^ MIDR of the row, r2 = its mask, r3 = action offset,
 *   r9 = MIDR, r12 = the row, r4 = run_addr,
 *   r0 = range start and r10 = range end (cache_clean_flush only).
 *
 * Maintenance operations are issued with a zero operand unless the
 * operand carries an address or an index.
 */
#include "boot/asm.h"


#define ACTION_ON	8		/* byte offsets of the action words in a row */
#define ACTION_OFF	12
#define ACTION_FLUSH	16
#define ROW_SIZE	20

#define SCTLR_M		0x1		/* MMU or protection unit */
#define SCTLR_A		0x2		/* alignment faults */
#define SCTLR_C		0x4		/* data (or unified) cache */
#define SCTLR_W		0x8		/* write buffer */
#define SCTLR_CP15BEN	0x20		/* CP15 barrier operations enabled */
#define SCTLR_I		0x1000		/* instruction cache */
#define SCTLR_RR	0x4000		/* round-robin replacement */
#define SCTLR_U		0x400000	/* ARMv6 unaligned access model */
#define SCTLR_TRE	0x10000000	/* TEX remap */

#define SECTION_AP_RW	0xc00		/* read/write at every privilege level */
#define SECTION		0x2
#define SECTION_B	0x4
#define SECTION_XN	0x10		/* must-be-one before ARMv6, execute-never after */
#define ATTR_WB_V4	0x1e		/* section, B, C, bit 4 */
#define ATTR_WB_V7	0x0e		/* section, B, C: executable */

/*
 * set_cp15ben reg, tmp: set CP15BEN in reg (SCTLR as read), write SCTLR and
 * synchronise. The ISB instruction exists only where ID_ISAR4 lists barrier
 * instructions (ARMv7); the ARMv6 cores that share the ARMv7 row always
 * have the CP15 barrier, whatever their SCTLR reads.
 * Clobber: reg, tmp, flags
 */
	.macro	set_cp15ben reg, tmp
	orr	\reg, \reg, #SCTLR_CP15BEN
	stcopr	\reg, SCTLR
	ldcopr	\tmp, ID_ISAR4
	tst	\tmp, #0xf0000		@ Barrier_instrs
	bne	.Lisb_\@
	mov	\tmp, #0
	stcopr	\tmp, CP15ISB
	b	.Lsynced_\@
.Lisb_\@:
	isb
.Lsynced_\@:
	.endm

/* ------------------------------------------------------------------------
 * Turning on. Outside the range the UEFI re-entry cleans.
 * --------------------------------------------------------------------- */
	.section .text.cache_on, "ax", %progbits
	.arm

/*
 * cache_on: MMU (or protection unit) and caches on, as the running
 * processor's row says, with a flat mapping whose page directory is the
 * 16 KiB below the run address.
 * In:  r4 = run_addr (deferral flag clear), lr = return address
 * Out: caches on; r4, r7, r8, sp, lr kept
 * Clobber: r0-r3, r5, r6, r9-r12, flags
 */
func cache_on
	mov	r3, #ACTION_ON
	b	dispatch_cache_op
endfunc cache_on

/*
 * cache_on_v6: ARMv6 takes the unaligned access model without alignment
 * faults, then goes the ARMv4 way.
 * In/Out/Clobber: as cache_on_v4_mmu
 */
func cache_on_v6
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	stcopr	r0, SCTLR
	b	cache_on_v4_mmu
endfunc cache_on_v6

/*
 * cache_on_v4_mmu: flat write-back mapping; SCTLR gains 0x503d.
 * In:  r4 = run_addr, lr = return address
 * Out: MMU, caches and write buffer on
 * Clobber: r0-r3, r5, r9-r11, flags
 */
func cache_on_v4_mmu
	mov	r11, lr			@ build and enable are calls of our own
	mov	r5, #ATTR_WB_V4
	bl	build_section_page_table
	mov	r0, #0
	stcopr	r0, CP15DSB		@ drain the write buffer: the directory is in memory
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #0x30		@ bits 4 and 5, fixed at 1 on later cores
	bl	enable_mmu_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	lr, r11		@ the caller finds lr unchanged
	mov	pc, lr
endfunc cache_on_v4_mmu

/*
 * cache_on_fa526: as ARMv4, but the caches are invalidated first and only
 * the I bit joins M, C and W; SCTLR gains 0x100d.
 * In:  r4 = run_addr, lr = return address
 * Out: MMU, caches and write buffer on
 * Clobber: r0-r3, r5, r9-r11, flags
 */
func cache_on_fa526
	mov	r11, lr
	mov	r5, #ATTR_WB_V4
	bl	build_section_page_table
	mov	r0, #0
	stcopr	r0, IDCACHE_INV_ALL
	stcopr	r0, CP15DSB
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	enable_mmu_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	lr, r11		@ the caller finds lr unchanged
	mov	pc, lr
endfunc cache_on_fa526

/*
 * cache_on_v7: ARMv7 (and ARMv6 with the CPUID scheme). With a VMSA, a
 * flat executable write-back mapping under domain 0 as a client, so the
 * uncached sections are execute-never; without one, only the caches.
 * In:  r4 = run_addr, lr = return address
 * Out: caches on, MMU on when ID_MMFR0 reports a VMSA
 * Clobber: r0-r3, r5, r9-r12, flags
 */
func cache_on_v7
	.arch	armv7-a
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	/* The barriers below are CP15 operations. */
	set_cp15ben r0, r1
1:	mov	r11, lr
	ldcopr	r12, ID_MMFR0
	ands	r12, r12, #0xf		@ r12 != 0: VMSA, kept across the build
	beq	2f
	mov	r5, #ATTR_WB_V7
	bl	build_section_page_table
2:	mov	r0, #0
	stcopr	r0, CP15DSB
	teq	r12, #0
	beq	3f
	stcopr	r0, TLBIALL
3:	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_TRE
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #0x3c		@ C, bits 3 and 4, CP15BEN
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	teq	r12, #0
	beq	4f
	orr	r0, r0, #SCTLR_M
	ldcopr	r1, TTBCR
	bic	r1, r1, #0x80000000	@ EAE: short descriptors
	bic	r1, r1, #0x17		@ PD0, N: TTBR0 walks everything
	stcopr	r3, TTBR0
	mvn	r2, #2			@ 0xfffffffd: domain 0 client, 1-15 manager
	stcopr	r2, DACR
	stcopr	r1, TTBCR
4:	mov	r2, #0
	stcopr	r2, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r2, CP15ISB
	mov	lr, r11		@ the caller finds lr unchanged
	mov	pc, lr
	.arch	armv5te
endfunc cache_on_v7

/*
 * cache_on_v4_mpu: ARMv4 protection unit, separate I and D sides: region 7
 * over all 4 GiB, cacheable, bufferable, full access.
 * In:  lr = return address
 * Out: protection unit, caches and write buffer on (control gains 0x102d)
 * Clobber: r0
 */
func cache_on_v4_mpu
	mov	r0, #0x3f		@ base 0, 4 GiB, enabled
	stcopr	r0, MPU_REGION7_D
	stcopr	r0, MPU_REGION7_I
	mov	r0, #0x80		@ region 7 only
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_ICACHEABLE
	stcopr	r0, MPU_BUFFERABLE
	mov	r0, #0xc000		@ region 7 full access, the others none
	stcopr	r0, MPU_INSN_AP
	stcopr	r0, MPU_DATA_AP
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, ICIALLU
	stcopr	r0, DCACHE_INV_ALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #0x2d		@ unit, D cache, write buffer, bit 5
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DCACHE_INV_ALL
	mov	pc, lr
endfunc cache_on_v4_mpu

/*
 * cache_on_v3_mpu: ARMv3 protection unit with one unified cache; its
 * region, cacheable and permission registers sit where the ARMv4 data
 * side's do.
 * In:  lr = return address
 * Out: protection unit, cache and write buffer on (control gains 0x0d)
 * Clobber: r0
 */
func cache_on_v3_mpu
	mov	r0, #0x3f
	stcopr	r0, MPU_REGION7_D
	mov	r0, #0x80
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_BUFFERABLE
	mov	r0, #0xc000
	stcopr	r0, MPU_DATA_AP
	mov	r0, #0
	stcopr	r0, CACHE_INV_ALL_V3
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CACHE_INV_ALL_V3
	mov	pc, lr
endfunc cache_on_v3_mpu

/*
 * build_section_page_table: 4096 flat section entries, cacheable with the
 * given attribute set over the 256 MiB window from the 256 KiB boundary at
 * or below the directory, and over this code's section and the next one;
 * everything else uncached and (from ARMv6) execute-never. Plain stores:
 * MMU and data cache are still off.
 * In:  r4 = run_addr (bit 0 ignored), r5 = attribute set, lr = return
 * Out: r3 = directory address D = (r4 - 0x4000) & ~0x3fff
 * Clobber: r0-r2, r9, r10, flags
 */
func build_section_page_table
	sub	r3, RUN_ADDR, #PAGE_DIR_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14		@ D
	mov	r9, r3, lsr #18
	mov	r9, r9, lsl #18		@ S: window start
	add	r10, r9, #0x10000000	@ E: window end, mod 2^32
	mov	r0, #SECTION_AP_RW
	orr	r0, r0, #SECTION	@ entry of section 0 without its attributes
	mov	r1, r3
	/*
	 * S and E are 256 KiB aligned, so comparing the entry (base plus low
	 * bits) gives the same answer as comparing the base. The carry out of
	 * the last step ends the loop after entry 4095.
	 */
1:	cmp	r0, r9
	cmphs	r10, r0
	orrhi	r2, r0, r5		@ S <= base < E
	orrls	r2, r0, #SECTION_XN
	str	r2, [r1], #4
	adds	r0, r0, #0x100000
	bcc	1b
	/* The code that runs once the MMU is on: cacheable and, on ARMv7, executable. */
	mov	r0, pc, lsr #20		@ c: the section holding this code
	orr	r2, r5, #SECTION_AP_RW
	orr	r2, r2, #SECTION_B
	orr	r1, r2, r0, lsl #20
	str	r1, [r3, r0, lsl #2]
	add	r0, r0, #1
	orr	r1, r2, r0, lsl #20
	str	r1, [r3, r0, lsl #2]
	mov	pc, lr
endfunc build_section_page_table

/*
 * enable_mmu_common: MMU, data cache and write buffer on, every domain a
 * manager. The SCTLR write, its read-back and the return share one
 * aligned 32-byte block, fetched as one line while the switch takes effect;
 * the return depends on the value read back (shifted out entirely), so it
 * cannot overtake the write.
 * In:  r0 = control value, r3 = D, lr = return address
 * Out: r0 = SCTLR as read back
 * Clobber: r0, r1
 */
func enable_mmu_common
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r3, TTBR0		@ walk attributes 0
	mvn	r1, #0
	stcopr	r1, DACR		@ all domains manager: no access checks
	b	1f
	.p2alignl 5, 0xe1a00000
1:	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32
endfunc enable_mmu_common

/* ------------------------------------------------------------------------
 * From here to the last clean routine: one contiguous range, which the
 * UEFI re-entry cleans before it relies on it.
 * --------------------------------------------------------------------- */
	.section .text.cache_dispatch, "ax", %progbits

/*
 * dispatch_cache_op: run the action of the first row whose id matches
 * MIDR under its mask. Row 19 matches everything, so there is no end test.
 * MIDR is read at every call.
 * In:  r3 = action offset (8 on, 12 off, 16 flush), lr = operation's return
 * Out: jumps to row + r3 with r1 = id ^ MIDR, r2 = mask, r9 = MIDR,
 *      r12 = the row
 * Clobber: r1, r2, r9, r12, flags
 */
func dispatch_cache_op
	adr	r12, processor_cache_table
	ldcopr	r9, MIDR
1:	ldmia	r12, {r1, r2}
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #ROW_SIZE
	b	1b
endfunc dispatch_cache_op

/* An action word: a branch to the routine, or (none) an immediate return. */
	.macro	cache_action routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	/* id, mask, on, off, flush */
	.macro	cache_row id, mask, on, off, flush
	.word	\id, \mask
	cache_action \on
	cache_action \off
	cache_action \flush
	.endm

/*
 * First match wins: cores with the pre-ARM7 or ARM7 ID layout stop at rows
 * 1-7 before rows 14-18 look at the architecture field alone, and an ARMv6
 * core with the CPUID scheme takes the ARMv7 row.
 */
	.global	processor_cache_table
	.type	processor_cache_table, %object
processor_cache_table:
	/* 1: ARM, layout older than ARM7 */
	cache_row 0x41000000, 0xff00f000, none, none, none
	/* 2: ARM7 family without Thumb, parts 0x700-0x71f */
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	/* 3: ARM720T */
	cache_row 0x41807200, 0xffffff00, cache_on_v4_mmu, cache_off_v4_mmu, none
	/* 4: ARM740T */
	cache_row 0x41007400, 0xff00ff00, cache_on_v3_mpu, cache_off_v3_mpu, cache_flush_v3
	/* 5: ARM940T, ARM946E-S */
	cache_row 0x41009400, 0xff00ff00, cache_on_v4_mpu, cache_off_v4_mpu, cache_flush_v4_mpu
	/* 6: ARM926EJ-S */
	cache_row 0x41069260, 0xff0ffff0, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v5tej
	/* 7: other ARM7-layout cores */
	cache_row 0x00007000, 0x0000f000, none, none, none
	/* 8: SA-110 and 0xa11 */
	cache_row 0x4401a100, 0xffffffe0, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v4_mmu
	/* 9: Intel part 0xb11 */
	cache_row 0x6901b110, 0xfffffff0, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v4_mmu
	/* 10: Marvell ARMv5TE, parts 0x690-0x69f */
	cache_row 0x56056900, 0xffffff00, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v4_mmu
	/* 11: Marvell ARMv5TE variant 1, parts 0x800-0x8ff */
	cache_row 0x56158000, 0xfffff000, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v5tej
	/* 12: other Marvell ARMv5TE */
	cache_row 0x56050000, 0xff0f0000, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v5tej
	/* 13: FA526 */
	cache_row 0x66015261, 0xff01fff1, cache_on_fa526, cache_off_v4_mmu, cache_flush_fa526
	/* 14: ARMv4T */
	cache_row 0x00020000, 0x000f0000, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v4_mmu
	/* 15: ARMv5TE */
	cache_row 0x00050000, 0x000f0000, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v4_mmu
	/* 16: ARMv5TEJ */
	cache_row 0x00060000, 0x000f0000, cache_on_v4_mmu, cache_off_v4_mmu, cache_flush_v5tej
	/* 17: ARMv6, parts 0xb00-0xbff */
	cache_row 0x0007b000, 0x000ff000, cache_on_v6, cache_off_v4_mmu, cache_flush_v6
	/* 18: CPUID scheme (ARMv7) */
	cache_row 0x000f0000, 0x000f0000, cache_on_v7, cache_off_v7, cache_flush_v7
	/* 19: anything else: caches as they were found */
	cache_row 0x00000000, 0x00000000, none, none, none
	.global	processor_cache_table_end
processor_cache_table_end:
	.size	processor_cache_table, processor_cache_table_end - processor_cache_table

/* ------------------------------------------------------------------------
 * Turning off. None of these cleans: the caller cleans first.
 * --------------------------------------------------------------------- */
	.section .text.cache_off, "ax", %progbits

/*
 * cache_off: MMU (or protection unit) and data cache off; the instruction
 * cache enable stays as it was.
 * In:  lr = return address
 * Out: r4, r6, r7, r8, sp, lr kept
 * Clobber: r0-r3, r9-r12, flags
 */
func cache_off
	mov	r3, #ACTION_OFF
	b	dispatch_cache_op
endfunc cache_off

/*
 * cache_off_v4_mmu: SCTLR loses M, C and W; caches and TLBs invalidated.
 * In:  lr = return address
 * Clobber: r0
 */
func cache_off_v4_mmu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, IDCACHE_INV_ALL
	stcopr	r0, TLBIALL
	mov	pc, lr
endfunc cache_off_v4_mmu

/*
 * cache_off_v7: SCTLR loses M and C; TLBs and branch predictors dropped.
 * The barriers rely on CP15BEN, set by cache_on_v7 or cache_flush_v7, one
 * of which has always run before.
 * In:  lr = return address
 * Clobber: r0
 */
func cache_off_v7
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, TLBIALL
	stcopr	r0, BPIALL
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc cache_off_v7

/*
 * cache_off_v4_mpu: protection unit, data cache and write buffer off.
 * In:  lr = return address
 * Clobber: r0
 */
func cache_off_v4_mpu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, DCACHE_INV_ALL
	stcopr	r0, ICIALLU
	mov	pc, lr
endfunc cache_off_v4_mpu

/*
 * cache_off_v3_mpu: protection unit, cache and write buffer off.
 * In:  lr = return address
 * Clobber: r0
 */
func cache_off_v3_mpu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CACHE_INV_ALL_V3
	mov	pc, lr
endfunc cache_off_v3_mpu

/* ------------------------------------------------------------------------
 * Cleaning. While the deferral flag is set the data cache has never been
 * on, so there is nothing dirty to write back.
 * --------------------------------------------------------------------- */
	.section .text.cache_flush, "ax", %progbits

/*
 * cache_clean_flush: write back what the data cache holds dirty and drop
 * the instruction cache, so that [r0, r1) can be executed, or read with
 * the caches off. Only the ARMv7 by-line clean limits itself to the range.
 * In:  r0 = range start, r1 = range end, r4 = run_addr (bit 0: deferred),
 *      lr = return address
 * Out: r4, r6, r7, r8, sp, lr kept
 * Clobber: r0-r3, r9-r12, flags
 */
func cache_clean_flush
	mov	r10, r1			@ the dispatcher overwrites r1
	mov	r3, #ACTION_FLUSH
	b	dispatch_cache_op
endfunc cache_clean_flush

/*
 * cache_flush_v4_mmu: no clean operation, so evict every line by reading
 * twice the data cache's size, from this routine on (the two sections the
 * directory always maps cacheable). Without a cache type register (CTR
 * reads as MIDR) assume 64 KiB in 32-byte steps.
 * In:  r4 = run_addr, r9 = MIDR, lr = return address
 * Clobber: r0-r3, r11, flags
 */
func cache_flush_v4_mmu
	tst	RUN_ADDR, #DEFER_FLAG
	movne	pc, lr
	mov	r2, #0x10000		@ read size
	mov	r11, #32		@ step
	ldcopr	r3, CTR
	teq	r3, r9
	beq	1f
	mov	r1, r3, lsr #12
	and	r1, r1, #3		@ line-length field
	mov	r11, #8
	mov	r11, r11, lsl r1
	mov	r1, r3, lsr #18
	and	r1, r1, #7		@ size field
	mov	r2, #0x400
	mov	r2, r2, lsl r1
	tst	r3, #0x4000		@ M: one and a half times the size
	addne	r2, r2, r2, lsr #1
1:	adr	r1, cache_flush_v4_mmu
	bic	r1, r1, #0x3f
	add	r2, r1, r2
2:	ldr	r3, [r1], r11
	teq	r1, r2			@ read size is a multiple of the step
	bne	2b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DCACHE_INV_ALL
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc cache_flush_v4_mmu

/*
 * cache_flush_v5tej: test, clean and invalidate until the cache reports
 * no dirty line left (Z set).
 * In:  r4 = run_addr, lr = return address
 * Clobber: r0, flags
 */
func cache_flush_v5tej
	tst	RUN_ADDR, #DEFER_FLAG
	movne	pc, lr
1:	ldcopr	APSR_nzcv, DCACHE_TEST_CI
	bne	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc cache_flush_v5tej

/*
 * cache_flush_v6: whole data and unified cleans (skipped while deferred),
 * instruction cache invalidate and drain always.
 * In:  r4 = run_addr, lr = return address
 * Clobber: r0, flags
 */
func cache_flush_v6
	mov	r0, #0
	tst	RUN_ADDR, #DEFER_FLAG
	bne	1f
	stcopr	r0, DCACHE_CI_ALL
1:	stcopr	r0, ICIALLU
	bne	2f
	stcopr	r0, UCACHE_CI_ALL
2:	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc cache_flush_v6

/*
 * cache_flush_v7: whole data-cache clean when ID_MMFR1 offers one,
 * otherwise clean by line over [r0, r10) to the point of coherency
 * (skipped while deferred); then drop the instruction cache between
 * barriers. The by-line loop stops at the last line instead of stepping
 * past it, so it never wraps at the top of the address space.
 * In:  r0 = range start, r10 = range end, r4 = run_addr, lr = return
 * Clobber: r0-r3, flags
 */
func cache_flush_v7
	.arch	armv7-a
	ldcopr	r1, SCTLR
	tst	r1, #SCTLR_CP15BEN
	bne	1f
	set_cp15ben r1, r2
1:	tst	RUN_ADDR, #DEFER_FLAG
	bne	4f
	ldcopr	r1, ID_MMFR1
	tst	r1, #0xf0000		@ Harvard L1 whole-cache operations
	beq	2f
	mov	r1, #0
	stcopr	r1, DCACHE_CI_ALL
	b	4f
2:	ldcopr	r3, CTR
	mov	r3, r3, lsr #16
	and	r3, r3, #0xf		@ DminLine: log2 of the line in words
	mov	r2, #4
	mov	r2, r2, lsl r3		@ line size in bytes
	sub	r3, r2, #1
	bic	r0, r0, r3		@ first line
	sub	r1, r10, #1
	bic	r1, r1, r3		@ last line
	cmp	r0, r1
	bhi	4f			@ empty range
3:	stcopr	r0, DCCIMVAC
	cmp	r0, r1
	add	r0, r0, r2
	blo	3b
4:	mov	r1, #0
	stcopr	r1, CP15DSB
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	stcopr	r1, CP15ISB
	mov	pc, lr
	.arch	armv5te
endfunc cache_flush_v7

/*
 * cache_flush_fa526: whole data-cache clean, instruction cache, drain.
 * In:  r4 = run_addr, lr = return address
 * Clobber: r0, flags
 */
func cache_flush_fa526
	tst	RUN_ADDR, #DEFER_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, DCACHE_CI_ALL
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc cache_flush_fa526

/*
 * cache_flush_v4_mpu: clean and invalidate by index, 8 segments of 64
 * entries, from segment 7 index 63 down to operand 0.
 * In:  r4 = run_addr, lr = return address
 * Clobber: r0, r1, r3, flags
 */
func cache_flush_v4_mpu
	tst	RUN_ADDR, #DEFER_FLAG
	movne	pc, lr
	mov	r1, #(7 << 5)		@ segment, bits [7:5]
1:	mov	r0, #(63 << 26)		@ index, bits [31:26]
2:	orr	r3, r0, r1
	stcopr	r3, DCACHE_CI_INDEX
	subs	r0, r0, #(1 << 26)
	bcs	2b			@ borrow after index 0
	subs	r1, r1, #(1 << 5)
	bcs	1b			@ borrow after segment 0
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc cache_flush_v4_mpu

/*
 * cache_flush_v3: invalidate the whole unified cache.
 * In:  r4 = run_addr, lr = return address
 * Clobber: r0
 */
func cache_flush_v3
	tst	RUN_ADDR, #DEFER_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, CACHE_INV_ALL_V3
	mov	pc, lr
endfunc cache_flush_v3
