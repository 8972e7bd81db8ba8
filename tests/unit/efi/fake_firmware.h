// A UEFI firmware for the EFI stub's unit tests: one system table with boot
// and runtime services over a real memory map (host memory is mapped at the
// map's own RAM addresses, so pages the stub gets are memory it can write),
// pool blocks of exactly the size asked for, handles with protocols,
// configuration tables, variables, events on a virtual clock, a console that
// records what is printed, a TCG2 protocol that records what it is asked to
// measure, file-system volumes, a device-path-from-text converter and PCI
// I/O devices.
//
// Every service and protocol member goes through one gate that counts it,
// logs it, runs the test's hooks, enforces the exit from boot services and
// injects failures. Members the fake does not implement record an error and
// answer EFI_UNSUPPORTED, so a test fails instead of crashing.
//
// One FakeFirmware exists at a time; while it does, the stub's system_table
// points at its table. A test sets up the situation with the methods below
// (they are not service calls and are never counted, logged or made to
// fail), runs the stub and reads back what the firmware saw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi_stub/efi.h"
#include "efi_stub/tcg2.h"

namespace fake {

// Every service and protocol member the fake implements.
enum class Service {
    // boot services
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
    // runtime services
    GetVariable,
    SetVariable,
    SetVirtualAddressMap,
    // console output
    OutputString,
    ConOutReset,
    TestString,
    QueryMode,
    SetMode,
    SetAttribute,
    ClearScreen,
    SetCursorPosition,
    EnableCursor,
    // console input
    ConInReset,
    ReadKeyStroke,
    // TCG2
    GetEventLog,
    HashLogExtendEvent,
    // simple file system and file
    OpenVolume,
    FileOpen,
    FileClose,
    FileRead,
    FileGetInfo,
    // device path from text
    ConvertTextToDevicePath,
    // PCI I/O
    PciGetLocation,
    PciConfigRead,
    PciConfigWrite,
    // devices of fake_devices.h
    LoadFile,
    GopQueryMode,
    GopSetMode,
    GetRNG,
    GetMemoryAttributes,
    SetMemoryAttributes,
    ClearMemoryAttributes,
    Count,
};

enum class ServiceKind {
    Boot,          // a boot service
    Runtime,       // callable after ExitBootServices
    ConsoleOutput, // not counted by total_calls / fail_call_number
    Protocol,      // a protocol member: boot-services time only
};

const char *service_name(Service s);
ServiceKind service_kind(Service s);

bool operator==(const EFI_GUID &a, const EFI_GUID &b);

// ---- device paths, as bytes ------------------------------------------------

using DevicePath = std::vector<uint8_t>;

// One node: its header and body.
DevicePath dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &body);
// A vendor-defined node of the given type (hardware 1/1, media 4/3).
DevicePath dp_vendor(uint8_t type, uint8_t subtype, const EFI_GUID &guid);
// A media file-path node holding text and its NUL.
DevicePath dp_file(const std::u16string &text);
DevicePath dp_end();
// The nodes one after the other, then the end node.
DevicePath device_path(std::initializer_list<DevicePath> nodes);

// ---- records the fake keeps for the test -----------------------------------

struct CallRecord {
    Service service;
    EFI_STATUS status = EFI_SUCCESS; // what the caller got
    bool returned = false;
    UINTN map_key = 0; // the key a successful GetMemoryMap handed out
};

struct PoolInfo {
    size_t size;
    EFI_MEMORY_TYPE type;
};

struct PageRange {
    uint64_t base;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

struct VirtualMapCall {
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 version;
    std::vector<uint8_t> descriptors; // map_size bytes as passed
};

// One ordered log across all devices: disconnections and configuration
// writes, so a test can see which came first.
struct DeviceEvent {
    enum Kind { Disconnect, ConfigWrite } kind;
    EFI_HANDLE handle;
    uint32_t offset = 0; // ConfigWrite: where and what
    uint32_t value = 0;
    uint32_t bytes = 0;
};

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

// A digest bank of a crypto-agile log: TCG algorithm identifier and size.
struct TpmBank {
    uint16_t algorithm;
    uint16_t digest_size;
};

class FakeTcg2 {
public:
    EFI_TCG2_PROTOCOL protocol{};
    std::vector<Measurement> measurements;
    // Answers of GetEventLog by format; a format without an entry answers
    // EFI_INVALID_PARAMETER, as for a format the firmware does not support,
    // unless the protocol keeps a log of that format (keep_log). An entry
    // here wins over a kept log.
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, EventLog> logs;

    // A log the protocol keeps and answers GetEventLog from: crypto-agile
    // (the ID event listing banks, then TCG_PCR_EVENT2 events), with a
    // final-events configuration table; or TCG 1.2 (TCG_PCR_EVENT events;
    // banks unused). Events HashLogExtendEvent accepts are appended; once
    // GetEventLog was called they go into the final-events table as well.
    // Digests are a fixed pattern per bank (digest_byte), not real hashes.
    void keep_log(EFI_TCG2_EVENT_LOG_FORMAT format,
                  std::vector<TpmBank> banks = {{0x0004, 20}, {0x000B, 32}});
    // An event appended as HashLogExtendEvent appends one.
    void append_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data);
    // Bytes appended as one event, as they are (for events that cannot be
    // sized); to the final-events table too once the log was read.
    void append_raw(const std::vector<uint8_t> &event);
    // The event bytes of one event as append_event builds them.
    std::vector<uint8_t> event_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data) const;
    static uint8_t digest_byte(size_t bank) { return static_cast<uint8_t>(0xD1 + bank); }

    const uint8_t *log_start() const { return log_.get(); }
    size_t log_size() const { return log_used_; }
    // Where each event of the kept log starts, from the log's start.
    const std::vector<size_t> &event_offsets() const { return offsets_; }
    // Null without a crypto-agile kept log.
    EFI_TCG2_FINAL_EVENTS_TABLE *final_events() const;
    size_t final_events_size() const { return final_used_; }
    // GetEventLog was called: from now on events also go to the final table.
    bool log_read = false;

private:
    friend struct Tcg2Log;
    EFI_TCG2_EVENT_LOG_FORMAT kept_ = 0;
    std::vector<TpmBank> banks_;
    std::unique_ptr<uint8_t[]> log_, final_;
    size_t log_used_ = 0, final_used_ = 0;
    std::vector<size_t> offsets_;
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

// ---- files -------------------------------------------------------------------

struct FakeFile {
    std::vector<uint8_t> data;
    // What GetInfo reports as FileSize instead of data.size(); a size above
    // the data makes Read answer 0 bytes while FileSize says more remain.
    std::optional<uint64_t> file_size;
    EFI_STATUS open_status = EFI_SUCCESS;
    EFI_STATUS info_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;
    unsigned read_status_at = 0; // the read (1 = first) that fails; 0: every read
    size_t read_chunk = 0;       // most bytes one Read gives; 0: all asked for
    unsigned reads = 0;          // Read calls served on this file
};

class FakeVolume {
public:
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{}; // first: the members find the volume from This
    // Paths are backslash separated, relative to the root, case as given.
    FakeFile &add_file(const std::u16string &path, std::vector<uint8_t> data);
    FakeFile *file(const std::u16string &path);
    EFI_HANDLE handle() const { return handle_; }
    const DevicePath &device_path() const { return path_; }

    EFI_STATUS open_volume_status = EFI_SUCCESS;
    // What GetInfo reports as a directory's FileSize: like FAT, the bytes of
    // its entries' clusters, not 0. Read on a directory hands out one
    // EFI_FILE_INFO record per call (".", ".." below the root, then each
    // entry), as the UEFI standard says.
    uint64_t directory_size = 4096;
    // "LABEL:" at the start of a text makes the converter map it to this
    // volume (see FakeDevicePathFromText).
    std::u16string label;

private:
    friend class FakeFirmware;
    friend struct Files;
    friend struct FilesImpl;
    EFI_HANDLE handle_ = nullptr;
    DevicePath path_;
    std::map<std::u16string, FakeFile> files_;
};

// ---- device path from text -------------------------------------------------

// ConvertTextToDevicePath, deterministic: a text in the table gives its
// bytes; "LABEL:rest" with a volume's label gives that volume's path, then a
// file-path node of rest when rest is not empty; any other text gives a lone
// file-path node holding it, as firmware does for a plain relative name. A
// refused text gives null. Every result is pool memory the caller may free;
// it is not counted as a leak either way.
class FakeDevicePathFromText {
public:
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
    void map(const std::u16string &text, DevicePath path) { table_[text] = std::move(path); }
    void refuse(const std::u16string &text) { refused_.insert(text); }
    unsigned converted() const { return converted_; }
    unsigned freed() const { return freed_; }
    const std::vector<std::u16string> &texts() const { return texts_; }

private:
    friend class FakeFirmware;
    friend struct Files;
    friend struct FilesImpl;
    std::map<std::u16string, DevicePath> table_;
    std::set<std::u16string> refused_;
    std::vector<std::u16string> texts_;
    unsigned converted_ = 0;
    unsigned freed_ = 0;
};

// ---- PCI -------------------------------------------------------------------

class FakePciDevice {
public:
    EFI_PCI_IO_PROTOCOL protocol{}; // first: the members find the device from This
    uint8_t config[256] = {};
    UINTN segment = 0, bus = 0, device = 0, function = 0;

    uint16_t config16(uint32_t offset) const { return uint16_t(config[offset] | (config[offset + 1] << 8)); }
    void set_config16(uint32_t offset, uint16_t value);

    EFI_STATUS location_status = EFI_SUCCESS;     // GetLocation
    EFI_STATUS read_status = EFI_SUCCESS;         // every Pci.Read
    std::map<uint32_t, EFI_STATUS> read_status_at; // Pci.Read at that offset
    EFI_STATUS write_status = EFI_SUCCESS;        // every Pci.Write
    EFI_HANDLE handle() const { return handle_; }

private:
    friend class FakeFirmware;
    friend struct PciImpl;
    EFI_HANDLE handle_ = nullptr;
};

template <Service S, auto Fn> struct served;

class FakeFirmware {
public:
    // Starts with default_memory_map() installed.
    FakeFirmware();
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware &) = delete;

    static FakeFirmware &current();
    static FakeFirmware *current_or_null();

    EFI_SYSTEM_TABLE *table() { return &system_table_; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    // Puts the image's loaded-image protocol on the image handle.
    void install_loaded_image(LoadedImage &image);

    // ---- failure injection, counts, call log ----
    // The n-th call (1 = the next one) of the service from now on fails with
    // status, without any other effect.
    void fail_nth(Service s, unsigned n, EFI_STATUS status);
    // Every call from now on fails.
    void fail_always(Service s, EFI_STATUS status);
    // The k-th counted call since this firmware was made (1 = the first),
    // whatever service it is, fails with status. Console output is not
    // counted (see total_calls).
    void fail_call_number(unsigned k, EFI_STATUS status);
    // The call that fail_call_number made fail, if it came.
    std::optional<Service> failed_call() const { return failed_call_; }
    unsigned calls(Service s) const { return calls_[static_cast<int>(s)]; }
    // Every call of every implemented member except console output.
    unsigned total_calls() const { return total_calls_; }
    // Runs action before the n-th call (1 = the next one) of s from now on
    // is served; the call is counted and logged first, then the action runs,
    // then the call is checked and served as usual.
    void on_call(Service s, unsigned n, std::function<void()> action);

    // Every call, in order, with the status it returned.
    const std::vector<CallRecord> &call_log() const { return log_; }
    size_t log_mark() const { return log_.size(); }
    // Index in the log of the n-th call of s (1 = first), or npos.
    size_t find_call(Service s, unsigned n = 1) const;
    std::vector<Service> services_since(size_t mark) const;
    // "AllocatePool FreePool ..." from mark on, for failure messages.
    std::string log_text(size_t mark = 0) const;

    // ---- accounting ----
    size_t pool_blocks() const { return pool_.size(); }
    std::optional<PoolInfo> pool_block(const void *p) const;
    // Blocks in address order.
    std::vector<std::pair<void *, PoolInfo>> pool_list() const;
    std::vector<PageRange> page_ranges() const;
    uint64_t pages_in_use() const;
    // Empty when every pool block and page range is freed (records that are
    // installed as configuration tables excepted: they stay for the kernel),
    // every event is closed, no file or volume root is left open, and no
    // service was misused; otherwise a description of what is left. After a
    // successful ExitBootServices memory, events and files belong to the
    // kernel: only misuse is reported then (page_ranges() and pool_list()
    // show what was handed over).
    std::string leaks() const;
    // Only records under these GUIDs may stay installed; others are leaks.
    void tables_may_stay(std::vector<EFI_GUID> guids) { stay_guids_ = std::move(guids); }
    // The pool block or page range that holds p may stay (the command line,
    // which a failed boot keeps).
    void may_stay(const void *p) { stay_addresses_.push_back(reinterpret_cast<uintptr_t>(p)); }
    // Misuse seen by the services (bad frees, calls after ExitBootServices or
    // inside the exit window, unimplemented members, ...).
    const std::vector<std::string> &errors() const { return errors_; }
    void note(const std::string &error) { errors_.push_back(error); }

    // ---- memory map ----
    // The descriptors of a fresh firmware: MMIO flash (runtime), 112 MiB of
    // RAM at 0x40000000, boot-services data, the loader's image, 8 MiB of
    // RAM, runtime data and code, boot-services code; 128 MiB of RAM in all.
    static std::vector<EFI_MEMORY_DESCRIPTOR> default_memory_map();
    // Removes every descriptor (and its host memory); allocations must be
    // gone first.
    void clear_memory_map();
    // A descriptor. Conventional memory below 4 GiB gets host memory at its
    // own address; it must not overlap another descriptor. Conventional
    // memory at or above 4 GiB is listed and never handed out.
    void add_memory(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB);
    void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
    UINTN descriptor_size() const { return descriptor_size_; }
    UINTN map_key() const { return map_key_; }
    // The map as GetMemoryMap gives it.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    // The firmware takes pages for itself (EfiBootServicesData) out of free
    // memory, so that the map has n more descriptors; for growing the map
    // from a hook.
    void grow_memory_map(unsigned n);
    // AllocateAddress requests at or above 4 GiB (answered EFI_NOT_FOUND).
    const std::vector<uint64_t> &high_address_requests() const { return high_requests_; }

    // ---- handles, protocols, configuration tables ----
    EFI_HANDLE new_handle();
    // A null interface is a marker protocol: present, with no interface.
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

    // ---- protocols the test adds ----
    FakeTcg2 &add_tcg2();
    // A volume on a new handle with a device path (a vendor hardware node
    // unique to the volume when path is empty).
    FakeVolume &add_volume(DevicePath path = {});
    FakeDevicePathFromText &add_device_path_from_text();
    // A PCI I/O device with its class code (sub-class low, base class high)
    // at 0x0A and Command register at 0x04.
    FakePciDevice &add_pci_device(UINTN bus, UINTN device, UINTN function, uint16_t class_code, uint16_t command,
                                  UINTN segment = 0);
    const std::vector<DeviceEvent> &device_events() const { return device_events_; }
    size_t open_files() const { return open_files_.size(); }

    // ---- exit from boot services, runtime map ----
    bool boot_services_exited() const { return exited_; }
    const std::optional<VirtualMapCall> &virtual_map_call() const { return virtual_map_; }

    // ---- the services, reached through the tables ----
    struct Impl;

private:
    friend struct Impl;
    friend struct Files;
    friend struct FilesImpl;
    friend struct Pci;
    friend struct PciImpl;
    template <Service S, auto Fn> friend struct served;

    struct Region {
        EFI_MEMORY_TYPE type;
        uint64_t base;
        uint64_t pages;
        uint64_t attribute;
        unsigned origin; // pieces of one added descriptor merge back when freed
        uint64_t end() const { return base + pages * 4096; }
    };
    struct Backing {
        uint64_t base;
        uint64_t bytes;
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
    struct Hook {
        Service service;
        unsigned at; // the call count of service that triggers it
        std::function<void()> action;
    };
    struct Key {
        EFI_INPUT_KEY key;
        uint64_t at;
    };
    struct OpenFile;

    // The gate of every call.
    size_t begin_call(Service s);
    std::optional<EFI_STATUS> refusal(Service s, size_t index);
    void end_call(size_t index, EFI_STATUS status);
    void check_exit_window(size_t index, UINTN key);

    // Memory.
    bool is_free_backed(uint64_t base, uint64_t bytes) const;
    void retype(uint64_t base, uint64_t bytes, EFI_MEMORY_TYPE type);
    void split_at(uint64_t address);
    void merge_free();
    void *pool_alloc(size_t size, EFI_MEMORY_TYPE type);
    bool pool_free(void *p);
    bool kept_for_kernel(uint64_t address, uint64_t bytes) const;

    void sync_config_tables();
    HandleRecord *handle(EFI_HANDLE h) const;
    bool find_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface) const;
    void fire_due_timers();
    bool key_ready() const;
    void fill_missing_members();

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    std::u16string vendor_ = u"Fake firmware";

    unsigned calls_[static_cast<int>(Service::Count)] = {};
    unsigned total_calls_ = 0;
    std::optional<std::pair<unsigned, EFI_STATUS>> fail_number_;
    std::optional<Service> failed_call_;
    std::vector<Rule> rules_;
    std::vector<Hook> hooks_;
    std::vector<CallRecord> log_;
    size_t serving_ = SIZE_MAX; // log index of the call being served
    std::vector<std::string> errors_;

    std::map<void *, PoolInfo> pool_;
    std::set<void *> converted_paths_;
    std::map<uint64_t, PageRange> pages_;
    std::vector<Region> regions_;
    std::vector<Backing> backing_;
    unsigned next_origin_ = 0;
    std::vector<uint64_t> high_requests_;
    UINTN descriptor_size_ = 48;
    UINTN map_key_ = 1;

    std::vector<std::unique_ptr<HandleRecord>> handles_;
    EFI_HANDLE image_handle_ = nullptr;
    std::vector<EFI_CONFIGURATION_TABLE> config_;
    std::optional<std::vector<EFI_GUID>> stay_guids_;
    std::vector<uintptr_t> stay_addresses_;
    std::map<std::pair<std::u16string, std::string>, Variable> variables_;
    std::map<EventRecord *, std::unique_ptr<EventRecord>> events_;
    std::vector<Key> keys_;
    EFI_EVENT wait_for_key_ = nullptr;
    uint64_t now_ = 0;

    std::vector<std::u16string> output_calls_;
    std::unique_ptr<FakeTcg2> tcg2_;
    std::vector<std::unique_ptr<FakeVolume>> volumes_;
    std::unique_ptr<FakeDevicePathFromText> text_;
    std::vector<std::unique_ptr<FakePciDevice>> pci_;
    std::vector<DeviceEvent> device_events_;
    std::map<EFI_FILE_PROTOCOL *, std::unique_ptr<OpenFile>> open_files_;
    bool exited_ = false;
    std::optional<VirtualMapCall> virtual_map_;
    // The devices of fake_devices.cpp, owned here.
    friend struct DevicesImpl;
    std::shared_ptr<void> device_models_;
};

// UTF-16 to UTF-8 for reading what the console got; a lone surrogate shows
// as U+FFFD.
std::string utf8(const std::u16string &units);

} // namespace fake
