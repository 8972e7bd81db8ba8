// Processor checks and the processor-state record: the kernel needs the
// large physical address extension, and it gets the CPSR and system control
// register as the firmware left them and as they are after the exit from
// boot services.
#include "efi_stub/cpu.h"
#include "efi_stub/stub.h"

extern "C" {

cpu_state_record *cpu_state_ptr = nullptr;

namespace {

// SCTLR, or HSCTLR when that CPSR is in HYP mode.
uint32_t control_register_for(uint32_t cpsr)
{
    return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP ? cpu_read_hsctlr() : cpu_read_sctlr();
}

// ID_MMFR0's VMSA field, signed: 5 and up mean the long-descriptor format.
bool has_lpae(void)
{
    const int32_t vmsa = int32_t(cpu_read_id_mmfr0() << 28) >> 28;
    return vmsa >= 5;
}

} // namespace

EFI_STATUS check_cpu_and_record_entry_state(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const uint32_t cpsr = cpu_read_cpsr();
    const bool hyp = (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
    const uint32_t control = control_register_for(cpsr);

    console_printf(MSG_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                   (control & 1) ? "en" : "dis");

    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record),
                                         reinterpret_cast<void **>(&cpu_state_ptr));
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "allocate_pool() failed\n");
        return status;
    }
    cpu_state_ptr->cpsr_at_entry = cpsr;
    cpu_state_ptr->sctlr_at_entry = control;

    status = bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, cpu_state_ptr);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "install_configuration_table() failed\n");
        bs->FreePool(cpu_state_ptr);
        return status;
    }

    if (has_lpae())
        return EFI_SUCCESS;

    console_printf(MSG_ERROR "This LPAE kernel is not supported by your CPU\n");
    bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, nullptr);
    bs->FreePool(cpu_state_ptr);
    return EFI_UNSUPPORTED;
}

void record_cpu_state_after_exit(void)
{
    const uint32_t cpsr = cpu_read_cpsr();
    cpu_state_ptr->cpsr_after_exit = cpsr;
    cpu_state_ptr->sctlr_after_exit = control_register_for(cpsr);
}

} // extern "C"
