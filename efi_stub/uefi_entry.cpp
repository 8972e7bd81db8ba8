// PE/COFF entry point named by the header page.
//
// The EFI stub's boot sequence is not part of this image yet: the entry
// tells the firmware that this image cannot be started as an EFI
// application.
#include <stdint.h>

extern "C" uint32_t uefi_image_entry(void *, void *)
{
    return 0x80000003u; // EFI_UNSUPPORTED
}
