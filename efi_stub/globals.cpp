// The stub's globals with the values they have when the image is loaded.
// They live in the image's initialised data (the stub is built with
// -fno-zero-initialized-in-bss and checked to have no BSS), because the stub
// runs before anything could clear a BSS for it.
#include "efi_stub/stub.h"

extern "C" {

// Set by uefi_image_entry before anything else runs.
EFI_SYSTEM_TABLE *system_table = nullptr;

int32_t log_level = 7;
uint8_t opt_nokaslr = 1;
uint8_t opt_efi_clear_flag = 0;
uint8_t opt_noinitrd = 0;
uint8_t opt_nochunk = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_pci_dma = 0;

// All zero: no "video=efifb:" request keeps the firmware's mode.
graphics_option_record graphics_option = {GRAPHICS_KEEP, 0, 0, 0, 0};

// Parsed before an empty command line.
const char default_command_line[] = "";

}
