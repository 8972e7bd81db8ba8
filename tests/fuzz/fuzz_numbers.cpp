// Number and list helpers against references written from their
// definitions: parse_ull in every base choice, parse_long, parse_int_list
// for room from 0 to 8 values, parse_memory_size, strstr and strncmp.
// Input domain: any text (cut at its first NUL); its first byte picks a
// base, a room and a split point.
#include "fuzz_common.h"
#include "ref_numbers.h"

namespace {

int32_t ref_parse_long(const std::string &s, size_t at, size_t *end, uint32_t base)
{
    if (at < s.size() && s[at] == '-')
        return int32_t(uint32_t(0 - ref::parse_ull(s, at + 1, end, base)));
    return int32_t(uint32_t(ref::parse_ull(s, at, end, base)));
}

// parse_int_list's values and count: the count is exact (64-bit) and
// reported as the largest int32 when it does not fit; values only inside
// the room.
size_t ref_parse_int_list(const std::string &s, int32_t nints, std::vector<int32_t> &ints)
{
    size_t cur = 0;
    int64_t i = 1;
    int32_t scratch = 0;
    auto slot_write = [&](int64_t index, int32_t v) {
        if (nints == 0)
            scratch = v;
        else
            ints.at(size_t(index)) = v;
    };
    while (nints == 0 || i < nints) {
        // next_int_in_list
        if (cur >= s.size())
            break;
        size_t p = cur;
        bool neg = false;
        if (s[p] == '-') {
            neg = true;
            p++;
        }
        size_t end;
        uint32_t v = uint32_t(ref::parse_ull(s, p, &end, 0));
        if (neg)
            v = 0 - v;
        slot_write(i, int32_t(v));
        cur = end;
        if (end == p)
            break;
        int r = 1;
        if (cur < s.size() && s[cur] == ',') {
            cur++;
            r = 2;
        } else if (cur < s.size() && s[cur] == '-')
            r = 3;
        if (r == 3) {
            cur++;
            size_t ignored;
            const int32_t b = ref_parse_long(s, cur, &ignored, 0);
            const int32_t a = int32_t(v);
            const int64_t room = nints != 0 ? nints - i : 0;
            int64_t stored = 0;
            for (int64_t x = a; x < b && stored < room; x++, stored++)
                slot_write(i + stored, int32_t(x));
            if (b < a)
                break;
            i += int64_t(b) - a;
            continue;
        }
        i++;
        if (r == 1)
            break;
    }
    const int64_t count = i - 1;
    ints.at(0) = count > INT32_MAX ? INT32_MAX : int32_t(count);
    return cur;
}

uint64_t ref_memory_size(const std::string &s, size_t *end)
{
    size_t stop;
    uint64_t v = ref::parse_ull(s, 0, &stop, 0);
    const std::string suffixes = "kmgtpe";
    if (stop < s.size()) {
        const size_t k = suffixes.find(char(s[stop] | 0x20));
        if (k != std::string::npos) {
            const unsigned shift = 10 * unsigned(k + 1);
            v = shift < 64 ? v << shift : 0;
            stop++;
        }
    }
    *end = stop;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    const std::string s = ref::text_of(data + 1, size - 1);
    const char *c = s.c_str();

    const uint32_t bases[] = {0, 8, 10, 16, uint32_t(pick % 37)};
    for (uint32_t base : bases) {
        const char *end = nullptr;
        size_t ref_end;
        const uint64_t v = parse_ull(c, &end, base);
        FUZZ_CHECK(v == ref::parse_ull(s, 0, &ref_end, base) && size_t(end - c) == ref_end, "parse_ull base %u",
                   base);
        const int32_t l = parse_long(c, &end, base);
        FUZZ_CHECK(l == ref_parse_long(s, 0, &ref_end, base) && size_t(end - c) == ref_end, "parse_long base %u",
                   base);
    }

    // Exactly nints values of room (one in counting mode), so a write
    // outside it is a sanitizer report.
    const int32_t nints = pick % 9;
    std::vector<int32_t> ints(nints == 0 ? 1 : nints, 0x5a5a5a5a), want(ints);
    const char *stop = parse_int_list(c, nints, ints.data());
    const size_t ref_stop = ref_parse_int_list(s, nints, want);
    FUZZ_CHECK(size_t(stop - c) == ref_stop && ints == want, "parse_int_list nints %d count %d want %d", nints,
               ints[0], want[0]);

    const char *end = nullptr;
    size_t ref_end;
    FUZZ_CHECK(parse_memory_size(c, &end) == ref_memory_size(s, &ref_end) && size_t(end - c) == ref_end,
               "parse_memory_size");

    // strstr and strncmp on the text split in two.
    const size_t split = s.empty() ? 0 : pick % (s.size() + 1);
    const std::string a = s.substr(0, split), b = s.substr(split);
    const char *found = strstr(b.c_str(), a.c_str());
    const size_t at = b.find(a);
    FUZZ_CHECK(at == std::string::npos ? found == nullptr : found == b.c_str() + at, "strstr");
    const size_t n = pick % 11;
    int want_cmp = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) {
            want_cmp = x > y ? 1 : -1;
            break;
        }
        if (x == 0)
            break;
    }
    FUZZ_CHECK(strncmp(a.c_str(), b.c_str(), n) == want_cmp, "strncmp n %zu", n);
    return 0;
}
