// The load-options conversion against a plain reference conversion: the
// length count with its stop at NUL or LF, its cut at the last unquoted
// blank below 1024 bytes and its surrogate rules, then UTF-8 of the whole
// characters within that length. Input domain: any UTF-16 units (any byte
// count, odd ones included), given as LoadOptions of exactly that size.
#include "fake_firmware.h"
#include "fuzz_common.h"

namespace {

bool high(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct Line {
    std::string text;
    int32_t count;
    bool cut;
};

Line reference(const std::vector<uint16_t> &u)
{
    int32_t count = 0, safe = 0;
    bool in_quotes = false, cut = false;
    size_t i = 0;
    while (i < u.size()) {
        const uint16_t c = u[i];
        if (c < 0x80) {
            if (c == 0 || c == '\n')
                break;
            if (c == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && ref::is_space(uint8_t(c)))
                safe = count;
            count += 1;
            i++;
        } else if (c < 0x800) {
            count += 2;
            i++;
        } else if (high(c)) {
            if (i + 1 == u.size()) {
                i++;
            } else if (low(u[i + 1])) {
                count += 4;
                i += 2;
            } else {
                count += 3;
                i++;
            }
        } else {
            count += 3;
            i++;
        }
        if (count >= 1024) {
            count = safe;
            cut = true;
            break;
        }
    }
    // The formatter's whole characters within count bytes; a high
    // surrogate whose three bytes would fill them exactly is not written.
    std::string text;
    uint32_t n = 0;
    for (size_t j = 0; j < u.size() && u[j] != 0 && n < uint32_t(count);) {
        uint32_t cp = u[j];
        size_t take = 1;
        if (high(u[j])) {
            if (n + 3 == uint32_t(count))
                break;
            if (j + 1 < u.size() && low(u[j + 1])) {
                cp = 0x10000 + ((uint32_t(u[j]) - 0xD800) << 10) + (u[j + 1] - 0xDC00);
                take = 2;
            } else
                cp = 0xFFFD;
        } else if (low(u[j]))
            cp = 0xFFFD;
        const uint32_t k = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (n + k > uint32_t(count))
            break;
        if (k == 1)
            text.push_back(char(cp));
        else {
            text.push_back(char((k == 2 ? 0xC0 : k == 3 ? 0xE0 : 0xF0) | (cp >> (6 * (k - 1)))));
            for (uint32_t b = 1; b < k; b++)
                text.push_back(char(0x80 | ((cp >> (6 * (k - 1 - b))) & 0x3F)));
        }
        n += k;
        j += take;
    }
    return {text, count, cut};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fake::FakeFirmware *fw = nullptr;
    static unsigned runs = 0;
    if (fw == nullptr || ++runs % 5000 == 0) {
        delete fw;
        fw = new fake::FakeFirmware;
    }
    fw->clear_console();
    // The units that a NUL would end anyway are still there: the layout is
    // what the firmware hands over, LoadOptionsSize bytes exactly.
    fake::LoadedImage image(std::vector<uint8_t>(data, data + size));
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < size; i += 2)
        units.push_back(uint16_t(data[i] | data[i + 1] << 8));

    uint32_t out_size = 0xDEADBEEF;
    char *line = convert_load_options(&image.protocol, &out_size);
    FUZZ_CHECK(line != nullptr, "no line");
    const Line want = reference(units);
    FUZZ_CHECK(out_size == uint32_t(want.count) + 1, "size %u, reference %d", out_size, want.count + 1);
    FUZZ_CHECK(std::string(line) == want.text, "the line differs (%zu bytes, reference %zu)", std::string(line).size(),
               want.text.size());
    const std::string console = fw->console_text();
    const std::string message = "ERROR: Command line is too long: truncated to " + std::to_string(want.count) + " bytes";
    FUZZ_CHECK((console.find(message) != std::string::npos) == want.cut, "truncation message: %s", console.c_str());
    system_table->BootServices->FreePool(line);
    FUZZ_CHECK(fw->pool_list().empty(), "pool left over");
    return 0;
}
