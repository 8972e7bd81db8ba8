// Loading the files that the load options name after a prefix into one
// block of pages: the search through the raw options, the volume each name
// reaches, the block's growth, and what every failure reports and releases.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "page_spy.h"
#include "stub_test.h"

namespace {

using fake::Service;

// Start value of both outputs. A failed load must leave it in place, which tells "not written"
// apart from the zeros that a load with nothing to load writes.
constexpr uint32_t untouched = 0xDEADBEEF;
// EFI_DEVICE_ERROR, which the stub itself never returns.
constexpr EFI_STATUS device_error = EFI_ERROR_BIT | 7;
// Injected as a file's open status; the load is expected to hand back this same value and not a
// general load error.
constexpr EFI_STATUS access_denied = EFI_ERROR_BIT | 15;

// Bytes that show a misplaced or missing part of a file.
std::vector<uint8_t> content(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // i * 13 repeats every 256 bytes, so by itself each page would look the same. The i >> 9 term
    // adds one per 512 bytes: byte 4096 is seed + 8, not seed, so data that lands a page too early
    // or too late is noticed.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13 + (i >> 9));
    return v;
}

// Takes the left side by value, so joining leaves the shared file constants unchanged. Expected
// blocks can then be written in load order, as in file_a + file_x.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The units as they lie in memory, without a terminating NUL: u"initrd=a" gives 16 bytes. The
// loader has to find the end from the size alone.
std::vector<uint8_t> bytes_of(const std::u16string &units)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(units.data());
    return std::vector<uint8_t>(p, p + units.size() * 2);
}

// The sizes are chosen around the 4096-byte page: a and x together are 4000 bytes and stay in one
// page, while a and b are 6000 bytes and need two. Different seeds make swapped files show up.
const std::vector<uint8_t> file_a = content(1000, 0x11);
const std::vector<uint8_t> file_x = content(3000, 0x22);
const std::vector<uint8_t> file_b = content(5000, 0x33);

// Base of the suites here. A test adds files, volumes or a converter, calls load, and then checks
// the outputs with expect_block or expect_nothing_written. The loaded image sits on the volume
// own, so that is where names go that no other volume takes.
class FileLoad : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        // The loader keeps the converter it found in this global, which outlives a test. A pointer
        // left from an earlier test would belong to that test's fake and would also upset the
        // counts of LocateProtocol calls, so it is cleared before and after.
        cached_device_path_from_text = nullptr;
        own = &fw.add_volume();
        own->add_file(u"a", file_a);
        own->add_file(u"x", file_x);
        own->add_file(u"b", file_b);
    }
    void TearDown() override
    {
        // text stays null in tests without a converter, and there is nothing to compare then.
        if (text != nullptr)
            EXPECT_EQ(text->converted(), text->freed()) << "every converted path is freed";
        StubTest::TearDown();
        cached_device_path_from_text = nullptr;
    }

    // Until this is called the firmware offers no converter, and names go straight to the own
    // volume. It must come before load. The member remembers the latest converter for the check in
    // TearDown.
    fake::FakeDevicePathFromText &add_text()
    {
        text = &fw.add_device_path_from_text();
        return *text;
    }
    // With a converter present, a name such as v1:a reaches file a on the volume labelled v1.
    fake::FakeVolume &add_labelled_volume(const std::u16string &label)
    {
        fake::FakeVolume &v = fw.add_volume();
        v.label = label;
        return v;
    }

    // Takes raw bytes so that a test can pass an odd size or half a unit. address and size are not
    // reset here, so they carry over from one load to the next within a test.
    EFI_STATUS load_bytes(std::vector<uint8_t> options, const std::u16string &prefix = u"initrd=",
                          uint32_t soft = 0xFFFFFFFF, uint32_t hard = 0xFFFFFFFF)
    {
        image = std::make_unique<fake::LoadedImage>(std::move(options));
        image->protocol.DeviceHandle = own->handle();
        // The prefix length is given in bytes: the 7 units of initrd= are passed as 14, without a
        // terminator.
        return load_files_from_option(&image->protocol, prefix.data(), uint32_t(prefix.size() * 2), soft, hard,
                                      &address, &size);
    }
    EFI_STATUS load(const std::u16string &options, const std::u16string &prefix = u"initrd=",
                    uint32_t soft = 0xFFFFFFFF, uint32_t hard = 0xFFFFFFFF)
    {
        return load_bytes(bytes_of(options), prefix, soft, hard);
    }

    // The block holds exactly these bytes, in pages of its own that cover
    // them and no more; then it is released.
    void expect_block(const std::vector<uint8_t> &expected)
    {
        // A wrong size stops the helper here, before the bytes are read with it. ASSERT leaves
        // only this helper, not the calling test.
        ASSERT_EQ(size, expected.size());
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
        EXPECT_EQ(std::vector<uint8_t>(p, p + size), expected);
        const std::vector<fake::PageRange> ranges = fw.page_ranges();
        // One range in total also proves that the smaller blocks used while growing are gone.
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].base, address);
        // Rounds up to whole pages: 4000 bytes give 1, 6000 bytes give (6000 + 4095) / 4096 = 2.
        // The sum is made in 64 bits so that it cannot wrap.
        EXPECT_EQ(ranges[0].pages, (uint64_t(size) + 4095) / 4096);
        EXPECT_EQ(ranges[0].type, EfiLoaderData);
        // Releasing the block lets a test load again and still find a single range the next time.
        free_pages_range(size, address);
    }
    // Holds only while no load in the same test has succeeded, since a success overwrites both
    // outputs. The empty page list shows that blocks filled by earlier files were released when a
    // later file failed.
    void expect_nothing_written() const
    {
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(size, untouched);
        EXPECT_TRUE(fw.page_ranges().empty());
    }

    fake::FakeVolume *own = nullptr;
    fake::FakeDevicePathFromText *text = nullptr;
    std::unique_ptr<fake::LoadedImage> image;
    uint32_t address = untouched, size = untouched;
};

// ---- nothing to load ---------------------------------------------------

struct NothingCase {
    const char *name;
    std::vector<uint8_t> options;
};

class NothingToLoad : public FileLoad, public ::testing::WithParamInterface<NothingCase> {};

// Nothing to load is an answer of its own: both outputs become 0, where a failure leaves them
// untouched. The call count of 0 shows that the options are searched before any firmware service
// is used.
TEST_P(NothingToLoad, IsNotReadyWithZeroOutputsAndNoCall)
{
    EXPECT_EQ(load_bytes(GetParam().options), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.total_calls(), 0u) << fw.log_text();
    EXPECT_EQ(fw.console_text(), "");
}

// Cuts by bytes and not by units, so an odd count leaves half a unit at the end.
std::vector<uint8_t> cut(const std::u16string &units, size_t bytes)
{
    std::vector<uint8_t> v = bytes_of(units);
    v.resize(bytes);
    return v;
}

// A prefix must be matched in full, in the same case, and be followed by at least one whole unit.
// NoPrefix therefore ends in initrd without its equals sign, and EndsWithThePrefix stops right
// after it. A prefix followed by a space is different: that is an empty name, which is tried and
// fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToLoad,
    ::testing::Values(NothingCase{"NoOptions", {}}, NothingCase{"OneByte", {'i'}},
                      NothingCase{"NoPrefix", bytes_of(u"root=/dev/vda console=ttyAMA0 initrd")},
                      NothingCase{"EndsWithThePrefix", bytes_of(u"root=x initrd=")},
                      // 15 bytes are 7 units: the prefix, and nothing after it.
                      NothingCase{"OddSizeCutsTheLastUnit", cut(u"initrd=a", 15)},
                      NothingCase{"OtherCase", bytes_of(u"INITRD=a Initrd=a")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileLoad, NullOutputsAreRefusedBeforeAnything)
{
    // The image is set up by hand because load passes both outputs every time.
    image = std::make_unique<fake::LoadedImage>(std::u16string(u"initrd=a"));
    image->protocol.DeviceHandle = own->handle();
    uint32_t value = untouched;
    // 14 is the byte length of the 7 units in the prefix. The options name a file that exists, so
    // only the null pointer can be the reason for the refusal.
    EXPECT_EQ(load_files_from_option(&image->protocol, u"initrd=", 14, ~0u, ~0u, nullptr, &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_option(&image->protocol, u"initrd=", 14, ~0u, ~0u, &value, nullptr),
              EFI_INVALID_PARAMETER);
    // Covers both calls: the output that was valid is not written either.
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(fw.total_calls(), 0u);
}

// ---- what the search finds ---------------------------------------------

struct FoundCase {
    const char *name;
    std::u16string options;
    std::u16string prefix;
    std::vector<uint8_t> expected;
};

class FindsNames : public FileLoad, public ::testing::WithParamInterface<FoundCase> {
protected:
    void SetUp() override
    {
        FileLoad::SetUp();
        own->add_file(u"dir\\b.img", file_b);
        own->add_file(u"t\tu\r", file_x);
        own->add_file(u"e", {});
    }
};

TEST_P(FindsNames, AndLoadsThemInOrder)
{
    // A failed load prints the console text and stops here, as there would be no block to compare.
    const FoundCase &c = GetParam();
    ASSERT_EQ(load(c.options, c.prefix), EFI_SUCCESS) << fw.console_text();
    expect_block(c.expected);
    EXPECT_EQ(fw.console_text(), "");
}

// The prefix counts wherever it stands, also inside a word or between quotes. A space, a line feed
// or a NUL ends a name. The string with the NUL is given its length, 8 + 1 + 8 = 17 units, because
// building it from the pointer alone would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindsNames,
    ::testing::Values(
        FoundCase{"AtTheStart", u"initrd=a", u"initrd=", file_a},
        // The last position the prefix may take leaves exactly one unit.
        FoundCase{"OneUnitAfterThePrefix", u"root=/dev/vda initrd=a", u"initrd=", file_a},
        FoundCase{"SeparatorsSkipped", u"initrd=//dir/b.img", u"initrd=", file_b},
        FoundCase{"BackslashesSkipped", u"initrd=\\\\dir\\b.img", u"initrd=", file_b},
        FoundCase{"InsideAWord", u"noinitrd=x", u"initrd=", file_x},
        FoundCase{"InsideQuotes", u"root=\"a initrd=x b\"", u"initrd=", file_x},
        FoundCase{"TabAndCarriageReturnKept", u"initrd=t\tu\r", u"initrd=", file_x},
        FoundCase{"LineFeedEndsTheName", u"initrd=a\ninitrd=x", u"initrd=", file_a + file_x},
        FoundCase{"NulEndsTheName", std::u16string(u"initrd=a\0initrd=x", 17), u"initrd=", file_a + file_x},
        FoundCase{"TwoFilesInTheirOrder", u"initrd=x initrd=a", u"initrd=", file_x + file_a},
        FoundCase{"SameFileTwice", u"initrd=a initrd=a", u"initrd=", file_a + file_a},
        FoundCase{"EmptyFileAddsNothing", u"initrd=e initrd=a initrd=e", u"initrd=", file_a},
        FoundCase{"OtherPrefix", u"initrd=a dtb=x", u"dtb=", file_x}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty name still goes to the volume choice and to Open: the root
// itself opens, and as a directory it is refused.
TEST_F(FileLoad, EmptyNameOpensTheRootWhichIsRefused)
{
    // The converter is here for its record of the texts it was given, which shows how far the load
    // came.
    add_text();
    EXPECT_EQ(load(u"initrd=a initrd= initrd=b"), EFI_LOAD_ERROR);
    // b is missing from the list: the refused empty name ends the load at once, although a was
    // already in.
    EXPECT_EQ(text->texts(), (std::vector<std::u16string>{u"a", u""}));
    EXPECT_EQ(fw.calls(Service::FileOpen), 2u);
    // The two spaces after the colon stand around the empty name.
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file:  is a directory\r\n");
    expect_nothing_written();
}

// Separators are skipped only while units remain: a name that is nothing
// but separators is empty and opens the root.
TEST_F(FileLoad, SeparatorsAloneGiveAnEmptyName)
{
    // All three units after the prefix are separators and are skipped, up to the end of the
    // options. Since units do follow the prefix, this is an empty name and not the "nothing to
    // load" case.
    EXPECT_EQ(load(u"initrd=/\\/"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls(Service::FileOpen), 1u);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file:  is a directory\r\n");
    expect_nothing_written();
}

TEST_F(FileLoad, TwoEmptyFilesAreNotReady)
{
    own->add_file(u"e1", {});
    own->add_file(u"e2", {});
    // Both files are found and opened, yet with a total of 0 bytes the answer is the same as for
    // options without a prefix: zero outputs and no pages.
    EXPECT_EQ(load(u"initrd=e1 initrd=e2"), EFI_NOT_READY);
    EXPECT_EQ(fw.calls(Service::FileOpen), 2u);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fw.page_ranges().empty());
}

// A name stops after 255 units; the unit after them is where the search
// goes on, so a prefix starting there is found.
TEST_F(FileLoad, LongNameIsCutAndTheSearchGoesOnRightAfterIt)
{
    // The second prefix follows the 255 units directly, with no space between. If the search
    // dropped even one unit after the cut, that prefix would lose its first letter and file_x
    // would be missing from the block.
    const std::u16string first(255, u'n');
    const std::u16string second = u"b" + std::u16string(37, u'c');
    own->add_file(first, file_a);
    own->add_file(second, file_x);
    const std::u16string options = u"initrd=" + first + u"initrd=" + second;
    // The units after the first prefix: 255 of the first name, 8 for the second prefix and the b,
    // and 37 more. That is a run of 300 without a separator, so only the length limit can end the
    // first name.
    ASSERT_EQ(first.size() + 8 + 37, 300u);
    ASSERT_EQ(load(options), EFI_SUCCESS) << fw.console_text();
    expect_block(file_a + file_x);
}

TEST_F(FileLoad, ReadsUntilTheWholeFileIsIn)
{
    // Each Read gives at most 1000 bytes, so the 5000 bytes take five. A sixth call would mean
    // that the loader reads on after it has the whole size.
    own->file(u"b")->read_chunk = 1000;
    ASSERT_EQ(load(u"initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(Service::FileRead), 5u);
    expect_block(file_b);
}

// ---- the block's growth --------------------------------------------------

struct GrowthCase {
    const char *name;
    std::vector<size_t> sizes;
    std::vector<UINTN> allocations; // pages of each new block
};

// Each case gives file sizes and the page counts of the blocks they should lead to. The block has
// to grow when the rounded-up page count of the total rises, not with every file.
class BlockGrowth : public FileLoad, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(BlockGrowth, NewBlockOnlyWhenThePageCountGrows)
{
    const GrowthCase &c = GetParam();
    std::u16string options;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        // The index becomes a single digit, f0, f1 and so on, which limits a case to ten files.
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i));
        const std::vector<uint8_t> data = content(c.sizes[i], uint8_t(0x40 + i));
        own->add_file(name, data);
        // The space ends each name; the one left after the last name has no effect.
        options += u"initrd=" + name + u" ";
        expected = expected + data;
    }
    // Has to be in place before the load so that it sees the first request.
    PageSpy spy(fw);
    ASSERT_EQ(load(options), EFI_SUCCESS);

    std::vector<UINTN> allocations;
    std::vector<page_release> expected_frees;
    for (size_t i = 0; i < spy.requests.size(); i++) {
        allocations.push_back(spy.requests[i].pages);
        // With this type the address passed in is the highest one allowed, not the place wanted.
        EXPECT_EQ(spy.requests[i].type, AllocateMaxAddress);
        EXPECT_EQ(spy.requests[i].memory_type, EfiLoaderData);
    }
    EXPECT_EQ(allocations, c.allocations);
    // Every block but the last is released once its bytes are copied.
    for (size_t i = 0; i + 1 < spy.requests.size(); i++)
        expected_frees.push_back({spy.requests[i].result, spy.requests[i].pages});
    // Compares addresses, page counts and order. It must come before expect_block, which releases
    // the last block as well.
    EXPECT_EQ(spy.releases, expected_frees);
    expect_block(expected);
}

// The edge lies at 4096: 1000 + 3096 fills the first page exactly, 1000 + 3097 is one byte more
// and needs a second block. An empty first file asks for no pages, so that case has a single block
// of 2. ThreeSteps reaches totals of 4096, 8192 and 8193, hence 1, 2 and 3 pages.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockGrowth,
    ::testing::Values(GrowthCase{"SecondFitsTheFirstPage", {1000, 2000}, {1}},
                      GrowthCase{"SecondFillsTheFirstPage", {1000, 3096}, {1}},
                      GrowthCase{"SecondNeedsASecondPage", {1000, 5000}, {1, 2}},
                      GrowthCase{"OneByteOverAPage", {1000, 3097}, {1, 2}},
                      GrowthCase{"EmptyFirst", {0, 5000}, {2}},
                      GrowthCase{"ThreeSteps", {4096, 4096, 1}, {1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// The old block's bytes are copied to the start of the new one before it
// is released: the copy is checked while the second file is read.
TEST_F(FileLoad, GrownBlockStartsWithTheEarlierFiles)
{
    PageSpy spy(fw);
    std::vector<uint8_t> seen;
    // file_a comes in with one Read, so the second Read is the first one for file_b. By then both
    // blocks have been requested and the old one released. An ASSERT that fails in here leaves
    // only the lambda; seen then stays empty and the comparison after the load fails too.
    fw.on_call(Service::FileRead, 2, [&] {
        ASSERT_EQ(spy.requests.size(), 2u);
        ASSERT_EQ(spy.releases.size(), 1u);
        // The single range left at this moment is the new block, as the old one is already
        // released.
        const EFI_PHYSICAL_ADDRESS first = fw.page_ranges().size() == 1 ? fw.page_ranges()[0].base : 0;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(first));
        // Takes only the first 1000 bytes, the part that must have been copied over from the old
        // block.
        seen.assign(p, p + file_a.size());
    });
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(seen, file_a);
    EXPECT_NE(spy.releases[0].address, address) << "the first block is not the second";
    expect_block(file_a + file_b);
}

// ---- limits --------------------------------------------------------------

struct LimitCase {
    const char *name;
    // Highest addresses a block may reach, both inclusive. The soft limit is tried first only if
    // it lies below the hard one; if it is equal or higher, there is one attempt, at the hard
    // limit.
    uint32_t soft, hard;
    EFI_STATUS first_answer; // injected into the first AllocatePages; success: none
    // The limit passed with each AllocatePages call, in order, so its length is also the expected
    // number of attempts.
    std::vector<uint64_t> highest;
    EFI_STATUS status;
};

class LoadLimits : public FileLoad, public ::testing::WithParamInterface<LimitCase> {};

// RAM starts at 0x40000000, so a soft limit of 0x3FFFFFFF leaves no room and the request is
// repeated with the hard limit 0x47FFFFFF. A device error on the first attempt is returned as it
// is, even though the hard limit would have had room.
TEST_P(LoadLimits, SoftFirstAndOnlyOutOfResourcesTriesHard)
{
    const LimitCase &c = GetParam();
    PageSpy spy(fw);
    if (c.first_answer != EFI_SUCCESS)
        fw.fail_nth(Service::AllocatePages, 1, c.first_answer);
    EXPECT_EQ(load(u"initrd=a", u"initrd=", c.soft, c.hard), c.status);
    std::vector<uint64_t> highest;
    for (const page_request &r : spy.requests)
        highest.push_back(r.address);
    EXPECT_EQ(highest, c.highest);
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(fw.console_text(), "");
        // file_a takes one page, and the last byte of that page may not lie above the limit that
        // succeeded.
        EXPECT_LE(uint64_t(address) + 4096 - 1, c.highest.back());
        expect_block(file_a);
    } else {
        // One message, even when both attempts found no room.
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
        expect_nothing_written();
    }
}

// The default map's RAM: 0x40000000 to 0x48000000.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadLimits,
    ::testing::Values(LimitCase{"SoftHasRoom", 0x40FFFFFF, 0xFFFFFFFF, EFI_SUCCESS, {0x40FFFFFF}, EFI_SUCCESS},
                      LimitCase{"SoftFullTriesHard", 0x3FFFFFFF, 0x47FFFFFF, EFI_SUCCESS, {0x3FFFFFFF, 0x47FFFFFF},
                                EFI_SUCCESS},
                      LimitCase{"OtherFailureIsFinal", 0x40FFFFFF, 0xFFFFFFFF, device_error, {0x40FFFFFF},
                                device_error},
                      LimitCase{"BothFull", 0x2FFFFFFF, 0x3FFFFFFF, EFI_SUCCESS, {0x2FFFFFFF, 0x3FFFFFFF},
                                EFI_OUT_OF_RESOURCES},
                      LimitCase{"EqualLimitsOneAttempt", 0x40FFFFFF, 0x40FFFFFF, EFI_SUCCESS, {0x40FFFFFF},
                                EFI_SUCCESS},
                      LimitCase{"SoftAboveHardIgnored", 0xFFFFFFFF, 0x40FFFFFF, EFI_SUCCESS, {0x40FFFFFF},
                                EFI_SUCCESS},
                      LimitCase{"HardOnlyFull", 0xFFFFFFFF, 0x3FFFFFFF, EFI_SUCCESS, {0x3FFFFFFF},
                                EFI_OUT_OF_RESOURCES}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the volume of each name -----------------------------------------------

TEST_F(FileLoad, EachNameChoosesItsVolume)
{
    // The file name a exists on v1 and on the own volume with different bytes, so a name that goes
    // to the wrong volume changes the block.
    add_text();
    fake::FakeVolume &v1 = add_labelled_volume(u"v1");
    fake::FakeVolume &v2 = add_labelled_volume(u"v2");
    v1.add_file(u"a", file_x);
    v2.add_file(u"sub\\a", file_b);
    ASSERT_EQ(load(u"initrd=v1:a initrd=v2:sub/a initrd=a"), EFI_SUCCESS) << fw.console_text();
    // One lookup for each name, the plain a included: it also goes through the converter first and
    // reaches the own volume when no path matches.
    EXPECT_EQ(fw.calls(Service::LocateDevicePath), 3u);
    EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
    EXPECT_EQ(cached_device_path_from_text, &text->protocol);
    expect_block(file_x + file_b + file_a);
}

TEST_F(FileLoad, ConverterIsLookedUpOnceAndKept)
{
    add_text();
    ASSERT_EQ(load(u"initrd=a initrd=x"), EFI_SUCCESS);
    // The first block must be released before the second load, because expect_block accepts one
    // range only.
    expect_block(file_a + file_x);
    ASSERT_EQ(load(u"dtb=b", u"dtb="), EFI_SUCCESS);
    expect_block(file_b);
    // Still 1 after two loads with different prefixes: the converter is kept between loads, not
    // just between the names of one.
    EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
    EXPECT_EQ(cached_device_path_from_text, &text->protocol);
}

TEST_F(FileLoad, WithoutConverterOwnVolumeAndLookupPerFile)
{
    ASSERT_EQ(load(u"initrd=a initrd=x"), EFI_SUCCESS);
    // A lookup that finds nothing is not remembered, so two names cost two lookups.
    EXPECT_EQ(fw.calls(Service::LocateProtocol), 2u);
    EXPECT_EQ(cached_device_path_from_text, nullptr);
    expect_block(file_a + file_x);
}

TEST_F(FileLoad, FailedConverterLookupIsTriedAgainForTheNextFile)
{
    add_text();
    fw.fail_nth(Service::LocateProtocol, 1, EFI_NOT_FOUND);
    ASSERT_EQ(load(u"initrd=a initrd=x"), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(Service::LocateProtocol), 2u);
    // Only x was converted. a was opened directly on the own volume because the lookup had failed
    // for it.
    EXPECT_EQ(text->texts(), std::vector<std::u16string>{u"x"});
    EXPECT_EQ(cached_device_path_from_text, &text->protocol);
    expect_block(file_a + file_x);
}

// A plain relative name becomes a lone file-path node, which no volume's
// path begins: the stub's own volume takes it.
TEST_F(FileLoad, RelativeNameOnTheConverterFallsBackToTheOwnVolume)
{
    add_text();
    own->add_file(u"boot\\x", file_b);
    ASSERT_EQ(load(u"initrd=boot/x"), EFI_SUCCESS);
    // The converter gets the name as written, with its slash, while the file is found on the own
    // volume under boot\x.
    EXPECT_EQ(text->texts(), std::vector<std::u16string>{u"boot/x"});
    EXPECT_EQ(fw.calls(Service::LocateDevicePath), 1u);
    expect_block(file_b);
}

struct TextFallback {
    const char *name;
    Service service;
    EFI_STATUS status;
};

class TextRouteFails : public FileLoad, public ::testing::WithParamInterface<TextFallback> {};

// Whatever the lookups answer, the name as written is then opened on the
// stub's own volume.
TEST_P(TextRouteFails, LookupsFallBackSilently)
{
    // The text v1:a can lead to two files: a on the labelled volume, holding file_x, or a file
    // literally called v1:a on the own volume, holding file_b. The bytes loaded show which way was
    // taken.
    add_text();
    add_labelled_volume(u"v1").add_file(u"a", file_x);
    own->add_file(u"v1:a", file_b);
    // Only the first call of the service fails, which is the one on the text route, so the same
    // service still works for the own volume afterwards.
    fw.fail_nth(GetParam().service, 1, GetParam().status);
    ASSERT_EQ(load(u"initrd=v1:a"), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "");
    expect_block(file_b);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextRouteFails,
                         ::testing::Values(TextFallback{"LocateDevicePathNotFound", Service::LocateDevicePath,
                                                        EFI_NOT_FOUND},
                                           TextFallback{"LocateDevicePathOther", Service::LocateDevicePath, device_error},
                                           TextFallback{"HandleProtocolOther", Service::HandleProtocol, device_error},
                                           TextFallback{"ConversionRefused", Service::ConvertTextToDevicePath,
                                                        EFI_NOT_FOUND}),
                         [](const auto &info) { return std::string(info.param.name); });

// A text volume that will not open with "not found" or "unsupported": the
// node's text is then looked up on the stub's own volume.
TEST_F(FileLoad, TextVolumeNotOpeningFallsBackWithTheNodesText)
{
    for (EFI_STATUS status : {EFI_NOT_FOUND, EFI_UNSUPPORTED}) {
        // Each round adds a converter of its own, and with the old pointer still kept the loader
        // would not look for the new one.
        cached_device_path_from_text = nullptr;
        add_text();
        fake::FakeVolume &v = add_labelled_volume(status == EFI_NOT_FOUND ? u"v1" : u"v2");
        v.open_volume_status = status;
        // Stored without the label: the fallback opens the text of the file-path node, sub\f, not
        // the whole option text v1:sub/f.
        own->add_file(u"sub\\f", file_b);
        fw.clear_console();
        ASSERT_EQ(load(status == EFI_NOT_FOUND ? u"initrd=v1:sub/f" : u"initrd=v2:sub/f"), EFI_SUCCESS);
        // The failed volume is reported although the load then succeeds, unlike failed lookups,
        // which print nothing.
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
        expect_block(file_b);
    }
}

// The volume's device path with these nodes after it.
fake::DevicePath path_on(const fake::FakeVolume &v, const std::vector<fake::DevicePath> &nodes)
{
    // The volume's path closes with a 4-byte end node. It is cut off here and one end node is
    // added after the new nodes, since a walk along the path would otherwise stop before reaching
    // them.
    fake::DevicePath path(v.device_path().begin(), v.device_path().end() - 4);
    for (const fake::DevicePath &n : nodes)
        path.insert(path.end(), n.begin(), n.end());
    const fake::DevicePath end = fake::dp_end();
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

// A file-path node of 512 bytes with no NUL of its own still gives a
// terminated name: its first 255 units.
TEST_F(FileLoad, NodeTextWithoutNulIsCutTo255Units)
{
    fake::FakeDevicePathFromText &t = add_text();
    fake::FakeVolume &v = add_labelled_volume(u"v1");
    // 256 units are the 512 bytes of the node. The name keeps 255 of them and a NUL, so the file
    // is stored under the shorter name and would not be found under the full one.
    const std::u16string long_name(256, u'n');
    std::vector<uint8_t> body = bytes_of(long_name);
    ASSERT_EQ(body.size(), 512u);
    t.map(u"long", path_on(v, {fake::dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body)}));
    v.add_file(long_name.substr(0, 255), file_x);
    ASSERT_EQ(load(u"initrd=long"), EFI_SUCCESS) << fw.console_text();
    expect_block(file_x);
}

// A file-path node whose Length is shorter than its own 4-byte header
// holds no text: the name becomes empty, and nothing past the node is read.
TEST_F(FileLoad, NodeShorterThanItsHeaderGivesAnEmptyName)
{
    fake::FakeDevicePathFromText &t = add_text();
    fake::FakeVolume &v = add_labelled_volume(u"v1");
    for (uint8_t length : {0, 2, 3}) {
        fake::DevicePath path(v.device_path().begin(), v.device_path().end() - 4);
        // The third and fourth bytes are the node's length, low byte first. The x after them is
        // bait: if the length were ignored, the name would be x and the message would show it.
        const fake::DevicePath tail = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, length, 0, 'x', 0, 0, 0};
        path.insert(path.end(), tail.begin(), tail.end());
        const fake::DevicePath end = fake::dp_end();
        path.insert(path.end(), end.begin(), end.end());
        t.map(u"short", path);
        fw.clear_console();
        EXPECT_EQ(load(u"initrd=short"), EFI_LOAD_ERROR) << int(length);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file:  is a directory\r\n") << int(length);
        // Works in every round because none of these loads succeeds.
        expect_nothing_written();
    }
    // One per round. A fallback to the own volume would have raised the count.
    EXPECT_EQ(fw.calls(Service::OpenVolume), 3u) << "each on the text route's volume";
}

struct NodeCase {
    const char *name;
    std::vector<fake::DevicePath> nodes; // after the volume's own path
    // Type and subtype of the node in hexadecimal. With no nodes after the volume's own path, the
    // loader meets the end node, type 7f and subtype ff.
    const char *warning;
};

class UnexpectedNode : public FileLoad, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(UnexpectedNode, WarnsAndFailsWithoutFallback)
{
    const NodeCase &c = GetParam();
    fake::FakeDevicePathFromText &t = add_text();
    fake::FakeVolume &v = add_labelled_volume(u"v1");
    t.map(u"odd", path_on(v, c.nodes));
    // The own volume has a file with this very name, so a fallback would succeed; the load error
    // proves that there is none.
    own->add_file(u"odd", file_b);
    ASSERT_EQ(load(u"initrd=a initrd=odd"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: WARNING: Unexpected device path node type: ") + c.warning +
                                     "\r\n");
    EXPECT_EQ(fw.calls(Service::OpenVolume), 1u) << "only the first file's volume";
    expect_nothing_written();
}

const EFI_GUID some_vendor = {0x1b6f0a3c, 0x55e2, 0x4c1d, {0x8a, 0x90, 0x7d, 0x21, 0x3e, 0x44, 0x5f, 0x66}};

INSTANTIATE_TEST_SUITE_P(Nodes, UnexpectedNode,
                         ::testing::Values(NodeCase{"OnlyAVolume", {}, "(7f, ff)"},
                                           NodeCase{"VendorMediaNode",
                                                    {fake::dp_vendor(MEDIA_DEVICE_PATH, 3, some_vendor)},
                                                    "(4, 3)"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileLoad, TextNamingOnlyAVolumeByLabel)
{
    add_text();
    add_labelled_volume(u"v1");
    // Here the converter itself builds a path that ends after the volume. The result is the same
    // warning, and the labelled volume is not opened at all.
    EXPECT_EQ(load(u"initrd=v1:"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n");
    EXPECT_EQ(fw.calls(Service::OpenVolume), 0u);
    expect_nothing_written();
}

// ---- failures ------------------------------------------------------------

// Sits between the stub and the files of one volume: records what each
// member was given, in order ("open 1 0", "info 592", "read", "close
// file", "close root"), and can make Read answer one byte more than asked.
struct file_spy {
    // The members an EFI protocol calls are plain functions without room for a context, so the
    // original functions and the record are static. They serve one volume at a time.
    static inline decltype(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::OpenVolume) open_volume = nullptr;
    static inline decltype(EFI_FILE_PROTOCOL::Open) open = nullptr;
    static inline decltype(EFI_FILE_PROTOCOL::Close) close = nullptr;
    static inline decltype(EFI_FILE_PROTOCOL::GetInfo) get_info = nullptr;
    static inline decltype(EFI_FILE_PROTOCOL::Read) read = nullptr;
    // Roots and files have the same protocol type and share one Close hook, so the root handles
    // are remembered to tell them apart.
    static inline std::vector<EFI_FILE_PROTOCOL *> roots;
    static inline std::vector<std::string> events;
    static inline bool generous = false;

    static void put_on(fake::FakeVolume &v, bool generous_reads = false)
    {
        events.clear();
        roots.clear();
        generous = generous_reads;
        // put_on may be called again on the same volume to start a new record. Without this check
        // the second call would save the hook as the original, and on_open_volume would call
        // itself without end.
        if (v.protocol.OpenVolume != on_open_volume) {
            open_volume = v.protocol.OpenVolume;
            v.protocol.OpenVolume = on_open_volume;
        }
    }
    static EFI_STATUS EFIAPI on_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root)
    {
        // The real call goes first because the hooks are put on the root it returns. After a
        // failure there is no root to hook.
        const EFI_STATUS st = open_volume(fs, root);
        if (st == EFI_SUCCESS) {
            roots.push_back(*root);
            open = (*root)->Open;
            close = (*root)->Close;
            (*root)->Open = on_open;
            (*root)->Close = on_close;
        }
        return st;
    }
    static EFI_STATUS EFIAPI on_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                                     UINT64 mode, UINT64 attributes)
    {
        // Recorded before the call, so an open that fails is listed too.
        events.push_back("open " + std::to_string(mode) + " " + std::to_string(attributes));
        const EFI_STATUS st = open(self, out, name, mode, attributes);
        if (st == EFI_SUCCESS) {
            // GetInfo and Read are saved from the file, but Close is not: on_close forwards files
            // to the function taken from the root. Roots and files must therefore have the same
            // Close.
            get_info = (*out)->GetInfo;
            read = (*out)->Read;
            (*out)->GetInfo = on_get_info;
            (*out)->Read = on_read;
            (*out)->Close = on_close;
        }
        return st;
    }
    static EFI_STATUS EFIAPI on_close(EFI_FILE_PROTOCOL *self)
    {
        const bool root = std::find(roots.begin(), roots.end(), self) != roots.end();
        events.push_back(root ? "close root" : "close file");
        return close(self);
    }
    static EFI_STATUS EFIAPI on_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer)
    {
        // The size as the caller gave it, noted before the call can change it.
        events.push_back("info " + std::to_string(*size));
        return get_info(self, type, size, buffer);
    }
    static EFI_STATUS EFIAPI on_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
    {
        events.push_back("read");
        // Read overwrites *size with the number of bytes it delivered, so the request is kept for
        // the comparison.
        const UINTN asked = *size;
        const EFI_STATUS st = read(self, size, buffer);
        // Only a read that was filled completely is altered: 5000 bytes asked and given are
        // reported as 5001. Taken at its word, that would put the loader past the end of its
        // request.
        if (generous && st == EFI_SUCCESS && *size == asked)
            *size = asked + 1;
        return st;
    }
};

struct LoadFailure {
    const char *name;
    std::u16string options;
    // Runs after the volume is filled and before the load, to put the one failure in place.
    std::function<void(fake::FakeFirmware &, fake::FakeVolume &)> arrange;
    EFI_STATUS status;
    // The text between the error prefix and the line end. The whole console is compared, so a
    // second message would fail the case as well.
    const char *message;
};

class LoadFails : public FileLoad, public ::testing::WithParamInterface<LoadFailure> {};

// Most rows load a before the failing name, so that there is already a block to release. A handle
// left open would show in the last check.
TEST_P(LoadFails, ReportsClosesAndReleasesEverything)
{
    const LoadFailure &c = GetParam();
    c.arrange(fw, *own);
    EXPECT_EQ(load(c.options), c.status);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: ERROR: ") + c.message + "\r\n");
    expect_nothing_written();
    EXPECT_EQ(fw.open_files(), 0u);
}

using fake::FakeFirmware;
using fake::FakeVolume;

// Sizes: the one above 32 bits has 5000 in its low half and would look normal if it were cut. The
// total may reach 0xFFFFF000, the last whole page in 32 bits. With the 1000 bytes of a, a second
// file of 0xFFFFF000 - 1000 hits it exactly and fails only for lack of room; one byte more is
// refused as too large. A stated size of 6000 for 5000 bytes makes a later Read give nothing.
const LoadFailure load_failures[] = {
    {"OwnVolumeWithoutFileSystem", u"initrd=a initrd=b",
     [](FakeFirmware &f, FakeVolume &) { f.fail_nth(Service::HandleProtocol, 2, device_error); }, device_error,
     "Failed to handle fs_proto"},
    {"OwnVolumeNotOpening", u"initrd=a initrd=b",
     [](FakeFirmware &f, FakeVolume &) { f.fail_nth(Service::OpenVolume, 2, device_error); }, device_error,
     "Failed to open volume"},
    {"FirstFileMissing", u"initrd=missing", [](FakeFirmware &, FakeVolume &) {}, EFI_NOT_FOUND,
     "Failed to open file: missing"},
    {"SecondFileMissingNamedWithBackslashes", u"initrd=a initrd=dir/sub/missing", [](FakeFirmware &, FakeVolume &) {},
     EFI_NOT_FOUND, "Failed to open file: dir\\sub\\missing"},
    {"SecondFileRefusesToOpen", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->open_status = access_denied; }, access_denied,
     "Failed to open file: b"},
    {"InfoFails", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->info_status = device_error; }, device_error,
     "Failed to get file info"},
    {"GrowingFails", u"initrd=a initrd=b",
     [](FakeFirmware &f, FakeVolume &) { f.fail_nth(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files"},
    {"ReadFails", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->read_status = device_error; }, device_error,
     "Failed to read file"},
    {"LaterReadFails", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) {
         // Two reads of 1000 bytes succeed and the third fails, so the error comes when part of
         // the file is already in the block.
         v.file(u"b")->read_chunk = 1000;
         v.file(u"b")->read_status = device_error;
         v.file(u"b")->read_status_at = 3;
     },
     device_error, "Failed to read file"},
    // The file is shorter than its size says: a read that gives nothing.
    {"ReadMakesNoProgress", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->file_size = 6000; }, EFI_LOAD_ERROR,
     "Failed to read file"},
    {"ReadClaimsMoreThanAsked", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { file_spy::put_on(v, true); }, EFI_LOAD_ERROR, "Failed to read file"},
    {"FileSizeAbove32Bits", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->file_size = 0x100000000ull + 5000; }, EFI_OUT_OF_RESOURCES,
     "Files too large to load"},
    {"TotalPastTheLastPage", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->file_size = 0xFFFFF000ull - 1000 + 1; },
     EFI_OUT_OF_RESOURCES, "Files too large to load"},
    // A directory's Read gives records, not bytes: it is refused before any
    // Read, with the name as given.
    {"DirectoryNamed", u"initrd=a initrd=/dir/sub",
     [](FakeFirmware &, FakeVolume &v) { v.add_file(u"dir\\sub\\x", file_a); }, EFI_LOAD_ERROR,
     "Failed to open file: dir\\sub is a directory"},
    {"DirectoryWithoutASize", u"initrd=sub",
     [](FakeFirmware &, FakeVolume &v) {
         v.add_file(u"sub\\x", file_a);
         // With a size of 0 the directory could pass for an empty file and give "not ready". The
         // load error shows that the size does not decide this.
         v.directory_size = 0;
     },
     EFI_LOAD_ERROR, "Failed to open file: sub is a directory"},
    // Exactly up to the last whole page is not too large; there is only no
    // room for it.
    {"TotalUpToTheLastPage", u"initrd=a initrd=b",
     [](FakeFirmware &, FakeVolume &v) { v.file(u"b")->file_size = 0xFFFFF000ull - 1000; }, EFI_OUT_OF_RESOURCES,
     "Failed to allocate memory for files"},
};

INSTANTIATE_TEST_SUITE_P(Rows, LoadFails, ::testing::ValuesIn(load_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// A text volume that fails to open otherwise ends the load.
TEST_F(FileLoad, TextVolumeFailingOtherwiseEndsTheLoad)
{
    add_text();
    // Not found and unsupported lead to the own volume; any other status, like this one, is
    // returned.
    add_labelled_volume(u"v1").open_volume_status = device_error;
    EXPECT_EQ(load(u"initrd=a initrd=v1:a"), device_error);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
    // One for a on the own volume and one for v1. A third would be a fallback.
    EXPECT_EQ(fw.calls(Service::OpenVolume), 2u);
    expect_nothing_written();
}

// Each file is opened for reading only, its information asked for with the
// whole 592-byte buffer, and it is closed before its volume's root, also
// when the load fails.
TEST_F(FileLoad, FilesAreReadOnlyAndClosedBeforeTheirRoot)
{
    // The events of one complete load. A failing Read gives the same list, since the failed call
    // is recorded too and both handles are still closed.
    const std::vector<std::string> whole = {"open 1 0", "info 592", "read", "close file", "close root"};
    file_spy::put_on(*own);
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(file_spy::events, whole);
    expect_block(file_a);

    const struct {
        const char *name;
        std::function<void()> arrange;
        std::vector<std::string> events;
    } failures[] = {
        {"info", [&] { own->file(u"b")->info_status = device_error; },
         {"open 1 0", "info 592", "close file", "close root"}},
        {"read", [&] { own->file(u"b")->read_status = device_error; }, whole},
        {"open", [&] { own->file(u"b")->open_status = access_denied; }, {"open 1 0", "close root"}},
    };
    for (const auto &f : failures) {
        // Puts b in afresh, so that the failure set in the round before is gone and each round
        // meets only its own.
        own->add_file(u"b", file_b);
        f.arrange();
        // The hooks are already on the volume; this call just empties the record for the new
        // round.
        file_spy::put_on(*own);
        EXPECT_NE(load(u"initrd=b"), EFI_SUCCESS);
        EXPECT_EQ(file_spy::events, f.events) << f.name;
        EXPECT_EQ(fw.open_files(), 0u) << f.name;
    }
}

// A directory is refused on what GetInfo says of it: nothing is allocated
// for it and it is never read.
TEST_F(FileLoad, DirectoryIsNeitherAllocatedForNorRead)
{
    // Adding a file below d is what makes d a directory.
    own->add_file(u"d\\x", file_a);
    file_spy::put_on(*own);
    EXPECT_EQ(load(u"initrd=d"), EFI_LOAD_ERROR);
    EXPECT_EQ(file_spy::events, (std::vector<std::string>{"open 1 0", "info 592", "close file", "close root"}));
    // With d as the only name, no earlier file can account for an allocation, so the count has to
    // be 0.
    EXPECT_EQ(fw.calls(Service::AllocatePages), 0u);
    expect_nothing_written();
}

} // namespace
