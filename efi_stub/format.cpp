// Bounded formatter: snprintf/vsnprintf over a fixed subset of conversions,
// UTF-16 strings (%ls, %lc) written as UTF-8, and 64-bit decimal output
// without division, so the stub needs no run-time arithmetic helper.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

enum : uint32_t {
    F_LEFT = 1u << 0,
    F_PLUS = 1u << 1,
    F_SPACE = 1u << 2,
    F_ALT = 1u << 3,
    F_ZERO = 1u << 4,
    F_SIGNED = 1u << 5,
    F_LOWER = 1u << 6,
};

enum length_modifier { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL };

// Decimal needs 20 digits, octal 22.
constexpr int scratch_size = 24;

const char hex_digit_table[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

const char null_text[] = "(null)";

struct output {
    char *buf;
    uint32_t size;
    uint32_t pos;

    // A byte goes to the buffer only while it fits; pos counts regardless.
    void put(char c)
    {
        if (pos < size)
            buf[pos] = c;
        pos++;
    }

    void repeat(char c, int64_t n)
    {
        for (; n > 0; n--)
            put(c);
    }
};

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

int read_format_int(const char **cursor, va_list *args)
{
    const char *p = *cursor;

    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    *cursor = p;
    return static_cast<int>(v);
}

// Bytes of UTF-8 that the UTF-16 string s takes, whole characters only and
// at most limit of them.
uint32_t utf16_length(const CHAR16 *s, uint32_t limit)
{
    uint32_t n = 0;

    while (n < limit && *s != 0) {
        uint32_t u = *s;
        uint32_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (n + need > limit)
            break;
        if (is_high_surrogate(u)) {
            // Its pair would need 4: a surrogate that exactly fills the limit
            // is left out rather than printed as U+FFFD.
            if (n + 3 == limit)
                break;
            if (is_low_surrogate(s[1])) {
                n += 4;
                s += 2;
                continue;
            }
        }
        n += need;
        s++;
    }
    return n;
}

void put_utf16(output &o, const CHAR16 *s, uint32_t n)
{
    uint32_t done = 0;

    while (done < n) {
        uint32_t c = *s++;
        if (c < 0x80) {
            o.put(static_cast<char>(c));
            done++;
            continue;
        }
        if (is_high_surrogate(c) && is_low_surrogate(*s)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*s - 0xDC00);
            s++;
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            c = 0xFFFD;
        }
        uint32_t k = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // Store a sequence only whole, and never as the last byte before the
        // terminating NUL: the stored text then never ends inside one.
        if (o.pos + k < o.size) {
            char *d = o.buf + o.pos;
            if (k == 2) {
                d[0] = static_cast<char>(0xC0 | (c >> 6));
            } else if (k == 3) {
                d[0] = static_cast<char>(0xE0 | (c >> 12));
                d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            } else {
                d[0] = static_cast<char>(0xF0 | (c >> 18));
                d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            }
            d[k - 1] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (o.pos < o.size) {
            o.buf[o.pos] = 0;
        }
        o.pos += k;
        done += k;
    }
}

// Writes the decimal digits of v (not 0) so that they end at end; returns
// the first digit. The value is taken in base 10000 from its four 16-bit
// parts, with 2^16, 2^32 and 2^48 written in that base, so only 32-bit
// multiplications are needed.
char *put_decimal(char *end, uint64_t v)
{
    const uint32_t lo = static_cast<uint32_t>(v);
    const uint32_t hi = static_cast<uint32_t>(v >> 32);
    const uint32_t d0 = lo & 0xFFFF, d1 = lo >> 16, d2 = hi & 0xFFFF, d3 = hi >> 16;
    char *p = end;
    uint32_t q;

    q = write_dec4_mod10000(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    q = write_dec4_mod10000(p, q + 6 * d1 + 9496 * d2 + 7671 * d3);
    p -= 4;
    q = write_dec4_mod10000(p, q + 42 * d2 + 4749 * d3);
    p -= 4;
    q = write_dec4_mod10000(p, q + 281 * d3);
    p -= 4;
    write_dec4(p, q);
    p -= 4;
    while (*p == '0')
        p++;
    return p;
}

} // namespace

extern "C" {

void write_dec4(char *end, uint32_t x)
{
    for (int i = 0; i < 3; i++) {
        uint32_t q = (x * 0xCCD) >> 15; // x / 10 for x up to 9999
        *--end = static_cast<char>('0' + (x - 10 * q));
        x = q;
    }
    *--end = static_cast<char>('0' + x);
}

uint32_t write_dec4_mod10000(char *end, uint32_t x)
{
    // x / 10000, exact below 1,128,869,999; group sums stay below that.
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * 0x346DC5D7u) >> 43);
    write_dec4(end, x - 10000 * q);
    return q;
}

int vsnprintf(char *buffer, size_t size, const char *format, va_list ap)
{
    output o = {buffer, static_cast<uint32_t>(size), 0};
    va_list args;
    va_copy(args, ap);

    for (const char *f = format; *f != 0;) {
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        f++;
        if (*f == '%') {
            o.put('%');
            f++;
            continue;
        }

        uint32_t flags = 0;
        for (;; f++) {
            if (*f == '-')
                flags |= F_LEFT;
            else if (*f == '+')
                flags |= F_PLUS;
            else if (*f == ' ')
                flags |= F_SPACE;
            else if (*f == '#')
                flags |= F_ALT;
            else if (*f == '0')
                flags |= F_ZERO;
            else
                break;
        }

        // Held in 64 bits so that no width from '*' overflows in the sums
        // below.
        int64_t width = read_format_int(&f, &args);
        if (width < 0) {
            flags |= F_LEFT;
            width = -width;
        }
        if (flags & F_LEFT)
            flags &= ~F_ZERO;

        int64_t precision = -1;
        if (*f == '.') {
            f++;
            precision = read_format_int(&f, &args);
            if (precision >= 0)
                flags &= ~F_ZERO;
            else
                precision = -1;
        }

        length_modifier len = LEN_NONE;
        if (*f == 'h') {
            f++;
            len = LEN_H;
            if (*f == 'h') {
                f++;
                len = LEN_HH;
            }
        } else if (*f == 'l') {
            f++;
            len = LEN_L;
            if (*f == 'l') {
                f++;
                len = LEN_LL;
            }
        }

        const char conversion = *f;
        uint32_t base = 10;
        switch (conversion) {
        case 'c':
        case 's': {
            flags &= F_LEFT;
            char one = 0;
            const char *bytes = nullptr;
            int32_t n;
            CHAR16 unit[2];
            const CHAR16 *wide = nullptr;
            if (conversion == 'c') {
                int arg = va_arg(args, int);
                if (len == LEN_L) {
                    unit[0] = static_cast<CHAR16>(arg);
                    unit[1] = 0;
                    wide = unit;
                    n = static_cast<int32_t>(utf16_length(wide, 0x7FFFFFFF));
                } else {
                    one = static_cast<char>(arg);
                    bytes = &one;
                    n = 1;
                }
            } else if (len == LEN_L) {
                wide = va_arg(args, const CHAR16 *);
                if (wide == nullptr) {
                    bytes = null_text;
                    n = (precision < 0 || precision >= 6) ? 6 : 0;
                } else {
                    n = static_cast<int32_t>(
                        utf16_length(wide, precision < 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(precision)));
                }
            } else {
                bytes = va_arg(args, const char *);
                if (bytes == nullptr) {
                    bytes = null_text;
                    n = (precision < 0 || precision >= 6) ? 6 : 0;
                } else {
                    // Bounded also by the end of the address space, so that
                    // strnlen's end pointer cannot wrap.
                    uint32_t limit = precision < 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(precision);
                    const uint32_t room = ~static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes));
                    n = static_cast<int32_t>(strnlen(bytes, limit < room ? limit : room));
                }
            }
            if (!(flags & F_LEFT))
                o.repeat(' ', width - n);
            if (wide != nullptr) {
                put_utf16(o, wide, static_cast<uint32_t>(n));
            } else {
                for (int32_t i = 0; i < n; i++)
                    o.put(bytes[i]);
            }
            if (flags & F_LEFT)
                o.repeat(' ', width - n);
            f++;
            continue;
        }
        case 'd':
        case 'i':
            flags = (flags & ~F_ALT) | F_SIGNED;
            break;
        case 'u':
            flags &= ~(F_ALT | F_PLUS | F_SPACE);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= F_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            flags |= F_LOWER;
            base = 16;
            if (precision < 0)
                precision = 8;
            break;
        default:
            // Not a conversion this formatter knows: stop here.
            goto done;
        }

        uint64_t value;
        if (conversion == 'p') {
            value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void *)));
        } else if (flags & F_SIGNED) {
            int64_t s;
            if (len == LEN_LL)
                s = va_arg(args, long long);
            else if (len == LEN_HH)
                s = static_cast<signed char>(va_arg(args, int));
            else if (len == LEN_H)
                s = static_cast<short>(va_arg(args, int));
            else
                s = static_cast<int32_t>(va_arg(args, int));
            value = static_cast<uint64_t>(s);
        } else {
            if (len == LEN_LL)
                value = va_arg(args, unsigned long long);
            else if (len == LEN_HH)
                value = static_cast<unsigned char>(va_arg(args, unsigned int));
            else if (len == LEN_H)
                value = static_cast<unsigned short>(va_arg(args, unsigned int));
            else
                value = va_arg(args, unsigned int);
        }

        char sign = 0;
        if (flags & F_SIGNED) {
            if (static_cast<int64_t>(value) < 0) {
                sign = '-';
                value = 0 - value;
            } else if (flags & F_PLUS) {
                sign = '+';
            } else if (flags & F_SPACE) {
                sign = ' ';
            }
        }
        if (sign)
            width--;

        char scratch[scratch_size];
        char *const end = scratch + scratch_size;
        char *digits = end;
        if (value != 0) {
            if (base == 16) {
                const char lower = (flags & F_LOWER) ? 0x20 : 0;
                for (; value != 0; value >>= 4)
                    *--digits = static_cast<char>(hex_digit_table[value & 15] | lower);
            } else if (base == 8) {
                for (; value != 0; value >>= 3)
                    *--digits = static_cast<char>('0' + (value & 7));
            } else {
                digits = put_decimal(end, value);
            }
        }
        const int32_t n = static_cast<int32_t>(end - digits);

        if (precision < 0)
            precision = 1;
        if (precision < n)
            precision = n;
        bool prefix = false;
        if (flags & F_ALT) {
            if (base == 8) {
                if (n == precision)
                    precision++;
            } else if (base == 16 && precision > 0) {
                prefix = true;
                width -= 2;
            }
        }
        if ((flags & F_ZERO) && precision < width)
            precision = width;

        if (!(flags & F_LEFT))
            o.repeat(' ', width - precision);
        if (sign)
            o.put(sign);
        if (prefix) {
            o.put('0');
            o.put((flags & F_LOWER) ? 'x' : 'X');
        }
        o.repeat('0', precision - n);
        for (char *d = digits; d != end; d++)
            o.put(*d);
        if (flags & F_LEFT)
            o.repeat(' ', width - precision);
        f++;
    }

done:
    va_end(args);
    if (o.size > 0)
        o.buf[o.pos < o.size ? o.pos : o.size - 1] = 0;
    return static_cast<int>(o.pos);
}

int snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

} // extern "C"
