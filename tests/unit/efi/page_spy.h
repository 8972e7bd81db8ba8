// Records the arguments of the page services on their way into the fake
// firmware, whose call log keeps only the service and its status: what a
// test needs to see how many pages were asked for, below which address and
// where they were given back. Also lets a test rewrite the memory map the
// firmware hands out (its order, descriptors it cannot back with memory).
#pragma once

#include <cstring>
#include <ostream>
#include <functional>
#include <vector>

#include "fake_firmware.h"

struct page_request {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    uint64_t address; // what the caller passed in *Memory
    EFI_STATUS status;
    uint64_t result; // *Memory on return
};

struct page_release {
    uint64_t address;
    UINTN pages;
    bool operator==(const page_release &o) const { return address == o.address && pages == o.pages; }
};

inline std::ostream &operator<<(std::ostream &s, const page_release &r)
{
    return s << "{0x" << std::hex << r.address << std::dec << ", " << r.pages << " pages}";
}

class PageSpy {
public:
    using map_edit = std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)>;

    explicit PageSpy(fake::FakeFirmware &fw) : bs_(fw.table()->BootServices)
    {
        allocate_ = bs_->AllocatePages;
        free_ = bs_->FreePages;
        get_map_ = bs_->GetMemoryMap;
        bs_->AllocatePages = allocate_pages;
        bs_->FreePages = free_pages;
        bs_->GetMemoryMap = get_memory_map;
        active() = this;
    }
    ~PageSpy()
    {
        bs_->AllocatePages = allocate_;
        bs_->FreePages = free_;
        bs_->GetMemoryMap = get_map_;
        active() = nullptr;
    }
    PageSpy(const PageSpy &) = delete;

    // Applied to every map the firmware hands out; a map that no longer
    // fits the caller's buffer answers EFI_BUFFER_TOO_SMALL.
    void edit_map(map_edit edit) { edit_ = std::move(edit); }

    std::vector<page_request> requests;
    std::vector<page_release> releases;

private:
    static PageSpy *&active()
    {
        static PageSpy *spy = nullptr;
        return spy;
    }

    static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                            EFI_PHYSICAL_ADDRESS *memory)
    {
        PageSpy &s = *active();
        const uint64_t in = memory != nullptr ? *memory : 0;
        const EFI_STATUS status = s.allocate_(type, memory_type, pages, memory);
        s.requests.push_back({type, memory_type, pages, in, status, memory != nullptr ? *memory : 0});
        return status;
    }

    static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
    {
        PageSpy &s = *active();
        s.releases.push_back({memory, pages});
        return s.free_(memory, pages);
    }

    static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                            UINT32 *version)
    {
        PageSpy &s = *active();
        const UINTN room = size != nullptr ? *size : 0;
        const EFI_STATUS status = s.get_map_(size, map, key, desc_size, version);
        if (status != EFI_SUCCESS || !s.edit_)
            return status;
        const UINTN stride = *desc_size;
        std::vector<EFI_MEMORY_DESCRIPTOR> d(*size / stride);
        for (size_t i = 0; i < d.size(); i++)
            std::memcpy(&d[i], reinterpret_cast<uint8_t *>(map) + i * stride, sizeof d[i]);
        s.edit_(d);
        const UINTN needed = UINTN(d.size() * stride);
        if (needed > room) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memset(map, 0, needed);
        for (size_t i = 0; i < d.size(); i++)
            std::memcpy(reinterpret_cast<uint8_t *>(map) + i * stride, &d[i], sizeof d[i]);
        *size = needed;
        return EFI_SUCCESS;
    }

    EFI_BOOT_SERVICES *bs_;
    decltype(EFI_BOOT_SERVICES::AllocatePages) allocate_;
    decltype(EFI_BOOT_SERVICES::FreePages) free_;
    decltype(EFI_BOOT_SERVICES::GetMemoryMap) get_map_;
    map_edit edit_;
};
