// The "video=efifb:" option: a comma-separated list of graphics requests,
// applied in order to graphics_option. Items that match no form are passed
// over whole; nothing is reported.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

bool is_decimal(char c)
{
    return c >= '0' && c <= '9';
}

// True when the item ends at p (the end of the text, or a ',' that is
// stepped over).
bool item_ends(const char *&p)
{
    if (*p == 0)
        return true;
    if (*p == ',') {
        p++;
        return true;
    }
    return false;
}

bool parse_mode_item(const char *&p)
{
    if (!has_prefix(p, "mode="))
        return false;
    const char *q;
    const uint32_t mode = static_cast<uint32_t>(parse_ull(p + 5, &q, 0));
    if (!item_ends(q))
        return false;
    graphics_option.kind = GRAPHICS_MODE;
    graphics_option.mode_or_width = mode;
    p = q;
    return true;
}

// W "x" H, optionally followed by "-rgb", "-bgr" or "-" and a depth.
bool parse_resolution_item(const char *&p)
{
    if (!is_decimal(*p))
        return false;
    const char *q;
    const uint32_t width = static_cast<uint32_t>(parse_ull(p, &q, 10));
    if (q[0] != 'x' || !is_decimal(q[1]))
        return false;
    const uint32_t height = static_cast<uint32_t>(parse_ull(q + 1, &q, 10));

    int32_t format = -1;
    uint8_t depth = 0;
    if (*q == '-') {
        q++;
        if (has_prefix(q, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            q += 3;
        } else if (has_prefix(q, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            q += 3;
        } else if (is_decimal(*q)) {
            depth = static_cast<uint8_t>(parse_ull(q, &q, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(q))
        return false;
    graphics_option.kind = GRAPHICS_RESOLUTION;
    graphics_option.mode_or_width = width;
    graphics_option.height = height;
    graphics_option.format = format;
    graphics_option.depth = depth;
    p = q;
    return true;
}

bool parse_keyword_item(const char *&p, const char *keyword, uint32_t kind)
{
    if (!has_prefix(p, keyword))
        return false;
    const char *q = p + strlen(keyword);
    if (!item_ends(q))
        return false;
    graphics_option.kind = kind;
    p = q;
    return true;
}

} // namespace

extern "C" {

int has_prefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void parse_video_option(const char *text)
{
    const char *p = text;

    while (*p != 0) {
        if (parse_mode_item(p) || parse_resolution_item(p) || parse_keyword_item(p, "auto", GRAPHICS_AUTO) ||
            parse_keyword_item(p, "list", GRAPHICS_LIST))
            continue;
        while (*p != 0 && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
}

} // extern "C"
