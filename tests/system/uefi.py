"""Starting the image on real UEFI firmware for the system tests.

Two firmware builds serve: edk2 (AAVMF32, from qemu-efi-arm) and U-Boot's
EFI (u-boot-qemu), both on QEMU's virt board. Every run gets its own
directory with a fresh copy of edk2's variable store, the FAT drive's
files, the serial console's text and the test kernel's semihosting report.

    run = edk2_kernel(image, workdir, cmdline="efi=debug")   # -kernel, -append
    run = edk2_disk(image, workdir)                 # EFI/BOOT/BOOTARM.EFI
    run = edk2_shell(image, workdir, ["x.efi quiet", "echo %lasterror%"],
                     files={"t.dtb": path})         # from startup.nsh
    run = uboot(image, workdir, cmdline="...", hyp=True)
    run.report (qemu.Report), run.console, run.stub_lines(), run.timed_out

    cmd = edk2_kernel_command(...)  # a qemu.Command, for qemu.trace_breakpoints
    trace, run = trace_uboot(uboot_command(...), uboot_commands(...), breakpoints)

A console that must be typed at (U-Boot's prompt, edk2's startup.nsh
countdown) is a Unix socket, driven by (pattern, text) steps.
"""

import contextlib
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import qemu

UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
STUB_PREFIX = "EFI stub: "
ESP = "esp"
# Where the FAT drive's copy of the image goes when a shell or U-Boot starts it.
IMAGE_NAME = "x.efi"

_ANSI = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c]")


def clean_console(text):
    """Serial text without terminal escapes, carriage returns and NULs."""
    return _ANSI.sub("", text).replace("\r", "").replace("\0", "")


class Run:
    """One firmware boot: the kernel's report and what the console printed."""

    def __init__(self, report, console, timed_out):
        self.report, self.console, self.timed_out = report, clean_console(console), timed_out

    def stub_lines(self):
        """The EFI stub's levelled messages, without their prefix, in order."""
        return [ln[ln.index(STUB_PREFIX) + len(STUB_PREFIX):].rstrip()
                for ln in self.console.splitlines() if STUB_PREFIX in ln]

    def __str__(self):
        return f"{self.report}\n--- console:\n{self.console}"


def _need(*paths):
    for path in paths:
        assert os.path.exists(path), f"{path} not found: run scripts/install-deps"


def _esp(workdir, files):
    """The FAT drive's directory, filled with FILES ({name: source path or bytes})."""
    esp = os.path.join(workdir, ESP)
    os.makedirs(esp, exist_ok=True)
    for name, source in files.items():
        dest = os.path.join(esp, *name.split("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if isinstance(source, (bytes, str)) and not (isinstance(source, str)
                                                     and os.path.exists(source)):
            with open(dest, "wb") as f:
                f.write(source.encode() if isinstance(source, str) else source)
        else:
            shutil.copyfile(source, dest)
    return esp


def _base(workdir, machine, cpu, memory):
    """QEMU's command line common to both firmware builds: semihosting to
    a file of its own, no display, network or monitor."""
    cmd = qemu.command(machine, cpu=cpu, memory=memory, workdir=workdir)
    # qemu.QUIET's "-serial none" makes way for each firmware's console.
    argv = list(cmd.argv)
    i = argv.index("-serial")
    del argv[i:i + 2]
    return cmd, argv


def _socket_serial(cmd):
    """The serial console on a Unix socket (Command.socket) that QEMU waits
    for before it starts the machine."""
    # A short directory of its own: a socket path has at most 107 bytes.
    cmd.socket = os.path.join(tempfile.mkdtemp(prefix="vxcon-"), "serial")
    return ["-chardev", f"socket,id=vxser,path={cmd.socket},server=on,wait=on",
            "-serial", "chardev:vxser"]


def edk2_command(workdir, files=None, kernel=None, cmdline=None, extra=(), machine="virt",
                 cpu="cortex-a15", memory=1024, socket_console=False, variables=None):
    """A qemu.Command that starts edk2 with a fresh variable store (or the
    store file VARIABLES as it is, to keep what an earlier boot left), the
    serial console in WORKDIR/console.txt (or, with SOCKET_CONSOLE, on a
    socket) and, when FILES is given, a FAT drive holding them. KERNEL and
    CMDLINE become -kernel and -append."""
    _need(qemu.AAVMF_CODE, qemu.AAVMF_VARS)
    os.makedirs(workdir, exist_ok=True)
    if variables is None:
        variables = os.path.join(workdir, "vars.fd")
        shutil.copyfile(qemu.AAVMF_VARS, variables)
    cmd, argv = _base(workdir, machine, cpu, memory)
    argv += ["-drive", f"if=pflash,format=raw,file={qemu.AAVMF_CODE},readonly=on",
             "-drive", f"if=pflash,format=raw,file={variables}",
             "-boot", "menu=on,splash-time=0"]
    if socket_console:
        argv += _socket_serial(cmd)
    else:
        argv += ["-serial", f"file:{os.path.join(workdir, 'console.txt')}"]
    if files is not None:
        argv += ["-drive", f"file=fat:rw:{_esp(workdir, files)},format=raw,if=virtio"]
    if kernel is not None:
        argv += ["-kernel", kernel]
        if cmdline is not None:
            argv += ["-append", cmdline]
    argv += list(extra)
    cmd.argv = argv
    return cmd


def edk2_kernel_command(image, workdir, cmdline=None, **kw):
    return edk2_command(workdir, kernel=image, cmdline=cmdline, **kw)


def edk2_disk_command(image, workdir, files=(), **kw):
    return edk2_command(workdir, files={"EFI/BOOT/BOOTARM.EFI": image, **dict(files)}, **kw)


def edk2_shell_command(image, workdir, script, files=(), **kw):
    """The shell runs SCRIPT (lines of startup.nsh) on the FAT drive, which
    holds the image as x.efi; a last "reset -s" powers the board off."""
    nsh = "\r\n".join(["fs0:", *script, "reset -s", ""])
    all_files = {IMAGE_NAME: image, "startup.nsh": nsh, **dict(files)}
    return edk2_command(workdir, files=all_files, socket_console=True, **kw)


# Any key but ESC starts startup.nsh at once instead of after 5 s.
SHELL_STEPS = [(r"Press ESC in \d+ seconds", " ")]


def run_to_exit(cmd, timeout):
    """Runs a Command until QEMU exits or for at most TIMEOUT seconds;
    returns the Run."""
    console = os.path.join(cmd.workdir, "console.txt")
    proc = subprocess.Popen(cmd.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        timed_out = True
        qemu._kill(proc)
        out, _ = proc.communicate()
    finally:
        qemu._kill(proc)
    report = qemu.Report(qemu._read(cmd.output), proc.returncode, timed_out,
                         out.decode(errors="replace"))
    return Run(report, qemu._read(console), timed_out)


def edk2_kernel(image, workdir, cmdline=None, timeout=60, **kw):
    return run_to_exit(edk2_kernel_command(image, workdir, cmdline, **kw), timeout)


def edk2_disk(image, workdir, files=(), timeout=60, **kw):
    return run_to_exit(edk2_disk_command(image, workdir, files, **kw), timeout)


def edk2_shell(image, workdir, script, files=(), timeout=90, **kw):
    return run_console(edk2_shell_command(image, workdir, script, files, **kw), SHELL_STEPS,
                       timeout)


# ---- devices ---------------------------------------------------------------------

RNG = ["-device", "virtio-rng-device"]
RAMFB = ["-device", "ramfb"]
# Its modes are all PixelBltOnly: a graphics output with no usable framebuffer.
VIRTIO_GPU = ["-device", "virtio-gpu-pci"]


@contextlib.contextmanager
def swtpm(timeout=10):
    """A TPM 2.0 emulator for one QEMU run: yields the QEMU arguments of a
    tpm-tis-device backed by it. swtpm outlives QEMU, so it is stopped here,
    by its process id, with its state directory."""
    _need(shutil.which("swtpm") or "swtpm")
    # Short: a socket path has at most 107 bytes.
    state = tempfile.mkdtemp(prefix="vxtpm-")
    ctrl = os.path.join(state, "ctrl")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={ctrl}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        while not os.path.exists(ctrl):
            assert proc.poll() is None, "swtpm did not start"
            assert time.monotonic() < deadline, "swtpm made no control socket"
            time.sleep(0.02)
        yield ["-chardev", f"socket,id=chrtpm,path={ctrl}",
               "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
               "-device", "tpm-tis-device,tpmdev=tpm0"]
    finally:
        qemu._kill(proc)
        shutil.rmtree(state, ignore_errors=True)


# ---- U-Boot ----------------------------------------------------------------------

def uboot_commands(cmdline=None, prepare=()):
    """What is typed at U-Boot's prompt to start the image from the FAT
    drive, with the PREPARE commands run after bootargs is set."""
    if cmdline:
        setenv = "setenv bootargs '" + cmdline.replace("'", "'\\''") + "'"
    else:
        setenv = "setenv bootargs"
    return [setenv, *prepare, "virtio scan",
            f"fatload virtio 0:1 ${{kernel_addr_r}} {IMAGE_NAME}",
            "bootefi ${kernel_addr_r} ${fdtcontroladdr}"]


def uboot_command(image, workdir, files=(), extra=(), hyp=False, cpu="cortex-a15",
                  memory=1024):
    """A qemu.Command that starts U-Boot with the image as x.efi on a FAT
    drive, its serial console on a Unix socket (Command.socket)."""
    _need(UBOOT_BIOS)
    os.makedirs(workdir, exist_ok=True)
    machine = "virt,virtualization=on" if hyp else "virt"
    cmd, argv = _base(workdir, machine, cpu, memory)
    esp = _esp(workdir, {IMAGE_NAME: image, **dict(files)})
    argv += ["-bios", UBOOT_BIOS, *_socket_serial(cmd),
             "-drive", f"file=fat:rw:{esp},format=raw,if=virtio", *extra]
    cmd.argv = argv
    return cmd


class Console:
    """U-Boot's serial console over the socket: read what it printed, type."""

    def __init__(self, path, log, deadline):
        self.deadline, self.text, self.log = deadline, "", log
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise TimeoutError("no serial socket") from None
                time.sleep(0.05)

    def pump(self, wait=0.1):
        """Reads what is there; False once the other side has closed."""
        r, _, _ = select.select([self.sock], [], [], wait)
        if not r:
            return True
        data = self.sock.recv(65536)
        if not data:
            return False
        chunk = data.decode(errors="replace")
        self.text += chunk
        self.log.write(chunk)
        self.log.flush()
        return True

    def wait_for(self, pattern, start=0):
        """Reads until PATTERN appears after offset START of the text without
        terminal escapes (clean_console); the match or None."""
        rx = re.compile(pattern)
        while time.monotonic() < self.deadline:
            m = rx.search(clean_console(self.text), start)
            if m:
                return m
            if not self.pump():
                return rx.search(clean_console(self.text), start)
        return None

    def type(self, text):
        self.sock.sendall(text.encode())

    def close(self):
        self.sock.close()


def uboot_steps(commands):
    """Console steps that stop U-Boot's autoboot and type COMMANDS at its prompt."""
    return [(r"Hit any key to stop autoboot", " "), *((r"=> $", c + "\n") for c in commands)]


def drive_console(cmd, steps, deadline):
    """For each (pattern, text) of STEPS: waits until the console prints
    PATTERN after what the previous step saw, then types TEXT, noting when
    in cmd.typed_at (time.monotonic()). Then reads the console (all of it
    into WORKDIR/console.txt) until QEMU closes it or the DEADLINE has
    passed."""
    cmd.typed_at = []
    with open(os.path.join(cmd.workdir, "console.txt"), "w") as log:
        try:
            con = Console(cmd.socket, log, deadline)
        except TimeoutError:
            return
        try:
            start = 0
            for pattern, text in steps:
                m = con.wait_for(pattern, start)
                if not m:
                    break
                con.type(text)
                cmd.typed_at.append(time.monotonic())
                start = m.end()
            # The socket closes when QEMU exits.
            while time.monotonic() < deadline and con.pump():
                pass
        finally:
            con.close()


def _console_run(cmd, report):
    shutil.rmtree(os.path.dirname(cmd.socket), ignore_errors=True)
    return Run(report, qemu._read(os.path.join(cmd.workdir, "console.txt")), report.timed_out)


def run_console(cmd, steps, timeout=60):
    """Runs a Command whose console is a socket, driven through STEPS (see
    drive_console), until QEMU exits or for at most TIMEOUT seconds."""
    proc = subprocess.Popen(cmd.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + timeout
    try:
        drive_console(cmd, steps, deadline)
        try:
            proc.wait(timeout=max(0.1, min(5, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            pass
    finally:
        exited = proc.poll() is not None
        qemu._kill(proc)
    out = proc.stdout.read().decode(errors="replace")
    proc.stdout.close()
    return _console_run(cmd, qemu.Report(qemu._read(cmd.output), proc.returncode, not exited, out))


def trace_uboot(cmd, commands, breakpoints, timeout=90, **kw):
    """qemu.trace_breakpoints for a U-Boot Command, with COMMANDS typed at
    its prompt meanwhile; returns (Trace, Run)."""
    deadline = time.monotonic() + timeout
    typist = threading.Thread(target=drive_console, args=(cmd, uboot_steps(commands), deadline),
                              daemon=True)
    typist.start()
    try:
        trace = qemu.trace_breakpoints(cmd, breakpoints, timeout=timeout, **kw)
    finally:
        typist.join(timeout=max(0.1, deadline - time.monotonic()))
    return trace, _console_run(cmd, trace.report)


def uboot(image, workdir, cmdline=None, files=(), hyp=False, timeout=60, prepare=(), **kw):
    return run_console(uboot_command(image, workdir, files, hyp=hyp, **kw),
                       uboot_steps(uboot_commands(cmdline, prepare)), timeout)


# ---- reading the kernel's report -----------------------------------------------

# The checks the test kernel makes of the UEFI hand-over, by the mode it
# was entered in; a run must show every one of them, and each "ok".
CHECKS_COMMON = ["system_table_property", "system_table_signature", "mmap_properties",
                 "mmap_shape", "config_table_count", "boot_memory_map_present",
                 "boot_memory_map_is_chosen_map", "boot_memory_map_capacity",
                 "cpu_state_present", "sctlr_mmu_and_dcache_off", "mem_reserve_present",
                 "mem_reserve_empty", "run_address_2mib_plus_8000", "kernel_window_loader_data"]
CHECKS = {"svc": CHECKS_COMMON + ["cpsr_as_after_exit"],
          "hyp": CHECKS_COMMON + ["cpu_state_hyp_after_exit", "hsctlr_mmu_and_dcache_off"]}


def check_results(report):
    """{check name: "ok" or "FAILED"} from the kernel's uefi_check lines."""
    return dict(v.rsplit(" ", 1) for v in report.all("uefi_check"))


def fields(value):
    """"a=0x1 b=0x2" -> {"a": 1, "b": 2}."""
    return {k: int(v, 0) for k, _, v in (w.partition("=") for w in value.split())}


def runtime_regions(report):
    """[(PhysicalStart, NumberOfPages, VirtualStart)] of the runtime
    descriptors, in map order."""
    return [(f["phys"], f["pages"], f["virt"]) for f in map(fields, report.all("runtime"))]


def memory_map(report):
    """[{type, phys, pages, virt, attr}] of the whole final map, in map order."""
    return [fields(v) for v in report.all("mmap")]


def packed_virtual_addresses(regions, base=0x20000000):
    """The virtual addresses the runtime regions must get: packed upwards
    from BASE in map order, each keeping its offset within 64 KiB, on a
    2 MiB boundary when it starts on one and spans at least 2 MiB."""
    cursor, out = base, []
    for phys, pages, _ in regions:
        start = phys & ~0xFFFF
        span = pages * 4096 + (phys - start)
        granule = 0x200000 if phys % 0x200000 == 0 and span >= 0x200000 else 0x10000
        cursor = -(-cursor // granule) * granule
        out.append(cursor + (phys - start))
        cursor += span
    return out


def in_order(lines, expected):
    """True when EXPECTED appear in LINES in this order (others between)."""
    it = iter(lines)
    return all(any(ln == want for ln in it) for want in expected)


def image_base(report, image):
    """Where the firmware loaded IMAGE: the start of the one EfiLoaderCode
    region of the final map that is as large as the image's SizeOfImage."""
    import vximage
    pages = -(-vximage.load(image).pe["SizeOfImage"] // 4096)
    bases = [d["phys"] for d in memory_map(report) if d["type"] == 1 and d["pages"] == pages]
    assert len(bases) == 1, f"no single loader-code region of {pages} pages: {bases}"
    return bases[0]
