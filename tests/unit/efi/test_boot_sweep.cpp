// The whole boot from the firmware's call of the entry point, run once for
// every firmware call a clean boot makes, with that one call failing. Only
// what must hold whatever failed is checked: the boot reaches the kernel or
// hands an error back, nothing is left behind but what the kernel is meant
// to find, and nothing is asked of the firmware once boot services are gone.
#include <cstring>
#include <functional>
#include <map>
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
    return os << row.name;
}

constexpr UINT32 variable_attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS;

// What a firmware set-up owns besides the firmware, for one boot.
struct Bench {
    std::unique_ptr<fake::LoadedImage> image;
    std::string line;
    std::vector<uint8_t> firmware_tree;
    uint8_t rt_properties[8] = {1, 0, 8, 0, 0, 0, 0, 0};
};

std::vector<uint8_t> board_tree(const char *model)
{
    Tree t;
    t.prop("/", "model", std::string(model))
        .prop("/", "#address-cells", be32(2))
        .prop("/", "#size-cells", be32(2))
        .reserve(0x48000000, 0x100000)
        .node("/memory@40000000")
        .prop("/memory@40000000", "device_type", std::string("memory"))
        .node("/chosen")
        .prop("/chosen", "bootargs", std::string("console=ttyAMA0"));
    return t.bytes();
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 31 + seed);
    return v;
}

void load_options(fake::FakeFirmware &fw, Bench &b, const fake::FakeVolume *volume, const std::u16string &text)
{
    b.image = std::make_unique<fake::LoadedImage>(text);
    if (volume != nullptr)
        b.image->protocol.DeviceHandle = volume->handle();
    fw.install_loaded_image(*b.image);
    b.line = fake::utf8(text);
}

void firmware_tree(fake::FakeFirmware &fw, Bench &b)
{
    b.firmware_tree = board_tree("firmware");
    fw.add_config_table(dtb_table, b.firmware_tree.data());
}

void secure_boot(fake::FakeFirmware &fw, uint8_t secure, uint8_t setup)
{
    fw.set_variable(u"SecureBoot", global_variable, variable_attributes, {secure});
    fw.set_variable(u"SetupMode", global_variable, variable_attributes, {setup});
}

struct Platform {
    const char *name;
    std::function<void(fake::FakeFirmware &, Bench &)> make;
};

// edk2 with everything QEMU can give it: a device tree, a "dtb=" file, PCI
// behind a root port, graphics on ramfb, the initial RAM disk through Load
// File 2, an RNG, a TPM keeping a crypto-agile log, Secure Boot in setup mode.
void edk2(fake::FakeFirmware &fw, Bench &b)
{
    firmware_tree(fw, b);
    fake::FakeVolume &volume = fw.add_volume();
    volume.add_file(u"board.dtb", board_tree("file"));
    load_options(fw, b, &volume, u"console=ttyAMA0 dtb=board.dtb efi=disable_early_pci_dma");
    fw.add_device_path_from_text();
    secure_boot(fw, 0, 1);
    fw.add_pci_device(0, 2, 0, 0x0604, 0x0007);
    fw.add_pci_device(1, 0, 0, 0x0200, 0x0007);
    fake::add_gop(fw, {{640, 480}, {800, 600}, {1024, 768}}, 1, true);
    fake::add_gop(fw, {{800, 600}}, 0, false);
    fake::add_load_file2(fw, pattern(5000, 3));
    fake::add_rng(fw);
    fw.add_tcg2().keep_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
}

// U-Boot on a core started in HYP: 40-byte descriptors, a runtime-properties
// table, files named in the options and found on the image's own volume, no
// variables.
void u_boot(fake::FakeFirmware &fw, Bench &b)
{
    fake::host_cpu().cpsr = 0x600001da;
    fake::host_cpu().hsctlr = 0x30c51835;
    fw.set_descriptor_size(40);
    firmware_tree(fw, b);
    b.rt_properties[4] = 0xb0;
    b.rt_properties[5] = 0x01;
    fw.add_config_table(rt_properties_table, b.rt_properties);
    fake::FakeVolume &volume = fw.add_volume();
    volume.add_file(u"board.dtb", board_tree("file"));
    volume.add_file(u"initrd.img", pattern(9000, 7));
    load_options(fw, b, &volume, u"dtb=board.dtb initrd=initrd.img root=/dev/vda");
    fake::add_rng(fw);
}

// Secure Boot on: the "dtb=" option is ignored, no firmware tree, no virtual
// map, a TPM with only the old log format, quiet, and the graphics modes
// listed with a wait for a key that nobody presses.
void secure(fake::FakeFirmware &fw, Bench &b)
{
    fake::FakeVolume &volume = fw.add_volume();
    volume.add_file(u"board.dtb", board_tree("file"));
    load_options(fw, b, &volume, u"quiet dtb=board.dtb efi=novamap video=efifb:list");
    fake::add_gop(fw, {{640, 480}, {800, 600}}, 1, true);
    secure_boot(fw, 1, 0);
    fw.add_tcg2().keep_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
}

const Platform platforms[] = {{"edk2", edk2}, {"u_boot", u_boot}, {"secure_boot", secure}};

bool is_release(Service s)
{
    return s == Service::FreePool || s == Service::FreePages || s == Service::CloseEvent || s == Service::FileClose;
}

// The clean boot of a platform: its firmware calls in order.
std::vector<fake::CallRecord> clean_boot(const Platform &platform)
{
    reset_boot_globals();
    fake::FakeFirmware fw;
    Bench bench;
    platform.make(fw, bench);
    const BootRun run = run_boot(fw);
    EXPECT_TRUE(run.entered) << fw.console_text();
    EXPECT_EQ(fw.errors(), std::vector<std::string>{});
    return fw.call_log();
}

// What must hold after one boot, however it went; true when it reached the
// kernel. `released` is false when the firmware refused a release, which
// leaves that block with the firmware.
bool check_outcome(fake::FakeFirmware &fw, const Bench &bench, const BootRun &run, bool released)
{
    EXPECT_EQ(host_guard::depth(), 0);
    if (run.entered) {
        EXPECT_TRUE(fake::kernel_entry()->boot_services_exited);
        EXPECT_EQ(fdt_check_header(fake::kernel_entry()->tree_bytes.data()), 0);
        EXPECT_NE(fw.config_table(boot_memory_map_table), nullptr);
        EXPECT_NE(fw.config_table(cpu_state_table), nullptr);
        // After the exit only misuse is reported: a call the firmware no
        // longer serves, or one inside the exit window.
        EXPECT_EQ(fw.leaks(), "");
        return true;
    }
    EXPECT_NE(run.status, EFI_SUCCESS);
    EXPECT_TRUE(run.status & 0x80000000u) << std::hex << run.status;
    EXPECT_FALSE(fw.boot_services_exited());

    // Tables the failed boot removes again.
    EXPECT_EQ(fw.config_table(screen_info_table), nullptr);
    const bool exit_tried = fw.calls(Service::ExitBootServices) != 0;
    if (!exit_tried)
        EXPECT_EQ(fw.config_table(boot_memory_map_table), nullptr);

    // What may stay: the records the kernel would have found, what the
    // initial RAM disk's record describes, and the command line.
    std::vector<EFI_GUID> kept = {cpu_state_table, mem_reserve_table, tpm_log_table, initrd_table,
                                  random_seed_table};
    if (exit_tried)
        kept.push_back(boot_memory_map_table);
    fw.tables_may_stay(kept);
    command_line_may_stay(fw, bench.line);
    if (const void *initrd = fw.config_table(initrd_table)) {
        uint32_t base;
        std::memcpy(&base, initrd, 4);
        fw.may_stay(reinterpret_cast<const void *>(uintptr_t(base)));
    }
    if (released)
        EXPECT_EQ(fw.leaks(), "");
    else
        EXPECT_EQ(fw.errors(), std::vector<std::string>{});
    return false;
}

// The status the failing call answers: a broken device, the refusal that
// earns ExitBootServices its retry, a size probe's answer without a size,
// and "absent".
struct Failure {
    const char *name;
    EFI_STATUS status;
};

class Sweep : public ::testing::TestWithParam<std::tuple<Platform, Failure>> {
protected:
    void TearDown() override { reset_boot_globals(); }
};

TEST_P(Sweep, EveryCallFailingOnceLeavesAConsistentFirmware)
{
    unsigned total = 0;
    for (const fake::CallRecord &c : clean_boot(std::get<0>(GetParam())))
        total += fake::service_kind(c.service) != fake::ServiceKind::ConsoleOutput;
    ASSERT_GT(total, 20u);

    unsigned entered = 0;
    for (unsigned k = 1; k <= total; k++) {
        reset_boot_globals();
        fake::FakeFirmware fw;
        Bench bench;
        std::get<0>(GetParam()).make(fw, bench);
        fw.fail_call_number(k, std::get<1>(GetParam()).status);
        const BootRun run = run_boot(fw);
        const std::string failed = fw.failed_call() ? fake::service_name(*fw.failed_call()) : "nothing";
        SCOPED_TRACE("call " + std::to_string(k) + " (" + failed + ") failed\n" + fw.console_text());
        entered += check_outcome(fw, bench, run, !(fw.failed_call() && is_release(*fw.failed_call())));
    }
    // Optional steps failing still boot; the sweep must have seen both ends.
    EXPECT_GT(entered, 0u);
    EXPECT_LT(entered, total);
}

// The firmware's map changes under the stub (its own allocations, a timer)
// just before any one of its calls: the boot must cope wherever that falls,
// above all between the final map and the exit.
class MapChange : public ::testing::TestWithParam<Platform> {
protected:
    void TearDown() override { reset_boot_globals(); }
};

TEST_P(MapChange, BeforeAnyCallBootsOrFailsCleanly)
{
    const std::vector<fake::CallRecord> log = clean_boot(GetParam());
    unsigned entered = 0;
    std::map<Service, unsigned> ordinal;
    for (size_t i = 0; i < log.size(); i++) {
        const Service s = log[i].service;
        const unsigned n = ++ordinal[s];
        reset_boot_globals();
        fake::FakeFirmware fw;
        Bench bench;
        GetParam().make(fw, bench);
        fw.on_call(s, n, [&fw] { fw.grow_memory_map(1); });
        const BootRun run = run_boot(fw);
        SCOPED_TRACE("map grown before " + std::string(fake::service_name(s)) + " " + std::to_string(n) + "\n" +
                     fw.console_text());
        entered += check_outcome(fw, bench, run, true);
    }
    // One more descriptor always fits the record's spare room.
    EXPECT_EQ(entered, log.size());
}

INSTANTIATE_TEST_SUITE_P(Platforms, MapChange, ::testing::ValuesIn(platforms),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Platforms, Sweep,
                         ::testing::Combine(::testing::ValuesIn(platforms),
                                            ::testing::Values(Failure{"device_error", device_error},
                                                              Failure{"invalid_parameter", EFI_INVALID_PARAMETER},
                                                              Failure{"too_small", EFI_BUFFER_TOO_SMALL},
                                                              Failure{"not_found", EFI_NOT_FOUND})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
