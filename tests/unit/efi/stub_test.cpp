#include "stub_test.h"

namespace {

stub_globals capture()
{
    return {log_level,   opt_nokaslr, opt_efi_clear_flag, opt_noinitrd,    opt_nochunk,
            opt_novamap, opt_disable_pci_dma, graphics_option, system_table};
}

// Dynamic initialisation runs before main and after the stub's globals got
// their (constant) initial values.
const stub_globals at_start = capture();

} // namespace

const stub_globals &globals_at_start()
{
    return at_start;
}

void restore_stub_globals()
{
    log_level = at_start.log_level;
    opt_nokaslr = at_start.opt_nokaslr;
    opt_efi_clear_flag = at_start.opt_efi_clear_flag;
    opt_noinitrd = at_start.opt_noinitrd;
    opt_nochunk = at_start.opt_nochunk;
    opt_novamap = at_start.opt_novamap;
    opt_disable_pci_dma = at_start.opt_disable_pci_dma;
    graphics_option = at_start.graphics_option;
}
