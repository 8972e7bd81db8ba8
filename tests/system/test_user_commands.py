"""What a new user meets: make's commands and the tools, run the way a user
runs them (make on the command line, a terminal's Ctrl-C), each in a build
directory of the test's own."""

import fcntl
import os
import signal
import struct
import subprocess
import termios
import threading
import time

import pytest

import qemu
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
    assert (f"warning: the kernel ({40 << 20} bytes and 0 of BSS) is larger than the UEFI road's 0x1FFB000-byte"
            " window" in r.stderr)
    img = vximage.load(str(build / "vexal.img"))
    assert img.problems == [] and img.payload["size_word"] == 40 << 20


# The kernel and the BSS it clears after itself must both fit.
@pytest.mark.parametrize("size,bss,warns", [(UEFI_WINDOW - 1, 0, False), (UEFI_WINDOW, 0, False),
                                            (UEFI_WINDOW + 1, 0, True), (0xFFFFFFFF, 0, True),
                                            (UEFI_WINDOW - 0x1000, 0x1000, False),
                                            (UEFI_WINDOW - 0x1000, 0x1001, True), (0x1000, 0xFFFFFFFF, True)])
def test_the_window_warning_starts_one_byte_past_the_window(tmp_path, size, bss, warns):
    payload = tmp_path / "payload.bin"
    payload.write_bytes(b"\xfd7zXZ\0" + bytes(58) + struct.pack("<I", size))
    r = subprocess.run([os.path.join(ROOT, "tools", "make-payload"), "--describe", "k", str(payload), str(bss)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"the image holds k: {size} bytes, in a payload of 68 bytes\n"
    assert (f"warning: the kernel ({size} bytes and {bss} of BSS) is larger than the UEFI road's 0x1FFB000-byte"
            " window" in r.stderr) == warns


# -- running it -----------------------------------------------------------------

def bootargs(text):
    return [ln[len("chosen: bootargs="):] for ln in text.splitlines() if ln.startswith("chosen: bootargs=")]


CMDLINE = "foo=\"a b\" q='c  d' $HOME $(HOME) back\\slash   three,comma #hash"


@pytest.mark.xdist_group(SHARED)
@pytest.mark.parametrize("road", ["run", "run-uefi"])
def test_the_command_line_reaches_the_kernel_byte_for_byte(shared_build, road):
    r = make(shared_build, road, "CMDLINE=" + CMDLINE, timeout=120)
    assert r.returncode == 0, output(r)
    # The demo kernel's report still comes over semihosting.
    assert "vexal-test-kernel: end status=0" in r.stderr
    assert bootargs(r.stderr) == [CMDLINE]


def serial_kernel(directory, text):
    """A kernel that writes TEXT to virt's PL011 and ends QEMU by semihosting."""
    return qemu.assemble(f"""
        adr r1, message
        ldr r2, =0x09000000
1:      ldrb r0, [r1], #1
        cmp r0, #0
        strne r0, [r2]
        bne 1b
        mov r0, #0x18                    @ SYS_EXIT
        ldr r1, =0x20026                 @ ADP_Stopped_ApplicationExit
        svc 0x123456
        b .
message: .asciz "{text}\\n"
        .align 2
        .ltorg
""", str(directory), "serial-kernel")


def test_bench_boot_takes_a_kernel_path_as_typed(tmp_path):
    kernel = tmp_path / "my 'bench' kernel.bin"     # a path a shell would split and unquote
    kernel.write_bytes(os.urandom(20000))
    r = make(tmp_path / "b", "bench-boot", f"KERNEL={kernel}")
    assert r.returncode == 0, output(r)
    assert "kernel             20000 bytes" in r.stdout


def test_your_kernel_has_the_serial_console(tmp_path):
    kernel = serial_kernel(tmp_path, "hello from the serial port")
    r = make(tmp_path / "b", "run", f"KERNEL={kernel}", timeout=120)
    assert r.returncode == 0, output(r)
    assert "hello from the serial port" in r.stdout


RUN_TMP = "vexal-uefi."


def run_processes(tmpdir):
    """(pid, program) of every process whose command line names TMPDIR."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(str(tmpdir).encode() in a for a in argv):
            found.append((int(pid), os.path.basename(argv[0].decode(errors="replace"))))
    return found


def start_on_terminal(cmd, env):
    """CMD as a terminal's foreground job: a session leader whose controlling
    terminal is a new pseudo-terminal. Returns (process, master fd, the
    text it printed so far as a growing list)."""
    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen(cmd, cwd=ROOT, stdin=slave, stdout=slave, stderr=slave, env=env,
                         preexec_fn=own_terminal)
    os.close(slave)
    seen = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            seen.append(chunk.decode(errors="replace"))

    threading.Thread(target=drain, daemon=True).start()
    return p, master, seen


def wait_for(cond, seconds, what):
    deadline = time.monotonic() + seconds
    while not cond():
        assert time.monotonic() < deadline, f"no {what} within {seconds} s"
        time.sleep(0.1)


@pytest.mark.xdist_group(SHARED)
def test_ctrl_c_stops_the_uefi_run_and_cleans_up(shared_build, tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    cmd = ["make", "--no-print-directory", f"BUILD={shared_build}", "JOBS=4", "run-uefi", "TPM=1",
           "GRAPHICS=ramfb", "CMDLINE=video=efifb:list"]
    p, master, seen = start_on_terminal(cmd, {**os.environ, "TMPDIR": str(tmpdir)})
    try:
        # The stub now waits its 10 s for a key, with QEMU and swtpm running.
        wait_for(lambda: "Press any key to continue" in "".join(seen), 60, "mode list")
        programs = {prog for _, prog in run_processes(tmpdir)}
        assert {"qemu-system-arm", "swtpm"} <= programs, programs
        assert any(n.startswith(RUN_TMP) for n in os.listdir(tmpdir))

        assert termios.tcgetattr(master)[6][termios.VINTR] == b"\x03"
        os.write(master, b"\x03")
        interrupted = time.monotonic()
        p.wait(5)
        wait_for(lambda: not run_processes(tmpdir), 5 - (time.monotonic() - interrupted),
                 "end of QEMU and swtpm")
        assert time.monotonic() - interrupted < 5
        assert os.listdir(tmpdir) == []
        assert p.returncode != 0
    finally:
        for pid, _ in run_processes(tmpdir):
            os.kill(pid, signal.SIGKILL)
        if p.poll() is None:
            p.kill()
        os.close(master)


@pytest.mark.xdist_group(SHARED)
def test_a_run_that_reaches_its_limit_says_so(shared_build, tmp_path):
    r = make(shared_build, "run-uefi", "RUN_SECONDS=3", "GRAPHICS=ramfb", "CMDLINE=video=efifb:list",
             env={"TMPDIR": str(tmp_path)}, timeout=60)
    assert r.returncode != 0
    assert "timed out after 3 s" in r.stderr
    assert "Error 124" not in output(r)
    assert os.listdir(tmp_path) == [] and not run_processes(tmp_path)


# (make's arguments, the refusal's text); INITRD names are under the test's directory
REFUSED_RUNS = [
    (["run-uefi", "TPM=yes"], "TPM must be 1 (or empty for off), not 'yes'"),
    (["run-uefi", "TPM=0"], "TPM must be 1 (or empty for off), not '0'"),
    (["run-uefi", "RNG=on"], "RNG must be 1 (or empty for off), not 'on'"),
    (["run-uefi", "GRAPHICS=vga"], "GRAPHICS must be ramfb or virtio-gpu, not 'vga'"),
    (["run-uefi", "INITRD={dir}"], "is a directory"),
    (["run-uefi", "INITRD={dir}/none.cpio"], "does not exist"),
    (["run", "RUN_SECONDS=soon"], "RUN_SECONDS must be a whole number"),
]


@pytest.mark.parametrize("args,refusal", REFUSED_RUNS)
def test_bad_run_options_are_refused_before_the_build(tmp_path, args, refusal):
    build = tmp_path / "b"
    r = make(build, *(a.format(dir=tmp_path) for a in args))
    assert r.returncode != 0
    assert refusal in r.stderr
    assert not (build / "arm").exists()


# -- set-up -----------------------------------------------------------------------

def test_install_deps_on_a_complete_machine_leaves_apt_alone(tmp_path):
    """Every make runs install-deps, many at once under the tests. On a machine
    that has everything it must not touch apt, however slowly dpkg answers: a
    dpkg that pauses between its lines shows a check that stops reading early."""
    real_dpkg = subprocess.run(["sh", "-c", "command -v dpkg"], capture_output=True, text=True).stdout.strip()
    stubs = tmp_path / "bin"
    stubs.mkdir()
    (stubs / "dpkg").write_text(
        "#!/bin/sh\n"
        "if [ \"$1\" = --print-foreign-architectures ]; then\n"
        f"  for a in $({real_dpkg} \"$@\"); do echo \"$a\"; sleep 0.2; done; exit 0\n"
        "fi\n"
        f"exec {real_dpkg} \"$@\"\n")
    for tool in ("apt-get", "sudo"):
        (stubs / tool).write_text(f"#!/bin/sh\necho \"{tool} $*\" >> {tmp_path}/called; exit 1\n")
    for stub in stubs.iterdir():
        stub.chmod(0o755)
    r = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")], capture_output=True, text=True,
                       timeout=60, env={**os.environ, "PATH": f"{stubs}:{os.environ['PATH']}"})
    assert r.returncode == 0, output(r)
    assert not (tmp_path / "called").exists(), (tmp_path / "called").read_text()
    assert "all dependencies present" in r.stdout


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
