// The initial RAM disk: the Load File 2 route on the vendor media path, the
// "initrd=" files when there is no provider, the record for the kernel, and
// what every failure prints and gives back.
#include <cstring>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::Service;

constexpr uint32_t hard_limit = 0x60000000;
const char loaded_from_path[] = "EFI stub: Loaded initrd from VEXAL_EFI_INITRD_MEDIA_GUID device path\r\n";
const char loaded_from_option[] = "EFI stub: Loaded initrd from command line option\r\n";
const char measured[] = "EFI stub: Measured initrd data into PCR 9\r\n";

std::string failed(const char *status)
{
    return std::string("EFI stub: ERROR: Failed to load initrd: ") + status + "\r\n";
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

const uint8_t *at(uint32_t address)
{
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

class Initrd : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        cached_device_path_from_text = nullptr;
    }

    // The stub's image, on the volume (when there is one) with these options.
    void options(const std::u16string &text, bool with_volume = true)
    {
        image_ = std::make_unique<fake::LoadedImage>(text);
        if (with_volume)
            image_->protocol.DeviceHandle = volume().handle();
        fw.install_loaded_image(*image_);
    }

    fake::FakeVolume &volume()
    {
        if (volume_ == nullptr)
            volume_ = &fw.add_volume();
        return *volume_;
    }

    EFI_STATUS load(uint32_t limit = hard_limit)
    {
        if (image_ == nullptr)
            options(u"");
        return load_initrd(&image_->protocol, 0xFFFFFFFF, limit, &record_);
    }

    // The record under the initial RAM disk's GUID; its pages may stay.
    const initrd_record *published()
    {
        auto *r = static_cast<const initrd_record *>(fw.config_table(fake::guid::initrd_media));
        if (r != nullptr)
            fw.may_stay(at(r->base));
        return r;
    }

    std::unique_ptr<fake::LoadedImage> image_;
    fake::FakeVolume *volume_ = nullptr;
    initrd_record *record_ = nullptr;
};

TEST(InitrdMediaPath, IsTheVendorNodeAndTheEndNode)
{
    const fake::DevicePath expected = {0x04, 0x03, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                       0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(fake::initrd_device_path(), expected);
    EXPECT_EQ(fake::DevicePath(initrd_media_device_path, initrd_media_device_path + 24), expected);
}

TEST_F(Initrd, LoadFile2DeliversThePublishedBytes)
{
    const std::vector<uint8_t> data = pattern(10000, 3);
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, data);

    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, record_);
    EXPECT_EQ(r->size, data.size());
    EXPECT_EQ(std::memcmp(at(r->base), data.data(), data.size()), 0);
    ASSERT_TRUE(fw.pool_block(r).has_value());
    EXPECT_EQ(fw.pool_block(r)->size, 8u);
    EXPECT_EQ(fw.pool_block(r)->type, EfiLoaderData);
    const auto pages = fw.page_ranges();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].base, r->base);
    EXPECT_EQ(pages[0].pages, 3u);
    EXPECT_EQ(pages[0].type, EfiLoaderData);

    // Probe without a buffer, then the load into the pages; both on the
    // part of the path the provider's handle does not cover.
    ASSERT_EQ(lf.calls.size(), 2u);
    const fake::DevicePath end = fake::dp_end();
    EXPECT_EQ(lf.calls[0].remaining, end);
    EXPECT_EQ(lf.calls[0].boot_policy, 0);
    EXPECT_EQ(lf.calls[0].size_in, 0u);
    EXPECT_EQ(lf.calls[0].buffer, nullptr);
    EXPECT_EQ(lf.calls[1].remaining, end);
    EXPECT_EQ(lf.calls[1].boot_policy, 0);
    EXPECT_EQ(lf.calls[1].size_in, data.size());
    EXPECT_EQ(lf.calls[1].buffer, at(r->base));
    // No TPM: published, nothing measured, no measurement message.
    EXPECT_EQ(fw.console_text(), loaded_from_path);
}

TEST_F(Initrd, StaysBelowTheHardLimit)
{
    fake::add_load_file2(fw, pattern(0x3000, 1));
    ASSERT_EQ(load(0x44000000), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_LE(uint64_t(r->base) + 0x3000, 0x44000000u);
}

TEST_F(Initrd, MeasuredIntoPcr9WithTcg2)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    const std::vector<uint8_t> data = pattern(5000, 9);
    fake::add_load_file2(fw, data);

    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(tpm.measurements.size(), 1u);
    EXPECT_EQ(tpm.measurements[0].data_address, r->base);
    EXPECT_EQ(tpm.measurements[0].data_length, data.size());
    EXPECT_EQ(tpm.measurements[0].data, data);
    const std::vector<uint8_t> &event = tpm.measurements[0].event;
    ASSERT_EQ(event.size(), 26u + 13);
    EXPECT_EQ(event[10], 9); // PCRIndex
    EXPECT_EQ(std::string(event.begin() + 26, event.end()), std::string("Vexal initrd", 13));
    EXPECT_EQ(fw.console_text(), std::string(loaded_from_path) + measured);
}

TEST_F(Initrd, FailedMeasurementOnlyDropsItsMessage)
{
    fw.add_tcg2();
    fw.fail_nth(Service::HashLogExtendEvent, 1, 0x80000007);
    fake::add_load_file2(fw, pattern(100, 0));
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(fw.console_text(), std::string(loaded_from_path) +
                                     "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
}

TEST_F(Initrd, ZeroByteLoadPublishesSizeZeroUnmeasured)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(4096, 0));
    lf.load_bytes = 0;
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 0u);
    EXPECT_TRUE(tpm.measurements.empty());
    EXPECT_EQ(fw.console_text(), loaded_from_path);
}

TEST_F(Initrd, ShortLoadPublishesWhatCame)
{
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(8192, 5));
    lf.load_bytes = 3000;
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 3000u);
}

// A short load followed by a failed record: every page that was allocated
// goes back, not only those the delivered bytes cover.
TEST_F(Initrd, ShortLoadThenNoRecordReleasesEveryPage)
{
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(8192, 5));
    lf.load_bytes = 3000;
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.pages_in_use(), 0u);
}

TEST_F(Initrd, NoinitrdLoadsNothing)
{
    opt_noinitrd = 1;
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(100, 0));
    options(u"initrd=\\a.img");
    volume().add_file(u"a.img", pattern(10, 0));
    const unsigned before = fw.total_calls();
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.total_calls(), before);
    EXPECT_TRUE(lf.calls.empty());
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Initrd, ProviderWinsOverTheOption)
{
    const std::vector<uint8_t> data = pattern(300, 7);
    fake::add_load_file2(fw, data);
    options(u"initrd=\\a.img");
    volume().add_file(u"a.img", pattern(10, 0));
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, data.size());
    EXPECT_EQ(fw.calls(Service::FileOpen), 0u);
    EXPECT_EQ(fw.calls(Service::OpenVolume), 0u);
}

// A probe that does not answer EFI_BUFFER_TOO_SMALL ends the load; the
// files are not tried.
class InitrdProbe : public Initrd, public ::testing::WithParamInterface<EFI_STATUS> {};

TEST_P(InitrdProbe, OtherAnswerIsALoadError)
{
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(100, 0));
    lf.probe_status = GetParam();
    options(u"initrd=\\a.img");
    volume().add_file(u"a.img", pattern(10, 0));
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(lf.calls.size(), 1u);
    EXPECT_EQ(fw.calls(Service::FileOpen), 0u);
    EXPECT_EQ(fw.calls(Service::AllocatePages), 0u);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), failed("0x80000001"));
}

INSTANTIATE_TEST_SUITE_P(Answers, InitrdProbe, ::testing::Values(EFI_SUCCESS, 0x80000007u, EFI_NOT_FOUND));

// A failed load gives back the pages that were allocated for the probed
// size, whatever size the firmware left behind.
struct failed_load {
    const char *name;
    EFI_STATUS status;
    UINTN grown_to; // the data grew to this size between probe and load; 0: it did not
};

const failed_load failed_loads[] = {
    {"DeviceError", 0x80000007, 0},
    // The load answers EFI_BUFFER_TOO_SMALL with the new, larger size.
    {"GrewSinceTheProbe", EFI_BUFFER_TOO_SMALL, 20000},
};

void PrintTo(const failed_load &c, std::ostream *os)
{
    *os << c.name;
}

class InitrdFailedLoad : public Initrd, public ::testing::WithParamInterface<failed_load> {};

TEST_P(InitrdFailedLoad, ReleasesThePages)
{
    const failed_load &c = GetParam();
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, pattern(9000, 0));
    lf.load_status = c.status;
    if (c.grown_to != 0)
        fw.on_call(Service::LoadFile, 2, [&] { lf.probe_size = c.grown_to; });
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    ASSERT_EQ(lf.calls.size(), 2u);
    EXPECT_EQ(lf.calls[1].status, c.status);
    EXPECT_EQ(lf.calls[1].size_out, c.grown_to != 0 ? c.grown_to : 9000u);
    EXPECT_EQ(fw.calls(Service::FreePages), 1u);
    EXPECT_EQ(fw.pages_in_use(), 0u);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), failed("0x80000001"));
}

INSTANTIATE_TEST_SUITE_P(Answers, InitrdFailedLoad, ::testing::ValuesIn(failed_loads),
                         [](const auto &info) { return std::string(info.param.name); });

// Failures of route 1, of the "initrd=" route and of the publication that
// end the load with their own status; the fixture checks that nothing stays
// allocated.
struct route_failure {
    const char *name;
    bool provider; // a Load File 2 provider; else only the "initrd=" file
    Service service;
    unsigned nth;
    EFI_STATUS status;
    const char *printed_status;
    // The failure is armed once the initial RAM disk is loaded (at the
    // first text printed), so that the file loader's own calls pass.
    bool after_loading = false;
};

const route_failure route_failures[] = {
    {"LocateDevicePath", true, Service::LocateDevicePath, 1, 0x80000007, "0x80000007"},
    {"HandleProtocol", true, Service::HandleProtocol, 1, 0x80000007, "0x80000007"},
    {"AllocatePages", true, Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, "0x80000009"},
    {"RecordAllocation", true, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, "0x80000009"},
    {"Installation", true, Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, "0x80000009"},
    // The file's block is allocated below the hard limit only: when that
    // fails, nothing is tried above it.
    {"FileBelowTheHardLimit", false, Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, "0x80000009"},
    // The file's block goes back with the record.
    {"FileRecordAllocation", false, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, "0x80000009", true},
    {"FileInstallation", false, Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, "0x80000009", true},
};

void PrintTo(const route_failure &c, std::ostream *os)
{
    *os << c.name;
}

class InitrdFailure : public Initrd, public ::testing::WithParamInterface<route_failure> {};

TEST_P(InitrdFailure, ReportedWithItsStatus)
{
    const route_failure &c = GetParam();
    if (c.provider)
        fake::add_load_file2(fw, pattern(5000, 0));
    options(u"initrd=\\a.img");
    volume().add_file(u"a.img", pattern(10, 0));
    if (c.after_loading)
        fw.on_call(Service::OutputString, 1, [&] { fw.fail_nth(c.service, c.nth, c.status); });
    else
        fw.fail_nth(c.service, c.nth, c.status);
    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(record_, nullptr);
    EXPECT_EQ(fw.calls(Service::FileOpen), c.provider ? 0u : 1u);
    EXPECT_EQ(fw.pages_in_use(), 0u);
    const std::string out = fw.console_text();
    EXPECT_EQ(out.substr(out.size() - failed(c.printed_status).size()), failed(c.printed_status)) << out;
}

INSTANTIATE_TEST_SUITE_P(Steps, InitrdFailure, ::testing::ValuesIn(route_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// EFI_NOT_FOUND from a route-1 step that can find nothing turns to the files.
struct diversion {
    const char *name;
    Service service; // fails with EFI_NOT_FOUND; none: no provider at all
    bool provider;
};

const diversion diversions[] = {
    {"NoProvider", Service::Count, false},
    {"HandleProtocolNotFound", Service::HandleProtocol, true},
    {"PagesNotFound", Service::AllocatePages, true},
};

void PrintTo(const diversion &c, std::ostream *os)
{
    *os << c.name;
}

class InitrdDiversion : public Initrd, public ::testing::WithParamInterface<diversion> {};

TEST_P(InitrdDiversion, LoadsTheOptionsFile)
{
    const diversion &c = GetParam();
    if (c.provider)
        fake::add_load_file2(fw, pattern(5000, 0));
    if (c.service != Service::Count)
        fw.fail_nth(c.service, 1, EFI_NOT_FOUND);
    const std::vector<uint8_t> file = pattern(700, 4);
    options(u"initrd=\\boot\\a.img");
    volume().add_file(u"boot\\a.img", file);
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, file.size());
    EXPECT_EQ(std::memcmp(at(r->base), file.data(), file.size()), 0);
    EXPECT_EQ(fw.console_text(), loaded_from_option);
}

INSTANTIATE_TEST_SUITE_P(Steps, InitrdDiversion, ::testing::ValuesIn(diversions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Initrd, ProviderOnAnotherVendorPathIsNotUsed)
{
    const EFI_GUID other = fake::guid_from_text("5568e427-68fc-4f3d-ac74-ca555231cc69");
    fake::FakeLoadFile2 &lf =
        fake::add_load_file2(fw, pattern(100, 0), fake::device_path({fake::dp_vendor(4, 3, other)}));
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_TRUE(lf.calls.empty());
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Initrd, TwoFilesMakeOneRecord)
{
    const std::vector<uint8_t> a = pattern(5000, 1), b = pattern(3000, 2);
    options(u"initrd=\\a.img initrd=\\b.img");
    volume().add_file(u"a.img", a);
    volume().add_file(u"b.img", b);
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_record *r = published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, a.size() + b.size());
    EXPECT_EQ(std::memcmp(at(r->base), a.data(), a.size()), 0);
    EXPECT_EQ(std::memcmp(at(r->base) + a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(fw.console_text(), loaded_from_option);
}

TEST_F(Initrd, NeitherProviderNorOptionPublishesNothing)
{
    options(u"console=ttyAMA0");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Initrd, WithoutImageNoFileRoute)
{
    EXPECT_EQ(load_initrd(nullptr, 0xFFFFFFFF, hard_limit, nullptr), EFI_SUCCESS);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Initrd, MissingFileFailsWithTheOpenStatus)
{
    options(u"initrd=none.img");
    volume();
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: none.img\r\n" + failed("0x8000000e"));
}

TEST_F(Initrd, OwnDeviceWithoutFileSystemIsPassedOver)
{
    options(u"initrd=\\a.img", false);
    image_->protocol.DeviceHandle = fw.new_handle();
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

TEST_F(Initrd, NoRecordPointerWanted)
{
    fake::add_load_file2(fw, pattern(100, 0));
    options(u"");
    EXPECT_EQ(load_initrd(&image_->protocol, 0xFFFFFFFF, hard_limit, nullptr), EFI_SUCCESS);
    EXPECT_NE(published(), nullptr);
}

} // namespace
