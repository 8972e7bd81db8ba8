// libfdt's environment header asks for <stdlib.h>; the image has nothing of
// it beyond the boot heap.
#pragma once
#include "boot/libc.h"
