/*
 * The test kernel is one read-only stretch linked at 0 that runs wherever it
 * is placed: no writable data, no GOT, nothing a loader would have to move.
 */
ENTRY(_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
	}
	.got : { *(.got .got.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes) }
}

ASSERT(SIZEOF(.got) == 0, "the test kernel must not use a GOT")
ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the test kernel must not have writable globals")
