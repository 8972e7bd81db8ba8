// The bounded formatter against a reference written from its definition.
// Input domain: a format string, with one valid argument for each argument
// it takes: byte 0 picks the buffer size, bytes 1-4 seed the argument
// values, then the format up to a NUL, then the bytes that %s (as bytes)
// and %ls (as UTF-16LE units) print. Widths and precisions are kept to four
// digits (a ten-digit width only makes the run slow).
#include <algorithm>
#include <cstdarg>
#include <memory>

#include "fuzz_common.h"
#include "ref_utf16.h"

namespace {

enum class Kind { Int, Long, Bytes, Units, Pointer };

// Only the member that matches kind carries a value; take leaves the others zero.
struct Arg {
    Kind kind;
    int32_t i;
    int64_t ll;
    const void *p;
};

// Hands out the arguments in order; in recording mode makes them up.
struct Args {
    // Filled by reference as it meets each conversion, then unpacked by call, so both sides format
    // the same values.
    std::vector<Arg> list;
    size_t next = 0;
    bool recording = true;
    // Must not be zero: the shifts and XORs in rand would then return zero for ever.
    uint32_t seed;
    const char *bytes;
    const uint16_t *units;

    uint32_t rand()
    {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    }
    int32_t some_int()
    {
        // Half of the draws come from this table of edge cases: integer limits, values that change
        // when narrowed by h or hh, the euro sign and lone surrogates for %lc.
        static const int32_t special[] = {0, 1, -1, INT32_MIN, INT32_MAX, 255, 256, -128, 0x20AC, 0xD83D, 0xDC00,
                                          8, 9999, -9999, 42};
        const uint32_t r = rand();
        if (r & 1)
            return special[(r >> 1) % (sizeof special / sizeof *special)];
        return int32_t(rand());
    }
    // small: a '*' width or precision, kept to four digits.
    const Arg &take(Kind k, bool small = false)
    {
        if (recording) {
            Arg a{k, 0, 0, nullptr};
            switch (k) {
            // The remainder is 0 to 19998, so a '*' value lies between -9999 and 9999; negative
            // ones exercise the left-justify and no-precision rules.
            case Kind::Int: a.i = small ? int32_t(rand() % 19999) - 9999 : some_int(); break;
            case Kind::Long: a.ll = (int64_t(some_int()) << 32) | uint32_t(some_int()); break;
            // About one string in eight is null, to reach the "(null)" path.
            case Kind::Bytes: a.p = (rand() % 8) ? bytes : nullptr; break;
            case Kind::Units: a.p = (rand() % 8) ? static_cast<const void *>(units) : nullptr; break;
            case Kind::Pointer: a.p = reinterpret_cast<const void *>(uintptr_t(rand())); break;
            }
            list.push_back(a);
            return list.back();
        }
        FUZZ_CHECK(next < list.size() && list[next].kind == k, "argument %zu of another kind", next);
        return list[next++];
    }
};

// pos counts every byte the output would need, even past size, because the returned length is that
// of the untruncated text.
struct Out {
    std::vector<uint8_t> buf;
    uint32_t size;
    uint32_t pos = 0;
    void put(uint8_t b)
    {
        if (pos < size)
            buf[pos] = b;
        pos++;
    }
};

void utf8(Out &o, uint32_t c)
{
    uint8_t seq[4];
    uint32_t k;
    if (c < 0x80) {
        o.put(uint8_t(c));
        return;
    } else if (c < 0x800) {
        k = 2;
        seq[0] = uint8_t(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        k = 3;
        seq[0] = uint8_t(0xE0 | (c >> 12));
    } else {
        k = 4;
        seq[0] = uint8_t(0xF0 | (c >> 18));
    }
    // Each continuation byte takes six bits, highest first: 0x20AC has k = 3 and gives E2, then
    // 0x82 (shift 6), then 0xAC (shift 0).
    for (uint32_t i = 1; i < k; i++)
        seq[i] = uint8_t(0x80 | ((c >> (6 * (k - 1 - i))) & 0x3F));
    // A multi-byte character is stored whole or not at all, with room kept for the NUL. With size
    // 4 and pos 1, a three-byte character fails 1 + 3 < 4, so byte 1 becomes 0 and pos moves to 4.
    // Since pos then is at least size, nothing later lands after that NUL.
    if (uint64_t(o.pos) + k < o.size) {
        for (uint32_t i = 0; i < k; i++)
            o.buf[o.pos + i] = seq[i];
    } else if (o.pos < o.size) {
        o.buf[o.pos] = 0;
    }
    o.pos += k;
}

void put_units(Out &o, const uint16_t *s, uint32_t n)
{
    ref::utf16_each(s, n, [&](uint32_t c) { utf8(o, c); });
}

// A run of digits (32-bit, wrapping) or '*' for the next int argument.
int32_t read_int(const char *&f, Args &args)
{
    if (*f == '*') {
        f++;
        return args.take(Kind::Int, true).i;
    }
    // No digits at all yields 0, so "%.d" means precision 0, not a missing precision.
    uint32_t v = 0;
    while (*f >= '0' && *f <= '9')
        v = v * 10 + uint32_t(*f++ - '0');
    return int32_t(v);
}

// A zero or negative count prints nothing, so callers pass width minus length without checking
// which is larger.
void pad(Out &o, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        o.put(' ');
}

// Returns the full length and, in recording mode, leaves in args the list of arguments the format
// consumed, in order; a '*' width comes before a '*' precision, and both before the value.
int reference(Out &o, const char *f, Args &args)
{
    while (*f) {
        if (*f != '%') {
            o.put(uint8_t(*f++));
            continue;
        }
        f++;
        if (*f == '%') {
            o.put('%');
            f++;
            continue;
        }
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; f++) {
            if (*f == '-') left = true;
            else if (*f == '+') plus = true;
            else if (*f == ' ') space = true;
            else if (*f == '#') alt = true;
            else if (*f == '0') zero = true;
            else break;
        }
        int64_t width = read_int(f, args);
        // Only '*' can give a negative width; it means left-justify in the absolute width.
        if (width < 0) {
            left = true;
            width = -width;
        }
        if (left)
            zero = false;
        int64_t precision = -1;
        if (*f == '.') {
            f++;
            precision = read_int(f, args);
            // A given precision cancels the '0' flag, but a negative one from '*' counts as absent
            // and leaves the flag in force.
            if (precision >= 0)
                zero = false;
            else
                precision = -1;
        }
        // A single l changes only %c and %s; integers with it still take a 32-bit argument. With
        // h, hh or ll, %c and %s stay in their byte form.
        int mod = 0; // 1 h, 2 hh, 3 l, 4 ll
        if (*f == 'h') {
            mod = 1;
            if (*++f == 'h') {
                mod = 2;
                f++;
            }
        } else if (*f == 'l') {
            mod = 3;
            if (*++f == 'l') {
                mod = 4;
                f++;
            }
        }
        const char conv = *f;
        if (conv == 'c' || conv == 's') {
            f++;
            if (conv == 'c' && mod == 3) {
                // One unit is all %lc gets, so a surrogate here never has a partner; the zero
                // after it ends the string.
                const uint16_t u[2] = {uint16_t(args.take(Kind::Int).i), 0};
                const uint32_t n = ref::utf16_length(u, 0x7FFFFFFF);
                if (!left) pad(o, width - n);
                put_units(o, u, n);
                if (left) pad(o, width - n);
            } else if (conv == 'c') {
                const uint8_t b = uint8_t(args.take(Kind::Int).i);
                if (!left) pad(o, width - 1);
                o.put(b);
                if (left) pad(o, width - 1);
            } else {
                const bool wide = mod == 3;
                const void *p = args.take(wide ? Kind::Units : Kind::Bytes).p;
                std::string text;
                uint32_t n;
                if (p == nullptr) {
                    // "(null)" is six bytes and is never cut: a precision of 0 to 5 prints
                    // nothing, still padded to the width.
                    text = precision < 0 || precision >= 6 ? "(null)" : "";
                    n = uint32_t(text.size());
                } else if (wide) {
                    // For %ls the precision limits UTF-8 bytes, not units, and n is also what the
                    // padding is reckoned from.
                    n = ref::utf16_length(static_cast<const uint16_t *>(p),
                                     precision < 0 ? 0x7FFFFFFFu : uint32_t(precision));
                } else {
                    const char *s = static_cast<const char *>(p);
                    for (size_t i = 0; s[i] && (precision < 0 || int64_t(i) < precision); i++)
                        text.push_back(s[i]);
                    n = uint32_t(text.size());
                }
                if (!left) pad(o, width - n);
                if (p != nullptr && wide)
                    put_units(o, static_cast<const uint16_t *>(p), n);
                else
                    for (char ch : text)
                        o.put(uint8_t(ch));
                if (left) pad(o, width - n);
            }
            continue;
        }
        uint64_t value;
        bool is_signed = false, lower = false, negative = false;
        uint32_t base = 10;
        if (conv == 'd' || conv == 'i') {
            is_signed = true;
            int64_t v;
            if (mod == 4) v = args.take(Kind::Long).ll;
            else {
                const int32_t x = args.take(Kind::Int).i;
                // The narrowing happens before the sign is taken, so 255 prints as -1 with %hhd
                // and as 255 with %hd.
                v = mod == 2 ? int64_t(int8_t(x)) : mod == 1 ? int64_t(int16_t(x)) : int64_t(x);
            }
            negative = v < 0;
            // Negating as unsigned gives the right magnitude even for the lowest 64-bit value,
            // whose signed negation would overflow.
            value = negative ? 0 - uint64_t(v) : uint64_t(v);
            alt = false;
        } else if (conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
            if (mod == 4) value = uint64_t(args.take(Kind::Long).ll);
            else {
                const uint32_t x = uint32_t(args.take(Kind::Int).i);
                value = mod == 2 ? uint8_t(x) : mod == 1 ? uint16_t(x) : x;
            }
            base = conv == 'o' ? 8 : conv == 'u' ? 10 : 16;
            lower = conv == 'x';
            if (conv == 'u')
                alt = false;
        } else if (conv == 'p') {
            value = uint32_t(uintptr_t(args.take(Kind::Pointer).p));
            base = 16;
            lower = true;
            // Pointers default to eight digits. This is set after the '0' flag was settled, so
            // "%012p" still fills its width with zeros.
            if (precision < 0)
                precision = 8;
        } else {
            // Leaves the outer loop, so the rest of the format is not printed. A format that ends
            // inside a conversion comes here too, with conv being NUL. Arguments already taken by
            // '*' stay in the list.
            break; // unsupported: formatting ends
        }
        f++;
        std::string digits;
        // Zero produces no digits here; the default precision of 1 supplies its "0", and an
        // explicit precision of 0 prints none.
        for (uint64_t v = value; v != 0; v /= base) {
            const char d = "0123456789ABCDEF"[v % base];
            // Setting bit 0x20 turns 'A' to 'F' into lower case and leaves '0' to '9' as they are,
            // since they already have it.
            digits.insert(digits.begin(), lower ? char(d | 0x20) : d);
        }
        const int64_t len = int64_t(digits.size());
        char sign = 0;
        if (is_signed)
            sign = negative ? '-' : plus ? '+' : space ? ' ' : 0;
        // The sign and the "0x" prefix come off the width first, so that the zero fill and padding
        // below count only what remains.
        if (sign)
            width--;
        if (precision < 0)
            precision = 1;
        // From here precision is the total number of digits to print, leading zeros included.
        precision = std::max(precision, len);
        bool prefix = false;
        // Octal '#' adds a zero only when none leads already: 8 gives "010", while 0 has len 0 and
        // precision 1 and stays "0". With "%#.0o", 0 has both at 0 and still prints "0".
        if (alt && base == 8 && len == precision)
            precision++;
        else if (alt && base == 16 && precision > 0) {
            // The prefix goes on a zero value too, so "%#x" of 0 gives "0x0"; only zero with
            // precision 0 goes without it.
            prefix = true;
            width -= 2;
        }
        // Zero fill is done as extra precision, which puts it after the sign or prefix: "%05d" of
        // -42 has width 4 left, so precision becomes 4 and the result is "-0042".
        if (zero)
            precision = std::max(precision, width);
        if (!left) pad(o, width - precision);
        if (sign) o.put(uint8_t(sign));
        if (prefix) {
            o.put('0');
            o.put(lower ? 'x' : 'X');
        }
        for (int64_t i = 0; i < precision - len; i++)
            o.put('0');
        for (char d : digits)
            o.put(uint8_t(d));
        if (left) pad(o, width - precision);
    }
    // Truncated output ends in the last byte of the buffer; a buffer of size 0 is not touched.
    if (o.size > 0)
        o.buf[std::min(o.pos, o.size - 1)] = 0;
    return int(o.pos);
}

// Calls snprintf with the recorded arguments, each passed as its own type.
template <typename... A> int call(char *buf, uint32_t size, const char *f, const std::vector<Arg> &list, size_t i, A... a)
{
    if (i == list.size())
        return snprintf(buf, size, f, a...);
    // Every level branches into three types, so the number of instantiations grows as powers of
    // three; six arguments is the limit that ends the recursion at compile time.
    if constexpr (sizeof...(A) < 6) {
        const Arg &x = list[i];
        switch (x.kind) {
        case Kind::Int: return call(buf, size, f, list, i + 1, a..., x.i);
        case Kind::Long: return call(buf, size, f, list, i + 1, a..., x.ll);
        default: return call(buf, size, f, list, i + 1, a..., x.p);
        }
    }
    return -1;
}

// Counts digits anywhere in the format, literal text and '0' flags included, so "%00001d" is
// turned down as well.
bool long_number(const std::string &f)
{
    size_t run = 0;
    for (char c : f) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 4)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    static const uint32_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 32, 64, 256};
    const uint32_t buf_size = sizes[data[0] % (sizeof sizes / sizeof *sizes)];
    std::string rest(reinterpret_cast<const char *>(data + 5), size - 5);
    const size_t nul = rest.find('\0');
    const std::string format = rest.substr(0, nul);
    // The test for npos matters: nul + 1 would wrap to 0 and hand the whole format back as the
    // tail.
    const std::string tail = nul == std::string::npos ? "" : rest.substr(nul + 1);
    if (long_number(format))
        return 0;
    const std::string bytes = ref::text_of(reinterpret_cast<const uint8_t *>(tail.data()), tail.size());
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < tail.size(); i += 2)
        units.push_back(uint16_t(uint8_t(tail[i]) | uint8_t(tail[i + 1]) << 8));
    // Ends the string for a %ls without precision; an odd last byte of the tail has been dropped.
    units.push_back(0);

    Args args;
    args.seed = (uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24) | 1;
    args.bytes = bytes.c_str();
    args.units = units.data();
    // Both buffers start as 0xEE, so the comparison at the end also shows bytes that only one side
    // wrote.
    Out want{std::vector<uint8_t>(buf_size, 0xEE), buf_size};
    // Has to run before call, because it is this pass that makes up the arguments.
    const int want_len = reference(want, format.c_str(), args);
    if (args.list.size() > 6)
        return 0; // more arguments than the caller below passes
    args.recording = false;

    // An exact-sized buffer: a store past it is a sanitizer report.
    std::unique_ptr<char[]> got(new char[buf_size ? buf_size : 1]);
    std::fill(got.get(), got.get() + (buf_size ? buf_size : 1), char(0xEE));
    const int got_len = call(buf_size ? got.get() : nullptr, buf_size, format.c_str(), args.list, 0);
    FUZZ_CHECK(got_len == want_len, "length %d, reference %d", got_len, want_len);
    // Covers the whole buffer, not just the text up to the NUL: bytes the reference left at 0xEE
    // must be untouched in the formatter's buffer too.
    for (uint32_t i = 0; i < buf_size; i++)
        FUZZ_CHECK(uint8_t(got[i]) == want.buf[i], "byte %u: 0x%02x, reference 0x%02x", i, uint8_t(got[i]),
                   want.buf[i]);
    return 0;
}
