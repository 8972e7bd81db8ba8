// libfdt is built with the stack protector: each protected function reads
// __stack_chk_guard through its GOT slot, and libfdt runs before the GOT is
// fixed up (the memory-start check on the boot-loader road, all of the EFI
// stub on the UEFI road). Unmoved, that slot holds the guard's link address,
// which at run time may be unmapped or belong to something else entirely.
//
// So code that calls libfdt before the fix-up brackets those calls: attach
// points the slot at the guard of the running image, detach gives it back
// its link-time value before anything copies or moves the GOT. The fix-up
// then moves it once, like every other GOT word.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void stack_guard_attach(void);
void stack_guard_detach(void);

#ifdef __cplusplus
}
#endif
