/*
 * A QEMU TCG plugin that counts what a boot executes, exactly, up to the
 * first instruction at a stop address (the kernel's run address): guest
 * instructions, branch instructions (and how many of them were taken), the
 * boot heap's high-water mark, and the execution count of every translation
 * block, from which tools/boot-bench builds its profile.
 *
 * Debian ships no qemu-plugin.h: the few calls used here are declared below
 * after QEMU's plugin API, version 1 (QEMU 7.2). ARM state only.
 *
 * Arguments (-plugin FILE,name=value,...):
 *   out=PATH       where the figures go (written when the stop is reached)
 *   stop=ADDR      the stop address
 *   malloc=LINK:W0:W1:W2:W3:SIZE   link address, first four instruction words
 *                  and size of malloc: the block whose words match is malloc,
 *                  which gives the load offset of the running copy
 *   alloc_ptr=LINK, heap_start=LINK   link addresses of the heap's variables
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- QEMU's plugin API, version 1: only what this plugin uses ---- */
typedef uint64_t qemu_plugin_id_t;
typedef uint32_t qemu_plugin_meminfo_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_mem_rw { QEMU_PLUGIN_MEM_R = 1, QEMU_PLUGIN_MEM_W, QEMU_PLUGIN_MEM_RW };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, qemu_plugin_meminfo_t info,
                                          uint64_t vaddr, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags, enum qemu_plugin_mem_rw rw,
                                      void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const struct qemu_info_t *info,
                                                               int argc, char **argv);

/* ---- The counts ---- */

struct block {
    uint64_t vaddr;
    uint32_t n_insns;
    uint32_t n_branches;
    bool ends_in_branch;
    bool stop;
    uint64_t execs;
    struct block *next; /* list of every block translated */
};

static struct block *blocks;
static const char *out_path = "boot-count.txt";
static uint64_t stop_addr = 0x40008000;
static uint32_t malloc_link, malloc_words[4], malloc_size;
static uint32_t alloc_ptr_link, heap_start_link;
static bool have_offset;
static uint32_t offset;     /* run-time minus link address of the copy that decodes */
static intptr_t ram_delta;  /* host address minus guest address, for the RAM malloc is in */
static uint32_t heap_high;  /* highest heap_alloc_ptr - heap_start seen */

static uint64_t insns, branches, taken;
static const struct block *last; /* block executed before the current one */

/*
 * Whether an ARM-state instruction can write the PC: B, BL, BLX, BX, LDM
 * with the PC in its list, LDR to the PC, and data processing into the PC.
 */
static bool is_branch(uint32_t w)
{
    uint32_t cond = w >> 28;
    if (cond == 0xF)
        return (w & 0x0E000000) == 0x0A000000;           /* BLX (immediate) */
    if ((w & 0x0E000000) == 0x0A000000)                  /* B, BL */
        return true;
    if ((w & 0x0FFFFFD0) == 0x012FFF10)                  /* BX, BLX (register) */
        return true;
    if ((w & 0x0E108000) == 0x08108000)                  /* LDM ..., {..., pc} */
        return true;
    if ((w & 0x0C50F000) == 0x0410F000 && (w & 0x02000010) != 0x02000010)
        return true;                                     /* LDR pc, ... */
    if ((w & 0x0C00F000) == 0x0000F000) {                /* data processing into pc */
        uint32_t op = (w >> 21) & 0xF;
        if ((w & 0x02000090) == 0x00000090)              /* multiplies, extra loads */
            return false;
        if (op >= 8 && op <= 11)                         /* TST..CMN (or MRS/MSR) */
            return false;
        return true;
    }
    return false;
}

static void report(void)
{
    FILE *f = fopen(out_path, "w");
    if (f == NULL) {
        perror(out_path);
        return;
    }
    fprintf(f, "insns %" PRIu64 "\n", insns);
    fprintf(f, "branches %" PRIu64 "\n", branches);
    fprintf(f, "taken %" PRIu64 "\n", taken);
    fprintf(f, "heap_high %" PRIu32 "\n", heap_high);
    fprintf(f, "offset %s0x%" PRIx32 "\n", have_offset ? "" : "none ", offset);
    for (const struct block *b = blocks; b != NULL; b = b->next)
        if (b->execs != 0)
            fprintf(f, "tb 0x%" PRIx64 " %" PRIu32 " %" PRIu64 "\n", b->vaddr, b->n_insns, b->execs);
    fclose(f);
}

static void block_exec(unsigned int vcpu, void *udata)
{
    struct block *b = udata;
    (void)vcpu;
    if (last != NULL && last->ends_in_branch &&
        b->vaddr != last->vaddr + 4 * (uint64_t)last->n_insns)
        taken++;
    if (b->stop) {
        report();
        /* The kernel is reached: nothing after it is the boot's. */
        fflush(NULL);
        _exit(0);
    }
    b->execs++;
    insns += b->n_insns;
    branches += b->n_branches;
    last = b;
}

static uint32_t load32(uint32_t guest)
{
    uint32_t v;
    memcpy(&v, (const void *)(uintptr_t)((intptr_t)guest + ram_delta), 4);
    return v;
}

/* After a store in malloc: the allocation pointer may have moved. */
static void malloc_store(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void *udata)
{
    (void)vcpu, (void)info, (void)udata;
    if (vaddr != alloc_ptr_link + offset)
        return;
    uint32_t used = load32(alloc_ptr_link + offset) - load32(heap_start_link + offset);
    if (used > heap_high && used < 0x80000000u)
        heap_high = used;
}

static uint32_t insn_word(const struct qemu_plugin_insn *insn)
{
    uint32_t w = 0;
    size_t n = qemu_plugin_insn_size(insn);
    memcpy(&w, qemu_plugin_insn_data(insn), n < 4 ? n : 4);
    return w;
}

static void block_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    struct block *b = calloc(1, sizeof(*b));
    if (b == NULL)
        abort();
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->n_insns = (uint32_t)qemu_plugin_tb_n_insns(tb);
    b->stop = b->vaddr == stop_addr;

    if (malloc_size != 0 && !have_offset && b->n_insns >= 4) {
        bool match = true;
        for (size_t i = 0; i < 4 && match; i++)
            match = insn_word(qemu_plugin_tb_get_insn(tb, i)) == malloc_words[i];
        if (match) {
            struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
            offset = (uint32_t)b->vaddr - malloc_link;
            ram_delta = (intptr_t)qemu_plugin_insn_haddr(first) - (intptr_t)b->vaddr;
            have_offset = qemu_plugin_insn_haddr(first) != NULL;
        }
    }
    bool in_malloc = have_offset && b->vaddr - offset >= malloc_link &&
                     b->vaddr - offset < malloc_link + malloc_size;

    for (size_t i = 0; i < b->n_insns; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        bool br = is_branch(insn_word(insn));
        b->n_branches += br;
        if (i + 1 == b->n_insns)
            b->ends_in_branch = br;
        if (in_malloc)
            qemu_plugin_register_vcpu_mem_cb(insn, malloc_store, QEMU_PLUGIN_CB_NO_REGS,
                                             QEMU_PLUGIN_MEM_W, NULL);
    }
    b->next = blocks;
    blocks = b;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_exec, QEMU_PLUGIN_CB_NO_REGS, b);
}

static bool parse_u32(const char *s, uint32_t *v)
{
    char *end;
    unsigned long long x = strtoull(s, &end, 0);
    if (end == s || (*end != '\0' && *end != ':') || x > 0xFFFFFFFFull)
        return false;
    *v = (uint32_t)x;
    return true;
}

int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        uint32_t v = 0;
        bool ok = true;
        if (strncmp(a, "out=", 4) == 0) {
            out_path = a + 4;
        } else if (strncmp(a, "stop=", 5) == 0) {
            ok = parse_u32(a + 5, &v);
            stop_addr = v;
        } else if (strncmp(a, "alloc_ptr=", 10) == 0) {
            ok = parse_u32(a + 10, &alloc_ptr_link);
        } else if (strncmp(a, "heap_start=", 11) == 0) {
            ok = parse_u32(a + 11, &heap_start_link);
        } else if (strncmp(a, "malloc=", 7) == 0) {
            uint32_t field[6];
            const char *p = a + 7;
            for (int k = 0; k < 6 && ok; k++) {
                ok = parse_u32(p, &field[k]);
                p = strchr(p, ':');
                if (k < 5)
                    ok = ok && p != NULL && *++p != '\0';
            }
            if (ok) {
                malloc_link = field[0];
                memcpy(malloc_words, field + 1, sizeof(malloc_words));
                malloc_size = field[5];
            }
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "boot_count_plugin: bad argument '%s'\n", a);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, block_trans);
    return 0;
}
