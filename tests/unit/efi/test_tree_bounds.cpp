// Device trees from outside that libfdt could not walk or copy safely, given to the
// hand-over by the firmware or in a "dtb=" file: the firmware's tree is
// passed over like one with a bad header, a file fails with the header
// message. Each run happens in a child under a time limit, so a walk that
// never ends fails its case instead of hanging the suite.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "whole_boot.h"

namespace {

using namespace boot_test;

constexpr uint32_t image_addr = 0x40208000;

std::vector<uint8_t> board_tree()
{
    Tree t;
    t.prop("/", "model", std::string("outside board"))
        .node("/memory@40000000")
        .prop("/memory@40000000", "device_type", std::string("memory"))
        .prop("/memory@40000000", "reg", [] {
            std::vector<uint8_t> reg = be32(0x40000000);
            const std::vector<uint8_t> size = be32(0x08000000);
            reg.insert(reg.end(), size.begin(), size.end());
            return reg;
        }());
    return t.bytes();
}

void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// The length word of the root's "model" property (tag, length, name
// offset, value).
uint8_t *model_length(std::vector<uint8_t> &tree)
{
    int len;
    const void *value = fdt_getprop(tree.data(), 0, "model", &len);
    return static_cast<uint8_t *>(const_cast<void *>(value)) - 8;
}

struct damage_row {
    const char *name;
    void (*damage)(std::vector<uint8_t> &tree);
};

const damage_row damage_rows[] = {
    // libfdt's walk never leaves this tag.
    {"length_near_4gib", [](std::vector<uint8_t> &t) { put_be32(model_length(t), 0xFFFFFFF4); }},
    {"value_past_struct_block", [](std::vector<uint8_t> &t) {
         const uint32_t struct_end = get_be32(&t[8]) + get_be32(&t[36]);
         const uint8_t *value = model_length(t) + 8;
         put_be32(model_length(t), uint32_t(t.data() + struct_end - value) + 1);
     }},
    {"no_end_tag", [](std::vector<uint8_t> &t) { put_be32(&t[36], get_be32(&t[36]) - 4); }},
    // No whole reservation entry: libfdt's count of the map is an error
    // code, and fdt_open_into copies a negative length.
    {"reservation_map_unended", [](std::vector<uint8_t> &t) { put_be32(&t[16], uint32_t(t.size()) - 8); }},
};

class TreeRun : public StubTest {
protected:
    // Runs body in a child with a time limit; its failures are reported
    // there, and its exit status carries them here.
    void in_child(const std::function<void()> &body)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the hand-over hung or crashed (signal " << WTERMSIG(status) << ")";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
    }

    BootRun hand_over(fake::LoadedImage &image, const char *line)
    {
        EFI_STATUS status = EFI_SUCCESS;
        EFI_HANDLE handle = fw.image_handle();
        const bool entered = fake::run_to_kernel(
            [&] { status = build_device_tree_and_boot(handle, &image.protocol, image_addr, line); });
        return {entered, status};
    }

    fake::FakeVolume &volume = fw.add_volume();
};

class TreeBounds : public TreeRun, public ::testing::WithParamInterface<damage_row> {};

// The firmware's tree is passed over with message 5: the kernel gets a
// generated tree, and the firmware's stays as it was.
TEST_P(TreeBounds, FirmwareTreeIsPassedOver)
{
    std::vector<uint8_t> tree = board_tree();
    GetParam().damage(tree);
    const std::vector<uint8_t> before = tree;
    fw.add_config_table(dtb_table, tree.data());
    in_child([&] {
        reset_boot_globals();
        ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
        fake::LoadedImage image(u"console=ttyAMA0");
        image.protocol.DeviceHandle = volume.handle();
        const BootRun run = hand_over(image, "console=ttyAMA0");
        ASSERT_TRUE(run.entered) << fw.console_text();
        EXPECT_EQ(handover_messages(fw.console_text()), (std::vector<int>{5, 7, 8})) << fw.console_text();
        const std::vector<uint8_t> &kernel = fake::kernel_entry()->tree_bytes;
        EXPECT_EQ(property(kernel, "/", "#address-cells"), be32(2));
        EXPECT_EQ(property(kernel, "/", "model"), std::nullopt);
        EXPECT_EQ(host_guard::depth(), 0);
        EXPECT_TRUE(tree == before) << "the firmware's tree changed";
        EXPECT_EQ(fw.leaks(), "");
    });
}

// A "dtb=" file fails with the header message and the construct error, and
// everything the hand-over held is given back.
TEST_P(TreeBounds, FileFailsWithHeaderMessage)
{
    std::vector<uint8_t> tree = board_tree();
    GetParam().damage(tree);
    volume.add_file(u"board.dtb", tree);
    in_child([&] {
        reset_boot_globals();
        ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
        fake::LoadedImage image(u"console=ttyAMA0 dtb=board.dtb");
        image.protocol.DeviceHandle = volume.handle();
        const BootRun run = hand_over(image, "console=ttyAMA0 dtb=board.dtb");
        ASSERT_FALSE(run.entered);
        EXPECT_EQ(run.status, EFI_LOAD_ERROR);
        EXPECT_EQ(handover_messages(fw.console_text()), (std::vector<int>{4, 8, 10, 12, 14})) << fw.console_text();
        EXPECT_EQ(host_guard::depth(), 0);
        EXPECT_FALSE(fw.boot_services_exited());
        EXPECT_EQ(fw.leaks(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeBounds, ::testing::ValuesIn(damage_rows),
                         [](const ::testing::TestParamInfo<damage_row> &info) { return std::string(info.param.name); });

// Legal trees reach the kernel from either source.
struct layout_row {
    const char *name;
    void (*arrange)(std::vector<uint8_t> &tree);
};

const layout_row layout_rows[] = {
    // The tree the damage rows start from, unharmed: the damage decided.
    {"as_built", [](std::vector<uint8_t> &) {}},
    // The format fixes no order of the blocks: the reservation map moved
    // behind the strings (8-byte aligned), its last entry ending exactly at
    // totalsize.
    {"reservation_map_last", [](std::vector<uint8_t> &t) {
         const uint32_t map = get_be32(&t[16]), structure = get_be32(&t[8]), strings = get_be32(&t[12]);
         ASSERT_LT(map, structure) << "the map is expected before the structure block";
         const std::vector<uint8_t> entries(t.begin() + map, t.begin() + structure);
         t.erase(t.begin() + map, t.begin() + structure);
         t.resize((t.size() + 7) & ~size_t(7), 0);
         put_be32(&t[16], uint32_t(t.size()));
         t.insert(t.end(), entries.begin(), entries.end());
         put_be32(&t[4], uint32_t(t.size()));
         put_be32(&t[8], structure - uint32_t(entries.size()));
         put_be32(&t[12], strings - uint32_t(entries.size()));
     }},
};

class TreeLayout : public TreeRun, public ::testing::WithParamInterface<layout_row> {};

TEST_P(TreeLayout, IsUsed)
{
    const std::string model = "outside board";
    const std::vector<uint8_t> model_value(model.c_str(), model.c_str() + model.size() + 1);
    std::vector<uint8_t> tree = board_tree();
    ASSERT_NO_FATAL_FAILURE(GetParam().arrange(tree));
    volume.add_file(u"board.dtb", tree);
    for (const bool from_file : {false, true}) {
        in_child([&] {
            reset_boot_globals();
            ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
            if (!from_file)
                fw.add_config_table(dtb_table, tree.data());
            fake::LoadedImage image(from_file ? u"dtb=board.dtb" : u"");
            image.protocol.DeviceHandle = volume.handle();
            const BootRun run = hand_over(image, from_file ? "dtb=board.dtb" : "");
            ASSERT_TRUE(run.entered) << fw.console_text();
            EXPECT_EQ(handover_messages(fw.console_text()), (std::vector<int>{from_file ? 4 : 6, 8}));
            EXPECT_EQ(property(fake::kernel_entry()->tree_bytes, "/", "model"), model_value);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeLayout, ::testing::ValuesIn(layout_rows),
                         [](const ::testing::TestParamInfo<layout_row> &info) { return std::string(info.param.name); });

} // namespace
