// Devices of the fake firmware beyond its core: a Load File 2 provider for
// the initial RAM disk, Graphics Output protocols with their modes, an RNG
// protocol and a Memory Attribute protocol. Each add_* puts the device on a
// new handle of the firmware, which owns it; the device records what it was
// asked and answers as the test sets it up. Every member goes through the
// firmware's gate, so fail_nth, on_call and the call log reach them too.
//
// The GUIDs here are written from the UEFI standard's text and the stub's
// published interfaces, not taken from the stub's headers: a GUID that the
// stub got wrong makes its lookups miss these devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fake_firmware.h"

namespace fake {

// A GUID from its registry form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr EFI_GUID guid_from_text(const char (&t)[37])
{
    auto nibble = [](char c) -> uint32_t {
        return c <= '9' ? uint32_t(c - '0') : c <= 'F' ? uint32_t(c - 'A' + 10) : uint32_t(c - 'a' + 10);
    };
    auto field = [&](int at, int digits) {
        uint32_t v = 0;
        for (int i = 0; i < digits; i++)
            v = v << 4 | nibble(t[at + i]);
        return v;
    };
    EFI_GUID g{};
    g.Data1 = field(0, 8);
    g.Data2 = uint16_t(field(9, 4));
    g.Data3 = uint16_t(field(14, 4));
    const int at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; i++)
        g.Data4[i] = uint8_t(field(at[i], 2));
    return g;
}

namespace guid {
inline constexpr EFI_GUID device_path = guid_from_text("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID load_file2 = guid_from_text("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
inline constexpr EFI_GUID graphics_output = guid_from_text("9042a9de-23dc-4a38-96fb-7aded080516a");
inline constexpr EFI_GUID console_output_device = guid_from_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");
inline constexpr EFI_GUID rng = guid_from_text("3152bca5-eade-433d-862e-c01cdc291f44");
inline constexpr EFI_GUID rng_algorithm_raw = guid_from_text("e43176d7-b6e8-4827-b784-7ffdc4b68561");
inline constexpr EFI_GUID memory_attribute = guid_from_text("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
inline constexpr EFI_GUID tcg2_final_events = guid_from_text("1e2ed096-30e2-4254-bd89-863bbef82325");
// The stub's tables for the kernel and the initial RAM disk's media GUID.
inline constexpr EFI_GUID initrd_media = guid_from_text("5568e427-68fc-4f3d-ac74-ca555231cc68");
inline constexpr EFI_GUID screen_info = guid_from_text("e03fc20a-85dc-406e-b90e-4ab502371d95");
inline constexpr EFI_GUID random_seed = guid_from_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
inline constexpr EFI_GUID tpm_log = guid_from_text("b7799cb0-eca2-4943-9667-1fae07b747fa");
} // namespace guid

// ---- Load File 2 -------------------------------------------------------------

// The device path a boot manager puts the initial RAM disk's provider on:
// the vendor media node with initrd_media, then the end node.
DevicePath initrd_device_path();

struct LoadFileCall {
    DevicePath remaining; // the path the caller passed, up to and with its end node
    BOOLEAN boot_policy;
    UINTN size_in;        // *BufferSize on entry
    void *buffer;
    UINTN size_out;       // *BufferSize on return
    EFI_STATUS status;
};

class FakeLoadFile2 {
public:
    EFI_LOAD_FILE2_PROTOCOL protocol{}; // first: the member finds the device from This
    std::vector<uint8_t> data;
    // The size probe (no buffer, or one smaller than the data) answers
    // probe_status with probe_size (the data's size unless set).
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    std::optional<UINTN> probe_size;
    // A load with a large enough buffer answers load_status; on success it
    // delivers load_bytes bytes of the data (all of it unless set).
    EFI_STATUS load_status = EFI_SUCCESS;
    std::optional<UINTN> load_bytes;
    std::vector<LoadFileCall> calls;
    EFI_HANDLE handle() const { return handle_; }

private:
    friend struct DevicesImpl;
    EFI_HANDLE handle_ = nullptr;
    DevicePath path_;
};

// A provider with data on a handle whose device path is path (by default
// the initial RAM disk's vendor path).
FakeLoadFile2 &add_load_file2(FakeFirmware &fw, std::vector<uint8_t> data, DevicePath path = initrd_device_path());

// ---- Graphics Output -----------------------------------------------------------

struct GopMode {
    uint32_t width = 800, height = 600;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks{};       // meaningful for PixelBitMask
    uint32_t pixels_per_scan_line = 0; // 0: the width
    EFI_STATUS query_status = EFI_SUCCESS; // what QueryMode answers for this mode
};

class FakeGop {
public:
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{}; // first: the members find the device from This
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{}; // the current mode's, where mode.Info points
    std::vector<GopMode> modes;                  // MaxMode is their number
    EFI_STATUS set_mode_status = EFI_SUCCESS;    // what SetMode answers (no change on failure)
    std::vector<uint32_t> set_mode_calls;        // mode numbers SetMode was asked for
    std::vector<uint32_t> query_calls;           // mode numbers QueryMode was asked for
    EFI_HANDLE handle() const { return handle_; }
    // Makes m current without a call, as firmware does at start.
    void make_current(uint32_t m);
    void set_frame_buffer(uint64_t base);

private:
    friend struct DevicesImpl;
    EFI_HANDLE handle_ = nullptr;
};

// A GOP with modes, current mode current and a framebuffer at 0x50000000,
// on a new handle, with the console-output marker (a null interface) when
// console_output is true. Handles are found in the order they were added.
FakeGop &add_gop(FakeFirmware &fw, std::vector<GopMode> modes, uint32_t current = 0, bool console_output = true);

// ---- RNG -----------------------------------------------------------------------

struct RngCall {
    std::optional<EFI_GUID> algorithm; // none: the firmware's default
    UINTN length;
    UINT8 *buffer;
    EFI_STATUS status;
};

class FakeRng {
public:
    EFI_RNG_PROTOCOL protocol{}; // first: the members find the device from This
    // What a request for the raw algorithm answers: EFI_UNSUPPORTED models
    // firmware that offers only its default, another error a failing device.
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS; // what a request with no algorithm answers
    std::vector<RngCall> calls;              // any other algorithm answers EFI_UNSUPPORTED
    // The bytes a successful call fills in: the same for every call.
    static std::vector<uint8_t> bytes(UINTN length);

private:
    friend struct DevicesImpl;
};

FakeRng &add_rng(FakeFirmware &fw);

// ---- Memory Attribute ------------------------------------------------------------

struct AttributeCall {
    Service member; // GetMemoryAttributes, SetMemoryAttributes or ClearMemoryAttributes
    uint64_t base, length, attributes; // Get: the attributes it answered
    EFI_STATUS status;
};

class FakeMemoryAttribute {
public:
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{}; // first: the members find the device from This
    uint64_t attributes = EFI_MEMORY_XP;       // what GetMemoryAttributes answers
    // The n-th call (1 = first) of any of the three members answers the
    // status and changes nothing; it is recorded like every other.
    std::map<unsigned, EFI_STATUS> fail_at;
    std::vector<AttributeCall> calls;

private:
    friend struct DevicesImpl;
};

FakeMemoryAttribute &add_memory_attribute(FakeFirmware &fw);

} // namespace fake
