// Graphics output: one GOP chosen, left in the mode "video=efifb:" asks
// for, and its linear framebuffer described to the kernel in a 64-byte
// screen-information record published as a configuration table.
// Graphics is optional: nothing here stops the boot.
#include "boot/libc.h"
#include "boot/bytes.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint32_t record_size = 64;
constexpr uint32_t key_wait_us = 10000000;

// Offsets in the screen-information record; multi-byte fields are
// little-endian and unaligned.
enum : uint32_t {
    si_video_type = 0x0f,
    si_width = 0x12,
    si_height = 0x14,
    si_depth = 0x16,
    si_base_low = 0x18,
    si_size = 0x1c,
    si_line_length = 0x24,
    si_red_size = 0x26,
    si_one = 0x32,
    si_capabilities = 0x36,
    si_base_high = 0x3a,
};
constexpr uint8_t video_type_efi = 0x70;
constexpr uint32_t capability_always = 0x1;
constexpr uint32_t capability_64bit_base = 0x2;

bool usable(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return format == PixelRedGreenBlueReserved8BitPerColor || format == PixelBlueGreenRedReserved8BitPerColor ||
           format == PixelBitMask;
}

uint32_t bits_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    const EFI_PIXEL_BITMASK &m = info->PixelInformation;
    return pixel_bits_per_pixel(info->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

// What a mode search needs of a mode, read from the firmware's pool
// buffer, which is given back at once.
struct mode_facts {
    uint32_t width, height, bits;
    EFI_GRAPHICS_PIXEL_FORMAT format;
};

bool query(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_facts *facts)
{
    UINTN size;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    if (gop->QueryMode(gop, mode, &size, &info) != EFI_SUCCESS)
        return false;
    *facts = {info->HorizontalResolution, info->VerticalResolution, bits_of(info), info->PixelFormat};
    system_table->BootServices->FreePool(info);
    return true;
}

mode_facts current_facts(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop->Mode->Info;
    return {info->HorizontalResolution, info->VerticalResolution, bits_of(info), info->PixelFormat};
}

// The first usable GOP on a console-output device, else the first usable.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_gop(const EFI_HANDLE *handles, uint32_t count, const EFI_GUID *protocol)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;

    for (uint32_t i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        if (bs->HandleProtocol(handles[i], protocol, reinterpret_cast<void **>(&gop)) != EFI_SUCCESS)
            continue;
        if (!usable(gop->Mode->Info->PixelFormat))
            continue;
        void *marker;
        if (bs->HandleProtocol(handles[i], &CONSOLE_OUTPUT_DEVICE_GUID, &marker) == EFI_SUCCESS)
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current)
{
    const uint32_t n = graphics_option.mode_or_width;
    if (n == current)
        return current;
    if (n >= gop->Mode->MaxMode) {
        console_printf(MSG_ERROR "Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (!query(gop, n, &facts)) {
        console_printf(MSG_ERROR "Couldn't get mode information\n");
        return current;
    }
    if (!usable(facts.format)) {
        console_printf(MSG_ERROR "Invalid PixelFormat\n");
        return current;
    }
    return n;
}

bool matches_resolution(const mode_facts &m)
{
    const graphics_option_record &want = graphics_option;
    return m.width == want.mode_or_width && m.height == want.height &&
           (want.format < 0 || uint32_t(want.format) == m.format) && (want.depth == 0 || want.depth == m.bits);
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current)
{
    if (matches_resolution(current_facts(gop)))
        return current;
    for (uint32_t m = 0; m < gop->Mode->MaxMode; m++) {
        mode_facts facts;
        if (m == current || !query(gop, m, &facts) || !usable(facts.format))
            continue;
        if (matches_resolution(facts))
            return m;
    }
    console_printf(MSG_ERROR "Couldn't find requested mode\n");
    return current;
}

// The largest area; at equal area the greater depth; else the earlier.
uint32_t mode_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current)
{
    const mode_facts now = current_facts(gop);
    uint32_t best = current, best_area = now.width * now.height, best_bits = now.bits;

    for (uint32_t m = 0; m < gop->Mode->MaxMode; m++) {
        mode_facts facts;
        if (m == current || !query(gop, m, &facts) || !usable(facts.format))
            continue;
        const uint32_t area = facts.width * facts.height;
        if (area < best_area)
            continue;
        if (area > best_area || facts.bits > best_bits) {
            best = m;
            best_area = area;
            best_bits = facts.bits;
        }
    }
    return best;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current)
{
    const uint32_t max = gop->Mode->MaxMode;
    console_printf("Available graphics modes are 0-%u\n", max - 1);
    console_puts("  * = current mode\n  - = unusable mode\n");
    for (uint32_t m = 0; m < max; m++) {
        mode_facts facts;
        if (!query(gop, m, &facts))
            continue;
        const char *name = "xxx";
        uint8_t depth = 0;
        switch (facts.format) {
        case PixelRedGreenBlueReserved8BitPerColor:
            name = "rgb";
            break;
        case PixelBlueGreenRedReserved8BitPerColor:
            name = "bgr";
            break;
        case PixelBitMask:
            name = "";
            depth = uint8_t(facts.bits);
            break;
        case PixelBltOnly:
            name = "blt";
            break;
        default:
            break;
        }
        console_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                       usable(facts.format) ? ' ' : '-', facts.width, facts.height, name, depth);
    }
    console_puts("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_for_key_timeout(key_wait_us, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        console_printf(MSG_ERROR "Unable to read key, continuing in 10 seconds\n");
        system_table->BootServices->Stall(key_wait_us);
    }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const uint32_t current = gop->Mode->Mode;
    switch (graphics_option.kind) {
    case GRAPHICS_MODE:
        return mode_by_number(gop, current);
    case GRAPHICS_RESOLUTION:
        return mode_by_resolution(gop, current);
    case GRAPHICS_AUTO:
        return mode_auto(gop, current);
    case GRAPHICS_LIST:
        list_modes(gop, current);
        return current;
    default:
        return current;
    }
}

void fill_record(uint8_t *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    const uint64_t base = mode->FrameBufferBase;
    const uint32_t base_high = uint32_t(base >> 32);

    record[si_video_type] = video_type_efi;
    put_le16(record + si_width, info->HorizontalResolution);
    put_le16(record + si_height, info->VerticalResolution);
    put_le32(record + si_base_low, uint32_t(base));
    put_le32(record + si_base_high, base_high);
    put_le16(record + si_one, 1);
    uint32_t capabilities = capability_always;
    if (base_high != 0)
        capabilities |= capability_64bit_base;

    uint8_t *colours = record + si_red_size;
    uint32_t depth, line_length;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        const uint32_t masks[4] = {m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask};
        depth = 0;
        for (uint32_t i = 0; i < 4; i++) {
            mask_position_and_size(masks[i], &colours[2 * i + 1], &colours[2 * i]);
            depth += colours[2 * i];
        }
        line_length = (info->PixelsPerScanLine * depth) >> 3;
    } else {
        // Red, green, blue, reserved as size/position pairs.
        const bool bgr = info->PixelFormat == PixelBlueGreenRedReserved8BitPerColor;
        const uint8_t positions[4] = {uint8_t(bgr ? 16 : 0), 8, uint8_t(bgr ? 0 : 16), 24};
        for (uint32_t i = 0; i < 4; i++) {
            colours[2 * i] = 8;
            colours[2 * i + 1] = positions[i];
        }
        depth = 32;
        line_length = info->PixelsPerScanLine * 4;
    }
    put_le16(record + si_depth, depth);
    put_le16(record + si_line_length, line_length);
    put_le32(record + si_size, (line_length & 0xFFFF) * (info->VerticalResolution & 0xFFFF));
    put_le32(record + si_capabilities, capabilities);
}

} // namespace

extern "C" {

void mask_position_and_size(uint32_t mask, uint8_t *position, uint8_t *size)
{
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    uint32_t low = 0, high = 31;
    while (!(mask & (1u << low)))
        low++;
    while (!(mask & (1u << high)))
        high--;
    *position = uint8_t(low);
    *size = uint8_t(high + 1 - low);
}

uint32_t pixel_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, uint32_t red, uint32_t green, uint32_t blue,
                              uint32_t reserved)
{
    if (format != PixelBitMask)
        return 32;
    uint8_t position, size;
    mask_position_and_size(red | green | blue | reserved, &position, &size);
    return size;
}

EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;

    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->SetTimer(timer, TimerRelative, uint64_t(microseconds) * 10);
    if (status != EFI_SUCCESS) {
        bs->CloseEvent(timer);
        return status;
    }

    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
        status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    bs->CloseEvent(timer);
    return status;
}

uint8_t *install_screen_info_table(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    uint8_t *record;
    if (bs->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void **>(&record)) != EFI_SUCCESS)
        return nullptr;
    memset(record, 0, record_size);
    if (bs->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, record) != EFI_SUCCESS) {
        bs->FreePool(record);
        return nullptr;
    }
    return record;
}

void remove_screen_info_table(uint8_t *record)
{
    if (record == nullptr)
        return;
    system_table->BootServices->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, nullptr);
    system_table->BootServices->FreePool(record);
}

EFI_STATUS setup_graphics_output(uint8_t *record, const EFI_GUID *protocol, uint32_t size)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_HANDLE *handles;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&handles));
    if (status != EFI_SUCCESS)
        return status;

    UINTN found = size;
    status = bs->LocateHandle(ByProtocol, protocol, nullptr, &found, handles);
    if (status != EFI_SUCCESS) {
        bs->FreePool(handles);
        return status;
    }

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_gop(handles, found >> 2, protocol);
    if (gop == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    const uint32_t chosen = choose_mode(gop);
    if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS)
        console_printf(MSG_ERROR "Failed to set requested mode\n");

    fill_record(record, gop);
    bs->FreePool(handles);
    return EFI_SUCCESS;
}

} // extern "C"
