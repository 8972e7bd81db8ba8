// The Load File 2, Graphics Output, RNG and Memory Attribute devices of the
// fake firmware.
#include "fake_devices.h"

#include "fake_internal.h"

namespace fake {

// Holds the functions behind the protocol members, and the code that touches handle_, path_ and
// device_models_. The add functions at the end of the file build each device through it.
struct DevicesImpl {
    // Each device is a separate heap object because the firmware is given the address of its
    // protocol member and tests keep references to it. Growing a vector moves only the pointers,
    // so both stay valid.
    struct Store {
        std::vector<std::unique_ptr<FakeLoadFile2>> load_files;
        std::vector<std::unique_ptr<FakeGop>> gops;
        std::vector<std::unique_ptr<FakeRng>> rngs;
        std::vector<std::unique_ptr<FakeMemoryAttribute>> attributes;
    };

    static Store &store(FakeFirmware &f)
    {
        // The store is made on first use and belongs to one FakeFirmware, so devices do not carry
        // over to another. The shared_ptr remembers how to destroy a Store although its type is
        // not visible to the firmware; the cast below relies on nothing else being kept there.
        if (f.device_models_ == nullptr)
            f.device_models_ = std::make_shared<Store>();
        return *static_cast<Store *>(f.device_models_.get());
    }

    // The device whose protocol This is, or null (noted) for a stranger.
    template <typename T> static T *device(std::vector<std::unique_ptr<T>> &list, const void *self, const char *what)
    {
        for (auto &d : list) {
            // The caller's This pointer has to be the very address registered for the device; a
            // copy of the protocol structure does not match.
            if (&d->protocol == self)
                return d.get();
        }
        FakeFirmware::current().note(std::string(what) + " called with an interface that is no device's");
        return nullptr;
    }

    static void place(FakeLoadFile2 &d, EFI_HANDLE h, DevicePath path)
    {
        d.handle_ = h;
        d.path_ = std::move(path);
    }
    // Points into path_, so it may be taken only after place() has stored the path, and it goes
    // stale if path_ is assigned again.
    static void *path(FakeLoadFile2 &d) { return d.path_.data(); }
    static void place(FakeGop &g, EFI_HANDLE h) { g.handle_ = h; }

    static void *pool(size_t size) { return FakeFirmware::current().pool_alloc(size, EfiBootServicesData); }

    // ---- Load File 2 ----

    static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                UINTN *size, void *buffer)
    {
        FakeLoadFile2 *d = device(store(FakeFirmware::current()).load_files, self, "LoadFile2->LoadFile");
        if (d == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        // The size is noted as it came in, since *size may be overwritten below. Size after the
        // call and status are filled in at the end. Calls rejected above leave no record.
        LoadFileCall call{{}, boot_policy, *size, buffer, 0, EFI_SUCCESS};
        if (path != nullptr) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
            size_t at = 0;
            // Measures the path up to and including its end node, so that the record holds a copy.
            // A 20-byte vendor node and a 4-byte end node give at = 20, then 24. A length below
            // the 4-byte node header counts as 4 and ends the walk, because following it could
            // loop forever.
            for (auto *n = path;; n = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(p) + at)) {
                const uint16_t l = node_length(n);
                at += l < 4 ? 4 : l;
                if (is_end_node(n) || l < 4)
                    break;
            }
            call.remaining.assign(p, p + at);
        }
        // probe_size lets a test announce a size other than that of the data.
        const UINTN wanted = d->probe_size.value_or(static_cast<UINTN>(d->data.size()));
        EFI_STATUS st;
        // A null buffer or one that is too small makes this a size query, answered with
        // probe_status. Only the two statuses that tell the caller a size update *size; with other
        // errors it keeps its value.
        if (buffer == nullptr || *size < wanted) {
            st = d->probe_status;
            if (st == EFI_BUFFER_TOO_SMALL || st == EFI_SUCCESS)
                *size = wanted;
        } else {
            st = d->load_status;
            if (st == EFI_SUCCESS) {
                // load_bytes can make the load deliver less than was announced. The cap at the
                // data's own size keeps the copy from reading past the data.
                const UINTN n = std::min<UINTN>(d->load_bytes.value_or(static_cast<UINTN>(d->data.size())),
                                                static_cast<UINTN>(d->data.size()));
                std::memcpy(buffer, d->data.data(), n);
                *size = n;
            }
        }
        call.size_out = *size;
        call.status = st;
        d->calls.push_back(std::move(call));
        return st;
    }

    // ---- Graphics Output ----

    static void describe(const GopMode &m, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
    {
        *info = {};
        info->Version = 0;
        info->HorizontalResolution = m.width;
        info->VerticalResolution = m.height;
        info->PixelFormat = m.format;
        info->PixelInformation = m.masks;
        // A scan line length of 0 in the test's mode means no padding: a width of 800 then reports
        // 800 pixels per scan line.
        info->PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
    }

    static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
    {
        FakeGop *g = device(store(FakeFirmware::current()).gops, self, "Gop->QueryMode");
        if (g == nullptr || size == nullptr || info == nullptr)
            return EFI_INVALID_PARAMETER;
        // Recorded before the range check, so that a test also sees requests for modes that do not
        // exist.
        g->query_calls.push_back(number);
        if (number >= g->modes.size())
            return EFI_INVALID_PARAMETER;
        // A mode can be set up to fail its query. This comes before the allocation, so a failing
        // query leaves the caller nothing to free.
        if (g->modes[number].query_status != EFI_SUCCESS)
            return g->modes[number].query_status;
        // The caller owns the buffer and gives it back with FreePool.
        auto *out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(pool(sizeof **info));
        describe(g->modes[number], out);
        *size = sizeof **info;
        *info = out;
        return EFI_SUCCESS;
    }

    static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number)
    {
        FakeGop *g = device(store(FakeFirmware::current()).gops, self, "Gop->SetMode");
        if (g == nullptr)
            return EFI_INVALID_PARAMETER;
        g->set_mode_calls.push_back(number);
        if (number >= g->modes.size())
            return EFI_UNSUPPORTED;
        // A refused switch is recorded but leaves the current mode and its information as they
        // were.
        if (g->set_mode_status != EFI_SUCCESS)
            return g->set_mode_status;
        g->make_current(number);
        return EFI_SUCCESS;
    }

    // ---- RNG ----

    static EFI_STATUS get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                              UINT8 *buffer)
    {
        FakeRng *r = device(store(FakeFirmware::current()).rngs, self, "Rng->GetRNG");
        if (r == nullptr)
            return EFI_INVALID_PARAMETER;
        RngCall call{std::nullopt, length, buffer, EFI_SUCCESS};
        if (algorithm != nullptr)
            call.algorithm = *algorithm;
        EFI_STATUS st;
        // The argument check comes first, so a null buffer or zero length gives
        // EFI_INVALID_PARAMETER whatever statuses the test has set. No algorithm means the
        // firmware's default, and anything but raw is unsupported.
        if (buffer == nullptr || length == 0)
            st = EFI_INVALID_PARAMETER;
        else if (algorithm == nullptr)
            st = r->default_status;
        else if (*algorithm == guid::rng_algorithm_raw)
            st = r->raw_status;
        else
            st = EFI_UNSUPPORTED;
        if (st == EFI_SUCCESS) {
            const std::vector<uint8_t> b = FakeRng::bytes(length);
            std::memcpy(buffer, b.data(), b.size());
        }
        call.status = st;
        r->calls.push_back(call);
        return st;
    }

    // ---- Memory Attribute ----

    static EFI_STATUS attribute_call(Service member, EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, uint64_t base,
                                     uint64_t length, uint64_t attributes, uint64_t *out)
    {
        FakeMemoryAttribute *m = device(store(FakeFirmware::current()).attributes, self, service_name(member));
        if (m == nullptr)
            return EFI_INVALID_PARAMETER;
        AttributeCall call{member, base, length, attributes, EFI_SUCCESS};
        // Failures are keyed by call number, counted from 1 over get, set and clear together. With
        // an entry for 2, the second call fails whichever member it uses. Failed calls are
        // recorded too and so move the count on.
        auto fail = m->fail_at.find(static_cast<unsigned>(m->calls.size() + 1));
        if (fail != m->fail_at.end())
            call.status = fail->second;
        else if (member == Service::GetMemoryAttributes && out == nullptr)
            call.status = EFI_INVALID_PARAMETER;
        else if (member == Service::GetMemoryAttributes)
            *out = call.attributes = m->attributes;
        // Set and clear are only recorded; they do not change m->attributes, so a later get still
        // reports the value the test chose.
        m->calls.push_back(call);
        return call.status;
    }

    static EFI_STATUS get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 *attributes)
    {
        // The 0 is replaced in the record by the attributes handed out, and remains there if the
        // call fails.
        return attribute_call(Service::GetMemoryAttributes, self, base, length, 0, attributes);
    }

    static EFI_STATUS set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 attributes)
    {
        return attribute_call(Service::SetMemoryAttributes, self, base, length, attributes, nullptr);
    }

    static EFI_STATUS clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                       UINT64 length, UINT64 attributes)
    {
        return attribute_call(Service::ClearMemoryAttributes, self, base, length, attributes, nullptr);
    }
};

DevicePath initrd_device_path()
{
    return device_path({dp_vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid::initrd_media)});
}

FakeLoadFile2 &add_load_file2(FakeFirmware &fw, std::vector<uint8_t> data, DevicePath path)
{
    auto d = std::make_unique<FakeLoadFile2>();
    d->data = std::move(data);
    d->protocol.LoadFile = served<Service::LoadFile, &DevicesImpl::load_file>::call;
    // The handle is created first and then stored with the path, which the next statement needs in
    // place to register its address.
    DevicesImpl::place(*d, fw.add_handle_with(guid::load_file2, &d->protocol), std::move(path));
    fw.add_protocol(d->handle(), guid::device_path, DevicesImpl::path(*d));
    auto &list = DevicesImpl::store(fw).load_files;
    // From here on device() can find this object, so its LoadFile answers calls.
    list.push_back(std::move(d));
    return *list.back();
}

void FakeGop::make_current(uint32_t m)
{
    mode.Mode = m;
    // A number past the list still becomes the current mode, but info keeps its earlier contents.
    if (m < modes.size())
        DevicesImpl::describe(modes[m], &info);
    // Points into this same object, so a FakeGop must stay at its address once this has run.
    mode.Info = &info;
    mode.SizeOfInfo = sizeof info;
    // Counts 4 bytes per pixel whatever the format, padding included: 832 pixels per scan line by
    // 600 lines give 1996800 bytes.
    mode.FrameBufferSize = static_cast<UINTN>(info.PixelsPerScanLine) * info.VerticalResolution * 4;
}

void FakeGop::set_frame_buffer(uint64_t base)
{
    mode.FrameBufferBase = base;
}

FakeGop &add_gop(FakeFirmware &fw, std::vector<GopMode> modes, uint32_t current, bool console_output)
{
    auto g = std::make_unique<FakeGop>();
    g->modes = std::move(modes);
    // A count, so the valid mode numbers end at MaxMode - 1.
    g->mode.MaxMode = static_cast<UINT32>(g->modes.size());
    // Needs the mode list filled in above, from which it takes the resolution and the frame buffer
    // size.
    g->make_current(current);
    g->set_frame_buffer(0x50000000);
    g->protocol.QueryMode = served<Service::GopQueryMode, &DevicesImpl::query_mode>::call;
    g->protocol.SetMode = served<Service::GopSetMode, &DevicesImpl::set_mode>::call;
    VX_FILL(g->protocol, "Gop->", Blt);
    g->protocol.Mode = &g->mode;
    DevicesImpl::place(*g, fw.add_handle_with(guid::graphics_output, &g->protocol));
    // The null interface makes this protocol a mere marker: its presence on the handle is all
    // there is to find.
    if (console_output)
        fw.add_protocol(g->handle(), guid::console_output_device, nullptr);
    auto &list = DevicesImpl::store(fw).gops;
    list.push_back(std::move(g));
    return *list.back();
}

std::vector<uint8_t> FakeRng::bytes(UINTN length)
{
    std::vector<uint8_t> b(length);
    // A fixed pattern that tests can compute for themselves: 0x5C, 0x81, 0xA6 and so on, cut to
    // the low byte, so index 5 gives 277 - 256 = 0x15. A shorter request yields the beginning of a
    // longer one.
    for (UINTN i = 0; i < length; i++)
        b[i] = static_cast<uint8_t>(0x5C + 37 * i);
    return b;
}

FakeRng &add_rng(FakeFirmware &fw)
{
    auto r = std::make_unique<FakeRng>();
    r->protocol.GetRNG = served<Service::GetRNG, &DevicesImpl::get_rng>::call;
    VX_FILL(r->protocol, "Rng->", GetInfo);
    fw.add_handle_with(guid::rng, &r->protocol);
    auto &list = DevicesImpl::store(fw).rngs;
    list.push_back(std::move(r));
    return *list.back();
}

FakeMemoryAttribute &add_memory_attribute(FakeFirmware &fw)
{
    auto m = std::make_unique<FakeMemoryAttribute>();
    // All three members end up in attribute_call, which gives them one shared call list and one
    // failure count.
    m->protocol.GetMemoryAttributes = served<Service::GetMemoryAttributes, &DevicesImpl::get_attributes>::call;
    m->protocol.SetMemoryAttributes = served<Service::SetMemoryAttributes, &DevicesImpl::set_attributes>::call;
    m->protocol.ClearMemoryAttributes =
        served<Service::ClearMemoryAttributes, &DevicesImpl::clear_attributes>::call;
    fw.add_handle_with(guid::memory_attribute, &m->protocol);
    auto &list = DevicesImpl::store(fw).attributes;
    list.push_back(std::move(m));
    return *list.back();
}

} // namespace fake
