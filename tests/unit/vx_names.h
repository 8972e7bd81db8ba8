// The image's routines as the host tests see them: compiled under vx_ names
// so that a test calls the project's code, not the host C library.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void *vx_memcpy(void *dest, const void *src, size_t n);
void *vx_memmove(void *dest, const void *src, size_t n);
void *vx_memset(void *s, int c, size_t n);
int vx_memcmp(const void *a, const void *b, size_t n);
void *vx_memchr(const void *s, int c, size_t n);
size_t vx_strlen(const char *s);
size_t vx_strnlen(const char *s, size_t maxlen);
int vx_strcmp(const char *a, const char *b);
char *vx_strchr(const char *s, int c);
char *vx_strrchr(const char *s, int c);
void *vx_malloc(int size);
void vx_free(void *ptr);
}
