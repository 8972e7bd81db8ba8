// The memory-start check against small device trees built per case. Every
// check runs in a child process under a time limit, so a bank walk that
// fails to advance fails its case instead of hanging the suite.
#include <gtest/gtest.h>

#include <libfdt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/fdt_bounds.h"
#include "boot/mem_start.h"

namespace {

// A property value: big-endian cells, optionally cut to fewer bytes.
struct prop {
    std::vector<uint32_t> cells;
    size_t bytes = SIZE_MAX;
};

struct node {
    std::optional<prop> reg = {};
    std::optional<prop> usable = {};     // "vexal,usable-memory"
    const char *type = "memory";         // device_type; null: none
    bool nested = false;                 // under /soc rather than the root
};

node mem(std::vector<uint32_t> reg) { return {.reg = prop{std::move(reg)}}; }

struct mem_case {
    const char *name;
    uint32_t guess;
    std::vector<node> nodes;
    uint32_t expect;
    std::optional<uint32_t> ac = {}, sc = {};   // root cell counts; absent by default
    std::optional<prop> range = {};             // /chosen "vexal,usable-memory-range"
};

// Room for every tree of the table; 8-byte aligned as libfdt wants.
constexpr size_t tree_words = 1024;

void set_prop(void *fdt, int offset, const char *name, const prop &p)
{
    std::vector<uint8_t> bytes;
    for (uint32_t c : p.cells)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(c >> shift));
    bytes.resize(std::min(bytes.size(), p.bytes));
    ASSERT_EQ(fdt_setprop(fdt, offset, name, bytes.data(), static_cast<int>(bytes.size())), 0) << name;
}

void build_tree(const mem_case &c, std::vector<uint64_t> &storage)
{
    storage.assign(tree_words, 0);
    void *fdt = storage.data();
    ASSERT_EQ(fdt_create_empty_tree(fdt, static_cast<int>(tree_words * 8)), 0);
    if (c.ac) {
        ASSERT_EQ(fdt_setprop_u32(fdt, 0, "#address-cells", *c.ac), 0);
    }
    if (c.sc) {
        ASSERT_EQ(fdt_setprop_u32(fdt, 0, "#size-cells", *c.sc), 0);
    }
    if (c.range) {
        int chosen = fdt_add_subnode(fdt, 0, "chosen");
        ASSERT_GE(chosen, 0);
        ASSERT_NO_FATAL_FAILURE(set_prop(fdt, chosen, "vexal,usable-memory-range", *c.range));
    }
    for (size_t i = 0; i < c.nodes.size(); i++) {
        const node &n = c.nodes[i];
        int parent = 0;
        if (n.nested) {
            parent = fdt_subnode_offset(fdt, 0, "soc");
            if (parent < 0)
                parent = fdt_add_subnode(fdt, 0, "soc");
            ASSERT_GE(parent, 0);
        }
        int off = fdt_add_subnode(fdt, parent, ("memory@" + std::to_string(i)).c_str());
        ASSERT_GE(off, 0);
        if (n.type) {
            ASSERT_EQ(fdt_setprop_string(fdt, off, "device_type", n.type), 0);
        }
        if (n.usable) {
            ASSERT_NO_FATAL_FAILURE(set_prop(fdt, off, "vexal,usable-memory", *n.usable));
        }
        if (n.reg) {
            ASSERT_NO_FATAL_FAILURE(set_prop(fdt, off, "reg", *n.reg));
        }
    }
}

// fn in a child with an alarm; nothing when it hangs or crashes (a
// sanitizer report ends the child with a failure status).
template <typename Fn> std::optional<uint32_t> in_child(Fn fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(5);
        uint32_t r = fn();
        _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    uint32_t r = 0;
    ssize_t got = pid > 0 ? read(fds[0], &r, sizeof r) : -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (pid <= 0 || got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return r;
}

std::optional<uint32_t> bounded_check(uint32_t guess, const void *tree)
{
    return in_child([&] { return check_mem_start(guess, tree); });
}

std::optional<uint32_t> bounded_walk(const void *tree, uint32_t limit)
{
    return in_child([&] { return uint32_t(fdt_tree_is_bounded(tree, limit)); });
}

std::string hex(uint32_t v)
{
    char s[16];
    snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

class MemStart : public ::testing::TestWithParam<mem_case> {};

TEST_P(MemStart, FindsStartOfRam)
{
    const mem_case &c = GetParam();
    std::vector<uint64_t> tree;
    ASSERT_NO_FATAL_FAILURE(build_tree(c, tree));
    std::optional<uint32_t> r = bounded_check(c.guess, tree.data());
    ASSERT_TRUE(r.has_value()) << "the check hung or crashed";
    EXPECT_EQ(hex(*r), hex(c.expect));
}

prop range(std::vector<uint32_t> cells, size_t bytes = SIZE_MAX) { return {std::move(cells), bytes}; }

const mem_case cases[] = {
    // Which bank decides.
    {"no_memory_node", 0x58000000, {}, 0x58000000},
    {"only_size_zero_banks", 0x58000000, {mem({0x40000000, 0, 0x50000000, 0})}, 0x58000000},
    {"lowest_base_rounded_up_to_2mib", 0x58000000, {mem({0x60000000, 0x10000000, 0x40100000, 0x7F00000})}, 0x40200000},
    {"lowest_over_several_nodes", 0x58000000, {mem({0x60000000, 0x1000000}), mem({0x50300000, 0x100000})}, 0x50400000},
    {"containing_bank_beats_lower_one", 0x5C000000, {mem({0x40000000, 0x1000000}), mem({0x58000000, 0x8000000})}, 0x5C000000},
    {"guess_at_bank_base_is_inside", 0x60000000, {mem({0x40000000, 0x1000000, 0x60000000, 0x10000000})}, 0x60000000},
    {"guess_at_bank_end_is_outside", 0x48000000, {mem({0x40000000, 0x8000000})}, 0x40000000},
    {"bank_to_4gib_contains_top_guess", 0xF8000000, {mem({0x80000000, 0x80000000})}, 0xF8000000},
    {"bank_to_4gib_contains_its_base", 0x80000000, {mem({0x80000000, 0x80000000})}, 0x80000000},
    {"guess_below_bank_to_4gib", 0x78000000, {mem({0x80000000, 0x80000000})}, 0x80000000},
    {"lowest_base_zero", 0x58000000, {mem({0x60000000, 0x1000000, 0, 0x10000000})}, 0},
    {"nested_memory_node", 0x58000000, {{.reg = prop{{0x40000000, 0x1000000}}, .nested = true}}, 0x40000000},
    {"only_device_type_memory_counts", 0x58000000,
     {{.reg = prop{{0x40000000, 0x1000000}}, .type = "cpu"}, {.reg = prop{{0x44000000, 0x1000000}}, .type = nullptr},
      {.reg = prop{{0x48000000, 0x1000000}}, .type = "memoryx"}, mem({0x60000000, 0x1000000})},
     0x60000000},
    // Which property is read, and how much of it.
    {"usable_memory_replaces_reg", 0x40000000,
     {{.reg = prop{{0x40000000, 0x20000000}}, .usable = prop{{0x50000000, 0x1000000}}}}, 0x50000000},
    {"short_usable_memory_skips_node", 0x40000000,
     {{.reg = prop{{0x40000000, 0x10000000}}, .usable = prop{{0x40000000}}}, mem({0x60000000, 0x1000000})}, 0x60000000},
    {"reg_of_20_bytes_is_two_banks", 0x58000000, {mem({0x60000000, 0x1000000, 0x50000000, 0x1000000, 0x40000000})}, 0x50000000},
    {"reg_of_10_bytes_is_one_bank", 0x58000000, {{.reg = prop{{0x60000000, 0x1000000, 0x40000000}, 10}}}, 0x60000000},
    {"reg_shorter_than_an_entry", 0x58000000, {{.reg = prop{{0x40000000, 0x1000000}, 7}}, mem({})}, 0x58000000},
    // Cell counts.
    {"two_address_cells", 0x58000000, {mem({0, 0x40100000, 0x1000000})}, 0x40200000, 2},
    {"high_address_cell_skips_bank", 0x40000000, {mem({1, 0x40000000, 0x20000000, 0, 0x60000000, 0x1000000})}, 0x60000000, 2},
    {"two_size_cells_beyond_4gib", 0xF0000000, {mem({0x40000000, 1, 0})}, 0xF0000000, 1, 2},
    {"two_size_cells_high_only_is_not_empty", 0x20000000, {mem({0x40000000, 1, 0})}, 0x40000000, 1, 2},
    {"two_size_cells_low_only", 0x48000000, {mem({0x40000000, 0, 0x1000000})}, 0x40000000, 1, 2},
    {"two_and_two_cells", 0x58000000, {mem({0, 0x40000000, 0, 0x20000000})}, 0x58000000, 2, 2},
    {"three_address_cells", 0x58000000, {mem({0, 0, 0x40000000, 0x1000000})}, 0x58000000, 3},
    {"address_cells_all_ones", 0x58000000, {mem({0x40000000, 0x1000000})}, 0x58000000, 0xFFFFFFFF},
    {"three_size_cells", 0x58000000, {mem({0x40000000, 0, 1, 0})}, 0x58000000, 1, 3},
    // No address or no size cell: unusable, exactly-sized properties.
    {"zero_address_cells", 0x58000000, {mem({0x10000000})}, 0x58000000, 0, 1},
    {"zero_size_cells", 0x58000000, {mem({0x40000000})}, 0x58000000, 1, 0},
    {"zero_cells_both", 0x58000000, {mem({0x40000000})}, 0x58000000, 0, 0},
    {"zero_size_cells_with_range", 0x58000000, {mem({0x40000000})}, 0x58000000, 1, 0, range({0x40000000})},
    // An imposed usable range.
    {"range_overrides_containing_bank", 0x40000000, {mem({0x40000000, 0x20000000})}, 0x48000000, {}, {},
     range({0x48000000, 0x1000000})},
    {"range_start_rounded_up", 0x40000000, {mem({0x40000000, 0x20000000})}, 0x40400000, {}, {},
     range({0x40300000, 0x1000000})},
    {"range_clips_bank_end", 0x58000000, {mem({0x4F000000, 0x2000000})}, 0x4F000000, {}, {}, range({0x40000000, 0x10000000})},
    {"range_excludes_bank_above", 0x58000000, {mem({0x50000000, 0x10000000})}, 0x58000000, {}, {},
     range({0x40000000, 0x10000000})},
    {"range_excludes_bank_below", 0x58000000, {mem({0x30000000, 0x10000000})}, 0x58000000, {}, {},
     range({0x48000000, 0x1000000})},
    {"range_of_size_zero", 0x70000000, {mem({0x40000000, 0x20000000})}, 0x70000000, {}, {}, range({0x48000000, 0})},
    {"range_above_4gib", 0x70000000, {mem({0, 0x40000000, 0x20000000})}, 0x70000000, 2, {},
     range({1, 0x48000000, 0x1000000})},
    {"range_two_address_cells", 0x40000000, {mem({0, 0x40000000, 0x20000000})}, 0x48000000, 2, {},
     range({0, 0x48000000, 0x1000000})},
    {"range_two_address_cells_size_bounds", 0x70000000, {mem({0, 0x40000000, 0x20000000})}, 0x70000000, 2, {},
     range({0, 0x38000000, 0x1000000})},
    {"range_two_size_cells", 0x40000000, {mem({0x40000000, 0, 0x20000000})}, 0x48000000, 1, 2,
     range({0x48000000, 0, 0x1000000})},
    {"range_too_short_is_absent", 0x40000000, {mem({0x40000000, 0x20000000})}, 0x40000000, {}, {},
     range({0x48000000, 0x1000000}, 6)},
};

INSTANTIATE_TEST_SUITE_P(Trees, MemStart, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<mem_case> &info) { return std::string(info.param.name); });

TEST(MemStartInput, OnlyABigEndianDeviceTreeIsRead)
{
    EXPECT_EQ(bounded_check(0x60000000, nullptr), 0x60000000u);

    // A boot-tag list: ATAG_CORE then ATAG_MEM for 128 MiB at 0x60000000.
    const uint32_t tags[] = {5, 0x54410001, 0, 0, 0, 4, 0x54410002, 0x8000000, 0x40000000, 0, 0};
    EXPECT_EQ(bounded_check(0x60000000, tags), 0x60000000u);

    // A good tree, then the same with its magic byte-swapped.
    std::vector<uint64_t> tree;
    ASSERT_NO_FATAL_FAILURE(build_tree({"", 0, {mem({0x40000000, 0x1000000})}, 0}, tree));
    EXPECT_EQ(bounded_check(0x60000000, tree.data()), 0x40000000u);
    auto *magic = reinterpret_cast<uint8_t *>(tree.data());
    std::reverse(magic, magic + 4);
    EXPECT_EQ(bounded_check(0x60000000, tree.data()), 0x60000000u);
}

TEST(MemStartCells, ReadCellsAtAnyAlignment)
{
    const uint8_t bytes[] = {0xee, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    const uint8_t *odd = bytes + 1;
    EXPECT_EQ(dt_read_cells(odd, 0), 0x12345678u);
    EXPECT_EQ(dt_read_cells(odd, 1), 0x12345678u);
    EXPECT_EQ(dt_read_cells(odd, 2), 0x123456789abcdef0ull);
    EXPECT_EQ(dt_read_cells(odd, 0xFFFFFFFF), 0x123456789abcdef0ull);
}

TEST(MemStartCells, RootCellsDefaultToOne)
{
    struct {
        std::optional<prop> value;
        uint32_t expect;
    } const rows[] = {
        {std::nullopt, 1},
        {prop{{2}, 3}, 1},
        {prop{{0}}, 0},
        {prop{{2, 7}}, 2},
        {prop{{0xFFFFFFFF}}, 0xFFFFFFFF},
    };
    for (const auto &row : rows) {
        std::vector<uint64_t> tree;
        ASSERT_NO_FATAL_FAILURE(build_tree({"", 0, {}, 0}, tree));
        if (row.value) {
            ASSERT_NO_FATAL_FAILURE(set_prop(tree.data(), 0, "#size-cells", *row.value));
        }
        EXPECT_EQ(dt_root_cells(tree.data(), "#size-cells"), row.expect);
        EXPECT_EQ(dt_root_cells(tree.data(), "#address-cells"), 1u);
    }
}


// A tree from outside whose structure block libfdt could not walk safely:
// the check falls back to the guess instead of hanging or reading outside
// the tree. The same tree unharmed gives the bank's base, so each case shows
// that the damage, and only it, decided.
struct damage_case {
    const char *name;
    void (*damage)(uint8_t *tree);
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
// Header fields by offset (the devicetree standard's flattened format).
constexpr int h_totalsize = 4, h_off_struct = 8, h_off_strings = 12, h_off_rsvmap = 16, h_version = 20,
              h_last_comp = 24, h_size_strings = 32, h_size_struct = 36;
uint8_t *struct_block(uint8_t *t) { return t + be32(t + h_off_struct); }
uint32_t struct_size(uint8_t *t) { return be32(t + h_size_struct); }

// The length word of the first property called `name` (a tag, then the
// length, then the name offset, then the value).
uint8_t *length_of(uint8_t *t, const char *name)
{
    int node = fdt_path_offset(t, "/memory@0");
    int len;
    const void *value = fdt_getprop(t, node, name, &len);
    return value ? static_cast<uint8_t *>(const_cast<void *>(value)) - 8 : nullptr;
}

// Bytes from the "reg" value to the end of the structure block.
uint32_t reg_to_end(uint8_t *t)
{
    return uint32_t(struct_block(t) + struct_size(t) - (length_of(t, "reg") + 8));
}

const damage_case damage_cases[] = {
    // Lengths that wrap the walk's offset back onto the same tag or behind it.
    {"length_near_4gib", [](uint8_t *t) { put_be32(length_of(t, "device_type"), 0xFFFFFFF4); }},
    {"length_wraps_to_zero", [](uint8_t *t) { put_be32(length_of(t, "reg"), 0u - 12); }},
    {"length_all_ones", [](uint8_t *t) { put_be32(length_of(t, "reg"), 0xFFFFFFFF); }},
    // Lengths that run past the structure block by the least amount.
    {"value_one_past_block", [](uint8_t *t) { put_be32(length_of(t, "reg"), reg_to_end(t) + 1); }},
    {"value_padding_past_block", [](uint8_t *t) {
         put_be32(length_of(t, "reg"), reg_to_end(t) - 3);
     }},
    {"value_to_block_end_no_end_tag", [](uint8_t *t) { put_be32(length_of(t, "reg"), reg_to_end(t)); }},
    {"end_tag_outside_block", [](uint8_t *t) { put_be32(t + h_size_struct, struct_size(t) - 4); }},
    {"property_header_cut", [](uint8_t *t) {
         put_be32(t + h_size_struct, uint32_t(length_of(t, "reg") + 4 - struct_block(t)));
     }},
    {"name_runs_off_block", [](uint8_t *t) {
         // The block ends inside the memory node's name.
         uint8_t *s = struct_block(t);
         uint32_t at = 0;
         while (memcmp(s + at, "memory@0", 8) != 0)
             at += 4;
         put_be32(t + h_size_struct, at + 4);
     }},
    // The blocks against the header's totalsize, with sums that would wrap.
    {"struct_block_past_totalsize", [](uint8_t *t) {
         put_be32(t + h_size_struct, be32(t + h_totalsize) - be32(t + h_off_struct) + 1);
     }},
    {"struct_offset_wraps", [](uint8_t *t) {
         put_be32(t + h_off_struct, 0xFFFFFFF0);
     }},
    {"struct_size_wraps", [](uint8_t *t) { put_be32(t + h_size_struct, 0xFFFFFFF0); }},
    {"strings_size_wraps", [](uint8_t *t) { put_be32(t + h_size_strings, 0xFFFFFFF0); }},
    {"strings_past_totalsize", [](uint8_t *t) {
         put_be32(t + h_size_strings, be32(t + h_totalsize) - be32(t + h_off_strings) + 1);
     }},
    {"rsvmap_past_totalsize", [](uint8_t *t) { put_be32(t + h_off_rsvmap, be32(t + h_totalsize) + 1); }},
    // A reservation map with no entry of size 0 inside the tree: libfdt's
    // count of it is then an error code.
    {"rsvmap_no_whole_entry", [](uint8_t *t) { put_be32(t + h_off_rsvmap, be32(t + h_totalsize) - 8); }},
    {"rsvmap_unended", [](uint8_t *t) {
         const uint32_t total = be32(t + h_totalsize);
         put_be32(t + h_off_rsvmap, total - 16);
         put_be32(t + total - 4, 1); // the last entry's size
     }},
    {"totalsize_2gib", [](uint8_t *t) { put_be32(t + h_totalsize, 0x80000000); }},
    {"totalsize_below_header", [](uint8_t *t) { put_be32(t + h_totalsize, 39); }},
    // Versions that libfdt reads differently, or not at all.
    {"version_15", [](uint8_t *t) { put_be32(t + h_version, 15); }},
    {"last_compatible_18", [](uint8_t *t) { put_be32(t + h_last_comp, 18); }},
    // Nesting.
    {"extra_end_node", [](uint8_t *t) {
         uint8_t *s = struct_block(t);
         put_be32(s + struct_size(t) - 4, 2); // the end tag becomes END_NODE
     }},
    {"second_root", [](uint8_t *t) {
         // An empty node after the root's END_NODE, before FDT_END; the
         // strings block moves up into the free space to make room.
         const uint32_t strings = be32(t + h_off_strings), size = struct_size(t);
         memmove(t + strings + 12, t + strings, be32(t + h_size_strings));
         put_be32(t + h_off_strings, strings + 12);
         uint8_t *end = struct_block(t) + size - 4;
         const uint32_t tags[] = {1, 0, 2, 9}; // BEGIN_NODE, the name "", END_NODE, END
         for (int i = 0; i < 4; i++)
             put_be32(end + 4 * i, tags[i]);
         put_be32(t + h_size_struct, size + 12);
     }},
    {"unknown_tag", [](uint8_t *t) { put_be32(length_of(t, "reg") - 4, 5); }},
    {"property_outside_root", [](uint8_t *t) {
         // Root BEGIN_NODE "" (8 bytes) becomes two NOPs: its properties
         // stand outside any node.
         put_be32(struct_block(t), 4);
         put_be32(struct_block(t) + 4, 4);
     }},
};

class MemStartDamagedTree : public ::testing::TestWithParam<damage_case> {};

TEST_P(MemStartDamagedTree, FallsBackToTheGuess)
{
    std::vector<uint64_t> storage;
    ASSERT_NO_FATAL_FAILURE(build_tree({"", 0, {mem({0x40000000, 0x1000000})}, 0}, storage));
    auto *t = reinterpret_cast<uint8_t *>(storage.data());
    ASSERT_EQ(bounded_check(0x60000000, t), 0x40000000u) << "the unharmed tree";
    ASSERT_EQ(bounded_walk(t, be32(t + h_totalsize)), 1u);
    GetParam().damage(t);
    EXPECT_EQ(bounded_walk(t, 0xFFFFFFFF), 0u);
    std::optional<uint32_t> r = bounded_check(0x60000000, t);
    ASSERT_TRUE(r.has_value()) << "the check hung or crashed";
    EXPECT_EQ(hex(*r), hex(0x60000000));
}

INSTANTIATE_TEST_SUITE_P(Trees, MemStartDamagedTree, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &info) { return std::string(info.param.name); });

TEST(MemStartBounds, TreesThatStayReadable)
{
    std::vector<uint64_t> storage;
    ASSERT_NO_FATAL_FAILURE(build_tree({"", 0, {mem({0x40000000, 0x1000000})}, 0}, storage));
    auto *t = reinterpret_cast<uint8_t *>(storage.data());
    const uint32_t total = be32(t + h_totalsize);

    // The limit is what may be read: the whole tree, not a byte less.
    EXPECT_EQ(bounded_walk(t, total), 1u);
    EXPECT_EQ(bounded_walk(t, total - 1), 0u);
    EXPECT_EQ(bounded_walk(t, 39), 0u);
    EXPECT_EQ(bounded_walk(nullptr, 0xFFFFFFFF), 0u);

    // A blob that ends after its totalsize word: the header's own size is
    // read before any field beyond it (the blob is exactly 8 bytes, so a
    // read past it is a sanitizer report in the child).
    {
        std::vector<uint8_t> tiny = {0xd0, 0x0d, 0xfe, 0xed, 0, 0, 0, 8};
        std::unique_ptr<uint8_t[]> exact(new uint8_t[tiny.size()]);
        std::copy(tiny.begin(), tiny.end(), exact.get());
        EXPECT_EQ(bounded_check(0x60000000, exact.get()), 0x60000000u);
    }

    // Version 16 has no structure-block size: the block reaches totalsize,
    // and the free space after FDT_END is not walked.
    put_be32(t + h_version, 16);
    put_be32(t + h_size_struct, 0xFFFFFFFF);
    EXPECT_EQ(bounded_walk(t, total), 1u);
    EXPECT_EQ(bounded_check(0x60000000, t), 0x40000000u);
    put_be32(t + h_version, 17);
    put_be32(t + h_size_struct, 0);
    EXPECT_EQ(bounded_walk(t, total), 0u);

    // A property turned into NOP tags is passed over.
    storage.clear();
    ASSERT_NO_FATAL_FAILURE(build_tree({"", 0, {mem({0x40000000, 0x1000000})}, 0}, storage));
    t = reinterpret_cast<uint8_t *>(storage.data());
    int mem_node = fdt_path_offset(t, "/memory@0");
    ASSERT_EQ(fdt_nop_property(t, mem_node, "device_type"), 0);
    EXPECT_EQ(bounded_walk(t, total), 1u);
    EXPECT_EQ(bounded_check(0x60000000, t), 0x60000000u) << "no memory node any more";
}

} // namespace
