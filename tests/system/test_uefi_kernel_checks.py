"""The test kernel's checks of the UEFI hand-over must catch the faults
they exist for. Real firmware never hands over a broken record, so here our
own loader enters the kernel with a tree whose /chosen points at a system
table, configuration tables and records built by the test, each case with
one fault."""

import struct
import uuid

import pytest

import qemu
import uefi

RUN = 0x40208000                  # a 2 MiB multiple + 0x8000
TABLES = 0x43000000               # system table and records
TREE = 0x43800000
DESC = 48
RUNTIME = 1 << 63

BOOT_MEMORY_MAP = "800f683f-d08b-423a-a293-965c3c6fe2b4"
CPU_STATE = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEM_RESERVE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"


@pytest.fixture(scope="module")
def kernel(standalone_kernel):
    return standalone_kernel(4096)[0]


@pytest.fixture(scope="module")
def entry_state(kernel, tmp_path_factory):
    """CPSR and SCTLR the kernel sees when our loader enters it like this."""
    d = str(tmp_path_factory.mktemp("entry"))
    r = qemu.boot("virt", cpu="cortex-a15", image=kernel, loader=qemu.Loader(RUN), workdir=d,
                  timeout=20)
    assert r.finished, str(r)
    return r.num("cpsr"), r.num("sctlr")


def descriptor(type_, phys, pages, virt=0, attr=0xF):
    return struct.pack("<IIQQQQ", type_, 0, phys, virt, pages, attr).ljust(DESC, b"\0")


def handover(cpsr, sctlr, fault=None, run=RUN):
    """(blob placed at TABLES, tree source) of a hand-over with one FAULT."""
    st, config, record, cpu, rsv = (TABLES + o for o in (0, 0x100, 0x1000, 0x2000, 0x2100))
    base = run - 0x8000
    window = [descriptor(2, base + 0x3000, 0x2000 - (fault == "window short"))]
    if fault == "window not loader data":
        window = [descriptor(7, base + 0x3000, 0x2000)]
    # The tables' page is a runtime region mapped at 0x20000000; the
    # system table's ConfigurationTable is given as its virtual address.
    runtime = [descriptor(6, TABLES, 4, 0x20000000, RUNTIME | 0xF)]
    if fault == "no runtime map":
        runtime = []
    descs = [descriptor(7, 0x40000000, 0x200), *window, descriptor(7, 0x42203000, 0x100), *runtime]
    map_size = len(descs) * DESC
    blob = bytearray(0x3000)
    sig = b"IBI SYSU" if fault == "signature" else b"IBI SYST"
    blob[0:8] = sig
    tables = [(BOOT_MEMORY_MAP, record), (CPU_STATE, cpu), (MEM_RESERVE, rsv)]
    struct.pack_into("<II", blob, 64, len(tables), 0x20000000 + (config - TABLES))
    for i, (guid, addr) in enumerate(tables):
        struct.pack_into("<16sI", blob, config - TABLES + 20 * i, uuid.UUID(guid).bytes_le, addr)
    recorded = map_size - DESC if fault == "record differs" else map_size
    struct.pack_into("<5I", blob, record - TABLES, recorded, DESC, 1, 0x42, map_size + 32 * DESC)
    blob[record - TABLES + 24:record - TABLES + 24 + map_size] = b"".join(descs)
    cpsr_after = cpsr ^ 0x80 if fault == "cpsr" else cpsr
    sctlr_after = (sctlr | 0x5) ^ (0x1000 if fault == "sctlr" else 0)
    struct.pack_into("<4I", blob, cpu - TABLES, cpsr, sctlr | 0x5, cpsr_after, sctlr_after)
    struct.pack_into("<IIQ", blob, rsv - TABLES, 0, 1 if fault == "mem reserve" else 0, 0)
    dts = f"""/dts-v1/;
/ {{
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 {{ device_type = "memory"; reg = <0x0 0x40000000 0x0 0x8000000>; }};
    chosen {{
        vexal,uefi-system-table = /bits/ 64 <{st:#x}>;
        vexal,uefi-mmap-start = /bits/ 64 <{record + 24:#x}>;
        vexal,uefi-mmap-size = <{map_size:#x}>;
        vexal,uefi-mmap-desc-size = <{DESC:#x}>;
        vexal,uefi-mmap-desc-ver = <0x1>;
    }};
}};
"""
    return bytes(blob), dts


# (fault, the checks that must fail; none: all hold)
FAULTS = [
    (None, ()),
    ("signature", ("system_table_signature",)),
    ("record differs", ("boot_memory_map_is_chosen_map",)),
    # Read at its virtual address, the configuration table holds nothing.
    ("no runtime map", ("boot_memory_map_present", "cpu_state_present", "mem_reserve_present")),
    ("cpsr", ("cpsr_as_after_exit",)),
    ("sctlr", ("sctlr_mmu_and_dcache_off",)),
    ("mem reserve", ("mem_reserve_empty",)),
    ("window not loader data", ("kernel_window_loader_data",)),
    ("window short", ("kernel_window_loader_data",)),
    ("run address", ("run_address_2mib_plus_8000",)),
]


@pytest.mark.parametrize("fault,failing", FAULTS, ids=[f or "sound" for f, _ in FAULTS])
def test_kernel_checks_catch_a_broken_handover(kernel, entry_state, tmp_path, fault, failing):
    run = RUN + 0x100000 if fault == "run address" else RUN
    blob, dts = handover(*entry_state, fault=fault, run=run)
    blob_path = tmp_path / "tables.bin"
    blob_path.write_bytes(blob)
    tree = qemu.compile_dts(dts, str(tmp_path))
    r = qemu.boot("virt", cpu="cortex-a15", image=kernel, loader=qemu.Loader(run, r2=TREE),
                  blobs=[(str(blob_path), TABLES), (tree, TREE)], workdir=str(tmp_path),
                  timeout=20)
    assert r.finished, str(r)
    checks = uefi.check_results(r)
    failed = {name for name, result in checks.items() if result != "ok"}
    if not failing:
        assert checks.keys() >= set(uefi.CHECKS["svc"]) and not failed, str(r)
        assert r.all("vexal-test-kernel")[-1] == "end status=0"
        # The virtual ConfigurationTable was mapped back to the tables.
        assert uefi.fields(r["uefi_config_tables"])["physical"] == TABLES + 0x100
    else:
        assert failed == set(failing), str(r)
        assert r.all("vexal-test-kernel")[-1] == "end status=1"
