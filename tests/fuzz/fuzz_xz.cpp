// The XZ layer in single-call mode into a bounded output buffer, against
// liblzma with a memory limit. Input domain: any bytes. What the layer
// accepts, liblzma decodes to the same bytes; what liblzma rejects, the
// layer rejects; the layer may reject what liblzma accepts only for a check
// type or filter chain outside its set (CRC32 or none; LZMA2, optionally
// after the ARM branch converter).
#include <lzma.h>

#include <memory>

#include "fuzz_common.h"

#include "boot/decompress.h"
#include "boot/xz/xz.h"

namespace {

constexpr size_t out_capacity = 1 << 18;
constexpr uint32_t heap_size = 0x10000;

// Whether some block header of the stream names a chain outside the
// layer's set, or the stream's check is outside it; false when it cannot
// be told.
bool outside_the_set(const uint8_t *in, size_t size)
{
    if (size < LZMA_STREAM_HEADER_SIZE)
        return false;
    lzma_stream_flags flags;
    if (lzma_stream_header_decode(&flags, in) != LZMA_OK)
        return false;
    if (flags.check != LZMA_CHECK_NONE && flags.check != LZMA_CHECK_CRC32)
        return true;
    size_t at = LZMA_STREAM_HEADER_SIZE;
    while (at < size && in[at] != 0) {
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.version = 1;
        block.check = flags.check;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(in[at]);
        if (at + block.header_size > size || lzma_block_header_decode(&block, nullptr, in + at) != LZMA_OK)
            return false;
        bool odd = false;
        size_t n = 0;
        while (filters[n].id != LZMA_VLI_UNKNOWN)
            n++;
        if (n == 1)
            odd = filters[0].id != LZMA_FILTER_LZMA2;
        else
            odd = !(n == 2 && filters[0].id == LZMA_FILTER_ARM && filters[1].id == LZMA_FILTER_LZMA2 &&
                    (filters[0].options == nullptr ||
                     static_cast<lzma_options_bcj *>(filters[0].options)->start_offset == 0));
        for (size_t i = 0; i < n; i++)
            free(filters[i].options);
        if (odd)
            return true;
        const lzma_vli total = lzma_block_total_size(&block);
        if (total == 0 || total == LZMA_VLI_UNKNOWN || block.compressed_size == LZMA_VLI_UNKNOWN)
            return false;
        at += size_t(total);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<uint8_t[]> arena(new uint8_t[heap_size]);
    xz_crc32_init();
    heap_start = uint32_t(uintptr_t(arena.get()));
    heap_end = heap_start + heap_size;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;

    std::vector<uint8_t> in(data, data + size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_capacity]);
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    FUZZ_CHECK(s != nullptr, "xz_dec_init");
    xz_buf b{in.data(), 0, size, out.get(), 0, out_capacity};
    const xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    FUZZ_CHECK(heap_alloc_count == 0 && heap_alloc_ptr == heap_start, "heap not given back");

    std::unique_ptr<uint8_t[]> want(new uint8_t[out_capacity]);
    uint64_t memlimit = 64u << 20;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret lret =
        lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, size, want.get(), &out_pos, out_capacity);
    if (lret == LZMA_MEMLIMIT_ERROR || lret == LZMA_MEM_ERROR)
        return 0; // no verdict from the reference

    if (ret == XZ_STREAM_END) {
        FUZZ_CHECK(lret == LZMA_OK, "the layer accepted what liblzma rejects (%d)", int(lret));
        FUZZ_CHECK(b.out_pos == out_pos && std::equal(out.get(), out.get() + out_pos, want.get()),
                   "different output: %zu bytes, liblzma %zu", b.out_pos, out_pos);
    } else if (lret == LZMA_OK) {
        FUZZ_CHECK((ret == XZ_UNSUPPORTED_CHECK || ret == XZ_OPTIONS_ERROR) && outside_the_set(in.data(), size),
                   "the layer rejected (%d) a stream liblzma decodes", int(ret));
    }
    return 0;
}
