"""The test kernel's checks of the optional features' tables (initial RAM
disk, TPM log and final events, random seed, screen information) must
catch the faults they exist for. Real firmware never hands over a broken
record, so our own loader enters the kernel with the hand-over of
test_uefi_kernel_checks plus these tables, built here, each case with one
fault."""

import hashlib
import struct
import uuid
import zlib

import pytest

import qemu
import uefi
from test_uefi_kernel_checks import RUN, TABLES, TREE, entry_state, handover, kernel  # noqa: F401

EXTRA = 0x43100000                # the optional tables, outside every descriptor
INITRD = 0x41000000               # inside the kernel window, which is loader data
CONVENTIONAL = 0x42250000         # conventional memory in the hand-over's map

INITRD_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
TPM_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
FINAL_EVENTS_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
SCREEN_INFO_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"

# TCG algorithm identifiers and digest sizes: SHA-1 and SHA-256 banks.
BANKS = [(0x0004, 20), (0x000B, 32)]
EV_NO_ACTION, EV_EVENT_TAG, EV_SEPARATOR = 3, 6, 4


def id_event(signature=b"Spec ID Event03\0"):
    """TCG_PCR_EVENT with TCG_EfiSpecIDEventStruct: the banks of the log."""
    data = signature + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(BANKS))
    data += b"".join(struct.pack("<HH", alg, size) for alg, size in BANKS) + b"\0"
    return struct.pack("<II20sI", 0, EV_NO_ACTION, bytes(20), len(data)) + data


def event2(pcr, type_, data, digests=None):
    """TCG_PCR_EVENT2 with one digest per bank (SHA-256 of DATA, SHA-1 of it)."""
    digests = digests if digests is not None else [
        (0x0004, hashlib.sha1(data).digest()), (0x000B, hashlib.sha256(data).digest())]
    body = b"".join(struct.pack("<H", alg) + d for alg, d in digests)
    return struct.pack("<III", pcr, type_, len(digests)) + body + struct.pack("<I", len(data)) + data


def tagged(tag, text):
    """A TCG_PCClientTaggedEvent, the data of an EV_EVENT_TAG event."""
    return struct.pack("<II", tag, len(text)) + text


LOAD_OPTIONS = tagged(0x8F3B22ED, b"LOADED_IMAGE::LoadOptions\0")
LOAD_OPTIONS_EVENT = event2(9, EV_EVENT_TAG, LOAD_OPTIONS)
INITRD_EVENT = event2(9, EV_EVENT_TAG, tagged(0x8F3B22EC, b"Vexal initrd\0"))
EXIT_EVENT = event2(5, 0x80000007, b"Exit Boot Services Invocation")


def screen_info(fault):
    r = bytearray(64)
    width, height, line_length = 800, 600, 3200
    r[0x0F] = 0x71 if fault == "screen type" else 0x70
    struct.pack_into("<HHHII", r, 0x12, width, height, 32, 0x46000000,
                     line_length * height - (fault == "screen size") * line_length)
    struct.pack_into("<H", r, 0x24, 1600 if fault == "screen line short" else line_length)
    r[0x26:0x2E] = bytes([8, 16, 8, 8, 8, 0, 8, 24])
    struct.pack_into("<HxxI", r, 0x32, 1, 3 if fault == "screen capabilities" else 1)
    if fault == "screen stray byte":
        r[0x20] = 1
    return bytes(r)


def optional_tables(fault):
    """(blob at EXTRA, initrd bytes, [(GUID, address)], bootargs) with one FAULT."""
    initrd = bytes(range(256)) * 40 + b"tail"
    want = initrd if fault != "initrd bytes differ" else initrd[:-1] + b"X"
    bootargs = f"vx.a=1 vxtk.ramdisk={len(want):#x}:{zlib.crc32(want):#010x}"
    if fault == "no TPM there":
        # Plain RAM: the locality request reads back, never granted.
        bootargs += " vxtk.tpm=0x44000000"
    base = {"initrd beyond limit": 0x60000000 - len(initrd) + 1,
            "initrd not loader data": CONVENTIONAL}.get(fault, INITRD)

    log = id_event(b"Spec ID Event02\0" if fault == "ID event signature" else
                        b"Spec ID Event03\0")
    log += event2(0, EV_SEPARATOR, b"\0\0\0\0")
    log += LOAD_OPTIONS_EVENT if fault != "digest count" else event2(
        9, EV_EVENT_TAG, b"x" * 8, [(0x000B, bytes(32))])
    size = len(log) - (fault == "log short")
    final = [INITRD_EVENT, EXIT_EVENT]
    if fault == "final event broken":
        final[1] = final[1][:8] + struct.pack("<I", 1) + final[1][12:]
    preboot = {"preboot inside an event": 1, "preboot without table": 8}.get(fault, 0)
    version = 3 if fault == "log version" else 2
    seed = b"\0" * 32 if fault == "seed zero" else hashlib.sha256(b"seed").digest()
    if fault == "seed empty":
        seed = b""

    parts = {
        "initrd": struct.pack("<II", base, len(initrd)),
        "tpm_log": struct.pack("<IIB", size, preboot, version) + log[:size] + bytes(3),
        "final": struct.pack("<QQ", 1, len(final)) + b"".join(final),
        "seed": struct.pack("<I", len(seed)) + seed,
        "screen": screen_info(fault),
    }
    blob, tables = bytearray(), []
    guids = {"initrd": INITRD_GUID, "tpm_log": TPM_LOG_GUID, "final": FINAL_EVENTS_GUID,
             "seed": RANDOM_SEED_GUID, "screen": SCREEN_INFO_GUID}
    for name, data in parts.items():
        if (name, fault) in (("initrd", "initrd missing"), ("final", "preboot without table")):
            continue
        tables.append((guids[name], EXTRA + len(blob)))
        blob += data + bytes(-len(data) % 16)
    return bytes(blob), initrd, base, tables, bootargs


def with_tables(blob, dts, tables, bootargs):
    """The hand-over's system table with TABLES appended to its configuration
    table, and BOOTARGS in its /chosen."""
    blob = bytearray(blob)
    count, config = struct.unpack_from("<II", blob, 64)
    at = config - 0x20000000           # the hand-over gives it virtually
    for i, (guid, addr) in enumerate(tables):
        struct.pack_into("<16sI", blob, at + 20 * (count + i), uuid.UUID(guid).bytes_le, addr)
    struct.pack_into("<I", blob, 64, count + len(tables))
    dts = dts.replace("chosen {", f'chosen {{\n        bootargs = "{bootargs}";', 1)
    return bytes(blob), dts


# (fault, the checks that must fail; none: all hold)
FAULTS = [
    (None, ()),
    ("initrd missing", ("initrd_present",)),
    ("initrd bytes differ", ("initrd_matches_command_line",)),
    # Past the limit is past the map's RAM too.
    ("initrd beyond limit", ("initrd_below_hard_limit", "initrd_loader_data")),
    ("initrd not loader data", ("initrd_loader_data",)),
    ("log version", ("tpm_log_version",)),
    ("ID event signature", ("tpm_log_id_event",)),
    ("log short", ("tpm_log_parses_to_its_size",)),
    ("digest count", ("tpm_log_parses_to_its_size",)),
    ("final event broken", ("tpm_final_events_parse",)),
    ("preboot inside an event", ("tpm_final_preboot_at_event_boundary",)),
    ("preboot without table", ("tpm_final_preboot_without_table",)),
    ("no TPM there", ("tpm_pcr9_read",)),
    ("seed zero", ("random_seed_not_all_zero",)),
    ("seed empty", ("random_seed_size",)),
    ("screen type", ("screen_info_type",)),
    ("screen size", ("screen_info_size_is_lines",)),
    ("screen line short", ("screen_info_size_is_lines", "screen_info_line_holds_width")),
    ("screen capabilities", ("screen_info_flags",)),
    ("screen stray byte", ("screen_info_unused_zero",)),
]


def words(value):
    return dict(w.partition("=")[::2] for w in value.split(" tag_text=")[0].split())


@pytest.mark.parametrize("fault,failing", FAULTS, ids=[f or "sound" for f, _ in FAULTS])
def test_kernel_checks_catch_a_broken_table(kernel, entry_state, tmp_path, fault,  # noqa: F811
                                            failing):
    blob, dts = handover(*entry_state)
    extra, initrd, base, tables, bootargs = optional_tables(fault)
    blob, dts = with_tables(blob, dts, tables, bootargs)
    paths = {}
    for name, data in (("tables", blob), ("extra", extra), ("initrd", initrd)):
        paths[name] = tmp_path / f"{name}.bin"
        paths[name].write_bytes(data)
    tree = qemu.compile_dts(dts, str(tmp_path))
    r = qemu.boot("virt", cpu="cortex-a15", image=kernel, loader=qemu.Loader(RUN, r2=TREE),
                  blobs=[(str(paths["tables"]), TABLES), (str(paths["extra"]), EXTRA),
                         (str(paths["initrd"]), base), (tree, TREE)],
                  memory=1024, workdir=str(tmp_path), timeout=20)
    assert r.finished, str(r)
    checks = uefi.check_results(r)
    failed = {name for name, result in checks.items() if result != "ok"}
    assert failed == set(failing), str(r)
    assert r.all("vexal-test-kernel")[-1] == f"end status={1 if failing else 0}"
    if fault is None:
        # What the kernel read back is what was built.
        assert words(r["initrd"])["crc32"] == f"{zlib.crc32(initrd):#010x}"
        opts = words(r.all("tpm_event")[-1])
        assert opts["tag"] == "0x8f3b22ed" and opts["sha256"] == hashlib.sha256(LOAD_OPTIONS).hexdigest()
        assert [words(v)["after_copy"] for v in r.all("tpm_final_event")] == ["1", "1"]
        assert "".join(r.all("random_seed_hex")) == hashlib.sha256(b"seed").hexdigest()
