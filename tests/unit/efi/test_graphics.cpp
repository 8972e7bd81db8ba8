// Graphics output: which GOP is chosen, which mode it is left in for each
// "video=efifb:" request, the screen-information record for the kernel,
// the mode list with its key wait, and what every failure prints.
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::GopMode;
using fake::Service;

constexpr EFI_GRAPHICS_PIXEL_FORMAT rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT bitmask = PixelBitMask;
constexpr EFI_GRAPHICS_PIXEL_FORMAT blt = PixelBltOnly;
constexpr uint64_t ten_seconds = 100000000; // in the 100 ns units of the timer

GopMode mode(uint32_t w, uint32_t h, EFI_GRAPHICS_PIXEL_FORMAT f = bgr, EFI_PIXEL_BITMASK m = {})
{
    GopMode g;
    g.width = w;
    g.height = h;
    g.format = f;
    g.masks = m;
    return g;
}

GopMode failing(GopMode m)
{
    m.query_status = 0x80000007; // EFI_DEVICE_ERROR
    return m;
}

const EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
const EFI_PIXEL_BITMASK xrgb8888 = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
const EFI_PIXEL_BITMASK rgb888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};
// Green one bit narrower than in rgb565: a clear bit between green and red.
const EFI_PIXEL_BITMASK rgb555_gap = {0xF800, 0x03E0, 0x001F, 0};

// The 64-byte record as the kernel reads it.
struct screen {
    uint16_t width, height, depth, line_length;
    uint64_t base;
    uint32_t size;
    uint8_t colours[8]; // red, green, blue, reserved: size then position
    uint32_t capabilities;
};

std::vector<uint8_t> record_bytes(const screen &s)
{
    std::vector<uint8_t> r(64, 0);
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            r[at + i] = uint8_t(v >> (8 * i));
    };
    r[0x0f] = 0x70;
    put(0x12, s.width, 2);
    put(0x14, s.height, 2);
    put(0x16, s.depth, 2);
    put(0x18, uint32_t(s.base), 4);
    put(0x1c, s.size, 4);
    put(0x24, s.line_length, 2);
    for (int i = 0; i < 8; i++)
        r[0x26 + i] = s.colours[i];
    put(0x32, 1, 2);
    put(0x36, s.capabilities, 4);
    put(0x3a, uint32_t(s.base >> 32), 4);
    return r;
}

class Graphics : public StubTest {
protected:
    // The boot sequence's part: probe, record, set-up, removal on failure.
    EFI_STATUS run()
    {
        UINTN size = 0;
        if (fw.table()->BootServices->LocateHandle(ByProtocol, &fake::guid::graphics_output, nullptr, &size,
                                                   nullptr) != EFI_BUFFER_TOO_SMALL)
            return EFI_NOT_FOUND;
        record_ = install_screen_info_table();
        if (record_ == nullptr)
            return EFI_OUT_OF_RESOURCES;
        const EFI_STATUS st = setup_graphics_output(record_, &fake::guid::graphics_output, size);
        if (st != EFI_SUCCESS) {
            remove_screen_info_table(record_);
            record_ = nullptr;
        }
        return st;
    }

    std::vector<uint8_t> record()
    {
        const auto *t = static_cast<const uint8_t *>(fw.config_table(fake::guid::screen_info));
        EXPECT_EQ(t, record_);
        if (t == nullptr)
            return {};
        EXPECT_EQ(fw.pool_block(t)->type, EfiACPIReclaimMemory);
        EXPECT_EQ(fw.pool_block(t)->size, 64u);
        return std::vector<uint8_t>(t, t + 64);
    }

    uint16_t width() { return uint16_t(record()[0x12] | record()[0x13] << 8); }
    uint16_t height() { return uint16_t(record()[0x14] | record()[0x15] << 8); }

    uint8_t *record_ = nullptr;
};

// A bgr mode of w x h with the default framebuffer, as the record shows it.
screen bgr_screen(uint16_t w, uint16_t h)
{
    return {w, h, 32, uint16_t(w * 4), 0x50000000, uint32_t(w * 4) * h, {8, 16, 8, 8, 8, 0, 8, 24}, 1};
}

// ---- the record ----------------------------------------------------------------

struct fill_case {
    const char *name;
    GopMode mode;
    uint64_t base;
    screen expected;
};

GopMode with_stride(GopMode m, uint32_t stride)
{
    m.pixels_per_scan_line = stride;
    return m;
}

const fill_case fill_cases[] = {
    {"Bgr", with_stride(mode(800, 600, bgr), 832), 0x50000000,
     {800, 600, 32, 832 * 4, 0x50000000, 832 * 4 * 600, {8, 16, 8, 8, 8, 0, 8, 24}, 1}},
    {"Rgb", mode(640, 480, rgb), 0x50000000,
     {640, 480, 32, 640 * 4, 0x50000000, 640 * 4 * 480, {8, 0, 8, 8, 8, 16, 8, 24}, 1}},
    {"Rgb565", with_stride(mode(1024, 768, bitmask, rgb565), 1040), 0x50000000,
     {1024, 768, 16, 1040 * 2, 0x50000000, 1040 * 2 * 768, {5, 11, 6, 5, 5, 0, 0, 0}, 1}},
    {"Xrgb8888", mode(1280, 720, bitmask, xrgb8888), 0x50000000,
     {1280, 720, 32, 1280 * 4, 0x50000000, 1280 * 4 * 720, {8, 16, 8, 8, 8, 0, 8, 24}, 1}},
    {"Rgb888", mode(100, 10, bitmask, rgb888), 0x50000000,
     {100, 10, 24, 300, 0x50000000, 3000, {8, 16, 8, 8, 8, 0, 0, 0}, 1}},
    // The depth is the sum of the masks' sizes (15), not the span of all
    // four (16); the line length 100 x 15 / 8 rounded down.
    {"GapBetweenMasks", mode(100, 10, bitmask, rgb555_gap), 0x50000000,
     {100, 10, 15, 187, 0x50000000, 1870, {5, 11, 5, 5, 5, 0, 0, 0}, 1}},
    {"AboveFourGiB", mode(800, 600, bgr), 0x1'2345'6000ull,
     {800, 600, 32, 3200, 0x1'2345'6000ull, 3200 * 600, {8, 16, 8, 8, 8, 0, 8, 24}, 3}},
    // Fields cut to 16 bits; the size is their 16-bit product.
    {"WiderThan16Bits", mode(70000, 65537, bgr), 0x50000000,
     {uint16_t(70000), 1, 32, uint16_t(70000 * 4), 0x50000000, uint32_t(uint16_t(70000 * 4)) * 1,
      {8, 16, 8, 8, 8, 0, 8, 24}, 1}},
};

void PrintTo(const fill_case &c, std::ostream *os)
{
    *os << c.name;
}

class GraphicsRecord : public Graphics, public ::testing::WithParamInterface<fill_case> {};

TEST_P(GraphicsRecord, DescribesTheCurrentMode)
{
    const fill_case &c = GetParam();
    fake::FakeGop &gop = fake::add_gop(fw, {c.mode});
    gop.set_frame_buffer(c.base);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(record(), record_bytes(c.expected));
    EXPECT_TRUE(gop.query_calls.empty());
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, GraphicsRecord, ::testing::ValuesIn(fill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- which GOP -----------------------------------------------------------------

TEST_F(Graphics, ConsoleOutputDeviceWinsOverAnEarlierGop)
{
    fake::add_gop(fw, {mode(640, 480)}, 0, false);
    fake::add_gop(fw, {mode(800, 600)}, 0, true);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(width(), 800);
}

TEST_F(Graphics, WithoutAnyMarkerTheFirstUsable)
{
    fake::add_gop(fw, {mode(640, 480, blt)}, 0, false);
    fake::add_gop(fw, {mode(800, 600)}, 0, false);
    fake::add_gop(fw, {mode(1024, 768)}, 0, false);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(width(), 800);
}

TEST_F(Graphics, UnusableCurrentModeIsNeverChosenEvenOnTheConsole)
{
    fake::add_gop(fw, {mode(1024, 768, blt), mode(640, 480)}, 0, true);
    fake::add_gop(fw, {mode(800, 600)}, 0, false);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(width(), 800);
}

TEST_F(Graphics, EveryGopUnusableNoTable)
{
    fake::add_gop(fw, {mode(800, 600, blt)}, 0, true);
    fake::add_gop(fw, {mode(800, 600, 7)}, 0, false);
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.config_table(fake::guid::screen_info), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Graphics, NoGopNoRecord)
{
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
}

// ---- which mode --------------------------------------------------------------

struct mode_case {
    const char *name;
    const char *option; // after "efifb:"; null: no option
    std::vector<GopMode> modes;
    uint32_t current;
    uint32_t chosen;               // the mode the record describes
    std::vector<uint32_t> set_mode; // SetMode calls
    const char *printed;
};

const std::vector<GopMode> six = {mode(640, 480),  mode(800, 600), mode(1024, 768, rgb),
                                  mode(1280, 1024), mode(800, 600, blt), mode(1024, 768)};

const mode_case mode_cases[] = {
    {"NoOption", nullptr, six, 1, 1, {}, ""},
    {"NumberOfTheCurrentMode", "mode=1", six, 1, 1, {}, ""},
    {"Number", "mode=3", six, 1, 3, {3}, ""},
    {"NumberHex", "mode=0x2", six, 1, 2, {2}, ""},
    {"NumberEqualToMaxMode", "mode=6", six, 1, 1, {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},
    {"NumberUnusable", "mode=4", six, 1, 1, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
    {"NumberNotQueried", "mode=3", {mode(640, 480), mode(800, 600), mode(1, 1), failing(mode(1280, 1024))}, 1, 1,
     {}, "EFI stub: ERROR: Couldn't get mode information\r\n"},
    {"ResolutionOfTheCurrentMode", "800x600", six, 1, 1, {}, ""},
    // Modes 2 and 5 both offer it: the lower one.
    {"ResolutionTwoCandidates", "1024x768", six, 1, 2, {2}, ""},
    {"ResolutionWithFormat", "1024x768-bgr", six, 1, 5, {5}, ""},
    {"ResolutionRgbNeverMatchesBgrOrBitmask", "800x600-rgb",
     {mode(640, 480), mode(800, 600, bgr), mode(800, 600, bitmask, xrgb8888)}, 0, 0, {},
     "EFI stub: ERROR: Couldn't find requested mode\r\n"},
    {"ResolutionDepth32MatchesBgr", "800x600-32", {mode(640, 480), mode(800, 600, bgr)}, 0, 1, {1}, ""},
    {"ResolutionDepth32MatchesA32BitMask", "800x600-32",
     {mode(640, 480), mode(800, 600, bitmask, rgb565), mode(800, 600, bitmask, xrgb8888)}, 0, 2, {2}, ""},
    {"ResolutionDepth24OnlyA24BitMask", "800x600-24",
     {mode(640, 480), mode(800, 600, bgr), mode(800, 600, rgb), mode(800, 600, bitmask, rgb888)}, 0, 3, {3}, ""},
    {"ResolutionNotOffered", "1920x1080", six, 1, 1, {}, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
    {"ResolutionSkipsAnUnqueryableMode", "1024x768", {mode(640, 480), failing(mode(1024, 768)), mode(1024, 768)},
     0, 2, {2}, ""},
    {"ResolutionSkipsAnUnusableMode", "1024x768", {mode(640, 480), mode(1024, 768, blt), mode(1024, 768)}, 0, 2,
     {2}, ""},
    // The larger area wins over the greater depth.
    {"AutoLargerAreaOverDepth", "auto", {mode(800, 600), mode(1024, 768, bitmask, rgb565)}, 0, 1, {1}, ""},
    // A smaller area loses whatever its depth.
    {"AutoSmallerAreaDespiteDepth", "auto", {mode(800, 600, bitmask, rgb565), mode(640, 480)}, 0, 0, {}, ""},
    {"AutoGreaterDepthAtEqualArea", "auto", {mode(800, 600, bitmask, rgb565), mode(800, 600, bitmask, rgb888)}, 0,
     1, {1}, ""},
    {"AutoEqualAreaAndDepthKeepsTheCurrent", "auto", {mode(1024, 768), mode(800, 600), mode(1024, 768, rgb)}, 2, 2,
     {}, ""},
    {"AutoEqualAreaAndDepthTakesTheLowerNumber", "auto",
     {mode(640, 480), mode(1024, 768, rgb), mode(1024, 768)}, 0, 1, {1}, ""},
    {"AutoSkipsUnusableAndUnqueryable", "auto",
     {mode(640, 480), mode(1920, 1080, blt), failing(mode(1600, 1200)), mode(800, 600)}, 0, 3, {3}, ""},
};

void PrintTo(const mode_case &c, std::ostream *os)
{
    *os << c.name;
}

class GraphicsMode : public Graphics, public ::testing::WithParamInterface<mode_case> {};

TEST_P(GraphicsMode, Chosen)
{
    const mode_case &c = GetParam();
    if (c.option != nullptr)
        parse_video_option(c.option);
    fake::FakeGop &gop = fake::add_gop(fw, c.modes, c.current);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(gop.set_mode_calls, c.set_mode);
    EXPECT_EQ(gop.mode.Mode, c.chosen);
    EXPECT_EQ(width(), c.modes[c.chosen].width);
    EXPECT_EQ(height(), c.modes[c.chosen].height);
    EXPECT_EQ(fw.console_text(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Requests, GraphicsMode, ::testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Graphics, NoOptionQueriesNothing)
{
    fake::FakeGop &gop = fake::add_gop(fw, six, 1);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(gop.query_calls.empty());
}

TEST_F(Graphics, CurrentResolutionIsNotSearched)
{
    parse_video_option("800x600");
    fake::FakeGop &gop = fake::add_gop(fw, six, 1);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(gop.query_calls.empty());
}

TEST_F(Graphics, FailedSetModeDescribesTheCurrentMode)
{
    parse_video_option("mode=3");
    fake::FakeGop &gop = fake::add_gop(fw, six, 1);
    gop.set_mode_status = 0x80000007;
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{3});
    EXPECT_EQ(record(), record_bytes(bgr_screen(800, 600)));
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

// ---- the mode list and the key wait ----------------------------------------------

const std::vector<GopMode> listed = {mode(640, 480, rgb), failing(mode(800, 600)), mode(800, 600),
                                     mode(1024, 768, bitmask, rgb565), mode(1280, 1024, blt),
                                     mode(320, 200, 9), mode(1, 1, bitmask)};

const char list_text[] = "Available graphics modes are 0-6\r\n"
                         "  * = current mode\r\n"
                         "  - = unusable mode\r\n"
                         "Mode   0   : Resolution 640x480-rgb\r\n"
                         "Mode   2 * : Resolution 800x600-bgr\r\n"
                         "Mode   3   : Resolution 1024x768-16\r\n"
                         "Mode   4  -: Resolution 1280x1024-blt\r\n"
                         "Mode   5  -: Resolution 320x200-xxx\r\n"
                         "Mode   6   : Resolution 1x1-\r\n"
                         "\r\n"
                         "Press any key to continue (or wait 10 seconds)\r\n";

TEST_F(Graphics, ListWaitsTenSecondsForAKey)
{
    parse_video_option("list");
    fake::FakeGop &gop = fake::add_gop(fw, listed, 2);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), list_text);
    EXPECT_EQ(fw.now(), ten_seconds);
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(record(), record_bytes(bgr_screen(800, 600)));
}

TEST_F(Graphics, ListEndsAtTheKey)
{
    parse_video_option("list");
    fake::add_gop(fw, listed, 2);
    fw.press_key(0, u'x', 30000000);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), list_text);
    EXPECT_EQ(fw.now(), 30000000u);
}

TEST_F(Graphics, ListWithoutConsoleInputStallsTenSeconds)
{
    parse_video_option("list");
    fake::add_gop(fw, listed, 2);
    fw.remove_console_input();
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(),
              std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
    EXPECT_EQ(fw.calls(Service::CreateEvent), 0u);
    ASSERT_EQ(fw.calls(Service::Stall), 1u);
    EXPECT_EQ(fw.now(), ten_seconds);
}

TEST_F(Graphics, ListWhenTheTimerCannotBeMadeStallsTenSeconds)
{
    parse_video_option("list");
    fake::add_gop(fw, listed, 2);
    fw.fail_nth(Service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(),
              std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
    EXPECT_EQ(fw.now(), ten_seconds);
}

using KeyWait = StubTest;

TEST_F(KeyWait, KeyReadBeforeTheTime)
{
    fw.press_key(0x17, u'q', 500);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(fw.now(), 500u);
}

TEST_F(KeyWait, TimeRunsOut)
{
    fw.press_key(0, u'q', 10001);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.now(), 10000u);
}

TEST_F(KeyWait, FailedTimerIsClosed)
{
    fw.fail_nth(Service::SetTimer, 1, EFI_INVALID_PARAMETER);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls(Service::CloseEvent), 1u);
}

TEST_F(KeyWait, FailedWaitIsPassedUp)
{
    fw.fail_nth(Service::WaitForEvent, 1, 0x80000007);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), 0x80000007u);
    EXPECT_EQ(fw.calls(Service::CloseEvent), 1u);
}

TEST_F(KeyWait, FailedReadIsPassedUp)
{
    fw.press_key(0, u'q', 0);
    fw.fail_nth(Service::ReadKeyStroke, 1, 0x80000007);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), 0x80000007u);
}

// ---- the record's table and the set-up's failures ----------------------------------

TEST_F(Graphics, RecordNotAllocated)
{
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_screen_info_table(), nullptr);
    EXPECT_EQ(fw.calls(Service::InstallConfigurationTable), 0u);
}

TEST_F(Graphics, RecordNotInstalledIsFreed)
{
    fw.fail_nth(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_screen_info_table(), nullptr);
    EXPECT_EQ(fw.calls(Service::FreePool), 1u);
}

TEST_F(Graphics, RecordIsZeroedWhileTheGopIsProbed)
{
    uint8_t *r = install_screen_info_table();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fw.config_table(fake::guid::screen_info), r);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 64), std::vector<uint8_t>(64, 0));
    remove_screen_info_table(r);
    EXPECT_EQ(fw.config_table(fake::guid::screen_info), nullptr);
    const unsigned calls = fw.total_calls();
    remove_screen_info_table(nullptr);
    EXPECT_EQ(fw.total_calls(), calls);
}

struct setup_failure {
    const char *name;
    Service service;
    unsigned nth; // counted from the set-up's start
};

const setup_failure setup_failures[] = {
    {"HandleBuffer", Service::AllocatePool, 1},
    {"LocateHandle", Service::LocateHandle, 1},
};

void PrintTo(const setup_failure &c, std::ostream *os)
{
    *os << c.name;
}

class GraphicsSetupFailure : public Graphics, public ::testing::WithParamInterface<setup_failure> {};

TEST_P(GraphicsSetupFailure, ReturnsTheStatusSilently)
{
    fake::add_gop(fw, {mode(800, 600)});
    uint8_t *r = install_screen_info_table();
    ASSERT_NE(r, nullptr);
    fw.fail_nth(GetParam().service, GetParam().nth, 0x80000007);
    EXPECT_EQ(setup_graphics_output(r, &fake::guid::graphics_output, 4), 0x80000007u);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 64), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(fw.console_text(), "");
    remove_screen_info_table(r);
}

INSTANTIATE_TEST_SUITE_P(Steps, GraphicsSetupFailure, ::testing::ValuesIn(setup_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Graphics, HandleThatRefusesTheGopIsPassedOver)
{
    fake::add_gop(fw, {mode(640, 480)}, 0, true);
    fake::add_gop(fw, {mode(800, 600)}, 0, false);
    // The probe is the first LocateHandle; the first GOP's own lookup fails.
    fw.fail_nth(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(width(), 800);
}

TEST(PixelBits, SpanOfTheMasks)
{
    EXPECT_EQ(pixel_bits_per_pixel(bgr, 0, 0, 0, 0), 32u);
    EXPECT_EQ(pixel_bits_per_pixel(blt, 0, 0, 0, 0), 32u);
    EXPECT_EQ(pixel_bits_per_pixel(bitmask, 0xF800, 0x07E0, 0x001F, 0), 16u);
    EXPECT_EQ(pixel_bits_per_pixel(bitmask, 0, 0, 0, 0), 0u);
    // A gap inside the span counts.
    EXPECT_EQ(pixel_bits_per_pixel(bitmask, 0x0F000000, 0, 0x0F, 0), 28u);
    uint8_t position = 9, size = 9;
    mask_position_and_size(0, &position, &size);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(size, 0);
    mask_position_and_size(0x80000000, &position, &size);
    EXPECT_EQ(position, 31);
    EXPECT_EQ(size, 1);
    mask_position_and_size(0x00F0F000, &position, &size);
    EXPECT_EQ(position, 12);
    EXPECT_EQ(size, 12);
}

} // namespace
