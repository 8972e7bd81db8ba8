// PCI I/O devices of the fake firmware: a configuration space each, a
// location, and configuration writes logged in one order with the
// disconnections.
#include "fake_internal.h"

namespace fake {

// Each device is a record holding a configuration space and a protocol whose members reach it.
// add_pci_device fills the record, has Pci::init set the protocol's slots, then publishes it on a
// handle. A call passes the served gate, finds its record by interface address, is checked, and
// may be answered with an injected status before it touches config. Accepted guest writes also
// join device_events_, whereas set_config16 stores low byte first straight into config and logs
// nothing.
void FakePciDevice::set_config16(uint32_t offset, uint16_t value)
{
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

struct PciImpl {
    static FakePciDevice *device(FakeFirmware &f, EFI_PCI_IO_PROTOCOL *self)
    {
        // Matches by address, so a copied protocol structure is not recognised. The null result
        // becomes EFI_INVALID_PARAMETER in the callers.
        for (auto &d : f.pci_) {
            if (&d->protocol == self)
                return d.get();
        }
        f.note("a PCI I/O member called with an interface that is no device's");
        return nullptr;
    }

    // Bytes of one access, or 0 for a width the fake does not serve.
    static uint32_t access_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width, UINTN count)
    {
        if (width > EfiPciIoWidthUint32)
            return 0;
        // The enumerators run 0, 1, 2 for 1, 2 and 4 bytes: three Uint16 items give 2 * 3 = 6. A
        // count of zero also gives 0, which check_access refuses.
        return (1u << width) * count;
    }

    // An access inside the 256 bytes, aligned to its width.
    static EFI_STATUS check_access(FakePciDevice *d, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, uint32_t bytes,
                                   void *buffer)
    {
        if (d == nullptr || buffer == nullptr || bytes == 0)
            return EFI_INVALID_PARAMETER;
        // Two bytes at 0xFE end exactly at 256 and pass; four there reach 258 and are refused. The
        // shift is reached only with widths up to Uint32, since wider ones arrived as bytes == 0.
        if (offset + bytes > sizeof(d->config) || offset % (1u << width) != 0)
            return EFI_UNSUPPORTED;
        return EFI_SUCCESS;
    }

    static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *dev, UINTN *fn)
    {
        FakePciDevice *d = device(FakeFirmware::current(), self);
        if (d == nullptr || segment == nullptr || bus == nullptr || dev == nullptr || fn == nullptr)
            return EFI_INVALID_PARAMETER;
        // The injected failure comes before any output is written, so the caller's variables keep
        // their values.
        if (d->location_status != EFI_SUCCESS)
            return d->location_status;
        *segment = d->segment;
        *bus = d->bus;
        *dev = d->device;
        *fn = d->function;
        return EFI_SUCCESS;
    }

    static EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                  UINTN count, void *buffer)
    {
        FakePciDevice *d = device(FakeFirmware::current(), self);
        const uint32_t bytes = access_bytes(width, count);
        if (EFI_STATUS st = check_access(d, width, offset, bytes, buffer))
            return st;
        if (d->read_status != EFI_SUCCESS)
            return d->read_status;
        // Keyed by the starting offset alone: an entry for 0x06 does not affect a four-byte read
        // at 0x04.
        if (auto it = d->read_status_at.find(offset); it != d->read_status_at.end())
            return it->second;
        std::memcpy(buffer, d->config + offset, bytes);
        return EFI_SUCCESS;
    }

    static EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, void *buffer)
    {
        FakeFirmware &f = FakeFirmware::current();
        FakePciDevice *d = device(f, self);
        const uint32_t bytes = access_bytes(width, count);
        if (EFI_STATUS st = check_access(d, width, offset, bytes, buffer))
            return st;
        if (d->write_status != EFI_SUCCESS)
            return d->write_status;
        std::memcpy(d->config + offset, buffer, bytes);
        // Starts at zero because a one- or two-byte write fills only the low bytes. A longer write
        // records its first four bytes as the value but its full length as the size.
        uint32_t value = 0;
        std::memcpy(&value, buffer, std::min<uint32_t>(bytes, 4));
        f.device_events_.push_back({DeviceEvent::ConfigWrite, d->handle_, offset, value, bytes});
        return EFI_SUCCESS;
    }
};

void Pci::init(FakePciDevice &d)
{
    EFI_PCI_IO_PROTOCOL &p = d.protocol;
    p.GetLocation = served<Service::PciGetLocation, &PciImpl::get_location>::call;
    p.Pci.Read = served<Service::PciConfigRead, &PciImpl::config_read>::call;
    p.Pci.Write = served<Service::PciConfigWrite, &PciImpl::config_write>::call;
    VX_FILL(p, "PciIo->", PollMem);
    VX_FILL(p, "PciIo->", PollIo);
    VX_FILL(p.Mem, "PciIo->Mem.", Read);
    VX_FILL(p.Mem, "PciIo->Mem.", Write);
    VX_FILL(p.Io, "PciIo->Io.", Read);
    VX_FILL(p.Io, "PciIo->Io.", Write);
    VX_FILL(p, "PciIo->", CopyMem);
    VX_FILL(p, "PciIo->", Map);
    VX_FILL(p, "PciIo->", Unmap);
    VX_FILL(p, "PciIo->", AllocateBuffer);
    VX_FILL(p, "PciIo->", FreeBuffer);
    VX_FILL(p, "PciIo->", Flush);
    VX_FILL(p, "PciIo->", Attributes);
    VX_FILL(p, "PciIo->", GetBarAttributes);
    VX_FILL(p, "PciIo->", SetBarAttributes);
}

FakePciDevice &FakeFirmware::add_pci_device(UINTN bus, UINTN device, UINTN function, uint16_t class_code,
                                            uint16_t command, UINTN segment)
{
    // Allocated on the heap so that the published protocol address and the returned reference
    // survive growth of pci_.
    auto d = std::make_unique<FakePciDevice>();
    d->segment = segment;
    d->bus = bus;
    d->device = device;
    d->function = function;
    d->set_config16(0x0A, class_code);
    d->set_config16(0x04, command);
    Pci::init(*d);
    d->handle_ = add_handle_with(EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
    pci_.push_back(std::move(d));
    return *pci_.back();
}

} // namespace fake
