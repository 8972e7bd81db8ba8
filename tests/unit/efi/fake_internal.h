// Inside the fake firmware: the gate every implemented member goes through,
// and the stand-in for every member it does not implement. Only the fake's
// own sources include this.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "fake_firmware.h"

// UINT64 carries an alignment attribute, which function types drop; the
// member types deduced below are the same types either way.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace fake {

// The table entry for an implemented member: counts and logs the call, runs
// hooks, refuses what the exit from boot services forbids, injects failures,
// then serves the call with Fn and logs what it returned.
template <Service S, typename R, typename... A, R (*Fn)(A...)> struct served<S, Fn> {
    static R EFIAPI call(A... args)
    {
        FakeFirmware &f = FakeFirmware::current();
        const size_t index = f.begin_call(S);
        if (std::optional<EFI_STATUS> st = f.refusal(S, index)) {
            f.end_call(index, *st);
            if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else
                return *st;
        }
        const size_t outer = f.serving_;
        f.serving_ = index;
        R r = Fn(args...);
        f.serving_ = outer;
        if constexpr (std::is_pointer_v<R>)
            f.end_call(index, r != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
        else
            f.end_call(index, r);
        return r;
    }
};

void report_missing(const char *name);

template <typename T> struct member_of;
template <typename C, typename T> struct member_of<T C::*> {
    using type = T;
};

template <typename R> R missing_result()
{
    if constexpr (std::is_void_v<R>)
        return;
    else if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return static_cast<R>(EFI_UNSUPPORTED);
}

// One instance per table slot (Tag tells apart slots of one member type).
template <auto M, int Tag, typename F = typename member_of<decltype(M)>::type> struct missing;
template <auto M, int Tag, typename R, typename... A> struct missing<M, Tag, R (*)(A...)> {
    static inline const char *name = "";
    static R EFIAPI call(A...)
    {
        report_missing(name);
        return missing_result<R>();
    }
};
template <auto M, int Tag, typename R, typename... A> struct missing<M, Tag, R (*)(A..., ...)> {
    static inline const char *name = "";
    static R EFIAPI call(A..., ...)
    {
        report_missing(name);
        return missing_result<R>();
    }
};

template <auto M, int Tag, typename F> void fill_slot(F &slot, const char *name)
{
    if (slot == nullptr) {
        missing<M, Tag>::name = name;
        slot = missing<M, Tag>::call;
    }
}

// Fills table.member with a reporting stand-in unless it is implemented.
#define VX_FILL(table, prefix, member)                                                                      \
    ::fake::fill_slot<&std::remove_reference_t<decltype(table)>::member, __LINE__>((table).member,          \
                                                                                    prefix #member)

inline uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T> T *pointer_to(uint64_t a)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

inline uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL *n)
{
    return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
}

inline bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL *n)
{
    return n->Type == END_DEVICE_PATH_TYPE;
}

// An open file or directory of a volume; the protocol comes first so that
// This leads back to the record.
struct FakeFirmware::OpenFile {
    EFI_FILE_PROTOCOL protocol{};
    FakeVolume *volume = nullptr;
    FakeFile *file = nullptr; // null for a directory
    std::u16string path;      // from the root, backslash separated, no leading one
    uint64_t position = 0;
};

// The services of the file system, file and text protocols (fake_files.cpp).
struct Files {
    static void init_volume(FakeVolume &v);
    static void init_text(FakeDevicePathFromText &t);
    static void on_pool_free(FakeFirmware &f, void *p);
};

// The PCI I/O members (fake_pci.cpp).
struct Pci {
    static void init(FakePciDevice &d);
};

// The kept TPM event log (fake_tcg2_log.cpp): GetEventLog's answer from it,
// and HashLogExtendEvent's check and append.
struct Tcg2Log {
    // True when the kept log of format answered.
    static bool answer(FakeTcg2 &t, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                       EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated);
    // EFI_INVALID_PARAMETER (noted as misuse) for a malformed event, else
    // appends it to the kept log, if any, and answers EFI_SUCCESS.
    static EFI_STATUS extend(FakeFirmware &f, FakeTcg2 &t, UINT64 flags, const EFI_TCG2_EVENT *event);
    static void append(FakeTcg2 &t, const std::vector<uint8_t> &event);
};

} // namespace fake
