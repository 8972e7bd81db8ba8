// A UEFI firmware for the EFI stub's unit tests: one system table with boot
// and runtime services, pool and page accounting, a memory map, handles with
// protocols, configuration tables, variables, events on a virtual clock, a
// console that records what is printed, a TCG2 protocol that records what it
// is asked to measure, and failure injection for any service.
//
// One FakeFirmware exists at a time; while it does, the stub's
// system_table points at its table. A test sets up the situation with the
// methods below (they are not service calls and are never counted or made
// to fail), runs the stub and reads back what the firmware saw.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/efi.h"
#include "efi_stub/tcg2.h"

namespace fake {

// Every service and protocol member the fake implements; each can be
// counted and made to fail.
enum class Service {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    InstallProtocolInterface,
    UninstallProtocolInterface,
    HandleProtocol,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    ExitBootServices,
    Stall,
    DisconnectController,
    OpenProtocol,
    CloseProtocol,
    LocateHandleBuffer,
    LocateProtocol,
    GetVariable,
    SetVariable,
    SetVirtualAddressMap,
    OutputString,
    ReadKeyStroke,
    GetEventLog,
    HashLogExtendEvent,
    Count,
};

const char *service_name(Service s);

bool operator==(const EFI_GUID &a, const EFI_GUID &b);

// What the TCG2 protocol was asked to measure, copied at the time of the call.
struct Measurement {
    uint64_t flags;
    uint64_t data_address;
    uint64_t data_length;
    std::vector<uint8_t> data;  // the bytes at data_address
    std::vector<uint8_t> event; // the EFI_TCG2_EVENT, Size bytes of it
};

struct EventLog {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
};

class FakeTcg2 {
public:
    EFI_TCG2_PROTOCOL protocol{};
    std::vector<Measurement> measurements;
    // Answers of GetEventLog by format; a format without an entry answers
    // EFI_INVALID_PARAMETER, as for a format the firmware does not support.
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, EventLog> logs;
};

// A loaded-image protocol whose load options the test owns.
struct LoadedImage {
    // The UTF-16 units of text, no terminator unless text holds one.
    explicit LoadedImage(const std::u16string &text);
    // Exactly these option bytes (odd sizes included).
    explicit LoadedImage(std::vector<uint8_t> bytes);
    LoadedImage(const LoadedImage &) = delete;

    EFI_LOADED_IMAGE_PROTOCOL protocol{};
    std::vector<uint8_t> options;
};

class FakeFirmware {
public:
    FakeFirmware();
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware &) = delete;

    static FakeFirmware &current();

    EFI_SYSTEM_TABLE *table() { return &system_table_; }
    EFI_HANDLE image_handle() const { return image_handle_; }

    // ---- failure injection and call counts ----
    // The n-th call (1 = the next one) of the service from now on fails with
    // status, without any other effect.
    void fail_nth(Service s, unsigned n, EFI_STATUS status);
    // Every call from now on fails.
    void fail_always(Service s, EFI_STATUS status);
    unsigned calls(Service s) const { return calls_[static_cast<int>(s)]; }

    // ---- accounting ----
    size_t pool_blocks() const { return pool_.size(); }
    uint64_t pages_in_use() const;
    // Empty when every pool block and page range is freed (records that are
    // installed as configuration tables excepted: they stay for the kernel),
    // every event is closed and no service was misused; otherwise a
    // description of what is left.
    std::string leaks() const;
    // Misuse seen by the services (bad frees, calls after ExitBootServices).
    const std::vector<std::string> &errors() const { return errors_; }

    // ---- memory map ----
    void add_memory(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB);
    void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
    UINTN map_key() const { return map_key_; }
    // The map as GetMemoryMap gives it.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;

    // ---- handles, protocols, configuration tables ----
    EFI_HANDLE new_handle();
    void add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    EFI_HANDLE add_handle_with(const EFI_GUID &guid, void *interface);
    void add_config_table(const EFI_GUID &guid, void *table);
    void *config_table(const EFI_GUID &guid) const;

    // ---- variables ----
    void set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                      std::vector<uint8_t> data);
    bool has_variable(const std::u16string &name, const EFI_GUID &guid) const;

    // ---- console ----
    const std::vector<std::u16string> &console_calls() const { return output_calls_; }
    std::u16string console_units() const;
    // All output as UTF-8.
    std::string console_text() const;
    void clear_console() { output_calls_.clear(); }
    void remove_console() { system_table_.ConOut = nullptr; }
    void press_key(UINT16 scan_code, CHAR16 unicode, uint64_t at_100ns);
    void remove_console_input() { system_table_.ConIn = nullptr; }

    // ---- time, in the 100 ns units of SetTimer ----
    uint64_t now() const { return now_; }
    void advance(uint64_t ticks) { now_ += ticks; }
    size_t open_events() const { return events_.size(); }

    // ---- TCG2 ----
    FakeTcg2 &add_tcg2();

    bool boot_services_exited() const { return exited_; }

    // ---- the services, reached through the tables ----
    struct Impl;

private:
    friend struct Impl;

    struct PoolBlock {
        size_t size;
        EFI_MEMORY_TYPE type;
    };
    struct PageRange {
        uint64_t pages;
        EFI_MEMORY_TYPE type;
        void *backing; // host memory, or null for a range at a requested address
    };
    struct Region {
        EFI_MEMORY_TYPE type;
        uint64_t base;
        uint64_t pages;
        uint64_t attribute;
    };
    struct HandleRecord {
        std::vector<std::pair<EFI_GUID, void *>> protocols;
    };
    struct EventRecord {
        UINT32 type;
        EFI_EVENT_NOTIFY notify;
        void *context;
        bool signaled = false;
        std::optional<uint64_t> deadline;
        uint64_t period = 0;
    };
    struct Variable {
        UINT32 attributes;
        std::vector<uint8_t> data;
    };
    struct Rule {
        Service service;
        unsigned countdown; // 0: every call
        EFI_STATUS status;
    };
    struct Key {
        EFI_INPUT_KEY key;
        uint64_t at;
    };

    std::optional<EFI_STATUS> injected(Service s);
    bool in_boot_services(Service s);
    void sync_config_tables();
    HandleRecord *handle(EFI_HANDLE h) const;
    void fire_due_timers();
    bool key_ready() const;
    void note(const std::string &error) { errors_.push_back(error); }

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    std::u16string vendor_ = u"Fake firmware";

    unsigned calls_[static_cast<int>(Service::Count)] = {};
    std::vector<Rule> rules_;
    std::vector<std::string> errors_;

    std::map<void *, PoolBlock> pool_;
    std::map<uint64_t, PageRange> pages_;
    std::vector<Region> regions_;
    UINTN descriptor_size_ = 48;
    UINTN map_key_ = 1;

    std::vector<std::unique_ptr<HandleRecord>> handles_;
    EFI_HANDLE image_handle_ = nullptr;
    std::vector<EFI_CONFIGURATION_TABLE> config_;
    std::map<std::pair<std::u16string, std::string>, Variable> variables_;
    std::map<EventRecord *, std::unique_ptr<EventRecord>> events_;
    std::vector<Key> keys_;
    EFI_EVENT wait_for_key_ = nullptr;
    uint64_t now_ = 0;

    std::vector<std::u16string> output_calls_;
    std::unique_ptr<FakeTcg2> tcg2_;
    bool exited_ = false;
};

// UTF-16 to UTF-8 for reading what the console got; a lone surrogate shows
// as U+FFFD.
std::string utf8(const std::u16string &units);

} // namespace fake
