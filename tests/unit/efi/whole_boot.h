// What the tests of the hand-over, the exit from boot services and the boot
// sequence share: the GUIDs the kernel and firmware agree on (written out
// from their published text, not taken from the stub), device trees built
// and read back with the host's libfdt, the stub's messages by number, the
// records it leaves for the kernel, and one whole boot run to its end.
#pragma once

// Before stub_test.h: the stub's header renames C library routines.
#include <libfdt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "handover_messages.h"
#include "host_cpu.h"
#include "host_guard.h"
#include "stub_test.h"

namespace boot_test {

extern const EFI_GUID dtb_table, boot_memory_map_table, cpu_state_table, mem_reserve_table, rt_properties_table,
    screen_info_table, random_seed_table, tpm_log_table, initrd_table, global_variable;

constexpr uint64_t runtime_attribute = 0x8000000000000000ull;
// A status the stub never produces itself, from the UEFI standard.
constexpr EFI_STATUS device_error = 0x80000007;

std::vector<uint8_t> be32(uint32_t v);
std::vector<uint8_t> be64(uint64_t v);
uint32_t get_be32(const uint8_t *p);

// ---- device trees ----------------------------------------------------------

// A tree made with libfdt: nodes by path (parents first), properties and
// reservation entries; bytes() gives it packed.
class Tree {
public:
    Tree();
    Tree &node(const char *path);
    Tree &prop(const char *path, const char *name, const std::vector<uint8_t> &value);
    Tree &prop(const char *path, const char *name, const std::string &text); // with its NUL
    Tree &reserve(uint64_t address, uint64_t size);
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> buffer_;
};

// A packed tree whose totalsize is within 4 bytes below `total`, padded by
// a "filler" property on the root; with /chosen when asked.
std::vector<uint8_t> tree_of_size(uint32_t total, bool with_chosen);

// The value of a property, or nothing when the node or property is absent.
std::optional<std::vector<uint8_t>> property(const std::vector<uint8_t> &tree, const char *path, const char *name);

// ---- console -------------------------------------------------------------

bool printed(const fake::FakeFirmware &fw, const std::string &text);

// ---- records ---------------------------------------------------------------

struct Descriptor {
    uint32_t type;
    uint64_t physical, virtual_start, pages, attribute;
};

// The boot memory map record as the kernel reads it.
struct FinalMap {
    uint32_t map_size, desc_size, desc_ver, map_key, capacity;
    const uint8_t *descriptors;
    std::vector<Descriptor> list() const;
};
FinalMap final_map_at(const void *record);

// ---- a whole boot -----------------------------------------------------------

// The stub's globals that outlive one boot, as the image starts with them.
void reset_boot_globals();

struct BootRun {
    bool entered;      // reached the kernel seam
    EFI_STATUS status; // when it returned
};
BootRun run_boot(fake::FakeFirmware &fw);

// The command line a failed boot keeps: every pool block that holds exactly
// this text and its NUL may stay.
void command_line_may_stay(fake::FakeFirmware &fw, const std::string &line);

// A one-event log in the TCG 1.2 format for a fake TCG2 protocol; the bytes
// must outlive the boot.
std::vector<uint8_t> tcg_1_2_log();

} // namespace boot_test
