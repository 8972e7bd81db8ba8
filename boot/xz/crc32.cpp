// CRC32 of the .xz format (reflected polynomial 0xEDB88320): the slice
// tables and the check of headers, the index and blocks without the branch
// converter. Blocks with it take the fused pass (xz_arm_crc32_pass).
#include "boot/xz/crc32_slices.h"
#include "boot/xz/xz.h"

using namespace xz_crc;

extern "C" {

uint32_t xz_crc32_table[XZ_CRC32_TABLE_WORDS];

void xz_crc32_init(void)
{
    uint32_t *t = xz_crc32_table;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
        t[slice_index(0, i)] = r;
    }
    // One zero byte more per slice.
    for (unsigned k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t prev = t[slice_index(k - 1, i)];
            t[slice_index(k, i)] = (prev >> 8) ^ t[prev & 0xFF];
        }
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    const uint32_t *t = xz_crc32_table;
    crc = ~crc;
    for (; size >= 8; size -= 8, buf += 8)
        crc = pair_step(t, crc, load_le32(buf), load_le32(buf + 4));
    for (; size != 0; size--)
        crc = byte_step(t, crc, *buf++);
    return ~crc;
}

} // extern "C"
