// The values the stub's globals have in the image, before any code ran.
#include "stub_test.h"

namespace {

TEST(StubGlobals, ImageValues)
{
    const stub_globals &g = globals_at_start();
    EXPECT_EQ(g.system_table, nullptr);
    EXPECT_EQ(g.log_level, 7);
    EXPECT_EQ(g.opt_nokaslr, 1);
    EXPECT_EQ(g.opt_efi_clear_flag, 0);
    EXPECT_EQ(g.opt_noinitrd, 0);
    EXPECT_EQ(g.opt_nochunk, 0);
    EXPECT_EQ(g.opt_novamap, 0);
    EXPECT_EQ(g.opt_disable_pci_dma, 0);
    EXPECT_EQ(g.graphics_option.kind, GRAPHICS_KEEP);
    EXPECT_EQ(g.graphics_option.mode_or_width, 0u);
    EXPECT_EQ(g.graphics_option.height, 0u);
    EXPECT_EQ(g.graphics_option.format, 0);
    EXPECT_EQ(g.graphics_option.depth, 0);
    EXPECT_STREQ(default_command_line, "");
}

TEST(StubGlobals, ClearFlagQueryAnswersOneInThisSystem)
{
    restore_stub_globals();
    EXPECT_EQ(query_efi_clear_flag(), 1);
    opt_efi_clear_flag = 1;
    EXPECT_EQ(query_efi_clear_flag(), 0);
    restore_stub_globals();
}

} // namespace
