// Leaving boot services: the runtime-map buffer, the final map recorded and
// installed for the kernel, the one retry on a stale key, and the callback
// that writes the map's place and shape into the new tree.
#include <cstring>
#include <functional>
#include <vector>

#include "whole_boot.h"

namespace {

using fake::Service;
using namespace boot_test;

// Rows print as their names in test listings.
template <class Row> auto operator<<(std::ostream &os, const Row &row) -> decltype(row.name, os)
{
    // The comma expression gives the return type std::ostream & and removes this overload for
    // types with no name member.
    return os << row.name;
}

constexpr uint32_t record_header = 24; // the descriptors start here
// Room the final record is expected to keep beyond its probe. The row map_outgrew_record adds one
// descriptor more than this, 33, to overrun it.
constexpr uint32_t spare_descriptors = 32;

// ---- the runtime-map buffer --------------------------------------------------

using RuntimeBuffer = StubTest;

class ProbeAnswer : public StubTest, public ::testing::WithParamInterface<EFI_STATUS> {};

TEST_P(ProbeAnswer, OtherThanTooSmallIsALoadError)
{
    // The first GetMemoryMap call is the size probe, made with no buffer yet. EFI_BUFFER_TOO_SMALL
    // is the one answer that carries a size, so even EFI_SUCCESS has to end as a load error.
    fw.fail_nth(Service::GetMemoryMap, 1, GetParam());
    uint8_t *buffer = nullptr;
    uint32_t desc_size = 0, desc_ver = 0, capacity = 0;
    EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &desc_size, &desc_ver, &capacity), EFI_LOAD_ERROR);
    // The refusal comes before any allocation, and the caller's pointer stays null, so there is
    // nothing to free.
    EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
    EXPECT_EQ(buffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProbeAnswer,
                         ::testing::Values(EFI_SUCCESS, EFI_INVALID_PARAMETER, device_error));

// The parameter is the descriptor size the firmware reports. It may be larger than the 40-byte
// EFI_MEMORY_DESCRIPTOR, so sizes must come from the reported value and not from sizeof.
class RuntimeBufferStride : public StubTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P(RuntimeBufferStride, IsExactlyTheMapAtItsProbe)
{
    fw.set_descriptor_size(GetParam());
    // Worked out before the call, so that it describes the map the probe sees. Ten descriptors at
    // a stride of 48 would give 480 bytes.
    const size_t probe_bytes = fw.memory_map().size() * GetParam();
    uint8_t *buffer = nullptr;
    uint32_t desc_size = 0, desc_ver = 0, capacity = 0;
    ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &desc_size, &desc_ver, &capacity), EFI_SUCCESS);
    const std::optional<fake::PoolInfo> block = fw.pool_block(buffer);
    ASSERT_TRUE(block.has_value());
    // No spare room is added here, unlike in the final map's record. The last test of this file
    // depends on that to make the buffer too small.
    EXPECT_EQ(block->size, probe_bytes);
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(capacity, probe_bytes);
    EXPECT_EQ(desc_size, GetParam());
    EXPECT_EQ(desc_ver, 1u);
    // After a success the buffer belongs to the caller.
    system_table->BootServices->FreePool(buffer);
}

INSTANTIATE_TEST_SUITE_P(Strides, RuntimeBufferStride, ::testing::Values(UINTN(48), UINTN(40)));

TEST_F(RuntimeBuffer, PoolFailureIsPassedUp)
{
    // The probe goes through here, so the pool's own status must come back unchanged instead of
    // the EFI_LOAD_ERROR used for a bad probe.
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    uint8_t *buffer = nullptr;
    uint32_t desc_size = 0, desc_ver = 0, capacity = 0;
    EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &desc_size, &desc_ver, &capacity), EFI_OUT_OF_RESOURCES);
}

// ---- exit_boot_services_with_map -------------------------------------------------

// A callback that records what it was given and answers from a list.
struct Callback {
    std::vector<EFI_STATUS> answers;                  // by run; success after the list
    std::function<void(memory_map_record *, unsigned)> act; // run, 1 = first
    std::vector<memory_map_record *> records;
    // The keys are copied run by run because the retry reuses the same record and overwrites its
    // map_key.
    std::vector<uint32_t> keys;

    // Static, so that it can be passed as a plain function pointer. The context has to be the
    // Callback itself.
    static EFI_STATUS run(memory_map_record *map, void *context)
    {
        Callback *c = static_cast<Callback *>(context);
        c->records.push_back(map);
        c->keys.push_back(map->map_key);
        // Counted after the push, so the first run is 1 and reads answers[0]. With two answers
        // listed, run 2 returns answers[1] and a run 3 would return EFI_SUCCESS.
        const unsigned n = unsigned(c->records.size());
        // Runs after the key has been saved, so a change made to the record here doesn't alter
        // what the test has noted.
        if (c->act)
            c->act(map, n);
        return n <= c->answers.size() ? c->answers[n - 1] : EFI_SUCCESS;
    }
};

EFI_STATUS exit_with(fake::FakeFirmware &fw, Callback &callback)
{
    return exit_boot_services_with_map(fw.image_handle(), &callback, Callback::run);
}

// One scripted exit and what must come of it. The two counts are separate because a callback that
// fails on the retry gives two runs but a single ExitBootServices call.
struct ExitRow {
    const char *name;
    std::function<void(fake::FakeFirmware &, Callback &)> setup;
    EFI_STATUS status;
    unsigned exits;     // ExitBootServices calls
    unsigned callbacks; // callback runs
};

class ExitAttempt : public StubTest, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(ExitAttempt, RetriesOnceWithoutAllocating)
{
    const ExitRow &row = GetParam();
    Callback callback;
    // Faults and hooks are set by call number, so they have to be in place before the stub makes
    // its first call.
    row.setup(fw, callback);

    EXPECT_EQ(exit_with(fw, callback), row.status) << fw.log_text();
    EXPECT_EQ(fw.boot_services_exited(), row.status == EFI_SUCCESS);
    EXPECT_EQ(fw.calls(Service::ExitBootServices), row.exits);
    // An ASSERT, because records[0] is read next. The rows all expect at least one run.
    ASSERT_EQ(callback.records.size(), row.callbacks);

    // One record for every run, installed before the exit and left there,
    // whatever the exit answered.
    memory_map_record *record = callback.records[0];
    for (memory_map_record *r : callback.records)
        EXPECT_EQ(r, record);
    EXPECT_EQ(fw.config_table(boot_memory_map_table), record);
    // A second allocation could change the memory map and make the new key stale as well, so the
    // retry has to work in the block it already has.
    EXPECT_EQ(fw.calls(Service::AllocatePool), 1u) << fw.log_text();
    const FinalMap map = final_map_at(record);
    const std::optional<fake::PoolInfo> block = fw.pool_block(record);
    ASSERT_TRUE(block.has_value());
    // Memory of this type is left alone by the operating system until it decides to reclaim it, so
    // the record outlives boot services.
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(block->size, record_header + map.capacity);

    // From the first exit on, only the map and the exit are asked for.
    const size_t first_exit = fw.find_call(Service::ExitBootServices, 1);
    // The rows all reach ExitBootServices at least once, so first_exit is a real place in the log.
    for (Service s : fw.services_since(first_exit))
        EXPECT_TRUE(s == Service::GetMemoryMap || s == Service::ExitBootServices) << fw.log_text(first_exit);

    // Checked on success only: after a failure the record may still describe an older map, as when
    // the retry's read doesn't fit.
    if (row.status == EFI_SUCCESS) {
        // The record describes the map the exit was granted with.
        EXPECT_EQ(map.map_key, fw.map_key());
        EXPECT_EQ(map.map_size, fw.memory_map().size() * map.desc_size);
        // The last run must have seen the granted key; otherwise what the callback wrote would
        // describe a map that was refused.
        EXPECT_EQ(callback.keys.back(), fw.map_key());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitAttempt,
    ::testing::Values(
        ExitRow{"granted", [](fake::FakeFirmware &, Callback &) {}, EFI_SUCCESS, 1, 1},
        // The first run leaves map_size at one descriptor: the retry must
        // read into the record's whole capacity again.
        ExitRow{"refused_once",
                [](fake::FakeFirmware &fw, Callback &c) {
                    // EFI_INVALID_PARAMETER is how ExitBootServices reports a stale key, and it is
                    // the status that leads to a retry.
                    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                    c.act = [](memory_map_record *map, unsigned run) {
                        // Only the first run shrinks the size. If the retry offered map_size
                        // instead of the capacity, the read would have room for one descriptor and
                        // fail with EFI_BUFFER_TOO_SMALL.
                        if (run == 1)
                            map->map_size = map->desc_size;
                    };
                },
                EFI_SUCCESS, 2, 2},
        ExitRow{"key_gone_stale",
                [](fake::FakeFirmware &fw, Callback &) {
                    // No status is injected here. The map grows after the callback has run, so the
                    // key the stub passes is already out of date when the exit checks it. Three
                    // more descriptors fit in the spare 32.
                    fw.on_call(Service::ExitBootServices, 1, [&fw] { fw.grow_memory_map(3); });
                },
                EFI_SUCCESS, 2, 2},
        ExitRow{"refused_twice",
                [](fake::FakeFirmware &fw, Callback &) {
                    // The second refusal is final: its status is returned and there is no third
                    // exit.
                    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                    fw.fail_nth(Service::ExitBootServices, 2, EFI_INVALID_PARAMETER);
                },
                EFI_INVALID_PARAMETER, 2, 2},
        ExitRow{"map_outgrew_record",
                [](fake::FakeFirmware &fw, Callback &) {
                    // If the probe saw n descriptors, the record holds n + 32, and the map now
                    // needs at least n + 33. The retry's read fails, so neither the callback nor
                    // the exit runs a second time.
                    fw.on_call(Service::ExitBootServices, 1, [&fw] { fw.grow_memory_map(spare_descriptors + 1); });
                },
                EFI_BUFFER_TOO_SMALL, 1, 1},
        ExitRow{"other_failure",
                [](fake::FakeFirmware &fw, Callback &) {
                    // A status other than EFI_INVALID_PARAMETER is passed up without a retry.
                    fw.fail_nth(Service::ExitBootServices, 1, device_error);
                },
                device_error, 1, 1},
        ExitRow{"retry_read_fails",
                [](fake::FakeFirmware &fw, Callback &) {
                    // Both faults are needed, since the third GetMemoryMap call happens only after
                    // a refused exit.
                    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                    fw.fail_nth(Service::GetMemoryMap, 3, device_error); // probe, read, retry
                },
                device_error, 1, 1},
        ExitRow{"retry_callback_fails",
                [](fake::FakeFirmware &fw, Callback &c) {
                    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                    // The first run passes and the second refuses, so the second exit isn't
                    // attempted: one exit, two runs.
                    c.answers = {EFI_SUCCESS, EFI_LOAD_ERROR};
                },
                EFI_LOAD_ERROR, 1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

using ExitBoot = StubTest;

// The final map's record was sized from a probe: capacity is that probe's
// size plus room for 32 descriptors, and the pool block 24 bytes more.
TEST_F(ExitBoot, RecordHasRoomFor32MoreDescriptors)
{
    // Measured before the call, as the stub's probe will find it. Ten descriptors of 48 bytes
    // would give 480, a capacity of 480 + 32 * 48 = 2016, and a pool block of 2040.
    const size_t probe_bytes = fw.memory_map().size() * fw.descriptor_size();
    Callback callback;
    ASSERT_EQ(exit_with(fw, callback), EFI_SUCCESS);
    const FinalMap map = final_map_at(callback.records[0]);
    EXPECT_EQ(map.capacity, probe_bytes + spare_descriptors * fw.descriptor_size());
    EXPECT_EQ(map.desc_size, fw.descriptor_size());
    EXPECT_EQ(map.desc_ver, 1u);
}

// The nth call of one service is made to answer with injected. The status handed back is listed
// separately because a probe that succeeds turns into EFI_LOAD_ERROR, while the other rows pass
// theirs through.
struct FetchRow {
    const char *name;
    Service service;
    unsigned n;
    EFI_STATUS injected, returned;
};

class FetchFailure : public StubTest, public ::testing::WithParamInterface<FetchRow> {};

TEST_P(FetchFailure, EndsBeforeTheCallbackWithNothingHeld)
{
    const FetchRow &row = GetParam();
    fw.fail_nth(row.service, row.n, row.injected);
    Callback callback;
    EXPECT_EQ(exit_with(fw, callback), row.returned);
    EXPECT_TRUE(callback.records.empty());
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
    EXPECT_EQ(fw.config_table(boot_memory_map_table), nullptr);
    // By the time the install or the map read fails, the record's block has been allocated, so the
    // error path has to give it back. The count of 0 also relies on the fixture holding no pool
    // blocks of its own.
    EXPECT_EQ(fw.pool_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FetchFailure,
    ::testing::Values(FetchRow{"probe_succeeds", Service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
                      FetchRow{"pool", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
                      FetchRow{"install", Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
                               EFI_OUT_OF_RESOURCES},
                      FetchRow{"read", Service::GetMemoryMap, 2, device_error, device_error}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExitBoot, CallbackFailureRemovesTheRecord)
{
    Callback callback;
    // The first run fails, before any exit was tried, so the record can still be uninstalled and
    // freed. In the row retry_callback_fails it stays installed, because after an exit attempt
    // only the map and the exit may be asked for.
    callback.answers = {EFI_LOAD_ERROR};
    EXPECT_EQ(exit_with(fw, callback), EFI_LOAD_ERROR);
    EXPECT_EQ(callback.records.size(), 1u);
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
    EXPECT_EQ(fw.config_table(boot_memory_map_table), nullptr);
    EXPECT_EQ(fw.pool_blocks(), 0u);
}

// ---- PCI bus mastering before the map is read ------------------------------------

class PciBeforeExit : public StubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PciBeforeExit, ShutsBusMasteringOffFirstWhenAsked)
{
    // A global option, set for both values of the parameter so that neither case depends on its
    // default.
    opt_disable_pci_dma = GetParam();
    fake::FakePciDevice &bridge = fw.add_pci_device(0, 2, 0, 0x0604, 0x0007);
    fake::FakePciDevice &nic = fw.add_pci_device(1, 0, 0, 0x0200, 0x0007);
    Callback callback;
    ASSERT_EQ(exit_with(fw, callback), EFI_SUCCESS);

    // With the option off, the devices aren't even looked up.
    if (!GetParam()) {
        EXPECT_EQ(fw.calls(Service::LocateHandle), 0u);
        EXPECT_TRUE(fw.device_events().empty());
        EXPECT_EQ(bridge.config16(0x04), 0x0007);
        return;
    }
    const size_t locate = fw.find_call(Service::LocateHandle, 1);
    // find_call answers size_t(-1) when there was no such call.
    ASSERT_NE(locate, size_t(-1));
    // Disconnecting a driver can allocate or free memory, so it has to be over before the map is
    // first read.
    EXPECT_LT(locate, fw.find_call(Service::GetMemoryMap, 1)) << fw.log_text();
    ASSERT_EQ(fw.device_events().size(), 2u);
    EXPECT_EQ(fw.device_events()[0].kind, fake::DeviceEvent::Disconnect);
    EXPECT_EQ(fw.device_events()[0].handle, nic.handle());
    // This single write has to be the bridge's, because the nic still reads 0x0007 below. From
    // 0x0007 to 0x0003 only the 0x0004 bit is cleared, and the two lower bits are kept.
    EXPECT_EQ(fw.device_events()[1].kind, fake::DeviceEvent::ConfigWrite);
    EXPECT_EQ(bridge.config16(0x04), 0x0003);
    EXPECT_EQ(nic.config16(0x04), 0x0007);
}

INSTANTIATE_TEST_SUITE_P(Flag, PciBeforeExit, ::testing::Bool());

// ---- on_final_memory_map -------------------------------------------------------

constexpr uint32_t stride = 48;

// A final-map record in test memory: three descriptors, the middle one runtime.
std::vector<uint8_t> record_of_three()
{
    // 24 + 3 * 48 = 168 bytes. The header's five words fill only 20, so the four bytes before the
    // first descriptor stay zero.
    std::vector<uint8_t> record(record_header + 3 * stride, 0);
    // The used size and the capacity are both 144, so this record has no spare room.
    const uint32_t header[5] = {3 * stride, stride, 1, 77, 3 * stride};
    std::memcpy(record.data(), header, sizeof header);
    EFI_MEMORY_DESCRIPTOR d[3] = {};
    // The sizes are in 4 KiB pages, so 0x100 makes a region of 1 MiB.
    d[0] = {EfiConventionalMemory, 0x40000000, 0, 0x100, EFI_MEMORY_WB};
    d[1] = {EfiRuntimeServicesData, 0x47D00000, 0, 0x100, EFI_MEMORY_WB | runtime_attribute};
    d[2] = {EfiBootServicesCode, 0x47F00000, 0, 0x100, EFI_MEMORY_WB};
    // Descriptors land at 24, 72 and 120, and the last 8 bytes of each 48-byte slot stay zero.
    // Code that stepped by the 40-byte struct would read the second one from 64, inside that
    // padding.
    for (int i = 0; i < 3; i++)
        std::memcpy(&record[record_header + i * stride], &d[i], sizeof d[i]);
    return record;
}

// The placeholders as the hand-over creates them, widths changeable.
std::vector<uint8_t> placeholder_tree(bool chosen, size_t start = 8, size_t size = 4, size_t desc_size = 4,
                                      size_t desc_ver = 4)
{
    // The defaults are the widths the callback accepts: 8 bytes for the address and 4 for the
    // other three. The 0xFF filling makes a value that was not written stand out.
    Tree t;
    t.node("/memory@40000000").prop("/memory@40000000", "device_type", std::string("memory"));
    if (chosen) {
        t.node("/chosen")
            .prop("/chosen", "bootargs", std::string("console=ttyAMA0"))
            .prop("/chosen", "vexal,uefi-mmap-start", std::vector<uint8_t>(start, 0xFF))
            .prop("/chosen", "vexal,uefi-mmap-size", std::vector<uint8_t>(size, 0xFF))
            .prop("/chosen", "vexal,uefi-mmap-desc-size", std::vector<uint8_t>(desc_size, 0xFF))
            .prop("/chosen", "vexal,uefi-mmap-desc-ver", std::vector<uint8_t>(desc_ver, 0xFF));
    }
    return t.bytes();
}

using FinalMapCallback = StubTest;

TEST_F(FinalMapCallback, WritesTheMapsPlaceAndShapeInPlace)
{
    std::vector<uint8_t> record = record_of_three();
    std::vector<uint8_t> tree = placeholder_tree(true);
    std::vector<uint8_t> runtime(3 * stride, 0xCC);
    // final_map and runtime_count start as null and 0 for the callback to fill in. The last member
    // limits the runtime copy to 144 bytes.
    exit_boot_context ctx{nullptr, runtime.data(), 0, tree.data(), uint32_t(runtime.size())};
    ASSERT_EQ(on_final_memory_map(reinterpret_cast<memory_map_record *>(record.data()), &ctx), EFI_SUCCESS);

    EXPECT_EQ(ctx.final_map, reinterpret_cast<memory_map_record *>(record.data()));
    // Of the three descriptors only the middle one has the runtime attribute.
    EXPECT_EQ(ctx.runtime_count, 1u);
    // The whole tree is what the placeholders were with exactly the four
    // values written: nothing moved, nothing else changed.
    std::vector<uint8_t> expected = placeholder_tree(true);
    const int chosen = fdt_path_offset(expected.data(), "/chosen");
    // The tree gets the address of the first descriptor, 24 bytes into the record, and not that of
    // the record. Like all device tree numbers it is stored big-endian.
    const uint64_t descriptors = reinterpret_cast<uintptr_t>(record.data()) + record_header;
    const std::vector<uint8_t> values[4] = {be64(descriptors), be32(3 * stride), be32(stride), be32(1)};
    const char *names[4] = {"vexal,uefi-mmap-start", "vexal,uefi-mmap-size", "vexal,uefi-mmap-desc-size",
                            "vexal,uefi-mmap-desc-ver"};
    // fdt_setprop_inplace refuses a value whose length differs from the property's, so a 0 here
    // also confirms the widths of the placeholders.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(fdt_setprop_inplace(expected.data(), chosen, names[i], values[i].data(), int(values[i].size())), 0);
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(property(tree, "/chosen", "vexal,uefi-mmap-start"), be64(descriptors));
}

struct TreeRow {
    const char *name;
    std::vector<uint8_t> tree;
};

class FinalMapTree : public StubTest, public ::testing::WithParamInterface<TreeRow> {};

TEST_P(FinalMapTree, WithoutAPlaceholderOfItsWidthIsALoadError)
{
    std::vector<uint8_t> record = record_of_three();
    // Copied because the callback writes into the tree, while the parameter is const and shared.
    std::vector<uint8_t> tree = GetParam().tree;
    std::vector<uint8_t> runtime(3 * stride, 0xCC);
    exit_boot_context ctx{nullptr, runtime.data(), 0, tree.data(), uint32_t(runtime.size())};
    EXPECT_EQ(on_final_memory_map(reinterpret_cast<memory_map_record *>(record.data()), &ctx), EFI_LOAD_ERROR);
    // The error path has to bring the guard depth back to 0 as well.
    EXPECT_EQ(host_guard::depth(), 0);
}

// Apart from no_chosen, each row changes one width from the accepted 8, 4, 4, 4. Placeholders that
// are too wide are refused just like those that are too narrow.
INSTANTIATE_TEST_SUITE_P(Rows, FinalMapTree,
                         ::testing::Values(TreeRow{"no_chosen", placeholder_tree(false)},
                                           TreeRow{"start_of_4", placeholder_tree(true, 4)},
                                           TreeRow{"size_of_8", placeholder_tree(true, 8, 8)},
                                           TreeRow{"desc_size_of_2", placeholder_tree(true, 8, 4, 2)},
                                           TreeRow{"desc_ver_of_8", placeholder_tree(true, 8, 4, 4, 8)}),
                         [](const auto &info) { return std::string(info.param.name); });

// The runtime-map buffer holds the map as it was at its probe. When the
// firmware's runtime regions multiply before the exit, the callback refuses
// (the exit is not attempted) rather than write past the buffer, which the
// sanitizer would see: pool blocks are exactly the size asked for.
TEST_F(ExitBoot, MoreRuntimeRegionsThanTheBufferHeldStopTheExit)
{
    uint8_t *runtime = nullptr;
    uint32_t desc_size = 0, desc_ver = 0, capacity = 0;
    ASSERT_EQ(alloc_runtime_map_buffer(&runtime, &desc_size, &desc_ver, &capacity), EFI_SUCCESS);
    // The number of descriptors the buffer can hold, for example 480 / 48 = 10.
    const uint32_t buffer_descriptors = capacity / desc_size;
    // One-page regions 0x20000 apart don't touch, so they can't count as one. This many would just
    // fill the buffer, so the overflow depends on the fake's map already having a runtime region.
    for (uint32_t i = 0; i < buffer_descriptors; i++)
        fw.add_memory(EfiRuntimeServicesData, 0x50000000 + i * 0x20000, 1, EFI_MEMORY_WB | runtime_attribute);

    std::vector<uint8_t> tree = placeholder_tree(true);
    exit_boot_context ctx{nullptr, runtime, 0, tree.data(), capacity};
    // The record is sized by a fresh probe inside this call, after the regions were added, so it
    // has room for them. Only the older runtime buffer is too small.
    EXPECT_EQ(exit_boot_services_with_map(fw.image_handle(), &ctx, on_final_memory_map), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
    EXPECT_EQ(fw.config_table(boot_memory_map_table), nullptr);
    // Even when it refuses, the callback must not report more descriptors than the buffer can
    // hold.
    EXPECT_LE(ctx.runtime_count * desc_size, capacity);
    system_table->BootServices->FreePool(runtime);
}

} // namespace
