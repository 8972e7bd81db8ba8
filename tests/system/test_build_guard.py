"""The build refuses an image whose code would use an address that nothing
fixes up, or read the GOT before it is fixed, and an EFI stub that would
need BSS or the run time's division helpers."""

import os

import pytest

import vxelf
from conftest import BUILD, ROOT, configure_image

FIXTURES = os.path.join(ROOT, "tests", "system", "fixtures", "guard")
KINDS = ("PRE_FIXUP", "POST_FIXUP", "EFI")

# Every case builds the same directory with another fixture.
pytestmark = pytest.mark.xdist_group("build-guard")


def build_with(build_dir, kind, source):
    defs = [f"-DVX_TEST_EXTRA_{k}=" + (os.path.join(FIXTURES, source) if k == kind else "") for k in KINDS]
    img = os.path.join(build_dir, "vexal.img")
    if os.path.exists(img):
        os.remove(img)
    return configure_image(build_dir, *defs), img


@pytest.fixture(scope="module")
def guard_dir():
    return os.path.join(BUILD, "test-guard")


@pytest.mark.parametrize("kind,source,complaint", [
    ("POST_FIXUP", "pointer_table.cpp", "stored absolute address"),
    ("POST_FIXUP", "weak_ref.cpp", "is zero (an undefined weak reference?)"),
    ("PRE_FIXUP", "got_load.cpp", "loads heap_end from the GOT"),
    ("EFI", "got_load.cpp", "loads heap_end from the GOT"),
    ("EFI", "efi_bss.cpp", "bytes of BSS"),
    ("EFI", "efi_division.cpp", "calls __aeabi_uidiv"),
])
def test_guard_rejects(guard_dir, kind, source, complaint):
    r, img = build_with(guard_dir, kind, source)
    assert r.returncode != 0
    assert complaint in r.stdout + r.stderr
    assert not os.path.exists(img)


def test_zero_valued_stub_global_lands_in_initialised_data(guard_dir):
    r, img = build_with(guard_dir, "EFI", "efi_zero_global.cpp")
    assert r.returncode == 0, r.stdout + r.stderr
    elf = vxelf.Elf.load(os.path.join(guard_dir, "vexal.elf"))
    sym = elf.symbol("guard_fixture_zero")
    data = elf.section(".data")
    assert data.addr <= sym.value < data.addr + data.size

