/*
 * The header page: the first 4 KiB of the image.
 *
 * The same bytes are both the first instructions a boot loader runs and the
 * MS-DOS and PE/COFF headers that UEFI firmware parses. Values that follow
 * from the layout are symbols of boot/image.ld, filled in by the link.
 */
	.syntax unified
	.arm

	.section .header_page, "ax", %progbits
	.global image_start
image_start:
	.word	0xe2255a4d		@ eor r5, r5, #0x4d000: "MZ" ...
	.word	0xe2255a4d		@ ... and again: the pair is a no-op
	.rept	6
	.word	0xe1a00000		@ nop (mov r0, r0)
	.endr
	.word	0xea0003f6		@ b 0x1000 (boot_entry)

	/* boot_image_header, at 0x24 */
	.word	0x016f2818		@ magic
	.word	0			@ link address of the first byte
	.word	image_data_end		@ end of initialised data = file length
	.word	0x04030201		@ byte-order marker
	.word	0x45454545		@ an extension-table offset follows
	.word	extension_table		@ file offset of the extension table
	.word	pe_header - image_start	@ PE header offset, also e_lfanew

	/* PE/COFF signature and file header, at 0x40 */
pe_header:
	.ascii	"PE\0\0"
	.hword	0x01c2			@ Machine: IMAGE_FILE_MACHINE_THUMB
	.hword	2			@ NumberOfSections
	.word	0			@ TimeDateStamp
	.word	0			@ PointerToSymbolTable
	.word	0			@ NumberOfSymbols
	.hword	optional_header_end - optional_header	@ SizeOfOptionalHeader
	.hword	0x0306			@ executable, 32-bit, stripped; relocatable

	/* PE32 optional header, at 0x58 */
optional_header:
	.hword	0x010b			@ Magic: PE32
	.byte	0x02, 0x14		@ linker version
	.word	pe_size_of_code		@ SizeOfCode
	.word	pe_data_vsize		@ SizeOfInitializedData
	.word	0			@ SizeOfUninitializedData
	.word	uefi_image_entry	@ AddressOfEntryPoint
	.word	0x1000			@ BaseOfCode
	.word	image_data_start	@ BaseOfData
	.word	0			@ ImageBase
	.word	0x1000			@ SectionAlignment
	.word	0x200			@ FileAlignment
	.hword	0, 0			@ operating-system version
	.hword	3, 0			@ image version
	.hword	0, 0			@ subsystem version
	.word	0			@ Win32VersionValue
	.word	pe_size_of_image	@ SizeOfImage
	.word	0x1000			@ SizeOfHeaders
	.word	0			@ CheckSum
	.hword	10			@ Subsystem: EFI application
	.hword	0			@ DllCharacteristics
	.word	0, 0, 0, 0		@ stack and heap reserve and commit
	.word	0			@ LoaderFlags
	.word	6			@ NumberOfRvaAndSizes
	.rept	6			@ export, import, resource, exception,
	.word	0, 0			@ certificate, base relocation: all empty
	.endr
optional_header_end:

	/* section table, at 0xe8 */
	.ascii	".text\0\0\0"
	.word	pe_size_of_code		@ VirtualSize
	.word	0x1000			@ VirtualAddress
	.word	pe_size_of_code		@ SizeOfRawData
	.word	0x1000			@ PointerToRawData
	.word	0, 0			@ relocations, line numbers
	.hword	0, 0
	.word	0x60000020		@ code, execute, read

	.ascii	".data\0\0\0"
	.word	pe_data_vsize		@ VirtualSize
	.word	image_data_start	@ VirtualAddress
	.word	pe_data_rawsize		@ SizeOfRawData
	.word	image_data_start	@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040		@ initialised data, read, write

	.word	0xe320f000, 0xe320f000	@ nop words, never executed
	.org	0x1000, 0

/*
 * Extension table: describes the image to loaders.
 * One "QTVB" entry: size-word offset, kernel BSS size, text offset, heap size.
 */
	.section .extension_table, "a", %progbits
	.balign	4
	.global	extension_table
extension_table:
	.word	6
	.ascii	"QTVB"
	.word	inflated_size_word
	/* The EFI stub reads this value (never as an address) to check that the
	   kernel fits the window it reserves. */
	.global	kernel_bss_word
	.hidden	kernel_bss_word
kernel_bss_word:
	.word	kernel_bss_size
	.word	0x8000
	.word	0x10000
	.word	0
	.global	extension_table_end
extension_table_end:
