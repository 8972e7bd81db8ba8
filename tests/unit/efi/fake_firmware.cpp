#include "fake_firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "efi_stub/stub.h"

namespace fake {

namespace {

FakeFirmware *the_firmware = nullptr;

constexpr uint64_t page_size = 4096;

const char *const service_names[] = {
    "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
    "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "LocateHandle", "LocateDevicePath",
    "InstallConfigurationTable", "ExitBootServices", "Stall", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "LocateHandleBuffer", "LocateProtocol", "GetVariable", "SetVariable",
    "SetVirtualAddressMap", "OutputString", "ReadKeyStroke", "GetEventLog", "HashLogExtendEvent",
};
static_assert(sizeof(service_names) / sizeof(service_names[0]) == static_cast<size_t>(Service::Count));

std::string guid_key(const EFI_GUID &g)
{
    return std::string(reinterpret_cast<const char *>(&g), sizeof(g));
}

uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T> T *pointer_to(uint64_t a)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL *n)
{
    return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
}

bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL *n)
{
    return n->Type == END_DEVICE_PATH_TYPE;
}

} // namespace

const char *service_name(Service s)
{
    return service_names[static_cast<int>(s)];
}

bool operator==(const EFI_GUID &a, const EFI_GUID &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::string utf8(const std::u16string &units)
{
    std::string out;
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

LoadedImage::LoadedImage(const std::u16string &text)
    : LoadedImage(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                       reinterpret_cast<const uint8_t *>(text.data() + text.size())))
{
}

LoadedImage::LoadedImage(std::vector<uint8_t> bytes) : options(std::move(bytes))
{
    protocol.Revision = 0x1000;
    protocol.LoadOptionsSize = static_cast<UINT32>(options.size());
    protocol.LoadOptions = options.empty() ? nullptr : options.data();
    protocol.ImageCodeType = EfiLoaderCode;
    protocol.ImageDataType = EfiLoaderData;
}

// The services, as plain functions that find the one firmware.
struct FakeFirmware::Impl {
    static FakeFirmware &fw() { return FakeFirmware::current(); }

#define VX_SERVICE(name)                                                                                     \
    FakeFirmware &f = fw();                                                                                  \
    if (!f.in_boot_services(Service::name))                                                                  \
        return EFI_UNSUPPORTED;                                                                              \
    if (auto st = f.injected(Service::name))                                                                 \
    return *st

#define VX_RUNTIME_SERVICE(name)                                                                             \
    FakeFirmware &f = fw();                                                                                  \
    if (auto st = f.injected(Service::name))                                                                 \
    return *st

    // ---- memory ----

    static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                            EFI_PHYSICAL_ADDRESS *memory)
    {
        VX_SERVICE(AllocatePages);
        if (memory == nullptr || pages == 0 || memory_type >= EfiMaxMemoryType)
            return EFI_INVALID_PARAMETER;
        const uint64_t bytes = static_cast<uint64_t>(pages) * page_size;
        if (type == AllocateAddress) {
            const uint64_t base = *memory;
            if (base % page_size != 0)
                return EFI_NOT_FOUND;
            // Only free RAM of the map can be had at a chosen address.
            bool inside = false;
            for (const Region &r : f.regions_) {
                if (r.type == EfiConventionalMemory && base >= r.base && base + bytes <= r.base + r.pages * page_size)
                    inside = true;
            }
            for (const auto &[start, range] : f.pages_) {
                if (base < start + range.pages * page_size && start < base + bytes)
                    inside = false;
            }
            if (!inside)
                return EFI_NOT_FOUND;
            f.pages_[base] = {pages, memory_type, nullptr};
            f.map_key_++;
            return EFI_SUCCESS;
        }
        if (type != AllocateAnyPages && type != AllocateMaxAddress)
            return EFI_INVALID_PARAMETER;
        void *p = std::aligned_alloc(page_size, bytes);
        if (p == nullptr)
            return EFI_OUT_OF_RESOURCES;
        std::memset(p, 0xA5, bytes);
        const uint64_t base = address_of(p);
        if (type == AllocateMaxAddress && base + bytes - 1 > *memory) {
            std::free(p);
            return EFI_NOT_FOUND;
        }
        f.pages_[base] = {pages, memory_type, p};
        f.map_key_++;
        *memory = base;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
    {
        VX_SERVICE(FreePages);
        auto it = f.pages_.find(memory);
        if (it == f.pages_.end() || it->second.pages != pages) {
            std::ostringstream s;
            s << "FreePages(0x" << std::hex << memory << ", " << std::dec << pages
              << ") matches no allocated range";
            f.note(s.str());
            return EFI_NOT_FOUND;
        }
        std::free(it->second.backing);
        f.pages_.erase(it);
        f.map_key_++;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                            UINTN *descriptor_size, UINT32 *version)
    {
        VX_SERVICE(GetMemoryMap);
        if (size == nullptr)
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_MEMORY_DESCRIPTOR> d = f.memory_map();
        const UINTN needed = static_cast<UINTN>(d.size()) * f.descriptor_size_;
        if (descriptor_size != nullptr)
            *descriptor_size = f.descriptor_size_;
        if (version != nullptr)
            *version = EFI_MEMORY_DESCRIPTOR_VERSION;
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (map == nullptr || key == nullptr)
            return EFI_INVALID_PARAMETER;
        uint8_t *out = reinterpret_cast<uint8_t *>(map);
        std::memset(out, 0, needed);
        for (size_t i = 0; i < d.size(); i++)
            std::memcpy(out + i * f.descriptor_size_, &d[i], sizeof(d[i]));
        *size = needed;
        *key = f.map_key_;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
    {
        VX_SERVICE(AllocatePool);
        if (buffer == nullptr || type >= EfiMaxMemoryType)
            return EFI_INVALID_PARAMETER;
        // Pool memory is 8-byte aligned and holds garbage.
        void *p = std::aligned_alloc(8, size == 0 ? 8 : (size + 7) & ~size_t(7));
        if (p == nullptr)
            return EFI_OUT_OF_RESOURCES;
        std::memset(p, 0xAF, size);
        f.pool_[p] = {size, type};
        f.map_key_++;
        *buffer = p;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI free_pool(void *buffer)
    {
        VX_SERVICE(FreePool);
        auto it = f.pool_.find(buffer);
        if (it == f.pool_.end()) {
            std::ostringstream s;
            s << "FreePool(" << buffer << ") of a block that is not allocated";
            f.note(s.str());
            return EFI_INVALID_PARAMETER;
        }
        std::free(buffer);
        f.pool_.erase(it);
        f.map_key_++;
        return EFI_SUCCESS;
    }

    // ---- events and time ----

    static EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *context,
                                          EFI_EVENT *event)
    {
        VX_SERVICE(CreateEvent);
        if (event == nullptr)
            return EFI_INVALID_PARAMETER;
        auto rec = std::make_unique<EventRecord>();
        rec->type = type;
        rec->notify = notify;
        rec->context = context;
        *event = rec.get();
        f.events_[rec.get()] = std::move(rec);
        return EFI_SUCCESS;
    }

    static EventRecord *event(FakeFirmware &f, EFI_EVENT e)
    {
        auto it = f.events_.find(static_cast<EventRecord *>(e));
        return it == f.events_.end() ? nullptr : it->second.get();
    }

    static EFI_STATUS EFIAPI set_timer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger)
    {
        VX_SERVICE(SetTimer);
        EventRecord *ev = event(f, e);
        if (ev == nullptr || !(ev->type & EVT_TIMER))
            return EFI_INVALID_PARAMETER;
        if (type == TimerCancel) {
            ev->deadline.reset();
            return EFI_SUCCESS;
        }
        ev->deadline = f.now_ + trigger;
        ev->period = type == TimerPeriodic ? trigger : 0;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI wait_for_event(UINTN n, EFI_EVENT *list, UINTN *index)
    {
        VX_SERVICE(WaitForEvent);
        if (n == 0 || list == nullptr || index == nullptr)
            return EFI_INVALID_PARAMETER;
        for (;;) {
            f.fire_due_timers();
            for (UINTN i = 0; i < n; i++) {
                if (list[i] == f.wait_for_key_) {
                    if (f.key_ready()) {
                        *index = i;
                        return EFI_SUCCESS;
                    }
                    continue;
                }
                EventRecord *ev = event(f, list[i]);
                if (ev == nullptr)
                    return EFI_INVALID_PARAMETER;
                if (ev->signaled) {
                    ev->signaled = false;
                    *index = i;
                    return EFI_SUCCESS;
                }
            }
            // Nothing yet: move the clock to the next thing that can happen.
            std::optional<uint64_t> next;
            for (UINTN i = 0; i < n; i++) {
                if (list[i] == f.wait_for_key_) {
                    for (const Key &k : f.keys_)
                        next = next ? std::min(*next, k.at) : k.at;
                } else if (EventRecord *ev = event(f, list[i]); ev->deadline) {
                    next = next ? std::min(*next, *ev->deadline) : *ev->deadline;
                }
            }
            if (!next) {
                f.note("WaitForEvent on events that can never be signalled");
                return EFI_UNSUPPORTED;
            }
            f.now_ = std::max(f.now_, *next);
        }
    }

    static EFI_STATUS EFIAPI signal_event(EFI_EVENT e)
    {
        VX_SERVICE(SignalEvent);
        EventRecord *ev = event(f, e);
        if (ev == nullptr)
            return EFI_INVALID_PARAMETER;
        ev->signaled = true;
        if (ev->notify && (ev->type & EVT_NOTIFY_SIGNAL))
            ev->notify(e, ev->context);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI close_event(EFI_EVENT e)
    {
        VX_SERVICE(CloseEvent);
        if (event(f, e) == nullptr)
            return EFI_INVALID_PARAMETER;
        f.events_.erase(static_cast<EventRecord *>(e));
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI check_event(EFI_EVENT e)
    {
        VX_SERVICE(CheckEvent);
        if (e == f.wait_for_key_)
            return f.key_ready() ? EFI_SUCCESS : EFI_NOT_READY;
        EventRecord *ev = event(f, e);
        if (ev == nullptr)
            return EFI_INVALID_PARAMETER;
        f.fire_due_timers();
        if (!ev->signaled)
            return EFI_NOT_READY;
        ev->signaled = false;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI stall(UINTN microseconds)
    {
        VX_SERVICE(Stall);
        f.now_ += static_cast<uint64_t>(microseconds) * 10;
        return EFI_SUCCESS;
    }

    // ---- handles and protocols ----

    static void *find_protocol(FakeFirmware &f, EFI_HANDLE h, const EFI_GUID *guid)
    {
        HandleRecord *rec = f.handle(h);
        if (rec == nullptr || guid == nullptr)
            return nullptr;
        for (auto &[g, iface] : rec->protocols) {
            if (g == *guid)
                return iface;
        }
        return nullptr;
    }

    static EFI_STATUS EFIAPI install_protocol(EFI_HANDLE *h, const EFI_GUID *guid, EFI_INTERFACE_TYPE,
                                              void *iface)
    {
        VX_SERVICE(InstallProtocolInterface);
        if (h == nullptr || guid == nullptr)
            return EFI_INVALID_PARAMETER;
        if (*h == nullptr)
            *h = f.new_handle();
        else if (f.handle(*h) == nullptr)
            return EFI_INVALID_PARAMETER;
        if (find_protocol(f, *h, guid) != nullptr)
            return EFI_INVALID_PARAMETER;
        f.add_protocol(*h, *guid, iface);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI uninstall_protocol(EFI_HANDLE h, const EFI_GUID *guid, void *iface)
    {
        VX_SERVICE(UninstallProtocolInterface);
        HandleRecord *rec = f.handle(h);
        if (rec == nullptr || guid == nullptr)
            return EFI_INVALID_PARAMETER;
        for (auto it = rec->protocols.begin(); it != rec->protocols.end(); ++it) {
            if (it->first == *guid && it->second == iface) {
                rec->protocols.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }

    static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface)
    {
        VX_SERVICE(HandleProtocol);
        if (iface == nullptr || guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        void *p = find_protocol(f, h, guid);
        if (p == nullptr) {
            *iface = nullptr;
            return EFI_UNSUPPORTED;
        }
        *iface = p;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI open_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface, EFI_HANDLE,
                                           EFI_HANDLE, UINT32 attributes)
    {
        VX_SERVICE(OpenProtocol);
        if (guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        if (iface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
            return EFI_INVALID_PARAMETER;
        void *p = find_protocol(f, h, guid);
        if (iface != nullptr)
            *iface = p;
        return p == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI close_protocol(EFI_HANDLE h, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE)
    {
        VX_SERVICE(CloseProtocol);
        if (guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        return find_protocol(f, h, guid) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    }

    static std::vector<EFI_HANDLE> matching(FakeFirmware &f, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid)
    {
        std::vector<EFI_HANDLE> out;
        for (auto &h : f.handles_) {
            if (type == AllHandles || find_protocol(f, h.get(), guid) != nullptr)
                out.push_back(h.get());
        }
        return out;
    }

    static EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                                           UINTN *size, EFI_HANDLE *buffer)
    {
        VX_SERVICE(LocateHandle);
        if (size == nullptr || (type == ByProtocol && guid == nullptr) || (type != AllHandles && type != ByProtocol))
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_HANDLE> found = matching(f, type, guid);
        if (found.empty())
            return EFI_NOT_FOUND;
        const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (buffer == nullptr)
            return EFI_INVALID_PARAMETER;
        std::copy(found.begin(), found.end(), buffer);
        *size = needed;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                                                  UINTN *count, EFI_HANDLE **buffer)
    {
        VX_SERVICE(LocateHandleBuffer);
        if (count == nullptr || buffer == nullptr || (type == ByProtocol && guid == nullptr))
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_HANDLE> found = matching(f, type, guid);
        if (found.empty())
            return EFI_NOT_FOUND;
        // The caller frees the list with FreePool, so it is pool memory.
        void *p = std::aligned_alloc(8, (found.size() * sizeof(EFI_HANDLE) + 7) & ~size_t(7));
        std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(p));
        f.pool_[p] = {found.size() * sizeof(EFI_HANDLE), EfiBootServicesData};
        *count = static_cast<UINTN>(found.size());
        *buffer = static_cast<EFI_HANDLE *>(p);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **iface)
    {
        VX_SERVICE(LocateProtocol);
        if (guid == nullptr || iface == nullptr)
            return EFI_INVALID_PARAMETER;
        for (auto &h : f.handles_) {
            if (void *p = find_protocol(f, h.get(), guid)) {
                *iface = p;
                return EFI_SUCCESS;
            }
        }
        *iface = nullptr;
        return EFI_NOT_FOUND;
    }

    // The handle with the protocol whose device path is the longest whole
    // prefix of *path; *path moves past that prefix.
    static EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                                EFI_HANDLE *device)
    {
        VX_SERVICE(LocateDevicePath);
        if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
            return EFI_INVALID_PARAMETER;
        const uint8_t *want = reinterpret_cast<const uint8_t *>(*path);
        size_t best_len = 0;
        EFI_HANDLE best = nullptr;
        for (auto &h : f.handles_) {
            if (find_protocol(f, h.get(), guid) == nullptr)
                continue;
            auto *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(find_protocol(f, h.get(), &EFI_DEVICE_PATH_PROTOCOL_GUID));
            if (dp == nullptr)
                continue;
            size_t len = 0;
            const uint8_t *have = reinterpret_cast<const uint8_t *>(dp);
            bool match = true;
            for (auto *n = dp; !is_end_node(n); n = pointer_to<EFI_DEVICE_PATH_PROTOCOL>(address_of(n) + node_length(n))) {
                const uint16_t l = node_length(n);
                auto *w = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(want + len);
                if (is_end_node(w) || std::memcmp(have + len, want + len, l) != 0) {
                    match = false;
                    break;
                }
                len += l;
            }
            if (match && (best == nullptr || len > best_len)) {
                best = h.get();
                best_len = len;
            }
        }
        if (best == nullptr)
            return EFI_NOT_FOUND;
        *device = best;
        *path = pointer_to<EFI_DEVICE_PATH_PROTOCOL>(address_of(want) + best_len);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE h, EFI_HANDLE, EFI_HANDLE)
    {
        VX_SERVICE(DisconnectController);
        return f.handle(h) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table)
    {
        VX_SERVICE(InstallConfigurationTable);
        if (guid == nullptr)
            return EFI_INVALID_PARAMETER;
        auto it = std::find_if(f.config_.begin(), f.config_.end(),
                               [&](const EFI_CONFIGURATION_TABLE &t) { return t.VendorGuid == *guid; });
        if (table == nullptr) {
            if (it == f.config_.end())
                return EFI_NOT_FOUND;
            f.config_.erase(it);
        } else if (it != f.config_.end()) {
            it->VendorTable = table;
        } else {
            f.config_.push_back({*guid, table});
        }
        f.sync_config_tables();
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, UINTN key)
    {
        VX_SERVICE(ExitBootServices);
        if (key != f.map_key_)
            return EFI_INVALID_PARAMETER;
        f.exited_ = true;
        return EFI_SUCCESS;
    }

    // ---- runtime services ----

    static EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                          UINTN *size, void *data)
    {
        VX_RUNTIME_SERVICE(GetVariable);
        if (name == nullptr || guid == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        auto it = f.variables_.find({std::u16string(name), guid_key(*guid)});
        if (it == f.variables_.end())
            return EFI_NOT_FOUND;
        const UINTN needed = static_cast<UINTN>(it->second.data.size());
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (data == nullptr)
            return EFI_INVALID_PARAMETER;
        std::memcpy(data, it->second.data.data(), needed);
        *size = needed;
        if (attributes != nullptr)
            *attributes = it->second.attributes;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                          void *data)
    {
        VX_RUNTIME_SERVICE(SetVariable);
        if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr))
            return EFI_INVALID_PARAMETER;
        const auto key = std::make_pair(std::u16string(name), guid_key(*guid));
        if (attributes == 0 || (size == 0 && !(attributes & EFI_VARIABLE_APPEND_WRITE))) {
            return f.variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
        }
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        f.variables_[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI set_virtual_address_map(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *)
    {
        VX_RUNTIME_SERVICE(SetVirtualAddressMap);
        if (!f.exited_)
            return EFI_UNSUPPORTED;
        return EFI_SUCCESS;
    }

    // ---- console ----

    static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
    {
        VX_SERVICE(OutputString);
        f.output_calls_.emplace_back(text);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
    static EFI_STATUS EFIAPI con_out_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }
    static EFI_STATUS EFIAPI con_out_query(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows)
    {
        if (mode != 0)
            return EFI_UNSUPPORTED;
        *columns = 80;
        *rows = 25;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI con_out_number(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
    static EFI_STATUS EFIAPI con_out_clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
    static EFI_STATUS EFIAPI con_out_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
    static EFI_STATUS EFIAPI con_out_enable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

    static EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

    static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
    {
        VX_SERVICE(ReadKeyStroke);
        if (key == nullptr)
            return EFI_INVALID_PARAMETER;
        for (auto it = f.keys_.begin(); it != f.keys_.end(); ++it) {
            if (it->at <= f.now_) {
                *key = it->key;
                f.keys_.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_READY;
    }

    // ---- TCG2 ----

    static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                           EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                           BOOLEAN *truncated)
    {
        VX_SERVICE(GetEventLog);
        auto it = f.tcg2_->logs.find(format);
        if (it == f.tcg2_->logs.end())
            return EFI_INVALID_PARAMETER;
        if (it->second.status != EFI_SUCCESS)
            return it->second.status;
        *location = it->second.location;
        *last = it->second.last_entry;
        *truncated = it->second.truncated;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                   UINT64 length, EFI_TCG2_EVENT *event)
    {
        VX_SERVICE(HashLogExtendEvent);
        if (event == nullptr || (data == 0 && length != 0))
            return EFI_INVALID_PARAMETER;
        Measurement m{flags, data, length, {}, {}};
        const uint8_t *bytes = pointer_to<const uint8_t>(data);
        m.data.assign(bytes, bytes + length);
        uint32_t size;
        std::memcpy(&size, event, sizeof(size));
        const uint8_t *e = reinterpret_cast<const uint8_t *>(event);
        m.event.assign(e, e + size);
        f.tcg2_->measurements.push_back(std::move(m));
        return EFI_SUCCESS;
    }
#undef VX_SERVICE
#undef VX_RUNTIME_SERVICE
};

FakeFirmware::FakeFirmware()
{
    if (the_firmware != nullptr)
        std::abort();
    the_firmware = this;

    boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    boot_services_.Hdr.Revision = (2u << 16) | 70;
    boot_services_.Hdr.HeaderSize = sizeof(boot_services_);
    boot_services_.AllocatePages = Impl::allocate_pages;
    boot_services_.FreePages = Impl::free_pages;
    boot_services_.GetMemoryMap = Impl::get_memory_map;
    boot_services_.AllocatePool = Impl::allocate_pool;
    boot_services_.FreePool = Impl::free_pool;
    boot_services_.CreateEvent = Impl::create_event;
    boot_services_.SetTimer = Impl::set_timer;
    boot_services_.WaitForEvent = Impl::wait_for_event;
    boot_services_.SignalEvent = Impl::signal_event;
    boot_services_.CloseEvent = Impl::close_event;
    boot_services_.CheckEvent = Impl::check_event;
    boot_services_.InstallProtocolInterface = Impl::install_protocol;
    boot_services_.UninstallProtocolInterface = Impl::uninstall_protocol;
    boot_services_.HandleProtocol = Impl::handle_protocol;
    boot_services_.LocateHandle = Impl::locate_handle;
    boot_services_.LocateDevicePath = Impl::locate_device_path;
    boot_services_.InstallConfigurationTable = Impl::install_configuration_table;
    boot_services_.ExitBootServices = Impl::exit_boot_services;
    boot_services_.Stall = Impl::stall;
    boot_services_.DisconnectController = Impl::disconnect_controller;
    boot_services_.OpenProtocol = Impl::open_protocol;
    boot_services_.CloseProtocol = Impl::close_protocol;
    boot_services_.LocateHandleBuffer = Impl::locate_handle_buffer;
    boot_services_.LocateProtocol = Impl::locate_protocol;

    runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    runtime_services_.Hdr.HeaderSize = sizeof(runtime_services_);
    runtime_services_.GetVariable = Impl::get_variable;
    runtime_services_.SetVariable = Impl::set_variable;
    runtime_services_.SetVirtualAddressMap = Impl::set_virtual_address_map;

    con_out_.Reset = Impl::con_out_reset;
    con_out_.OutputString = Impl::output_string;
    con_out_.TestString = Impl::con_out_string;
    con_out_.QueryMode = Impl::con_out_query;
    con_out_.SetMode = Impl::con_out_number;
    con_out_.SetAttribute = Impl::con_out_number;
    con_out_.ClearScreen = Impl::con_out_clear;
    con_out_.SetCursorPosition = Impl::con_out_cursor;
    con_out_.EnableCursor = Impl::con_out_enable;
    con_out_mode_.MaxMode = 1;
    con_out_mode_.CursorVisible = 1;
    con_out_.Mode = &con_out_mode_;

    con_in_.Reset = Impl::con_in_reset;
    con_in_.ReadKeyStroke = Impl::read_key_stroke;
    // The key event is a marker that WaitForEvent and CheckEvent know.
    wait_for_key_ = &con_in_;
    con_in_.WaitForKey = wait_for_key_;

    image_handle_ = new_handle();
    EFI_HANDLE console = new_handle();
    add_protocol(console, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
    add_protocol(console, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);

    system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system_table_.Hdr.Revision = (2u << 16) | 70;
    system_table_.Hdr.HeaderSize = sizeof(system_table_);
    system_table_.FirmwareVendor = vendor_.data();
    system_table_.FirmwareRevision = 0x10000;
    system_table_.ConsoleInHandle = console;
    system_table_.ConIn = &con_in_;
    system_table_.ConsoleOutHandle = console;
    system_table_.ConOut = &con_out_;
    system_table_.StandardErrorHandle = console;
    system_table_.StdErr = &con_out_;
    system_table_.RuntimeServices = &runtime_services_;
    system_table_.BootServices = &boot_services_;
    sync_config_tables();

    ::system_table = &system_table_;
}

FakeFirmware::~FakeFirmware()
{
    for (auto &[p, block] : pool_)
        std::free(p);
    for (auto &[a, range] : pages_)
        std::free(range.backing);
    ::system_table = nullptr;
    the_firmware = nullptr;
}

FakeFirmware &FakeFirmware::current()
{
    if (the_firmware == nullptr)
        std::abort();
    return *the_firmware;
}

void FakeFirmware::fail_nth(Service s, unsigned n, EFI_STATUS status)
{
    rules_.push_back({s, n == 0 ? 1 : n, status});
}

void FakeFirmware::fail_always(Service s, EFI_STATUS status)
{
    rules_.push_back({s, 0, status});
}

std::optional<EFI_STATUS> FakeFirmware::injected(Service s)
{
    calls_[static_cast<int>(s)]++;
    std::optional<EFI_STATUS> result;
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->service != s) {
            ++it;
            continue;
        }
        if (it->countdown == 0) {
            result = it->status;
            ++it;
        } else if (--it->countdown == 0) {
            if (!result)
                result = it->status;
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

bool FakeFirmware::in_boot_services(Service s)
{
    if (!exited_)
        return true;
    note(std::string(service_name(s)) + " called after ExitBootServices");
    return false;
}

uint64_t FakeFirmware::pages_in_use() const
{
    uint64_t n = 0;
    for (auto &[a, range] : pages_)
        n += range.pages;
    return n;
}

std::string FakeFirmware::leaks() const
{
    std::ostringstream s;
    auto kept = [&](uint64_t a) {
        for (const EFI_CONFIGURATION_TABLE &t : config_) {
            if (address_of(t.VendorTable) == a)
                return true;
        }
        return false;
    };
    for (auto &[p, block] : pool_) {
        if (!kept(address_of(p)))
            s << "pool block of " << block.size << " bytes (type " << block.type << ") not freed\n";
    }
    for (auto &[a, range] : pages_) {
        if (!kept(a))
            s << range.pages << " pages at 0x" << std::hex << a << std::dec << " not freed\n";
    }
    if (!events_.empty())
        s << events_.size() << " events not closed\n";
    for (const std::string &e : errors_)
        s << e << "\n";
    return s.str();
}

void FakeFirmware::add_memory(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute)
{
    regions_.push_back({type, base, pages, attribute});
    map_key_++;
}

std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const
{
    // The configured regions, with ranges allocated at chosen addresses cut
    // out of the free RAM that holds them, then the host-backed ranges.
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    auto add = [&](EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = base;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
        out.push_back(d);
    };
    for (const Region &r : regions_) {
        uint64_t at = r.base;
        const uint64_t end = r.base + r.pages * page_size;
        if (r.type == EfiConventionalMemory) {
            for (auto &[a, range] : pages_) {
                if (range.backing != nullptr || a < at || a >= end)
                    continue;
                if (a > at)
                    add(r.type, at, (a - at) / page_size, r.attribute);
                add(range.type, a, range.pages, r.attribute);
                at = a + range.pages * page_size;
            }
        }
        if (at < end)
            add(r.type, at, (end - at) / page_size, r.attribute);
    }
    for (auto &[a, range] : pages_) {
        if (range.backing != nullptr)
            add(range.type, a, range.pages, EFI_MEMORY_WB);
    }
    return out;
}

EFI_HANDLE FakeFirmware::new_handle()
{
    handles_.push_back(std::make_unique<HandleRecord>());
    return handles_.back().get();
}

FakeFirmware::HandleRecord *FakeFirmware::handle(EFI_HANDLE h) const
{
    for (auto &rec : handles_) {
        if (rec.get() == h)
            return rec.get();
    }
    return nullptr;
}

void FakeFirmware::add_protocol(EFI_HANDLE h, const EFI_GUID &guid, void *interface)
{
    HandleRecord *rec = handle(h);
    if (rec == nullptr)
        std::abort();
    rec->protocols.emplace_back(guid, interface);
}

EFI_HANDLE FakeFirmware::add_handle_with(const EFI_GUID &guid, void *interface)
{
    EFI_HANDLE h = new_handle();
    add_protocol(h, guid, interface);
    return h;
}

void FakeFirmware::add_config_table(const EFI_GUID &guid, void *table)
{
    config_.push_back({guid, table});
    sync_config_tables();
}

void *FakeFirmware::config_table(const EFI_GUID &guid) const
{
    for (const EFI_CONFIGURATION_TABLE &t : config_) {
        if (t.VendorGuid == guid)
            return t.VendorTable;
    }
    return nullptr;
}

void FakeFirmware::sync_config_tables()
{
    system_table_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
    system_table_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                std::vector<uint8_t> data)
{
    variables_[{name, guid_key(guid)}] = {attributes, std::move(data)};
}

bool FakeFirmware::has_variable(const std::u16string &name, const EFI_GUID &guid) const
{
    return variables_.count({name, guid_key(guid)}) != 0;
}

std::u16string FakeFirmware::console_units() const
{
    std::u16string all;
    for (const std::u16string &c : output_calls_)
        all += c;
    return all;
}

std::string FakeFirmware::console_text() const
{
    return utf8(console_units());
}

void FakeFirmware::press_key(UINT16 scan_code, CHAR16 unicode, uint64_t at_100ns)
{
    keys_.push_back({{scan_code, unicode}, at_100ns});
}

void FakeFirmware::fire_due_timers()
{
    for (auto &[p, ev] : events_) {
        if (ev->deadline && *ev->deadline <= now_) {
            ev->signaled = true;
            if (ev->period != 0)
                ev->deadline = *ev->deadline + ev->period;
            else
                ev->deadline.reset();
            if (ev->notify && (ev->type & EVT_NOTIFY_SIGNAL))
                ev->notify(ev.get(), ev->context);
        }
    }
}

bool FakeFirmware::key_ready() const
{
    for (const Key &k : keys_) {
        if (k.at <= now_)
            return true;
    }
    return false;
}

FakeTcg2 &FakeFirmware::add_tcg2()
{
    if (tcg2_ == nullptr) {
        tcg2_ = std::make_unique<FakeTcg2>();
        tcg2_->protocol.GetEventLog = Impl::get_event_log;
        tcg2_->protocol.HashLogExtendEvent = Impl::hash_log_extend_event;
        add_handle_with(EFI_TCG2_PROTOCOL_GUID, &tcg2_->protocol);
    }
    return *tcg2_;
}

} // namespace fake
