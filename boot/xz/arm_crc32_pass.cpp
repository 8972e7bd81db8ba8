// The fused pass over a span of a block with the ARM branch converter and a
// CRC32 check, in C: the host build's version, and the reference that the
// image's assembler pass (arm_crc32_pass.S) is held to on the target.
#include "boot/xz/crc32_slices.h"
#include "boot/xz/xz.h"

using namespace xz_crc;

namespace {

// Decoder direction of the converter for the word at buf, block offset at:
// a BL's target goes back from absolute to relative.
inline uint32_t convert(uint8_t *buf, uint32_t at)
{
    uint32_t w = load_le32(buf);
    if ((w >> 24) != 0xEB)
        return w;
    w = 0xEB000000u | ((w - ((at + 8) >> 2)) & 0x00FFFFFFu);
    buf[0] = uint8_t(w);
    buf[1] = uint8_t(w >> 8);
    buf[2] = uint8_t(w >> 16);
    return w;
}

} // namespace

extern "C" uint32_t xz_arm_crc32_pass(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc)
{
    const uint32_t *t = xz_crc32_table;
    crc = ~crc;
    size_t i = 0;
    for (; size - i >= 8; i += 8) {
        uint32_t w0 = convert(buf + i, pos + uint32_t(i));
        uint32_t w1 = convert(buf + i + 4, pos + uint32_t(i) + 4);
        crc = pair_step(t, crc, w0, w1);
    }
    if (size - i >= 4) {
        crc = word_step(t, crc, convert(buf + i, pos + uint32_t(i)));
        i += 4;
    }
    for (; i < size; i++)
        crc = byte_step(t, crc, buf[i]);
    return ~crc;
}
