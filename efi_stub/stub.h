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


// Secure Boot state (get_secure_boot_state).
#define SECURE_BOOT_UNKNOWN 1
#define SECURE_BOOT_DISABLED 2
#define SECURE_BOOT_ENABLED 3

// A memory map with what describes it, in one pool block; also the boot
// memory map table that the kernel reads, so its layout is an interface.
// The descriptors follow at offset 24, capacity bytes of room.
struct memory_map_record {
    uint32_t map_size;
    uint32_t desc_size;
    uint32_t desc_ver;
    uint32_t map_key;
    uint32_t capacity;
    uint32_t unused;
};
static_assert(sizeof(memory_map_record) == 24);
#define MEMORY_MAP_DESCRIPTORS(record) (reinterpret_cast<uint8_t *>(record) + sizeof(memory_map_record))
#define MEMORY_MAP_SPARE_DESCRIPTORS 32u

// The processor state for the kernel: at the stub's start and after the
// exit from boot services.
struct cpu_state_record {
    uint32_t cpsr_at_entry;
    uint32_t sctlr_at_entry;
    uint32_t cpsr_after_exit;
    uint32_t sctlr_after_exit;
};
static_assert(sizeof(cpu_state_record) == 16);

// The (empty) memory-reservation record the kernel fills in later.
struct mem_reserve_record {
    uint32_t size;
    uint32_t count;
    uint64_t next;
};
static_assert(sizeof(mem_reserve_record) == 16);

// What the hand-over and the final-memory-map callback share across the
// exit from boot services; lives on the hand-over's stack.
struct exit_boot_context {
    memory_map_record *final_map;
    uint8_t *runtime_map;
    uint32_t runtime_count;
    void *new_tree;
    uint32_t runtime_capacity; // bytes of runtime_map

};

// Where the initial RAM disk lies, for the kernel.
struct initrd_record {
    uint32_t base;
    uint32_t size;
};
static_assert(sizeof(initrd_record) == 8);

typedef EFI_STATUS (*exit_boot_callback)(memory_map_record *map, void *context);

// A size rounded up to whole 4 KiB pages, in 32 bits (0 stays 0).
inline uint32_t page_round_up(uint32_t size)
{
    return ((size - 1) | 0xFFFu) + 1;
}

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

// What the image says of its kernel: the payload's size word (the decoded
// size) and the kernel's BSS size of the extension table, both little-endian
// and read by bytes.
extern const uint8_t inflated_size_word[4];
extern const uint8_t kernel_bss_word[4];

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


// ---- Memory map, pages, configuration tables --------------------------------

EFI_STATUS fetch_memory_map(memory_map_record **out, int install);
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *out, uint32_t limit);
void free_pages_range(uint32_t size, uint32_t address);
EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t alignment, uint32_t *out, uint32_t minimum);
void *find_config_table(EFI_GUID guid);

// ---- Kernel window -------------------------------------------------------

EFI_STATUS check_kernel_fits_window(void);
EFI_STATUS reserve_kernel_memory(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *image, EFI_HANDLE handle);
EFI_STATUS relocate_image(uint32_t *image_addr, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                          uint32_t alignment, uint32_t minimum);

// ---- Secure Boot, processor, PCI -----------------------------------------

int32_t get_secure_boot_state(void);

extern cpu_state_record *cpu_state_ptr;
EFI_STATUS check_cpu_and_record_entry_state(void);
void record_cpu_state_after_exit(void);

void disable_pci_bus_mastering(void);

// ---- Files -----------------------------------------------------------------

extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *cached_device_path_from_text;
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix, uint32_t prefix_size,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t *out_address,
                                  uint32_t *out_size);

// ---- Exit from boot services, runtime map --------------------------------

EFI_STATUS alloc_runtime_map_buffer(uint8_t **buffer, uint32_t *desc_size, uint32_t *desc_ver, uint32_t *capacity);
EFI_STATUS exit_boot_services_with_map(EFI_HANDLE handle, void *context, exit_boot_callback callback);
EFI_STATUS on_final_memory_map(memory_map_record *map, void *context);
// 0 when the runtime descriptors did not all fit in capacity bytes.
int build_runtime_virtual_map(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size, uint8_t *buffer,
                              uint32_t capacity, uint32_t *count);

// ---- Device-tree hand-over -------------------------------------------------

EFI_STATUS build_device_tree_and_boot(EFI_HANDLE handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                                      const char *command_line);
void *find_firmware_device_tree(uint32_t *size);
uint32_t load_be32(const void *address);

// ---- Graphics output ------------------------------------------------------

uint8_t *install_screen_info_table(void);
EFI_STATUS setup_graphics_output(uint8_t *record, const EFI_GUID *protocol, uint32_t size);
void remove_screen_info_table(uint8_t *record);
EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);
uint32_t pixel_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, uint32_t red, uint32_t green, uint32_t blue,
                              uint32_t reserved);
void mask_position_and_size(uint32_t mask, uint8_t *position, uint8_t *size);

// ---- TPM event log, initial RAM disk, random seed, memory protection ---------

void publish_tpm_event_log(void);
uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header);

extern const uint8_t initrd_media_device_path[24];
EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                       initrd_record **out_record);

EFI_STATUS collect_random_seed(void);
EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *buffer);

void protect_image_memory(uint32_t base, uint32_t size, uint32_t code_size);

// ---- Entry and boot sequence -----------------------------------------------

EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);
EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **out);
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                             char *command_line);

// The boot road's UEFI re-entry (boot/): the kernel's run address, the device
// tree and its size. Never returns; on the host a test seam stands in.
[[noreturn]] void enter_from_uefi(uint32_t image_addr, void *tree, uint32_t tree_size);

} // extern "C"

#pragma GCC visibility pop
