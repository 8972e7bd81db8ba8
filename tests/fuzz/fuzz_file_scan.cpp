// The load options' file-name scan, through load_files_from_option on the
// fake firmware's volume: no crash, no read outside the options, nothing
// left allocated, and the total of the files it names. Input domain: byte
// 0 picks the prefix ("dtb=" or "initrd="); the rest are any UTF-16 units
// (any byte count), given as LoadOptions of exactly that size.
#include "fake_firmware.h"
#include "fuzz_common.h"

namespace {

// The files on the volume; a name that is none of these fails to open.
const std::pair<std::u16string, size_t> files[] = {{u"a", 3}, {u"b.dtb", 5000}, {u"d\\e", 1}, {u"", 0}};

// The names the options give, by the scan's rules: the prefix wherever it
// stands with a unit after it, then '/' and '\\' skipped, then up to 255
// units ended by NUL, space or LF (consumed) or by the options' end.
std::vector<std::u16string> names(const std::vector<char16_t> &u, const std::u16string &prefix)
{
    std::vector<std::u16string> out;
    size_t cursor = 0;
    for (;;) {
        size_t at = cursor;
        while (at + prefix.size() < u.size() && !std::equal(prefix.begin(), prefix.end(), u.begin() + at))
            at++;
        if (at + prefix.size() >= u.size())
            return out;
        size_t p = at + prefix.size();
        while (p < u.size() && (u[p] == u'/' || u[p] == u'\\'))
            p++;
        std::u16string name;
        while (p < u.size() && name.size() < 255) {
            const char16_t c = u[p];
            if (c == 0 || c == u' ' || c == u'\n') {
                p++;
                break;
            }
            name.push_back(c == u'/' ? u'\\' : c);
            p++;
        }
        out.push_back(name);
        cursor = p;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static fake::FakeFirmware *fw = nullptr;
    static fake::FakeVolume *volume = nullptr;
    static unsigned runs = 0;
    if (fw == nullptr || ++runs % 2000 == 0) {
        delete fw;
        fw = new fake::FakeFirmware;
        volume = &fw->add_volume();
        for (const auto &[name, bytes] : files)
            if (!name.empty())
                volume->add_file(name, std::vector<uint8_t>(bytes, 0x5A));
    }
    cached_device_path_from_text = nullptr;
    const bool initrd = data[0] & 1;
    const std::u16string prefix = initrd ? u"initrd=" : u"dtb=";
    fake::LoadedImage image(std::vector<uint8_t>(data + 1, data + size));
    image.protocol.DeviceHandle = volume->handle();

    uint32_t address = 0xDEAD, loaded = 0xDEAD;
    const EFI_STATUS status = load_files_from_option(&image.protocol, prefix.c_str(),
                                                     uint32_t(prefix.size() * 2), 0xFFFFFFFF, 0xFFFFFFFF,
                                                     &address, &loaded);
    FUZZ_CHECK(fw->open_files() == 0, "files left open");

    // When every name is one of the volume's files, all of them are loaded
    // one after the other; a name that is none of them fails the load.
    std::vector<char16_t> units;
    for (size_t i = 1; i + 1 < size; i += 2)
        units.push_back(char16_t(data[i] | data[i + 1] << 8));
    uint64_t total = 0;
    bool all_known = true, unsure = false;
    for (const std::u16string &name : names(units, prefix)) {
        bool known = false;
        for (const auto &[file, bytes] : files)
            if (!file.empty() && file == name) {
                known = true;
                total += bytes;
            }
        // A name that is no file may still be something the volume opens
        // (empty, ".", the directory "d", "d\\"): it counts as missing
        // only when it is letters and digits alone, and not "d".
        bool plain = !name.empty() && name != u"d";
        for (char16_t c : name)
            plain &= (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        unsure |= !known && !plain;
        all_known &= known;
    }
    if (!unsure) {
        if (all_known)
            FUZZ_CHECK(status == (total ? EFI_SUCCESS : EFI_NOT_READY) && (total == 0 || loaded == total),
                       "status 0x%x, loaded %u, reference total %llu", unsigned(status), loaded,
                       (unsigned long long)total);
        else
            FUZZ_CHECK(status != EFI_SUCCESS && status != EFI_NOT_READY, "a missing file loaded, status 0x%x",
                       unsigned(status));
    }
    if (status == EFI_SUCCESS) {
        FUZZ_CHECK(loaded != 0 && address != 0, "success with nothing loaded");
        free_pages_range(loaded, address);
    } else if (status == EFI_NOT_READY) {
        FUZZ_CHECK(address == 0 && loaded == 0, "nothing loaded, outputs %u %u", address, loaded);
    }
    FUZZ_CHECK(fw->page_ranges().empty() && fw->pool_list().empty(), "left allocated after status 0x%x",
               unsigned(status));
    return 0;
}
