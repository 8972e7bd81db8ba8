// Console output: levelled messages with the "EFI stub: " prefix, UTF-8 to
// UTF-16 conversion in batches, all on the stack (printing allocates
// nothing from the firmware).
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint32_t message_size = 256;
constexpr uint32_t batch_units = 128;

// The level of a format's marker (0x01 and '0' to '7'), or -1.
int message_level(const char *format)
{
    if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7')
        return format[1] - '0';
    return -1;
}

// Decodes the UTF-8 sequence at s; on success returns its length and the
// code point, else 0. A byte that starts no valid, shortest, non-surrogate
// sequence below 0x110000 is shown by the caller as itself.
uint32_t decode_utf8(const unsigned char *s, uint32_t *code_point)
{
    const uint32_t b = s[0];
    uint32_t k;

    if ((b & 0xE0) == 0xC0)
        k = 2;
    else if ((b & 0xF0) == 0xE0)
        k = 3;
    else if ((b & 0xF8) == 0xF0)
        k = 4;
    else
        return 0;

    uint32_t c = b & (0x7Fu >> k);
    for (uint32_t i = 1; i < k; i++) {
        // A NUL fails this test, so decoding never reads past the text.
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    const uint32_t shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF) || shortest != k)
        return 0;
    *code_point = c;
    return k;
}

} // namespace

extern "C" {

EFI_STATUS console_write_utf16(const CHAR16 *string)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;

    // Firmware without a console loses the text; nothing else can show it.
    if (out == nullptr)
        return EFI_UNSUPPORTED;
    return out->OutputString(out, const_cast<CHAR16 *>(string));
}

void console_puts(const char *text)
{
    CHAR16 batch[batch_units];
    uint32_t n = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);

    while (*s != 0) {
        uint32_t c = *s;
        uint32_t k = decode_utf8(s, &c);
        if (k == 0) {
            c = *s;
            k = 1;
        }
        s += k;

        if (c == '\n')
            batch[n++] = u'\r';
        if (c < 0x10000) {
            batch[n++] = static_cast<CHAR16>(c);
        } else {
            batch[n++] = static_cast<CHAR16>(0xD7C0 + (c >> 10));
            batch[n++] = static_cast<CHAR16>(0xDC00 + (c & 0x3FF));
        }

        // A character adds at most two units: 126 waiting plus two more and
        // the NUL still fit.
        if (n >= 126 || *s == 0) {
            batch[n] = 0;
            console_write_utf16(batch);
            n = 0;
        }
    }
}

int console_printf(const char *format, ...)
{
    const int level = message_level(format);

    if (log_level <= level)
        return 0;
    if (level != -1)
        console_puts("EFI stub: ");
    const char *text = format;
    if (text[0] == '\001' && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c'))
        text += 2;

    char message[message_size];
    va_list args;
    va_start(args, format);
    const uint32_t n = static_cast<uint32_t>(vsnprintf(message, sizeof(message), text, args));
    va_end(args);
    console_puts(message);
    if (n > message_size - 1) {
        console_puts("[Message truncated]\n");
        return -1;
    }
    return static_cast<int>(n);
}

} // extern "C"
