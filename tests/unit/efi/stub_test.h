// Fixture of the stub's tests: a fresh fake firmware per test, the option
// globals as the image starts with them, and a check at the end that the
// firmware's pool, pages and events were all given back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "efi_stub/stub.h"

struct stub_globals {
    int32_t log_level;
    uint8_t opt_nokaslr;
    uint8_t opt_efi_clear_flag;
    uint8_t opt_noinitrd;
    uint8_t opt_nochunk;
    uint8_t opt_novamap;
    uint8_t opt_disable_pci_dma;
    graphics_option_record graphics_option;
    EFI_SYSTEM_TABLE *system_table;
};

// The globals as they were when the test program started, before any stub
// code ran: the values of the image.
const stub_globals &globals_at_start();
// Puts the option globals and graphics_option back to those values.
void restore_stub_globals();

class StubTest : public ::testing::Test {
protected:
    void SetUp() override { restore_stub_globals(); }
    void TearDown() override
    {
        EXPECT_EQ(fw.leaks(), "");
        restore_stub_globals();
    }

    fake::FakeFirmware fw;
};
