// console_puts against a reference decoder written from its definition:
// UTF-8 to UTF-16 with CR before LF, every byte that starts no valid,
// shortest, non-surrogate sequence below U+110000 shown as its own code
// point, and the firmware called once per batch (flushed at 126 units or at
// the end of the text). Input domain: any bytes (cut at the first NUL).
#include "fake_firmware.h"
#include "fuzz_common.h"

namespace {

std::vector<std::u16string> reference(const std::string &text)
{
    std::vector<std::u16string> calls;
    std::u16string batch;
    const auto *s = reinterpret_cast<const uint8_t *>(text.c_str());
    for (size_t i = 0; s[i] != 0;) {
        const uint8_t b = s[i];
        if (b == '\n')
            batch.push_back(u'\r');
        unsigned k = 0;
        while (k < 8 && (b & (0x80 >> k)))
            k++;
        uint32_t c = b;
        size_t used = 1;
        if (k >= 2 && k <= 4) {
            bool ok = true;
            uint32_t v = b & (0x7F >> k);
            for (unsigned j = 1; j < k && ok; j++) {
                if ((s[i + j] & 0xC0) != 0x80)
                    ok = false;
                else
                    v = (v << 6) | (s[i + j] & 0x3F);
            }
            const unsigned shortest = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
            if (ok && v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF) && shortest == k) {
                c = v;
                used = k;
            }
        }
        if (c <= 0xFFFF) {
            batch.push_back(char16_t(c));
        } else {
            batch.push_back(char16_t(0xD7C0 + (c >> 10)));
            batch.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        }
        i += used;
        if (batch.size() >= 126 || s[i] == 0) {
            calls.push_back(batch);
            batch.clear();
        }
    }
    return calls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One firmware for many inputs (making one maps its RAM), renewed now
    // and then so that its call log does not grow without end.
    static fake::FakeFirmware *fw = nullptr;
    static unsigned runs = 0;
    if (fw == nullptr || ++runs % 20000 == 0) {
        delete fw;
        fw = new fake::FakeFirmware;
    }
    fw->clear_console();
    // An exact-sized copy, so that reading past the NUL is a sanitizer report.
    const std::string text = ref::text_of(data, size);
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::copy(text.c_str(), text.c_str() + text.size() + 1, copy.get());
    console_puts(copy.get());
    const std::vector<std::u16string> want = reference(text);
    const std::vector<std::u16string> &got = fw->console_calls();
    FUZZ_CHECK(got.size() == want.size(), "%zu firmware calls, reference %zu", got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        FUZZ_CHECK(got[i] == want[i], "call %zu differs (%zu units, reference %zu)", i, got[i].size(),
                   want[i].size());
    return 0;
}
