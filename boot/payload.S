/* The compressed kernel: one XZ stream, then its decoded size as a word. */
	.section .payload, "a", %progbits
	.incbin	"payload.bin"
