// The fused-pass probe: runs the image's assembler pass and the C pass on
// the same spans (tests/unit/xz/pass_cases.h: every branch-converter case at
// every word slot, every length mod 8, block offsets up to the top of the
// range) and reports each disagreement, in the buffer or in the CRC, over
// semihosting. The buffers carry guard bytes on both sides, compared too.
// Returns the number of disagreements as the exit status.
#include <stddef.h>
#include <stdint.h>

#include "boot/xz/xz.h"
#include "tests/unit/xz/pass_cases.h"

extern "C" {
uint32_t c_arm_crc32_pass(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc);
void probe_write(const char *text);
int probe_main(void);
}

namespace {

constexpr size_t guard = 8;
constexpr size_t capacity = pass_cases::span + 8 + 2 * guard;
// Word-aligned: the image hands the assembler pass aligned spans.
alignas(8) uint8_t by_asm[capacity];
alignas(8) uint8_t by_c[capacity];

char *put_hex(char *p, uint32_t v)
{
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = "0123456789abcdef"[(v >> shift) & 0xF];
    return p;
}

char *put_text(char *p, const char *s)
{
    while (*s != '\0')
        *p++ = *s++;
    return p;
}

// " name=0x..." after p.
char *put_field(char *p, const char *name, uint32_t v)
{
    *p++ = ' ';
    p = put_text(p, name);
    *p++ = '=';
    return put_hex(p, v);
}

// One line per disagreement: what differs (the CRC, or the byte at an offset
// from the span's start, guards included), the span, and both values.
void report(const char *what, uint32_t at, uint32_t pos, uint32_t size, uint32_t seed, uint32_t a,
            uint32_t c)
{
    char line[160];
    char *p = put_text(line, "mismatch: ");
    p = put_text(p, what);
    const char *names[] = {"at", "pos", "size", "seed", "asm", "c"};
    const uint32_t values[] = {at, pos, size, seed, a, c};
    for (unsigned i = 0; i < 6; i++)
        p = put_field(p, names[i], values[i]);
    *p++ = '\n';
    *p = '\0';
    probe_write(line);
}

// One span through both passes; the number of disagreements (0 or 1).
int check(uint32_t pos, size_t size, uint32_t seed)
{
    for (size_t i = 0; i < capacity; i++)
        by_asm[i] = by_c[i] = 0x5A;
    pass_cases::fill(by_asm + guard, size, seed);
    pass_cases::fill(by_c + guard, size, seed);
    uint32_t crc_in = seed * 0x9E3779B9u;
    uint32_t a = xz_arm_crc32_pass(by_asm + guard, size, pos, crc_in);
    uint32_t c = c_arm_crc32_pass(by_c + guard, size, pos, crc_in);
    if (a != c) {
        report("crc", 0, pos, uint32_t(size), seed, a, c);
        return 1;
    }
    for (size_t i = 0; i < capacity; i++)
        if (by_asm[i] != by_c[i]) {
            report("byte", uint32_t(i) - uint32_t(guard), pos, uint32_t(size), seed, by_asm[i], by_c[i]);
            return 1;
        }
    return 0;
}

} // namespace

int probe_main(void)
{
    xz_crc32_init();
    int bad = 0;
    uint32_t spans = 0;
    for (unsigned p = 0; p < pass_cases::num_positions; p++)
        for (uint32_t seed = 0; seed < pass_cases::num_kinds; seed++) {
            for (size_t n = 0; n <= pass_cases::max_short; n++, spans++)
                bad += check(pass_cases::positions[p], n, seed);
            for (size_t r = 0; r < 8; r++, spans++)
                bad += check(pass_cases::positions[p], pass_cases::span + r, seed);
        }
    char line[64];
    char *q = put_text(line, "spans: ");
    q = put_hex(q, spans);
    q = put_text(q, "\nmismatches: ");
    q = put_hex(q, uint32_t(bad));
    *q++ = '\n';
    *q = '\0';
    probe_write(line);
    return bad;
}
