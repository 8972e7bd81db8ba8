// The decompression driver: inflates the payload to the kernel's run
// address, with the boot heap serving the XZ decoder. Runs once per boot,
// after the GOT has been moved by the load offset.
#include "boot/decompress.h"

#include "boot/libc.h"
#include "boot/xz/xz.h"

extern "C" {

// Bounds of the payload, placed by the linker script: the first byte of the
// XZ stream and the first byte after the size word behind it.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];

uint32_t heap_start;
uint32_t heap_end;
uint32_t heap_alloc_ptr;
uint32_t heap_alloc_count;
uint32_t output_start;
uint32_t machine_type;

void *malloc(int size)
{
    if (size < 0)
        return nullptr;

    uint32_t p = heap_alloc_ptr != 0 ? heap_alloc_ptr : heap_start;
    p = (p + 7) & ~7u;
    heap_alloc_ptr = p + static_cast<uint32_t>(size);
    // A block may not reach heap_end; a heap_end of 0 sets no limit.
    if (p + static_cast<uint32_t>(size) > heap_end - 1)
        return nullptr;
    heap_alloc_count++;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(p));
}

void free(void *)
{
    // Space comes back only when the last live block goes, all at once.
    heap_alloc_count--;
    if (heap_alloc_count == 0)
        heap_alloc_ptr = heap_start;
}

int decompress_xz_image(const uint8_t *input, int length, uint8_t *output, error_routine error)
{
    xz_crc32_init();

    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr) {
        error("XZ decompressor ran out of memory");
        return -1;
    }

    xz_buf b;
    b.in = input;
    b.in_pos = 0;
    b.in_size = static_cast<size_t>(length);
    b.out = output;
    b.out_pos = 0;
    b.out_size = 0xFFFFFFFFu;

    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);

    const char *message;
    switch (ret) {
    case XZ_STREAM_END:
        return 0;
    case XZ_MEM_ERROR:
        message = "XZ decompressor ran out of memory";
        break;
    case XZ_FORMAT_ERROR:
        message = "Input is not in the XZ format (wrong magic bytes)";
        break;
    case XZ_OPTIONS_ERROR:
        message = "Input was encoded with settings that are not supported by this XZ decoder";
        break;
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        message = "XZ-compressed data is corrupt";
        break;
    default:
        message = "Bug in the XZ decompressor";
        break;
    }
    error(message);
    return -1;
}

int run_decompressor(uint32_t output, uint32_t heap_start_addr, uint32_t heap_end_addr,
                     uint32_t machine)
{
    output_start = output;
    heap_start = heap_start_addr;
    heap_end = heap_end_addr;
    machine_type = machine;

    emit_text("Uncompressing Vexal...");
    int r = decompress_xz_image(payload_start, static_cast<int>(payload_end - payload_start),
                                reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(output)),
                                halt_with_message);
    if (r != 0)
        halt_with_message("decompressor returned an error");
    emit_text(" done, booting the kernel.\n");
    return 0;
}

} // extern "C"
