// The test kernel's report: what it was entered with, whether its own bytes
// arrived intact, what the boot code left in the 16 KiB below it, and the
// device tree or boot tags it was handed. One "key: value" line per fact
// over semihosting, then an exit whose status is 0 only when every check
// held. Started through the EFI stub (its tree's /chosen names the UEFI
// system table), it also reads and checks what the stub left behind: the
// final memory map, the configuration tables and the records in them.
//
// It runs at any address with no loader to relocate it: no writable
// globals, no stored pointers, everything hidden so nothing goes through a
// GOT. It writes nothing but its stack, which lies above the image.

#pragma GCC visibility push(hidden)

typedef unsigned int u32;
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned long long u64;

struct entry_state {
    u32 r0, r1, r2, cpsr, sctlr, hsctlr, run, ticks;
};

struct kernel_header_t {
    u32 magic, image_size, table_offset, block_size, filler_size, filler_offset, reserved;
};

extern "C" const kernel_header_t kernel_header;
extern "C" [[noreturn]] void kernel_main(const entry_state *st);

namespace {

constexpr u32 header_magic = 0x4b545856;  // "VXTK"
constexpr u32 mode_usr = 0x10, mode_hyp = 0x1a;
constexpr u32 fdt_magic = 0xd00dfeed;
constexpr u32 atag_none = 0, atag_core = 0x54410001, atag_mem = 0x54410002,
              atag_cmdline = 0x54410009;

// ---- semihosting ----------------------------------------------------------

constexpr u32 sys_write0 = 0x04, sys_exit_extended = 0x20;
constexpr u32 adp_stopped_application_exit = 0x20026;

u32 semihost(u32 op, const void *arg)
{
    register u32 r0 asm("r0") = op;
    register const void *r1 asm("r1") = arg;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

[[noreturn]] void exit_with(u32 status)
{
    u32 block[2] = {adp_stopped_application_exit, status};
    semihost(sys_exit_extended, block);
    for (;;)
        asm volatile("");
}

// ---- one output line --------------------------------------------------------

class line {
public:
    explicit line(const char *key) { str(key).str(": "); }

    line &ch(char c)
    {
        if (n_ < sizeof buf_ - 4)
            buf_[n_++] = c;
        else
            truncated_ = true;
        return *this;
    }
    line &str(const char *s)
    {
        while (*s)
            ch(*s++);
        return *this;
    }
    // Minimal digits, or exactly `digits` of them.
    line &hex(u32 v, int digits = 0)
    {
        str("0x");
        int top = 7;
        if (digits == 0)
            while (top > 0 && (v >> (4 * top)) == 0)
                top--;
        else
            top = digits - 1;
        for (int i = top; i >= 0; i--)
            ch("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
        return *this;
    }
    // 64 bits: the upper word only when it is not zero.
    line &hex64(u64 v)
    {
        u32 hi = u32(v >> 32);
        if (hi == 0)
            return hex(u32(v));
        hex(hi);
        for (int i = 7; i >= 0; i--)
            ch("0123456789abcdef"[(u32(v) >> (4 * i)) & 0xf]);
        return *this;
    }
    // N bytes from ADDR as two hex digits each, in memory order.
    line &bytes(u32 addr, u32 n)
    {
        const volatile u8 *p = reinterpret_cast<const volatile u8 *>(addr);
        for (u32 i = 0; i < n; i++)
            ch("0123456789abcdef"[p[i] >> 4]).ch("0123456789abcdef"[p[i] & 0xf]);
        return *this;
    }
    line &dec(u32 v)
    {
        char d[10];
        int k = 0;
        do {
            d[k++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (k)
            ch(d[--k]);
        return *this;
    }
    ~line()
    {
        if (truncated_) {
            buf_[n_++] = '.';
            buf_[n_++] = '.';
            buf_[n_++] = '.';
        }
        buf_[n_++] = '\n';
        buf_[n_] = 0;
        semihost(sys_write0, buf_);
    }

private:
    char buf_[480];
    unsigned n_ = 0;
    bool truncated_ = false;
};

u32 read32(u32 addr) { return *reinterpret_cast<const volatile u32 *>(addr); }

u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

u64 read64(u32 addr) { return read32(addr) | u64(read32(addr + 4)) << 32; }

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// ---- image check ------------------------------------------------------------

struct crc_table_t {
    u32 v[256];
    constexpr crc_table_t() : v()
    {
        for (u32 i = 0; i < 256; i++) {
            u32 c = i;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (c & 1 ? 0xedb88320u : 0);
            v[i] = c;
        }
    }
};
constexpr crc_table_t crc_table;

// The CRC-32 of zlib, so that the build step can use zlib.crc32.
u32 crc32(const u8 *p, u32 n)
{
    u32 c = 0xffffffff;
    while (n--)
        c = crc_table.v[(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

bool check_image(u32 run)
{
    const kernel_header_t &h = kernel_header;
    const u8 *base = reinterpret_cast<const u8 *>(run);
    u32 block = h.block_size;
    u32 blocks = block ? (h.table_offset + block - 1) / block : 0;
    bool sane = h.magic == header_magic && block >= 64 && (block & (block - 1)) == 0 &&
                h.table_offset % 4 == 0 && h.image_size < 0x10000000 &&
                h.table_offset + 4 * blocks + 4 == h.image_size;
    line("image_size").hex(h.image_size);
    if (!sane) {
        line("image").str("corrupt at ").hex(run).str(" (header)");
        return false;
    }
    // A table that does not match its own CRC cannot judge the blocks.
    const u8 *table = base + h.table_offset;
    if (crc32(table, 4 * blocks) != read32(run + h.image_size - 4)) {
        line("image").str("corrupt at ").hex(run + h.table_offset).str(" (checksum table)");
        return false;
    }
    u32 first_bad = 0, bad = 0;
    for (u32 i = 0; i < blocks; i++) {
        u32 off = i * block;
        u32 len = h.table_offset - off < block ? h.table_offset - off : block;
        u32 want = table[4 * i] | table[4 * i + 1] << 8 | table[4 * i + 2] << 16 |
                   u32(table[4 * i + 3]) << 24;
        if (crc32(base + off, len) != want && bad++ == 0)
            first_bad = run + off;
    }
    if (bad) {
        line("image").str("corrupt at ").hex(first_bad).str(" blocks=").dec(bad).str(" of ")
            .hex(block).str(" bytes");
        return false;
    }
    line("image").str("intact");
    return true;
}

// ---- page directory ---------------------------------------------------------

constexpr u32 pgdir_size = 0x4000;
constexpr u32 section_mask = 0xfe3, section_fixed = 0xc02;  // AP=11, domain 0, bit 9 0, section
constexpr u32 attr_bits = 0x1c, uncached = 0x10, wb_v4 = 0x1c, wb_v7 = 0x0c;

// Checks the 4096 section descriptors directly below the run address.
bool check_pgdir(u32 run)
{
    if (run < pgdir_size) {
        line("pgdir").str("absent (no room below the kernel)");
        return true;
    }
    u32 dir = (run - pgdir_size) & ~0x3fffu;
    // Entries that do not even map their own section flat are not a
    // directory: the boot code never turned on an MMU through one.
    bool looks = false;
    for (u32 i = 0; i < 4; i++) {
        u32 e = read32(dir + 4 * i);
        looks |= (e >> 20) == i && (e & 3) == 2;
    }
    if (!looks) {
        line("pgdir").str("absent");
        return true;
    }
    u32 s = dir & ~0x3ffffu;
    bool has_window = s < 0xf0000000u;
    u32 attr = 0, extra[2] = {0, 0}, n_extra = 0;
    for (u32 i = 0; i < 4096; i++) {
        u32 e = read32(dir + 4 * i), b = i << 20, low = e & attr_bits;
        bool in_window = has_window && b >= s && b - s < 0x10000000u;
        bool cacheable = low == wb_v4 || low == wb_v7;
        bool ok = (e & 0xfff00000u) == b && (e & section_mask) == section_fixed &&
                  (cacheable || low == uncached) && (!cacheable || attr == 0 || attr == low) &&
                  (cacheable || !in_window);
        if (ok && cacheable && !in_window) {
            ok = n_extra < 2 && (n_extra == 0 || i == extra[0] + 1);
            if (ok)
                extra[n_extra++] = i;
        }
        if (!ok) {
            line("pgdir").str("bad index=").hex(i).str(" value=").hex(e, 8);
            return false;
        }
        if (cacheable)
            attr = low;
    }
    line l("pgdir");
    l.str("ok attr=");
    if (attr)
        l.hex(attr | 2, 2);
    else
        l.str("none");
    l.str(" window=");
    if (has_window) {
        u32 first = (s + 0xfffff) >> 20;
        l.hex(first).str("-").hex(first + 255);
    } else {
        l.str("none");
    }
    l.str(" extra=");
    if (n_extra == 0)
        l.str("none");
    for (u32 k = 0; k < n_extra; k++)
        (k ? l.str(",") : l).hex(extra[k]);
    return true;
}

// ---- device tree ------------------------------------------------------------

constexpr u32 fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4, fdt_end = 9;
constexpr u32 max_tree = 0x2000000;

bool printable_strings(const u8 *v, u32 len)
{
    if (len == 0 || v[len - 1] != 0 || v[0] == 0)
        return false;
    for (u32 i = 0; i + 1 < len; i++) {
        if (v[i] == 0 ? v[i + 1] == 0 : (v[i] < 0x20 || v[i] > 0x7e))
            return false;
    }
    return true;
}

void put_value(line &l, const u8 *v, u32 len)
{
    if (printable_strings(v, len)) {
        for (u32 i = 0; i + 1 < len; i++)
            l.ch(v[i] ? char(v[i]) : ',');
    } else if (len % 4 == 0) {
        l.str("<");
        for (u32 i = 0; i < len; i += 4)
            (i ? l.str(" ") : l).hex(be32(v + i));
        l.str(">");
    } else {
        l.str("[");
        for (u32 i = 0; i < len; i++)
            (i ? l.str(" ") : l).hex(v[i], 2);
        l.str("]");
    }
}

// The /chosen properties that the UEFI checks read (null when absent).
struct property {
    const u8 *v;
    u32 len;
};
struct chosen_info {
    property bootargs, system_table, mmap_start, mmap_size, desc_size, desc_ver;
};

void note_chosen(chosen_info &c, const char *name, const u8 *value, u32 len)
{
    property p{value, len};
    if (same(name, "bootargs"))
        c.bootargs = p;
    else if (same(name, "vexal,uefi-system-table"))
        c.system_table = p;
    else if (same(name, "vexal,uefi-mmap-start"))
        c.mmap_start = p;
    else if (same(name, "vexal,uefi-mmap-size"))
        c.mmap_size = p;
    else if (same(name, "vexal,uefi-mmap-desc-size"))
        c.desc_size = p;
    else if (same(name, "vexal,uefi-mmap-desc-ver"))
        c.desc_ver = p;
}

// The innermost open node: what is needed to report it once its
// properties (which precede its children) have all been seen.
struct node_info {
    const char *name;
    u32 depth;
    const u8 *reg, *usable;
    u32 reg_len, usable_len;
    bool memory, done;
};

void finish_node(node_info &n, const u8 *address_cells, const u8 *size_cells)
{
    if (n.done)
        return;
    n.done = true;
    if (n.depth == 1) {
        line l("root");
        l.str("#address-cells=");
        address_cells ? l.hex(be32(address_cells)) : l.str("none");
        l.str(" #size-cells=");
        size_cells ? l.hex(be32(size_cells)) : l.str("none");
    }
    if (n.memory) {
        line l("memory");
        l.str(n.name).str(" reg=");
        n.reg ? put_value(l, n.reg, n.reg_len) : (void)l.str("none");
        if (n.usable)
            put_value(l.str(" usable="), n.usable, n.usable_len);
    }
}

bool report_tree(u32 addr, chosen_info &chosen)
{
    const u8 *t = reinterpret_cast<const u8 *>(addr);
    u32 total = be32(t + 4), off_struct = be32(t + 8), off_strings = be32(t + 12),
        version = be32(t + 20);
    line("dtb").str("yes totalsize=").hex(total).str(" version=").hex(version);
    u32 struct_end = version >= 17 ? off_struct + be32(t + 36) : total;
    if (total < 40 || total > max_tree || off_struct >= total || off_strings >= total ||
        struct_end > total || struct_end < off_struct || off_struct % 4) {
        line("dtb").str("malformed header");
        return false;
    }
    const u8 *address_cells = nullptr, *size_cells = nullptr;
    node_info node{};
    u32 depth = 0, pos = off_struct;
    bool in_chosen = false;
    while (pos + 4 <= struct_end) {
        u32 tok = be32(t + pos), at = pos;
        pos += 4;
        if (tok == fdt_begin_node) {
            finish_node(node, address_cells, size_cells);
            const char *name = reinterpret_cast<const char *>(t + pos);
            while (pos < struct_end && t[pos])
                pos++;
            pos = (pos + 4) & ~3u;
            depth++;
            node = node_info{name, depth, nullptr, nullptr, 0, 0, false, false};
            in_chosen = depth == 2 && same(name, "chosen");
        } else if (tok == fdt_end_node) {
            if (depth == 0)
                break;
            finish_node(node, address_cells, size_cells);
            depth--;
            in_chosen = false;
        } else if (tok == fdt_prop) {
            if (pos + 8 > struct_end)
                break;
            u32 len = be32(t + pos), nameoff = be32(t + pos + 4);
            const u8 *value = t + pos + 8;
            pos += 8 + ((len + 3) & ~3u);
            if (pos > struct_end || off_strings + nameoff >= total) {
                line("dtb").str("malformed property at ").hex(addr + at);
                return false;
            }
            const char *name = reinterpret_cast<const char *>(t + off_strings + nameoff);
            if (depth == 1 && len >= 4 && same(name, "#address-cells"))
                address_cells = value;
            if (depth == 1 && len >= 4 && same(name, "#size-cells"))
                size_cells = value;
            if (same(name, "device_type") && len == 7 &&
                same(reinterpret_cast<const char *>(value), "memory"))
                node.memory = true;
            if (same(name, "reg"))
                node.reg = value, node.reg_len = len;
            if (same(name, "vexal,usable-memory"))
                node.usable = value, node.usable_len = len;
            if (in_chosen) {
                note_chosen(chosen, name, value, len);
                line l("chosen");
                l.str(name).str("=");
                put_value(l, value, len);
            }
        } else if (tok == fdt_end) {
            if (depth != 0)
                break;
            return true;
        } else if (tok != fdt_nop) {
            line("dtb").str("malformed token ").hex(tok).str(" at ").hex(addr + at);
            return false;
        }
    }
    line("dtb").str("malformed structure at ").hex(addr + pos);
    return false;
}

// ---- boot tags --------------------------------------------------------------

bool report_atags(u32 addr)
{
    line("atags").str("core");
    u32 p = addr;
    for (int count = 0; count < 256; count++) {
        u32 size = read32(p), tag = read32(p + 4);
        if (tag == atag_none)
            return true;
        if (size < 2 || size > 0x1000) {
            line("atags").str("malformed at ").hex(p);
            return false;
        }
        if (tag == atag_mem && size >= 4) {
            line("atag_mem").str("start=").hex(read32(p + 12)).str(" size=").hex(read32(p + 8));
        } else if (tag == atag_cmdline) {
            line l("atag_cmdline");
            const char *s = reinterpret_cast<const char *>(p + 8);
            for (u32 i = 0; i < 4 * (size - 2) && s[i]; i++)
                l.ch(s[i]);
        } else if (tag != atag_core) {
            line("atag").hex(tag, 8).str(" words=").hex(size);
        }
        p += 4 * size;
    }
    line("atags").str("malformed: no end at ").hex(p);
    return false;
}

bool report_r2(u32 r2, chosen_info &chosen)
{
    if (r2 == 0 || r2 % 4) {
        line("dtb").str("no");
        line("atags").str("none");
        return true;
    }
    if (be32(reinterpret_cast<const u8 *>(r2)) == fdt_magic)
        return report_tree(r2, chosen);
    line("dtb").str("no");
    if (read32(r2 + 4) == atag_core)
        return report_atags(r2);
    line("atags").str("none");
    return true;
}

u32 read_midr()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
    return v;
}

// ---- UEFI road ------------------------------------------------------------------

// One line per check, so that a failing run names what broke.
bool check(const char *what, bool ok)
{
    line("uefi_check").str(what).str(ok ? " ok" : " FAILED");
    return ok;
}

constexpr u64 efi_system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr u32 st_number_of_table_entries = 64, st_configuration_table = 68;
constexpr u32 config_entry_size = 20;  // EFI_GUID and a 32-bit VendorTable
constexpr u32 max_config_tables = 256;
constexpr u64 efi_memory_runtime = 1ull << 63;
constexpr u32 efi_loader_data = 2;
constexpr u32 psr_flags = 0xf8000000, mode_mask = 0x1f;
constexpr u32 sctlr_m = 0x1, sctlr_c = 0x4, hsctlr_te = 0x40000000;
constexpr u32 window_offset = 0x3000, window_size = 0x2000000, text_offset = 0x8000;

struct efi_guid {
    u32 data1;
    u16 data2, data3;
    u8 data4[8];
};

// The tables the kernel relies on, by the GUIDs it was promised.
constexpr efi_guid boot_memory_map_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr efi_guid cpu_state_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr efi_guid mem_reserve_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
// The optional features' tables: present only when the firmware offered
// the device or the file behind them.
constexpr efi_guid initrd_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr efi_guid tpm_log_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr efi_guid tcg2_final_events_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr efi_guid random_seed_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr efi_guid screen_info_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

u32 read_le(u32 addr, int bytes)
{
    const volatile u8 *p = reinterpret_cast<const volatile u8 *>(addr);
    u32 v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// An EFI_GUID in memory against one of the GUIDs above, field by field.
bool guid_at(u32 addr, const efi_guid &g)
{
    if (read_le(addr, 4) != g.data1 || read_le(addr + 4, 2) != g.data2 ||
        read_le(addr + 6, 2) != g.data3)
        return false;
    for (u32 i = 0; i < 8; i++)
        if (read_le(addr + 8 + i, 1) != g.data4[i])
            return false;
    return true;
}

void put_guid(line &l, u32 addr)
{
    auto digits = [&](u32 v, int n) {
        for (int i = n - 1; i >= 0; i--)
            l.ch("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
    };
    digits(read_le(addr, 4), 8);
    l.ch('-');
    digits(read_le(addr + 4, 2), 4);
    l.ch('-');
    digits(read_le(addr + 6, 2), 4);
    l.ch('-');
    for (u32 i = 0; i < 8; i++) {
        if (i == 2)
            l.ch('-');
        digits(read_le(addr + 8 + i, 1), 2);
    }
}

struct memory_map {
    u32 start, size, stride;
};

struct descriptor {
    u32 type;
    u64 phys, virt, pages, attr;
    u64 end() const { return phys + (pages << 12); }
};

descriptor descriptor_at(const memory_map &m, u32 off)
{
    u32 a = m.start + off;
    return descriptor{read32(a), read64(a + 8), read64(a + 16), read64(a + 24), read64(a + 32)};
}

// After SetVirtualAddressMap the firmware's own pointers (the system
// table's ConfigurationTable among them) are virtual: map one back through
// the runtime descriptor whose virtual range holds it.
u32 to_physical(const memory_map &m, u32 p)
{
    for (u32 off = 0; off < m.size; off += m.stride) {
        descriptor d = descriptor_at(m, off);
        if (!(d.attr & efi_memory_runtime) || d.virt == d.phys || d.virt == ~0ull)
            continue;
        if (p >= d.virt && p - d.virt < (d.pages << 12))
            return u32(d.phys + (p - d.virt));
    }
    return p;
}

void report_memory_map(const memory_map &m)
{
    for (u32 off = 0; off < m.size; off += m.stride) {
        descriptor d = descriptor_at(m, off);
        line("mmap").str("type=").hex(d.type).str(" phys=").hex64(d.phys).str(" pages=")
            .hex64(d.pages).str(" virt=").hex64(d.virt).str(" attr=").hex64(d.attr);
        if (d.attr & efi_memory_runtime)
            line("runtime").str("phys=").hex64(d.phys).str(" pages=").hex64(d.pages)
                .str(" virt=").hex64(d.virt);
    }
}

// Every byte of [start, end) lies in EfiLoaderData descriptors; WHAT
// names the range in the line that says where it is not.
bool is_loader_data(const memory_map &m, u64 start, u64 end, const char *what)
{
    for (u32 rounds = 0; start < end && rounds < 64; rounds++) {
        bool moved = false;
        for (u32 off = 0; off < m.size && !moved; off += m.stride) {
            descriptor d = descriptor_at(m, off);
            if (d.type == efi_loader_data && start >= d.phys && start < d.end())
                start = d.end(), moved = true;
        }
        if (!moved) {
            line(what).str("not loader data at ").hex64(start);
            return false;
        }
    }
    return start >= end;
}

// The text after KEY in the word of the command line that starts with it
// (null when there is none); LEN receives its length.
const char *option_value(const property &p, const char *key, u32 &len)
{
    if (!p.v)
        return nullptr;
    const char *s = reinterpret_cast<const char *>(p.v);
    for (u32 i = 0; i < p.len && s[i]; i++) {
        if (i > 0 && s[i - 1] != ' ')
            continue;
        u32 k = 0;
        while (key[k] && i + k < p.len && s[i + k] == key[k])
            k++;
        if (key[k])
            continue;
        const char *v = s + i + k;
        len = 0;
        while (i + k + len < p.len && v[len] && v[len] != ' ')
            len++;
        return v;
    }
    return nullptr;
}

// WORD alone, as one word of the command line.
bool has_word(const property &p, const char *word)
{
    u32 len = 0;
    return option_value(p, word, len) && len == 0;
}

struct config_tables {
    u32 boot_memory_map, cpu_state, mem_reserve;
    u32 initrd, tpm_log, final_events, random_seed, screen_info;
};

// The first table under each GUID (0: none).
void note_table(config_tables &found, u32 entry, u32 table)
{
    struct {
        const efi_guid &guid;
        u32 &slot;
    } const known[] = {
        {boot_memory_map_guid, found.boot_memory_map}, {cpu_state_guid, found.cpu_state},
        {mem_reserve_guid, found.mem_reserve},         {initrd_guid, found.initrd},
        {tpm_log_guid, found.tpm_log},                 {tcg2_final_events_guid, found.final_events},
        {random_seed_guid, found.random_seed},         {screen_info_guid, found.screen_info},
    };
    for (const auto &k : known)
        if (guid_at(entry, k.guid) && !k.slot)
            k.slot = table;
}

bool report_config_tables(u32 system_table, const memory_map &m, config_tables &found)
{
    u32 n = read32(system_table + st_number_of_table_entries);
    u32 raw = read32(system_table + st_configuration_table), at = to_physical(m, raw);
    line("uefi_config_tables").str("count=").dec(n).str(" at=").hex(raw).str(" physical=")
        .hex(at);
    if (!check("config_table_count", n <= max_config_tables))
        return false;
    for (u32 i = 0; i < n; i++) {
        u32 e = at + i * config_entry_size, table = to_physical(m, read32(e + 16));
        line l("config_table");
        put_guid(l, e);
        l.str(" ").hex(table);
        note_table(found, e, table);
    }
    return true;
}

// The boot memory map table is the record /chosen points into.
bool check_boot_memory_map(u32 record, const memory_map &m, u32 desc_ver)
{
    if (!check("boot_memory_map_present", record != 0))
        return false;
    u32 map_size = read32(record), desc_size = read32(record + 4), ver = read32(record + 8),
        key = read32(record + 12), capacity = read32(record + 16);
    line("boot_memory_map").str("record=").hex(record).str(" map_size=").hex(map_size)
        .str(" desc_size=").hex(desc_size).str(" desc_ver=").hex(ver).str(" map_key=").hex(key)
        .str(" capacity=").hex(capacity);
    bool ok = check("boot_memory_map_is_chosen_map", record + 24 == m.start &&
                                                        map_size == m.size &&
                                                        desc_size == m.stride && ver == desc_ver);
    return ok & check("boot_memory_map_capacity", map_size <= capacity);
}

// What the stub recorded after leaving boot services against what the
// kernel found: outside HYP nothing on the road writes the CPSR (but any
// comparison sets its condition flags), and of the control register only
// M and C are turned off.
bool check_cpu_state(u32 record, const entry_state *st)
{
    if (!check("cpu_state_present", record != 0))
        return false;
    u32 cpsr_entry = read32(record), sctlr_entry = read32(record + 4),
        cpsr_exit = read32(record + 8), sctlr_exit = read32(record + 12);
    line("cpu_state").str("cpsr_at_entry=").hex(cpsr_entry, 8).str(" sctlr_at_entry=")
        .hex(sctlr_entry, 8).str(" cpsr_after_exit=").hex(cpsr_exit, 8)
        .str(" sctlr_after_exit=").hex(sctlr_exit, 8);
    if ((st->cpsr & mode_mask) == mode_hyp) {
        bool ok = check("cpu_state_hyp_after_exit", (cpsr_exit & mode_mask) == mode_hyp);
        ok &= check("hsctlr_mmu_and_dcache_off",
                    st->hsctlr == (sctlr_exit & ~(sctlr_m | sctlr_c | hsctlr_te)));
        return ok & check("sctlr_mmu_and_dcache_off", (st->sctlr & (sctlr_m | sctlr_c)) == 0);
    }
    bool ok = check("cpsr_as_after_exit", ((st->cpsr ^ cpsr_exit) & ~psr_flags) == 0);
    return ok & check("sctlr_mmu_and_dcache_off",
                      st->sctlr == (sctlr_exit & ~(sctlr_m | sctlr_c)));
}

bool check_mem_reserve(u32 record)
{
    if (!check("mem_reserve_present", record != 0))
        return false;
    u32 w[4] = {read32(record), read32(record + 4), read32(record + 8), read32(record + 12)};
    line("mem_reserve").str("size=").hex(w[0]).str(" count=").hex(w[1]).str(" next=")
        .hex64(w[2] | u64(w[3]) << 32);
    return check("mem_reserve_empty", (w[0] | w[1] | w[2] | w[3]) == 0);
}

bool check_kernel_window(u32 run, const memory_map &m)
{
    u32 base = run - text_offset;
    line("kernel_window").hex(base + window_offset).str("-")
        .hex(base + window_offset + window_size);
    bool ok = check("run_address_2mib_plus_8000", (run & 0x1fffff) == text_offset);
    return ok & check("kernel_window_loader_data",
                      is_loader_data(m, base + window_offset,
                                     u64(base) + window_offset + window_size, "kernel_window"));
}

// ---- the optional features' tables -------------------------------------------

// A number as the tests write one: "0x" and hex digits, or decimal digits.
bool parse_number(const char *s, u32 n, u32 &out)
{
    u32 base = 10, i = 0;
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        base = 16, i = 2;
    if (i == n)
        return false;
    out = 0;
    for (; i < n; i++) {
        char c = s[i];
        u32 d = c >= '0' && c <= '9' ? u32(c - '0')
              : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10) : 99;
        if (d >= base)
            return false;
        out = out * base + d;
    }
    return true;
}

// The initial RAM disk must end below the limit the kernel can reach
// early (512 MiB above its 4 MiB-aligned run address), lie in loader data
// and, when the test says what it passed ("vxtk.ramdisk=<size>:<crc32>"),
// hold exactly those bytes.
constexpr u32 initrd_limit_align = 0x400000, initrd_limit_span = 0x20000000;

bool check_initrd(u32 record, u32 run, const memory_map &m, const property &bootargs)
{
    u32 want_len = 0;
    const char *want = option_value(bootargs, "vxtk.ramdisk=", want_len);
    if (!record) {
        line("initrd").str("none");
        return !want || check("initrd_present", false);
    }
    u32 base = read32(record), size = read32(record + 4);
    u32 limit = (run & ~(initrd_limit_align - 1)) + initrd_limit_span;
    u32 crc = crc32(reinterpret_cast<const u8 *>(base), size);
    line("initrd").str("base=").hex(base).str(" size=").hex(size).str(" end=")
        .hex64(u64(base) + size).str(" limit=").hex(limit).str(" crc32=").hex(crc, 8);
    bool ok = check("initrd_below_hard_limit", u64(base) + size <= limit);
    ok &= check("initrd_loader_data",
                size == 0 || is_loader_data(m, base, u64(base) + size, "initrd"));
    if (want) {
        u32 colon = 0, want_size = 0, want_crc = 0;
        while (colon < want_len && want[colon] != ':')
            colon++;
        bool parsed = colon < want_len && parse_number(want, colon, want_size) &&
                      parse_number(want + colon + 1, want_len - colon - 1, want_crc);
        ok &= check("initrd_matches_command_line",
                    parsed && size == want_size && crc == want_crc);
    }
    return ok;
}

// TPM event logs (TCG PC Client platform firmware profile).
constexpr u32 ev_no_action = 3, ev_event_tag = 6;
constexpr u32 alg_sha256 = 0x000b;
constexpr u32 max_banks = 8, max_tpm_log = 0x1000000, max_final_events = 1024;
constexpr u32 pcr_event_header = 32;  // TCG_PCR_EVENT up to its event data

// The banks that the log's first event (its ID event, "Spec ID Event03") lists.
struct log_banks {
    u32 count;
    u32 alg[max_banks], digest_size[max_banks];
};

bool read_id_event(u32 log, u32 size, log_banks &id)
{
    static constexpr char signature[16] = "Spec ID Event03";
    if (size < pcr_event_header)
        return false;
    u32 data_size = read_le(log + 28, 4);
    bool zero_digest = true;
    for (u32 i = 0; i < 20; i++)
        zero_digest &= read_le(log + 8 + i, 1) == 0;
    if (read_le(log, 4) != 0 || read_le(log + 4, 4) != ev_no_action || !zero_digest ||
        data_size < 28 || data_size > size - pcr_event_header)
        return false;
    for (u32 i = 0; i < 16; i++)
        if (read_le(log + 32 + i, 1) != u8(signature[i]))
            return false;
    id.count = read_le(log + 56, 4);
    if (id.count == 0 || id.count > max_banks || 28 + 4 * id.count > data_size)
        return false;
    for (u32 j = 0; j < id.count; j++) {
        id.alg[j] = read_le(log + 60 + 4 * j, 2);
        id.digest_size[j] = read_le(log + 62 + 4 * j, 2);
        line("tpm_bank").str("alg=").hex(id.alg[j]).str(" digest_size=").dec(id.digest_size[j]);
    }
    return true;
}

// One event as read: where its parts are, 0 for a size that does not fit.
struct tpm_event {
    u32 size, pcr, type, sha256, data, data_size;
};

// A TCG_PCR_EVENT2 at E with at most AVAIL bytes left: one digest per bank.
tpm_event read_event2(u32 e, u32 avail, const log_banks &id)
{
    tpm_event ev{0, read_le(e, 4), read_le(e + 4, 4), 0, 0, 0};
    if (avail < 12 || read_le(e + 8, 4) != id.count)
        return ev;
    u32 off = 12;
    for (u32 i = 0; i < id.count; i++) {
        if (avail - off < 2)
            return ev;
        u32 alg = read_le(e + off, 2), k = 0;
        while (k < id.count && id.alg[k] != alg)
            k++;
        if (k == id.count || avail - off - 2 < id.digest_size[k])
            return ev;
        if (alg == alg_sha256)
            ev.sha256 = e + off + 2;
        off += 2 + id.digest_size[k];
    }
    if (avail - off < 4)
        return ev;
    ev.data_size = read_le(e + off, 4);
    if (ev.data_size > avail - off - 4)
        return ev;
    ev.data = e + off + 4;
    ev.size = off + 4 + ev.data_size;
    return ev;
}

// A TCG_PCR_EVENT (TCG 1.2 log, and a crypto-agile log's first event).
tpm_event read_event1(u32 e, u32 avail)
{
    tpm_event ev{0, read_le(e, 4), read_le(e + 4, 4), 0, e + pcr_event_header, 0};
    if (avail < pcr_event_header)
        return ev;
    ev.data_size = read_le(e + 28, 4);
    if (ev.data_size <= avail - pcr_event_header)
        ev.size = pcr_event_header + ev.data_size;
    return ev;
}

// One line per event with its SHA-256 digest, which the tests compare
// with hashes of their own; a tagged event adds its tag and, last on the
// line since it may hold blanks, its text.
line &put_event(line &l, u32 n, u32 offset, const tpm_event &ev)
{
    l.str("n=").dec(n).str(" offset=").hex(offset).str(" pcr=").dec(ev.pcr).str(" type=")
        .hex(ev.type).str(" size=").hex(ev.size);
    if (ev.sha256)
        l.str(" sha256=").bytes(ev.sha256, 32);
    if (ev.type == ev_event_tag && ev.data_size >= 8) {
        u32 tag_size = read_le(ev.data + 4, 4);
        l.str(" tag=").hex(read_le(ev.data, 4), 8).str(" tag_size=").dec(tag_size);
        const u8 *text = reinterpret_cast<const u8 *>(ev.data + 8);
        if (tag_size <= ev.data_size - 8 && printable_strings(text, tag_size))
            l.str(" tag_text=").str(reinterpret_cast<const char *>(text));
    }
    return l;
}

// The final-events table holds what the firmware logged after the log was
// copied: the record's final_events_preboot_size must fall on one of its
// event boundaries.
bool report_final_events(u32 table, const log_banks &id, u32 preboot)
{
    u64 version = read64(table), count = read64(table + 8);
    line("tpm_final_events").str("version=").hex64(version).str(" count=").hex64(count)
        .str(" preboot_size=").hex(preboot);
    if (!check("tpm_final_events_count", count <= max_final_events))
        return false;
    u32 off = 0, before = 0;
    bool boundary = preboot == 0, parsed = true;
    for (u32 n = 0; n < u32(count); n++) {
        tpm_event ev = read_event2(table + 16 + off, max_tpm_log, id);
        line l("tpm_final_event");
        l.str(off >= preboot ? "after_copy=1 " : "after_copy=0 ");
        put_event(l, n, off, ev);
        if (ev.size == 0) {
            parsed = false;
            break;
        }
        off += ev.size;
        if (off <= preboot)
            before = n + 1;
        boundary |= off == preboot;
    }
    line("tpm_final_preboot").str("events=").dec(before).str(" size=").hex(preboot);
    bool ok = check("tpm_final_events_parse", parsed);
    return ok & check("tpm_final_preboot_at_event_boundary", boundary);
}

bool report_tpm_log(u32 record, u32 final_events)
{
    u32 size = read32(record), preboot = read32(record + 4), version = read_le(record + 8, 1);
    u32 log = record + 9;
    line("tpm_log").str("size=").hex(size).str(" final_events_preboot_size=").hex(preboot)
        .str(" version=").dec(version);
    if (!check("tpm_log_version", version == 1 || version == 2) ||
        !check("tpm_log_size", size <= max_tpm_log))
        return false;
    log_banks id{};
    bool agile = version == 2;
    if (agile && !check("tpm_log_id_event", read_id_event(log, size, id)))
        return false;
    u32 off = 0, n = 0;
    while (off < size) {
        // A crypto-agile log starts with one event in the TCG 1.2 layout.
        tpm_event ev = agile && off > 0 ? read_event2(log + off, size - off, id)
                                        : read_event1(log + off, size - off);
        line l("tpm_event");
        put_event(l, n++, off, ev);
        if (ev.size == 0)
            break;
        off += ev.size;
    }
    bool ok = check("tpm_log_parses_to_its_size", off == size);
    if (agile && final_events)
        ok &= report_final_events(final_events, id, preboot);
    else
        ok &= check("tpm_final_preboot_without_table", preboot == 0);
    return ok;
}

// ---- PCR 9 through the TPM's FIFO interface ---------------------------------------

// The TCG PC Client FIFO interface at locality 0 (QEMU's tpm-tis-device,
// its base from the device tree, passed as "vxtk.tpm=<base>"): just enough
// to send TPM2_PCR_Read once and compare the TPM's PCR 9 with the log.
constexpr u32 tis_access = 0x00, tis_sts = 0x18, tis_burst = 0x19, tis_fifo = 0x24;
constexpr u32 access_request_use = 0x02, access_active = 0x20, access_valid = 0x80;
constexpr u32 sts_valid = 0x80, sts_command_ready = 0x40, sts_go = 0x20, sts_data_avail = 0x10;
constexpr u32 tis_polls = 5000000;
constexpr u32 tpm_response_max = 64;

void mmio_write8(u32 addr, u32 v) { *reinterpret_cast<volatile u8 *>(addr) = u8(v); }

bool tis_wait(u32 reg, u32 mask)
{
    for (u32 i = 0; i < tis_polls; i++)
        if ((read_le(reg, 1) & mask) == mask)
            return true;
    return false;
}

// Room in the FIFO; 0 after polling for it in vain.
u32 tis_burst_count(u32 base)
{
    for (u32 i = 0; i < tis_polls; i++) {
        u32 burst = read_le(base + tis_burst, 2);
        if (burst)
            return burst;
    }
    return 0;
}

// TPM2_PCR_Read of PCR 9 in the SHA-256 bank (big-endian, no sessions).
constexpr u8 pcr_read_command[] = {
    0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e,  // TPM_ST_NO_SESSIONS, size, TPM_CC_PCR_Read
    0, 0, 0, 1, 0x00, 0x0b, 3, 0x00, 0x02, 0x00};  // one selection: SHA-256, PCR 9

// Sends the command and reads the response into OUT; the step that failed, or null.
const char *tis_pcr_read(u32 base, u8 (&out)[tpm_response_max], u32 &size)
{
    mmio_write8(base + tis_access, access_request_use);
    if (!tis_wait(base + tis_access, access_valid | access_active))
        return "locality";
    mmio_write8(base + tis_sts, sts_command_ready);
    if (!tis_wait(base + tis_sts, sts_command_ready))
        return "command ready";
    for (u32 i = 0, room = 0; i < sizeof pcr_read_command; i++, room--) {
        if (room == 0 && (room = tis_burst_count(base)) == 0)
            return "burst count";
        mmio_write8(base + tis_fifo, pcr_read_command[i]);
    }
    if (!tis_wait(base + tis_sts, sts_valid))
        return "command taken";
    mmio_write8(base + tis_sts, sts_go);
    size = 10;
    for (u32 i = 0; i < size; i++) {
        if (!tis_wait(base + tis_sts, sts_valid | sts_data_avail))
            return "response";
        out[i] = u8(read_le(base + tis_fifo, 1));
        if (i == 5)
            size = be32(out + 2) < tpm_response_max ? be32(out + 2) : tpm_response_max;
    }
    mmio_write8(base + tis_sts, sts_command_ready);
    mmio_write8(base + tis_access, access_active);  // give the locality back
    return nullptr;
}

bool check_pcr9(const property &bootargs)
{
    u32 len = 0, base = 0;
    const char *v = option_value(bootargs, "vxtk.tpm=", len);
    if (!v)
        return true;
    u8 r[tpm_response_max] = {};
    u32 size = 0;
    const char *failed = parse_number(v, len, base) ? tis_pcr_read(base, r, size) : "option";
    // Header, update counter, the selection echoed (10 bytes), one 32-byte digest.
    constexpr u32 digest_at = 10 + 4 + 10 + 4 + 2, response_size = digest_at + 32;
    if (!failed && (be32(r + 6) != 0 || size != response_size || be32(r + 24) != 1 ||
                    (r[28] << 8 | r[29]) != 32))
        failed = "response fields";
    line l("tpm_pcr");
    if (failed)
        l.str("failed at ").str(failed).str(" rc=").hex(be32(r + 6));
    else
        l.str("pcr=9 sha256=").bytes(reinterpret_cast<u32>(r + digest_at), 32);
    return check("tpm_pcr9_read", !failed);
}

constexpr u32 max_seed = 0x10000, seed_line_bytes = 64;

// The seed's bytes in hex, so that a test can find a variable's content
// behind the RNG's bytes.
bool report_random_seed(u32 record)
{
    u32 size = read32(record);
    line("random_seed").str("size=").dec(size);
    if (!check("random_seed_size", size > 0 && size <= max_seed))
        return false;
    bool nonzero = false;
    for (u32 i = 0; i < size; i++)
        nonzero |= read_le(record + 4 + i, 1) != 0;
    for (u32 off = 0; off < size; off += seed_line_bytes)
        line("random_seed_hex").bytes(record + 4 + off,
                                      size - off < seed_line_bytes ? size - off : seed_line_bytes);
    return check("random_seed_not_all_zero", nonzero);
}

// The screen-information record: every field, and the rules that tie them.
bool report_screen_info(u32 r)
{
    auto b = [&](u32 off) { return read_le(r + off, 1); };
    auto h = [&](u32 off) { return read_le(r + off, 2); };
    auto w = [&](u32 off) { return read_le(r + off, 4); };
    u32 width = h(0x12), height = h(0x14), depth = h(0x16), base = w(0x18), size = w(0x1c),
        line_length = h(0x24), flags = h(0x32), caps = w(0x36), base_high = w(0x3a);
    line("screen_info").str("type=").hex(b(0x0f)).str(" width=").dec(width).str(" height=")
        .dec(height).str(" depth=").dec(depth).str(" base=").hex(base).str(" size=").hex(size)
        .str(" line_length=").dec(line_length).str(" flags=").hex(flags).str(" capabilities=")
        .hex(caps).str(" base_high=").hex(base_high);
    line("screen_info_colours").str("red_size=").dec(b(0x26)).str(" red_pos=").dec(b(0x27))
        .str(" green_size=").dec(b(0x28)).str(" green_pos=").dec(b(0x29)).str(" blue_size=")
        .dec(b(0x2a)).str(" blue_pos=").dec(b(0x2b)).str(" reserved_size=").dec(b(0x2c))
        .str(" reserved_pos=").dec(b(0x2d));
    // Bytes no field covers.
    static constexpr u8 unused[][2] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                       {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
    bool zero = true;
    for (const auto &u : unused)
        for (u32 i = u[0]; i < u[1]; i++)
            zero &= b(i) == 0;
    bool ok = check("screen_info_type", b(0x0f) == 0x70);
    ok &= check("screen_info_flags", flags == 1 && caps == (base_high ? 3u : 1u));
    ok &= check("screen_info_size_is_lines", size == line_length * height && size != 0);
    ok &= check("screen_info_line_holds_width", line_length * 8 >= width * depth);
    return ok & check("screen_info_unused_zero", zero);
}

bool check_optional_tables(const config_tables &t, const entry_state *st, const memory_map &m,
                           const chosen_info &c)
{
    bool ok = check_initrd(t.initrd, st->run, m, c.bootargs);
    ok &= check_pcr9(c.bootargs);
    if (t.tpm_log)
        ok &= report_tpm_log(t.tpm_log, t.final_events);
    else
        line("tpm_log").str("none");
    if (t.random_seed)
        ok &= report_random_seed(t.random_seed);
    else
        line("random_seed").str("none");
    if (t.screen_info)
        ok &= report_screen_info(t.screen_info);
    else
        line("screen_info").str("none");
    return ok;
}

// Names of the root's children, from a tree report_tree has already walked.
void report_nodes(u32 addr)
{
    const u8 *t = reinterpret_cast<const u8 *>(addr);
    u32 pos = be32(t + 8), end = be32(t + 4), depth = 0;
    while (pos + 4 <= end) {
        u32 tok = be32(t + pos);
        pos += 4;
        if (tok == fdt_begin_node) {
            const char *name = reinterpret_cast<const char *>(t + pos);
            if (++depth == 2)
                line("node").str(name);
            while (pos < end && t[pos])
                pos++;
            pos = (pos + 4) & ~3u;
        } else if (tok == fdt_end_node) {
            if (depth-- == 0)
                return;
        } else if (tok == fdt_prop) {
            pos += 8 + ((be32(t + pos) + 3) & ~3u);
        } else if (tok == fdt_end) {
            return;
        }
    }
}

// The tree's memory-reservation block, which the stub empties.
void report_mem_rsvmap(u32 addr)
{
    const u8 *t = reinterpret_cast<const u8 *>(addr);
    u32 at = addr + be32(t + 16), n = 0;
    for (; n < 64; n++, at += 16) {
        u64 start = u64(be32(reinterpret_cast<const u8 *>(at))) << 32 |
                    be32(reinterpret_cast<const u8 *>(at + 4));
        u64 size = u64(be32(reinterpret_cast<const u8 *>(at + 8))) << 32 |
                   be32(reinterpret_cast<const u8 *>(at + 12));
        if (start == 0 && size == 0)
            break;
        line("dtb_memreserve").hex64(start).str(" size=").hex64(size);
    }
    line("dtb_memreserve_count").dec(n);
}

// The 16-bit Command register of PCI 00:02.0 through the virt board's ECAM.
constexpr u32 ecam_root_port_command = 0x3f000000 + (2 << 15) + 4;

bool check_uefi(const entry_state *st, const chosen_info &c)
{
    bool ok = check("system_table_property", c.system_table.len == 8 &&
                                                 be32(c.system_table.v) == 0);
    if (!ok)
        return false;
    u32 system_table = be32(c.system_table.v + 4);
    line("uefi_system_table").hex(system_table);
    if (!check("system_table_signature", read64(system_table) == efi_system_table_signature))
        return false;
    if (!check("mmap_properties", c.mmap_start.len == 8 && be32(c.mmap_start.v) == 0 &&
                                      c.mmap_size.len == 4 && c.desc_size.len == 4 &&
                                      c.desc_ver.len == 4))
        return false;
    memory_map m{be32(c.mmap_start.v + 4), be32(c.mmap_size.v), be32(c.desc_size.v)};
    u32 desc_ver = be32(c.desc_ver.v);
    line("uefi_mmap").str("start=").hex(m.start).str(" size=").hex(m.size).str(" desc_size=")
        .hex(m.stride).str(" desc_ver=").hex(desc_ver);
    if (!check("mmap_shape", m.stride >= 40 && m.stride % 8 == 0 && m.size % m.stride == 0 &&
                                 m.size / m.stride <= 4096 && m.start % 8 == 0))
        return false;
    report_memory_map(m);
    config_tables found{};
    if (!report_config_tables(system_table, m, found))
        return false;
    ok &= check_boot_memory_map(found.boot_memory_map, m, desc_ver);
    ok &= check_cpu_state(found.cpu_state, st);
    ok &= check_mem_reserve(found.mem_reserve);
    ok &= check_kernel_window(st->run, m);
    ok &= check_optional_tables(found, st, m, c);
    report_nodes(st->r2);
    report_mem_rsvmap(st->r2);
    if (has_word(c.bootargs, "vxtk.pci=1")) {
        u32 command = read_le(ecam_root_port_command, 2);
        line("pci_command").hex(command, 4).str(command & 4 ? " bus_master=on" : " bus_master=off");
    }
    return ok;
}

} // namespace

// GCC may call these for aggregate copies and clears even when freestanding.
extern "C" void *memset(void *d, int c, unsigned n)
{
    u8 *p = static_cast<u8 *>(d);
    while (n--)
        *p++ = u8(c);
    return d;
}

extern "C" void *memcpy(void *d, const void *s, unsigned n)
{
    u8 *p = static_cast<u8 *>(d);
    const u8 *q = static_cast<const u8 *>(s);
    while (n--)
        *p++ = *q++;
    return d;
}

extern "C" [[noreturn]] void kernel_main(const entry_state *st)
{
    line("vexal-test-kernel").str("begin");
    line("run_address").hex(st->run);
    line("r0").hex(st->r0);
    line("r1").hex(st->r1);
    line("r2").hex(st->r2);
    line("cpsr").hex(st->cpsr, 8);
    u32 mode = st->cpsr & 0x1f;
    if (mode == mode_usr) {
        line("sctlr").str("unreadable in user mode");
    } else {
        line("sctlr").hex(st->sctlr, 8);
        if (mode == mode_hyp)
            line("hsctlr").hex(st->hsctlr, 8);
        line("midr").hex(read_midr(), 8);
    }
    // Generic-timer ticks from reset to here (0: no timer to read).
    if (st->ticks != 0)
        line("boot_ticks").dec(st->ticks);
    // Read below the kernel before anything else could have been written.
    bool ok = check_pgdir(st->run);
    ok &= check_image(st->run);
    chosen_info chosen{};
    ok &= report_r2(st->r2, chosen);
    if (ok && chosen.system_table.v)
        ok &= check_uefi(st, chosen);
    u32 status = ok ? 0 : 1;
    line("vexal-test-kernel").str("end status=").dec(status);
    exit_with(status);
}
