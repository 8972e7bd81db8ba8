"""The boot-loader road with a device tree that libfdt could not walk or
copy safely: the memory-start check falls back to its guess and the kernel
is entered, instead of the boot hanging in the tree walk.

The image sits at 0x48800000 on virt with 512 MiB, so the guessed start of
RAM is 0x48000000; the tree's only memory bank (0x44000000, 1 MiB) would
move the run address to 0x44008000 if the tree were read. The damage is
in a node after the memory node, so that a walk which stops at it has
already seen the bank.
"""

import struct

import pytest

import qemu
from test_boot_road import assert_kernel_entry

LOAD = 0x48800000
TREE_AT = 0x5F000000
RUN_FROM_GUESS = 0x48008000
RUN_FROM_TREE = 0x44008000

TREE = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@44000000 { device_type = "memory"; reg = <0x44000000 0x100000>; };
    after { label = "damage-me"; }; };
"""


def model_length_at(blob):
    """Offset of the length word of the "label" property after the bank."""
    return blob.index(b"damage-me\0") - 8


def length_near_4gib(blob):
    struct.pack_into(">I", blob, model_length_at(blob), 0xFFFFFFF4)


def value_past_struct_block(blob):
    off_struct, size_struct = struct.unpack_from(">I", blob, 8)[0], struct.unpack_from(">I", blob, 36)[0]
    value = model_length_at(blob) + 8
    struct.pack_into(">I", blob, model_length_at(blob), off_struct + size_struct - value + 1)


def reservation_map_unended(blob):
    struct.pack_into(">I", blob, 16, len(blob) - 8)  # no whole entry fits


def tree_file(tmp_path, damage=None):
    blob = bytearray(open(qemu.compile_dts(TREE, str(tmp_path)), "rb").read())
    if damage:
        damage(blob)
    path = tmp_path / "tree.dtb"
    path.write_bytes(bytes(blob))
    return str(path)


def command(tmp_path, road, tree):
    return qemu.command("virt", cpu="cortex-a15", memory=512, image=road[0],
                        loader=qemu.Loader(LOAD, r1=0x1234, r2=TREE_AT),
                        blobs=[(tree, TREE_AT)], workdir=str(tmp_path))


def test_unharmed_tree_moves_the_run_address(road, tmp_path):
    r = qemu.run(command(tmp_path, road, tree_file(tmp_path)), timeout=30)
    assert_kernel_entry(r, RUN_FROM_TREE, 0x1234, TREE_AT, 0x0E)


# The test kernel walks the tree itself and would loop on this one as
# libfdt does, so the kernel's entry is seen at a breakpoint instead.
def test_length_near_4gib_boots_from_the_guess(road, tmp_path):
    syms = qemu.elf_symbols(road[1])
    points = {"check_mem_start": LOAD + syms["check_mem_start"], "kernel@guess": RUN_FROM_GUESS,
              "kernel@tree": RUN_FROM_TREE, "halt": LOAD + syms["halt_with_message"]}
    t = qemu.trace_breakpoints(command(tmp_path, road, tree_file(tmp_path, length_near_4gib)), points,
                               timeout=60, stop_at={"kernel@guess", "kernel@tree", "halt"})
    assert t.names() == ["check_mem_start", "kernel@guess"], [(h.name, h.text) for h in t.hits]


@pytest.mark.parametrize("damage", [value_past_struct_block, reservation_map_unended],
                         ids=lambda d: d.__name__)
def test_damaged_tree_boots_from_the_guess(road, tmp_path, damage):
    r = qemu.run(command(tmp_path, road, tree_file(tmp_path, damage)), timeout=30)
    # The kernel finds the same fault in the tree and says so (its status
    # then is not 0); what matters here is where and how it was entered.
    assert r.finished and r["image"] == "intact", str(r)
    assert r.num("run_address") == RUN_FROM_GUESS
    assert (r.num("r0"), r.num("r1"), r.num("r2")) == (0, 0x1234, TREE_AT)
