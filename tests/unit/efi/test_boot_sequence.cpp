// The stub's entry and boot sequence as firmware starts it: what each
// failure returns, prints and gives back, what goes on when an optional step
// fails, and the settings the sequence derives itself (the runtime-map
// switch, the initial RAM disk's limit).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "whole_boot.h"

namespace {

using fake::Service;
using namespace boot_test;

// Rows print as their names in test listings.
template <class Row> auto operator<<(std::ostream &os, const Row &row) -> decltype(row.name, os)
{
    // decltype(row.name, os) removes this overload for types without a name member and otherwise
    // gives the stream's type.
    return os << row.name;
}

// Boots an image whose options each test can replace. SetUp installs a default line, so a test
// that calls options() again changes the same loaded image.
class BootSequence : public StubTest {
public:
    void SetUp() override
    {
        StubTest::SetUp();
        reset_boot_globals();
        options(u"console=ttyAMA0");
    }

    void TearDown() override
    {
        // SignatureByte leaves system_table pointing at a copy in its finished test body, and
        // restore_stub_globals does not touch that pointer, so it is put back here.
        system_table = fw.table();
        StubTest::TearDown();
    }

    // The one loaded image on the image handle, given these options.
    void options(const std::u16string &text)
    {
        // Only the first call installs the image; later ones refill its buffer, so the handle
        // never carries two.
        if (!image) {
            image = std::make_unique<fake::LoadedImage>(text);
            image->protocol.DeviceHandle = volume.handle();
            fw.install_loaded_image(*image);
        }
        // The options are UTF-16 without a terminator, sized in bytes: the default line's 15
        // characters make 30. The pointer below is taken after assign, which may move the buffer.
        image->options.assign(reinterpret_cast<const uint8_t *>(text.data()),
                              reinterpret_cast<const uint8_t *>(text.data() + text.size()));
        image->protocol.LoadOptionsSize = UINT32(image->options.size());
        image->protocol.LoadOptions = image->options.empty() ? nullptr : image->options.data();
        line = fake::utf8(text);
    }

    // fw belongs to the base class, so it exists before this initialiser runs; SetUp's options()
    // then uses the volume's handle.
    fake::FakeVolume &volume = fw.add_volume();
    std::unique_ptr<fake::LoadedImage> image;
    std::string line;
};

// ---- the system table ------------------------------------------------------------

class SignatureByte : public BootSequence, public ::testing::WithParamInterface<int> {};

TEST_P(SignatureByte, WrongInAnyByteIsRefusedSilently)
{
    EFI_SYSTEM_TABLE copy = *fw.table();
    uint8_t *signature = reinterpret_cast<uint8_t *>(&copy.Hdr.Signature);
    EXPECT_EQ(std::memcmp(signature, "IBI SYST", 8), 0);
    // One flipped bit per run: 'I' (0x49) becomes 'i' (0x69), and the space at index 3 becomes
    // zero.
    signature[GetParam()] ^= 0x20;
    system_table = nullptr;

    EXPECT_EQ(uefi_image_entry(fw.image_handle(), &copy), EFI_INVALID_PARAMETER);
    // The pointer is stored even though the table is refused.
    EXPECT_EQ(system_table, &copy);
    EXPECT_TRUE(fw.console_calls().empty());
    EXPECT_EQ(fw.total_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, SignatureByte, ::testing::Range(0, 8));

// ---- failures of the entry and the sequence ----------------------------------------

struct EntryRow {
    const char *name;
    // Runs after SetUp and before the boot, so it can replace the options, the memory map or the
    // processor's values.
    std::function<void(BootSequence &, fake::FakeFirmware &)> setup;
    EFI_STATUS status;
    std::vector<std::string> errors; // in order, after "EFI stub: ERROR: "
    bool keeps_line;                 // the command line outlives the failure
    std::vector<EFI_GUID> tables;    // of the stub's, installed afterwards
};

class EntryFails : public BootSequence, public ::testing::WithParamInterface<EntryRow> {};

// Collects the text between each marker and its line end, so "EFI stub: ERROR: Failed to parse
// options" gives "Failed to parse options". If the line end is missing, the oversized count makes
// substr take the rest.
std::vector<std::string> errors_printed(const std::string &console)
{
    std::vector<std::string> out;
    const std::string marker = "EFI stub: ERROR: ";
    for (size_t at = console.find(marker); at != std::string::npos; at = console.find(marker, at + 1)) {
        const size_t end = console.find("\r\n", at);
        out.push_back(console.substr(at + marker.size(), end - at - marker.size()));
    }
    return out;
}

// The fixture's end checks that nothing else is held: not the kernel
// window, not the parse copy, not a record that was removed.
TEST_P(EntryFails, ReturnsItsStatusAndGivesBack)
{
    const EntryRow &row = GetParam();
    row.setup(*this, fw);
    const BootRun run = run_boot(fw);
    ASSERT_FALSE(run.entered);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(errors_printed(fw.console_text()), row.errors) << fw.console_text();
    // Has to come before TearDown, whose leak check would otherwise report the line; rows without
    // keeps_line leave it to be reported.
    if (row.keeps_line)
        command_line_may_stay(fw, line);
    // Checked both ways: a listed table must be there and an unlisted one must not, so a row with
    // no tables proves that none of these stayed.
    const EFI_GUID stub_tables[] = {cpu_state_table, mem_reserve_table, boot_memory_map_table, screen_info_table};
    for (const EFI_GUID &g : stub_tables) {
        bool expected = false;
        for (const EFI_GUID &t : row.tables)
            expected |= std::memcmp(&t, &g, sizeof g) == 0;
        EXPECT_EQ(fw.config_table(g) != nullptr, expected) << "table " << std::hex << g.Data1;
    }
    fw.tables_may_stay(row.tables);
    EXPECT_EQ(host_guard::depth(), 0);
}

// Call n of s fails with status.
std::function<void(BootSequence &, fake::FakeFirmware &)> failing(Service s, unsigned n, EFI_STATUS status)
{
    // Captured by value, because the row keeps the function long after this call has returned.
    return [=](BootSequence &, fake::FakeFirmware &fw) { fw.fail_nth(s, n, status); };
}

// The status is not always the firmware's own: device_error from the first AllocatePool comes back
// as EFI_OUT_OF_RESOURCES and from GetMemoryMap as EFI_LOAD_ERROR. Rows that count pool calls
// depend on the order of the stub's allocations, so a new one ahead of them shifts the numbers. In
// the too-large row 0x2800000 is 40 MiB against a room of 0x1ffb000, 20 KiB short of 32 MiB; in
// no_lpae the lowest digit of ID_MMFR0 drops from the default 5 to 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryFails,
    ::testing::Values(
        EntryRow{"loaded_image",
                 failing(Service::HandleProtocol, 1, EFI_UNSUPPORTED),
                 EFI_UNSUPPORTED, {"Failed to get loaded image protocol"}, false, {}},
        EntryRow{"conversion",
                 failing(Service::AllocatePool, 1, device_error),
                 EFI_OUT_OF_RESOURCES, {"getting command line via LOADED_IMAGE_PROTOCOL"}, false, {}},
        EntryRow{"parse",
                 failing(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES),
                 EFI_OUT_OF_RESOURCES, {"Failed to parse options"}, false, {}},
        EntryRow{"parse_of_the_default_line",
                 [](BootSequence &b, fake::FakeFirmware &fw) {
                     // An empty line still makes both allocations, so the second is again the
                     // parse copy.
                     b.options(u"");
                     fw.fail_nth(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
                 },
                 EFI_OUT_OF_RESOURCES, {"Failed to parse options"}, false, {}},
        EntryRow{"kernel_window_map",
                 failing(Service::GetMemoryMap, 1, device_error),
                 EFI_LOAD_ERROR,
                 {"Unable to allocate memory for uncompressed kernel.", "Failed to relocate kernel"}, true, {}},
        EntryRow{"kernel_window_no_room",
                 [](BootSequence &, fake::FakeFirmware &fw) {
                     // The map is emptied first, so these 0x2000 pages of 4 KiB are the only free
                     // memory.
                     fw.clear_memory_map();
                     fw.add_memory(EfiConventionalMemory, 0x40000000, 0x2000); // 32 MiB
                 },
                 EFI_NOT_FOUND,
                 {"Unable to allocate memory for uncompressed kernel.", "Failed to relocate kernel"}, true, {}},
        // The image's kernel would not fit the window: refused before
        // anything is held, the command line included.
        EntryRow{"kernel_too_large_for_the_window",
                 [](BootSequence &, fake::FakeFirmware &) { fake::set_image_kernel(0x2800000, 0); },
                 EFI_LOAD_ERROR,
                 {"Kernel too large for its window: 0x2800000 bytes and 0x0 of BSS, room for 0x1ffb000"}, false,
                 {}},
        EntryRow{"no_lpae",
                 [](BootSequence &, fake::FakeFirmware &) { fake::host_cpu().id_mmfr0 = 0x10201104; },
                 EFI_UNSUPPORTED, {"This LPAE kernel is not supported by your CPU"}, true, {}},
        // Pool calls: the line, its parse copy, the window's map, the record.
        EntryRow{"cpu_record_pool",
                 failing(Service::AllocatePool, 4, EFI_OUT_OF_RESOURCES),
                 EFI_OUT_OF_RESOURCES, {"allocate_pool() failed"}, true, {}},
        EntryRow{"handover",
                 failing(Service::ExitBootServices, 1, device_error),
                 EFI_LOAD_ERROR, {"Exit boot services failed.", "Failed to update FDT and exit boot services"},
                 true, {cpu_state_table, mem_reserve_table, boot_memory_map_table}}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed hand-over takes the screen information back and keeps the rest.
TEST_F(BootSequence, FailedHandoverRemovesTheScreenInformation)
{
    // The handover row adds no graphics output; this test gives the boot a screen to describe, so
    // that there is a record to take back.
    fake::add_gop(fw, {fake::GopMode{}});
    fw.fail_nth(Service::ExitBootServices, 1, device_error);
    const EFI_GUID kept[] = {cpu_state_table, mem_reserve_table, boot_memory_map_table};
    const BootRun run = run_boot(fw);
    ASSERT_FALSE(run.entered);
    EXPECT_EQ(run.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.config_table(screen_info_table), nullptr);
    for (const EFI_GUID &g : kept)
        EXPECT_NE(fw.config_table(g), nullptr);
    command_line_may_stay(fw, line);
    fw.tables_may_stay({std::begin(kept), std::end(kept)});
}

// ---- the memory-reservation table is optional ---------------------------------------

// Stands in front of two boot services to refuse only the memory-reservation
// record's allocation or installation: the fake cannot pick a call by its
// arguments.
struct ReserveRefusal {
    // The boot services are plain function pointers without a context argument, so the saved
    // originals and the switch have to be static.
    static inline decltype(EFI_BOOT_SERVICES::AllocatePool) allocate_pool = nullptr;
    static inline decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install = nullptr;
    static inline bool refuse_pool = false;

    // A table under cpu_state_table means the processor record has been allocated and installed
    // already, so the next 16-byte loader block is the reservation record.
    static EFI_STATUS EFIAPI pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
    {
        // The processor record is the other 16-byte block; it comes first.
        if (refuse_pool && type == EfiLoaderData && size == 16 &&
            fake::FakeFirmware::current().config_table(cpu_state_table) != nullptr) {
            // Refuses once; later allocations of the same size pass through.
            refuse_pool = false;
            return EFI_OUT_OF_RESOURCES;
        }
        return allocate_pool(type, size, buffer);
    }
    static EFI_STATUS EFIAPI table(const EFI_GUID *guid, void *record)
    {
        // A null record asks the firmware to remove a table, and that is let through.
        if (record != nullptr && std::memcmp(guid, &mem_reserve_table, sizeof *guid) == 0)
            return EFI_OUT_OF_RESOURCES;
        return install(guid, record);
    }
};

class ReserveTable : public BootSequence, public ::testing::WithParamInterface<bool> {};

TEST_P(ReserveTable, FailureIsReportedAndTheBootGoesOn)
{
    const bool pool = GetParam();
    // The fixture's line takes 16 bytes with its terminator and could be counted as a record
    // below; this one takes 23.
    options(u"console=ttyAMA0,115200"); // a line of another size than the records
    EFI_BOOT_SERVICES *bs = fw.table()->BootServices;
    ReserveRefusal::allocate_pool = bs->AllocatePool;
    ReserveRefusal::install = bs->InstallConfigurationTable;
    ReserveRefusal::refuse_pool = pool;
    if (pool)
        bs->AllocatePool = ReserveRefusal::pool;
    else
        bs->InstallConfigurationTable = ReserveRefusal::table;

    const BootRun run = run_boot(fw);
    bs->AllocatePool = ReserveRefusal::allocate_pool;
    bs->InstallConfigurationTable = ReserveRefusal::install;

    EXPECT_TRUE(run.entered) << fw.console_text();
    EXPECT_EQ(fw.config_table(mem_reserve_table), nullptr);
    EXPECT_TRUE(printed(fw, pool ? "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"
                                 : "EFI stub: ERROR: Failed to install memreserve config table!\r\n"))
        << fw.console_text();
    // A record that could not be installed stays allocated: the processor
    // record and it are the 16-byte loader blocks left.
    unsigned blocks = 0;
    // Each match adds one: with the allocation refused only the processor record counts, with the
    // installation refused both do.
    for (const auto &[p, info] : fw.pool_list())
        blocks += info.size == 16 && info.type == EfiLoaderData;
    EXPECT_EQ(blocks, pool ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Step, ReserveTable, ::testing::Bool());

TEST_F(BootSequence, ReserveRecordIsInstalledEmpty)
{
    ASSERT_TRUE(run_boot(fw).entered);
    const uint8_t *record = static_cast<const uint8_t *>(fw.config_table(mem_reserve_table));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 16), std::vector<uint8_t>(16, 0));
    const std::optional<fake::PoolInfo> block = fw.pool_block(record);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
}

// ---- the command line -------------------------------------------------------------

TEST_F(BootSequence, NoLoadOptionsBootWithAnEmptyLine)
{
    options(u"");
    ASSERT_EQ(image->protocol.LoadOptions, nullptr);
    ASSERT_TRUE(run_boot(fw).entered) << fw.console_text();
    // No options means no bootargs property at all, not an empty string.
    EXPECT_FALSE(property(fake::kernel_entry()->tree_bytes, "/chosen", "bootargs").has_value());
    const stub_globals &start = globals_at_start();
    EXPECT_EQ(log_level, start.log_level);
    EXPECT_EQ(opt_novamap, start.opt_novamap);
    EXPECT_EQ(opt_disable_pci_dma, start.opt_disable_pci_dma);
    EXPECT_EQ(opt_noinitrd, start.opt_noinitrd);
}

TEST_F(BootSequence, TheLineReachesTheKernel)
{
    options(u"console=ttyAMA0 root=/dev/vda2 rw");
    ASSERT_TRUE(run_boot(fw).entered);
    const std::string expected = "console=ttyAMA0 root=/dev/vda2 rw";
    // The property carries the terminating zero: 33 characters make 34 bytes.
    EXPECT_EQ(property(fake::kernel_entry()->tree_bytes, "/chosen", "bootargs"),
              std::vector<uint8_t>(expected.c_str(), expected.c_str() + expected.size() + 1));
}

class Quiet : public BootSequence, public ::testing::WithParamInterface<bool> {};

TEST_P(Quiet, HidesInformationNotErrors)
{
    options(GetParam() ? u"quiet" : u"console=ttyAMA0");
    // The hand-over is made to fail so that there is an error to look for with either line.
    fw.fail_nth(Service::ExitBootServices, 1, device_error);
    EXPECT_FALSE(run_boot(fw).entered);
    // With "quiet" the two information lines must be missing, without it both must appear; the
    // error is expected either way.
    EXPECT_EQ(printed(fw, "EFI stub: Booting Vexal Kernel...\r\n"), !GetParam()) << fw.console_text();
    EXPECT_EQ(printed(fw, "EFI stub: Entering in SVC mode with MMU enabled\r\n"), !GetParam());
    EXPECT_TRUE(printed(fw, "EFI stub: ERROR: Exit boot services failed.\r\n")) << fw.console_text();
    command_line_may_stay(fw, line);
    fw.tables_may_stay({cpu_state_table, mem_reserve_table, boot_memory_map_table});
}

INSTANTIATE_TEST_SUITE_P(Line, Quiet, ::testing::Bool());

// ---- the runtime-properties table ---------------------------------------------------

struct PropertiesRow {
    const char *name;
    std::optional<uint32_t> supported; // no table when absent
    const char16_t *options;
    bool novamap;
};

class RuntimeProperties : public BootSequence, public ::testing::WithParamInterface<PropertiesRow> {};

TEST_P(RuntimeProperties, WithoutTheVirtualMapServiceNoVirtualMap)
{
    const PropertiesRow &row = GetParam();
    // Version, Length, RuntimeServicesSupported at byte 4.
    uint8_t table[8] = {1, 0, 8, 0};
    if (row.supported) {
        const uint32_t s = *row.supported;
        // Little-endian: 0x1b0 is stored as b0 01 00 00.
        table[4] = uint8_t(s), table[5] = uint8_t(s >> 8), table[6] = uint8_t(s >> 16), table[7] = uint8_t(s >> 24);
        fw.add_config_table(rt_properties_table, table);
    }
    options(row.options);
    ASSERT_TRUE(run_boot(fw).entered);
    EXPECT_EQ(opt_novamap, row.novamap);
    // The switch must also have its effect: the virtual map is set exactly when it is clear.
    EXPECT_EQ(fw.virtual_map_call().has_value(), !row.novamap);
}

// Bit 0x80 alone decides: 0x1b0 has it (0x100 + 0x80 + 0x20 + 0x10) and keeps the virtual map,
// while 0x3F7F is 0x3FFF without it and 0xFFFFC000 has no low bits, so both turn the map off. With
// no table the service counts as present, and efi=novamap turns the map off in both rows that give
// it.
INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimeProperties,
    ::testing::Values(PropertiesRow{"no_table", std::nullopt, u"console=ttyAMA0", false},
                      PropertiesRow{"no_table_novamap", std::nullopt, u"efi=novamap", true},
                      PropertiesRow{"u_boot", 0x1b0, u"console=ttyAMA0", false},
                      PropertiesRow{"u_boot_novamap", 0x1b0, u"efi=novamap", true},
                      PropertiesRow{"without_virtual_map", 0x3F7F, u"console=ttyAMA0", true},
                      PropertiesRow{"only_high_bits", 0xFFFFC000, u"console=ttyAMA0", true},
                      PropertiesRow{"only_virtual_map", 0x0080, u"console=ttyAMA0", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the initial RAM disk's hard limit ------------------------------------------------

struct LimitRow {
    const char *name;
    uint32_t ram_base; // the kernel window is the first free memory
    // The limit is the first address past the area the file may use.
    uint32_t image_addr, limit;
};

class InitrdLimit : public BootSequence, public ::testing::WithParamInterface<LimitRow> {};

// The file falls back to the hard limit, 512 MiB above the kernel's 4 MiB
// block; with RAM beyond it the top-down firmware places it right below.
TEST_P(InitrdLimit, Is512MiBAboveTheKernelsBlock)
{
    const LimitRow &row = GetParam();
    fw.clear_memory_map();
    // RAM runs on to 0xA1000000, above both rows' limits, so the limit and not the end of memory
    // decides the place.
    fw.add_memory(EfiConventionalMemory, row.ram_base, (0xA1000000 - row.ram_base) / 4096);
    std::vector<uint8_t> initrd(3000);
    for (size_t i = 0; i < initrd.size(); i++)
        initrd[i] = uint8_t(i * 13 + 5);
    volume.add_file(u"initrd.img", initrd);
    options(u"initrd=initrd.img");

    ASSERT_TRUE(run_boot(fw).entered) << fw.console_text();
    EXPECT_EQ(fake::kernel_entry()->image_addr, row.image_addr);
    const uint8_t *record = static_cast<const uint8_t *>(fw.config_table(initrd_table));
    ASSERT_NE(record, nullptr);
    // Base and size are 32-bit words at offsets 0 and 4 of the record.
    uint32_t base, size;
    std::memcpy(&base, record, 4);
    std::memcpy(&size, record + 4, 4);
    EXPECT_EQ(size, initrd.size());
    // 3000 bytes take one 4 KiB page, so the file starts at the limit less 4096: 0xA0000000 gives
    // 0x9FFFF000.
    EXPECT_EQ(base, row.limit - 4096);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(uintptr_t(base)), initrd.data(), initrd.size()), 0);
}

// The image is expected 0x8000 above the start of RAM. 0x80208000 rounded down to 4 MiB is
// 0x80000000, and 512 MiB (0x20000000) more gives 0xA0000000; 0x80408000 rounds down to 0x80400000
// and gives 0xA0400000.
INSTANTIATE_TEST_SUITE_P(Rows, InitrdLimit,
                         ::testing::Values(LimitRow{"rounded_down", 0x80200000, 0x80208000, 0xA0000000},
                                           LimitRow{"on_a_4_mib_block", 0x80400000, 0x80408000, 0xA0400000}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
