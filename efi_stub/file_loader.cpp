// Loading the files that the load options name after a prefix ("dtb=",
// "initrd="), one after the other into one block of pages. Works on the raw
// UTF-16 options: quoting and word boundaries of the option parser do not
// apply. A name may be a device-path text that reaches any volume;
// otherwise it is looked up on the volume the stub was loaded from.
#include "boot/libc.h"
#include "efi_stub/stub.h"

extern "C" {
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *cached_device_path_from_text = nullptr;
}

namespace {

constexpr uint32_t info_size = 0x250;      // fixed part of EFI_FILE_INFO + the name area
constexpr uint32_t name_offset = 80;       // the name area, in bytes
constexpr uint32_t name_units = 256;       // with its NUL
constexpr uint32_t path_text_limit = 512;  // bytes of a file-path node's text taken
constexpr uint32_t largest_total = 0xFFFFF000; // still rounds up to whole pages in 32 bits

// The block and everything open while one file is handled.
struct load_state {
    EFI_LOADED_IMAGE_PROTOCOL *image;
    CHAR16 *name;
    uint32_t block;
    uint32_t block_size; // the bytes the block was allocated for
    uint32_t total;
    EFI_FILE_PROTOCOL *root;
    EFI_FILE_PROTOCOL *file;
};

// Closes what is open (the file before the root) and releases the block.
EFI_STATUS fail(load_state *s, EFI_STATUS status)
{
    if (s->file != nullptr)
        s->file->Close(s->file);
    if (s->root != nullptr)
        s->root->Close(s->root);
    free_pages_range(s->block_size, s->block);
    return status;
}

// Copies the next name after the prefix into the name area and moves the
// cursor past everything consumed; false when the prefix does not occur.
bool next_name(const CHAR16 **cursor, uint32_t *remaining, const CHAR16 *prefix, uint32_t prefix_size,
               CHAR16 *name)
{
    const uint32_t prefix_units = prefix_size >> 1;
    const CHAR16 *p = *cursor;
    uint32_t left = *remaining;

    for (;;) {
        // The prefix must leave at least one unit after it.
        if (prefix_units >= left)
            return false;
        if (memcmp(p, prefix, prefix_size) == 0)
            break;
        p++;
        left--;
    }
    p += prefix_units;
    left -= prefix_units;

    while (left != 0 && (*p == u'/' || *p == u'\\')) {
        p++;
        left--;
    }

    uint32_t n = 0;
    while (left != 0 && n < name_units - 1) {
        const CHAR16 c = *p++;
        left--;
        if (c == 0 || c == u' ' || c == u'\n')
            break;
        name[n++] = c;
    }
    name[n] = 0;

    *cursor = p;
    *remaining = left;
    return true;
}

// The root of the volume a device-path text names. Answers EFI_NOT_FOUND or
// EFI_UNSUPPORTED when the text reaches no volume, so that the caller falls
// back to the stub's own; the name becomes the path within that volume.
EFI_STATUS open_volume_by_text(load_state *s)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    if (cached_device_path_from_text == nullptr &&
        bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                           reinterpret_cast<void **>(&cached_device_path_from_text)) != EFI_SUCCESS) {
        cached_device_path_from_text = nullptr;
        return EFI_UNSUPPORTED;
    }

    EFI_DEVICE_PATH_PROTOCOL *path = cached_device_path_from_text->ConvertTextToDevicePath(s->name);
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE handle = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_STATUS status = EFI_NOT_FOUND;

    if (path != nullptr && bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle) ==
                               EFI_SUCCESS &&
        bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs)) ==
            EFI_SUCCESS) {
        if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_FILEPATH_DP) {
            console_printf(MSG_WARNING "Unexpected device path node type: (%x, %x)\n", remaining->Type,
                           remaining->SubType);
            status = EFI_LOAD_ERROR;
        } else {
            // The node's text is terminated by its own NUL; a text that
            // fills the whole area without one is cut at its last unit.
            const uint32_t length = uint32_t(remaining->Length[0]) | uint32_t(remaining->Length[1]) << 8;
            uint32_t bytes = length > sizeof(EFI_DEVICE_PATH_PROTOCOL) ? length - sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0;
            if (bytes > path_text_limit)
                bytes = path_text_limit;
            memset(s->name, 0, path_text_limit);
            memcpy(s->name, reinterpret_cast<const uint8_t *>(remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL), bytes);
            s->name[name_units - 1] = 0;
            status = fs->OpenVolume(fs, &s->root);
            if (status != EFI_SUCCESS) {
                s->root = nullptr;
                console_printf(MSG_ERROR "Failed to open volume\n");
            }
        }
    }
    // The converted path is the firmware's pool memory and is not needed
    // once its text has been taken.
    if (path != nullptr)
        bs->FreePool(path);
    return status;
}

EFI_STATUS open_own_volume(load_state *s)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(
        s->image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to handle fs_proto\n");
        return status;
    }
    status = fs->OpenVolume(fs, &s->root);
    if (status != EFI_SUCCESS) {
        s->root = nullptr;
        console_printf(MSG_ERROR "Failed to open volume\n");
    }
    return status;
}

EFI_STATUS allocate_block(uint32_t size, uint32_t *out, uint32_t soft_limit, uint32_t hard_limit)
{
    if (soft_limit < hard_limit) {
        const EFI_STATUS status = allocate_pages_below(size, out, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return allocate_pages_below(size, out, hard_limit);
}

// Appends the open file to the block, growing it when the page count grows.
EFI_STATUS append_file(load_state *s, uint32_t file_size, uint32_t soft_limit, uint32_t hard_limit)
{
    const uint32_t new_total = s->total + file_size;
    if (new_total < s->total || new_total > largest_total) {
        console_printf(MSG_ERROR "Files too large to load\n");
        return fail(s, EFI_OUT_OF_RESOURCES);
    }

    if (page_round_up(new_total) > page_round_up(s->total)) {
        uint32_t block;
        const EFI_STATUS status = allocate_block(new_total, &block, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERROR "Failed to allocate memory for files\n");
            return fail(s, status);
        }
        if (s->block != 0) {
            memcpy(reinterpret_cast<void *>(uintptr_t(block)), reinterpret_cast<const void *>(uintptr_t(s->block)),
                   s->total);
            free_pages_range(s->block_size, s->block);
        }
        s->block = block;
        s->block_size = new_total;
    }

    uint8_t *destination = reinterpret_cast<uint8_t *>(uintptr_t(s->block)) + s->total;
    uint32_t left = file_size;
    while (left != 0) {
        UINTN size = left;
        EFI_STATUS status = s->file->Read(s->file, &size, destination);
        // A read that makes no progress (the file is shorter than its
        // size said), or claims more than was asked, ends the load.
        if (status == EFI_SUCCESS && (size == 0 || size > left))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERROR "Failed to read file\n");
            return fail(s, status);
        }
        destination += size;
        left -= size;
    }
    s->total = new_total;
    return EFI_SUCCESS;
}

} // namespace

extern "C" {

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix, uint32_t prefix_size,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t *out_address,
                                  uint32_t *out_size)
{
    if (out_address == nullptr || out_size == nullptr)
        return EFI_INVALID_PARAMETER;

    void *options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    adjust_load_options(&options, &options_size);
    const CHAR16 *cursor = static_cast<const CHAR16 *>(options);
    uint32_t remaining = options_size >> 1;

    UINT64 file_info_buffer[info_size / sizeof(UINT64)];
    EFI_FILE_INFO *info = reinterpret_cast<EFI_FILE_INFO *>(file_info_buffer);
    load_state s = {image, reinterpret_cast<CHAR16 *>(reinterpret_cast<uint8_t *>(file_info_buffer) + name_offset),
                    0, 0, 0, nullptr, nullptr};

    while (next_name(&cursor, &remaining, prefix, prefix_size, s.name)) {
        EFI_STATUS status = open_volume_by_text(&s);
        if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
            status = open_own_volume(&s);
        if (status != EFI_SUCCESS)
            return fail(&s, status);

        for (CHAR16 *c = s.name; *c != 0; c++) {
            if (*c == u'/')
                *c = u'\\';
        }

        status = s.root->Open(s.root, &s.file, s.name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            s.file = nullptr;
            console_printf(MSG_ERROR "Failed to open file: %ls\n", s.name);
            return fail(&s, status);
        }

        // GetInfo puts the file's own name where the name was; the path as
        // given is kept for the directory's error line.
        CHAR16 opened[name_units];
        memcpy(opened, s.name, sizeof opened);

        UINTN size = info_size;
        status = s.file->GetInfo(s.file, &EFI_FILE_INFO_ID, &size, info);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERROR "Failed to get file info\n");
            return fail(&s, status);
        }
        // A directory's Read hands out one EFI_FILE_INFO record per call,
        // not bytes, and some firmware gives it a FileSize too: reading it
        // into the block would store records at unaligned offsets.
        if (info->Attribute & EFI_FILE_DIRECTORY) {
            console_printf(MSG_ERROR "Failed to open file: %ls is a directory\n", opened);
            return fail(&s, EFI_LOAD_ERROR);
        }
        if (info->FileSize >> 32) {
            console_printf(MSG_ERROR "Files too large to load\n");
            return fail(&s, EFI_OUT_OF_RESOURCES);
        }

        status = append_file(&s, uint32_t(info->FileSize), soft_limit, hard_limit);
        if (status != EFI_SUCCESS)
            return status;

        s.file->Close(s.file);
        s.root->Close(s.root);
        s.file = nullptr;
        s.root = nullptr;
    }

    *out_address = s.block;
    *out_size = s.total;
    return s.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

} // extern "C"
