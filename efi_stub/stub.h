// The EFI stub's shared globals and routines.
//
// All of the stub runs under the firmware before the image's GOT is fixed
// up, so everything here is hidden: GCC then reaches these objects relative
// to the program counter instead of through the GOT.
#pragma once

#include <stdarg.h>

#include "efi_stub/efi.h"

// Host test builds give the routines that share a name with the C library
// test-only names, as boot/libc.h does for the string routines.
#ifdef VX_HOST_TEST
#define snprintf vx_snprintf
#define vsnprintf vx_vsnprintf
#define strstr vx_strstr
#define strncmp vx_strncmp
#endif

// Level markers of console messages: the byte 0x01 and a digit.
#define MSG_ERROR "\001" "3" "ERROR: "
#define MSG_WARNING "\001" "4" "WARNING: "
#define MSG_INFO "\001" "6"
#define MSG_DEBUG "\001" "7" "DEBUG: "
#define MSG_CONT "\001" "c"

// Records shared between the routines below.

// graphics_option.kind
#define GRAPHICS_KEEP 0u
#define GRAPHICS_MODE 1u
#define GRAPHICS_RESOLUTION 2u
#define GRAPHICS_AUTO 3u
#define GRAPHICS_LIST 4u

struct graphics_option_record {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t format; // -1 any, else an EFI_GRAPHICS_PIXEL_FORMAT
    uint8_t depth;  // 0 any
};

#define TAGGED_EVENT_INITRD 0u
#define TAGGED_EVENT_LOAD_OPTIONS 1u

struct tagged_event_row {
    uint32_t pcr;
    uint32_t tag_id;
    uint32_t data_len;
    char data[52];
};
static_assert(sizeof(tagged_event_row) == 64);

#pragma GCC visibility push(hidden)

extern "C" {

// ---- Globals (initialised data of the image; the stub has no BSS) --------

extern EFI_SYSTEM_TABLE *system_table;

extern int32_t log_level;
extern uint8_t opt_nokaslr;
extern uint8_t opt_efi_clear_flag;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_pci_dma;

extern graphics_option_record graphics_option;

extern const char default_command_line[];

extern const CHAR16 secure_boot_variable_name[];
extern const CHAR16 setup_mode_variable_name[];
extern const CHAR16 mok_sb_state_variable_name[];
extern const CHAR16 random_seed_variable_name[];

// ---- Bounded formatter -----------------------------------------------------

int vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int snprintf(char *buffer, size_t size, const char *format, ...);
void write_dec4(char *end, uint32_t x);
uint32_t write_dec4_mod10000(char *end, uint32_t x);

// ---- Console -----------------------------------------------------------

EFI_STATUS console_write_utf16(const CHAR16 *string);
void console_puts(const char *text);
int console_printf(const char *format, ...);

// ---- String and number helpers ---------------------------------------------

// Bits of character_class_table.
#define CC_UPPER 0x01u
#define CC_LOWER 0x02u
#define CC_DIGIT 0x04u
#define CC_CONTROL 0x08u
#define CC_PUNCT 0x10u
#define CC_SPACE 0x20u
#define CC_HEX_LETTER 0x40u
#define CC_HARD_SPACE 0x80u

extern const uint8_t character_class_table[256];

char *strstr(const char *haystack, const char *needle);
int strncmp(const char *a, const char *b, size_t n);
uint64_t parse_ull(const char *s, const char **end, uint32_t base);
int32_t parse_long(const char *s, const char **end, uint32_t base);
int next_int_in_list(const char **cursor, int32_t *result);
const char *parse_int_list(const char *s, int32_t nints, int32_t *ints);
uint64_t parse_memory_size(const char *s, const char **end);

// ---- Options -----------------------------------------------------------

EFI_STATUS parse_boot_options(const char *line);
char *next_cmdline_token(char *position, char **key, char **value);
int has_list_option(const char *list, const char *word);
char *skip_whitespace(const char *position);
int query_efi_clear_flag(void);

int has_prefix(const char *text, const char *prefix);
void parse_video_option(const char *text);

// ---- Load options --------------------------------------------------------

char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *out_size);
void adjust_load_options(void **options, uint32_t *size);

// ---- TPM measurement -----------------------------------------------------

extern const tagged_event_row tagged_event_table[2];

EFI_STATUS measure_into_pcr(uint32_t address, uint32_t size, uint32_t row);

} // extern "C"

#pragma GCC visibility pop
