// The image's own C library surface: the ten string routines and the boot
// heap. The image links no C library, so these are the only definitions of
// these names in it.
//
// Host test builds (VX_HOST_TEST) compile the image's sources under vx_
// names, so that a test binary calls the project's routines rather than the
// host C library's, and the sanitizers do not intercept them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef VX_HOST_TEST
#define memcpy vx_memcpy
#define memmove vx_memmove
#define memset vx_memset
#define memcmp vx_memcmp
#define memchr vx_memchr
#define strlen vx_strlen
#define strnlen vx_strnlen
#define strcmp vx_strcmp
#define strchr vx_strchr
#define strrchr vx_strrchr
#define malloc vx_malloc
#define free vx_free
#endif

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);

void *malloc(int size);
void free(void *ptr);

#ifdef __cplusplus
}
#endif
