// The load-options conversion against a plain reference conversion: the
// length count with its stop at NUL or LF, its cut at the last unquoted
// blank below 1024 bytes and its surrogate rules, then UTF-8 of the whole
// characters within that length. Input domain: any UTF-16 units (any byte
// count, odd ones included), given as LoadOptions of exactly that size.
#include "fake_firmware.h"
#include "fuzz_common.h"
#include "ref_utf16.h"

namespace {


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
        } else if (ref::high_surrogate(c)) {
            if (i + 1 == u.size()) {
                i++;
            } else if (ref::low_surrogate(u[i + 1])) {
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
    // The formatter's whole characters within count bytes ("%.*ls").
    std::vector<uint16_t> z(u);
    z.push_back(0);
    std::string text;
    ref::utf16_each(z.data(), ref::utf16_length(z.data(), uint32_t(count)),
                    [&](uint32_t cp) { ref::append_utf8(text, cp); });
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
