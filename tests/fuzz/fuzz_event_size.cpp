// crypto_agile_event_size on the events of a log, against a reference
// written from its definition. Input domain: a log buffer: the first event
// is the header (the TCG 1.2 form: PCR index, type, 20 digest bytes, size,
// data), then crypto-agile events one after the other as the header sizes
// them. Only events whose sizing stays inside the buffer are given, in an
// exactly sized copy: a read outside it is a sanitizer report.
#include "fuzz_common.h"

namespace {

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The size, 0 when it cannot be sized, or nothing when sizing would read
// outside [log, log + n).
std::optional<uint32_t> reference(const uint8_t *log, size_t n, size_t e)
{
    auto inside = [&](size_t at, size_t len) { return at <= n && len <= n - at; };
    if (!inside(0, 48))
        return std::nullopt;
    if (le32(log) != 0 || le32(log + 4) != 3)
        return 0u;
    for (int i = 0; i < 20; i++)
        if (log[8 + i] != 0)
            return 0u;
    const char sig[16] = "Spec ID Event03";
    for (int i = 0; i < 16; i++)
        if (log[32 + i] != uint8_t(sig[i]))
            return 0u;
    if (!inside(56, 4) || !inside(e, 12))
        return std::nullopt;
    const uint32_t algorithms = le32(log + 56);
    if (algorithms == 0 || algorithms != le32(log + e + 8))
        return 0u;
    size_t p = e + 12;
    for (uint32_t d = 0; d < algorithms; d++) {
        if (!inside(p, 2))
            return std::nullopt;
        const uint16_t id = le16(log + p);
        std::optional<uint16_t> digest;
        for (uint32_t j = 0; j < algorithms && !digest; j++) {
            if (!inside(60 + 4 * size_t(j), 4))
                return std::nullopt;
            if (le16(log + 60 + 4 * j) == id)
                digest = le16(log + 62 + 4 * j);
        }
        if (!digest)
            return 0u;
        p += 2 + *digest;
    }
    if (!inside(p, 4))
        return std::nullopt;
    const uint32_t size = le32(log + p);
    if (le32(log + e + 4) == 0 && size == 0)
        return 0u;
    if (!inside(p + 4, size))
        return std::nullopt; // the event's data runs past the log
    return uint32_t(p + 4 + size - e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> log(new uint8_t[size ? size : 1]);
    std::copy(data, data + size, log.get());
    if (size < 32)
        return 0;
    // The header's own length, then each event in turn.
    size_t e = 32 + size_t(le32(log.get() + 28));
    for (int events = 0; events < 16 && e < size; events++) {
        const std::optional<uint32_t> want = reference(log.get(), size, e);
        if (!want)
            break;
        const uint32_t got = crypto_agile_event_size(log.get() + e, log.get());
        FUZZ_CHECK(got == *want, "event at %zu: %u, reference %u", e, got, *want);
        if (got == 0)
            break;
        e += got;
    }
    return 0;
}
