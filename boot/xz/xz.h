// The XZ decoder's interface: single-call decoding of one .xz stream whose
// block filter chain is the ARM branch converter followed by LZMA2, or LZMA2
// alone, with a CRC32 or no integrity check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
    XZ_SINGLE,
    XZ_PREALLOC,
    XZ_DYNALLOC
};

enum xz_ret {
    XZ_OK = 0,
    XZ_STREAM_END = 1,
    XZ_UNSUPPORTED_CHECK = 2,
    XZ_MEM_ERROR = 3,
    XZ_MEMLIMIT_ERROR = 4,
    XZ_FORMAT_ERROR = 5,
    XZ_OPTIONS_ERROR = 6,
    XZ_DATA_ERROR = 7,
    XZ_BUF_ERROR = 8
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// CRC32 lookup tables (reflected polynomial 0xEDB88320), filled by
// xz_crc32_init: the first 256 words are the byte-wise table, the rest the
// slices for eight bytes a step (layout in boot/xz/crc32_slices.h).
extern uint32_t xz_crc32_table[2048];

void xz_crc32_init(void);
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);

// One pass over a span of a block that has the ARM branch converter and a
// CRC32 check: converts each whole word that is a BL back to relative (buf[0]
// is at block offset pos, a multiple of 4), and returns crc carried on over
// the converted bytes. A trailing partial word is checked, not converted.
// The image's version is assembler and wants buf 4-byte aligned.
uint32_t xz_arm_crc32_pass(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc);

struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_end(struct xz_dec *s);

#ifdef __cplusplus
}
#endif
