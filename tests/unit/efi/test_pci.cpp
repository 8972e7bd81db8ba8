// Shutting off PCI bus mastering: which devices lose their drivers, which
// bridges lose Bus Master Enable, in which order, and what is reported.
#include <string>
#include <vector>

#include "service_calls.h"
#include "stub_test.h"

namespace {

using fake::DeviceEvent;
using fake::Service;

// EFI_DEVICE_ERROR, which the stub itself never returns.
constexpr EFI_STATUS device_error = EFI_ERROR_BIT | 7;

// PCI class codes (base class high, sub-class low) and the Command bit.
constexpr uint16_t vga = 0x0300, other_display = 0x0380, ethernet = 0x0200, pci_bridge = 0x0604,
                   host_bridge = 0x0600;
constexpr uint16_t bus_master = 0x0004;

const char locate_failed[] = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const char write_failed[] = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

using PciShutdown = StubTest;

std::vector<EFI_HANDLE> disconnected(const fake::FakeFirmware &fw)
{
    std::vector<EFI_HANDLE> out;
    for (const DeviceEvent &e : fw.device_events()) {
        if (e.kind == DeviceEvent::Disconnect)
            out.push_back(e.handle);
    }
    return out;
}

TEST_F(PciShutdown, NoPciHandlesIsQuiet)
{
    disable_pci_bus_mastering();
    EXPECT_EQ(services_without_console(fw), std::vector<Service>{Service::LocateHandle}) << fw.log_text();
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(PciShutdown, DevicesBehindBridgesLoseDriversThenBridgesLoseBusMastering)
{
    fake::FakePciDevice &root_nic = fw.add_pci_device(0, 1, 0, ethernet, 0x0007);
    fake::FakePciDevice &root_bridge = fw.add_pci_device(0, 2, 0, pci_bridge, 0x0107);
    fake::FakePciDevice &vga_card = fw.add_pci_device(1, 0, 0, vga, 0x0007);
    fake::FakePciDevice &nic = fw.add_pci_device(1, 1, 0, ethernet, 0x0006);
    fake::FakePciDevice &display = fw.add_pci_device(1, 2, 0, other_display, 0x0007);
    fake::FakePciDevice &quiet_bridge = fw.add_pci_device(0, 3, 0, pci_bridge, 0x0003);
    fake::FakePciDevice &deep_bridge = fw.add_pci_device(2, 0, 0, pci_bridge, 0xFFFF);
    fake::FakePciDevice &host = fw.add_pci_device(0, 0, 0, host_bridge, 0x0006);
    std::vector<fake::FakePciDevice *> all = {&root_nic, &root_bridge, &vga_card, &nic,
                                              &display,  &quiet_bridge, &deep_bridge, &host};
    std::vector<std::vector<uint8_t>> before;
    for (fake::FakePciDevice *d : all)
        before.emplace_back(d->config, d->config + 256);

    disable_pci_bus_mastering();

    // Off bus 0 every device but a VGA controller, a bridge included; then
    // the bridges with the bit set, whatever their bus, in handle order.
    const std::vector<DeviceEvent> &events = fw.device_events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(disconnected(fw), (std::vector<EFI_HANDLE>{nic.handle(), display.handle(), deep_bridge.handle()}));
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(events[i].kind, DeviceEvent::Disconnect) << "event " << i;
    const struct {
        fake::FakePciDevice *device;
        uint16_t command;
    } writes[] = {{&root_bridge, 0x0103}, {&deep_bridge, 0xFFFB}};
    for (size_t i = 0; i < 2; i++) {
        const DeviceEvent &e = events[3 + i];
        EXPECT_EQ(e.kind, DeviceEvent::ConfigWrite);
        EXPECT_EQ(e.handle, writes[i].device->handle());
        EXPECT_EQ(e.offset, 4u);
        EXPECT_EQ(e.bytes, 2u);
        EXPECT_EQ(e.value, writes[i].command);
    }
    // Nothing else in any configuration space changed.
    for (size_t d = 0; d < all.size(); d++) {
        std::vector<uint8_t> expected = before[d];
        if (all[d] == &root_bridge || all[d] == &deep_bridge)
            expected[4] &= uint8_t(~bus_master);
        EXPECT_EQ(std::vector<uint8_t>(all[d]->config, all[d]->config + 256), expected) << "device " << d;
    }
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(Service::FreePool), 1u);
}

TEST_F(PciShutdown, FailedWriteIsReportedAndTheOtherBridgesStillHandled)
{
    fake::FakePciDevice &first = fw.add_pci_device(0, 1, 0, pci_bridge, 0x0007);
    fake::FakePciDevice &second = fw.add_pci_device(0, 2, 0, pci_bridge, 0x0007);
    fake::FakePciDevice &third = fw.add_pci_device(0, 3, 0, pci_bridge, 0x0007);
    first.write_status = device_error;
    second.write_status = device_error;
    disable_pci_bus_mastering();
    EXPECT_EQ(fw.console_text(), std::string(write_failed) + write_failed);
    EXPECT_EQ(third.config16(4), 0x0003);
    EXPECT_EQ(fw.calls(Service::PciConfigWrite), 3u);
}

// A device whose interface, location or configuration read fails is passed
// over without a word; the others are handled as usual.
struct SkipCase {
    const char *name;
    bool marker_only; // a handle with a null PCI I/O interface
    EFI_STATUS location_status;
    std::vector<uint32_t> failing_reads;
    bool disconnected;
    bool written;
};

class PciSkips : public StubTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(PciSkips, TheFaultyDeviceSilently)
{
    const SkipCase &c = GetParam();
    EFI_HANDLE odd;
    if (c.marker_only) {
        odd = fw.add_handle_with(EFI_PCI_IO_PROTOCOL_GUID, nullptr);
    } else {
        fake::FakePciDevice &d = fw.add_pci_device(1, 0, 0, pci_bridge, 0x0007);
        d.location_status = c.location_status;
        for (uint32_t offset : c.failing_reads)
            d.read_status_at[offset] = device_error;
        odd = d.handle();
    }
    fake::FakePciDevice &normal = fw.add_pci_device(1, 1, 0, pci_bridge, 0x0007);

    disable_pci_bus_mastering();

    std::vector<EFI_HANDLE> expected_disconnects;
    if (c.disconnected)
        expected_disconnects.push_back(odd);
    expected_disconnects.push_back(normal.handle());
    EXPECT_EQ(disconnected(fw), expected_disconnects);
    std::vector<EFI_HANDLE> written;
    for (const DeviceEvent &e : fw.device_events()) {
        if (e.kind == DeviceEvent::ConfigWrite)
            written.push_back(e.handle);
    }
    std::vector<EFI_HANDLE> expected_writes;
    if (c.written)
        expected_writes.push_back(odd);
    expected_writes.push_back(normal.handle());
    EXPECT_EQ(written, expected_writes);
    EXPECT_EQ(normal.config16(4), 0x0003);
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PciSkips,
    ::testing::Values(SkipCase{"NullInterface", true, EFI_SUCCESS, {}, false, false},
                      // The location only matters for the disconnection.
                      SkipCase{"LocationFails", false, device_error, {}, false, true},
                      SkipCase{"ClassReadFails", false, EFI_SUCCESS, {0x0A}, false, false},
                      SkipCase{"CommandReadFails", false, EFI_SUCCESS, {0x04}, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct LookupFailure {
    const char *name;
    Service service;
    unsigned nth;
    EFI_STATUS status;
    const char *console;
    std::vector<Service> services;
};

class PciLookupFails : public StubTest, public ::testing::WithParamInterface<LookupFailure> {};

TEST_P(PciLookupFails, EndsBeforeAnyDeviceIsTouched)
{
    const LookupFailure &c = GetParam();
    fw.add_pci_device(1, 0, 0, ethernet, 0x0007);
    fw.add_pci_device(0, 1, 0, pci_bridge, 0x0007);
    fw.fail_nth(c.service, c.nth, c.status);
    disable_pci_bus_mastering();
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(services_without_console(fw), c.services) << fw.log_text();
    EXPECT_TRUE(fw.device_events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PciLookupFails,
    ::testing::Values(
        LookupFailure{"ProbeSucceeds", Service::LocateHandle, 1, EFI_SUCCESS, "", {Service::LocateHandle}},
        LookupFailure{"ProbeNotFound", Service::LocateHandle, 1, EFI_NOT_FOUND, "", {Service::LocateHandle}},
        LookupFailure{"ProbeOtherError", Service::LocateHandle, 1, device_error, locate_failed,
                      {Service::LocateHandle}},
        LookupFailure{"Allocation",
                      Service::AllocatePool,
                      1,
                      EFI_OUT_OF_RESOURCES,
                      "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n",
                      {Service::LocateHandle, Service::AllocatePool}},
        LookupFailure{"SecondLookup",
                      Service::LocateHandle,
                      2,
                      device_error,
                      locate_failed,
                      {Service::LocateHandle, Service::AllocatePool, Service::LocateHandle, Service::FreePool}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PciShutdown, HandleBufferIsLoaderDataOfTheProbedSize)
{
    fw.add_pci_device(1, 0, 0, ethernet, 0x0007);
    fw.add_pci_device(1, 1, 0, ethernet, 0x0007);
    fw.add_pci_device(1, 2, 0, ethernet, 0x0007);
    std::optional<fake::PoolInfo> block;
    // Looked at while the second lookup is served: the buffer exists then.
    fw.on_call(Service::LocateHandle, 2, [&] {
        const auto blocks = fw.pool_list();
        ASSERT_EQ(blocks.size(), 1u);
        block = blocks[0].second;
    });
    disable_pci_bus_mastering();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size, 3 * sizeof(EFI_HANDLE));
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(disconnected(fw).size(), 3u);
}

} // namespace
