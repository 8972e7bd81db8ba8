/*
 * Builds the inputs of a boot test, runs the stub's entry and decodes what it leaves behind. Trees
 * are edited in place through libfdt and handed out as packed copies, while the readers take tree
 * properties and little-endian records apart byte by byte. Helper failures are mostly non-fatal
 * GoogleTest expectations, so a test carries on after one. Stub globals outlive a boot, so they
 * are reset before the next one starts.
 */
#include "whole_boot.h"

#include <cstring>

namespace boot_test {

using fake::guid_from_text;

// These constants are visible to other files because the header declares them extern; a const at
// namespace scope is otherwise local to its file.
const EFI_GUID dtb_table = guid_from_text("b1b621d5-f19c-41a5-830b-d9152c69aae0");
const EFI_GUID boot_memory_map_table = guid_from_text("800f683f-d08b-423a-a293-965c3c6fe2b4");
const EFI_GUID cpu_state_table = guid_from_text("ef79e4aa-3c3d-4989-b902-07a943e550d2");
const EFI_GUID mem_reserve_table = guid_from_text("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2");
const EFI_GUID rt_properties_table = guid_from_text("eb66918a-7eef-402a-842e-931d21c38ae9");
const EFI_GUID screen_info_table = fake::guid::screen_info;
const EFI_GUID random_seed_table = fake::guid::random_seed;
const EFI_GUID tpm_log_table = fake::guid::tpm_log;
const EFI_GUID initrd_table = fake::guid::initrd_media;
const EFI_GUID global_variable = guid_from_text("8be4df61-93ca-11d2-aa0d-00e098032b8c");

std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// High word first: 0x100000002 becomes 00 00 00 01 00 00 00 02.
std::vector<uint8_t> be64(uint64_t v)
{
    std::vector<uint8_t> out = be32(uint32_t(v >> 32));
    const std::vector<uint8_t> low = be32(uint32_t(v));
    out.insert(out.end(), low.begin(), low.end());
    return out;
}

// Reads byby byte, so p needs no alignment. The casts keep a top byte of 0x80 or more from being
// shifted into the sign bit of an int.
uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ---- device trees ----------------------------------------------------------

namespace {

// Looked up anew for each edit, since an insertion moves the offsets behind it. A missing node is
// reported, and the negative error code is still returned to the caller.
int offset_of(const void *tree, const char *path)
{
    const int node = fdt_path_offset(tree, path);
    EXPECT_GE(node, 0) << "no node " << path;
    return node;
}

} // namespace

// The tree's totalsize is the whole buffer, which gives later edits their room; an edit that no
// longer fits fails its expectation.
Tree::Tree() : buffer_(0x300000)
{
    EXPECT_EQ(fdt_create_empty_tree(buffer_.data(), buffer_.size()), 0);
}

// The path must hold a slash. "/soc/uart" splits into parent "/soc" and name "uart"; for "/chosen"
// the slash is the first character, so one character is kept and the parent is "/".
Tree &Tree::node(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const std::string parent(path, slash == path ? 1 : size_t(slash - path));
    EXPECT_GE(fdt_add_subnode(buffer_.data(), offset_of(buffer_.data(), parent.c_str()), slash + 1), 0) << path;
    return *this;
}

// Setting a name again replaces its value, and an empty vector makes a property of length 0.
Tree &Tree::prop(const char *path, const char *name, const std::vector<uint8_t> &value)
{
    EXPECT_EQ(fdt_setprop(buffer_.data(), offset_of(buffer_.data(), path), name, value.data(), int(value.size())),
              0)
        << path << " " << name;
    return *this;
}

Tree &Tree::prop(const char *path, const char *name, const std::string &text)
{
    return prop(path, name, std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1));
}

Tree &Tree::reserve(uint64_t address, uint64_t size)
{
    EXPECT_EQ(fdt_add_mem_rsv(buffer_.data(), address, size), 0);
    return *this;
}

// Packs a copy, so the tree keeps its spare room and can be edited further. Packing comes first
// because it lowers totalsize from the buffer's size to what is used.
std::vector<uint8_t> Tree::bytes() const
{
    std::vector<uint8_t> copy = buffer_;
    EXPECT_EQ(fdt_pack(copy.data()), 0);
    copy.resize(fdt_totalsize(copy.data()));
    return copy;
}

std::vector<uint8_t> tree_of_size(uint32_t total, bool with_chosen)
{
    auto build = [&](uint32_t filler) {
        Tree t;
        t.prop("/", "filler", std::vector<uint8_t>(filler, 0x5A));
        if (with_chosen)
            t.node("/chosen");
        return t.bytes();
    };
    // A trial build measures everything but the filler's change. If it gives 4187 bytes for a
    // total of 5000, the difference 813 is rounded down to 812 and the second tree has 4999. A
    // total below the trial size works too, through unsigned wraparound, while the filler stays at
    // or above 0.
    const uint32_t first = uint32_t(build(0x1000).size());
    // Property values are padded to 4 bytes, so the size moves in steps of 4.
    const uint32_t filler = 0x1000 + ((total - first) & ~3u);
    std::vector<uint8_t> tree = build(filler);
    EXPECT_LE(tree.size(), total);
    EXPECT_GT(tree.size() + 4, total);
    return tree;
}

// A property without a value gives an empty vector, which differs from nullopt. The bytes are
// copied and may outlive the tree.
std::optional<std::vector<uint8_t>> property(const std::vector<uint8_t> &tree, const char *path, const char *name)
{
    const int node = fdt_path_offset(tree.data(), path);
    if (node < 0)
        return std::nullopt;
    int length = 0;
    const void *value = fdt_getprop(tree.data(), node, name, &length);
    if (value == nullptr)
        return std::nullopt;
    const uint8_t *p = static_cast<const uint8_t *>(value);
    return std::vector<uint8_t>(p, p + length);
}

// ---- console -------------------------------------------------------------

bool printed(const fake::FakeFirmware &fw, const std::string &text)
{
    return fw.console_text().find(text) != std::string::npos;
}

// ---- records ---------------------------------------------------------------

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t le64(const uint8_t *p)
{
    return le32(p) | uint64_t(le32(p + 4)) << 32;
}

} // namespace

// Five words are read, bytes 20 to 23 are skipped and the descriptors start at 24. The result
// points into the record, which must outlive it.
FinalMap final_map_at(const void *record)
{
    const uint8_t *p = static_cast<const uint8_t *>(record);
    return {le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16), p + 24};
}

std::vector<Descriptor> FinalMap::list() const
{
    std::vector<Descriptor> out;
    // Steps by the record's own desc_size, which may exceed the 40 bytes read per entry. A size of
    // 0 gives an empty list instead of an endless loop, and a partial tail is dropped: map_size
    // 100 with desc_size 48 gives two entries.
    for (uint32_t offset = 0; desc_size != 0 && offset + desc_size <= map_size; offset += desc_size) {
        const uint8_t *d = descriptors + offset;
        out.push_back({le32(d), le64(d + 8), le64(d + 16), le64(d + 24), le64(d + 32)});
    }
    return out;
}

// ---- a whole boot -----------------------------------------------------------

void reset_boot_globals()
{
    restore_stub_globals();
    // A pointer kept from an earlier boot would otherwise carry over into the next one.
    cached_device_path_from_text = nullptr;
    cpu_state_ptr = nullptr;
    host_guard::reset();
}

BootRun run_boot(fake::FakeFirmware &fw)
{
    // Stays EFI_SUCCESS when the kernel is reached, because the entry then does not return; look
    // at entered before status.
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE handle = fw.image_handle();
    EFI_SYSTEM_TABLE *table = fw.table();
    const bool entered = fake::run_to_kernel([&] { status = uefi_image_entry(handle, table); });
    return {entered, status};
}

void command_line_may_stay(fake::FakeFirmware &fw, const std::string &line)
{
    for (const auto &[p, info] : fw.pool_list()) {
        // The size is compared first, so memcmp stays inside the block and a longer block that
        // merely begins with the line does not match.
        if (info.size == line.size() + 1 && std::memcmp(p, line.c_str(), line.size() + 1) == 0)
            fw.may_stay(p);
    }
}

// Header fields take 4 + 4 + 20 + 4 = 32 bytes. The numbers are little-endian, so setting the
// lowest byte is enough: type 1 at offset 4, event size 4 at offset 28.
std::vector<uint8_t> tcg_1_2_log()
{
    // PCRIndex, EventType (EV_POST_CODE), a SHA-1 digest, EventSize, the event.
    std::vector<uint8_t> log(32 + 4, 0);
    log[4] = 1;
    for (int i = 0; i < 20; i++)
        log[8 + i] = uint8_t(0x30 + i);
    log[28] = 4;
    std::memcpy(&log[32], "POST", 4);
    return log;
}

} // namespace boot_test
