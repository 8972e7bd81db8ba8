// Boot-option parsing: the words of the kernel command line that the stub
// acts on. The parser works on a pool copy; the kernel gets the line as it
// was.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

// At most this many bytes of a line are looked at.
constexpr size_t max_line = 1023;

bool is_space(char c)
{
    return (character_class_table[static_cast<unsigned char>(c)] & CC_SPACE) != 0;
}

void apply_efi_list(const char *list)
{
    opt_nochunk = has_list_option(list, "nochunk") ? 1 : 0;
    if (has_list_option(list, "novamap"))
        opt_novamap = 1;
    opt_efi_clear_flag = 0;
    if (has_list_option(list, "disable_early_pci_dma"))
        opt_disable_pci_dma = 1;
    if (has_list_option(list, "no_disable_early_pci_dma"))
        opt_disable_pci_dma = 0;
    if (has_list_option(list, "debug"))
        log_level = 10;
}

// Acts on one word; returns false for a bare "--", which ends the line.
bool apply_word(const char *key, const char *value)
{
    if (strcmp(key, "--") == 0) {
        if (value == nullptr)
            return false;
    } else if (strcmp(key, "nokaslr") == 0) {
        opt_nokaslr = 1;
    } else if (strcmp(key, "quiet") == 0) {
        log_level = 4;
    } else if (strcmp(key, "noinitrd") == 0) {
        opt_noinitrd = 1;
    } else if (strcmp(key, "efi") == 0) {
        if (value != nullptr)
            apply_efi_list(value);
    } else if (strcmp(key, "video") == 0) {
        if (value != nullptr && strncmp(value, "efifb:", 6) == 0)
            parse_video_option(value + 6);
    }
    return true;
}

} // namespace

extern "C" {

char *skip_whitespace(const char *position)
{
    while (is_space(*position))
        position++;
    return const_cast<char *>(position);
}

char *next_cmdline_token(char *position, char **key, char **value)
{
    char *start = position;
    bool in_quotes = false;
    bool begun_quoted = false;

    if (*position == '"') {
        start = position + 1;
        in_quotes = true;
        begun_quoted = true;
    }

    size_t end = 0;
    size_t eq = 0; // 0: none; an '=' at index 0 is an ordinary byte
    for (;; end++) {
        const char c = start[end];
        if (c == 0 || (!in_quotes && is_space(c)))
            break;
        if (c == '=' && eq == 0 && end >= 1)
            eq = end;
        if (c == '"')
            in_quotes = !in_quotes;
    }
    const char stop = start[end];

    *key = start;
    *value = nullptr;
    if (eq != 0) {
        start[eq] = 0;
        char *v = start + eq + 1;
        // The closing quote goes only with a value that opened with one.
        if (*v == '"') {
            v++;
            if (start[end - 1] == '"')
                start[end - 1] = 0;
        }
        *value = v;
    }
    if (begun_quoted && end > 0 && start[end - 1] == '"')
        start[end - 1] = 0;

    char *next = start + end;
    if (stop != 0) {
        *next = 0;
        next++;
    }
    return skip_whitespace(next);
}

int has_list_option(const char *list, const char *word)
{
    const size_t n = strlen(word);
    const char *item = list;

    while (*item != 0) {
        if (strncmp(item, word, n) == 0 && (item[n] == ',' || item[n] == 0))
            return 1;
        while (*item != 0 && *item != ',')
            item++;
        if (*item == ',')
            item++;
    }
    return 0;
}

int query_efi_clear_flag(void)
{
    return opt_efi_clear_flag ^ 1;
}

EFI_STATUS parse_boot_options(const char *line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    const size_t n = strnlen(line, max_line);
    char *copy;
    EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, n + 1,
                                                                 reinterpret_cast<void **>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, line, n);
    copy[n] = 0;

    char *position = skip_whitespace(copy);
    while (*position != 0) {
        char *key;
        char *value;
        position = next_cmdline_token(position, &key, &value);
        if (!apply_word(key, value))
            break;
    }

    system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}

} // extern "C"
