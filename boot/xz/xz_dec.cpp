// Single-call .xz decoder: the container (stream header and footer, block
// headers, index, CRC32 check), LZMA2 chunks and the ARM branch converter.
// LZMA data goes to the LZMA SDK's LzmaDec, which decodes straight into the
// caller's output buffer: that buffer is the whole dictionary, so nothing is
// ever copied out of a window.
//
// LzmaDec never allocates here: the probability table is allocated once, for
// the largest lc + lp that LZMA2 allows, and handed to it. (Its own
// allocation helpers free and reallocate whenever lc + lp change, which the
// boot heap, with its counting free, cannot take.)
#include "boot/xz/xz.h"

#include "boot/libc.h"
#include "LzmaDec.h"

// Defined in LzmaDec.c but not declared by its header.
extern "C" void LzmaDec_InitDicAndState(CLzmaDec *p, Bool initDic, Bool initState);

namespace {

constexpr uint8_t check_none = 0x00;
constexpr uint8_t check_crc32 = 0x01;
constexpr uint64_t filter_arm = 0x07;
constexpr uint64_t filter_lzma2 = 0x21;

// LZMA2 allows lc + lp <= 4: one table of this size serves every chunk.
constexpr uint32_t lzma2_num_probs = 1846 + (0x300u << 4);

// Blocks are filtered and checksummed in spans that stay in the data cache
// between the two passes (when they cannot be fused into one).
constexpr size_t span_size = 8192;

constexpr uint64_t absent = ~uint64_t(0);

// The ARM branch converter of the current block.
struct arm_filter {
    bool enabled;
    uint32_t pos; // block offset up to which the block has been converted
};

// What the index must repeat about the blocks decoded so far.
struct block_totals {
    uint64_t count;
    uint64_t unpadded;
    uint64_t uncompressed;
    uint32_t hash; // CRC32 of the (unpadded, uncompressed) pairs, in order
};

} // namespace

struct xz_dec {
    CLzmaDec lzma;
    arm_filter *arm;
    uint8_t stream_flags; // second byte of the stream flags; the first is 0
    uint32_t check_size;
    block_totals blocks;
    block_totals index;
};

namespace {

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t get_be16(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// Multibyte integer of at most 9 bytes (63 bits), minimally encoded, read
// from in[*pos .. end). XZ_BUF_ERROR when it runs past end.
xz_ret read_vli(const uint8_t *in, size_t end, size_t *pos, uint64_t *value)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < 9; i++) {
        if (*pos >= end)
            return XZ_BUF_ERROR;
        uint8_t byte = in[(*pos)++];
        v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            if (byte == 0 && i != 0)
                return XZ_DATA_ERROR;
            *value = v;
            return XZ_OK;
        }
    }
    return XZ_DATA_ERROR;
}

void add_record(block_totals *t, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t rec[16];
    for (unsigned i = 0; i < 8; i++) {
        rec[i] = uint8_t(unpadded >> (8 * i));
        rec[8 + i] = uint8_t(uncompressed >> (8 * i));
    }
    t->count++;
    t->unpadded += unpadded;
    t->uncompressed += uncompressed;
    t->hash = xz_crc32(rec, sizeof(rec), t->hash);
}

// Decoder direction: BL targets go back from absolute to relative. buf[0] is
// at block offset pos (a multiple of 4); a trailing partial word stays as it
// is.
void arm_convert(uint8_t *buf, size_t size, uint32_t pos)
{
    for (size_t i = 0; size - i >= 4; i += 4) {
        if (buf[i + 3] != 0xEB)
            continue;
        uint32_t src = (uint32_t(buf[i + 2]) << 16 | uint32_t(buf[i + 1]) << 8 | buf[i]) << 2;
        uint32_t dest = (src - (pos + uint32_t(i) + 8)) >> 2;
        buf[i] = uint8_t(dest);
        buf[i + 1] = uint8_t(dest >> 8);
        buf[i + 2] = uint8_t(dest >> 16);
    }
}

// LZMA2 chunks from b->in[b->in_pos ..] into b->out[b->out_pos ..], up to and
// including the end marker.
xz_ret decode_lzma2(xz_dec *s, xz_buf *b, uint32_t dict_size)
{
    CLzmaDec *lz = &s->lzma;
    lz->dic = b->out;
    lz->dicBufSize = b->out_size;
    lz->dicPos = b->out_pos;
    // Matches may reach back no further than the dictionary size (LzmaDec
    // checks against checkDicSize once processedPos has passed it) nor before
    // the last dictionary reset (processedPos counts from there).
    lz->prop.dicSize = dict_size;

    bool need_dict_reset = true;
    bool need_props = true;

    for (;;) {
        const uint8_t *p = b->in + b->in_pos;
        size_t avail = b->in_size - b->in_pos;
        size_t room = b->out_size - lz->dicPos;
        if (avail == 0)
            return XZ_BUF_ERROR;

        uint32_t control = p[0];
        if (control == 0x00) {
            b->in_pos++;
            return XZ_OK;
        }
        if (control >= 0xE0 || control == 0x01) {
            need_dict_reset = false;
            need_props = true;
        } else if (need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control >= 0x80) {
            size_t header = control >= 0xC0 ? 6 : 5;
            if (avail < header)
                return XZ_BUF_ERROR;
            size_t unpacked = ((control & 0x1F) << 16) + get_be16(p + 1) + 1;
            size_t packed = get_be16(p + 3) + 1;
            if (control >= 0xC0) {
                uint32_t props = p[5];
                if (props >= 9 * 5 * 5)
                    return XZ_DATA_ERROR;
                uint32_t lc = props % 9;
                uint32_t lp = (props / 9) % 5;
                if (lc + lp > 4)
                    return XZ_DATA_ERROR;
                lz->prop.lc = lc;
                lz->prop.lp = lp;
                lz->prop.pb = props / 45;
                need_props = false;
            } else if (need_props) {
                return XZ_DATA_ERROR;
            }
            if (packed > avail - header)
                return XZ_BUF_ERROR;
            if (unpacked > room)
                return XZ_BUF_ERROR;

            // Every chunk starts a new range coder; 0xA0 and up also reset
            // the state, 0xE0 and up the dictionary.
            LzmaDec_InitDicAndState(lz, control >= 0xE0, control >= 0xA0);
            SizeT in_len = packed;
            ELzmaStatus status;
            SRes r = LzmaDec_DecodeToDic(lz, lz->dicPos + unpacked, p + header, &in_len,
                                         LZMA_FINISH_ANY, &status);
            // The chunk must end exactly at both sizes, without an end mark.
            if (r != SZ_OK || in_len != packed || status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)
                return XZ_DATA_ERROR;
            b->in_pos += header + packed;
        } else {
            if (control > 0x02)
                return XZ_DATA_ERROR;
            if (avail < 3)
                return XZ_BUF_ERROR;
            size_t size = get_be16(p + 1) + 1;
            if (size > avail - 3)
                return XZ_BUF_ERROR;
            if (size > room)
                return XZ_BUF_ERROR;
            if (control == 0x01)
                LzmaDec_InitDicAndState(lz, True, False);
            memcpy(lz->dic + lz->dicPos, p + 3, size);
            // Later LZMA chunks may match into these bytes: advance LzmaDec's
            // dictionary accounting as its own decoding would.
            if (lz->checkDicSize == 0 && lz->prop.dicSize - lz->processedPos <= size)
                lz->checkDicSize = lz->prop.dicSize;
            lz->processedPos += uint32_t(size);
            lz->dicPos += size;
            b->in_pos += 3 + size;
        }
        b->out_pos = lz->dicPos;
    }
}

// One block, from its header (b->in[b->in_pos] is its non-zero size byte)
// through its check.
xz_ret decode_block(xz_dec *s, xz_buf *b)
{
    const uint8_t *in = b->in;
    size_t start = b->in_pos;
    size_t header_size = (size_t(in[start]) + 1) * 4;
    if (header_size > b->in_size - start)
        return XZ_BUF_ERROR;
    size_t end = start + header_size - 4;
    if (xz_crc32(in + start, header_size - 4, 0) != get_le32(in + end))
        return XZ_DATA_ERROR;

    size_t pos = start + 1;
    uint8_t flags = in[pos++];
    if (flags & 0x3C)
        return XZ_OPTIONS_ERROR;
    uint64_t compressed_size = absent;
    uint64_t uncompressed_size = absent;
    if ((flags & 0x40) &&
        (read_vli(in, end, &pos, &compressed_size) != XZ_OK || compressed_size == 0))
        return XZ_DATA_ERROR;
    if ((flags & 0x80) && read_vli(in, end, &pos, &uncompressed_size) != XZ_OK)
        return XZ_DATA_ERROR;

    // Supported chains: LZMA2, or ARM then LZMA2.
    unsigned num_filters = (flags & 0x03) + 1;
    bool arm = false;
    uint32_t dict_size = 0;
    for (unsigned i = 0; i < num_filters; i++) {
        uint64_t id, props_size;
        if (read_vli(in, end, &pos, &id) != XZ_OK || read_vli(in, end, &pos, &props_size) != XZ_OK ||
            props_size > end - pos)
            return XZ_DATA_ERROR;
        const uint8_t *props = in + pos;
        pos += size_t(props_size);
        if (id == filter_lzma2 && i + 1 == num_filters) {
            if (props_size != 1 || props[0] > 40)
                return XZ_OPTIONS_ERROR;
            dict_size = props[0] == 40 ? 0xFFFFFFFFu
                                       : (2u | (props[0] & 1u)) << (props[0] / 2 + 11);
        } else if (id == filter_arm && i == 0 && num_filters == 2) {
            // A start offset is allowed only when it is 0.
            if (props_size != 0 && (props_size != 4 || get_le32(props) != 0))
                return XZ_OPTIONS_ERROR;
            arm = true;
        } else {
            return XZ_OPTIONS_ERROR;
        }
    }
    for (; pos < end; pos++)
        if (in[pos] != 0)
            return XZ_OPTIONS_ERROR;

    b->in_pos = start + header_size;
    size_t data_start = b->in_pos;
    size_t out_start = b->out_pos;
    xz_ret ret = decode_lzma2(s, b, dict_size);
    if (ret != XZ_OK)
        return ret;
    size_t compressed = b->in_pos - data_start;
    size_t uncompressed = b->out_pos - out_start;
    if ((compressed_size != absent && compressed_size != compressed) ||
        (uncompressed_size != absent && uncompressed_size != uncompressed))
        return XZ_DATA_ERROR;

    // Block padding to a multiple of 4 bytes.
    for (size_t n = compressed; n & 3; n++) {
        if (b->in_pos == b->in_size)
            return XZ_BUF_ERROR;
        if (in[b->in_pos++] != 0)
            return XZ_DATA_ERROR;
    }

    // The converter runs only now: LZMA2 matches read the unconverted bytes
    // of the whole block, so no byte may change while the block is decoding.
    // Converter and check go together in one pass where both are on and the
    // block starts on a word (the first block always does).
    uint8_t *out = b->out + out_start;
    uint32_t crc = 0;
    arm_filter *f = s->arm;
    f->enabled = arm;
    f->pos = 0;
    bool fused = f->enabled && s->check_size != 0 && (reinterpret_cast<uintptr_t>(out) & 3) == 0;
    for (size_t off = 0, n; off != uncompressed; off += n) {
        n = uncompressed - off < span_size ? uncompressed - off : span_size;
        if (fused) {
            crc = xz_arm_crc32_pass(out + off, n, f->pos, crc);
        } else {
            if (f->enabled)
                arm_convert(out + off, n, f->pos);
            if (s->check_size != 0)
                crc = xz_crc32(out + off, n, crc);
        }
        f->pos += uint32_t(n);
    }

    if (s->check_size > b->in_size - b->in_pos)
        return XZ_BUF_ERROR;
    if (s->check_size != 0 && get_le32(in + b->in_pos) != crc)
        return XZ_DATA_ERROR;
    b->in_pos += s->check_size;

    add_record(&s->blocks, uint64_t(header_size) + compressed + s->check_size, uncompressed);
    return XZ_OK;
}

xz_ret decode_stream(xz_dec *s, xz_buf *b)
{
    const uint8_t *in = b->in;
    size_t avail = b->in_size - b->in_pos;
    const uint8_t *h = in + b->in_pos;

    // Magic FD 37 7A 58 5A 00 (low byte first), judged on as much of it as
    // there is. A constant rather than a table: no data to address.
    constexpr uint64_t magic = 0x005A587A37FDull;
    for (size_t i = 0; i < 6 && i < avail; i++)
        if (h[i] != uint8_t(magic >> (8 * i)))
            return XZ_FORMAT_ERROR;
    if (avail < 12)
        return XZ_BUF_ERROR;
    if (xz_crc32(h + 6, 2, 0) != get_le32(h + 8))
        return XZ_DATA_ERROR;
    if (h[6] != 0 || (h[7] & 0xF0) != 0)
        return XZ_OPTIONS_ERROR;
    s->stream_flags = h[7];
    if (h[7] == check_none)
        s->check_size = 0;
    else if (h[7] == check_crc32)
        s->check_size = 4;
    else
        return XZ_OPTIONS_ERROR;
    b->in_pos += 12;

    while (true) {
        if (b->in_pos == b->in_size)
            return XZ_BUF_ERROR;
        if (in[b->in_pos] == 0x00)
            break;
        xz_ret ret = decode_block(s, b);
        if (ret != XZ_OK)
            return ret;
    }

    // Index: indicator, record count, records, padding, CRC32.
    size_t index_start = b->in_pos;
    size_t pos = index_start + 1;
    uint64_t count;
    xz_ret ret = read_vli(in, b->in_size, &pos, &count);
    if (ret != XZ_OK)
        return ret;
    if (count != s->blocks.count)
        return XZ_DATA_ERROR;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t unpadded, uncompressed;
        if ((ret = read_vli(in, b->in_size, &pos, &unpadded)) != XZ_OK ||
            (ret = read_vli(in, b->in_size, &pos, &uncompressed)) != XZ_OK)
            return ret;
        add_record(&s->index, unpadded, uncompressed);
    }
    if (s->index.unpadded != s->blocks.unpadded || s->index.uncompressed != s->blocks.uncompressed ||
        s->index.hash != s->blocks.hash)
        return XZ_DATA_ERROR;
    for (; (pos - index_start) & 3; pos++) {
        if (pos == b->in_size)
            return XZ_BUF_ERROR;
        if (in[pos] != 0)
            return XZ_DATA_ERROR;
    }
    if (b->in_size - pos < 4)
        return XZ_BUF_ERROR;
    if (xz_crc32(in + index_start, pos - index_start, 0) != get_le32(in + pos))
        return XZ_DATA_ERROR;
    pos += 4;
    size_t index_size = pos - index_start;

    // Footer: CRC32, backward size, stream flags, "YZ".
    if (b->in_size - pos < 12)
        return XZ_BUF_ERROR;
    const uint8_t *f = in + pos;
    if (xz_crc32(f + 4, 6, 0) != get_le32(f) ||
        (uint64_t(get_le32(f + 4)) + 1) * 4 != index_size || f[8] != 0 || f[9] != s->stream_flags ||
        f[10] != 'Y' || f[11] != 'Z')
        return XZ_DATA_ERROR;
    b->in_pos = pos + 12;
    return XZ_STREAM_END;
}

} // namespace

extern "C" {

struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t)
{
    if (mode != XZ_SINGLE)
        return nullptr;
    xz_dec *s = static_cast<xz_dec *>(malloc(sizeof(xz_dec)));
    if (s == nullptr)
        return nullptr;
    memset(s, 0, sizeof(*s));
    s->arm = static_cast<arm_filter *>(malloc(sizeof(arm_filter)));
    if (s->arm == nullptr) {
        free(s);
        return nullptr;
    }
    s->lzma.probs = static_cast<CLzmaProb *>(malloc(int(lzma2_num_probs * sizeof(CLzmaProb))));
    if (s->lzma.probs == nullptr) {
        free(s->arm);
        free(s);
        return nullptr;
    }
    s->lzma.numProbs = lzma2_num_probs;
    return s;
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    size_t in_start = b->in_pos;
    size_t out_start = b->out_pos;
    s->blocks = block_totals{};
    s->index = block_totals{};
    xz_ret ret = decode_stream(s, b);
    if (ret != XZ_STREAM_END) {
        b->in_pos = in_start;
        b->out_pos = out_start;
    }
    return ret;
}

void xz_dec_end(struct xz_dec *s)
{
    if (s == nullptr)
        return;
    free(s->lzma.probs);
    free(s->arm);
    free(s);
}

} // extern "C"
