// Byte-wise memory and string routines. They hold no state and touch no
// global data, so they can run before the GOT is fixed up: the memory-start
// check, libfdt and the EFI stub call them from code that runs at whatever
// address the image was loaded.
#include "boot/libc.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);

    // Strictly ascending: memmove relies on that for dest < src.
    for (size_t blocks = n >> 3; blocks != 0; blocks--) {
        d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3];
        d[4] = s[4]; d[5] = s[5]; d[6] = s[6]; d[7] = s[7];
        d += 8;
        s += 8;
    }
    if (n & 4) {
        d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3];
        d += 4;
        s += 4;
    }
    if (n & 2) {
        d[0] = s[0]; d[1] = s[1];
        d += 2;
        s += 2;
    }
    if (n & 1)
        d[0] = s[0];
    return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    uintptr_t da = reinterpret_cast<uintptr_t>(dest);
    uintptr_t sa = reinterpret_cast<uintptr_t>(src);

    if (da == sa)
        return dest;
    if (da < sa)
        return memcpy(dest, src, n);

    const unsigned char *sp = s + n;
    unsigned char *dp = d + n;
    while (sp != s)
        *--dp = *--sp;
    return dest;
}

void *memset(void *s, int c, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(s);
    unsigned char *end = p + n;
    const unsigned char v = static_cast<unsigned char>(c);

    while (p != end)
        *p++ = v;
    return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    const unsigned char *end = p + n;

    for (; p < end; p++, q++) {
        if (*p != *q)
            return static_cast<int>(*p) - static_cast<int>(*q);
    }
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    const unsigned char *end = p + n;
    const unsigned char v = static_cast<unsigned char>(c);

    for (; p != end; p++) {
        if (*p == v)
            return const_cast<unsigned char *>(p);
    }
    return nullptr;
}

size_t strlen(const char *s)
{
    const char *p = s;

    while (*p != '\0')
        p++;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t maxlen)
{
    const char *p = s;
    const char *end = s + maxlen;

    while (p != end && *p != '\0')
        p++;
    return static_cast<size_t>(p - s);
}

int strcmp(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);

    for (;; p++, q++) {
        if (*p != *q)
            return static_cast<int>(*p) - static_cast<int>(*q);
        if (*p == '\0')
            return 0;
    }
}

char *strchr(const char *s, int c)
{
    const char v = static_cast<char>(c);

    for (;; s++) {
        if (*s == v)
            return const_cast<char *>(s);
        if (*s == '\0')
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const char v = static_cast<char>(c);
    const char *last = nullptr;

    for (;; s++) {
        if (*s == v)
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

} // extern "C"
