/*
 * Layout of the boot image. Linked at 0; every stored byte lies at the file
 * offset equal to its link address and to its PE/COFF RVA.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.header_page))
		ASSERT(. == 0x1000, "the header page must be exactly 4 KiB");

		/*
		 * Register-level code, in the order the entry road relies on:
		 * nothing before the fix-up point is needed once decompression
		 * starts, and the relocated copy runs from the restart point on.
		 */
		/*
		 * Gaps between these sections are nops (mov r0, r0). ld writes
		 * a hex fill pattern from its most significant byte on, so the
		 * pattern is the little-endian word's bytes in memory order.
		 */
		FILL(0x0000a0e1)
		KEEP(*(.text.boot_entry))
		ASSERT(boot_entry == 0x1000, "boot_entry must be at 0x1000, where the header branches");
		KEEP(*(.text.cache_on))
		KEEP(*(.text.cache_dispatch))
		KEEP(*(.text.cache_off))
		KEEP(*(.text.cache_flush))
		KEEP(*(.text.hyp_reentry))
		KEEP(*(.text.kernel_entry))
		KEEP(*(.text.enter_from_uefi))

		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)

		FILL(0)
		. = ALIGN(4);
		KEEP(*(.extension_table))
		*(.rodata .rodata.*)

		payload_start = .;
		KEEP(*(.payload))
		payload_end = .;
		inflated_size_word = payload_end - 4;
		. = ALIGN(0x1000);
	}

	.data : {
		image_data_start = .;
		/* The GOT: every word is a link address that the fix-up moves. */
		image_got_start = .;
		*(.got) *(.igot)
		image_got_end = .;
		*(.data .data.*)
		/*
		 * The linker's three reserved words (zero: nothing is linked
		 * dynamically) stay out of the GOT, so the fix-up leaves them.
		 */
		*(.got.plt) *(.igot.plt)
		. = ALIGN(0x200);
		image_data_end = .;
	}

	.bss (NOLOAD) : {
		image_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		image_bss_end = .;
	}

	boot_stack_top = image_bss_end + 0x1000;
	boot_heap_start = boot_stack_top;
	boot_heap_end = boot_stack_top + 0x10000;

	/*
	 * PE/COFF values that follow from the layout. .data's virtual extent
	 * runs to the end of the boot heap, so firmware that loads the image
	 * allocates (and zeroes) BSS, stack and heap with it.
	 */
	pe_size_of_code = image_data_start - 0x1000;
	pe_data_rawsize = image_data_end - image_data_start;
	pe_data_vsize = ALIGN(boot_heap_end - image_data_start, 0x200);
	pe_size_of_image = image_data_start + pe_data_vsize;

	/*
	 * Self-relocation: the copy goes to (run address + kernel size +
	 * slack) rounded down to 256, which must lie above the stretch from
	 * the restart point to the end of jump_to_kernel that still runs from
	 * the old place after the copy.
	 */
	relocation_slack = ((jump_to_kernel_end - boot_restart) + 0x100) & ~0xff;
	/* Early cache decision: end of BSS + 1 MiB + 16 KiB - 8, from a PC 8 bytes short of the restart point. */
	early_cache_headroom = (image_bss_end - boot_restart) + 0x4000 + 0x100000;

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}

ASSERT(jump_to_kernel_end - boot_restart <=
       (boot_fixup_and_decompress - boot_restart) + relocation_slack - 0xff,
       "relocation_slack too small for the code after the restart point");
