/*
 * Answers the stub's processor reads from one settable record, counting them, and turns its jump
 * into the kernel into a return to the test. run_to_kernel arms a jump point and runs the body;
 * enter_from_uefi records its arguments for kernel_entry and then jumps back there. This state is
 * file-wide and outlives a test, so reset_host_cpu has to run before a boot that should start from
 * the defaults.
 */
#include "host_cpu.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_firmware.h"
#include "efi_stub/cpu.h"
// Last: it renames C library routines for the stub's sources.
#include "efi_stub/stub.h"

namespace fake {

namespace {

HostCpu cpu;
std::optional<KernelEntry> entry;
// Null outside run_to_kernel; otherwise the jump buffer in the frame of its innermost running
// call.
std::jmp_buf *armed = nullptr;

// The stub's tree lives in a 2 MiB buffer; anything far larger is a wrong size.
constexpr uint32_t largest_tree = 0x1000000;

void misuse(const std::string &what)
{
    if (FakeFirmware *f = FakeFirmware::current_or_null())
        f->note(what);
    else
        std::fprintf(stderr, "%s\n", what.c_str());
}

// Outside enter_from_uefi, so that nothing with a destructor is live when
// it jumps.
void record_entry(uint32_t image_addr, void *tree, uint32_t tree_size)
{
    FakeFirmware *f = FakeFirmware::current_or_null();
    KernelEntry e{image_addr, reinterpret_cast<uintptr_t>(tree), tree_size, {},
                  f != nullptr && f->boot_services_exited()};
    // A refused tree keeps its address and size in the record, but its bytes stay empty.
    if (tree == nullptr || tree_size > largest_tree)
        misuse("enter_from_uefi with tree " + std::to_string(e.tree) + " of " + std::to_string(tree_size) + " bytes");
    else
        e.tree_bytes.assign(static_cast<const uint8_t *>(tree), static_cast<const uint8_t *>(tree) + tree_size);
    entry = std::move(e);
}

} // namespace

HostCpu &host_cpu()
{
    return cpu;
}

const std::optional<KernelEntry> &kernel_entry()
{
    return entry;
}

void reset_host_cpu()
{
    cpu = HostCpu{};
    set_image_kernel(0x400000, 0x40000);
    entry.reset();
    armed = nullptr;
}

bool run_to_kernel(const std::function<void()> &body)
{
    std::jmp_buf here;
    // Kept so that a nested call gives the outer jump point back on both ways out. It is not
    // changed after setjmp, so its value survives the jump.
    std::jmp_buf *outer = armed;
    armed = &here;
    if (setjmp(here) != 0) {
        armed = outer;
        return true;
    }
    body();
    armed = outer;
    return false;
}

} // namespace fake

extern "C" {

uint32_t cpu_read_cpsr(void)
{
    fake::cpu.cpsr_reads++;
    return fake::cpu.cpsr;
}

uint32_t cpu_read_sctlr(void)
{
    fake::cpu.sctlr_reads++;
    return fake::cpu.sctlr;
}

// Outside HYP mode the instruction is undefined.
uint32_t cpu_read_hsctlr(void)
{
    fake::cpu.hsctlr_reads++;
    // The misuse is only noted; the read still answers.
    if ((fake::cpu.cpsr & CPSR_MODE_MASK) != CPSR_MODE_HYP)
        fake::misuse("HSCTLR read outside HYP mode");
    return fake::cpu.hsctlr;
}

uint32_t cpu_read_id_mmfr0(void)
{
    fake::cpu.id_mmfr0_reads++;
    return fake::cpu.id_mmfr0;
}

void enter_from_uefi(uint32_t image_addr, void *tree, uint32_t tree_size)
{
    fake::record_entry(image_addr, tree, tree_size);
    if (fake::armed == nullptr) {
        fake::misuse("enter_from_uefi called with no jump point armed (run_to_kernel)");
        std::fprintf(stderr, "enter_from_uefi called with no jump point armed (run_to_kernel)\n");
        std::abort();
    }
    std::longjmp(*fake::armed, 1);
}

} // extern "C"
