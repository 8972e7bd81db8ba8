/*
 * Backs the EFI system, boot, runtime, console and TCG2 tables with functions that act on one
 * in-process FakeFirmware object, so that stub code can run as an ordinary host program. A call
 * enters begin_call, which counts and logs it and runs hooks, then refusal, which may make it
 * fail, then an Impl function that works on the shared state, and finally end_call. Changes to
 * pages, pool, events, protocols or configuration tables advance map_key_, which ExitBootServices
 * compares with the caller's key. RAM is mapped at its own physical address, and time is a counter
 * moved by Stall and WaitForEvent.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "fake_internal.h"
#include "host_cpu.h"
// Last: it renames C library routines for the stub's sources.
#include "efi_stub/stub.h"

namespace fake {

namespace {

// The table entries are plain function pointers with no context argument, so the services reach
// their state through this pointer. The constructor sets it and the destructor clears it, which
// limits a process to one FakeFirmware at a time.
FakeFirmware *the_firmware = nullptr;

// EFI counts memory in 4 KiB pages whatever the page size of the host.
constexpr uint64_t page_size = 4096;
// Allocations are served below this address only. RAM above it can be described in the map but
// gets no host memory.
constexpr uint64_t four_gib = 1ull << 32;
// Larger pool requests fail rather than reach the host allocator.
constexpr size_t pool_limit = 0x10000000;

// The kind decides how the gate treats a service: Runtime calls stay allowed after
// ExitBootServices, and ConsoleOutput calls are left out of the total that fail_call_number counts
// against.
struct ServiceInfo {
    const char *name;
    ServiceKind kind;
};

// Indexed by the numeric value of Service, so the entries must stand in the order of that enum.
// The names are what notes and log_text print.
constexpr ServiceInfo service_table[] = {
    {"AllocatePages", ServiceKind::Boot},
    {"FreePages", ServiceKind::Boot},
    {"GetMemoryMap", ServiceKind::Boot},
    {"AllocatePool", ServiceKind::Boot},
    {"FreePool", ServiceKind::Boot},
    {"CreateEvent", ServiceKind::Boot},
    {"SetTimer", ServiceKind::Boot},
    {"WaitForEvent", ServiceKind::Boot},
    {"SignalEvent", ServiceKind::Boot},
    {"CloseEvent", ServiceKind::Boot},
    {"CheckEvent", ServiceKind::Boot},
    {"InstallProtocolInterface", ServiceKind::Boot},
    {"UninstallProtocolInterface", ServiceKind::Boot},
    {"HandleProtocol", ServiceKind::Boot},
    {"LocateHandle", ServiceKind::Boot},
    {"LocateDevicePath", ServiceKind::Boot},
    {"InstallConfigurationTable", ServiceKind::Boot},
    {"ExitBootServices", ServiceKind::Boot},
    {"Stall", ServiceKind::Boot},
    {"DisconnectController", ServiceKind::Boot},
    {"OpenProtocol", ServiceKind::Boot},
    {"CloseProtocol", ServiceKind::Boot},
    {"LocateHandleBuffer", ServiceKind::Boot},
    {"LocateProtocol", ServiceKind::Boot},
    {"GetVariable", ServiceKind::Runtime},
    {"SetVariable", ServiceKind::Runtime},
    {"SetVirtualAddressMap", ServiceKind::Runtime},
    {"OutputString", ServiceKind::ConsoleOutput},
    {"ConOut.Reset", ServiceKind::ConsoleOutput},
    {"TestString", ServiceKind::ConsoleOutput},
    {"QueryMode", ServiceKind::ConsoleOutput},
    {"SetMode", ServiceKind::ConsoleOutput},
    {"SetAttribute", ServiceKind::ConsoleOutput},
    {"ClearScreen", ServiceKind::ConsoleOutput},
    {"SetCursorPosition", ServiceKind::ConsoleOutput},
    {"EnableCursor", ServiceKind::ConsoleOutput},
    {"ConIn.Reset", ServiceKind::Protocol},
    {"ReadKeyStroke", ServiceKind::Protocol},
    {"GetEventLog", ServiceKind::Protocol},
    {"HashLogExtendEvent", ServiceKind::Protocol},
    {"OpenVolume", ServiceKind::Protocol},
    {"File.Open", ServiceKind::Protocol},
    {"File.Close", ServiceKind::Protocol},
    {"File.Read", ServiceKind::Protocol},
    {"File.GetInfo", ServiceKind::Protocol},
    {"ConvertTextToDevicePath", ServiceKind::Protocol},
    {"PciIo.GetLocation", ServiceKind::Protocol},
    {"PciIo.Pci.Read", ServiceKind::Protocol},
    {"PciIo.Pci.Write", ServiceKind::Protocol},
    {"LoadFile2.LoadFile", ServiceKind::Protocol},
    {"Gop.QueryMode", ServiceKind::Protocol},
    {"Gop.SetMode", ServiceKind::Protocol},
    {"Rng.GetRNG", ServiceKind::Protocol},
    {"MemoryAttribute.GetMemoryAttributes", ServiceKind::Protocol},
    {"MemoryAttribute.SetMemoryAttributes", ServiceKind::Protocol},
    {"MemoryAttribute.ClearMemoryAttributes", ServiceKind::Protocol},
};
// This catches a missing or extra entry but not two entries in the wrong order; a swap would give
// services each other's name and kind.
static_assert(sizeof(service_table) / sizeof(service_table[0]) == static_cast<size_t>(Service::Count));

// Gives the raw bytes of the GUID as a string, to serve as part of a lookup key for variables_.
// The length is passed explicitly, so zero bytes inside the GUID do not cut the key short.
std::string guid_key(const EFI_GUID &g)
{
    return std::string(reinterpret_cast<const char *>(&g), sizeof(g));
}

std::string hex(uint64_t x)
{
    std::ostringstream s;
    s << "0x" << std::hex << x;
    return s.str();
}

// Types a caller may ask for. Conventional, persistent and unaccepted memory are excluded because
// they describe memory in the map, not an owned allocation; handing out pages as conventional
// would leave them looking free.
bool valid_memory_type(EFI_MEMORY_TYPE t)
{
    return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory &&
           t != EfiUnacceptedMemoryType;
}

} // namespace

const char *service_name(Service s)
{
    return service_table[static_cast<int>(s)].name;
}

ServiceKind service_kind(Service s)
{
    return service_table[static_cast<int>(s)].kind;
}

// Comparing bytes is enough here because a GUID is 16 bytes with no padding.
bool operator==(const EFI_GUID &a, const EFI_GUID &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// With a live firmware the call is noted and control returns to the caller, so a test can go on
// and report it. Without one there is nowhere to keep the note, so the process stops.
void report_missing(const char *name)
{
    FakeFirmware *f = FakeFirmware::current_or_null();
    if (f == nullptr) {
        std::fprintf(stderr, "%s called but not implemented, with no fake firmware\n", name);
        std::abort();
    }
    f->note(std::string(name) + " called but not implemented");
}

// ---- device paths --------------------------------------------------------

DevicePath dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &body)
{
    // The length field covers the 4-byte header as well and is stored low byte first. A 16-byte
    // GUID body gives 20, stored as 0x14, 0x00. The field has 16 bits, so a body may hold at most
    // 65531 bytes.
    const size_t length = 4 + body.size();
    DevicePath n = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    n.insert(n.end(), body.begin(), body.end());
    return n;
}

DevicePath dp_vendor(uint8_t type, uint8_t subtype, const EFI_GUID &guid)
{
    const uint8_t *g = reinterpret_cast<const uint8_t *>(&guid);
    return dp_node(type, subtype, std::vector<uint8_t>(g, g + sizeof(guid)));
}

// Writes the text as little-endian 16-bit units with a terminating zero unit, as a file path node
// requires. For a two-character name the body is 6 bytes and the node 10.
DevicePath dp_file(const std::u16string &text)
{
    std::vector<uint8_t> body;
    for (char16_t c : text) {
        body.push_back(static_cast<uint8_t>(c));
        body.push_back(static_cast<uint8_t>(c >> 8));
    }
    body.push_back(0);
    body.push_back(0);
    return dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}

DevicePath dp_end()
{
    return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

// Joins the nodes and adds the end node itself, so the caller must not pass dp_end() among them: a
// walk over the path would stop at the first end node.
DevicePath device_path(std::initializer_list<DevicePath> nodes)
{
    DevicePath out;
    for (const DevicePath &n : nodes)
        out.insert(out.end(), n.begin(), n.end());
    DevicePath end = dp_end();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Turns UTF-16 into UTF-8 for readable test output. A surrogate without its partner becomes U+FFFD
// instead of failing, so broken console output still yields a string that can be compared.
std::string utf8(const std::u16string &units)
{
    std::string out;
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t c = units[i];
        // A high surrogate followed by a low one forms a single character, and ++i consumes the
        // second unit. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
            // Three-byte form: 4, 6 and 6 bits. U+20AC gives E2 82 AC.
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

// Passes the text on as raw bytes without a terminating zero, so LoadOptionsSize is twice the
// number of units: three characters give 6.
LoadedImage::LoadedImage(const std::u16string &text)
    : LoadedImage(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                       reinterpret_cast<const uint8_t *>(text.data() + text.size())))
{
}

// The protocol points into the options member, so options must not be resized or replaced while
// the image is in use. The sizes are read from options because bytes has already been moved from.
LoadedImage::LoadedImage(std::vector<uint8_t> bytes) : options(std::move(bytes))
{
    protocol.Revision = 0x1000;
    protocol.LoadOptionsSize = static_cast<UINT32>(options.size());
    // Empty options are given as a null pointer, since data() of an empty vector need not be null.
    protocol.LoadOptions = options.empty() ? nullptr : options.data();
    protocol.ImageCodeType = EfiLoaderCode;
    protocol.ImageDataType = EfiLoaderData;
}

// The services, as plain functions that find the one firmware; each is put
// in its table through served<>, which does the counting and checking.
struct FakeFirmware::Impl {
    // Aborts when no firmware exists, so a service called through a stale table stops at once.
    static FakeFirmware &fw() { return FakeFirmware::current(); }

    // ---- memory ----

    static EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory)
    {
        // Takes whole pages out of the conventional regions, records them in pages_ for FreePages
        // and leaks(), and fills them with a pattern. *memory is written only on success.
        FakeFirmware &f = fw();
        if (memory == nullptr || !valid_memory_type(memory_type))
            return EFI_INVALID_PARAMETER;
        if (pages == 0)
            return EFI_NOT_FOUND;
        const uint64_t bytes = static_cast<uint64_t>(pages) * page_size;
        uint64_t base = 0;
        if (type == AllocateAddress) {
            base = *memory;
            if (base % page_size != 0)
                return EFI_NOT_FOUND;
            // Fixed requests that reach past 4 GiB are recorded on their own before they fail, so
            // that a test can tell them from requests for memory that is merely taken.
            if (base + bytes > four_gib) {
                f.high_requests_.push_back(base);
                return EFI_NOT_FOUND;
            }
            // The whole range must be free, though it may run across several adjoining
            // conventional regions.
            if (!f.is_free_backed(base, bytes))
                return EFI_NOT_FOUND;
        } else if (type == AllocateAnyPages || type == AllocateMaxAddress) {
            // Top down, as firmware places its allocations.
            const uint64_t limit = type == AllocateMaxAddress ? std::min<uint64_t>(*memory, four_gib - 1) : four_gib - 1;
            // The limit is the last usable address, hence the + 1 before rounding down to a page.
            // A limit of 0x40001FFF gives a top of 0x40002000, while 0x40001800 gives 0x40001000,
            // as the page holding the limit would not fit whole.
            const uint64_t top = (limit + 1) & ~(page_size - 1);
            bool found = false;
            // regions_ is sorted by base, so walking it backwards meets the highest memory first.
            // With the default map, one page of AllocateAnyPages comes from the region ending at
            // 0x47D00000 and lands at 0x47CFF000.
            for (auto r = f.regions_.rbegin(); r != f.regions_.rend() && !found; ++r) {
                if (r->type != EfiConventionalMemory || r->base >= top)
                    continue;
                // A region may extend past the limit; only its part below top counts, and the
                // block is cut from the end of that part.
                const uint64_t end = std::min(r->end(), top);
                if (end - r->base >= bytes) {
                    base = end - bytes;
                    found = true;
                }
            }
            if (!found)
                return EFI_OUT_OF_RESOURCES;
        } else {
            return EFI_INVALID_PARAMETER;
        }
        // The memory map and the allocation table must change together: regions_ is what
        // GetMemoryMap reports, and pages_ is what FreePages accepts.
        f.retype(base, bytes, memory_type);
        f.pages_[base] = {base, pages, memory_type};
        // New pages hold a non-zero pattern, so code that takes them to be zeroed reads visible
        // garbage.
        std::memset(pointer_to<void>(base), 0xA5, bytes);
        // The map now differs from any that was handed out before, so an older key must no longer
        // satisfy ExitBootServices.
        f.map_key_++;
        *memory = base;
        return EFI_SUCCESS;
    }

    // Any part of what AllocatePages gave, also across allocations.
    static EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
    {
        FakeFirmware &f = fw();
        const uint64_t bytes = static_cast<uint64_t>(pages) * page_size;
        const uint64_t end = memory + bytes;
        bool covered = memory % page_size == 0 && pages != 0;
        // Checks that allocations cover the range without a gap. Each step finds the last
        // allocation starting at or below at, which must end beyond it, and continues from that
        // end. Two adjoining one-page allocations can thus be freed by one call for two pages.
        for (uint64_t at = memory; covered && at < end;) {
            auto it = f.pages_.upper_bound(at);
            if (it == f.pages_.begin()) {
                covered = false;
                break;
            }
            --it;
            const uint64_t range_end = it->first + it->second.pages * page_size;
            covered = range_end > at;
            at = range_end;
        }
        if (!covered) {
            // A bad free is noted as well as refused, so it shows up even when the caller ignores
            // the status.
            f.note("FreePages(" + hex(memory) + ", " + std::to_string(pages) + ") of pages that are not allocated");
            return memory % page_size != 0 ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
        }
        // What remains of partly freed allocations is collected here and added after the loop, so
        // the walk over pages_ does not meet its own new entries. Freeing page 0x40001000 out of
        // four pages at 0x40000000 leaves one page at 0x40000000 and two at 0x40002000, both with
        // the old type.
        std::vector<PageRange> keep;
        for (auto it = f.pages_.lower_bound(0); it != f.pages_.end();) {
            const PageRange r = it->second;
            const uint64_t r_end = r.base + r.pages * page_size;
            if (r_end <= memory || r.base >= end) {
                ++it;
                continue;
            }
            it = f.pages_.erase(it);
            if (r.base < memory)
                keep.push_back({r.base, (memory - r.base) / page_size, r.type});
            if (r_end > end)
                keep.push_back({end, (r_end - end) / page_size, r.type});
        }
        for (const PageRange &r : keep)
            f.pages_[r.base] = r;
        // The pages turn conventional first; merge_free can then join them with free neighbours,
        // so an allocate and free pair does not leave the map split.
        f.retype(memory, bytes, EfiConventionalMemory);
        f.merge_free();
        f.map_key_++;
        return EFI_SUCCESS;
    }

    // Follows the usual two-step use: a call with too small a buffer reports the needed size, and
    // the next one fills it. Allocating the buffer through AllocatePool or AllocatePages advances
    // map_key_ itself, so the key that counts is the one from the filling call.
    static EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                     UINT32 *version)
    {
        FakeFirmware &f = fw();
        if (size == nullptr)
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_MEMORY_DESCRIPTOR> d = f.memory_map();
        const UINTN needed = static_cast<UINTN>(d.size() * f.descriptor_size_);
        // Descriptor size and version are reported before the size check, because a caller needs
        // them to plan its buffer even when this call fails.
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
        // Entries lie descriptor_size_ apart, not sizeof apart, so a caller has to step by the
        // reported size. The buffer is cleared first so that any bytes between entries are zero.
        uint8_t *out = reinterpret_cast<uint8_t *>(map);
        std::memset(out, 0, needed);
        for (size_t i = 0; i < d.size(); i++)
            std::memcpy(out + i * f.descriptor_size_, &d[i], sizeof(d[i]));
        *size = needed;
        *key = f.map_key_;
        // The key is kept in the log entry of this very call; check_exit_window searches for it
        // there to find where the exit window starts.
        f.log_[f.serving_].map_key = f.map_key_;
        return EFI_SUCCESS;
    }

    static EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
    {
        FakeFirmware &f = fw();
        if (buffer == nullptr || !valid_memory_type(type))
            return EFI_INVALID_PARAMETER;
        // A request of exactly pool_limit still passes. Pool blocks come from the host heap and
        // take nothing from regions_, so pool use changes the map key but not the descriptors.
        if (size > pool_limit)
            return EFI_OUT_OF_RESOURCES;
        *buffer = f.pool_alloc(size, type);
        return EFI_SUCCESS;
    }

    static EFI_STATUS free_pool(void *buffer)
    {
        FakeFirmware &f = fw();
        // Any pointer that is not the start of a live block ends up here, including null and a
        // block that was already freed. It is noted and refused, and the host heap is never asked
        // to free it.
        if (!f.pool_free(buffer)) {
            std::ostringstream s;
            s << "FreePool(" << buffer << ") of a block that is not allocated";
            f.note(s.str());
            return EFI_INVALID_PARAMETER;
        }
        return EFI_SUCCESS;
    }

    // ---- events and time ----

    static EFI_STATUS create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event)
    {
        FakeFirmware &f = fw();
        if (event == nullptr)
            return EFI_INVALID_PARAMETER;
        // The event handle is the address of its record. events_ owns the record, which keeps the
        // handle valid until CloseEvent.
        auto rec = std::make_unique<EventRecord>();
        rec->type = type;
        rec->notify = notify;
        rec->context = context;
        *event = rec.get();
        // The right side is only a cast; the record changes hands in the assignment itself, after
        // rec.get() has supplied the key.
        f.events_[rec.get()] = std::move(rec);
        f.map_key_++;
        return EFI_SUCCESS;
    }

    // Looks the handle up by address without reading through it, so a closed or foreign handle
    // gives nullptr instead of a bad access.
    static EventRecord *event(FakeFirmware &f, EFI_EVENT e)
    {
        auto it = f.events_.find(static_cast<EventRecord *>(e));
        return it == f.events_.end() ? nullptr : it->second.get();
    }

    static EFI_STATUS set_timer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger)
    {
        FakeFirmware &f = fw();
        EventRecord *ev = event(f, e);
        if (ev == nullptr || !(ev->type & EVT_TIMER))
            return EFI_INVALID_PARAMETER;
        // Cancelling only removes the deadline. A signal that the timer has already raised stays
        // pending until it is consumed.
        if (type == TimerCancel) {
            ev->deadline.reset();
            return EFI_SUCCESS;
        }
        // The trigger counts from now, in units of 100 ns, for one-shot and periodic timers alike.
        // A period of 0 marks a one-shot timer for fire_due_timers.
        ev->deadline = f.now_ + trigger;
        ev->period = type == TimerPeriodic ? trigger : 0;
        return EFI_SUCCESS;
    }

    // Waits without sleeping: each pass fires due timers, looks for a signalled event, and
    // otherwise jumps the clock to the earliest deadline or key among the listed events. With a
    // timer at 500 and a key at 300, the clock goes to 300 and the key's index is returned.
    static EFI_STATUS wait_for_event(UINTN n, EFI_EVENT *list, UINTN *index)
    {
        FakeFirmware &f = fw();
        if (n == 0 || list == nullptr || index == nullptr)
            return EFI_INVALID_PARAMETER;
        for (;;) {
            f.fire_due_timers();
            // Events are tried in list order, so of two that are ready the one with the lower
            // index wins and the other stays signalled.
            for (UINTN i = 0; i < n; i++) {
                // The key event is a marker without an EventRecord, so it has to be handled before
                // the lookup. Reporting it does not remove the key; ReadKeyStroke does that.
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
                    // Returning an event consumes its signal, so waiting again needs a new one.
                    ev->signaled = false;
                    *index = i;
                    return EFI_SUCCESS;
                }
            }
            // Nothing yet: move the clock to the next thing that can happen.
            std::optional<uint64_t> next;
            // Only listed events and queued keys move the clock. Other timers do not shorten the
            // jump; they fire on the next pass if it took the clock to their deadline.
            for (UINTN i = 0; i < n; i++) {
                if (list[i] == f.wait_for_key_) {
                    for (const Key &k : f.keys_)
                        next = next ? std::min(*next, k.at) : k.at;
                } else if (EventRecord *ev = event(f, list[i]); ev->deadline) {
                    next = next ? std::min(*next, *ev->deadline) : *ev->deadline;
                }
            }
            // No deadline and no key is left, so the clock could never reach anything. The wait is
            // noted and ended, where otherwise the loop would spin forever.
            if (!next) {
                f.note("WaitForEvent on events that can never be signalled");
                return EFI_UNSUPPORTED;
            }
            // The maximum keeps the clock from running backwards.
            f.now_ = std::max(f.now_, *next);
        }
    }

    static EFI_STATUS signal_event(EFI_EVENT e)
    {
        FakeFirmware &f = fw();
        EventRecord *ev = event(f, e);
        if (ev == nullptr)
            return EFI_INVALID_PARAMETER;
        // The flag is set before the callback, which runs inside this call and so already sees the
        // event as signalled. Signalling twice before a wait counts once, since this is a flag and
        // not a counter.
        ev->signaled = true;
        if (ev->notify && (ev->type & EVT_NOTIFY_SIGNAL))
            ev->notify(e, ev->context);
        return EFI_SUCCESS;
    }

    static EFI_STATUS close_event(EFI_EVENT e)
    {
        FakeFirmware &f = fw();
        if (event(f, e) == nullptr)
            return EFI_INVALID_PARAMETER;
        // Erasing the entry destroys the record, and any timer still armed on the event goes with
        // it.
        f.events_.erase(static_cast<EventRecord *>(e));
        f.map_key_++;
        return EFI_SUCCESS;
    }

    static EFI_STATUS check_event(EFI_EVENT e)
    {
        FakeFirmware &f = fw();
        // Asks only whether a key is due at the current time and leaves it queued, so repeated
        // checks keep succeeding until ReadKeyStroke takes it.
        if (e == f.wait_for_key_)
            return f.key_ready() ? EFI_SUCCESS : EFI_NOT_READY;
        EventRecord *ev = event(f, e);
        if (ev == nullptr)
            return EFI_INVALID_PARAMETER;
        // Due timers are turned into signals first; without this a timer that expired during a
        // Stall would still read as not ready.
        f.fire_due_timers();
        if (!ev->signaled)
            return EFI_NOT_READY;
        ev->signaled = false;
        return EFI_SUCCESS;
    }

    static EFI_STATUS stall(UINTN microseconds)
    {
        // The clock counts 100 ns units, ten to a microsecond: Stall(50) adds 500. Timers that
        // fall due meanwhile fire at the next WaitForEvent or CheckEvent, not here.
        fw().now_ += static_cast<uint64_t>(microseconds) * 10;
        return EFI_SUCCESS;
    }

    // ---- handles and protocols ----

    static EFI_STATUS install_protocol(EFI_HANDLE *h, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *iface)
    {
        FakeFirmware &f = fw();
        if (h == nullptr || guid == nullptr)
            return EFI_INVALID_PARAMETER;
        // A null handle asks for a new one, which is returned through h. An existing handle must
        // be known, because add_protocol aborts on one that is not.
        if (*h == nullptr)
            *h = f.new_handle();
        else if (f.handle(*h) == nullptr)
            return EFI_INVALID_PARAMETER;
        // A handle carries a given protocol once when installed this way, so a lookup by GUID has
        // a single answer.
        if (f.find_protocol(*h, guid, nullptr))
            return EFI_INVALID_PARAMETER;
        f.add_protocol(*h, *guid, iface);
        f.map_key_++;
        return EFI_SUCCESS;
    }

    static EFI_STATUS uninstall_protocol(EFI_HANDLE h, const EFI_GUID *guid, void *iface)
    {
        FakeFirmware &f = fw();
        HandleRecord *rec = f.handle(h);
        if (rec == nullptr || guid == nullptr)
            return EFI_INVALID_PARAMETER;
        for (auto it = rec->protocols.begin(); it != rec->protocols.end(); ++it) {
            // GUID and interface pointer must both match, so a caller cannot remove someone else's
            // instance by GUID alone. The handle stays in handles_ even when its last protocol is
            // gone.
            if (it->first == *guid && it->second == iface) {
                rec->protocols.erase(it);
                f.map_key_++;
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }

    static EFI_STATUS handle_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface)
    {
        FakeFirmware &f = fw();
        if (iface == nullptr || guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        // find_protocol leaves *iface alone when it finds nothing, so it is cleared here to keep
        // an old pointer from being taken for a result.
        if (!f.find_protocol(h, guid, iface)) {
            *iface = nullptr;
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }

    // The agent and controller handles are ignored and no record of the open is kept, so this is a
    // lookup that CloseProtocol does not need to balance.
    static EFI_STATUS open_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface, EFI_HANDLE, EFI_HANDLE,
                                    UINT32 attributes)
    {
        FakeFirmware &f = fw();
        if (guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        // A caller that only tests for the protocol needs no interface, so null is accepted with
        // that one attribute.
        if (iface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
            return EFI_INVALID_PARAMETER;
        void *p = nullptr;
        const bool found = f.find_protocol(h, guid, &p);
        if (iface != nullptr)
            *iface = p;
        return found ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }

    // Changes nothing: it succeeds as long as the protocol is still on the handle, whether or not
    // it was ever opened.
    static EFI_STATUS close_protocol(EFI_HANDLE h, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE)
    {
        FakeFirmware &f = fw();
        if (guid == nullptr || f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        return f.find_protocol(h, guid, nullptr) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }

    // Lists handles in the order they stand in handles_, which is creation order. AllHandles
    // ignores the GUID, so it may be null for that search.
    static std::vector<EFI_HANDLE> matching(FakeFirmware &f, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid)
    {
        std::vector<EFI_HANDLE> out;
        for (auto &h : f.handles_) {
            if (type == AllHandles || f.find_protocol(h.get(), guid, nullptr))
                out.push_back(h.get());
        }
        return out;
    }

    static EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *size,
                                    EFI_HANDLE *buffer)
    {
        FakeFirmware &f = fw();
        if (size == nullptr || (type == ByProtocol && guid == nullptr) || (type != AllHandles && type != ByProtocol))
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_HANDLE> found = matching(f, type, guid);
        // An empty result is reported before the size is looked at, so a sizing call also learns
        // that there is nothing to fetch and leaves *size untouched.
        if (found.empty())
            return EFI_NOT_FOUND;
        // Size is in bytes here, whereas LocateHandleBuffer reports a number of handles. The
        // buffer is checked for null only after this test, so a sizing call may pass size 0 and no
        // buffer.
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

    static EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *count,
                                           EFI_HANDLE **buffer)
    {
        FakeFirmware &f = fw();
        if (count == nullptr || buffer == nullptr || (type == ByProtocol && guid == nullptr))
            return EFI_INVALID_PARAMETER;
        const std::vector<EFI_HANDLE> found = matching(f, type, guid);
        if (found.empty())
            return EFI_NOT_FOUND;
        // The caller frees the list with FreePool, so it is pool memory.
        void *p = f.pool_alloc(found.size() * sizeof(EFI_HANDLE), EfiBootServicesData);
        std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(p));
        *count = static_cast<UINTN>(found.size());
        *buffer = static_cast<EFI_HANDLE *>(p);
        return EFI_SUCCESS;
    }

    static EFI_STATUS locate_protocol(const EFI_GUID *guid, void *, void **iface)
    {
        FakeFirmware &f = fw();
        if (guid == nullptr || iface == nullptr)
            return EFI_INVALID_PARAMETER;
        // With several instances, the one on the earliest created handle is returned.
        for (auto &h : f.handles_) {
            if (f.find_protocol(h.get(), guid, iface))
                return EFI_SUCCESS;
        }
        *iface = nullptr;
        return EFI_NOT_FOUND;
    }

    // The handle with the protocol whose device path is the longest whole
    // prefix of *path; *path moves past that prefix.
    static EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
    {
        FakeFirmware &f = fw();
        if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
            return EFI_INVALID_PARAMETER;
        // Offsets from want and have advance together, since a matching node has the same length
        // in both. For a path A, B, C with handles at A and at A, B, the second wins and *path is
        // left pointing at C.
        const uint8_t *want = reinterpret_cast<const uint8_t *>(*path);
        size_t best_len = 0;
        EFI_HANDLE best = nullptr;
        for (auto &h : f.handles_) {
            void *p = nullptr;
            // A handle needs both the requested protocol and a device path. The first is only
            // tested for, and the second supplies the nodes to compare.
            if (!f.find_protocol(h.get(), guid, nullptr) ||
                !f.find_protocol(h.get(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) || p == nullptr)
                continue;
            const uint8_t *have = static_cast<const uint8_t *>(p);
            size_t len = 0;
            bool match = true;
            for (auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(have); !is_end_node(n);
                 n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(have + len)) {
                const uint16_t l = node_length(n);
                auto *w = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(want + len);
                // A length below the 4-byte header ends the comparison, as a zero length would
                // never advance. Reaching the end of the wanted path first means the handle lies
                // deeper than the caller asked for, which is no match either.
                if (l < 4 || is_end_node(w) || node_length(w) != l || std::memcmp(have + len, want + len, l) != 0) {
                    match = false;
                    break;
                }
                len += l;
            }
            // A handle whose path is just an end node matches with length 0, so best has to be
            // tested for null and not best_len for zero. On equal lengths the earlier handle is
            // kept.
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

    static EFI_STATUS disconnect_controller(EFI_HANDLE h, EFI_HANDLE, EFI_HANDLE)
    {
        FakeFirmware &f = fw();
        if (f.handle(h) == nullptr)
            return EFI_INVALID_PARAMETER;
        // The request is only recorded, in order with other device events; the protocols stay on
        // the handle.
        f.device_events_.push_back({DeviceEvent::Disconnect, h});
        return EFI_SUCCESS;
    }

    static EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table)
    {
        FakeFirmware &f = fw();
        if (guid == nullptr)
            return EFI_INVALID_PARAMETER;
        // A GUID has one table at most through this service: a null table removes the entry, a
        // known GUID gets its pointer replaced, and a new GUID is appended.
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
        // Appending can move the vector's storage, so the system table must get the new address
        // and count before the caller reads them again.
        f.sync_config_tables();
        f.map_key_++;
        return EFI_SUCCESS;
    }

    // Not through served<>: the exit window is checked against the key
    // before anything else, also when the call is then made to fail.
    static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE h, UINTN key)
    {
        FakeFirmware &f = fw();
        // Hooks run in here, before the key is compared. A hook that allocates memory therefore
        // advances map_key_ and makes this call fail with a stale key, which lets a test drive the
        // caller's retry path.
        const size_t index = f.begin_call(Service::ExitBootServices);
        // After a successful exit the window no longer matters; a further call is noted and
        // refused by refusal() instead.
        if (!f.exited_)
            f.check_exit_window(index, key);
        EFI_STATUS st;
        if (std::optional<EFI_STATUS> refused = f.refusal(Service::ExitBootServices, index)) {
            st = *refused;
        } else if (h != f.image_handle_) {
            f.note("ExitBootServices with a handle that is not the image's");
            st = EFI_INVALID_PARAMETER;
        } else if (key != f.map_key_) {
            // A stale key is an ordinary outcome that callers are expected to handle by fetching
            // the map again, so unlike a wrong handle it leaves no note.
            st = EFI_INVALID_PARAMETER;
        } else {
            // From here on refusal() turns away everything but runtime services, and leaks() stops
            // looking at memory, events and files.
            f.exited_ = true;
            st = EFI_SUCCESS;
        }
        // As this function bypasses served<>, it has to complete its own log entry.
        f.end_call(index, st);
        return st;
    }

    // ---- runtime services ----

    static EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                   void *data)
    {
        FakeFirmware &f = fw();
        if (name == nullptr || guid == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        // Name and vendor GUID together identify a variable, so the same name may exist under
        // several GUIDs.
        auto it = f.variables_.find({std::u16string(name), guid_key(*guid)});
        if (it == f.variables_.end())
            return EFI_NOT_FOUND;
        const UINTN needed = static_cast<UINTN>(it->second.data.size());
        // The needed size is returned and nothing is copied. An empty buffer can therefore be used
        // to ask for the size, and data is checked only when the size suffices.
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

    static EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                   void *data)
    {
        FakeFirmware &f = fw();
        if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr))
            return EFI_INVALID_PARAMETER;
        const auto key = std::make_pair(std::u16string(name), guid_key(*guid));
        // Attributes of 0 delete the variable, and so does size 0 without the append flag.
        // Deleting one that does not exist gives EFI_NOT_FOUND.
        if (attributes == 0 || (size == 0 && !(attributes & EFI_VARIABLE_APPEND_WRITE)))
            return f.variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        f.variables_[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
        return EFI_SUCCESS;
    }

    static EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                              EFI_MEMORY_DESCRIPTOR *map)
    {
        FakeFirmware &f = fw();
        // The order is exit first, then this call once. Breaking it is noted, not just refused,
        // since a caller may well ignore the status.
        if (!f.exited_) {
            f.note("SetVirtualAddressMap called before ExitBootServices");
            return EFI_UNSUPPORTED;
        }
        if (f.virtual_map_) {
            f.note("SetVirtualAddressMap called a second time");
            return EFI_UNSUPPORTED;
        }
        if (map == nullptr && size != 0)
            return EFI_INVALID_PARAMETER;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
        // The map is copied byte by byte, so a test can examine it after the caller's buffer has
        // changed. Having a value in virtual_map_ is also what marks the call as made.
        f.virtual_map_ = VirtualMapCall{size, descriptor_size, version, std::vector<uint8_t>(bytes, bytes + size)};
        return EFI_SUCCESS;
    }

    // ---- console ----

    static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
    {
        // Each call is kept as a string of its own, so tests can look at single calls as well as
        // at the joined text.
        fw().output_calls_.emplace_back(text);
        return EFI_SUCCESS;
    }

    static EFI_STATUS con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
    static EFI_STATUS test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }
    // Only mode 0 exists, an 80 by 25 screen, in line with the MaxMode of 1 that the constructor
    // sets.
    static EFI_STATUS query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows)
    {
        if (mode != 0)
            return EFI_UNSUPPORTED;
        *columns = 80;
        *rows = 25;
        return EFI_SUCCESS;
    }
    static EFI_STATUS set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode)
    {
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    static EFI_STATUS set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
    static EFI_STATUS clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
    static EFI_STATUS set_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
    static EFI_STATUS enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

    static EFI_STATUS con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

    static EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
    {
        FakeFirmware &f = fw();
        if (key == nullptr)
            return EFI_INVALID_PARAMETER;
        // Takes the first key in queue order whose time has come. One that was queued earlier but
        // is due later is passed over and stays in place.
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

    static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
    {
        FakeFirmware &f = fw();
        // An answer set up for this exact log format takes precedence; other formats are left to
        // Tcg2Log::answer.
        auto it = f.tcg2_->logs.find(format);
        if (it == f.tcg2_->logs.end()) {
            if (!Tcg2Log::answer(*f.tcg2_, format, location, last, truncated))
                return EFI_INVALID_PARAMETER;
            f.tcg2_->log_read = true;
            return EFI_SUCCESS;
        }
        if (it->second.status != EFI_SUCCESS)
            return it->second.status;
        *location = it->second.location;
        *last = it->second.last_entry;
        *truncated = it->second.truncated;
        // The flag is set on the two successful paths only, so a refused request does not count as
        // reading the log.
        f.tcg2_->log_read = true;
        return EFI_SUCCESS;
    }

    static EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                            UINT64 length, EFI_TCG2_EVENT *event)
    {
        FakeFirmware &f = fw();
        if (event == nullptr || (data == 0 && length != 0))
            return EFI_INVALID_PARAMETER;
        // The extend step comes first and a non-zero status ends the call, so failed events are
        // missing from measurements.
        if (EFI_STATUS st = Tcg2Log::extend(f, *f.tcg2_, flags, event))
            return st;
        Measurement m{flags, data, length, {}, {}};
        // Data and event are copied now, because the caller may reuse or free its buffers after
        // the call returns.
        const uint8_t *bytes = pointer_to<const uint8_t>(data);
        m.data.assign(bytes, bytes + length);
        uint32_t size;
        // The event begins with its own total size as 32 bits. Copying it out with memcpy avoids
        // any assumption about the alignment of the event.
        std::memcpy(&size, event, sizeof(size));
        const uint8_t *e = reinterpret_cast<const uint8_t *>(event);
        m.event.assign(e, e + size);
        f.tcg2_->measurements.push_back(std::move(m));
        return EFI_SUCCESS;
    }
};

// Puts an Impl function into a table member behind the gate. The member and the Service value are
// given separately because they differ in places, such as Reset, which is ConOutReset in one table
// and ConInReset in the other.
#define VX_SERVE(table, member, service, fn) (table).member = served<Service::service, &Impl::fn>::call

FakeFirmware::FakeFirmware()
{
    // A second instance would take over the global pointer and compete for the same host
    // addresses, so it is stopped at once.
    if (the_firmware != nullptr)
        std::abort();
    the_firmware = this;
    reset_host_cpu();

    boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // Major version in the upper 16 bits and minor in the lower: 2 and 70 stand for UEFI 2.7, that
    // is 0x20046.
    boot_services_.Hdr.Revision = (2u << 16) | 70;
    boot_services_.Hdr.HeaderSize = sizeof(boot_services_);
    VX_SERVE(boot_services_, AllocatePages, AllocatePages, allocate_pages);
    VX_SERVE(boot_services_, FreePages, FreePages, free_pages);
    VX_SERVE(boot_services_, GetMemoryMap, GetMemoryMap, get_memory_map);
    VX_SERVE(boot_services_, AllocatePool, AllocatePool, allocate_pool);
    VX_SERVE(boot_services_, FreePool, FreePool, free_pool);
    VX_SERVE(boot_services_, CreateEvent, CreateEvent, create_event);
    VX_SERVE(boot_services_, SetTimer, SetTimer, set_timer);
    VX_SERVE(boot_services_, WaitForEvent, WaitForEvent, wait_for_event);
    VX_SERVE(boot_services_, SignalEvent, SignalEvent, signal_event);
    VX_SERVE(boot_services_, CloseEvent, CloseEvent, close_event);
    VX_SERVE(boot_services_, CheckEvent, CheckEvent, check_event);
    VX_SERVE(boot_services_, InstallProtocolInterface, InstallProtocolInterface, install_protocol);
    VX_SERVE(boot_services_, UninstallProtocolInterface, UninstallProtocolInterface, uninstall_protocol);
    VX_SERVE(boot_services_, HandleProtocol, HandleProtocol, handle_protocol);
    VX_SERVE(boot_services_, LocateHandle, LocateHandle, locate_handle);
    VX_SERVE(boot_services_, LocateDevicePath, LocateDevicePath, locate_device_path);
    VX_SERVE(boot_services_, InstallConfigurationTable, InstallConfigurationTable, install_configuration_table);
    // Bound directly, without VX_SERVE, because it calls begin_call, refusal and end_call itself
    // in an order of its own.
    boot_services_.ExitBootServices = Impl::exit_boot_services;
    VX_SERVE(boot_services_, Stall, Stall, stall);
    VX_SERVE(boot_services_, DisconnectController, DisconnectController, disconnect_controller);
    VX_SERVE(boot_services_, OpenProtocol, OpenProtocol, open_protocol);
    VX_SERVE(boot_services_, CloseProtocol, CloseProtocol, close_protocol);
    VX_SERVE(boot_services_, LocateHandleBuffer, LocateHandleBuffer, locate_handle_buffer);
    VX_SERVE(boot_services_, LocateProtocol, LocateProtocol, locate_protocol);

    runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    runtime_services_.Hdr.HeaderSize = sizeof(runtime_services_);
    VX_SERVE(runtime_services_, GetVariable, GetVariable, get_variable);
    VX_SERVE(runtime_services_, SetVariable, SetVariable, set_variable);
    VX_SERVE(runtime_services_, SetVirtualAddressMap, SetVirtualAddressMap, set_virtual_address_map);

    VX_SERVE(con_out_, Reset, ConOutReset, con_out_reset);
    VX_SERVE(con_out_, OutputString, OutputString, output_string);
    VX_SERVE(con_out_, TestString, TestString, test_string);
    VX_SERVE(con_out_, QueryMode, QueryMode, query_mode);
    VX_SERVE(con_out_, SetMode, SetMode, set_mode);
    VX_SERVE(con_out_, SetAttribute, SetAttribute, set_attribute);
    VX_SERVE(con_out_, ClearScreen, ClearScreen, clear_screen);
    VX_SERVE(con_out_, SetCursorPosition, SetCursorPosition, set_cursor);
    VX_SERVE(con_out_, EnableCursor, EnableCursor, enable_cursor);
    con_out_mode_.MaxMode = 1;
    con_out_mode_.CursorVisible = 1;
    con_out_.Mode = &con_out_mode_;

    VX_SERVE(con_in_, Reset, ConInReset, con_in_reset);
    VX_SERVE(con_in_, ReadKeyStroke, ReadKeyStroke, read_key_stroke);
    // The key event is a marker that WaitForEvent and CheckEvent know.
    wait_for_key_ = &con_in_;
    // The stub gets the same marker value from the input protocol, which is how the waiting code
    // recognises it when it comes back in an event list.
    con_in_.WaitForKey = wait_for_key_;
    fill_missing_members();

    image_handle_ = new_handle();
    EFI_HANDLE console = new_handle();
    add_protocol(console, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
    add_protocol(console, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);

    system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system_table_.Hdr.Revision = (2u << 16) | 70;
    system_table_.Hdr.HeaderSize = sizeof(system_table_);
    system_table_.FirmwareVendor = vendor_.data();
    system_table_.FirmwareRevision = 0x10000;
    // One handle carries both console protocols and serves as input, output and error. StdErr
    // shares con_out_ too, so error text lands in output_calls_ along with normal output.
    system_table_.ConsoleInHandle = console;
    system_table_.ConIn = &con_in_;
    system_table_.ConsoleOutHandle = console;
    system_table_.ConOut = &con_out_;
    system_table_.StandardErrorHandle = console;
    system_table_.StdErr = &con_out_;
    system_table_.RuntimeServices = &runtime_services_;
    system_table_.BootServices = &boot_services_;
    sync_config_tables();

    // RAM is mapped at fixed host addresses here. A range that the host already uses leaves a note
    // and is missing from the map; construction still completes.
    for (const EFI_MEMORY_DESCRIPTOR &d : default_memory_map())
        add_memory(d.Type, d.PhysicalStart, d.NumberOfPages, d.Attribute);

    ::system_table = &system_table_;
}

// Covers the table members that get no function in the constructor, each with the name it should
// be reported under. When one of them becomes served, its line moves from here to a VX_SERVE line.
void FakeFirmware::fill_missing_members()
{
    EFI_BOOT_SERVICES &b = boot_services_;
    VX_FILL(b, "BootServices->", RaiseTPL);
    VX_FILL(b, "BootServices->", RestoreTPL);
    VX_FILL(b, "BootServices->", ReinstallProtocolInterface);
    VX_FILL(b, "BootServices->", RegisterProtocolNotify);
    VX_FILL(b, "BootServices->", LoadImage);
    VX_FILL(b, "BootServices->", StartImage);
    VX_FILL(b, "BootServices->", Exit);
    VX_FILL(b, "BootServices->", UnloadImage);
    VX_FILL(b, "BootServices->", GetNextMonotonicCount);
    VX_FILL(b, "BootServices->", SetWatchdogTimer);
    VX_FILL(b, "BootServices->", ConnectController);
    VX_FILL(b, "BootServices->", OpenProtocolInformation);
    VX_FILL(b, "BootServices->", ProtocolsPerHandle);
    VX_FILL(b, "BootServices->", InstallMultipleProtocolInterfaces);
    VX_FILL(b, "BootServices->", UninstallMultipleProtocolInterfaces);
    VX_FILL(b, "BootServices->", CalculateCrc32);
    VX_FILL(b, "BootServices->", CopyMem);
    VX_FILL(b, "BootServices->", SetMem);
    VX_FILL(b, "BootServices->", CreateEventEx);

    EFI_RUNTIME_SERVICES &r = runtime_services_;
    VX_FILL(r, "RuntimeServices->", GetTime);
    VX_FILL(r, "RuntimeServices->", SetTime);
    VX_FILL(r, "RuntimeServices->", GetWakeupTime);
    VX_FILL(r, "RuntimeServices->", SetWakeupTime);
    VX_FILL(r, "RuntimeServices->", ConvertPointer);
    VX_FILL(r, "RuntimeServices->", GetNextVariableName);
    VX_FILL(r, "RuntimeServices->", GetNextHighMonotonicCount);
    VX_FILL(r, "RuntimeServices->", ResetSystem);
    VX_FILL(r, "RuntimeServices->", UpdateCapsule);
    VX_FILL(r, "RuntimeServices->", QueryCapsuleCapabilities);
    VX_FILL(r, "RuntimeServices->", QueryVariableInfo);
}

FakeFirmware::~FakeFirmware()
{
    // Blocks the code under test left allocated are released here, so ask leaks() before the
    // object goes away.
    for (auto &[p, block] : pool_)
        std::free(p);
    // The fixed addresses have to become free again, or the next FakeFirmware in the process could
    // not map its RAM there.
    for (const Backing &b : backing_)
        munmap(pointer_to<void>(b.base), b.bytes);
    ::system_table = nullptr;
    the_firmware = nullptr;
}

FakeFirmware &FakeFirmware::current()
{
    if (the_firmware == nullptr)
        std::abort();
    return *the_firmware;
}

FakeFirmware *FakeFirmware::current_or_null()
{
    return the_firmware;
}

// Only the address of image.protocol is stored, so the caller keeps ownership and the image must
// live for as long as the protocol may be looked up.
void FakeFirmware::install_loaded_image(LoadedImage &image)
{
    image.protocol.SystemTable = &system_table_;
    add_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.protocol);
}

// ---- the gate --------------------------------------------------------------

size_t FakeFirmware::begin_call(Service s)
{
    // Counts from 1, so the first call to a service is number 1, the numbering on_call works with.
    const unsigned n = ++calls_[static_cast<int>(s)];
    // Console output is left out so that adding or removing a message does not shift the numbers
    // used by fail_call_number.
    if (service_kind(s) != ServiceKind::ConsoleOutput)
        total_calls_++;
    log_.push_back({s});
    // The index is taken before any hook runs, because a hook may call services and lengthen the
    // log.
    const size_t index = log_.size() - 1;
    // Due hooks are moved out of hooks_ before they run. An action may register new hooks or call
    // services, which would change the vector under the loop. Being removed first, a hook fires
    // once.
    std::vector<std::function<void()>> due;
    for (auto it = hooks_.begin(); it != hooks_.end();) {
        if (it->service == s && it->at == n) {
            due.push_back(std::move(it->action));
            it = hooks_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &action : due)
        action();
    return index;
}

// Decides whether a call fails before its service function runs. The exit check comes first and
// returns early, so a call made too late does not use up any prepared failure.
std::optional<EFI_STATUS> FakeFirmware::refusal(Service s, size_t)
{
    const ServiceKind kind = service_kind(s);
    if (exited_ && kind != ServiceKind::Runtime) {
        note(std::string(service_name(s)) + " called after ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    std::optional<EFI_STATUS> result;
    // begin_call has already counted this call, so k = 1 means the first counted call. This
    // failure outranks the rules below, and failed_call_ remembers which service it hit.
    if (kind != ServiceKind::ConsoleOutput && fail_number_ && fail_number_->first == total_calls_) {
        result = fail_number_->second;
        failed_call_ = s;
    }
    // Every rule for the service is visited, even once a result is known, so all countdowns keep
    // step with the calls. If several apply, the status of the oldest is used.
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->service != s) {
            ++it;
            continue;
        }
        // A countdown of 0 marks a rule from fail_always, which stays. A rule from fail_nth starts
        // at 1 or more and is removed on reaching 0: with 2, the first call passes, the second
        // fails and the third passes.
        if (it->countdown == 0) {
            if (!result)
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

void FakeFirmware::end_call(size_t index, EFI_STATUS status)
{
    // Addressed by index, as nested calls made since begin_call may have moved the log's storage.
    log_[index].status = status;
    log_[index].returned = true;
}

// Between the GetMemoryMap that handed out key and ExitBootServices nothing
// but another GetMemoryMap and the runtime services may be called.
void FakeFirmware::check_exit_window(size_t index, UINTN key)
{
    // Searches backwards for the successful GetMemoryMap that gave out this key. If none matches,
    // the decrement in the loop condition wraps start to SIZE_MAX, which the test below
    // recognises; such a key was never valid, so there is no window to check.
    size_t start = index;
    while (start-- > 0) {
        const CallRecord &c = log_[start];
        if (c.service == Service::GetMemoryMap && c.returned && c.status == EFI_SUCCESS && c.map_key == key)
            break;
    }
    if (start == SIZE_MAX)
        return;
    // Calls that failed count as well, since the rule is about calling at all. Each offending call
    // gets its own note.
    for (size_t i = start + 1; i < index; i++) {
        const Service s = log_[i].service;
        if (s != Service::GetMemoryMap && service_kind(s) != ServiceKind::Runtime)
            note(std::string(service_name(s)) + " called between GetMemoryMap and ExitBootServices");
    }
}

void FakeFirmware::fail_nth(Service s, unsigned n, EFI_STATUS status)
{
    // n counts calls from now on, not from the start, and 0 is treated as 1. The rule is used up
    // by the failure it causes.
    rules_.push_back({s, n == 0 ? 1 : n, status});
}

void FakeFirmware::fail_always(Service s, EFI_STATUS status)
{
    // The countdown of 0 is what refusal() reads as permanent.
    rules_.push_back({s, 0, status});
}

void FakeFirmware::fail_call_number(unsigned k, EFI_STATUS status)
{
    // k is compared with the running total, not counted from this moment. There is one slot, so a
    // second request replaces the first.
    fail_number_ = std::make_pair(k, status);
}

void FakeFirmware::on_call(Service s, unsigned n, std::function<void()> action)
{
    // The relative count is turned into an absolute call number: after 3 calls, n = 2 sets the
    // hook for the fifth. As in fail_nth, 0 is treated as 1.
    hooks_.push_back({s, calls_[static_cast<int>(s)] + (n == 0 ? 1 : n), std::move(action)});
}

size_t FakeFirmware::find_call(Service s, unsigned n) const
{
    // n counts from 1, and the result is an index into the log. With too few calls the result is
    // npos, which callers have to test for.
    for (size_t i = 0; i < log_.size(); i++) {
        if (log_[i].service == s && --n == 0)
            return i;
    }
    return std::string::npos;
}

// mark is a log index, so taking the log's length before a step and passing it here gives just the
// calls of that step, in order.
std::vector<Service> FakeFirmware::services_since(size_t mark) const
{
    std::vector<Service> out;
    for (size_t i = mark; i < log_.size(); i++)
        out.push_back(log_[i].service);
    return out;
}

// Names separated by single spaces, which lets a test compare a whole sequence of calls with one
// string.
std::string FakeFirmware::log_text(size_t mark) const
{
    std::string out;
    for (size_t i = mark; i < log_.size(); i++) {
        if (!out.empty())
            out += ' ';
        out += service_name(log_[i].service);
    }
    return out;
}

// ---- accounting ----------------------------------------------------------

std::optional<PoolInfo> FakeFirmware::pool_block(const void *p) const
{
    // Returns a copy, so the answer stays usable after the block is freed. Only the start address
    // of a block is recognised, not a pointer into it.
    auto it = pool_.find(const_cast<void *>(p));
    if (it == pool_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::pair<void *, PoolInfo>> FakeFirmware::pool_list() const
{
    return {pool_.begin(), pool_.end()};
}

std::vector<PageRange> FakeFirmware::page_ranges() const
{
    std::vector<PageRange> out;
    for (auto &[a, r] : pages_)
        out.push_back(r);
    return out;
}

// Sums the live allocations from AllocatePages; pages of other types in the memory map, such as
// those from add_memory, are not counted.
uint64_t FakeFirmware::pages_in_use() const
{
    uint64_t n = 0;
    for (auto &[a, range] : pages_)
        n += range.pages;
    return n;
}

// Tells whether something in the range is meant to outlive the stub: an address the test has
// listed, or a configuration table. Using a length of at least 1 lets a zero-size block still
// contain its own address.
bool FakeFirmware::kept_for_kernel(uint64_t address, uint64_t bytes) const
{
    for (uintptr_t a : stay_addresses_) {
        if (a >= address && a < address + std::max<uint64_t>(bytes, 1))
            return true;
    }
    for (const EFI_CONFIGURATION_TABLE &t : config_) {
        // If a list of GUIDs was set, only their tables excuse a block; with no list, every
        // configuration table does.
        if (stay_guids_ && std::none_of(stay_guids_->begin(), stay_guids_->end(),
                                        [&](const EFI_GUID &g) { return g == t.VendorGuid; }))
            continue;
        const uint64_t a = address_of(t.VendorTable);
        if (a >= address && a < address + std::max<uint64_t>(bytes, 1))
            return true;
    }
    return false;
}

// Gives one line per problem, so an empty string means nothing to report. Recorded errors come
// first and are included in any case.
std::string FakeFirmware::leaks() const
{
    std::ostringstream s;
    for (const std::string &e : errors_)
        s << e << "\n";
    // After ExitBootServices the boot services can no longer free anything, so what is still
    // allocated is not a leak.
    if (exited_)
        return s.str();
    for (auto &[p, block] : pool_) {
        // Blocks listed in converted_paths_ are excused here along with those kept for the kernel.
        if (!kept_for_kernel(address_of(p), block.size) && converted_paths_.count(p) == 0)
            s << "pool block of " << block.size << " bytes (type " << block.type << ") not freed\n";
    }
    for (auto &[a, range] : pages_) {
        if (!kept_for_kernel(a, range.pages * page_size))
            s << range.pages << " pages at " << hex(a) << " not freed\n";
    }
    if (!events_.empty())
        s << events_.size() << " events not closed\n";
    if (!open_files_.empty())
        s << open_files_.size() << " file handles (roots included) not closed\n";
    return s.str();
}

void *FakeFirmware::pool_alloc(size_t size, EFI_MEMORY_TYPE type)
{
    // Exactly size bytes, so that the sanitizer sees a one-byte overrun.
    void *p = std::malloc(size == 0 ? 1 : size);
    // Failure of the host heap is not a case under test, so it ends the process instead of
    // appearing as an EFI status.
    if (p == nullptr)
        std::abort();
    // The non-zero fill exposes code that expects cleared pool memory. A block of size 0 gets no
    // fill, though it still has a distinct address.
    std::memset(p, 0xAF, size);
    pool_[p] = {size, type};
    map_key_++;
    return p;
}

bool FakeFirmware::pool_free(void *p)
{
    auto it = pool_.find(p);
    if (it == pool_.end())
        return false;
    // Files is told while the block is still allocated and listed in pool_, so its contents and
    // entry can still be looked at.
    Files::on_pool_free(*this, p);
    std::free(p);
    pool_.erase(it);
    map_key_++;
    return true;
}

// ---- memory map ----------------------------------------------------------

std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::default_memory_map()
{
    // Two RAM ranges with other types between and after them, so code has to cope with a map that
    // is not one block. The RAM starts at 0x40000000 and the last range ends at 0x48000000, well
    // below 4 GiB.
    auto d = [](EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute) {
        EFI_MEMORY_DESCRIPTOR x{};
        x.Type = type;
        x.PhysicalStart = base;
        x.NumberOfPages = pages;
        x.Attribute = attribute;
        return x;
    };
    return {
        d(EfiMemoryMappedIO, 0x04000000, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
        d(EfiConventionalMemory, 0x40000000, 0x7000, EFI_MEMORY_WB),
        d(EfiBootServicesData, 0x47000000, 0x400, EFI_MEMORY_WB),
        d(EfiLoaderCode, 0x47400000, 0x100, EFI_MEMORY_WB),
        d(EfiConventionalMemory, 0x47500000, 0x800, EFI_MEMORY_WB),
        d(EfiRuntimeServicesData, 0x47D00000, 0x100, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME),
        d(EfiRuntimeServicesCode, 0x47E00000, 0x100, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME),
        d(EfiBootServicesCode, 0x47F00000, 0x100, EFI_MEMORY_WB),
    };
}

void FakeFirmware::clear_memory_map()
{
    // Dropping live allocations is noted, because later attempts to free them would fail. Pool
    // blocks live on the host heap and are not affected.
    if (!pages_.empty())
        note("clear_memory_map with pages still allocated");
    for (const Backing &b : backing_)
        munmap(pointer_to<void>(b.base), b.bytes);
    backing_.clear();
    regions_.clear();
    pages_.clear();
    map_key_++;
}

// Adds one descriptor, and for conventional memory below 4 GiB also maps host memory at the same
// address, so that a physical address works as a pointer. On any problem a note is left and the
// map stays as it was.
void FakeFirmware::add_memory(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute)
{
    const uint64_t bytes = pages * page_size;
    const uint64_t end = base + bytes;
    if (pages == 0 || base % page_size != 0) {
        note("add_memory(" + hex(base) + ", " + std::to_string(pages) + "): not whole pages");
        return;
    }
    for (const Region &r : regions_) {
        // Two ranges overlap when each starts before the other ends; ranges that merely touch are
        // accepted. Keeping regions_ free of overlaps is what lets split_at stop at the first
        // match.
        if (base < r.end() && r.base < end) {
            note("add_memory(" + hex(base) + ", " + std::to_string(pages) + ") overlaps a descriptor");
            return;
        }
    }
    if (type == EfiConventionalMemory && base < four_gib) {
        // Conventional memory that crosses 4 GiB is refused as a whole, since part of it would
        // have no host memory behind it. NOREPLACE makes the call fail where a plain fixed mapping
        // would overwrite something of the host process.
        void *p = end > four_gib ? MAP_FAILED
                                 : mmap(pointer_to<void>(base), bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map
        // elsewhere. Such a mapping is of no use here and is given back.
        if (p != MAP_FAILED && p != pointer_to<void>(base)) {
            munmap(p, bytes);
            p = MAP_FAILED;
        }
        if (p == MAP_FAILED) {
            note("no host memory can be mapped for RAM at " + hex(base) + " (" + std::to_string(pages) + " pages)");
            return;
        }
        backing_.push_back({base, bytes});
    }
    // The origin number stays with all pieces later cut from this region and tells merge_free
    // which ones belonged together.
    const Region r{type, base, pages, attribute, next_origin_++};
    // Inserting by base keeps regions_ sorted, which the top-down search, is_free_backed and
    // merge_free depend on.
    regions_.insert(std::upper_bound(regions_.begin(), regions_.end(), base,
                                     [](uint64_t b, const Region &x) { return b < x.base; }),
                    r);
    map_key_++;
}

std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (const Region &r : regions_) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.base;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        out.push_back(d);
    }
    return out;
}

bool FakeFirmware::is_free_backed(uint64_t base, uint64_t bytes) const
{
    // Conventional memory below 4 GiB always has host memory behind it.
    const uint64_t end = base + bytes;
    if (end > four_gib)
        return false;
    // at is the first address not yet shown to be free. Regions below it are skipped, and one that
    // starts above it reveals a gap. The range is free once at has reached end, even if that took
    // several regions.
    uint64_t at = base;
    for (const Region &r : regions_) {
        if (at >= end)
            break;
        if (r.end() <= at)
            continue;
        if (r.base > at || r.type != EfiConventionalMemory)
            return false;
        at = r.end();
    }
    return at >= end;
}

// Makes address a region boundary, and does nothing if it already is one or lies outside all
// regions.
void FakeFirmware::split_at(uint64_t address)
{
    for (size_t i = 0; i < regions_.size(); i++) {
        Region &r = regions_[i];
        if (address > r.base && address < r.end()) {
            Region tail = r;
            tail.base = address;
            // The tail is measured before r is shortened, because r.end() depends on r.pages.
            tail.pages = (r.end() - address) / page_size;
            r.pages = (address - r.base) / page_size;
            // The insertion may move the storage and leave r dangling, so the function returns
            // right after it.
            regions_.insert(regions_.begin() + static_cast<long>(i) + 1, tail);
            return;
        }
    }
}

void FakeFirmware::retype(uint64_t base, uint64_t bytes, EFI_MEMORY_TYPE type)
{
    // With both ends made into boundaries, each region lies wholly inside or outside the range.
    // Retyping the second page of a 0x7000-page region gives pieces of 1, 1 and 0x6FFE pages.
    split_at(base);
    split_at(base + bytes);
    for (Region &r : regions_) {
        if (r.base >= base && r.end() <= base + bytes)
            r.type = type;
    }
}

void FakeFirmware::merge_free()
{
    // After a join i stays put, so the grown region is compared with its next neighbour too and a
    // run of free pieces collapses into one. Regions from separate add_memory calls are kept apart
    // by their origin, even when they touch.
    for (size_t i = 0; i + 1 < regions_.size();) {
        Region &a = regions_[i];
        const Region &b = regions_[i + 1];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && a.origin == b.origin &&
            a.attribute == b.attribute && a.end() == b.base) {
            a.pages += b.pages;
            regions_.erase(regions_.begin() + static_cast<long>(i) + 1);
        } else {
            i++;
        }
    }
}

// Adds n descriptors by retyping single free pages as boot services data. These pages get no entry
// in pages_, so they are neither reported as leaks nor accepted by FreePages.
void FakeFirmware::grow_memory_map(unsigned n)
{
    const size_t target = regions_.size() + n;
    while (regions_.size() < target) {
        const size_t need = target - regions_.size();
        // The highest free descriptor that can be split as needed: a page
        // cut below its last page adds two descriptors, its last page one.
        const uint64_t min_pages = need >= 2 ? 3 : 2;
        auto r = std::find_if(regions_.rbegin(), regions_.rend(), [&](const Region &x) {
            return x.type == EfiConventionalMemory && x.pages >= min_pages && x.end() <= four_gib;
        });
        if (r == regions_.rend()) {
            note("grow_memory_map: no free memory left to split");
            return;
        }
        // With at least two descriptors to add, the second-last page is taken, leaving free memory
        // on both sides; for one, the last page is. For n = 3 the first round adds two and the
        // second adds one.
        const uint64_t at = r->end() - (need >= 2 ? 2 : 1) * page_size;
        retype(at, page_size, EfiBootServicesData);
    }
    map_key_++;
}

// ---- handles, protocols, tables ----------------------------------------------

EFI_HANDLE FakeFirmware::new_handle()
{
    // The handle is the address of a separately allocated record, so it stays valid as more
    // handles are added.
    handles_.push_back(std::make_unique<HandleRecord>());
    return handles_.back().get();
}

FakeFirmware::HandleRecord *FakeFirmware::handle(EFI_HANDLE h) const
{
    // Compares addresses only, so an unknown or null handle can be looked up without being read.
    for (auto &rec : handles_) {
        if (rec.get() == h)
            return rec.get();
    }
    return nullptr;
}

// With a null iface this is a plain test for presence. On failure *iface keeps its old value, and
// services that must clear it do so themselves.
bool FakeFirmware::find_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface) const
{
    HandleRecord *rec = handle(h);
    if (rec == nullptr || guid == nullptr)
        return false;
    for (auto &[g, p] : rec->protocols) {
        if (g == *guid) {
            if (iface != nullptr)
                *iface = p;
            return true;
        }
    }
    return false;
}

void FakeFirmware::add_protocol(EFI_HANDLE h, const EFI_GUID &guid, void *interface)
{
    HandleRecord *rec = handle(h);
    // Unlike the services, which check the handle first and return a status, a wrong handle here
    // is a mistake in the set-up code and ends the process.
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
    // Appends without looking for the GUID, whereas the InstallConfigurationTable service replaces
    // an entry; with duplicates, config_table returns the first.
    config_.push_back({guid, table});
    sync_config_tables();
    map_key_++;
}

void *FakeFirmware::config_table(const EFI_GUID &guid) const
{
    for (const EFI_CONFIGURATION_TABLE &t : config_) {
        if (t.VendorGuid == guid)
            return t.VendorTable;
    }
    return nullptr;
}

// Must follow every change to config_, since the system table holds a raw pointer into the vector
// and a separate count.
void FakeFirmware::sync_config_tables()
{
    system_table_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
    system_table_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

// Sets up a variable directly, without a logged or counted service call, so test preparation does
// not disturb call numbers.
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
    // The calls are joined before any conversion, so a surrogate pair split over two OutputString
    // calls still decodes as one character in console_text.
    std::u16string all;
    for (const std::u16string &c : output_calls_)
        all += c;
    return all;
}

std::string FakeFirmware::console_text() const
{
    return utf8(console_units());
}

// The time is an absolute value of the clock, not a delay. A key whose time is not later than the
// current clock can be read at once.
void FakeFirmware::press_key(UINT16 scan_code, CHAR16 unicode, uint64_t at_100ns)
{
    keys_.push_back({{scan_code, unicode}, at_100ns});
}

void FakeFirmware::fire_due_timers()
{
    for (auto &[p, ev] : events_) {
        // Each call fires a timer at most once and moves a periodic deadline on from the old
        // deadline, not from the present. With a period of 100 and the clock at 250, a deadline of
        // 100 becomes 200, and the next call fires it again.
        if (ev->deadline && *ev->deadline <= now_) {
            ev->signaled = true;
            if (ev->period != 0)
                ev->deadline = *ev->deadline + ev->period;
            else
                ev->deadline.reset();
            // The deadline is updated before the callback runs, so a callback that sets or cancels
            // its own timer has the last word.
            if (ev->notify && (ev->type & EVT_NOTIFY_SIGNAL))
                ev->notify(ev.get(), ev->context);
        }
    }
}

bool FakeFirmware::key_ready() const
{
    // All keys are examined because they are stored in the order they were queued, which need not
    // be the order of their times.
    for (const Key &k : keys_) {
        if (k.at <= now_)
            return true;
    }
    return false;
}

FakeTcg2 &FakeFirmware::add_tcg2()
{
    // The firmware has no TCG2 protocol until the first call, so code can be tested without one.
    // Later calls return the same object and do not install a second handle.
    if (tcg2_ == nullptr) {
        tcg2_ = std::make_unique<FakeTcg2>();
        VX_SERVE(tcg2_->protocol, GetEventLog, GetEventLog, get_event_log);
        VX_SERVE(tcg2_->protocol, HashLogExtendEvent, HashLogExtendEvent, hash_log_extend_event);
        EFI_TCG2_PROTOCOL &t = tcg2_->protocol;
        VX_FILL(t, "Tcg2->", GetCapability);
        VX_FILL(t, "Tcg2->", SubmitCommand);
        VX_FILL(t, "Tcg2->", GetActivePcrBanks);
        VX_FILL(t, "Tcg2->", SetActivePcrBanks);
        VX_FILL(t, "Tcg2->", GetResultOfSetActivePcrBanks);
        add_handle_with(EFI_TCG2_PROTOCOL_GUID, &tcg2_->protocol);
    }
    return *tcg2_;
}

} // namespace fake
