// The image links no C library: libfdt and the LZMA decoder get the image's
// own string routines.
#pragma once
#include "boot/libc.h"
