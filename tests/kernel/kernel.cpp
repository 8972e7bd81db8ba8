// The test kernel's report: what it was entered with, whether its own bytes
// arrived intact, what the boot code left in the 16 KiB below it, and the
// device tree or boot tags it was handed. One "key: value" line per fact
// over semihosting, then an exit whose status is 0 only when every check
// held.
//
// It runs at any address with no loader to relocate it: no writable
// globals, no stored pointers, everything hidden so nothing goes through a
// GOT. It writes nothing but its stack, which lies above the image.

#pragma GCC visibility push(hidden)

typedef unsigned int u32;
typedef unsigned char u8;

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

bool report_tree(u32 addr)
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

bool report_r2(u32 r2)
{
    if (r2 == 0 || r2 % 4) {
        line("dtb").str("no");
        line("atags").str("none");
        return true;
    }
    if (be32(reinterpret_cast<const u8 *>(r2)) == fdt_magic)
        return report_tree(r2);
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
    ok &= report_r2(st->r2);
    u32 status = ok ? 0 : 1;
    line("vexal-test-kernel").str("end status=").dec(status);
    exit_with(status);
}
