// The XZ layer: decodes what liblzma makes (and what liblzma accepts) to the
// same bytes, rejects corrupt, truncated and foreign streams with the right
// code, stays inside its buffers, and takes and returns exactly its three
// boot-heap blocks.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/decompress.h"
#include "boot/xz/xz.h"
#include "vx_names.h"
#include "arm_code.h"
#include "boot/host_seams.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t heap_size = 0x10000;
constexpr uint8_t check_none = 0;
constexpr uint8_t check_crc32 = 1;

uint32_t addr(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

Bytes random_bytes(size_t size, uint32_t seed)
{
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 7;
    for (uint8_t &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 11);
    }
    return out;
}

Bytes text_bytes(size_t size)
{
    const std::string words = "the quick brown fox jumps over the lazy dog while kernels boot ";
    Bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = uint8_t(words[(i * 7 + i / 61) % words.size()]);
    return out;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- The boot heap and our decoder ------------------------------------

struct Decoded {
    xz_ret ret;
    size_t in_pos;
    size_t out_pos;
    Bytes out;
    uint32_t heap_used; // highest heap_alloc_ptr - heap_start seen
};

// Decodes with the real boot heap over a 64 KiB arena. Input and output live
// in exactly sized heap buffers and the arena past the decoder's blocks is
// poisoned, so AddressSanitizer sees any access outside them. unbounded
// passes out_size = 0xFFFFFFFF as the driver does.
Decoded decode(const Bytes &stream, size_t out_capacity, bool unbounded = false)
{
    std::unique_ptr<uint8_t[]> arena(new uint8_t[heap_size]);
    heap_start = addr(arena.get());
    heap_end = heap_start + heap_size;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;

    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), in.get());
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_capacity]);

    Decoded d{XZ_MEM_ERROR, 0, 0, {}, 0};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(s, nullptr);
    if (s == nullptr)
        return d;
    EXPECT_EQ(heap_alloc_count, 3u);
    d.heap_used = heap_alloc_ptr - heap_start;
    uint32_t poison_from = (d.heap_used + 7) & ~7u;
    ASAN_POISON_MEMORY_REGION(arena.get() + poison_from, heap_size - poison_from);

    xz_buf b{in.get(), 0, stream.size(), out.get(), 0, unbounded ? 0xFFFFFFFFu : out_capacity};
    d.ret = xz_dec_run(s, &b);
    d.heap_used = std::max(d.heap_used, heap_alloc_ptr - heap_start);

    ASAN_UNPOISON_MEMORY_REGION(arena.get(), heap_size);
    xz_dec_end(s);
    EXPECT_EQ(heap_alloc_count, 0u);
    EXPECT_EQ(heap_alloc_ptr, heap_start);

    d.in_pos = b.in_pos;
    d.out_pos = b.out_pos;
    d.out.assign(out.get(), out.get() + b.out_pos);
    return d;
}

// ---- liblzma: encoder and reference decoder ----------------------------

lzma_options_lzma lzma2_options(uint32_t preset, uint32_t dict_size)
{
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
    opt.dict_size = dict_size;
    return opt;
}

Bytes xz_encode(const Bytes &data, const lzma_filter *filters, lzma_check check)
{
    Bytes out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    lzma_ret r = lzma_stream_buffer_encode(const_cast<lzma_filter *>(filters), check, nullptr,
                                           data.data(), data.size(), out.data(), &pos, out.size());
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    return out;
}

// The payload's chain: ARM branch converter, then LZMA2 preset 9e with a
// 32 MiB dictionary.
Bytes payload_xz(const Bytes &data, lzma_check check = LZMA_CHECK_CRC32,
                 uint32_t preset = 9 | LZMA_PRESET_EXTREME)
{
    lzma_options_lzma opt = lzma2_options(preset, 32u << 20);
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                             {LZMA_FILTER_LZMA2, &opt},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    return xz_encode(data, filters, check);
}

// The stream cut into blocks at the given sizes (LZMA_FULL_FLUSH ends a
// block); each block restarts the converter at offset 0.
Bytes payload_xz_blocks(const Bytes &data, const std::vector<size_t> &parts)
{
    lzma_options_lzma opt = lzma2_options(9 | LZMA_PRESET_EXTREME, 1u << 20);
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                             {LZMA_FILTER_LZMA2, &opt},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32), LZMA_OK);
    Bytes out(lzma_stream_buffer_bound(data.size()) + 64 * parts.size());
    strm.next_out = out.data();
    strm.avail_out = out.size();
    size_t at = 0;
    for (size_t i = 0; i <= parts.size(); i++) {
        size_t n = i < parts.size() ? parts[i] : data.size() - at;
        strm.next_in = data.data() + at;
        strm.avail_in = n;
        at += n;
        lzma_action action = i < parts.size() ? LZMA_FULL_FLUSH : LZMA_FINISH;
        lzma_ret r;
        while ((r = lzma_code(&strm, action)) == LZMA_OK) {
        }
        EXPECT_EQ(r, LZMA_STREAM_END);
    }
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

// Raw LZMA2 chunks (ending with the 0x00 end marker), optionally continuing
// from a preset dictionary: then the first chunk sets new properties and
// resets the state but not the dictionary.
Bytes raw_lzma2(const Bytes &data, uint32_t lc, uint32_t lp, uint32_t pb, const Bytes *dict = nullptr)
{
    lzma_options_lzma opt = lzma2_options(6, 1u << 20);
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    if (dict != nullptr) {
        opt.preset_dict = dict->data();
        opt.preset_dict_size = uint32_t(dict->size());
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + data.size() / 8 + 1024);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos,
                                     out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// What LZMA2 actually stores for data behind the ARM converter: the data
// with its BL targets made absolute. Got from liblzma by encoding with the
// converter and decoding without it.
Bytes arm_encoded(const Bytes &data)
{
    lzma_options_lzma opt = lzma2_options(0, 1u << 20);
    lzma_filter both[] = {{LZMA_FILTER_ARM, nullptr},
                          {LZMA_FILTER_LZMA2, &opt},
                          {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(data.size() + data.size() / 8 + 1024);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(both, nullptr, data.data(), data.size(), packed.data(), &pos,
                                     packed.size()),
              LZMA_OK);
    lzma_filter lzma2_only[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size());
    size_t in_pos = 0, out_pos = 0;
    EXPECT_EQ(lzma_raw_buffer_decode(lzma2_only, nullptr, packed.data(), &in_pos, pos, out.data(),
                                     &out_pos, out.size()),
              LZMA_OK);
    return out;
}

// An uncompressed LZMA2 chunk: control 0x01 (dictionary reset) or 0x02.
Bytes stored_chunk(uint8_t control, const Bytes &data)
{
    size_t n = data.size() - 1;
    return cat({control, uint8_t(n >> 8), uint8_t(n)}, data);
}

Bytes strip_end(Bytes lzma2)
{
    EXPECT_EQ(lzma2.back(), 0x00);
    lzma2.pop_back();
    return lzma2;
}

struct Reference {
    lzma_ret ret;
    Bytes out;
};

Reference reference_decode(const Bytes &stream, size_t out_capacity)
{
    Reference r;
    r.out.resize(out_capacity);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                      r.out.data(), &out_pos, r.out.size());
    r.out.resize(out_pos);
    return r;
}

// ---- A hand-built container, for chunk sequences and header mutations ----

struct Block {
    Bytes filter_flags;
    unsigned num_filters;
    Bytes lzma2;
    Bytes plain; // the block's decoded data, for the check and the index
    bool sizes_in_header;
};

// Offsets into the built stream (of its first block, for the block fields).
struct Layout {
    size_t block, header_size, csize, usize, header_pad, data, pad, check, index, record_u,
        index_pad, footer;
};

const Bytes arm_lzma2_filters = {0x07, 0x00, 0x21, 0x01, 20}; // dictionary 1 MiB
const Bytes lzma2_filters = {0x21, 0x01, 20};

void put_le32(Bytes &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = uint8_t(v >> (8 * i));
}

void put_vli(Bytes &s, uint64_t v)
{
    uint8_t buf[LZMA_VLI_BYTES_MAX];
    size_t n = 0;
    EXPECT_EQ(lzma_vli_encode(v, nullptr, buf, &n, sizeof(buf)), LZMA_OK);
    s.insert(s.end(), buf, buf + n);
}

// Stores the CRC32 of s[from .. from + len) right behind it (at `at` if given).
void put_crc(Bytes &s, size_t from, size_t len, size_t at = SIZE_MAX)
{
    put_le32(s, at == SIZE_MAX ? from + len : at, lzma_crc32(s.data() + from, len, 0));
}

Bytes build_stream(const std::vector<Block> &blocks, uint8_t check, Layout *layout = nullptr)
{
    Layout l{};
    Bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check, 0, 0, 0, 0};
    put_crc(s, 6, 2);
    std::vector<std::pair<uint64_t, uint64_t>> records;
    for (size_t i = 0; i < blocks.size(); i++) {
        const Block &b = blocks[i];
        size_t start = s.size();
        s.push_back(0); // header size, set below
        s.push_back(uint8_t((b.num_filters - 1) | (b.sizes_in_header ? 0xC0 : 0)));
        size_t csize = s.size();
        if (b.sizes_in_header)
            put_vli(s, b.lzma2.size());
        size_t usize = s.size();
        if (b.sizes_in_header)
            put_vli(s, b.plain.size());
        s.insert(s.end(), b.filter_flags.begin(), b.filter_flags.end());
        size_t header_pad = s.size();
        while ((s.size() - start) % 4 != 0)
            s.push_back(0);
        s[start] = uint8_t((s.size() - start) / 4);
        s.resize(s.size() + 4);
        put_crc(s, start, s.size() - start - 4);
        size_t header_size = s.size() - start;
        size_t data = s.size();
        s.insert(s.end(), b.lzma2.begin(), b.lzma2.end());
        size_t pad = s.size();
        while (s.size() % 4 != 0)
            s.push_back(0);
        size_t check_at = s.size();
        if (check == check_crc32) {
            s.resize(s.size() + 4);
            put_le32(s, check_at, lzma_crc32(b.plain.data(), b.plain.size(), 0));
        }
        records.push_back({header_size + b.lzma2.size() + (check == check_crc32 ? 4 : 0),
                           b.plain.size()});
        if (i == 0)
            l = {start, header_size, csize, usize, header_pad, data, pad, check_at, 0, 0, 0, 0};
    }
    l.index = s.size();
    s.push_back(0x00);
    put_vli(s, records.size());
    for (size_t i = 0; i < records.size(); i++) {
        put_vli(s, records[i].first);
        if (i == 0)
            l.record_u = s.size();
        put_vli(s, records[i].second);
    }
    l.index_pad = s.size();
    while (s.size() % 4 != 0)
        s.push_back(0);
    s.resize(s.size() + 4);
    put_crc(s, l.index, s.size() - 4 - l.index);
    l.footer = s.size();
    uint32_t backward = uint32_t((l.footer - l.index) / 4 - 1);
    s.insert(s.end(), {0, 0, 0, 0, uint8_t(backward), uint8_t(backward >> 8), uint8_t(backward >> 16),
                       uint8_t(backward >> 24), 0x00, check, 'Y', 'Z'});
    put_crc(s, l.footer + 4, 6, l.footer);
    if (layout != nullptr)
        *layout = l;
    return s;
}

// Both decoders agree on a stream that liblzma accepts: same bytes, our
// result XZ_STREAM_END, and the whole stream consumed.
void expect_like_liblzma(const Bytes &stream, const Bytes &expected)
{
    Reference ref = reference_decode(stream, expected.size());
    ASSERT_EQ(ref.ret, LZMA_OK) << "fixture is not a valid stream";
    ASSERT_TRUE(ref.out == expected) << "fixture does not hold the expected data";
    Decoded d = decode(stream, expected.size());
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.in_pos, stream.size());
    EXPECT_TRUE(d.out == expected);
}

class XzTest : public ::testing::Test {
protected:
    void SetUp() override { xz_crc32_init(); }
};

// ---- CRC32 --------------------------------------------------------------

TEST_F(XzTest, Crc32TableAndCheckValue)
{
    EXPECT_EQ(xz_crc32_table[0], 0x00000000u);
    EXPECT_EQ(xz_crc32_table[1], 0x77073096u);
    EXPECT_EQ(xz_crc32_table[128], 0xEDB88320u);
    EXPECT_EQ(xz_crc32_table[255], 0x2D02EF8Du);
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(xz_crc32(digits, 9, 0), 0xCBF43926u);
    // Spans chain: the block check is computed piece by piece.
    EXPECT_EQ(xz_crc32(digits + 4, 5, xz_crc32(digits, 4, 0)), 0xCBF43926u);
    EXPECT_EQ(xz_crc32(digits, 0, 0x12345678u), 0x12345678u);
}

// ---- Streams of the payload's chain -------------------------------------

struct PayloadCase {
    const char *name;
    std::function<Bytes()> make;
    uint32_t preset;
};

class Payload : public XzTest, public ::testing::WithParamInterface<PayloadCase> {};

// Decodes like liblzma with the real bound and the driver's unbounded one,
// stops before the size word behind the stream, and needs every byte of
// output room: one byte less is XZ_BUF_ERROR.
TEST_P(Payload, DecodesLikeLiblzma)
{
    const Bytes data = GetParam().make();
    const Bytes stream = payload_xz(data, LZMA_CHECK_CRC32, GetParam().preset);
    const uint32_t n = uint32_t(data.size());
    const Bytes image = cat(stream, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});

    Reference ref = reference_decode(stream, data.size());
    ASSERT_EQ(ref.ret, LZMA_OK);
    ASSERT_TRUE(ref.out == data);

    Decoded d = decode(image, data.size());
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.in_pos, stream.size());
    EXPECT_TRUE(d.out == data);

    d = decode(image, data.size(), true);
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_TRUE(d.out == data);

    if (!data.empty()) {
        EXPECT_EQ(decode(image, data.size() - 1).ret, XZ_BUF_ERROR);
    }
}

constexpr uint32_t p9e = 9 | LZMA_PRESET_EXTREME;

INSTANTIATE_TEST_SUITE_P(
    Sizes, Payload,
    ::testing::Values(
        PayloadCase{"empty", [] { return Bytes(); }, p9e},
        PayloadCase{"one_byte", [] { return Bytes{0xEB}; }, p9e},
        PayloadCase{"three_bytes", [] { return arm_like_code(3, 1); }, p9e},
        PayloadCase{"one_word", [] { return Bytes{0x10, 0x00, 0x00, 0xEB}; }, p9e},
        PayloadCase{"five_bytes", [] { return Bytes{0xFE, 0xFF, 0xFF, 0xEB, 0xEB}; }, p9e},
        PayloadCase{"text_4k", [] { return text_bytes(4096); }, p9e},
        PayloadCase{"code_1m_odd", [] { return arm_like_code((1 << 20) + 3, 2); }, p9e},
        // Incompressible: LZMA2 stores it in uncompressed chunks.
        PayloadCase{"random_300k", [] { return random_bytes(300000, 3); }, p9e},
        PayloadCase{"code_then_random",
                    [] { return cat(arm_like_code(200000, 4), random_bytes(150000, 5)); }, p9e},
        // Kernel-sized: many chunks, matches reaching back over megabytes.
        // Preset 1 (same chain and dictionary) keeps the encoder's time short.
        PayloadCase{"code_24m", [] { return arm_like_code(24u << 20, 6); }, 1}),
    [](const ::testing::TestParamInfo<PayloadCase> &info) { return std::string(info.param.name); });

TEST_F(XzTest, BlocksRestartTheConverterAndFillTheIndex)
{
    const Bytes data = arm_like_code(50011, 7);
    const Bytes stream = payload_xz_blocks(data, {10001, 7, 30003});
    expect_like_liblzma(stream, data);
}

TEST_F(XzTest, NoCheckAndAStartOffsetOfZero)
{
    const Bytes data = arm_like_code(20000, 8);
    expect_like_liblzma(payload_xz(data, LZMA_CHECK_NONE), data);

    // ARM converter with an explicit 4-byte start offset of 0, sizes in the header.
    const Bytes y = arm_encoded(data);
    Block b{{0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 20}, 2, raw_lzma2(y, 3, 0, 2), data, true};
    expect_like_liblzma(build_stream({b}, check_crc32), data);
}

// ---- Hand-built chunk sequences ------------------------------------------

// Properties change between chunks (lc and lp move, lc + lp up to 4) within
// one ARM block; each part continues from the dictionary before it.
TEST_F(XzTest, PropertiesChangeBetweenChunks)
{
    const Bytes x = arm_like_code(3 * 70000, 9);
    const Bytes y = arm_encoded(x);
    const Bytes y1(y.begin(), y.begin() + 70000);
    const Bytes y2(y.begin() + 70000, y.begin() + 140000);
    const Bytes y3(y.begin() + 140000, y.end());
    const Bytes y12 = cat(y1, y2);

    Bytes c1 = raw_lzma2(y1, 3, 0, 2);
    Bytes c2 = raw_lzma2(y2, 0, 4, 0, &y1);
    Bytes c3 = raw_lzma2(y3, 4, 0, 4, &y12);
    ASSERT_EQ(c1[0] & 0xE0, 0xE0); // dictionary reset, new properties
    ASSERT_EQ(c2[0] & 0xE0, 0xC0); // new properties, same dictionary
    ASSERT_EQ(c3[0] & 0xE0, 0xC0);
    Bytes lzma2 = cat(cat(strip_end(c1), strip_end(c2)), c3);
    expect_like_liblzma(build_stream({{arm_lzma2_filters, 2, lzma2, x, false}}, check_crc32), x);
}

// Uncompressed chunks feed the dictionary that a later LZMA chunk matches
// into; a dictionary reset cuts off everything before it.
struct ChunkCase {
    const char *name;
    bool valid;
    std::function<Bytes(const Bytes &a, const Bytes &lzma_b)> lzma2;
    std::function<Bytes(const Bytes &a)> expected_prefix;
};

class Chunks : public XzTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, DictionaryAcrossChunks)
{
    // b repeats a: its LZMA chunk is one long match reaching back |a| bytes.
    const Bytes a = random_bytes(40000, 10);
    const Bytes b = a;
    const Bytes lzma_b = raw_lzma2(b, 3, 0, 2, &a);
    ASSERT_EQ(lzma_b[0] & 0xE0, 0xC0);
    const Bytes lzma2 = GetParam().lzma2(a, lzma_b);
    const Bytes expected = cat(GetParam().expected_prefix(a), b);
    const Bytes stream = build_stream({{lzma2_filters, 1, lzma2, expected, false}}, check_crc32);

    if (GetParam().valid) {
        expect_like_liblzma(stream, expected);
    } else {
        EXPECT_NE(reference_decode(stream, expected.size()).ret, LZMA_OK);
        EXPECT_EQ(decode(stream, expected.size()).ret, XZ_DATA_ERROR);
    }
}

Bytes part(const Bytes &a, size_t from, size_t to)
{
    return Bytes(a.begin() + from, a.begin() + to);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Chunks,
    ::testing::Values(
        ChunkCase{"stored_then_lzma", true,
                  [](const Bytes &a, const Bytes &lb) {
                      return cat(cat(stored_chunk(1, part(a, 0, 30000)), stored_chunk(2, part(a, 30000, 40000))), lb);
                  },
                  [](const Bytes &a) { return a; }},
        // A reset right where a begins: the match stays after it.
        ChunkCase{"reset_before_the_match", true,
                  [](const Bytes &a, const Bytes &lb) {
                      return cat(cat(stored_chunk(1, Bytes(5, 0x55)), stored_chunk(1, a)), lb);
                  },
                  [](const Bytes &a) { return cat(Bytes(5, 0x55), a); }},
        // A reset inside a: the match would reach before it.
        ChunkCase{"reset_inside_the_match", false,
                  [](const Bytes &a, const Bytes &lb) {
                      return cat(cat(stored_chunk(1, part(a, 0, 30000)), stored_chunk(1, part(a, 30000, 40000))), lb);
                  },
                  [](const Bytes &a) { return a; }},
        // After a reset by an uncompressed chunk, the next LZMA chunk must
        // set properties.
        // (Here the properties would be the same as before the reset.)
        ChunkCase{"lzma_chunk_without_properties", false,
                  [](const Bytes &a, const Bytes &lb) {
                      Bytes l = cat(strip_end(raw_lzma2(Bytes(16, 'z'), 3, 0, 2)), stored_chunk(1, a));
                      size_t at = l.size();
                      l = cat(l, lb);
                      l[at] = uint8_t(0xA0 | (lb[0] & 0x1F));
                      l.erase(l.begin() + at + 5);
                      return l;
                  },
                  [](const Bytes &a) { return cat(Bytes(16, 'z'), a); }},
        // An LZMA chunk that sets properties and resets the dictionary.
        ChunkCase{"lzma_chunk_resets", false,
                  [](const Bytes &a, const Bytes &lb) {
                      Bytes l = cat(stored_chunk(1, a), lb);
                      l[a.size() + 3] |= 0xE0;
                      return l;
                  },
                  [](const Bytes &a) { return a; }}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

// ---- Corrupt and foreign streams -----------------------------------------

// One ARM + LZMA2 block with sizes in its header and block padding behind
// its data, CRC32 check: the length is picked so that the LZMA2 data is not
// a multiple of 4 bytes.
struct Base {
    Bytes data;
    Bytes lzma2;
};

const Base &base()
{
    static const Base b = [] {
        for (size_t n = 6001;; n++) {
            Base c{arm_like_code(n, 11), {}};
            c.lzma2 = raw_lzma2(arm_encoded(c.data), 3, 0, 2);
            if (c.lzma2.size() % 4 != 0)
                return c;
        }
    }();
    return b;
}

const Bytes &base_data()
{
    return base().data;
}

Bytes base_stream(Layout *l)
{
    EXPECT_EQ(base().lzma2[0] & 0xE0, 0xE0) << "fixture needs an LZMA chunk first";
    return build_stream({{arm_lzma2_filters, 2, base().lzma2, base_data(), true}}, check_crc32, l);
}

Bytes liblzma_stream(lzma_vli filter, void *options, lzma_check check)
{
    lzma_options_lzma opt = lzma2_options(6, 1u << 20);
    lzma_filter filters[] = {{filter, options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return xz_encode(base_data(), filters, check);
}

struct RejectCase {
    const char *name;
    std::function<void(Bytes &s, const Layout &l)> mutate;
    xz_ret expected;
};

class Rejects : public XzTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejects, WithTheRightCode)
{
    Layout l;
    Bytes s = base_stream(&l);
    expect_like_liblzma(s, base_data());
    GetParam().mutate(s, l);
    Decoded d = decode(s, base_data().size());
    EXPECT_EQ(d.ret, GetParam().expected);
    EXPECT_EQ(d.in_pos, 0u); // positions are left where they were on failure
    EXPECT_EQ(d.out_pos, 0u);
}

void fix_header_crc(Bytes &s, const Layout &l)
{
    put_crc(s, l.block, l.header_size - 4);
}

void fix_index_crc(Bytes &s, const Layout &l)
{
    put_crc(s, l.index, l.footer - 4 - l.index);
}

void fix_footer_crc(Bytes &s, const Layout &l)
{
    put_crc(s, l.footer + 4, 6, l.footer);
}

using M = std::function<void(Bytes &, const Layout &)>;

INSTANTIATE_TEST_SUITE_P(
    Cases, Rejects,
    ::testing::Values(
        // Foreign input.
        RejectCase{"magic", M([](Bytes &s, const Layout &) { s[0] ^= 1; }), XZ_FORMAT_ERROR},
        RejectCase{"magic_last_byte", M([](Bytes &s, const Layout &) { s[5] = 1; }), XZ_FORMAT_ERROR},
        RejectCase{"gzip", M([](Bytes &s, const Layout &) { s = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}; }),
                   XZ_FORMAT_ERROR},
        RejectCase{"empty", M([](Bytes &s, const Layout &) { s.clear(); }), XZ_BUF_ERROR},
        // Stream header.
        RejectCase{"stream_flags_crc", M([](Bytes &s, const Layout &) { s[8] ^= 1; }), XZ_DATA_ERROR},
        RejectCase{"stream_flags_reserved",
                   M([](Bytes &s, const Layout &) { s[7] |= 0x10; put_crc(s, 6, 2); }), XZ_OPTIONS_ERROR},
        RejectCase{"check_reserved_type",
                   M([](Bytes &s, const Layout &) { s[7] = 0x02; put_crc(s, 6, 2); }), XZ_OPTIONS_ERROR},
        RejectCase{"check_crc64",
                   M([](Bytes &s, const Layout &) { s = liblzma_stream(LZMA_FILTER_ARM, nullptr, LZMA_CHECK_CRC64); }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"check_sha256",
                   M([](Bytes &s, const Layout &) { s = liblzma_stream(LZMA_FILTER_ARM, nullptr, LZMA_CHECK_SHA256); }),
                   XZ_OPTIONS_ERROR},
        // Block header.
        RejectCase{"block_header_crc",
                   M([](Bytes &s, const Layout &l) { s[l.block + l.header_size - 1] ^= 1; }), XZ_DATA_ERROR},
        RejectCase{"block_flags_reserved",
                   M([](Bytes &s, const Layout &l) { s[l.block + 1] |= 0x04; fix_header_crc(s, l); }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"block_header_padding",
                   M([](Bytes &s, const Layout &l) { s[l.header_pad] = 1; fix_header_crc(s, l); }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"compressed_size_differs",
                   M([](Bytes &s, const Layout &l) { s[l.csize] ^= 4; fix_header_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"uncompressed_size_differs",
                   M([](Bytes &s, const Layout &l) { s[l.usize] ^= 1; fix_header_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"size_not_minimally_encoded",
                   M([](Bytes &s, const Layout &l) {
                       s[l.csize + 1] |= 0x80; // one more byte, of value 0
                       s.insert(s.begin() + l.csize + 2, 0x00);
                       s.erase(s.begin() + l.header_pad + 1);
                       fix_header_crc(s, l);
                   }),
                   XZ_DATA_ERROR},
        RejectCase{"x86_filter_id",
                   M([](Bytes &s, const Layout &l) { s[l.usize + 2] = 0x04; fix_header_crc(s, l); }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"x86_filter",
                   M([](Bytes &s, const Layout &) { s = liblzma_stream(LZMA_FILTER_X86, nullptr, LZMA_CHECK_CRC32); }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"delta_filter",
                   M([](Bytes &s, const Layout &) {
                       lzma_options_delta delta{};
                       delta.type = LZMA_DELTA_TYPE_BYTE;
                       delta.dist = 4;
                       s = liblzma_stream(LZMA_FILTER_DELTA, &delta, LZMA_CHECK_CRC32);
                   }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"arm_start_offset",
                   M([](Bytes &s, const Layout &) {
                       lzma_options_bcj bcj{};
                       bcj.start_offset = 16;
                       s = liblzma_stream(LZMA_FILTER_ARM, &bcj, LZMA_CHECK_CRC32);
                   }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"lzma2_before_arm",
                   M([](Bytes &s, const Layout &l) {
                       const uint8_t chain[] = {0x21, 0x01, 20, 0x07, 0x00};
                       std::memcpy(&s[l.usize + 2], chain, sizeof(chain));
                       fix_header_crc(s, l);
                   }),
                   XZ_OPTIONS_ERROR},
        RejectCase{"dictionary_byte_41",
                   M([](Bytes &s, const Layout &l) { s[l.header_pad - 1] = 41; fix_header_crc(s, l); }),
                   XZ_OPTIONS_ERROR},
        // Matches may not reach further back than the declared dictionary
        // (4 KiB here; the data has matches from further back).
        RejectCase{"dictionary_smaller_than_a_distance",
                   M([](Bytes &s, const Layout &l) {
                       s[l.header_pad - 1] = 0;
                       fix_header_crc(s, l);
                       EXPECT_EQ(reference_decode(s, base_data().size()).ret, LZMA_DATA_ERROR);
                   }),
                   XZ_DATA_ERROR},
        // LZMA2 chunks.
        RejectCase{"lzma_data", M([](Bytes &s, const Layout &l) { s[l.data + 6 + 40] ^= 0x55; }), XZ_DATA_ERROR},
        RejectCase{"first_chunk_keeps_dictionary",
                   M([](Bytes &s, const Layout &l) { s[l.data] = uint8_t(0xC0 | (s[l.data] & 0x1F)); }),
                   XZ_DATA_ERROR},
        RejectCase{"control_0x03", M([](Bytes &s, const Layout &l) { s[l.data] = 0x03; }), XZ_DATA_ERROR},
        RejectCase{"lc_plus_lp_5",
                   M([](Bytes &s, const Layout &l) { s[l.data + 5] = (2 * 5 + 1) * 9 + 4; }), XZ_DATA_ERROR},
        RejectCase{"properties_225", M([](Bytes &s, const Layout &l) { s[l.data + 5] = 225; }), XZ_DATA_ERROR},
        // Block padding and check.
        RejectCase{"block_padding", M([](Bytes &s, const Layout &l) { s[l.pad] = 1; }), XZ_DATA_ERROR},
        RejectCase{"check_value", M([](Bytes &s, const Layout &l) { s[l.check + 2] ^= 1; }), XZ_DATA_ERROR},
        // Index.
        RejectCase{"index_count",
                   M([](Bytes &s, const Layout &l) { s[l.index + 1] = 2; fix_index_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"index_unpadded_size",
                   M([](Bytes &s, const Layout &l) { s[l.index + 2] ^= 4; fix_index_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"index_uncompressed_size",
                   M([](Bytes &s, const Layout &l) { s[l.record_u] ^= 1; fix_index_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"index_padding",
                   M([](Bytes &s, const Layout &l) { s[l.index_pad] = 1; fix_index_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"index_crc", M([](Bytes &s, const Layout &l) { s[l.footer - 1] ^= 1; }), XZ_DATA_ERROR},
        // Footer.
        RejectCase{"footer_crc", M([](Bytes &s, const Layout &l) { s[l.footer] ^= 1; }), XZ_DATA_ERROR},
        RejectCase{"backward_size",
                   M([](Bytes &s, const Layout &l) { s[l.footer + 4] += 1; fix_footer_crc(s, l); }), XZ_DATA_ERROR},
        RejectCase{"footer_flags",
                   M([](Bytes &s, const Layout &l) { s[l.footer + 9] = check_none; fix_footer_crc(s, l); }),
                   XZ_DATA_ERROR},
        RejectCase{"footer_magic", M([](Bytes &s, const Layout &l) { s[l.footer + 11] = 'X'; }), XZ_DATA_ERROR}),
    [](const ::testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.name); });

// What only the check can catch: a flipped byte of data that LZMA2 stores as
// it is (in an uncompressed chunk), and a flipped CRC32 field. The block has
// the converter, so the fused pass computes the check; through the driver
// both end in halt_with_message.
struct CheckCase {
    const char *name;
    std::function<void(Bytes &s, const Layout &l)> spoil;
};

class CheckCatches : public XzTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckCatches, WhatLzma2Cannot)
{
    const Bytes data = arm_like_code(5000, 21);
    const Bytes lzma2 = cat(stored_chunk(1, arm_encoded(data)), {0x00});
    Layout l;
    Bytes s = build_stream({{arm_lzma2_filters, 2, lzma2, data, true}}, check_crc32, &l);
    expect_like_liblzma(s, data);
    GetParam().spoil(s, l);
    EXPECT_EQ(reference_decode(s, data.size()).ret, LZMA_DATA_ERROR);
    EXPECT_EQ(decode(s, data.size()).ret, XZ_DATA_ERROR);

    std::unique_ptr<uint8_t[]> arena(new uint8_t[heap_size]);
    heap_start = addr(arena.get());
    heap_end = heap_start + heap_size;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;
    Bytes out(data.size());
    seams::emitted.clear();
    EXPECT_TRUE(VX_HALTS(decompress_xz_image(s.data(), int(s.size()), out.data(), halt_with_message)));
    EXPECT_EQ(seams::emitted, "\n\nXZ-compressed data is corrupt\n\n -- System halted");
}

INSTANTIATE_TEST_SUITE_P(
    Spoils, CheckCatches,
    ::testing::Values(CheckCase{"stored_byte", [](Bytes &s, const Layout &l) { s[l.data + 3 + 2001] ^= 0x10; }},
                      CheckCase{"check_field", [](Bytes &s, const Layout &l) { s[l.check + 1] ^= 0x10; }}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// Two blocks; every proper prefix is short input, and so is everything up to
// the end of the stream however much follows it.
TEST_F(XzTest, TruncatedAnywhereIsShortInput)
{
    const Bytes a = arm_like_code(3000, 12), b = random_bytes(700, 13);
    const Bytes stream = build_stream({{arm_lzma2_filters, 2, raw_lzma2(arm_encoded(a), 3, 0, 2), a, true},
                                       {lzma2_filters, 1, raw_lzma2(b, 0, 2, 2), b, false}},
                                      check_crc32);
    const Bytes all = cat(a, b);
    expect_like_liblzma(stream, all);
    for (size_t n = 0; n < stream.size(); n++) {
        Decoded d = decode(Bytes(stream.begin(), stream.begin() + n), all.size());
        ASSERT_EQ(d.ret, XZ_BUF_ERROR) << "cut at " << n << " of " << stream.size();
    }
    Decoded d = decode(cat(stream, {1, 2, 3, 4}), all.size());
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.in_pos, stream.size());
}

// The index lists the blocks in their order: swapped records (same count,
// same sums) do not match.
TEST_F(XzTest, IndexRecordsInBlockOrder)
{
    const Bytes a = arm_like_code(3000, 16), b = text_bytes(5000);
    const Block ba{lzma2_filters, 1, raw_lzma2(a, 3, 0, 2), a, false};
    const Block bb{lzma2_filters, 1, raw_lzma2(b, 3, 0, 2), b, false};
    Layout l, swapped_l;
    Bytes s = build_stream({ba, bb}, check_crc32, &l);
    const Bytes swapped = build_stream({bb, ba}, check_crc32, &swapped_l);
    expect_like_liblzma(s, cat(a, b));
    ASSERT_EQ(s.size() - l.index, swapped.size() - swapped_l.index);
    std::copy(swapped.begin() + swapped_l.index, swapped.end(), s.begin() + l.index);
    ASSERT_NE(reference_decode(s, a.size() + b.size()).ret, LZMA_OK);
    EXPECT_EQ(decode(s, a.size() + b.size()).ret, XZ_DATA_ERROR);
}

// Seeded random mutations of a small two-block stream: no access outside the
// buffers (ASan), a defined result, and success exactly when liblzma
// succeeds, with the same bytes.
TEST_F(XzTest, MutationsAgreeWithLiblzma)
{
    const Bytes a = arm_like_code(1500, 14), b = text_bytes(900);
    const Bytes all = cat(a, b);
    const Bytes stream = build_stream({{arm_lzma2_filters, 2, raw_lzma2(arm_encoded(a), 3, 0, 2), a, true},
                                       {lzma2_filters, 1, raw_lzma2(b, 0, 2, 2), b, false}},
                                      check_crc32);
    expect_like_liblzma(stream, all);

    uint32_t x = 12345;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int iter = 0; iter < 3000; iter++) {
        Bytes s = stream;
        for (uint32_t k = rnd() % 3 + 1; k != 0; k--) {
            size_t at = rnd() % s.size();
            s[at] = (rnd() & 1) ? uint8_t(rnd()) : uint8_t(s[at] ^ (1u << (rnd() % 8)));
        }
        if (rnd() % 8 == 0)
            s.resize(rnd() % s.size());
        Decoded d = decode(s, all.size());
        ASSERT_TRUE(d.ret == XZ_STREAM_END || d.ret == XZ_FORMAT_ERROR || d.ret == XZ_OPTIONS_ERROR ||
                    d.ret == XZ_DATA_ERROR || d.ret == XZ_BUF_ERROR)
            << "iteration " << iter << ": " << d.ret;
        Reference ref = reference_decode(s, all.size());
        ASSERT_EQ(d.ret == XZ_STREAM_END, ref.ret == LZMA_OK) << "iteration " << iter << ": " << d.ret
                                                               << " vs liblzma " << ref.ret;
        if (d.ret == XZ_STREAM_END) {
            ASSERT_TRUE(d.out == ref.out) << "iteration " << iter;
        }
    }
}

// ---- The boot heap --------------------------------------------------------

TEST_F(XzTest, HeapHighWaterAndRewind)
{
    const Bytes data = arm_like_code(256 << 10, 15);
    const Bytes stream = payload_xz(data);
    std::unique_ptr<uint8_t[]> arena(new uint8_t[heap_size]);
    heap_start = addr(arena.get());
    heap_end = heap_start + heap_size;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;

    uint32_t first_block = 0;
    for (int run = 0; run < 2; run++) {
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        ASSERT_NE(s, nullptr);
        if (run == 0)
            first_block = addr(s);
        EXPECT_EQ(addr(s), first_block) << "run " << run;
        uint32_t high = heap_alloc_ptr - heap_start;

        Bytes out(data.size());
        xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
        EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
        EXPECT_TRUE(out == data);
        high = std::max(high, heap_alloc_ptr - heap_start);
        xz_dec_end(s);
        EXPECT_EQ(heap_alloc_count, 0u);
        EXPECT_EQ(heap_alloc_ptr, heap_start);

        EXPECT_LT(high, heap_size);
        RecordProperty("heap_high_water", int(high));
        std::printf("boot heap high-water mark: %u of %u bytes\n", unsigned(high), unsigned(heap_size));
    }
}

// Every heap size below what the three blocks need fails (whichever block it
// stops at) and leaves no block live; the first size that suffices works.
TEST_F(XzTest, InitOnATooSmallHeapReleasesWhatItTook)
{
    std::unique_ptr<uint8_t[]> arena(new uint8_t[heap_size]);
    heap_start = (addr(arena.get()) + 7) & ~7u;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;
    heap_end = 0; // no limit
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    const uint32_t needed = heap_alloc_ptr - heap_start;
    xz_dec_end(s);
    ASSERT_EQ(heap_alloc_count, 0u);

    for (uint32_t size = 0; size <= needed; size++) {
        heap_end = heap_start + size;
        heap_alloc_ptr = 0;
        s = xz_dec_init(XZ_SINGLE, 0);
        ASSERT_EQ(heap_alloc_count, 0u) << "heap of " << size << " bytes";
        ASSERT_EQ(s, nullptr) << "heap of " << size << " bytes";
    }
    heap_end = heap_start + needed + 1;
    heap_alloc_ptr = 0;
    s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(heap_alloc_count, 3u);
    xz_dec_end(s);
    EXPECT_EQ(heap_alloc_count, 0u);
    EXPECT_EQ(heap_alloc_ptr, heap_start);
}

TEST_F(XzTest, OnlySingleCallModeAndNullEnd)
{
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;
    EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1 << 20), nullptr);
    EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1 << 20), nullptr);
    EXPECT_EQ(heap_alloc_ptr, 0u);
    EXPECT_EQ(heap_alloc_count, 0u);
    xz_dec_end(nullptr);
    EXPECT_EQ(heap_alloc_count, 0u);
}

} // namespace
