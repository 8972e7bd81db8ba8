"""What a new user meets: make's commands and the tools, run the way a user
runs them (make on the command line, a terminal's Ctrl-C), each in a build
directory of the test's own."""

import os
import struct
import subprocess

import pytest

import vximage
from conftest import BUILD, ROOT, build_lock

UEFI_WINDOW = 0x1FFB000      # the EFI stub's window above the kernel's run address
SHARED = "user-commands-shared"


def make(build, *args, env=None, timeout=300):
    return subprocess.run(["make", "--no-print-directory", f"BUILD={build}", "JOBS=4", *args], cwd=ROOT,
                          capture_output=True, text=True, errors="replace", timeout=timeout,
                          env=None if env is None else {**os.environ, **env})


def output(r):
    return r.stdout + r.stderr


@pytest.fixture(scope="module")
def shared_build():
    """One demo image for the tests that only run or read it (they share an
    xdist_group, so one worker builds it and runs them in turn)."""
    build = os.path.join(BUILD, "user-commands", "shared")
    with build_lock(build):
        r = make(build, "image", "KERNEL=demo")
    assert r.returncode == 0, output(r)
    return build


def holds_line(name, kernel_size, payload_path):
    return (f"the image holds {name}: {kernel_size} bytes, "
            f"in a payload of {os.path.getsize(payload_path)} bytes")


# -- the image's kernel -------------------------------------------------------

def test_the_kernel_given_last_stays_the_images_kernel(tmp_path):
    build = tmp_path / "b"
    img, payload = build / "vexal.img", build / "arm" / "payload.bin"
    first = tmp_path / "first.bin"
    first.write_bytes(os.urandom(3000) + bytes(20000))
    second = tmp_path / "my 'second' kernel.bin"     # a path a shell would split and unquote
    second.write_bytes(b"\xe1\xa0\x00\x00" * 3000)

    r = make(build, "image", f"KERNEL={first}", "KERNEL_BSS=0x38ddc")
    assert r.returncode == 0, output(r)
    assert holds_line(first, 23000, payload) in r.stdout
    compressed = payload.stat().st_mtime_ns

    # A later command without KERNEL keeps that kernel and its BSS size, and
    # does not compress it again.
    r = make(build, "show")
    assert r.returncode == 0, output(r)
    assert holds_line(first, 23000, payload) in r.stdout
    assert "Compressing" not in r.stdout and payload.stat().st_mtime_ns == compressed
    shown = vximage.load(str(img))
    assert shown.payload["decoded"] == first.read_bytes() and shown.ext["kernel_bss"] == 0x38DDC

    # A new kernel brings its own BSS size, 0 unless given.
    r = make(build, "image", f"KERNEL={second}")
    assert r.returncode == 0, output(r)
    assert holds_line(second, 12000, payload) in r.stdout
    shown = vximage.load(str(img))
    assert shown.payload["decoded"] == second.read_bytes() and shown.ext["kernel_bss"] == 0

    # A refused kernel does not become the one later builds keep.
    r = make(build, "image", f"KERNEL={tmp_path / 'missing.bin'}")
    assert r.returncode != 0 and "does not exist" in output(r)
    r = make(build, "image")
    assert r.returncode == 0, output(r)
    assert holds_line(second, 12000, payload) in r.stdout

    r = make(build, "image", "KERNEL=demo")
    assert r.returncode == 0, output(r)
    shown = vximage.load(str(img))
    assert shown.payload["decoded"][4:8] == b"VXTK" and shown.ext["kernel_bss"] == 0
    assert holds_line("the demo kernel", len(shown.payload["decoded"]), payload) in r.stdout


# (KERNEL_BSS as typed, the value the header records or None for a refusal)
KERNEL_BSS_CASES = [
    ("0xFFFFFFFF", 0xFFFFFFFF),
    ("4294967295", 0xFFFFFFFF),
    ("0x00000000ffffffff", 0xFFFFFFFF),
    ("010", 10),                         # a leading zero is not octal
    ("0x100000001", None),
    ("4294967296", None),
    ("99999999999999999999999", None),
    ("-1", None),
    ("0x", None),
    ("1e3", None),
    ("0x38ddc bytes", None),
]


@pytest.mark.parametrize("typed,recorded", KERNEL_BSS_CASES)
def test_kernel_bss_is_a_32_bit_size(tmp_path, typed, recorded):
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(os.urandom(4096))
    build = tmp_path / "b"
    r = make(build, "image", f"KERNEL={kernel}", f"KERNEL_BSS={typed}")
    if recorded is None:
        assert r.returncode != 0
        assert "KERNEL_BSS must be a number of bytes from 0 to 0xFFFFFFFF" in output(r)
        assert not (build / "vexal.img").exists() and not (build / "arm" / "vexal.img").exists()
    else:
        assert r.returncode == 0, output(r)
        assert vximage.load(str(build / "vexal.img")).ext["kernel_bss"] == recorded


@pytest.mark.xdist_group(SHARED)
def test_a_kernel_too_big_for_the_uefi_window_warns_and_builds(tmp_path, shared_build):
    demo = open(os.path.join(shared_build, "arm", "demo-kernel.bin"), "rb").read()
    kernel = tmp_path / "big.bin"
    kernel.write_bytes(demo + bytes((40 << 20) - len(demo)))
    build = tmp_path / "b"
    r = make(build, "image", f"KERNEL={kernel}")
    assert r.returncode == 0, output(r)
    assert (f"warning: the kernel ({40 << 20} bytes) is larger than the UEFI road's 0x1FFB000-byte window"
            in r.stderr)
    img = vximage.load(str(build / "vexal.img"))
    assert img.problems == [] and img.payload["size_word"] == 40 << 20


@pytest.mark.parametrize("size,warns", [(UEFI_WINDOW - 1, False), (UEFI_WINDOW, False),
                                        (UEFI_WINDOW + 1, True), (0xFFFFFFFF, True)])
def test_the_window_warning_starts_one_byte_past_the_window(tmp_path, size, warns):
    payload = tmp_path / "payload.bin"
    payload.write_bytes(b"\xfd7zXZ\0" + bytes(58) + struct.pack("<I", size))
    r = subprocess.run([os.path.join(ROOT, "tools", "make-payload"), "--describe", "k", str(payload)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"the image holds k: {size} bytes, in a payload of 68 bytes\n"
    assert ("larger than the UEFI road's 0x1FFB000-byte window" in r.stderr) == warns


# -- the tools --------------------------------------------------------------------

def hostile_file(kind, tmp_path, shared_build):
    path = tmp_path / "f"
    if kind == "directory":
        path.mkdir()
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "short":
        path.write_bytes(os.urandom(100))
    elif kind == "zeros":
        path.write_bytes(bytes(8192))
    elif kind == "elf":
        path = os.path.join(shared_build, "arm", "vexal.elf")
    return str(path)


# (kind of file, what vximg says it is)
NOT_IMAGES = [
    ("directory", "is a directory"),
    ("missing", "no such file"),
    ("empty", "an empty file, not a boot image"),
    ("short", "file of 100 bytes is shorter than the header page: not a boot image"),
    ("zeros", "not a boot image: no boot-image magic 0x016f2818 at 0x24"),
    ("elf", "an ELF file, not a boot image"),
]


@pytest.mark.xdist_group(SHARED)
@pytest.mark.parametrize("command", ["check", "show", "extract"])
@pytest.mark.parametrize("kind,says", NOT_IMAGES)
def test_vximg_says_in_one_line_what_a_file_is_not(shared_build, tmp_path, command, kind, says):
    path = hostile_file(kind, tmp_path, shared_build)
    r = subprocess.run([os.path.join(ROOT, "tools", "vximg"), command, path]
                       + ([str(tmp_path / "out")] if command == "extract" else []),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout == "" and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("vximg: ") and says in r.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.xdist_group(SHARED)
def test_vximg_extract_says_what_it_wrote(shared_build, tmp_path):
    vximg = os.path.join(ROOT, "tools", "vximg")
    img = os.path.join(shared_build, "vexal.img")
    out = tmp_path / "kernel.bin"
    r = subprocess.run([vximg, "extract", img, str(out)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"vximg: wrote the kernel to {out} ({out.stat().st_size} bytes)\n"
    assert out.read_bytes() == open(os.path.join(shared_build, "arm", "demo-kernel.bin"), "rb").read()
    # Into a directory: one line, no traceback.
    r = subprocess.run([vximg, "extract", img, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stderr == f"vximg: {tmp_path}: is a directory, not a file\n"


@pytest.fixture(scope="module")
def xz_bench():
    host = os.path.join(BUILD, "user-commands", "host")
    with build_lock(host):
        r = subprocess.run(["cmake", "-S", ROOT, "-B", host, "-DVX_TARGET=host"],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        r = subprocess.run(["cmake", "--build", host, "--target", "xz_bench", "-j4"],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
    return os.path.join(host, "xz_bench")


# (kind of payload, what the benchmark says)
BENCH_PAYLOADS = [
    ("directory", "is a directory, not a payload file"),
    ("empty", "is empty: there is nothing to decode"),
    ("missing", "No such file or directory"),
]


@pytest.mark.xdist_group("user-commands-host")
@pytest.mark.parametrize("kind,says", BENCH_PAYLOADS)
def test_xz_bench_says_why_it_cannot_use_a_payload(xz_bench, tmp_path, kind, says):
    path = hostile_file(kind, tmp_path, None)
    r = subprocess.run([xz_bench, "--payload", path, "--rounds", "1"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1
    assert r.stderr == f"xz_bench: {path}: {says}\n"
