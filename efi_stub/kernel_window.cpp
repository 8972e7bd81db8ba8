// The kernel's memory window. The kernel is decompressed only after the
// exit from boot services, so the stub must keep the firmware from handing
// that memory to anyone else: it takes 34 MiB of free memory, picks a
// 2 MiB-aligned kernel base in it, keeps the 32 MiB from base + 0x3000
// (which also covers the page directory below the run address) and gives
// the rest back. A kernel that would not fit the window is refused first.
#include "boot/bytes.h"
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint32_t first_allocation = 0x2200000;
constexpr uint32_t base_granule = 0x200000;
constexpr uint32_t round_down_threshold = 0x3000;
constexpr uint32_t window_offset = 0x3000;
constexpr uint32_t window_size = 0x2000000;
constexpr uint32_t text_offset = 0x8000;
// Bytes of the window from the run address on.
constexpr uint32_t kernel_room = window_size - (text_offset - window_offset);

} // namespace

extern "C" {

// The kernel is decompressed from the run address on and then clears its
// BSS straight after its image, before it can know what lies beyond the
// window: both must fit.
EFI_STATUS check_kernel_fits_window(void)
{
    const uint32_t decoded = get_le32(inflated_size_word);
    const uint32_t bss = get_le32(kernel_bss_word);
    if (decoded <= kernel_room && bss <= kernel_room - decoded)
        return EFI_SUCCESS;
    console_printf(MSG_ERROR "Kernel too large for its window: 0x%lx bytes and 0x%lx of BSS, room for 0x%lx\n",
                   decoded, bss, kernel_room);
    return EFI_LOAD_ERROR;
}

EFI_STATUS reserve_kernel_memory(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *, EFI_HANDLE)
{
    uint32_t a;
    const EFI_STATUS status = alloc_pages_lowest_above(first_allocation, EFI_PAGE_SIZE, &a, 0);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    const uint32_t offset = a & (base_granule - 1);
    uint32_t kernel_base;
    if (offset <= round_down_threshold) {
        kernel_base = a - offset;
    } else {
        kernel_base = a - offset + base_granule;
        console_printf(MSG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", a, kernel_base);
    }

    const uint32_t window = kernel_base + window_offset;
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    if (window > a)
        bs->FreePages(a, (window - a) >> EFI_PAGE_SHIFT);
    const uint32_t window_end = window + window_size;
    bs->FreePages(window_end, (a + first_allocation - window_end) >> EFI_PAGE_SHIFT);

    *image_addr = kernel_base + text_offset;
    *image_size = 0;
    *reserve_addr = window;
    *reserve_size = window_size;
    console_printf(MSG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, window);
    return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t *image_addr, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                          uint32_t alignment, uint32_t minimum)
{
    if (image_addr == nullptr || image_size == 0 || image_size - 1 >= alloc_size)
        return EFI_INVALID_PARAMETER;

    EFI_PHYSICAL_ADDRESS wanted = preferred;
    const uint32_t pages = page_round_up(alloc_size) >> EFI_PAGE_SHIFT;
    uint32_t target;
    EFI_STATUS status = system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages, &wanted);
    if (status == EFI_SUCCESS) {
        target = uint32_t(wanted);
    } else {
        status = alloc_pages_lowest_above(alloc_size, alignment, &target, minimum);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERROR "Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    memcpy(reinterpret_cast<void *>(uintptr_t(target)), reinterpret_cast<const void *>(uintptr_t(*image_addr)),
           image_size);
    *image_addr = target;
    return EFI_SUCCESS;
}

} // extern "C"
