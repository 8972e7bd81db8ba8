// The device-tree hand-over on arbitrary source trees, from the firmware's
// configuration table or from a "dtb=" file: no crash, no hang, no leak,
// and the messages of the hand-over's table in the order its steps give
// them. Input domain: byte 0 picks the source; the rest is the tree. A
// firmware tree has its totalsize set to its length (a conforming firmware
// describes its own table); a file's header is left as it came.
#include <libfdt.h>

#include "fake_firmware.h"
#include "handover_messages.h"
#include "fdt_model.h"
#include "fuzz_common.h"
#include "host_cpu.h"
#include "host_guard.h"

namespace {

constexpr uint32_t image_addr = 0x40208000;
const EFI_GUID dtb_guid = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

std::string list(const std::vector<int> &v)
{
    std::string s;
    for (int n : v)
        s += std::to_string(n) + " ";
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool from_file = data[0] & 1;
    std::vector<uint8_t> tree(data + 1, data + size);
    if (!from_file && tree.size() >= 8)
        for (int i = 0; i < 4; i++)
            tree[4 + i] = uint8_t(tree.size() >> (24 - 8 * i));
    if (!from_file && tree.size() < 40)
        return 0; // a firmware table always holds a whole header

    fake::FakeFirmware fw;
    cached_device_path_from_text = nullptr;
    cpu_state_ptr = nullptr;
    host_guard::reset();
    opt_novamap = 0;
    FUZZ_CHECK(check_cpu_and_record_entry_state() == EFI_SUCCESS, "processor record");
    fake::FakeVolume &volume = fw.add_volume();
    std::u16string options = u"console=ttyAMA0";
    if (from_file) {
        volume.add_file(u"board.dtb", tree);
        options += u" dtb=board.dtb";
    } else {
        fw.add_config_table(dtb_guid, tree.data());
    }
    fake::LoadedImage image(options);
    image.protocol.DeviceHandle = volume.handle();
    const char *line = from_file ? "console=ttyAMA0 dtb=board.dtb" : "console=ttyAMA0";

    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE handle = fw.image_handle();
    const bool entered =
        fake::run_to_kernel([&] { status = build_device_tree_and_boot(handle, &image.protocol, image_addr, line); });
    const std::vector<int> got = boot_test::handover_messages(fw.console_text());

    // What the Part's steps print for this source, up to the copy; then
    // either the kernel is entered or the copy fails with the construct
    // error (a tree libfdt cannot open or grow within 2 MiB).
    // The header check of a file shorter than a header reads whatever its
    // page holds after it: either header message may follow then.
    const bool short_file = from_file && tree.size() < 40;
    const bool header_ok = tree.size() >= 40 && fdt_check_header(tree.data()) == 0;
    const uint32_t total = tree.size() >= 8 ? ref::be32(&tree[4]) : 0;
    std::vector<int> head, failed;
    if (from_file && tree.empty()) {
        head = {7, 8}; // an empty file loads nothing: no source at all
    } else if (from_file) {
        head = {4, 8};
        if (!header_ok)
            failed = {10, 12, 14};
        else if (total > tree.size())
            failed = {11, 12, 14};
        else if (!ref::parse_fdt(tree.data(), total))
            failed = {10, 12, 14};
    } else {
        head = header_ok && ref::parse_fdt(tree.data(), tree.size()) ? std::vector<int>{6, 8}
                                                                     : std::vector<int>{5, 7, 8};
    }
    if (failed.empty() && !entered)
        failed = {12, 14};
    std::vector<int> want = head;
    want.insert(want.end(), failed.begin(), failed.end());
    if (short_file && got.size() == 5 && got[2] == 11)
        want = {4, 8, 11, 12, 14};
    FUZZ_CHECK(got == want, "messages %s, expected %s (entered %d)\n%s", list(got).c_str(), list(want).c_str(),
               entered, fw.console_text().c_str());
    FUZZ_CHECK(host_guard::depth() == 0, "stack guard left attached");
    if (entered) {
        const fake::KernelEntry &k = *fake::kernel_entry();
        FUZZ_CHECK(k.boot_services_exited, "entered under boot services");
        FUZZ_CHECK(fdt_check_header(k.tree_bytes.data()) == 0 && ref::parse_fdt(k.tree_bytes.data(), k.tree_size),
                   "the kernel's tree is not sound");
    } else {
        FUZZ_CHECK(status == EFI_LOAD_ERROR, "status 0x%x", unsigned(status));
        const std::string leaks = fw.leaks();
        FUZZ_CHECK(leaks.empty(), "left over: %s", leaks.c_str());
    }
    return 0;
}
