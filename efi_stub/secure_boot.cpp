// Whether UEFI Secure Boot is in force, from the firmware's variables: the
// device-tree hand-over loads a "dtb=" file only when it is not.
#include "efi_stub/stub.h"

extern "C" {

int32_t get_secure_boot_state(void)
{
    EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;
    UINT8 secure = 0, setup = 0, mok = 0;
    UINTN size = 1;

    const EFI_STATUS status =
        rt->GetVariable(secure_boot_variable_name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // A failed read leaves the byte 0: not in setup mode.
    size = 1;
    rt->GetVariable(setup_mode_variable_name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup);
    if (secure == 0 || setup == 1)
        return SECURE_BOOT_DISABLED;

    // A first-stage loader that switched verification off says so in a
    // volatile variable; a non-volatile one could have been planted.
    UINT32 attributes = 0;
    size = 1;
    if (rt->GetVariable(mok_sb_state_variable_name, &MOK_VARIABLE_GUID, &attributes, &size, &mok) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok == 1)
        return SECURE_BOOT_DISABLED;

    console_printf(MSG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

} // extern "C"
