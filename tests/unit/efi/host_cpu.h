// Host stand-ins for what the EFI stub reads from the processor (the reads
// of efi_stub/cpu.h) and from the image's own description of its kernel,
// and for the boot road it finally enters (enter_from_uefi). A FakeFirmware puts both back to their defaults when it
// is made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace fake {

// What the four reads answer. The defaults are the state edk2 enters an
// application in: SVC with IRQ/FIQ enabled, MMU and caches on, and a
// processor with the long-descriptor format (ID_MMFR0 VMSA field 5). A test
// may change them at any time, e.g. from an ExitBootServices hook for the
// values after the exit.
struct HostCpu {
    uint32_t cpsr = 0x600001d3;
    uint32_t sctlr = 0x00c5187d;
    uint32_t hsctlr = 0;
    uint32_t id_mmfr0 = 0x10201105;
    // How often each was read.
    unsigned cpsr_reads = 0, sctlr_reads = 0, hsctlr_reads = 0, id_mmfr0_reads = 0;
};

HostCpu &host_cpu();

// What enter_from_uefi was given.
struct KernelEntry {
    uint32_t image_addr;
    uintptr_t tree;
    uint32_t tree_size;
    std::vector<uint8_t> tree_bytes; // tree_size bytes at tree, copied at the call
    bool boot_services_exited;
};

// Set once enter_from_uefi was called since the last reset.
const std::optional<KernelEntry> &kernel_entry();

// Runs body with the jump point armed: true when body reached
// enter_from_uefi (which then jumps back here), false when body returned.
// Whatever body's frames held when it jumped is not unwound: keep objects
// with destructors out of body.
bool run_to_kernel(const std::function<void()> &body);

// What the image's size word and extension table say of its kernel, which
// the stub checks against its window. By default a 4 MiB kernel with 256 KiB
// of BSS.
void set_image_kernel(uint32_t decoded_size, uint32_t bss_size);

void reset_host_cpu();

} // namespace fake
