// The load options as the kernel command line: the raw UTF-16 bytes are
// measured, then converted to UTF-8 of at most 1023 bytes, a longer line cut
// at its last unquoted blank so that no word is split.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

constexpr int32_t line_limit = 1024; // bytes with the NUL

bool is_blank(uint32_t u)
{
    return u < 0x80 && (character_class_table[u] & CC_SPACE) != 0;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 bytes of the line, counted the way the formatter writes it.
int32_t line_length(const CHAR16 *p, uint32_t remaining)
{
    int32_t count = 0;
    int32_t safe = 0;
    bool in_quotes = false;

    while (remaining != 0) {
        const uint32_t u = *p++;
        remaining--;
        if (u < 0x80) {
            if (u == 0 || u == '\n')
                break;
            if (u == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && is_blank(u))
                safe = count;
            count += 1;
        } else if (u < 0x800) {
            count += 2;
        } else if (is_high_surrogate(u)) {
            // As the last unit it is never written.
            if (remaining != 0) {
                if (is_low_surrogate(*p)) {
                    count += 4;
                    p++;
                    remaining--;
                } else {
                    count += 3;
                }
            }
        } else {
            count += 3;
        }
        if (count >= line_limit) {
            count = safe;
            console_printf(MSG_ERROR "Command line is too long: truncated to %d bytes\n", safe);
            break;
        }
    }
    return count;
}

} // namespace

extern "C" {

char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *out_size)
{
    const uint32_t size = image->LoadOptionsSize;
    const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);

    // All the bytes, as the firmware gave them; the result does not matter.
    if (size != 0 && options != nullptr)
        measure_into_pcr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(options)), size,
                         TAGGED_EVENT_LOAD_OPTIONS);

    int32_t count = 0;
    if (options != nullptr && size / 2 != 0)
        count = line_length(options, size / 2);

    char *line;
    if (system_table->BootServices->AllocatePool(EfiLoaderData, static_cast<UINTN>(count) + 1,
                                                 reinterpret_cast<void **>(&line)) != EFI_SUCCESS)
        return nullptr;
    snprintf(line, static_cast<size_t>(count) + 1, "%.*ls", count, options);
    *out_size = static_cast<uint32_t>(count) + 1;
    return line;
}

void adjust_load_options(void **options, uint32_t *size)
{
    // Nothing to rewrite on this platform.
    (void)options;
    (void)size;
}

} // extern "C"
