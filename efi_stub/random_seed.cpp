// Random bytes for the kernel from every source the firmware offers: its
// RNG protocol, the "RandomSeed" variable (consumed), and a seed table an
// earlier stage left; one configuration table of them all.
#include "boot/libc.h"
#include "boot/bytes.h"
#include "efi_stub/stub.h"

namespace {

// Builds one pool block, a little-endian length word followed by seed bytes, and installs it as
// the configuration table. The parts go in by a fixed order, with got as the write position:
// protocol bytes, variable bytes, then the earlier table's bytes. The earlier table is wiped and
// freed after its successor is installed, so a failure before that leaves it in place. A separate
// routine serves callers that just want raw bytes.
constexpr uint32_t rng_part = 32;
constexpr uint32_t largest_previous_seed = 512;

// a + b + c + d in 32 bits, or all ones when the sum does not fit.
uint32_t request_size(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    // Summed in 64 bits, as a wrapped 32-bit sum would give a block smaller than what is written
    // to it. All ones makes the allocation fail instead.
    const uint64_t sum = uint64_t(a) + b + c + d;
    return (sum >> 32) ? 0xFFFFFFFFu : uint32_t(sum);
}

} // namespace

extern "C" {

EFI_STATUS collect_random_seed(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
    const uint32_t rng_size = status == EFI_SUCCESS ? rng_part : 0;
    if (status != EFI_SUCCESS)
        rng = nullptr;

    UINTN var_size = 0;
    // Size probe. The status is not needed: var_size stays 0 when there is no variable.
    rt->GetVariable(random_seed_variable_name, &RANDOM_SEED_TABLE_GUID, nullptr, &var_size, nullptr);
    if (rng_size == 0 && var_size == 0)
        return status;

    uint8_t *prev = static_cast<uint8_t *>(find_config_table(RANDOM_SEED_TABLE_GUID));
    uint32_t prev_size = 0;
    // A length above 512 counts as 0, so that table's bytes are not copied.
    if (prev != nullptr && get_le32(prev) <= largest_previous_seed)
        prev_size = get_le32(prev);

    const uint32_t request = request_size(4, rng_size, var_size, prev_size);
    uint8_t *seed;
    status = bs->AllocatePool(EfiACPIReclaimMemory, request, reinterpret_cast<void **>(&seed));
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARNING "Failed to allocate memory for RNG seed.\n");
        if (prev != nullptr)
            console_printf(MSG_WARNING "Retaining bootloader-supplied seed only");
        return status;
    }

    uint32_t got = 0;
    if (rng != nullptr) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_part, seed + 4);
        // A null algorithm asks for the firmware's default when raw output is not supported.
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, rng_part, seed + 4);
        if (status == EFI_SUCCESS)
            got = rng_part;
    }

    if (var_size != 0) {
        // The next call may change var_size, but clearing after a failure must cover the room
        // first set aside.
        const uint32_t reserved = var_size;
        status = rt->GetVariable(random_seed_variable_name, &RANDOM_SEED_TABLE_GUID, nullptr, &var_size,
                                 seed + 4 + got);
        // Size 0 deletes the variable, so the same seed is not used on a later boot.
        if (status == EFI_SUCCESS)
            status = rt->SetVariable(random_seed_variable_name, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        // Seed bytes that stay in the variable must not reach the kernel.
        if (status == EFI_SUCCESS)
            got += var_size;
        else
            memset(seed + 4 + got, 0, reserved);
    }

    // An earlier seed alone does not get here; its own table simply stays installed.
    if (got != 0) {
        if (prev_size != 0) {
            memcpy(seed + 4 + got, prev + 4, prev_size);
            got += prev_size;
        }
        // The length leaves out its own 4 bytes: 32 from the protocol and 32 from the variable
        // store 64.
        put_le32(seed, got);
        status = bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, seed);
        if (status == EFI_SUCCESS) {
            if (prev_size != 0) {
                memset(prev + 4, 0, prev_size);
                bs->FreePool(prev);
            }
            return EFI_SUCCESS;
        }
    }

    // Wiped over the full request, so no seed bytes linger in freed pool memory.
    memset(seed, 0, request);
    bs->FreePool(seed);
    console_printf(MSG_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (prev != nullptr)
        console_printf(MSG_WARNING "Retaining bootloader-supplied seed only");
    return status;
}

// Fills buffer by the default algorithm. Without the protocol, buffer is left untouched and the
// lookup's status comes back.
EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *buffer)
{
    EFI_RNG_PROTOCOL *rng;
    const EFI_STATUS status =
        system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, buffer);
}

} // extern "C"
