"""Starting QEMU for the system tests and reading what the test kernel says.

The test kernel reports over semihosting, one "key: value" line per fact.
QEMU writes semihosting console output to its stderr unless told otherwise,
mixed with its own warnings; here it goes to a chardev file of its own, which
QEMU writes unbuffered, so a run that is killed still leaves what it printed.
target=native keeps the requests in QEMU even with a debugger attached.

    r = boot("virt", cpu="cortex-a15", image=path)           # -kernel path
    r = boot("virt", image=path, loader=Loader(0x40200000, mode="usr"))
    r["r1"], r.num("r1"), r.all("memory"), r.raw, r.returncode, r.timed_out

    cmd = command(...same arguments as boot...)
    t = trace_breakpoints(cmd, {"cache_on": 0x40011234}, stop_at={"halt"})
    t.hits -> [Hit(name, pc, r0, text), ...]; t.report as from boot
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
from dataclasses import dataclass, field

QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LOADER_SOURCE = os.path.join(HERE, "loader", "loader.S")

# Every run: no display, monitor, serial, network or sound of its own.
QUIET = ["-display", "none", "-monitor", "none", "-serial", "none", "-nic", "none",
         "-audiodev", "none,id=a", "-no-reboot"]

# Where each board's RAM starts (for tests that place things themselves).
RAM_START = {"virt": 0x40000000, "vexpress-a9": 0x60000000,
             "realview-pb-a8": 0x70000000, "versatilepb": 0, "integratorcp": 0,
             "realview-eb-mpcore": 0, "mainstone": 0xA0000000}

# Where virt puts its device tree when no -kernel is given.
VIRT_DTB = 0x40000000

MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "und": 0x1b,
         "sys": 0x1f, "reset": 0}

ATAG_CORE, ATAG_MEM = 0x54410001, 0x54410002


def _kill(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def _arm_tool(name):
    path = shutil.which("arm-none-eabi-" + name)
    assert path, f"arm-none-eabi-{name} not found: run scripts/install-deps"
    return path


def assemble(source, directory, name="prog"):
    """Assembles ARM source text, linked at 0, into DIRECTORY/NAME.bin and
    returns that path; .include looks in DIRECTORY."""
    src = os.path.join(directory, name + ".S")
    with open(src, "w") as f:
        f.write(source)
    obj, elf, out = (os.path.join(directory, name + ext) for ext in (".o", ".elf", ".bin"))
    for cmd in ([_arm_tool("gcc"), "-x", "assembler-with-cpp", "-c", "-marm", "-march=armv5te",
                 f"-I{ROOT}", f"-Wa,-I,{directory}", src, "-o", obj],
                [_arm_tool("ld"), "-Ttext=0", "--build-id=none", obj, "-o", elf],
                [_arm_tool("objcopy"), "-O", "binary", elf, out]):
        r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, f"{' '.join(cmd)}:\n{r.stdout}{r.stderr}"
    return out


def compile_dts(source, directory, name="tree"):
    """Compiles device-tree source text with dtc; returns the .dtb path."""
    dts, dtb = os.path.join(directory, name + ".dts"), os.path.join(directory, name + ".dtb")
    with open(dts, "w") as f:
        f.write(source)
    r = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", dtb, dts],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return dtb


class Loader:
    """The tests' own boot loader (loader/loader.S), built with parameters.

    image_addr   where it jumps (the image is placed there with force-raw)
    r0, r1, r2   register values at the jump; r2 is ignored when atags is set
    mode         "svc", "sys", "irq", "fiq", "abt", "und", "usr", or
                 "reset" (the mode QEMU started it in: HYP with
                 virtualization=on)
    masks        I and F bits of the entered mode
    vectors      where the SVC vector goes for User mode: "vbar" (ARMv7
                 cores with security extensions) or "low" (address 0, RAM
                 there); None: no vector
    atags        [(start, size), ...]: r2 = a boot-tag list of ATAG_CORE and
                 one ATAG_MEM per bank, stored in the loader
    addr         where the loader itself goes
    fill         (start, end, word): memory the loader fills with WORD first
    call         an address to call as an AAPCS routine (r0-r2 its arguments,
                 a stack of the loader's, junk in r3-r11) instead of jumping
                 to image_addr; a return stops the run with an error
    clear_a      unmask asynchronous aborts (QEMU's reset state masks them)
                 before the jump, in whatever mode (ARMv6 and later)
    """

    def __init__(self, image_addr, r0=0, r1=0xFFFFFFFF, r2=0, mode="svc", masks=0xC0,
                 vectors=None, atags=None, addr=None, fill=None, call=None, clear_a=False):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        if vectors not in (None, "vbar", "low"):
            raise ValueError(f"unknown vector placement {vectors!r}")
        if mode == "usr" and vectors is None:
            vectors = "vbar"
        self.image_addr, self.r0, self.r1, self.r2 = image_addr, r0, r1, r2
        self.mode, self.masks, self.vectors, self.atags = mode, masks & 0xC0, vectors, atags
        self.fill = fill or (0, 0, 0)
        self.call, self.clear_a = call or 0, clear_a
        self.addr = addr if addr is not None else (image_addr & ~0xFFFFF) - 0x100000
        assert self.addr >= 0, "place the image at least 1 MiB up or give the loader's address"

    def params(self):
        p = [f".equ IMAGE_ADDR, {self.image_addr:#x}", f".equ ENTRY_R0, {self.r0:#x}",
             f".equ ENTRY_R1, {self.r1:#x}", f".equ ENTRY_R2, {self.r2:#x}",
             f".equ ENTRY_MODE, {MODES[self.mode]:#x}", f".equ ENTRY_MASKS, {self.masks:#x}",
             f".equ VECTORS, {(None, 'vbar', 'low').index(self.vectors)}",
             f".equ USE_ATAGS, {int(self.atags is not None)}",
             f".equ FILL_START, {self.fill[0]:#x}", f".equ FILL_END, {self.fill[1]:#x}",
             f".equ FILL_WORD, {self.fill[2]:#x}", f".equ CALL_ADDR, {self.call:#x}",
             f".equ CLEAR_A, {int(self.clear_a)}"]
        if self.atags is not None:
            words = [5, ATAG_CORE, 1, 4096, 0]
            for start, size in self.atags:
                words += [4, ATAG_MEM, size, start]
            words += [0, 0]
            p += [".macro ATAG_WORDS", ".word " + ", ".join(f"{w:#x}" for w in words), ".endm"]
        return "\n".join(p) + "\n"

    def build(self, directory):
        """Assembles the loader into DIRECTORY; returns the binary's path."""
        with open(os.path.join(directory, "params.inc"), "w") as f:
            f.write(self.params())
        with open(LOADER_SOURCE) as f:
            source = f.read()
        return assemble(source, directory, "loader")

    def atag_address(self, directory):
        """Where the boot-tag list lands (for checking what the kernel got)."""
        elf = os.path.join(directory, "loader.elf")
        out = subprocess.run([_arm_tool("nm"), elf], capture_output=True, text=True).stdout
        for ln in out.splitlines():
            value, _, name = ln.split()
            if name == "atags":
                return self.addr + int(value, 16)
        return None

    def args(self, directory, image):
        return ["-device", f"loader,file={self.build(directory)},addr={self.addr:#x},cpu-num=0",
                "-device", f"loader,file={image},addr={self.image_addr:#x},force-raw=on"]


@dataclass
class Command:
    argv: list
    output: str            # the semihosting output file
    workdir: str
    cleanup: bool = False


def command(machine, cpu=None, image=None, memory=128, extra=(), dtb=None, loader=None,
            blobs=(), workdir=None):
    """Builds a QEMU command line. machine may carry options ("virt,virtualization=on").
    image goes in with -kernel unless a Loader is given. dtb is passed as
    -dtb: QEMU edits that tree (sets the reg of its first memory node to the
    real RAM, adds rng-seed and kaslr-seed to /chosen) and, on virt without
    -kernel, puts it at 0x40000000. blobs are (path, address) pairs placed
    raw and untouched: the way to hand over a tree exactly as written."""
    cleanup = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="vx-qemu-")
    output = os.path.join(workdir, "semihosting.txt")
    if os.path.exists(output):
        os.unlink(output)
    argv = [QEMU, "-M", machine, *(["-cpu", cpu] if cpu else []), "-m", str(memory), *QUIET,
            "-semihosting-config", "enable=on,target=native,chardev=vxsh",
            "-chardev", f"file,id=vxsh,path={output}"]
    if loader is not None:
        argv += loader.args(workdir, image)
    elif image is not None:
        argv += ["-kernel", image]
    if dtb is not None:
        argv += ["-dtb", dtb]
    for path, addr in blobs:
        argv += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
    argv += list(extra)
    return Command(argv, output, workdir, cleanup)


class Report(dict):
    """The kernel's lines: report[key] is the first value given for key."""

    def __init__(self, raw, returncode, timed_out, stderr=""):
        super().__init__()
        self.raw, self.returncode, self.timed_out, self.stderr = raw, returncode, timed_out, stderr
        self.lines = []
        for ln in raw.splitlines():
            key, sep, value = ln.partition(": ")
            if sep:
                self.lines.append((key, value))
                self.setdefault(key, value)

    def all(self, key):
        return [v for k, v in self.lines if k == key]

    def num(self, key):
        return int(self[key].split()[0], 0)

    @property
    def finished(self):
        """The kernel got to its last line."""
        return any(k == "vexal-test-kernel" and v.startswith("end ") for k, v in self.lines)

    def __str__(self):
        return (f"exit {self.returncode}{' (timed out)' if self.timed_out else ''}\n"
                f"{self.raw}\n--- qemu stderr:\n{self.stderr}")


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(cmd, timeout=30):
    """Runs a Command to its end or for at most TIMEOUT seconds; returns the Report."""
    proc = subprocess.Popen(cmd.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    timed_out = False
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        _kill(proc)
        out, _ = proc.communicate()
    finally:
        _kill(proc)
    report = Report(_read(cmd.output), proc.returncode, timed_out, out.decode(errors="replace"))
    if cmd.cleanup:
        shutil.rmtree(cmd.workdir, ignore_errors=True)
    return report


def boot(machine, cpu=None, image=None, memory=128, extra=(), dtb=None, loader=None,
         blobs=(), workdir=None, timeout=30):
    """Boots IMAGE and returns the test kernel's Report (see command())."""
    return run(command(machine, cpu, image, memory, extra, dtb, loader, blobs, workdir), timeout)


# ---- gdb stub ------------------------------------------------------------------

@dataclass
class Hit:
    name: str
    pc: int
    r0: int
    text: str = None       # the NUL-terminated string at r0, when readable
    words: dict = None     # {name: word} read at the PEEK addresses
    regs: dict = None      # {name: value} of the REGS asked for
    dumps: dict = None     # {name: bytes} read at the DUMPS ranges


@dataclass
class Trace:
    hits: list = field(default_factory=list)
    report: Report = None
    gdb_output: str = ""

    def names(self):
        return [h.name for h in self.hits]


_GDB_SCRIPT = textwrap.dedent("""\
    import gdb, json, time
    port, points, stop_at, max_hits, peek = {port}, {points}, {stop_at}, {max_hits}, {peek}
    dumps = {dumps}
    regs = {regs}
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set architecture arm")
    for attempt in range(200):
        try:
            gdb.execute("target remote 127.0.0.1:%d" % port)
            break
        except gdb.error:
            time.sleep(0.05)
    else:
        raise SystemExit("no gdb stub on port %d" % port)
    for addr in points:
        gdb.execute("break *%#x" % int(addr))
    def reg(name):
        return int(gdb.parse_and_eval("$" + name)) & 0xffffffff
    hits = 0
    while hits < max_hits:
        try:
            gdb.execute("continue")
            if gdb.selected_inferior().pid == 0:
                break
            pc, r0 = reg("pc"), reg("r0")
        except gdb.error:
            break
        text = None
        try:
            raw = bytes(gdb.selected_inferior().read_memory(r0, 256))
            text = raw.split(b"\\0")[0].decode("latin-1")
        except (gdb.error, gdb.MemoryError):
            pass
        words = {{}}
        for name, addr in peek.items():
            try:
                words[name] = int.from_bytes(
                    bytes(gdb.selected_inferior().read_memory(addr, 4)), "little")
            except (gdb.error, gdb.MemoryError):
                pass
        values = {{}}
        for name in regs:
            try:
                values[name] = reg(name)
            except gdb.error:
                pass
        blocks = {{}}
        for name, (addr, size) in dumps.items():
            try:
                blocks[name] = bytes(gdb.selected_inferior().read_memory(addr, size)).hex()
            except (gdb.error, gdb.MemoryError):
                pass
        print("VXHIT " + json.dumps([pc, r0, text, words, values, blocks]), flush=True)
        hits += 1
        if points.get(str(pc)) in stop_at:
            break
    """)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def trace_breakpoints(cmd, breakpoints, timeout=60, stop_at=(), max_hits=200, peek=None,
                      regs=(), dumps=None):
    """Runs a Command under QEMU's gdb stub with breakpoints on the given
    addresses ({name: address}); returns a Trace of the hits in order, each
    with r0, the string r0 points at, the words at the PEEK addresses
    ({name: address}) and the registers named in REGS (gdb's names, such as
    "r1", "cpsr" or "VBAR_EL2" for HVBAR) and the bytes of the DUMPS ranges
    ({name: (address, size)}). The run ends when QEMU exits, a
    breakpoint named in STOP_AT is hit, MAX_HITS were hit, or after TIMEOUT
    seconds; both QEMU and gdb are stopped then."""
    by_addr = {}
    for name, addr in breakpoints.items():
        by_addr.setdefault(addr & 0xFFFFFFFF, name)
    port = _free_port()
    script = os.path.join(cmd.workdir, "trace.py")
    with open(script, "w") as f:
        f.write(_GDB_SCRIPT.format(port=port, points=repr({str(a): n for a, n in by_addr.items()}),
                                   stop_at=repr(set(stop_at)), max_hits=max_hits,
                                   peek=repr(dict(peek or {})), regs=repr(list(regs)),
                                   dumps=repr(dict(dumps or {}))))
    argv = cmd.argv + ["-S", "-gdb", f"tcp:127.0.0.1:{port}"]
    qemu = gdb = qemu_log = None
    trace = Trace()
    deadline = time.monotonic() + timeout
    try:
        qemu_log = open(os.path.join(cmd.workdir, "qemu.log"), "w+")
        qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=qemu_log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        gdb = subprocess.Popen([GDB, "--batch", "-nx", "-x", script], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
        timed_out = False
        try:
            out, _ = gdb.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill(gdb)
            out, _ = gdb.communicate()
        _kill(qemu)
        qemu_log.seek(0)
        qemu_out = qemu_log.read()
        trace.gdb_output = out.decode(errors="replace")
        for ln in trace.gdb_output.splitlines():
            if ln.startswith("VXHIT "):
                pc, r0, text, words, values, blocks = json.loads(ln[6:])
                trace.hits.append(Hit(by_addr.get(pc, hex(pc)), pc, r0, text, words, values,
                                      {k: bytes.fromhex(v) for k, v in blocks.items()}))
        trace.report = Report(_read(cmd.output), qemu.returncode, timed_out, qemu_out)
    finally:
        _kill(gdb)
        _kill(qemu)
        if qemu_log:
            qemu_log.close()
        if cmd.cleanup:
            shutil.rmtree(cmd.workdir, ignore_errors=True)
    return trace


def elf_symbols(elf):
    """{name: value} of an ELF's symbols (for breakpoints: add the load offset)."""
    out = subprocess.run([_arm_tool("nm"), elf], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    syms = {}
    for ln in out.stdout.splitlines():
        parts = ln.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def copy_offset(syms, load, run, kernel_size):
    """How far the self-relocation moves the image loaded at LOAD for a
    kernel of KERNEL_SIZE bytes at RUN: the copy goes above the kernel,
    256-byte aligned, and starts at the restart point rounded down to 32."""
    dest = (run + kernel_size + syms["relocation_slack"]) & ~0xFF
    return dest - ((load + syms["boot_restart"]) & ~31)


def road_points(syms, names, load, offset):
    """Breakpoints on routines of the image loaded at LOAD, and on the same
    routines in its copy (named NAME@copy) OFFSET bytes further on."""
    points = {n: load + syms[n] for n in names}
    points.update({n + "@copy": load + syms[n] + offset for n in names})
    return points


# ---- UEFI firmware -------------------------------------------------------------

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


def uefi_boot_from_disk(image, workdir, until, timeout=90, machine="virt", cpu="cortex-a15"):
    """Starts the 32-bit ARM UEFI firmware with IMAGE as EFI/BOOT/BOOTARM.EFI
    on a FAT drive (the removable-media default, so no shell is needed) and
    a fresh copy of the variable store, and runs it until the serial console
    has printed a line matching the regular expression UNTIL, or for at most
    TIMEOUT seconds. Returns (match or None, everything the console printed)."""
    for path in (AAVMF_CODE, AAVMF_VARS):
        assert os.path.exists(path), f"{path} not found: run scripts/install-deps"
    esp = os.path.join(workdir, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"), exist_ok=True)
    shutil.copyfile(image, os.path.join(esp, "EFI", "BOOT", "BOOTARM.EFI"))
    variables = os.path.join(workdir, "vars.fd")
    shutil.copyfile(AAVMF_VARS, variables)
    console = os.path.join(workdir, "console.txt")
    argv = [QEMU, "-M", machine, "-cpu", cpu, "-m", "1024",
            "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot",
            "-drive", f"if=pflash,format=raw,file={AAVMF_CODE},readonly=on",
            "-drive", f"if=pflash,format=raw,file={variables}",
            "-drive", f"file=fat:rw:{esp},format=raw,if=virtio",
            "-serial", f"file:{console}"]
    pattern = re.compile(until)
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + timeout
    match = None
    try:
        while match is None and time.monotonic() < deadline and proc.poll() is None:
            match = pattern.search(_read(console))
            if match is None:
                time.sleep(0.2)
    finally:
        _kill(proc)
    return match, _read(console)
