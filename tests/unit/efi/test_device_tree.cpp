// The device-tree hand-over: which tree the kernel gets, what it carries in
// /chosen, what every failure prints and gives back, and what is left for
// the kernel once boot services are gone.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "whole_boot.h"

namespace {

using fake::Service;
using namespace boot_test;

// Rows print as their names in test listings.
template <class Row> auto operator<<(std::ostream &os, const Row &row) -> decltype(row.name, os)
{
    // The trailing return type names `row.name`, so this template drops out of overload resolution
    // for a type without a `name` member and leaves other streamed types alone.
    return os << row.name;
}

constexpr uint32_t image_addr = 0x40208000;
// The expected size of the buffer for the new tree: 2 MiB, or 512 pages of 4096 bytes. The
// size-limit rows build their sources relative to it, so it has to match the size the hand-over
// allocates.
constexpr uint32_t new_tree_bytes = 0x200000;
constexpr UINT32 variable_attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS;

// A board's tree as firmware or a "dtb=" file would give it; `model` tells
// the sources apart in the tree that reaches the kernel.
std::vector<uint8_t> board_tree(const char *model)
{
    Tree t;
    t.prop("/", "model", std::string(model))
        .prop("/", "#address-cells", be32(2))
        .prop("/", "#size-cells", be32(2))
        .node("/memory@40000000")
        .prop("/memory@40000000", "device_type", std::string("memory"))
        .prop("/memory@40000000", "reg", [] {
            // Two address cells and two size cells make `reg` 16 bytes: a big-endian 64-bit base,
            // then a 64-bit size. Here that is 0x40000000 with 0x08000000 (128 MiB), so the bank
            // ends at 0x48000000.
            std::vector<uint8_t> reg = be64(0x40000000);
            const std::vector<uint8_t> size = be64(0x08000000);
            reg.insert(reg.end(), size.begin(), size.end());
            return reg;
        }())
        .node("/chosen")
        .prop("/chosen", "stdout-path", std::string("/pl011@9000000"));
    return t.bytes();
}

class Handover : public StubTest {
public:
    void SetUp() override
    {
        StubTest::SetUp();
        // Some tests write the global `opt_novamap`, which outlives the fixture object, so global
        // state is reset before each test and before anything below depends on it.
        reset_boot_globals();
        // The processor record the hand-over completes after the exit.
        ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
        options(u"console=ttyAMA0");
    }

    void options(const std::u16string &text)
    {
        // Each call replaces the previous image, so a row may override the default options from
        // SetUp. The device handle must be set again every time because it belongs to the new
        // object; it ties the image to the volume that holds the "dtb=" files.
        image = std::make_unique<fake::LoadedImage>(text);
        image->protocol.DeviceHandle = volume.handle();
    }

    void firmware_tree(std::vector<uint8_t> bytes)
    {
        // The bytes are moved into the member first, because the configuration table is given a
        // pointer into that vector. `firmware` must not be resized or reassigned afterwards
        // without registering it again. An empty `firmware` means that the test offers no firmware
        // tree.
        firmware = std::move(bytes);
        fw.add_config_table(dtb_table, firmware.data());
        firmware_before = firmware;
    }

    void secure_boot(uint8_t secure, uint8_t setup)
    {
        fw.set_variable(u"SecureBoot", global_variable, variable_attributes, {secure});
        fw.set_variable(u"SetupMode", global_variable, variable_attributes, {setup});
    }

    // The command line is passed separately from the image's load options, so a test that uses
    // "dtb=" has to keep both in step. `status` starts as EFI_SUCCESS so that it has a defined
    // value even when the call does not come back to assign it; look at `entered` first.
    BootRun hand_over(const char *line)
    {
        EFI_STATUS status = EFI_SUCCESS;
        EFI_HANDLE handle = fw.image_handle();
        EFI_LOADED_IMAGE_PROTOCOL *protocol = &image->protocol;
        const bool entered = fake::run_to_kernel(
            [&] { status = build_device_tree_and_boot(handle, protocol, image_addr, line); });
        return {entered, status};
    }

    // The tree that reached the kernel.
    const std::vector<uint8_t> &kernel_tree() const { return fake::kernel_entry()->tree_bytes; }
    // This follows the configuration table entry, so it is only meaningful after a hand-over that
    // installed the final map.
    FinalMap installed_map() const { return final_map_at(fw.config_table(boot_memory_map_table)); }

    fake::FakeVolume &volume = fw.add_volume();
    std::unique_ptr<fake::LoadedImage> image;
    std::vector<uint8_t> firmware, firmware_before;
};

// ---- every failure before the exit is complete ------------------------------------

struct FailureRow {
    const char *name;
    // Runs after SetUp and just before the hand-over, so it can replace the default options and
    // arm service failures without disturbing the fixture's own setup calls.
    std::function<void(Handover &, fake::FakeFirmware &)> setup;
    const char *line;
    EFI_STATUS status;
    // Compared as a whole list, so a missing, extra or reordered message fails the row. In these
    // rows 14 closes each failure, while the successful hand-overs further down never print it.
    std::vector<int> messages;
};

class HandoverFails : public Handover, public ::testing::WithParamInterface<FailureRow> {};

// What the failure prints, returns and gives back (the fixture's end checks
// that the new tree, a file source and the runtime-map buffer were all
// released), with the firmware's own tree left as it was.
TEST_P(HandoverFails, PrintsReleasesAndReturns)
{
    const FailureRow &row = GetParam();
    row.setup(*this, fw);
    const BootRun run = hand_over(row.line);
    ASSERT_FALSE(run.entered);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(handover_messages(fw.console_text()), row.messages) << fw.console_text();
    // A failure path that returns between opening and closing the libfdt bracket would leave the
    // depth above zero.
    EXPECT_EQ(host_guard::depth(), 0);
    EXPECT_FALSE(fw.boot_services_exited());
    // Rows that use only a file leave `firmware` empty and have nothing to compare. For the
    // others, both the table's pointer and the bytes must be unchanged, so the hand-over has to
    // edit its own copy.
    if (!firmware.empty()) {
        EXPECT_EQ(fw.config_table(dtb_table), firmware.data());
        EXPECT_TRUE(firmware == firmware_before) << "the firmware's tree changed";
    }
}

void with_board(Handover &h, fake::FakeFirmware &) { h.firmware_tree(board_tree("firmware")); }
void with_file(Handover &h, std::vector<uint8_t> bytes)
{
    // No firmware tree is registered here, so a row built on this cannot pass by falling back to
    // one.
    h.volume.add_file(u"board.dtb", std::move(bytes));
    h.options(u"console=ttyAMA0 dtb=board.dtb");
}

std::vector<uint8_t> truncated_board()
{
    std::vector<uint8_t> tree = board_tree("file");
    // The size field in the header still gives the full length, so the header itself is valid but
    // claims 8 bytes more than the file holds. That separates this case (message 11) from a bad
    // header (message 10).
    tree.resize(tree.size() - 8);
    return tree;
}

using Setup = std::function<void(Handover &, fake::FakeFirmware &)>;

// The firmware's tree or a "dtb=" file as the source, then call n of s fails.
Setup board_then_fail(Service s, unsigned n, EFI_STATUS status)
{
    // Captured by value, because the returned function is stored in a test row and runs long after
    // these arguments are gone.
    return [=](Handover &h, fake::FakeFirmware &fw) {
        with_board(h, fw);
        fw.fail_nth(s, n, status);
    };
}

Setup file_then_fail(std::vector<uint8_t> bytes, Service s = Service::Count, unsigned n = 0,
                     EFI_STATUS status = EFI_SUCCESS)
{
    return [=](Handover &h, fake::FakeFirmware &fw) {
        with_file(h, bytes);
        // Service::Count is the default and stands for "no injected failure": the file's contents
        // alone must then make the hand-over fail.
        if (s != Service::Count)
            fw.fail_nth(s, n, status);
    };
}

// A firmware tree that fills the 2 MiB buffer to within a few bytes, or
// overfills it.
Setup firmware_of(uint32_t total, bool with_chosen)
{
    return [=](Handover &h, fake::FakeFirmware &) { h.firmware_tree(tree_of_size(total, with_chosen)); };
}

// Call numbers depend on the source. With a firmware tree the new buffer is the first
// AllocatePages call; with a file it is the second, since the file takes the first. Sources of 2
// MiB less 8 bytes fit, but leave no room to add anything: an empty /chosen needs 16 bytes of
// structure, and a property needs 12 bytes before its value. Only the pool failure keeps its own
// status; the other rows return EFI_LOAD_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandoverFails,
    ::testing::Values(
        FailureRow{"runtime_map_probe", board_then_fail(Service::GetMemoryMap, 1, device_error), "console=ttyAMA0",
                   EFI_LOAD_ERROR, {1, 14}},
        FailureRow{"runtime_map_pool", board_then_fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES),
                   "console=ttyAMA0", EFI_OUT_OF_RESOURCES, {1, 14}},
        FailureRow{"dtb_file_missing",
                   [](Handover &h, fake::FakeFirmware &fw) {
                       // A usable firmware tree is on offer, yet a named file that does not exist
                       // still ends the boot: message 6, which goes with taking the firmware's
                       // tree, is not expected.
                       with_board(h, fw);
                       h.options(u"dtb=absent.dtb");
                   },
                   "dtb=absent.dtb", EFI_LOAD_ERROR, {2, 14}},
        FailureRow{"new_buffer", board_then_fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES), "console=ttyAMA0",
                   EFI_LOAD_ERROR, {6, 8, 9, 14}},
        FailureRow{"new_buffer_after_file",
                   file_then_fail(board_tree("file"), Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES),
                   "console=ttyAMA0 dtb=board.dtb", EFI_LOAD_ERROR, {4, 8, 9, 14}},
        FailureRow{"file_header_bad", file_then_fail(std::vector<uint8_t>(64, 0x3C)), "dtb=board.dtb",
                   EFI_LOAD_ERROR, {4, 8, 10, 12, 14}},
        FailureRow{"file_truncated", file_then_fail(truncated_board()), "dtb=board.dtb", EFI_LOAD_ERROR,
                   {4, 8, 11, 12, 14}},
        FailureRow{"source_above_2_mib", firmware_of(new_tree_bytes + 0x1000, true), "console=ttyAMA0",
                   EFI_LOAD_ERROR, {6, 8, 12, 14}},
        FailureRow{"no_room_for_chosen", firmware_of(new_tree_bytes - 8, false), "", EFI_LOAD_ERROR,
                   {6, 8, 12, 14}},
        FailureRow{"no_room_for_bootargs", firmware_of(new_tree_bytes - 8, true), "console=ttyAMA0 root=/dev/vda",
                   EFI_LOAD_ERROR, {6, 8, 12, 14}},
        FailureRow{"no_room_for_properties", firmware_of(new_tree_bytes - 8, true), "", EFI_LOAD_ERROR,
                   {6, 8, 12, 14}},
        FailureRow{"exit", board_then_fail(Service::ExitBootServices, 1, device_error), "console=ttyAMA0",
                   EFI_LOAD_ERROR, {6, 8, 13, 14}},
        FailureRow{"exit_after_file", file_then_fail(board_tree("file"), Service::ExitBootServices, 1, device_error),
                   "dtb=board.dtb", EFI_LOAD_ERROR, {4, 8, 13, 14}},
        FailureRow{"exit_without_runtime_map",
                   [](Handover &h, fake::FakeFirmware &fw) {
                       // Builds the setup and runs it at once, then switches the virtual map off,
                       // so the failed exit is also covered when there is no runtime-map buffer to
                       // release. The messages are the same as in the "exit" row.
                       board_then_fail(Service::ExitBootServices, 1, device_error)(h, fw);
                       opt_novamap = 1;
                   },
                   "console=ttyAMA0 efi=novamap", EFI_LOAD_ERROR, {6, 8, 13, 14}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- which tree is the source -------------------------------------------------

struct SourceRow {
    const char *name;
    int secure;                  // -1: no variables; 2: a SecureBoot of two bytes
    // Used twice: as the image's UTF-16 load options and, converted to UTF-8, as the command line.
    const char16_t *options;
    bool firmware;               // the firmware offers a tree
    std::vector<int> messages;
    const char *model;           // of the tree handed over; null for a generated one
    bool opens;                  // a file is looked for
};

class HandoverSource : public Handover, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(HandoverSource, FileOnlyWithSecureBootOff)
{
    const SourceRow &row = GetParam();
    // Both files are present for every row, so the choice of source depends on the options and the
    // Secure Boot state, never on a file being absent.
    volume.add_file(u"board.dtb", board_tree("file"));
    volume.add_file(u"empty.dtb", {});
    options(row.options);
    if (row.firmware)
        firmware_tree(board_tree("firmware"));
    // A SecureBoot variable of two bytes does not have the one-byte form, so the state cannot be
    // told from it. The row expects the same outcome as Secure Boot on: the file is refused.
    if (row.secure == 2)
        fw.set_variable(u"SecureBoot", global_variable, variable_attributes, {1, 0});
    else if (row.secure >= 0)
        secure_boot(uint8_t(row.secure), 0);
    const std::string line = fake::utf8(row.options);

    ASSERT_TRUE(hand_over(line.c_str()).entered) << fw.console_text();
    EXPECT_EQ(handover_messages(fw.console_text()), row.messages) << fw.console_text();
    const std::optional<std::vector<uint8_t>> model = property(kernel_tree(), "/", "model");
    // A generated tree has no `model`, so its absence shows that neither the file nor the firmware
    // tree was used.
    if (row.model == nullptr) {
        EXPECT_FALSE(model.has_value());
    } else {
        ASSERT_TRUE(model.has_value());
        EXPECT_STREQ(reinterpret_cast<const char *>(model->data()), row.model);
    }
    // Files are only looked for with Secure Boot off.
    EXPECT_EQ(fw.calls(Service::OpenVolume) != 0, row.opens);
}

// In these rows 4 goes with a file, 6 with the firmware's tree, 7 with a generated one and 3 with
// a refused "dtb=". An empty file is opened but then passed over for the firmware's tree, unlike a
// missing one. The refusal also triggers on "xdtb=", because the text is matched inside a word.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandoverSource,
    ::testing::Values(
        SourceRow{"off_no_dtb_firmware", -1, u"console=ttyAMA0", true, {6, 8}, "firmware", false},
        SourceRow{"off_no_dtb_none", -1, u"console=ttyAMA0", false, {7, 8}, nullptr, false},
        SourceRow{"off_dtb", 0, u"console=ttyAMA0 dtb=board.dtb", true, {4, 8}, "file", true},
        SourceRow{"off_empty_dtb_file", 0, u"dtb=empty.dtb", true, {6, 8}, "firmware", true},
        SourceRow{"on_dtb", 1, u"console=ttyAMA0 dtb=board.dtb", true, {3, 6, 8}, "firmware", false},
        SourceRow{"on_dtb_no_firmware_tree", 1, u"dtb=board.dtb", false, {3, 7, 8}, nullptr, false},
        SourceRow{"on_dtb_inside_a_word", 1, u"console=ttyAMA0 xdtb=board.dtb", true, {3, 6, 8}, "firmware", false},
        SourceRow{"on_no_dtb", 1, u"console=ttyAMA0", true, {6, 8}, "firmware", false},
        SourceRow{"unknown_dtb", 2, u"dtb=board.dtb", true, {3, 6, 8}, "firmware", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A bad header is fatal in a "dtb=" file but not in the firmware's tree: here message 5 is printed
// and the boot goes on with a generated tree, which has two-cell addresses and sizes and a /chosen
// node.
TEST_F(Handover, FirmwareTreeWithBadHeaderGivesAGeneratedOne)
{
    std::vector<uint8_t> bad = board_tree("firmware");
    bad[0] ^= 0xFF; // the magic
    firmware_tree(bad);
    ASSERT_TRUE(hand_over("").entered);
    EXPECT_EQ(handover_messages(fw.console_text()), (std::vector<int>{5, 7, 8}));
    EXPECT_EQ(property(kernel_tree(), "/", "#address-cells"), be32(2));
    EXPECT_EQ(property(kernel_tree(), "/", "#size-cells"), be32(2));
    EXPECT_GE(fdt_path_offset(kernel_tree().data(), "/chosen"), 0);
    EXPECT_FALSE(property(kernel_tree(), "/", "model").has_value());
    EXPECT_TRUE(firmware == firmware_before);
    EXPECT_EQ(fw.config_table(dtb_table), firmware.data());
}

// Every property of a node, in order, as name and value.
std::vector<std::pair<std::string, std::vector<uint8_t>>> properties_of(const std::vector<uint8_t> &tree,
                                                                        const char *path)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    const int node = fdt_path_offset(tree.data(), path);
    EXPECT_GE(node, 0) << path;
    int offset;
    // Values are collected by name rather than by raw node bytes, because a property in the blob
    // refers to its name by an offset into the strings block, and that offset may differ between
    // two trees with equal contents.
    fdt_for_each_property_offset(offset, tree.data(), node)
    {
        const char *name;
        int length;
        const void *value = fdt_getprop_by_offset(tree.data(), offset, &name, &length);
        const uint8_t *p = static_cast<const uint8_t *>(value);
        out.emplace_back(name, std::vector<uint8_t>(p, p + length));
    }
    return out;
}

TEST_F(Handover, ReservationsGoMemoryNodesStay)
{
    Tree t;
    t.reserve(0x40000000, 0x1000).reserve(0x48000000, 0x100000).reserve(0x4ff00000, 0x100000);
    t.node("/memory@40000000")
        .prop("/memory@40000000", "device_type", std::string("memory"))
        .prop("/memory@40000000", "reg", std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0})
        .node("/memory@80000000")
        .prop("/memory@80000000", "device_type", std::string("memory"))
        .prop("/memory@80000000", "reg", std::vector<uint8_t>{0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0});
    firmware_tree(t.bytes());
    // Confirms that the source really carries three reservations, so the zero expected below is
    // the work of the hand-over and not of the test's tree builder.
    ASSERT_EQ(fdt_num_mem_rsv(firmware.data()), 3);

    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    EXPECT_EQ(fdt_num_mem_rsv(kernel_tree().data()), 0);
    for (const char *node : {"/memory@40000000", "/memory@80000000"})
        EXPECT_EQ(properties_of(kernel_tree(), node), properties_of(firmware, node)) << node;
}

struct BootargsRow {
    const char *name;
    const char *line; // may be null
    std::string bootargs;
};

class HandoverBootargs : public Handover, public ::testing::WithParamInterface<BootargsRow> {};

TEST_P(HandoverBootargs, KeptForAnEmptyLineReplacedOtherwise)
{
    Tree t;
    t.node("/chosen").prop("/chosen", "bootargs", std::string("root=/dev/old"));
    firmware_tree(t.bytes());
    ASSERT_TRUE(hand_over(GetParam().line).entered);
    const std::string &expected = GetParam().bootargs;
    // The expected bytes include the terminating NUL, hence the extra one: "root=/dev/old" has 13
    // characters and is stored as 14 bytes.
    EXPECT_EQ(property(kernel_tree(), "/chosen", "bootargs"),
              std::vector<uint8_t>(expected.c_str(), expected.c_str() + expected.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(Rows, HandoverBootargs,
                         ::testing::Values(BootargsRow{"null", nullptr, "root=/dev/old"},
                                           BootargsRow{"empty", "", "root=/dev/old"},
                                           BootargsRow{"line", "console=ttyAMA0 quiet", "console=ttyAMA0 quiet"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what the kernel gets -----------------------------------------------------------

// /chosen describes the system table and the installed final map; a source
// that already had one of the properties at another width gets it replaced.
TEST_F(Handover, ChosenPointsAtTheSystemTableAndTheFinalMap)
{
    // The widths are wrong in both directions: the map size is 8 bytes and must shrink to 4, and
    // the system table is 4 bytes and must grow to 8. Updating a value in place without resizing
    // it would fail one of them.
    Tree t;
    t.node("/chosen")
        .prop("/chosen", "vexal,uefi-mmap-size", be64(0x1122334455667788ull))
        .prop("/chosen", "vexal,uefi-system-table", be32(7));
    firmware_tree(t.bytes());
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);

    // installed_map() reads through this pointer, so a missing record must stop the test here.
    ASSERT_NE(fw.config_table(boot_memory_map_table), nullptr);
    const FinalMap map = installed_map();
    const uintptr_t record = reinterpret_cast<uintptr_t>(fw.config_table(boot_memory_map_table));
    const std::vector<uint8_t> &tree = kernel_tree();
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-system-table"), be64(reinterpret_cast<uintptr_t>(fw.table())));
    // The descriptors start 24 bytes into the installed record, after its leading fields; the
    // kernel is pointed at them and not at the record.
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-mmap-start"), be64(record + 24));
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-mmap-size"), be32(map.map_size));
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-mmap-desc-ver"), be32(1));
    EXPECT_EQ(map.map_size, fw.memory_map().size() * 48);
}

TEST_F(Handover, KernelGetsThePackedTreeInItsBuffer)
{
    firmware_tree(board_tree("firmware"));
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    const fake::KernelEntry &entry = *fake::kernel_entry();
    EXPECT_TRUE(entry.boot_services_exited);
    EXPECT_EQ(entry.image_addr, image_addr);
    // The total size in a tree's header is the big-endian word at offset 4, so 8 bytes are needed
    // before it can be read.
    ASSERT_GE(entry.tree_bytes.size(), 8u);
    EXPECT_EQ(entry.tree_size, get_be32(entry.tree_bytes.data() + 4));
    // A tree still opened out to the whole buffer would report exactly 2 MiB; a smaller size shows
    // that it was packed before the kernel got it.
    EXPECT_LT(entry.tree_size, new_tree_bytes);
    EXPECT_EQ(fdt_check_header(entry.tree_bytes.data()), 0);
    // The tree starts the 2 MiB of loader pages that stay for the kernel.
    bool in_buffer = false;
    for (const fake::PageRange &r : fw.page_ranges())
        in_buffer |= r.base == entry.tree && r.pages == new_tree_bytes / 4096 && r.type == EfiLoaderData;
    EXPECT_TRUE(in_buffer);
    // Every libfdt call was bracketed, and the bracket is closed.
    EXPECT_GT(host_guard::attaches(), 0);
    EXPECT_EQ(host_guard::depth(), 0);
}

// ---- the runtime virtual map ----------------------------------------------------------

class HandoverVirtualMap : public Handover, public ::testing::WithParamInterface<bool> {};

TEST_P(HandoverVirtualMap, InstalledUnlessSwitchedOff)
{
    opt_novamap = GetParam();
    firmware_tree(board_tree("firmware"));
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    const FinalMap map = installed_map();
    std::vector<Descriptor> runtime;
    for (const Descriptor &d : map.list()) {
        if (d.attribute & runtime_attribute)
            runtime.push_back(d);
    }
    ASSERT_EQ(runtime.size(), 3u); // the default map's flash, data and code

    // With the map switched off SetVirtualAddressMap is not called, and each runtime region keeps
    // its physical address as its virtual one.
    if (opt_novamap) {
        EXPECT_FALSE(fw.virtual_map_call().has_value());
        for (const Descriptor &d : runtime)
            EXPECT_EQ(d.virtual_start, d.physical);
        // No runtime-map buffer: the final map's record is the only pool block.
        ASSERT_EQ(fw.pool_list().size(), 2u); // with the processor record
        return;
    }
    ASSERT_TRUE(fw.virtual_map_call().has_value());
    const fake::VirtualMapCall &call = *fw.virtual_map_call();
    EXPECT_EQ(call.map_size, 3u * 48);
    EXPECT_EQ(call.descriptor_size, 48u);
    EXPECT_EQ(call.version, 1u);
    // The map passed is the runtime descriptors of the final map, whole.
    size_t k = 0;
    // Walks the raw bytes by the reported stride, not by the structure's size: a descriptor is 48
    // bytes here, while the standard structure has 40. The comparison thus covers the 8 trailing
    // bytes as well.
    for (uint32_t offset = 0; offset < map.map_size; offset += map.desc_size) {
        const uint8_t *d = map.descriptors + offset;
        uint64_t attribute;
        // The attribute word lies at offset 32 of a descriptor. Copying it out avoids any
        // assumption about the alignment of the raw bytes.
        std::memcpy(&attribute, d + 32, 8);
        if (!(attribute & runtime_attribute))
            continue;
        // Must come before the comparison, which would otherwise read beyond the three descriptors
        // that were passed.
        ASSERT_LT(k, 3u);
        EXPECT_EQ(std::memcmp(call.descriptors.data() + k * 48, d, 48), 0) << "runtime descriptor " << k;
        k++;
    }
    for (const Descriptor &d : runtime)
        EXPECT_GE(d.virtual_start, 0x20000000u);
}

INSTANTIATE_TEST_SUITE_P(Novamap, HandoverVirtualMap, ::testing::Bool());

// A key gone stale at the exit: the map is read again, and the tree, the
// runtime map and the installed record all describe the second reading.
TEST_F(Handover, RetryDescribesTheMapTheExitWasGrantedWith)
{
    firmware_tree(board_tree("firmware"));
    size_t first_read = 0;
    // The hook runs inside the first ExitBootServices call. It notes the current size and then
    // adds two descriptors, which makes the caller's key stale and forces a second attempt. With
    // 10 descriptors at first, the final map must be 12 * 48 = 576 bytes.
    fw.on_call(Service::ExitBootServices, 1, [&] {
        first_read = fw.memory_map().size();
        fw.grow_memory_map(2);
    });
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 2u);
    const FinalMap map = installed_map();
    EXPECT_EQ(map.map_size, (first_read + 2) * 48);
    EXPECT_EQ(map.map_key, fw.map_key());
    EXPECT_EQ(property(kernel_tree(), "/chosen", "vexal,uefi-mmap-size"), be32(map.map_size));
    // The runtime map starts again from its beginning: three regions, once.
    ASSERT_TRUE(fw.virtual_map_call().has_value());
    // If the second pass appended to the first, the size would be 6 * 48 = 288 bytes instead of
    // 144.
    EXPECT_EQ(fw.virtual_map_call()->map_size, 3u * 48);
}

// A refusal comes after boot services are gone, so the hand-over cannot fail any more and must
// still enter the kernel. All ones in `virtual_start` marks a runtime region without a mapping,
// which differs from the physical address left there by "novamap".
TEST_F(Handover, RefusedVirtualMapMarksRuntimeRegionsUnmapped)
{
    firmware_tree(board_tree("firmware"));
    fw.fail_nth(Service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    for (const Descriptor &d : installed_map().list()) {
        if (d.attribute & runtime_attribute)
            EXPECT_EQ(d.virtual_start, ~0ull) << std::hex << d.physical;
        else
            EXPECT_EQ(d.virtual_start, 0u) << std::hex << d.physical;
    }
    EXPECT_TRUE(fw.errors().empty()) << fw.leaks();
}

// ---- the processor record after the exit ------------------------------------------------

struct CpuRow {
    const char *name;
    uint32_t cpsr, sctlr, hsctlr;
    uint32_t control; // expected at offset 12
};

class HandoverCpu : public Handover, public ::testing::WithParamInterface<CpuRow> {};

TEST_P(HandoverCpu, AfterExitWordsAreReadAfterTheExit)
{
    const CpuRow &row = GetParam();
    firmware_tree(board_tree("firmware"));
    // The registers change during the exit call itself, so a record completed too early would show
    // the starting values in its last two words.
    fw.on_call(Service::ExitBootServices, 1, [&row] {
        fake::host_cpu().cpsr = row.cpsr;
        fake::host_cpu().sctlr = row.sctlr;
        fake::host_cpu().hsctlr = row.hsctlr;
    });
    ASSERT_TRUE(hand_over("console=ttyAMA0").entered);
    const uint8_t *record = static_cast<const uint8_t *>(fw.config_table(cpu_state_table));
    ASSERT_NE(record, nullptr);
    uint32_t words[4];
    std::memcpy(words, record, sizeof words);
    EXPECT_EQ(words[0], 0x600001d3u); // as the processor was at the start
    EXPECT_EQ(words[1], 0x00c5187du);
    // Words 0 and 1 hold the state at entry, and words 2 and 3 the state after the exit. Word 3 is
    // the control register that belongs to the mode the processor is in by then.
    EXPECT_EQ(words[2], row.cpsr);
    EXPECT_EQ(words[3], row.control);
    EXPECT_TRUE(fw.errors().empty()) << fw.leaks();
}

// The low five bits of `cpsr` give the mode: 0x13 is supervisor, so SCTLR is expected, and 0x1a is
// hypervisor, so HSCTLR is. The register that must not be chosen holds a small different value, so
// a wrong choice shows up.
INSTANTIATE_TEST_SUITE_P(Rows, HandoverCpu,
                         ::testing::Values(CpuRow{"svc", 0x600000d3, 0x00c50078, 0x1, 0x00c50078},
                                           CpuRow{"hyp", 0x600001da, 0x2, 0x30c51835, 0x30c51835}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
