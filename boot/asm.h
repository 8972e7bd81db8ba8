/*
 * Shared definitions of the register-level code: the boot register set,
 * the CP15 registers (each named once, reached through ldcopr/stcopr), and
 * the macros every assembler file of the entry road uses.
 */
#pragma once

/*
 * Boot register set: kept in these registers from the entry road to the
 * kernel entry; every routine the road calls preserves them (the cache
 * operations and the hypervisor stub state what else they keep).
 *   run_addr   kernel run address; bit 0 set = turning the caches on was put off
 *   mach_type  machine type for the kernel's r1
 *   tree_ptr   device tree or boot-tag list (or 0) for the kernel's r2
 *   sp         top of boot_stack
 *   SPSR       boot_mode: the CPSR at entry (only its mode field is read)
 * reloc_off is the self-relocation's offset, live across cache_clean_flush.
 */
#define RUN_ADDR	r4
#define RELOC_OFF	r6
#define MACH_TYPE	r7
#define TREE_PTR	r8

#define DEFER_FLAG	1		/* bit 0 of run_addr */
#define MODE_MASK	0x1f
#define MODE_USR	0x10
#define MODE_SVC	0x13
#define MODE_HYP	0x1a
#define PSR_A		0x100
#define PSR_I		0x80
#define PSR_F		0x40
#define KERNEL_TEXT_OFFSET 0x8000
#define RAM_START_MASK	0xf8000000
#define BOOT_HEAP_SIZE	0x10000
#define PAGE_DIR_SIZE	0x4000

/* Identification */
#define MIDR		p15, 0, c0, c0, 0
#define CTR		p15, 0, c0, c0, 1
#define MPIDR		p15, 0, c0, c0, 5
#define ID_PFR1		p15, 0, c0, c1, 1
#define ID_MMFR0	p15, 0, c0, c1, 4
#define ID_MMFR1	p15, 0, c0, c1, 5
#define ID_ISAR4	p15, 0, c0, c2, 4

/* Control and translation */
#define SCTLR		p15, 0, c1, c0, 0
#define TTBR0		p15, 0, c2, c0, 0
#define TTBCR		p15, 0, c2, c0, 2
#define DACR		p15, 0, c3, c0, 0

/* Protection units of ARMv3 and ARMv4 cores */
#define MPU_DCACHEABLE	p15, 0, c2, c0, 0
#define MPU_ICACHEABLE	p15, 0, c2, c0, 1
#define MPU_BUFFERABLE	p15, 0, c3, c0, 0
#define MPU_DATA_AP	p15, 0, c5, c0, 0
#define MPU_INSN_AP	p15, 0, c5, c0, 1
#define MPU_REGION7_D	p15, 0, c6, c7, 0
#define MPU_REGION7_I	p15, 0, c6, c7, 1

/* Cache, branch predictor and TLB maintenance; CP15 barriers */
#define CACHE_INV_ALL_V3 p15, 0, c7, c0, 0	/* whole (unified) cache */
#define ICIALLU		p15, 0, c7, c5, 0	/* invalidate instruction cache */
#define CP15ISB		p15, 0, c7, c5, 4
#define BPIALL		p15, 0, c7, c5, 6
#define DCACHE_INV_ALL	p15, 0, c7, c6, 0
#define IDCACHE_INV_ALL	p15, 0, c7, c7, 0
#define CP15DSB		p15, 0, c7, c10, 4	/* drain write buffer on older cores */
#define DCACHE_CI_ALL	p15, 0, c7, c14, 0	/* clean and invalidate entire data cache */
#define DCCIMVAC	p15, 0, c7, c14, 1
#define DCACHE_CI_INDEX	p15, 0, c7, c14, 2
#define DCACHE_TEST_CI	p15, 0, c7, c14, 3	/* test, clean and invalidate */
#define UCACHE_CI_ALL	p15, 0, c7, c15, 0
#define TLBIALL		p15, 0, c8, c7, 0

/* HYP mode */
#define VPIDR		p15, 4, c0, c0, 0
#define VMPIDR		p15, 4, c0, c0, 5
#define HSCTLR		p15, 4, c1, c0, 0
#define HCR		p15, 4, c1, c1, 0
#define HDCR		p15, 4, c1, c1, 1
#define HCPTR		p15, 4, c1, c1, 2
#define HSTR		p15, 4, c1, c1, 3
#define HVBAR		p15, 4, c12, c0, 0
#define ICC_HSRE	p15, 4, c12, c9, 5
#define ICH_HCR		p15, 4, c12, c11, 0

#ifdef __ASSEMBLER__
	.syntax unified
	.arm

	/* ldcopr reg, REGISTER: read a CP15 register */
	.macro	ldcopr reg, coproc, opc1, crn, crm, opc2
	mrc	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	/* stcopr reg, REGISTER: write a CP15 register (or issue an operation) */
	.macro	stcopr reg, coproc, opc1, crn, crm, opc2
	mcr	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	/* Conditional reads and writes, for the few places that need them. */
	.macro	ldcopreq reg, coproc, opc1, crn, crm, opc2
	mrceq	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm
	.macro	ldcoprne reg, coproc, opc1, crn, crm, opc2
	mrcne	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm
	.macro	stcopreq reg, coproc, opc1, crn, crm, opc2
	mcreq	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm
	.macro	stcoprne reg, coproc, opc1, crn, crm, opc2
	mcrne	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	/* A table of eight exception vectors: 32-byte aligned, gap filled with nops. */
	.macro	vector_table name
	.p2alignl 5, 0xe1a00000
	.global	\name
\name:
	.endm

	/* A routine: global, ARM, typed for the tools. */
	.macro	func name
	.global	\name
	.type	\name, %function
\name:
	.endm

	.macro	endfunc name
	.size	\name, . - \name
	.endm
#endif
